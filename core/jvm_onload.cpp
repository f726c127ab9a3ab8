// The library's entry from the JVM: JVM_OnLoad reads the identity and the
// configuration, obtains the profiler interface, installs the dispatcher and
// enables the class-load hook and JVM-initialisation-done.
#include <jni.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/orv_tracer.h"
#include "base/probe_log.h"
#include "core/event_dispatcher.h"
#include "core/method_switches.h"
#include "core/probe_mgr.h"
#include "instrument/injector_config.h"

namespace {
void probe_exit() {}
}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
  atexit(probe_exit);
  OrvTracer::setMode(false);
  if (options != nullptr && strncmp(options, "debug=on", 8) == 0) {
    timespec ts{0, 30 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  ProbeMgr::onLoadInitialize(vm, options);
  char line[160];
  snprintf(line, sizeof line, "***** Native Library Build TIME : %s DATE: %s******\n", __TIME__, __DATE__);
  ProbeLog::_logInfo(line);
  f_useMethodLocks();
  f_disableNestedRequests();
  processId = static_cast<int>(getpid());
  if (!ProbeMgr::initializeJVMPI()) return -1;
  ProbeMgr::enableClassLoad();
  if (!getConfig("")) return 0;
  ProbeMgr::enableClassLoadHook();
  ProbeMgr::enableJVMInitDone();
  return 0;
}
