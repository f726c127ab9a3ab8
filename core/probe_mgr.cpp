#include "core/probe_mgr.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/path_format.h"
#include "base/probe_identity.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "core/command_line.h"
#include "core/event_dispatcher.h"
#include "core/mod_file.h"
#include "core/probe_system.h"
#include "diag/directories.h"
#include "diag/os_linux.h"
#include "instrument/class_load_hook.h"
#include "platform/jvmpi_global.h"
#include "publish/record_encoder.h"

namespace orv {

ProbeMgr* ProbeMgr::instance_ = nullptr;
std::atomic<JavaVM*> ProbeMgr::jvmPtr_{nullptr};
bool ProbeMgr::restartOnToFromL1_ = false;
bool ProbeMgr::initInterface_ = true;
char ProbeMgr::orvelaHome_[kIdentitySize] = "";
char ProbeMgr::nodeName_[kIdentitySize] = "";
char ProbeMgr::appServerName_[kIdentitySize] = "";
char ProbeMgr::ProfileName_[kIdentitySize] = "";
char ProbeMgr::ruviBootClassName_[kIdentitySize] = "";

ProbeMgr* gProbeMgr = nullptr;
std::atomic<int> gProbeLevel{2};

namespace {
// The init records name the server as the probe manager knows it.
bool managerServerInfo(RecordEncoder::ServerInfo* out) {
  ProbeMgr* mgr = gProbeMgr;
  if (mgr == nullptr) return false;
  out->version = mgr->getAppServerVersion();
  out->componentId = mgr->getComponentId();
  out->adminPort = mgr->getAdminServerPort();
  return true;
}
[[maybe_unused]] const bool gServerInfoInstalled = (RecordEncoder::setServerInfoSource(&managerServerInfo), true);
}  // namespace

namespace {

// Copies src into a fixed identity buffer; false (and the buffer unchanged) when
// it does not fit, so a cut name can never point at another directory.
bool copyIdentity(char* dst, size_t size, const char* src) {
  if (src == nullptr) return false;
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

}  // namespace

ProbeMgr::ProbeMgr() : OrvelaBase("ProbeMgr") {
  strcpy(appVersion_, "0.0.0");
  compID_[0] = '\0';
}

ProbeMgr::~ProbeMgr() = default;

ProbeMgr* ProbeMgr::getInstance() {
  if (instance_ == nullptr) {
    instance_ = new ProbeMgr();
    gProbeMgr = instance_;
  }
  return instance_;
}

void ProbeMgr::destroy() {
  delete instance_;
  instance_ = nullptr;
  gProbeMgr = nullptr;
}

JVMPI_Interface* ProbeMgr::getJVMPI() { return currentJvmpi(); }

void ProbeMgr::setEventMgrReady(bool ready) { ProbeState::setEventPoolReady(ready); }

void ProbeMgr::setNetworkMgrReady(bool ready) { ProbeState::setNetworkPoolReady(ready); }

void ProbeMgr::setAppServerVersion(const char* v) {
  if (v == nullptr || *v == '\0') return;
  if (!copyIdentity(appVersion_, sizeof appVersion_, v)) {
    _logError(ORV_HERE, "Application server version too long, ignored");
  }
}

void ProbeMgr::setComponentId(const char* id) {
  if (id == nullptr || *id == '\0') return;
  if (!copyIdentity(compID_, sizeof compID_, id)) {
    _logError(ORV_HERE, "Component id too long, ignored");
  }
}

void ProbeMgr::setIdentityForTest(const char* home, const char* node, const char* server) {
  copyIdentity(orvelaHome_, sizeof orvelaHome_, home ? home : "");
  copyIdentity(nodeName_, sizeof nodeName_, node ? node : "");
  copyIdentity(appServerName_, sizeof appServerName_, server ? server : "");
  ProbeIdentity::set(orvelaHome_, nodeName_, appServerName_);
}

int ProbeMgr::initRecordServerName(char* buf, int size, JNIEnv* env) {
  if (buf == nullptr || size <= 0) return 1;
  // The init record names the server as the application does: a publish server
  // may tell servers apart by that name. The probe's own name is the fallback
  // when the Java side cannot answer.
  buf[0] = '\0';
  if (env == nullptr || getFullAppServerName(buf, size, env) != 0) return 1;
  static std::atomic<bool> told{false};
  if (buf[0] != '\0' && strcmp(buf, appServerName_) != 0 && !told.exchange(true)) {
    probeLogf(ProbeLog::kInfo,
              "The stream names this server '%.200s', as the application does; the probe's files name it '%s' "
              "(-Dam.appserver= sets that name)",
              buf, appServerName_);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Load-time set-up.

int ProbeMgr::ov_tracing_mode = 1001;
int ProbeMgr::stopPauseMs_ = 10000;

void ProbeMgr::storeProbeLevel(int level) {
  ProbeState::setLevel(level);
  gProbeLevel.store(level);
}

namespace {

// Picks the first usable source for one identity field: the command-line value,
// then the environment variable, then the default. A value that is not a safe
// single path component (it names files and directories) is refused with a line
// in the probe log (kept until the log opens).
void chooseIdentity(char* dst, size_t size, const char* cmdline, const char* envName,
                    const char* def, bool mustBeComponent) {
  const char* candidates[] = {cmdline, getenv(envName)};
  for (const char* c : candidates) {
    if (c == nullptr || *c == '\0') continue;
    if (mustBeComponent && !isSafePathComponent(c)) {
      probeLogf(ProbeLog::kError, "unusable name '%s' (from %s), ignored", c,
                c == cmdline ? "the command line" : envName);
      continue;
    }
    if (strlen(c) >= size) {
      probeLogf(ProbeLog::kError, "value of %s is too long, ignored", envName);
      continue;
    }
    snprintf(dst, size, "%s", c);
    return;
  }
  snprintf(dst, size, "%s", def);
}

// The argument vector read at load (owned here; replaced by a later load).
char** gLoadedArgv = nullptr;

}  // namespace

bool ProbeMgr::onLoadInitialize(JavaVM* vm, char* /*options*/) {
  setJVM(vm);
  int argc = 0;
  char** argv = getCommandLineArgs(argc);
  char** previous = gLoadedArgv;
  gLoadedArgv = argv;
  setJvmArgs(argv, argv != nullptr ? argc : 0);
  if (previous != nullptr) freeCommandLineArgs(previous);
  scanCommandLine(jvmArgv(), jvmArgc());

  // A domain or server name from the command line that is not a safe path
  // component is dropped here, so the MOD file name never uses it either.
  if (gNodeName[0] != '\0' && !isSafePathComponent(gNodeName)) gNodeName[0] = '\0';
  if (gAppName[0] != '\0' && !isSafePathComponent(gAppName)) gAppName[0] = '\0';

  // A home that does not fit whole is not used: a cut path would name another directory.
  auto useWhole = [](const char* home) {
    if (home == nullptr || home[0] == '\0') return false;
    size_t n = strlen(home);
    if (n >= sizeof orvelaHome_) return false;
    memcpy(orvelaHome_, home, n + 1);
    return true;
  };
  if (!useWhole(gOrvelaHome) && !useWhole(getenv("am.home"))) {
    snprintf(orvelaHome_, sizeof orvelaHome_, "%s", "/orvela");
    // Without an installation directory there is no log to say it in.
    fprintf(stderr, "[AM]: ERROR: am.home system property undefined, please define it\n");
  }
  chooseIdentity(nodeName_, sizeof nodeName_, gNodeName, "am.nodename", "defaultnode", true);
  chooseIdentity(appServerName_, sizeof appServerName_, gAppName, "am.appserver", "appserver", true);
  chooseIdentity(ProfileName_, sizeof ProfileName_, gProfileName, "am.profilename", "", true);
  // The log and the property manager name their files after these.
  ProbeIdentity::set(orvelaHome_, nodeName_, appServerName_);

  createBcmDir();
  ProbeLog::initialize();
  PropertyMgr::getInstance();
  FindMODFile();

  const char* boot = PropertyMgr::getInstance()->getStringProperty(
      "RUVI.bootclassname", "com.vor.vurivu.vuzeruzev.instr.controller.BootIC");
  snprintf(ruviBootClassName_, sizeof ruviBootClassName_, "%s", boot ? boot : "");
  for (char* p = ruviBootClassName_; *p; ++p)
    if (*p == '.') *p = '/';
  probeLogf(ProbeLog::kDebug, "RUVI boot class name is %s.", ruviBootClassName_);
  setBootClassName(ruviBootClassName_);
  return true;
}

void ProbeMgr::createBcmDir() {
  char lib[4096];
  if (!formatPath(lib, sizeof lib, "%s%clib", orvelaHome_, '/')) return;
  if (isDirExists(lib)) {
    char monitored[4096];
    if (!formatPath(monitored, sizeof monitored, "%s%cmonitored%c%s", lib, '/', '/', appServerName_)) return;
    if (!isDirExists(monitored)) {
      probeLogf(ProbeLog::kInfo, "Create directory %s", monitored);
      makeDir(monitored);
    } else {
      probeLogf(ProbeLog::kDebug, "%s exists.", monitored);
    }
  } else {
    probeLogf(ProbeLog::kInfo, "Can't open dir %s, error code =%d.", lib, errno);
  }
}

bool ProbeMgr::initializeJVMPI() {
  if (currentJvmpi() != nullptr) return true;
  ProbeLog::_logInfo("Initializing interface \n");
  JavaVM* vm = getJVM();
  void* table = nullptr;
  if (vm == nullptr || vm->GetEnv(&table, JVMPI_VERSION_1_1) < 0 || table == nullptr) {
    ProbeLog::_logError("Failed during interface initialization");
    return false;
  }
  gJvmpi.store(static_cast<JVMPI_Interface*>(table), std::memory_order_release);
  ProbeLog::_logInfo("Initializing event interface successful \n");
  return true;
}

void ProbeMgr::enableClassLoad() {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr && pi->NotifyEvent == nullptr) pi->NotifyEvent = EventDispatcher;
}

namespace {
void enableOne(jint type) {
  if (!ProbeMgr::initializeJVMPI()) {
    ProbeLog::_logError("Unable to initialize JVMPI");
    return;
  }
  ProbeMgr::enableClassLoad();
  currentJvmpi()->EnableEvent(type, nullptr);
}
}  // namespace

void ProbeMgr::enableClassLoadHook() { enableOne(JVMPI_EVENT_CLASS_LOAD_HOOK); }
void ProbeMgr::enableJVMInitDone() { enableOne(JVMPI_EVENT_JVM_INIT_DONE); }

// ---------------------------------------------------------------------------
// Level.

void ProbeMgr::turnMethodTrace(bool /*on*/) {
  const char* v = PropertyMgr::getInstance()->getProperty("internal.disableL3");
  if (v != nullptr && strcasecmp(v, "YES") == 0) {
    _logInfo(ORV_HERE, "L3 disabled, not enabling/disabling method events");
  } else {
    _logInfo(ORV_HERE, "L3 is handled in Java now ...");
  }
}

bool ProbeMgr::setProbeLevel(int level) {
  if (level > 1000) level -= 1000;
  int current = getProbeLevel();
  if (level == current) {
    _logInfo(ORV_HERE, "Current Native MOD level is same as new level");
    return false;
  }
  if (level < 1 || level > 3) {
    _logError(ORV_HERE, "Incorrect MOD level given (%d) rejecting, current MOD level %d", level, current);
    return false;
  }
  storeProbeLevel(level);
  if (current == 3) {
    turnMethodTrace(false);
  } else if (level == 3) {
    turnMethodTrace(true);
  }
  _logInfo(ORV_HERE, "Native MOD level changed from (%d) to (%d)", current, level);
  return true;
}

}  // namespace orv
