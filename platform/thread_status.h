// Translation of a JVMTI thread state into the profiler interface's thread status.
#ifndef ORV_PLATFORM_THREAD_STATUS_H
#define ORV_PLATFORM_THREAD_STATUS_H

#include <jvmti.h>

#include "platform/jvmpi.h"

namespace orvplatform {

// Blocked on monitor entry: monitor wait (2). Waiting of any kind (Object.wait,
// sleep, park): condition wait (3). Anything else that is alive: runnable (1),
// which includes threads running native code or blocked in I/O, as the profiler
// interface reported them. A thread that is not alive has no state (0). The
// suspended (0x8000) and interrupted (0x4000) bits are added on top.
inline jint jvmpiThreadStatus(jint jvmtiState) {
  jint status = 0;
  if ((jvmtiState & JVMTI_THREAD_STATE_ALIVE) != 0) {
    if ((jvmtiState & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) != 0) {
      status = JVMPI_THREAD_MONITOR_WAIT;
    } else if ((jvmtiState & JVMTI_THREAD_STATE_WAITING) != 0) {
      status = JVMPI_THREAD_CONDVAR_WAIT;
    } else {
      status = JVMPI_THREAD_RUNNABLE;
    }
  }
  if ((jvmtiState & JVMTI_THREAD_STATE_SUSPENDED) != 0) status |= JVMPI_THREAD_SUSPENDED;
  if ((jvmtiState & JVMTI_THREAD_STATE_INTERRUPTED) != 0) status |= JVMPI_THREAD_INTERRUPTED;
  return status;
}

}  // namespace orvplatform

#endif  // ORV_PLATFORM_THREAD_STATUS_H
