// System events: method entry/exit, garbage collections, sampling-rate changes,
// the dropped-events marker and summary, publish-server status changes and
// exceptions. The text setters store bounded copies (see event.h).
#ifndef ORV_EVENTS_SYSTEM_EVENTS_H
#define ORV_EVENTS_SYSTEM_EVENTS_H

#include "events/event.h"

namespace orv {

// method_id is a VM or Java-side method handle (32 bits wide in value; see
// methodIdFromJava), not owned.
class MethodEvent : public Event {
 public:
  explicit MethodEvent(EventSubType subType);
  ~MethodEvent() override;

  jmethodID method_id = nullptr;
  jint datalength = 0;
  char* data = nullptr;  // owned (array new); never sent
};

class GCEvent : public Event {
 public:
  explicit GCEvent(EventSubType subType);

  jlong used_objects = 0;
  jlong used_object_space = 0;
  jlong total_object_space = 0;
};

// The four sampling rates as the Java side holds them (four ints).
class SamplingEvent : public Event {
 public:
  explicit SamplingEvent(EventSubType subType);

  // Copies rates[0..3]; null leaves them zero.
  void setRates(const jint* rates);

  jint probeLevels[4] = {0, 0, 0, 0};
  jint useDefault = 0;
};

class DroppedEvent : public Event {
 public:
  explicit DroppedEvent(EventSubType subType);

  jint dropRecStartCnt = 0;
  jint dropRecEndCnt = 0;
  jint dropMethStartCnt = 0;
  jint dropMethEndCnt = 0;
  jint dropSQLStartCnt = 0;
  jint dropSQLEndCnt = 0;
};

class PSStatusEvent : public Event {
 public:
  explicit PSStatusEvent(EventSubType subType);
  ~PSStatusEvent() override;

  void setStatus(const char* s) { setText(status_, s); }

  char* status_ = nullptr;
};

class ExceptionEvent : public Event {
 public:
  explicit ExceptionEvent(EventSubType subType);
  ~ExceptionEvent() override;

  void setException(const char* s) { setText(exception, s); }
  void setClassName(const char* s) { setText(class_name, s); }
  void setMethodName(const char* s) { setText(method_name, s); }
  void setStacktrace(const char* s) { setText(stacktrace, s); }

  char* exception = nullptr;
  char* class_name = nullptr;
  char* method_name = nullptr;
  char* stacktrace = nullptr;
};

}  // namespace orv

#endif  // ORV_EVENTS_SYSTEM_EVENTS_H
