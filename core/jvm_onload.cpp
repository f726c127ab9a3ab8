// The library's entry from the JVM: JVM_OnLoad reads the identity and the
// configuration, obtains the profiler interface, installs the dispatcher and
// enables the class-load hook and JVM-initialisation-done. From here on the
// application's console gets one start-up line from the probe; everything else,
// the platform layer's lines included, goes to the probe log.
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/orv_tracer.h"
#include "base/probe_log.h"
#include "core/event_dispatcher.h"
#include "core/probe_mgr.h"
#include "events/method_switches.h"
#include "instrument/injector_config.h"
#include "platform/platform_log.h"

namespace orv {

namespace {
void probe_exit() {}

// The platform layer's lines arrive as "<LEVEL>: jvmpi layer: ...\n"; the log
// adds its own level word and line end.
void platformLineToProbeLog(int level, const char* line) {
  const char* text = strstr(line, "jvmpi layer: ");
  if (text == nullptr) text = line;
  char buf[1100];
  snprintf(buf, sizeof buf, "%s", text);
  size_t len = strlen(buf);
  while (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
  ProbeLog::_logInternal(level, buf);
}
}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
  atexit(probe_exit);
  ProbeLog::setConsoleFallback(false);
  orvplatform::setPlatformLogSink(&platformLineToProbeLog);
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
  gProcessId = static_cast<int>(getpid());
  if (!ProbeMgr::initializeJVMPI()) return -1;
  ProbeMgr::enableClassLoad();
  if (!getConfig("")) return 0;
  ProbeMgr::enableClassLoadHook();
  ProbeMgr::enableJVMInitDone();
  return 0;
}

}  // namespace orv
