/*
 * Turns a pending Java exception into one probe-log warning line. It is cleared first, since JNI
 * forbids most calls while one is pending; then the throwable's toString() supplies the text, and
 * each local reference made on the way is deleted.
 */
#include "base/jni_exception_log.h"

#include <cstdio>

#include "base/log_printf.h"

namespace orv {

bool logJavaException(JNIEnv* env, const char* what) {
  if (env == nullptr || !env->ExceptionCheck()) return false;
  jthrowable t = env->ExceptionOccurred();
  env->ExceptionClear();
  char text[400] = "";
  if (t != nullptr) {
    jclass objectClass = env->FindClass("java/lang/Object");
    jmethodID toString =
        objectClass != nullptr ? env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;") : nullptr;
    jstring s = toString != nullptr ? static_cast<jstring>(env->CallObjectMethod(t, toString)) : nullptr;
    // A toString() that itself throws is cleared too, so the caller never gets a pending exception
    // back.
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (s != nullptr) {
      const char* c = env->GetStringUTFChars(s, nullptr);
      if (c != nullptr) {
        snprintf(text, sizeof text, "%s", c);
        env->ReleaseStringUTFChars(s, c);
      } else {
        env->ExceptionClear();
      }
      env->DeleteLocalRef(s);
    }
    if (objectClass != nullptr) env->DeleteLocalRef(objectClass);
    env->DeleteLocalRef(t);
  }
  probeLogf(ProbeLog::kWarning, "%s: %s", what != nullptr ? what : "Java exception",
            text[0] != '\0' ? text : "a Java exception");
  return true;
}

}  // namespace orv
