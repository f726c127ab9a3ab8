// ProbeMgr: the probe's identity (installation directory, node, server, profile),
// its level and enabled state, and the profiler interface. Load-time set-up,
// the custom-service start/shutdown and probe start/stop sequences live here too.
#ifndef ORV_CORE_PROBE_MGR_H
#define ORV_CORE_PROBE_MGR_H

#include <jni.h>

#include <atomic>

#include "base/orvela_base.h"
#include "base/probe_state.h"
#include "diag/os_linux.h"
#include "platform/jvmpi.h"

namespace orv {

class ProbeMgr : public virtual OrvelaBase {
 public:
  static constexpr int kIdentitySize = 256;

  static ProbeMgr* getInstance();
  static void destroy();

  // --- profiler interface -------------------------------------------------
  static JVMPI_Interface* getJVMPI();
  static bool isJVMPIEnabled() { return getJVMPI() != nullptr; }
  static JavaVM* getJVM() { return jvmPtr_.load(std::memory_order_acquire); }
  static void setJVM(JavaVM* vm) { jvmPtr_.store(vm, std::memory_order_release); }

  // --- level and enabled state ---------------------------------------------
  // Probe (MOD) level 1..3; the Java side sees it with 1000 added.
  static int getProbeLevel() { return ProbeState::level(); }
  static bool isProbeDisabled() { return ProbeState::isDisabled(); }
  // Readiness of the two agent pools: the probe is enabled exactly while both are
  // ready (and it has not been stopped since).
  static void setEventMgrReady(bool ready);
  static void setNetworkMgrReady(bool ready);
  static bool isEventMgrReady() { return ProbeState::isEventPoolReady(); }
  static bool isNetworkMgrReady() { return ProbeState::isNetworkPoolReady(); }
  static bool restartOnToL1() { return restartOnToFromL1_; }
  static bool initInterface() { return initInterface_; }

  // --- identity --------------------------------------------------------------
  static const char* getOrvelaHome() { return orvelaHome_; }
  static const char* getNodeName() { return nodeName_; }
  static const char* getAppServerName() { return appServerName_; }
  static const char* getProfileName() { return ProfileName_; }
  static const char* getRUVIBootClassName() { return ruviBootClassName_; }
  // The server name the init records carry: ProbeSystem.getAppServerName(), as
  // the application sets it (a name that differs from the one the log, MOD and
  // property files are named with is logged once). Shaped as the record
  // encoder's name lookup: 0 with buf filled (empty for a null answer), non-zero
  // when the Java side failed and the probe's own name is to be used.
  static int initRecordServerName(char* buf, int size, JNIEnv* env);
  // The JVM process's own argument vector (from /proc at load), or null/0.
  static char** getArgv() { return jvmArgv(); }
  static int getArgc() { return jvmArgc(); }

  const char* getAppServerVersion() const { return appVersion_; }
  void setAppServerVersion(const char* v);
  int getAdminServerPort() const { return adminPort_; }
  void setAdminServerPort(int port) { adminPort_ = port; }
  const char* getComponentId() const { return compID_; }
  void setComponentId(const char* id);

  // Stores a level as it is (no checks, no trace switching); used at load.
  static void storeProbeLevel(int level);

  // --- load, custom service and probe lifecycle ------------------------------
  static bool onLoadInitialize(JavaVM* vm, char* options);
  static bool initializeJVMPI();
  static void enableClassLoad();
  static void enableClassLoadHook();
  static void enableJVMInitDone();
  static bool csInitialize(JNIEnv* env);
  static bool customServiceStart(JNIEnv* env);
  static void customServiceShutDown(JNIEnv* env);
  void probeStart(JNIEnv* env);
  // Start and stop count the process's users (see customServiceStart): a stop
  // while other users remain leaves the probe running.
  void probeStop(JNIEnv* env);
  // The stop itself, whoever else uses the probe (the caller holds the users' lock).
  void stopNow(JNIEnv* env);
  void start();
  void stop();
  bool initProbe();
  bool setProbeLevel(int level);
  void turnMethodTrace(bool on);
  void setTracingMode();
  static void createBcmDir();
  static int getTracingMode() { return ov_tracing_mode; }
  // Upper bound (ms) of probeStop's pause between disabling the probe and
  // stopping the managers, when the setting does not give one (10 s).
  static void setStopPauseForTest(int ms) { stopPauseMs_ = ms; }
  // Waits, at most limitMs, until no recording native is in progress; returns
  // how many still are.
  static int waitForRecordings(int limitMs);

  // --- test seams --------------------------------------------------------------
  static void setIdentityForTest(const char* home, const char* node, const char* server);
  static void setProbeDisabledForTest(bool disabled) { ProbeState::setDisabled(disabled); }
  static void setProbeLevelForTest(int level) { ProbeState::setLevel(level); }
  static void setArgsForTest(char** argv, int argc) { setJvmArgs(argv, argc); }

 protected:
  ProbeMgr();
  ~ProbeMgr() override;

  friend class ProbeMgrLifecycle;

  static ProbeMgr* instance_;
  static std::atomic<JavaVM*> jvmPtr_;
  static bool restartOnToFromL1_;
  static bool initInterface_;
  static char orvelaHome_[kIdentitySize];
  static char nodeName_[kIdentitySize];
  static char appServerName_[kIdentitySize];
  static char ProfileName_[kIdentitySize];
  static char ruviBootClassName_[kIdentitySize];
  static int ov_tracing_mode;
  static int stopPauseMs_;

  char appVersion_[100];
  char compID_[256];
  int adminPort_ = 0;
  bool createTable_ = true;
};

// Process-wide pointers kept beside the static members for code that reads them
// directly.
extern ProbeMgr* gProbeMgr;
extern std::atomic<int> gProbeLevel;

}  // namespace orv

#endif  // ORV_CORE_PROBE_MGR_H
