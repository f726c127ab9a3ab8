/*
 * Registers the probe's JNI natives in two stages. registerBcmBootstrapNative takes the JNIEnv
 * from a JVMPI event, finds the bootstrap class on the JVM class path and binds its one native.
 * Java code later calls that native with a class and its dotted name, and it binds the matching
 * native table onto that class. Two globals record that the first stage ran and block re-entry.
 * Each JNI step is followed by logJavaException, and outcomes are written to the probe log.
 */
#include "core/bcm_bootstrap_natives.h"

#include <cstdio>
#include <cstring>

#include "base/jni_exception_log.h"
#include "base/log_printf.h"
#include "base/probe_log.h"
#include "core/event_dispatcher.h"
#include "instrument/method_level_natives.h"
#include "com_orvela_bcm_bootstrap_BcmBootstrap.h"

namespace orv {

// Set once the first stage finishes, whether or not the class was found or RegisterNatives
// succeeded.
bool gBcmBootstrapNativeRegistered = false;
// True while registerBcmBootstrapNative runs, so a nested call returns at once.
bool gInRegisterBcmBootstrapNative = false;

namespace {

// Names and signatures must match the Java declarations exactly, or RegisterNatives fails; for
// example "(BI)Z" takes a byte and an int and returns a boolean. The count 3 passed below must
// equal the number of entries.
JNINativeMethod kBcmRuntime[] = {
    {const_cast<char*>("appendL3Event"), const_cast<char*>("(BI)Z"),
     reinterpret_cast<void*>(Java_com_orvela_probe_l3trace_BcmRuntime_appendL3Event)},
    {const_cast<char*>("sendClassEventNative"),
     const_cast<char*>("(ILjava/lang/String;[I[Ljava/lang/String;[Ljava/lang/String;)Z"),
     reinterpret_cast<void*>(Java_com_orvela_probe_l3trace_BcmRuntime_sendClassEventNative)},
    {const_cast<char*>("sendClassUnloadEventNative"), const_cast<char*>("(ILjava/lang/String;[I)Z"),
     reinterpret_cast<void*>(Java_com_orvela_probe_l3trace_BcmRuntime_sendClassUnloadEventNative)},
};

// Registered with count 2 below, which must stay equal to the entry count.
JNINativeMethod kHeapRuntime[] = {
    {const_cast<char*>("nativeHeapAllocationStart"), const_cast<char*>("(IILjava/lang/String;)V"),
     reinterpret_cast<void*>(Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationStart)},
    {const_cast<char*>("nativeHeapAllocationEnd"), const_cast<char*>("(IILjava/lang/String;)V"),
     reinterpret_cast<void*>(Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationEnd)},
};

JNINativeMethod kLockRuntime[] = {
    {const_cast<char*>("appendEvent"),
     const_cast<char*>("(BLjava/lang/String;IBLjava/lang/String;Ljava/lang/String;II)Z"),
     reinterpret_cast<void*>(Java_com_orvela_probe_lock_LockAnalysisRuntime_appendEvent)},
};

}  // namespace

void registerBcmBootstrapNative(JVMPI_Event* event) {
  // Does nothing until JVM initialization is marked done, or while a call is already in progress.
  if (gInRegisterBcmBootstrapNative || !gJvmInitializationDone) return;
  gInRegisterBcmBootstrapNative = true;
  JNIEnv* env = event != nullptr ? event->env_id : nullptr;
  if (env == nullptr) {
    ProbeLog::_logInfo("Can not obtain JNIEnv pointer.\n");
    ProbeLog::_logInfo(
        "Can not register defineNativeMethodsForClassNative for com.orvela.bcm.bootstrap.BcmBootstrap.class\n");
    return;  // the in-progress flag stays set: no further attempt
  }
  jclass cls = env->FindClass("com/orvela/bcm/bootstrap/BcmBootstrap");
  // Where the probe's classes are not on the JVM's class path (e.g. only in a
  // servlet container's lib/ or a web application), the class is not found
  // here: the JVM still finds its native by name once a class loader defines it.
  bool thrown = logJavaException(env,
                            "com.orvela.bcm.bootstrap.BcmBootstrap is not on the JVM class path, its native "
                            "resolves by name when a class loader defines it");
  // A missing class with a reported exception is logged only once, through logJavaException.
  if (cls == nullptr) {
    if (!thrown) ProbeLog::_logInfo("Can not find com.orvela.bcm.bootstrap.BcmBootstrap.class\n");
  } else {
    JNINativeMethod m = {const_cast<char*>("defineNativeMethodsForClassNative"),
                         const_cast<char*>("(Ljava/lang/Class;Ljava/lang/String;)V"),
                         reinterpret_cast<void*>(Java_com_orvela_bcm_bootstrap_BcmBootstrap_defineNativeMethodsForClassNative)};
    // RegisterNatives returns 0 on success and a negative JNI error code otherwise.
    jint rc = env->RegisterNatives(cls, &m, 1);
    logJavaException(env, "Registering defineNativeMethodsForClassNative failed");
    ProbeLog::_logInfo(rc == 0 ? "Successfully registered defineNativeMethodsForClassNative for "
                                 "com.orvela.bcm.bootstrap.BcmBootstrap.class\n"
                               : "Can not register defineNativeMethodsForClassNative for "
                                 "com.orvela.bcm.bootstrap.BcmBootstrap.class\n");
    // Releases the local reference, since this runs from an event callback rather than a returning
    // native.
    env->DeleteLocalRef(cls);
  }
  gInRegisterBcmBootstrapNative = false;
  gBcmBootstrapNativeRegistered = true;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_bcm_bootstrap_BcmBootstrap_defineNativeMethodsForClassNative(
    JNIEnv* env, jclass, jclass target, jstring className) {
  // A null class or name returns silently, with nothing registered or logged.
  if (target == nullptr || className == nullptr) return;
  const char* name = env->GetStringUTFChars(className, nullptr);
  if (name == nullptr) {
    // A null result means the string copy failed with an exception pending; clearing it lets the
    // call return to Java quietly.
    env->ExceptionClear();
    return;
  }
  // Stays -1 for an unknown class name, so the failure message is logged after the "No native
  // method registration" line.
  jint rc = -1;
  if (strcmp(name, "com.orvela.probe.l3trace.BcmRuntime") == 0) {
    rc = env->RegisterNatives(target, kBcmRuntime, 3);
  } else if (strcmp(name, "com.orvela.probe.heap.HeapAnalysisRuntime") == 0) {
    rc = env->RegisterNatives(target, kHeapRuntime, 2);
  } else if (strcmp(name, "com.orvela.probe.lock.LockAnalysisRuntime") == 0) {
    rc = env->RegisterNatives(target, kLockRuntime, 1);
  } else {
    probeLogf(ProbeLog::kInfo, "No native method registration for class %s\n", name);
  }
  logJavaException(env, "Native methods registration failed");
  if (rc == 0) {
    probeLogf(ProbeLog::kInfo, "Successfully registered native methods for %s\n", name);
  } else {
    probeLogf(ProbeLog::kInfo, "Native methods registration for class %s failed.\n", name);
  }
  // Must stay after the last log that prints name, because name is invalid once released.
  env->ReleaseStringUTFChars(className, name);
}

}  // namespace orv
