// JNI entry points of ProbeSystem, PSStatusThread and the build-time native of
// ProbeUtils.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/probe_log.h"
#include "core/event_dispatcher.h"
#include "core/mod_file.h"
#include "core/probe_mgr.h"
#include "core/probe_system.h"
#include "diag/clocks.h"
#include "diag/cpu_times.h"
#include "diag/os_linux.h"
#include "events/event.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "events/thread_mgr.h"
#include "com_orvela_probe_PSStatusThread.h"
#include "com_orvela_probe_ProbeSystem.h"
#include "com_orvela_probe_ProbeUtils.h"

namespace orv {

// ---------------------------------------------------------------------------
// Natives.

namespace {

// Sets a static field by name; false when it is missing (the lookup error stays
// pending for the Java caller).
bool setIntField(JNIEnv* env, jclass cls, const char* name, jint v) {
  // Only a static field of type int matches, so a field of any other type fails the lookup just as
  // a missing one does.
  jfieldID f = env->GetStaticFieldID(cls, name, "I");
  if (f == nullptr) return false;
  env->SetStaticIntField(cls, f, v);
  return true;
}

// Works like setIntField for a String field. It also returns false when the string cannot be
// created, and that error is left pending.
bool setStringField(JNIEnv* env, jclass cls, const char* name, const char* v) {
  jfieldID f = env->GetStaticFieldID(cls, name, "Ljava/lang/String;");
  if (f == nullptr) return false;
  jstring s = env->NewStringUTF(v);
  if (s == nullptr) return false;
  env->SetStaticObjectField(cls, f, s);
  // The field now refers to the string, so the local reference is dropped to free its slot at
  // once.
  env->DeleteLocalRef(s);
  return true;
}

}  // namespace

extern "C" {

// Reads every machine value first, then writes the Java fields one by one. The first field that
// fails returns false with its error still pending, so the fields after it keep their Java-side
// values.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_ProbeSystem_initializeProbe(JNIEnv* env, jclass cls) {
  // Runs before any field is written, so a -1 from it ends initialisation with every field
  // untouched.
  if (setSystemProperties(env, cls) == -1) return JNI_FALSE;
  int cpus = getNumberOfProcessors();
  int online = getNumberOfProcessorsOnline();
  int speed = getCPUSpeed();
  jlong memory = static_cast<jlong>(getTotalBytesOfMemory());
  // A missing field fails the initialisation; its NoSuchFieldError reaches the caller.
  if (!setIntField(env, cls, "processId", gProcessId != 0 ? gProcessId : getProcessId())) return JNI_FALSE;
  if (!setIntField(env, cls, "numberOfCPUs", cpus)) return JNI_FALSE;
  if (!setIntField(env, cls, "numberOnline", online)) return JNI_FALSE;
  if (!setIntField(env, cls, "cpuSpeed", speed)) return JNI_FALSE;
  // totalMemory is a long, which the int helper cannot set, so it is looked up and written here.
  jfieldID mem = env->GetStaticFieldID(cls, "totalMemory", "J");
  if (mem == nullptr) return JNI_FALSE;
  env->SetStaticLongField(cls, mem, memory);
  // cpuType is the only optional field: a failure here is cleared and the remaining fields are
  // still set.
  if (!setStringField(env, cls, "cpuType", "i686")) env->ExceptionClear();
  if (!setIntField(env, cls, "platform", getPlatformId())) return JNI_FALSE;
  if (!setIntField(env, cls, "probeLevel", ProbeMgr::getProbeLevel())) return JNI_FALSE;
  // MOD_FILE is written only when a mod file name is known; otherwise the Java-side value is kept.
  if (gModFileName != nullptr && !setStringField(env, cls, "MOD_FILE", gModFileName)) return JNI_FALSE;
  // Catches an error left pending by any call above that did not report a failure itself.
  return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_probe_ProbeSystem_nativeGetCurrentThreadCPUTime(JNIEnv*, jclass) {
  return static_cast<jlong>(getCurrentThreadCpuTime());
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_ProbeSystem_nativeGetCurrentThreadID(JNIEnv* env, jclass) {
  // The thread's handle: the id the wire and the other natives use for it.
  return ThreadMgr::getInstance()->getThreadHandle(env);
}

// Only the microseconds within the current second are returned, 0 to 999999; the seconds value is
// discarded.
extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_probe_ProbeSystem_nativeGetTimeMicroSeconds(JNIEnv*, jclass) {
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  return static_cast<jlong>(usec % 1000000u);
}

// Total application-server CPU so far in nanoseconds. It is 0 when the clock tick or the thread
// model is unknown.
extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_probe_ProbeSystem_nativeUpdateAppServerCPUTime(JNIEnv*, jclass) {
  int64_t ns = 0;
  getAppServerCPUTime(&ns);
  return static_cast<jlong>(ns);
}

// Blocks the calling Java thread for the whole sampling window (2000 ms unless changed) while the
// two samples are taken.
extern "C" JNIEXPORT jdouble JNICALL Java_com_orvela_probe_ProbeSystem_nativeUpdateAppServerCPU(JNIEnv*, jclass) {
  return getAppServerCPUPercent();
}

// Also blocks for the sampling window. The result is the busy share of all online processors, from
// 0.0 to 100.0.
extern "C" JNIEXPORT jdouble JNICALL Java_com_orvela_probe_ProbeSystem_nativeUpdatePlatformCPU(JNIEnv*, jclass) {
  return getPlatformCPUUtilization();
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_probe_ProbeSystem_nativeUpdatePlatformCPUTime(JNIEnv*, jclass) {
  int64_t ns = 0;
  getPlatformCPUTime(&ns);
  return static_cast<jlong>(ns);
}

// Ends the process at once with status 12. _exit runs no atexit handlers or static destructors and
// does not flush stdio buffers.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeSystem_stopNative(JNIEnv*, jclass) { _exit(12); }

// Follows the same rule as the processId field: the recorded gProcessId when it is non-zero, else
// the system's id.
extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_ProbeSystem_getProcessId(JNIEnv*, jclass) {
  return gProcessId != 0 ? gProcessId : getProcessId();
}

// Any failure returns null with no exception pending, so the Java side sees only a missing array.
extern "C" JNIEXPORT jobjectArray JNICALL Java_com_orvela_probe_ProbeSystem_getArgumentVector(JNIEnv* env, jclass) {
  char** argv = ProbeMgr::getArgv();
  int argc = ProbeMgr::getArgc();
  if (argv == nullptr || argc <= 0) return nullptr;
  jclass str = env->FindClass("java/lang/String");
  if (str == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jobjectArray arr = env->NewObjectArray(argc, str, nullptr);
  env->DeleteLocalRef(str);
  if (arr == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  // Each element's local reference is released inside the loop, so a long argument list does not
  // fill the local reference table. A null argument becomes "".
  for (int i = 0; i < argc; ++i) {
    jstring s = env->NewStringUTF(argv[i] != nullptr ? argv[i] : "");
    if (s == nullptr) {
      env->ExceptionClear();
      env->DeleteLocalRef(arr);
      return nullptr;
    }
    env->SetObjectArrayElement(arr, i, s);
    env->DeleteLocalRef(s);
  }
  return arr;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeSystem_setNativeSamplingRates(JNIEnv* env, jclass, jintArray rates,
                                                                               jboolean useDefault) {
  // Constructed first, so its scope covers every return path below.
  RecordingScope inFlight;
  // At the memory limit the call does nothing, and not even the default flag changes.
  if (MemoryMonitor::reachedULimit(env)) return;
  if (ProbeMgr::isProbeDisabled()) {
    ProbeLog::_logInfo("Native probe is disabled, rejecting setNativeSamplingRates");
    return;
  }
  if (rates != nullptr) {
    jsize n = env->GetArrayLength(rates);
    // At most four rates are taken. With the array {5, 10}, only slots 0 and 1 change, and slots 2
    // and 3 keep their earlier values.
    if (n > 4) n = 4;
    jint tmp[4];
    // The rates are read into a local copy first, so a failed read leaves the global rates
    // untouched.
    env->GetIntArrayRegion(rates, 0, n, tmp);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return;
    }
    for (jsize i = 0; i < n; ++i) gProbeSamplingRates[i] = tmp[i];
  }
  // The flag is updated even when rates is null, and the event then carries the four current
  // rates.
  gProbeUseDefault = useDefault == JNI_TRUE;
  EventUtils::appendSamplingRateEvent(env, gProbeSamplingRates, gProbeUseDefault ? 1 : 0);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_ProbeUtils_getBuildTime(JNIEnv* env, jclass) {
  char buf[128];
  // A compile-time stamp of this file; the string ends with a newline.
  snprintf(buf, sizeof buf, "TIME : %s DATE: %s\n", __TIME__, __DATE__);
  return env->NewStringUTF(buf);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_PSStatusThread_sendStatusEvent(JNIEnv* env, jclass, jstring status) {
  RecordingScope inFlight;
  // A status record refused at the memory limit is counted like any other drop.
  if (MemoryMonitor::refuseEvent(env, Event::PSSTATUS, Event::NOSTYPE)) return;
  EventUtils::appendPSStatusRecEvent(env, status);
}

}  // extern "C"

}  // namespace orv
