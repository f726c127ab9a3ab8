#ifndef ORV_EVENTS_ADMISSION_H
#define ORV_EVENTS_ADMISSION_H

#include <jni.h>

#include "events/event.h"
#include "events/memory_monitor.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"

namespace orv {

// Admission of one record by a recording native: the single place that asks the
// memory monitor. A refusal at the memory limit counts the event of
// (type, subType) as dropped; a disabled probe is refused without a count.
namespace admission {

// The calling thread's data, found or created (null without a registry).
inline ThreadData* ownData(JNIEnv* env) {
  ThreadMgr* mgr = gThreadMgr;
  return mgr != nullptr ? mgr->getThreadLocalStorage(env) : nullptr;
}

// The outcome of admit(): whether to record, and the calling thread's data.
struct Admitted {
  bool ok;
  ThreadData* td;  // may be null even when admitted (no registry)
  explicit operator bool() const { return ok; }
};

// Admits a record of (type, subType). td is the data the check looked up; when it
// found none the lookup is made once more, which may still find or create it.
inline Admitted admit(JNIEnv* env, Event::EventType type, Event::EventSubType subType) {
  ThreadData* td = nullptr;
  if (MemoryMonitor::refuseEvent(env, type, subType, &td)) return {false, nullptr};
  if (td == nullptr) td = ownData(env);
  return {true, td};
}

// Admission only, for natives that go on without the thread's data.
inline bool refused(JNIEnv* env, Event::EventType type, Event::EventSubType subType) {
  return MemoryMonitor::refuseEvent(env, type, subType);
}

// Lowers the thread's request depth after an end record; never below 0.
inline void lowerDepth(ThreadData* td) {
  if (td != nullptr && td->getServletDepth() >= 1) td->decrementServletDepth();
}

}  // namespace admission

}  // namespace orv

#endif  // ORV_EVENTS_ADMISSION_H
