#include "core/event_dispatcher.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "core/bcm_bootstrap_natives.h"
#include "core/probe_mgr.h"
#include "diag/clocks.h"
#include "diag/heap_dump.h"
#include "events/event_clock.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "events/recording_scope.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_event.h"
#include "instrument/class_filter.h"
#include "instrument/class_load_hook.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"

namespace orv {

bool gJvmInitializationDone = false;
int gProcessId = 0;

namespace {

ThreadMgr* threadMgr() { return ThreadMgr::getInstance(); }

bool isFinalize(const jmethod_t* m) { return m->method_name != nullptr && strcmp(m->method_name, "finalize") == 0; }

// Whether a known method's entries and exits are recorded: its class neither
// filtered out (1) nor LOAD-only (2), and not a finalizer.
bool methodEventsRecorded(const jmethod_t* m) {
  if (m->clazz == nullptr || isFinalize(m)) return false;
  const int state = m->clazz->filterState();
  return state != 1 && state != 2;
}

// A method entry or exit at the memory limit: nothing is recorded, and the event
// counts as a dropped method start or end when the handler would have recorded
// it. An unknown method is not counted: at the limit its class is not requested,
// so whether it would have been recorded is not known.
void countMethodEventAtLimit(JVMPI_Event* event, ThreadData* td, Event::EventSubType st) {
  if (td == nullptr) return;
  const jmethod_t* m = getMethod(event->u.method.method_id);
  if (m != nullptr && methodEventsRecorded(m)) td->countRefused(dropKindOf(Event::METHOD, st));
}

void methodEventAtLimitOr(JVMPI_Event* event, Event::EventSubType st, void (*handler)(JVMPI_Event*)) {
  ThreadData* td = nullptr;
  if (MemoryMonitor::reachedULimit(event->env_id, &td)) {
    countMethodEventAtLimit(event, td, st);
    return;
  }
  handler(event);
}

}  // namespace

void getClocks(MethodEvent* event, bool isEntry) {
  eventclock::stamp(event, isEntry);
}

void ThreadStartEventHandler(JVMPI_Event* event) {
  ThreadMgr* tm = threadMgr();
  if (tm == nullptr) return;
  JNIEnv* env = event->u.thread_start.thread_env_id != nullptr ? event->u.thread_start.thread_env_id : event->env_id;
  ThreadData* td = tm->getThreadData(env);
  if (td == nullptr) return;
  td->setPID(getpid());
  td->setPPID(getppid());
  tm->setLinuxThreadingModel(td->getPID());
  if (ProbeLog::getLogLevel() > 1) {
    probeLogf(ProbeLog::kDebug, "New thread created pid = %i  ppid = %i \n", td->getPID(), td->getPPID());
  }
  if (event->u.thread_start.thread_name != nullptr && !td->setThreadName(event->u.thread_start.thread_name)) {
    ProbeLog::_logV(-2, "NATIVE_THREADDUMP_ERROR", "Failed to allocate memory");
  }
  if (event->u.thread_start.group_name != nullptr && !td->setGroupName(event->u.thread_start.group_name)) {
    ProbeLog::_logV(-2, "NATIVE_THREADDUMP_ERROR", "Failed to allocate memory");
  }
}

void ThreadEndEventHandler(JVMPI_Event* event) {
  ThreadMgr* tm = threadMgr();
  if (tm == nullptr) return;
  // Only a thread the registry knows is ended: it is reported stopped, its key
  // is retired (the JVM reuses the env for a later thread) and it is marked
  // ended so its event agent drains and deletes it. Nothing is created here.
  ThreadData* td = tm->getThreadDataIfPresent(event->env_id);
  if (td != nullptr) td->resetOnThreadEnd();
}

void ClassLoadEventHandler(JVMPI_Event* event) {
  ThreadMgr* tm = threadMgr();
  if (tm != nullptr) tm->getThreadData(event->env_id);
  const char* name = event->u.class_load.class_name;
  if (name == nullptr || name[0] == '[' || is_primitive(kPrimitiveList, name)) return;
  ProbeLog::_logV(1, "PROBE_CLASS_NAME", name);
  jclass_t* cls = registerClassFromEvent(event);
  if (cls != nullptr) {
    ProbeLog::_logV(1, "PROBE_CLASS_DATA", cls->class_name ? cls->class_name : "", static_cast<int>(cls->sequenceID),
                    cls->filterState());
  }
}

void ClassUnloadEventHandler(JVMPI_Event* event) {
  unloadClassById(event->env_id, event->u.class_unload.class_id);
}

void NonFilteredMethodEntryEventHandler(JVMPI_Event* event, jmethodID methodId, jmethod_t* method,
                                        ThreadData* threadData) {
  jclass_t* cls = method->clazz;
  if (cls == nullptr) return;
  if (cls->getType() == -1) {
    // The class event precedes the first method event of its class, once.
    jclass_t* clone = cloneForFirstLoadEvent(cls);
    if (clone != nullptr) {
      queueClassEvent(event->env_id, clone, kClassEventLoad);
      ProbeLog::_logV(1, "PROBE_CLASS_TYPE", cls->class_name ? cls->class_name : "", 0);
    }
  }
  if (cls->filterState() == 2) return;
  MethodEvent* me = new MethodEvent(Event::START);
  me->method_id = methodId;
  me->env_ = event->env_id;
  if (threadData != nullptr) me->setThreadId(threadData->getHandle());
  getClocks(me, true);
  EventUtils::appendRequestEvent(event->env_id, threadData, me);
}

void MethodEntryEventHandler(JVMPI_Event* event) {
  jmethodID id = event->u.method.method_id;
  jmethod_t* m = getMethod(id);
  if (m == nullptr) {
    JVMPI_Interface* pi = ProbeMgr::getJVMPI();
    if (pi == nullptr) return;
    pi->DisableGC();
    jobjectID cls = pi->GetMethodClass(id);
    if (cls != nullptr) pi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls);
    pi->EnableGC();
    m = getMethod(id);
    if (m == nullptr) return;
  }
  if (m->clazz == nullptr || m->clazz->filterState() == 1 || isFinalize(m)) return;
  ThreadMgr* tm = threadMgr();
  ThreadData* td = tm != nullptr ? tm->getThreadData(event->env_id) : nullptr;
  NonFilteredMethodEntryEventHandler(event, id, m, td);
}

void MethodExitEventHandler(JVMPI_Event* event) {
  jmethodID id = event->u.method.method_id;
  jmethod_t* m = getMethod(id);
  if (m == nullptr) {
    ProbeLog::_logV(-1, "PROBE_METHODID_NOT_FOUND", static_cast<void*>(id));
    return;
  }
  if (!methodEventsRecorded(m)) return;
  ThreadMgr* tm = threadMgr();
  ThreadData* td = tm != nullptr ? tm->getThreadData(event->env_id) : nullptr;
  MethodEvent* me = new MethodEvent(Event::END);
  me->env_ = event->env_id;
  if (td != nullptr) me->setThreadId(td->getHandle());
  me->method_id = id;
  me->datalength = 0;
  me->data = nullptr;
  getClocks(me, false);
  EventUtils::appendRequestEvent(event->env_id, td, me);
}

void ShutDownEventHandler(JVMPI_Event*) {}

namespace {

void handleJvmInitDone(JVMPI_Event* event) {
  gJvmInitializationDone = true;
  if (!gBcmBootstrapNativeRegistered) registerBcmBootstrapNative(event);
  notifyJVMInitDone(event);
}

}  // namespace

extern "C" void EventDispatcher(JVMPI_Event* event) {
  if (event == nullptr) return;
  jint type = event->event_type;
  RecordingScope inFlight;  // counted before the disabled check (see probeStop)
  if (ProbeMgr::isProbeDisabled()) {
    if (type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
      notifyClassLoadHookEvent(event);
    } else if (type == JVMPI_EVENT_JVM_INIT_DONE) {
      handleJvmInitDone(event);
    } else if (type == (JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT) && isHeapDumpThread(event->env_id)) {
      // The heap analysis asks for class data while the probe is disabled too.
      captureClassLoad(event);
    } else if (type == (JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT)) {
      beginHeapDumpCapture(event->env_id);
      processHeapDump(event->u.heap_dump.begin, event->u.heap_dump.end);
      endHeapDumpCapture();
    }
    return;
  }
  switch (type) {
    case JVMPI_EVENT_METHOD_ENTRY:
      methodEventAtLimitOr(event, Event::START, MethodEntryEventHandler);
      break;
    case JVMPI_EVENT_METHOD_EXIT:
      methodEventAtLimitOr(event, Event::END, MethodExitEventHandler);
      break;
    case JVMPI_EVENT_THREAD_START:
    case JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT:
      ThreadStartEventHandler(event);
      break;
    case JVMPI_EVENT_THREAD_END:
      ThreadEndEventHandler(event);
      break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
      notifyClassLoadHookEvent(event);
      break;
    case JVMPI_EVENT_CLASS_LOAD:
    case JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT:
      // Only the thread that is reading a heap dump has its class loads captured;
      // class loads requested on other threads meanwhile register as usual.
      if (isHeapDumpThread(event->env_id)) {
        captureClassLoad(event);
      } else if (!MemoryMonitor::reachedULimit(event->env_id)) {
        ClassLoadEventHandler(event);
      }
      break;
    case JVMPI_EVENT_CLASS_UNLOAD:
    case JVMPI_EVENT_CLASS_UNLOAD | JVMPI_REQUESTED_EVENT:
      ClassUnloadEventHandler(event);
      break;
    case JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT:
      beginHeapDumpCapture(event->env_id);
      processHeapDump(event->u.heap_dump.begin, event->u.heap_dump.end);
      endHeapDumpCapture();
      break;
    case JVMPI_EVENT_JVM_INIT_DONE:
      handleJvmInitDone(event);
      break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
      ShutDownEventHandler(event);
      break;
    case JVMPI_EVENT_GC_START:
      EventUtils::appendGCStartEvent(event->env_id);
      break;
    case JVMPI_EVENT_GC_FINISH:
      EventUtils::appendGCEndEvent(event->env_id, event->u.gc_info.used_objects, event->u.gc_info.used_object_space,
                                   event->u.gc_info.total_object_space);
      ProbeLog::_logV(1, "GC_STATS", static_cast<long long>(event->u.gc_info.used_objects),
                      static_cast<long long>(event->u.gc_info.used_object_space),
                      static_cast<long long>(event->u.gc_info.total_object_space));
      break;
    default:
      break;
  }
}

namespace {
// A heap dump asked for before anything installed the dispatcher still reaches
// it: the dump code lies below core/ and learns of the dispatcher here, when the
// library is loaded.
[[maybe_unused]] const bool gHeapDumpNotifyInstalled = (setHeapDumpNotifyFunction(EventDispatcher), true);
}  // namespace

}  // namespace orv
