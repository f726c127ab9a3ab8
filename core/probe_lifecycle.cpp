// The custom-service and probe start/stop sequences: which managers exist, in
// which order they are created, started, stopped and destroyed.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "core/lock_agent_mgr.h"
#include "core/event_dispatcher.h"
#include "core/probe_mgr.h"
#include "core/probe_system.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "events/thread_mgr.h"
#include "instrument/class_table.h"
#include "instrument/jit_options.h"
#include "instrument/method_table.h"
#include "platform/jvmpi_global.h"
#include "publish/agent_loops.h"
#include "publish/event_agent_mgr.h"
#include "publish/network_agent_mgr.h"
#include "publish/record_encoder.h"

namespace orv {

namespace {

const jint kProbeEvents[] = {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END, JVMPI_EVENT_GC_START,
                             JVMPI_EVENT_GC_FINISH};

// True once customServiceStart has created the managers (and until shutdown).
bool gServicesCreated = false;
// True between probeStart and probeStop.
bool gProbeStarted = false;
// The probe is one per process, but each web application that carries the
// probe's classes in its own WEB-INF/lib starts and stops it through a runtime
// of its own: every customServiceStart is a user, and only the last user's stop
// and shut-down stop the probe. Guarded by gUsersMu (the start, stop and
// shut-down natives come from the applications' deploy threads).
std::mutex gUsersMu;
int gUsers = 0;

}  // namespace

bool ProbeMgr::csInitialize(JNIEnv*) {
  if (currentJvmpi() == nullptr && !initializeJVMPI()) {
    ProbeLog::_logError("Initialization of event interface NOT successful");
    return false;
  }
  ProbeLog::_logInfo("Initializing of event interface done..");
  initMethodTableLock();
  initClassTableLock();
  initClassSequenceLock();
  return true;
}

bool ProbeMgr::customServiceStart(JNIEnv* env) {
  std::lock_guard<std::mutex> hold(gUsersMu);
  if (gServicesCreated) {
    ++gUsers;
    probeLogf(ProbeLog::kInfo, "Native Custom Service already running: %d users share the probe", gUsers);
    return true;
  }
  // The last user's shut-down closed the log: a start after it (a redeployed
  // application) logs again.
  ProbeLog::initialize();
  ProbeLog::_logInfo("Starting Native Custom Service initialize.. ");
  if (!csInitialize(env)) {
    ProbeLog::_logError("Custom Service initialization failed as JVMPI could not be initialized");
    return false;
  }
  LockAgentMgr::getInstance();
  PropertyMgr::getInstance();
  ProbeMgr::getInstance();
  MemoryMonitor::getInstance();
  NetworkAgentMgr::getInstance();
  EventAgentMgr::getInstance();
  ThreadMgr::getInstance();
  RecordEncoder::getInstance();
  // The J2EE init record names the server as the application does.
  RecordEncoder::setAppServerNameLookup(&ProbeMgr::initRecordServerName);
  gServicesCreated = true;
  gUsers = 1;
  ProbeLog::_logInfo("Native Custom Service initialization successful.. ");
  return true;
}

void ProbeMgr::customServiceShutDown(JNIEnv* env) {
  std::lock_guard<std::mutex> hold(gUsersMu);
  if (gUsers > 1) {
    --gUsers;
    probeLogf(ProbeLog::kInfo, "Native Custom Service kept running for its %d other users", gUsers);
    return;
  }
  gUsers = 0;
  ProbeLog::_logInfo("Native Custom Service shutting down.. ");
  // Shutting down without a stop first: stop now, so no callback or native keeps
  // running against managers that are about to be deleted.
  if (gProbeStarted && instance_ != nullptr) instance_->stopNow(env);
  ProbeState::setDisabled(true);
  gServicesCreated = false;
  RecordEncoder::destroy();
  NetworkAgentMgr::destroy();
  EventAgentMgr::destroy();
  ThreadMgr::destroy();
  if (AgentLoops::running() > 0) {
    // An event agent that outlived its stop wait still checks the memory
    // limit through the monitor: kept, as its manager is.
    ProbeLog::_logWarn("an agent loop is still running: the memory monitor is kept, not deleted");
  } else {
    MemoryMonitor::destroy();
  }
  ProbeMgr::destroy();
  PropertyMgr::destroy();
  LockAgentMgr::destroy();
  ProbeLog::_logInfo("Native Custom Service shutdown complete.. ");
  ProbeLog::destroy();
}

void ProbeMgr::probeStart(JNIEnv*) {
  std::lock_guard<std::mutex> hold(gUsersMu);
  if (!gServicesCreated) {
    _logError(ORV_HERE, "custom service not started");
    return;
  }
  if (gProbeStarted) {
    // Another user started it; its agents serve every user.
    _logInfo(ORV_HERE, "Native Probe already started (%d users)", gUsers);
    return;
  }
  _logInfo(ORV_HERE, "Native Probe starting.. ");
  // From here the probe is enabled as soon as both agent pools report ready.
  ProbeState::beginStart();
  LockAgentMgr::getInstance()->start();
  PropertyMgr::getInstance()->start();
  MemoryMonitor::getInstance()->start();
  NetworkAgentMgr::getInstance()->start();
  EventAgentMgr::getInstance()->start();
  ThreadMgr::getInstance()->start();
  RecordEncoder::getInstance()->start();
  start();
  gProbeStarted = true;
  _logInfo(ORV_HERE, "Native Probe started successfully.. ");
}

void ProbeMgr::probeStop(JNIEnv* env) {
  std::lock_guard<std::mutex> hold(gUsersMu);
  if (gUsers > 1) {
    // Other users still record: the last one's stop (or shut-down) stops it.
    _logInfo(ORV_HERE, "Native Probe kept running for %d other users", gUsers - 1);
    return;
  }
  stopNow(env);
}

void ProbeMgr::stopNow(JNIEnv*) {
  _logInfo(ORV_HERE, "Native Probe stopping.. ");
  ProbeState::setDisabled(true);
  if (!gServicesCreated) {
    // Before customServiceStart or after the shutdown: there are no managers to
    // stop, and none may be created again here.
    _logError(ORV_HERE, "custom service not started");
    return;
  }
  // Lets the recordings in flight finish before the managers go: the probe is
  // disabled (no new recording is admitted), and the pause ends as soon as none
  // is in progress any more. "internal.probe.stop.pause" (milliseconds, default
  // ten seconds) is only the upper bound; 0 means no pause at all.
  int pauseMs = PropertyMgr::getInstance()->getIntProperty("internal.probe.stop.pause", stopPauseMs_);
  if (pauseMs < 0) pauseMs = stopPauseMs_ >= 0 ? stopPauseMs_ : 0;
  int inFlight = waitForRecordings(pauseMs);
  if (inFlight > 0) {
    _logWarn(ORV_HERE, "%d recordings still in progress after the %d ms stop pause; their data is kept", inFlight,
             pauseMs);
  }
  stop();
  // The event agents stop before the network agents, so no event agent can hand
  // a packet to a network agent that is being deleted.
  int lingering = 0;
  if (EventAgentMgr* m = EventAgentMgr::peekInstance()) lingering = m->stop();
  if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->stop();
  if (RecordEncoder* v = RecordEncoder::getInstance()) v->stop();
  // A loop or recording that outlived its wait may still use threads' data:
  // then it is kept instead of freed.
  ThreadMgr::getInstance()->stop(lingering > 0 || AgentLoops::running() > 0 || RecordingScope::inFlight() > 0);
  MemoryMonitor::getInstance()->stop();
  if (PropertyMgr* p = PropertyMgr::getInstance()) p->stop();
  if (LockAgentMgr* l = LockAgentMgr::peekInstance()) l->stop();
  gProbeStarted = false;
  _logInfo(ORV_HERE, "Native Probe stopped successfully.. ");
}

int ProbeMgr::waitForRecordings(int limitMs) {
  // Looked at every few milliseconds (nothing notifies), so an idle probe stops
  // at once and a busy one as soon as its last recording has returned.
  constexpr int kStepMs = 2;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
  OrvLock pause(true);
  int n = RecordingScope::inFlight();
  for (Clock::time_point now = start; n > 0 && now < deadline; now = Clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pause.wait(left < kStepMs ? static_cast<int>(left) + 1 : kStepMs);
    n = RecordingScope::inFlight();
  }
  probeLogf(ProbeLog::kInfo, "Stop pause over after %lld ms (upper bound %d ms), recordings in progress: %d",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
           limitMs, n);
  return n;
}

void ProbeMgr::start() {
  if (initProbe()) {
    _logInfo(ORV_HERE, "ProbeManager Started..");
  } else {
    _logInfo(ORV_HERE, "Error occured when starting ProbeManager, JVMPI initialization failed!");
  }
}

bool ProbeMgr::initProbe() {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi == nullptr) {
    _logError(ORV_HERE, "JVMPI was NOT initialized by Native Probe Start, exiting");
    return false;
  }
  if (createTable_) {
    createMethodTable();
    createClassTable();
    createTable_ = false;
  }
  enableClassLoad();
  for (jint type : kProbeEvents) pi->EnableEvent(type, nullptr);
  _logInfo(ORV_HERE, "Enabled JVMPI events.");
  resetClassSequence();
  if (getProbeLevel() == 3) turnMethodTrace(true);
  return true;
}

void ProbeMgr::stop() {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr) {
    for (jint type : kProbeEvents) pi->DisableEvent(type, nullptr);
  }
  _logInfo(ORV_HERE, "Disabled JVMPI events.");
  if (getProbeLevel() == 3) turnMethodTrace(false);
  _logInfo(ORV_HERE, "Probe Manager stopped successfully..");
}

void ProbeMgr::setTracingMode() {
  const char* mode = PropertyMgr::getInstance()->getProperty("internal.tracing.mode");
  const char* name = "new";
  if (mode == nullptr) {
    ProbeLog::_logInfo("[RiraVedorozud]  Tracing MODE not specified. Using default value. of NEW\n");
  } else if (strcasecmp(mode, "classic") == 0) {
    ov_tracing_mode = 1000;
    name = "classic";
  } else if (strcasecmp(mode, "new") == 0) {
    ov_tracing_mode = 1001;
  } else if (strcasecmp(mode, "hybrid") == 0) {
    ov_tracing_mode = 1002;
    name = "hybrid";
  } else {
    ProbeLog::_logInfo("[RiraVedorozud] Invalid value specified for TRACING MODE. Using default value.\n");
  }
  char when[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  asctime_r(&tmv, when);
  size_t n = strlen(when);
  if (n > 0 && when[n - 1] == '\n') when[n - 1] = ' ';
  char line[256];
  snprintf(line, sizeof line, "%s\t[RiraVedorozud] Using tracing mode %s(%d), and mod level is %d\n", when,
           name, ov_tracing_mode, getProbeLevel());
  ProbeLog::_logInfo(line);
  bool wantList = false;
  switch (ov_tracing_mode) {
    case 1001:
      restartOnToFromL1_ = false;
      initInterface_ = false;
      wantList = true;
      break;
    case 1002:
      restartOnToFromL1_ = true;
      initInterface_ = false;
      wantList = getProbeLevel() != 1;
      break;
    default:
      restartOnToFromL1_ = true;
      initInterface_ = getProbeLevel() != 1;
      break;
  }
  const char* useList = PropertyMgr::getInstance()->getProperty("internal.use.applist");
  bool refused = useList != nullptr && strcasecmp(useList, "NO") == 0;
  if (wantList && !refused) {
    ProbeLog::_logInfo("Using AppList \n");
    turnOffJitOfApps();
  } else if (wantList) {
    ProbeLog::_logInfo("No App list created \n");
  }
}

}  // namespace orv
