// JNI entry points of ProbeController and the custom-service natives of ProbeUtils.
#include <jni.h>

#include "base/probe_log.h"
#include "core/probe_mgr.h"
#include "instrument/class_filter.h"
#include "com_orvela_probe_ProbeController.h"
#include "com_orvela_probe_ProbeUtils.h"

namespace orv {

extern "C" {

// Probe start happens only after customServiceStart has created the managers; a second start while
// running is only logged.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeController_startNativeProbe(JNIEnv* env, jclass) {
  ProbeMgr::getInstance()->probeStart(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeController_stopNativeProbe(JNIEnv* env, jclass) {
  // With more than one user registered, the stop is only logged and the probe keeps recording.
  ProbeMgr::getInstance()->probeStop(env);
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_ProbeController_getMonitoringLevel(JNIEnv*, jclass) {
  // Reported 1000 above the stored level: level 2 is returned as 1002. A MOD file holding a value
  // above 1000 is read back by subtracting the same 1000.
  return ProbeMgr::getProbeLevel() + 1000;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeController_setModLevel(JNIEnv*, jclass, jint level) {
  // While the probe is disabled, the level cannot change; the request is refused and logged.
  if (ProbeMgr::isProbeDisabled()) {
    ProbeLog::_logInfo("Native probe is disabled, rejecting setModLevel");
    return JNI_FALSE;
  }
  return ProbeMgr::getInstance()->setProbeLevel(level) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeController_restartOnToFromL1(JNIEnv*, jclass) {
  return ProbeMgr::restartOnToL1() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeController_isNativeProbeEnabled(JNIEnv*, jclass) {
  return ProbeMgr::isProbeDisabled() ? JNI_FALSE : JNI_TRUE;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeController_setIncludeExcludeList(JNIEnv* env, jclass,
                                                                                   jobjectArray include,
                                                                                   jobjectArray exclude) {
  setIncludeExcludeLists(env, include, exclude);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeController_isJvmpiEnabled(JNIEnv*, jclass) {
  return ProbeMgr::isJVMPIEnabled() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeController_initializeJVMPI(JNIEnv*, jclass) {
  // Can run before any service exists; csInitialize also calls it when no interface has been
  // obtained yet.
  return ProbeMgr::initializeJVMPI() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeUtils_customServiceStart(JNIEnv* env, jclass) {
  // The managers are created with new, so an allocation failure throws. Catching it here keeps the
  // exception from crossing the JNI boundary, and unwinding releases the users mutex. If the throw
  // comes before the services are marked created, a later call starts over.
  try {
    return ProbeMgr::customServiceStart(env) ? JNI_TRUE : JNI_FALSE;
  } catch (...) {
    // Out of memory while creating the managers: a failed start, never an abort of the JVM.
    ProbeLog::_logError("customServiceStart failed: out of memory while creating the probe's services");
    return JNI_FALSE;
  }
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_customServiceShutDown(JNIEnv* env, jclass) {
  // Each call drops one user; only the last user's call stops the probe if needed and destroys the
  // managers and the log.
  ProbeMgr::customServiceShutDown(env);
}

}  // extern "C"

}  // namespace orv
