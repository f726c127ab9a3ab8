// Natives of com.orvela.command.heap.HeapUtil: the heap snapshot summary.
#include <jni.h>

#include <cstdlib>

#include "base/jni_exception_log.h"
#include "base/probe_log.h"
#include "diag/heap_dump.h"
#include "com_orvela_command_heap_HeapUtil.h"

namespace orv {

namespace {

// A pending Java exception is logged and cleared; true when there was one.
bool describeAndClear(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  logJavaException(env, "Java exception in a heap native");
  env->ExceptionClear();
  return true;
}

// Appends text to the StringBuffer out: 0, or 3 after a Java exception.
int appendToBuffer(JNIEnv* env, jobject out, const char* text) {
  jstring str = env->NewStringUTF(text);
  // The string's local ref is released on every path past this point.
  if (str == nullptr || describeAndClear(env)) return 3;
  int result = 3;
  jclass cls = env->GetObjectClass(out);
  if (cls != nullptr && !describeAndClear(env)) {
    jmethodID append = env->GetMethodID(cls, "append", "(Ljava/lang/String;)Ljava/lang/StringBuffer;");
    if (append != nullptr && !describeAndClear(env)) {
      // The returned buffer is only a local ref to drop, and result becomes 0 only when the call
      // raised nothing.
      jobject self = env->CallObjectMethod(out, append, str);
      if (!describeAndClear(env)) result = 0;
      if (self != nullptr) env->DeleteLocalRef(self);
    }
    env->DeleteLocalRef(cls);
  }
  env->DeleteLocalRef(str);
  return result;
}

}  // namespace

// Returns 3 for a missing buffer, a failed append or any C++ exception. Otherwise it passes on
// takeHeapSnapshot's 1, or 0, which includes 0 with nothing appended when no summary was formed.
extern "C" JNIEXPORT jint JNICALL Java_com_orvela_command_heap_HeapUtil_getHeapSnapShotData(JNIEnv* env, jclass,
                                                                                           jobject out) {
  try {
    if (out == nullptr) {
      ProbeLog::_logV(ProbeLog::kError, "PROBE_INFO", "Heap snapshot asked for without a buffer\n");
      return 3;
    }
    char* summary = nullptr;
    int rc = takeHeapSnapshot(&summary);
    if (rc != 0) return rc;
    if (summary == nullptr) return 0;
    rc = appendToBuffer(env, out, summary);
    // The summary is freed after the append, whatever its outcome.
    std::free(summary);
    return rc;
  } catch (...) {
    return 3;
  }
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_command_heap_HeapUtil_testHeapDumpEnvironmentNative(JNIEnv*,
                                                                                                     jclass) {
  try {
    return testHeapEnvironment();
  } catch (...) {
    // A C++ exception is reported as 1, the same as too little memory.
    return 1;
  }
}

}  // namespace orv
