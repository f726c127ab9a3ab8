// Natives of the thread-dump command (CommandAgent) and of the stack trace of one
// thread (ThreadManager).
#include <jni.h>

#include <cinttypes>
#include <cstdio>

#include "base/probe_log.h"
#include "base/jni_exception_log.h"
#include "diag/thread_dump.h"
#include "com_orvela_command_CommandAgent.h"
#include "com_orvela_probe_ThreadManager.h"

namespace orv {

namespace {

void dumpError(const char* msg) { ProbeLog::_logV(ProbeLog::kError, "NATIVE_THREADDUMP_ERROR", msg); }

jint generateThreadDumpNative(JNIEnv* env, jobject threadDumpInfo) {
  if (threadDumpInfo == nullptr) {
    dumpError("threadDumpInfo is null");
    return -1;
  }
  // The name starts empty and is filled with the path by generateThreadDump.
  char name[kStdoutPathSize];
  name[0] = '\0';
  off_t offset = 0;
  int rc = generateThreadDump(env, name, sizeof name, &offset);
  // Nonzero codes from generateThreadDump (-1, -2 or -3) go back to Java unchanged.
  if (rc != 0) return rc;
  jclass cls = env->GetObjectClass(threadDumpInfo);
  if (cls == nullptr) {
    env->ExceptionClear();
    dumpError("Can't get ThreadDumpInfo class");
    return -1;
  }
  // The setters are looked up by name and signature on the object's runtime class. A failed lookup
  // leaves a pending exception, which is cleared here.
  jmethodID setFileName = env->GetMethodID(cls, "setFileName", "(Ljava/lang/String;)V");
  if (setFileName == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    dumpError("Can't find method setFileName(String)");
    return -1;
  }
  jmethodID setOffSet = env->GetMethodID(cls, "setOffSet", "(J)V");
  if (setOffSet == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    dumpError("Can't find method setOffSet(long)");
    return -1;
  }
  jstring path = env->NewStringUTF(name);
  if (path == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    dumpError("Can't construct a String object");
    return -1;
  }
  char msg[kStdoutPathSize + 64];
  std::snprintf(msg, sizeof msg, "offset of %s is %lld\n", name, static_cast<long long>(offset));
  ProbeLog::_logV(ProbeLog::kDebug, "NATIVE_THREADDUMP_INFO", msg);
  jint result = 0;
  // setOffSet is called only after setFileName returned without an exception. Each Java exception
  // is logged, then cleared so it does not stay pending when the native returns.
  env->CallVoidMethod(threadDumpInfo, setFileName, path);
  if (env->ExceptionCheck()) {
    logJavaException(env, "Thread dump: setting the file name failed");
    env->ExceptionClear();
    result = -1;
  } else {
    env->CallVoidMethod(threadDumpInfo, setOffSet, static_cast<jlong>(offset));
    if (env->ExceptionCheck()) {
      logJavaException(env, "Thread dump: setting the offset failed");
      env->ExceptionClear();
      result = -1;
    }
  }
  // Both local references are released on this path; the earlier failure paths release cls
  // themselves.
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(path);
  return result;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_command_CommandAgent_generateThreadDump(JNIEnv* env, jobject,
                                                                                        jobject threadDumpInfo) {
  // The catch-all keeps any C++ exception, such as a failed allocation, from crossing into the
  // JVM. Such a failure is reported as -1.
  try {
    return generateThreadDumpNative(env, threadDumpInfo);
  } catch (...) {
    return -1;
  }
}

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_orvela_probe_ThreadManager_getStackTrace(JNIEnv* env, jclass,
                                                                                          jint threadId,
                                                                                          jint depth) {
  // A C++ exception from getStackTrace gives a null array instead of unwinding through the JNI
  // frame.
  try {
    return getStackTrace(env, threadId, depth);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orv
