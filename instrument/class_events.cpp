// The one place where the class table hands a class event to a thread's queue.
#include <atomic>
#include <cstdio>
#include <new>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_event.h"
#include "instrument/class_table.h"

namespace orv {

namespace {
std::atomic<ClassEventSink> gSink{nullptr};
}  // namespace

void setClassEventSinkForTest(ClassEventSink sink) { gSink.store(sink); }

bool queueClassEvent(JNIEnv* env, jclass_t* clone, int subType) {
  if (clone == nullptr) return false;
  if (clone->num_methods > kMaxClassMethods) {
    // No class file can declare more; a publish server would reject the record
    // and with it the rest of the connection.
    probeLogf(ProbeLog::kWarning, "Class event for %.128s with %d methods refused: a class has at most %d",
             clone->class_name != nullptr ? clone->class_name : "(no name)", clone->num_methods, kMaxClassMethods);
    delete clone;
    return false;
  }
  if (ClassEventSink sink = gSink.load()) return sink(env, clone, subType);
  ThreadMgr* mgr = gThreadMgr;
  ThreadData* td = (mgr != nullptr && env != nullptr) ? mgr->getThreadData(env) : nullptr;
  if (td == nullptr) {
    ProbeLog::_logWarn("ThreadData creation failed, check memory..");
    delete clone;
    return false;
  }
  auto* event = new (std::nothrow) ClassEvent(static_cast<Event::EventSubType>(subType), clone);
  if (event == nullptr) {
    delete clone;
    return false;
  }
  event->setThread(env, td->getHandle());
  return td->appendEvent(event);  // owns the event in every outcome
}

}  // namespace orv
