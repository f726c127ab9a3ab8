// The one place where the class table hands a class event to a thread's queue.
#include <atomic>

#include "base/probe_log.h"
#include "instrument/class_table.h"

namespace {
std::atomic<ClassEventSink> g_sink{nullptr};
}  // namespace

void setClassEventSinkForTest(ClassEventSink sink) { g_sink.store(sink); }

bool queueClassEvent(JNIEnv* env, jclass_t* clone, int subType) {
  if (clone == nullptr) return false;
  if (ClassEventSink sink = g_sink.load()) return sink(env, clone, subType);
  // Not yet connected to the thread queues: the copy is dropped.
  ProbeLog::_logDebug("Class event not queued: no event queue available");
  delete clone;
  return false;
}
