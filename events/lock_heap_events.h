// Method-level resource events: heap allocations and lock acquisition,
// contention and release, each tied to the method (a 32-bit handle stored as
// jmethodID; see methodIdFromJava) where it happened.
#ifndef ORV_EVENTS_LOCK_HEAP_EVENTS_H
#define ORV_EVENTS_LOCK_HEAP_EVENTS_H

#include "events/event.h"

namespace orv {

class HeapEvent : public Event {
 public:
  explicit HeapEvent(EventSubType subType);
  ~HeapEvent() override;

  void setInstantiatedClassName(const char* s) { setText(instantiated_class_name, s); }

  jmethodID method_id = nullptr;
  char* instantiated_class_name = nullptr;
  jint line_number = 0;
  jint depth = 0;
};

class LockEvent : public Event {
 public:
  LockEvent(EventType type, EventSubType subType, int size);
  ~LockEvent() override;

  void setClassName(const char* s) { setText(className, s); }

  jmethodID method_id = nullptr;
  char* className = nullptr;
  jint depth = 0;

 protected:
  LockEvent(EventType type, EventSubType subType, int size, ClassKind kind);
};

class LockAcquisitionEvent : public LockEvent {
 public:
  explicit LockAcquisitionEvent(EventSubType subType);
};

class LockReleaseEvent : public LockEvent {
 public:
  explicit LockReleaseEvent(EventSubType subType);
};

// A record about a contended monitor; its thread (env_/tid_) is the owner's.
class LockContentionEvent : public LockEvent {
 public:
  explicit LockContentionEvent(EventSubType subType);
  ~LockContentionEvent() override;

  void setOwningRequestName(const char* s) { setText(owningRequestName, s); }
  void setOwningApplicationName(const char* s) { setText(owningApplicationName, s); }

  jbyte owningRequestType = 0;
  char* owningRequestName = nullptr;
  char* owningApplicationName = nullptr;
  jmethodID owning_method_id = nullptr;
};

}  // namespace orv

#endif  // ORV_EVENTS_LOCK_HEAP_EVENTS_H
