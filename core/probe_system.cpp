/*
 * Reads static fields of the Java ProbeSystem class through JNI into process-wide globals, putting
 * defaults in place of numeric fields that are zero. setSystemProperties reads strings, ints and
 * one long in a fixed order and stops at the first missing field. It then stores the values, hands
 * the component id and admin port to the ProbeMgr singleton, and calls loadClassesFindMethods
 * last. That function caches global references to three classes and fetches the application server
 * version. A failed field lookup leaves its error pending for the caller, while exceptions from
 * value reads and method calls are logged and cleared.
 */
#include "core/probe_system.h"

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "base/jni_exception_log.h"
#include "base/probe_log.h"
#include "core/probe_mgr.h"
#include "instrument/method_table.h"

namespace orv {

int gPublishingFrequencyMs = 0;
int gEventPacketSize = 0;
int gLimitPerEventQueue = 0;
long long gPsRetryFrequencyMs = 0;
int gWakeupQueueLength = 0;
char gComponentId[1024] = "";
int gAdminServerPort = 0;
char* gJavaVersion = nullptr;
char* gAppServerVersion = nullptr;
jclass gJavaLangObject = nullptr;
jclass gJavaLangClass = nullptr;

namespace {

// Clearing is needed because most JNI calls must not be made while an exception is pending.
void describeAndClear(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    logJavaException(env, "Java exception in a probe-system native");
    env->ExceptionClear();
  }
}

// Reads a static String field into a fixed buffer (cut to fit). -1 when the field
// is missing or its value unusable (the lookup error stays pending for the caller).
int readStringField(JNIEnv* env, jclass cls, const char* name, char* buf, size_t size) {
  // A null value also returns -1, so in setSystemProperties a null orvelaHome fails the whole
  // read. snprintf cuts the value: a 1024-byte buffer keeps at most 1023 characters.
  jfieldID f = env->GetStaticFieldID(cls, name, "Ljava/lang/String;");
  if (f == nullptr) return -1;
  jstring s = static_cast<jstring>(env->GetStaticObjectField(cls, f));
  if (s == nullptr) {
    describeAndClear(env);
    return -1;
  }
  const char* c = env->GetStringUTFChars(s, nullptr);
  if (c == nullptr) {
    describeAndClear(env);
    env->DeleteLocalRef(s);
    return -1;
  }
  snprintf(buf, size, "%s", c);
  env->ReleaseStringUTFChars(s, c);
  env->DeleteLocalRef(s);
  return 0;
}

// Reads an optional static String field into an owned copy; a null value leaves
// *out unchanged. -1 only when the field is missing.
int readOwnedStringField(JNIEnv* env, jclass cls, const char* name, char** out) {
  jfieldID f = env->GetStaticFieldID(cls, name, "Ljava/lang/String;");
  if (f == nullptr) return -1;
  // The previous copy is freed before strdup, so a repeated initialisation does not leak. If
  // GetStringUTFChars fails, the exception is cleared and the old value is kept.
  jstring s = static_cast<jstring>(env->GetStaticObjectField(cls, f));
  if (s == nullptr) return 0;
  const char* c = env->GetStringUTFChars(s, nullptr);
  if (c != nullptr) {
    free(*out);
    *out = strdup(c);
    env->ReleaseStringUTFChars(s, c);
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(s);
  return 0;
}

int readIntField(JNIEnv* env, jclass cls, const char* name, int* out) {
  jfieldID f = env->GetStaticFieldID(cls, name, "I");
  if (f == nullptr) return -1;
  *out = env->GetStaticIntField(cls, f);
  return 0;
}

jclass readClassField(JNIEnv* env, jclass cls, const char* name, bool* missing) {
  // Returns a global reference so the class outlives this native frame. A null field value returns
  // null without setting missing, so replaceGlobal keeps the class already cached.
  jfieldID f = env->GetStaticFieldID(cls, name, "Ljava/lang/Class;");
  if (f == nullptr) {
    *missing = true;
    return nullptr;
  }
  jobject v = env->GetStaticObjectField(cls, f);
  if (v == nullptr) return nullptr;
  jclass g = static_cast<jclass>(env->NewGlobalRef(v));
  env->DeleteLocalRef(v);
  return g;
}

// Replaces a cached global class reference, releasing the old one.
void replaceGlobal(JNIEnv* env, jclass* slot, jclass value) {
  // A null value leaves the old cached reference in place instead of erasing it.
  if (value == nullptr) return;
  if (*slot != nullptr) env->DeleteGlobalRef(*slot);
  *slot = value;
}

}  // namespace

int loadClassesFindMethods(JNIEnv* env, jclass cls) {
  // Once a field is missing, the later lookups are skipped because its NoSuchFieldError is
  // pending. For example, a missing "clazz" leaves c and s null, and only o is released.
  bool missing = false;
  jclass o = readClassField(env, cls, "object", &missing);
  jclass c = missing ? nullptr : readClassField(env, cls, "clazz", &missing);
  jclass s = missing ? nullptr : readClassField(env, cls, "string", &missing);
  if (missing) {
    for (jclass g : {o, c, s})
      if (g != nullptr) env->DeleteGlobalRef(g);
    return -1;
  }
  replaceGlobal(env, &gJavaLangObject, o);
  replaceGlobal(env, &gJavaLangClass, c);
  replaceGlobal(env, &gJavaLangString, s);
  // setSystemProperties fails only on -1, so this 0 and every 1 below count as success. Version
  // lookup problems only skip the version.
  if (env->ExceptionCheck()) {
    describeAndClear(env);
    return 0;
  }
  jclass ps = env->FindClass("com/orvela/probe/ProbeSystem");
  if (ps == nullptr || env->ExceptionCheck()) {
    describeAndClear(env);
    return 1;
  }
  jmethodID m = env->GetStaticMethodID(ps, "getAppServerProductVersion", "()Ljava/lang/String;");
  if (m == nullptr || env->ExceptionCheck()) {
    describeAndClear(env);
    env->DeleteLocalRef(ps);
    return 1;
  }
  jstring v = static_cast<jstring>(env->CallStaticObjectMethod(ps, m));
  if (env->ExceptionCheck()) {
    describeAndClear(env);
    env->DeleteLocalRef(ps);
    return 1;
  }
  if (v != nullptr) {
    const char* chars = env->GetStringUTFChars(v, nullptr);
    if (chars != nullptr) {
      free(gAppServerVersion);
      gAppServerVersion = strdup(chars);
      env->ReleaseStringUTFChars(v, chars);
      // ProbeMgr keeps its previous version when this one has 100 or more characters, because it
      // does not fit appVersion_.
      if (ProbeMgr* pm = ProbeMgr::getInstance()) pm->setAppServerVersion(gAppServerVersion);
    } else {
      env->ExceptionClear();
    }
    env->DeleteLocalRef(v);
  }
  env->DeleteLocalRef(ps);
  return 1;
}

int setSystemProperties(JNIEnv* env, jclass cls) {
  char home[1024], admin[1024], app[1024];
  if (readStringField(env, cls, "orvelaHome", home, sizeof home) != 0) return -1;
  if (readStringField(env, cls, "adminServerName", admin, sizeof admin) != 0) return -1;
  if (readStringField(env, cls, "appServerName", app, sizeof app) != 0) return -1;
  int hashSize = 0, publishFreq = 0, packetSize = 0, queueLimit = 0, wakeup = 0, adminPort = 0;
  if (readIntField(env, cls, "methodHashSize", &hashSize) != 0) return -1;
  if (readIntField(env, cls, "publishFrequency", &publishFreq) != 0) return -1;
  if (readIntField(env, cls, "eventPacketSize", &packetSize) != 0) return -1;
  if (readIntField(env, cls, "eventQueueSizeLimit", &queueLimit) != 0) return -1;
  // psRetryFrequency is a Java long ("J"), so it is read directly instead of through readIntField.
  jfieldID retry = env->GetStaticFieldID(cls, "psRetryFrequency", "J");
  if (retry == nullptr) return -1;
  long long retryFreq = env->GetStaticLongField(cls, retry);
  if (readIntField(env, cls, "wakeupQueueLength", &wakeup) != 0) return -1;
  if (readOwnedStringField(env, cls, "probeStdout", &gProbeStdout) != 0) return -1;
  if (readStringField(env, cls, "commandAgentID", gComponentId, sizeof gComponentId) != 0) return -1;
  if (readIntField(env, cls, "adminServerPort", &adminPort) != 0) return -1;
  if (readOwnedStringField(env, cls, "jvmVersion", &gJavaVersion) != 0) return -1;

  // Zero means use the default. For example, publishFrequency 0 gives 2000 ms. Negative values
  // pass through unchanged.
  gMethodHashSize = hashSize != 0 ? hashSize : kDefaultMethodHashSize;
  gPublishingFrequencyMs = publishFreq != 0 ? publishFreq : 2000;
  gEventPacketSize = packetSize != 0 ? packetSize : 5000;
  gLimitPerEventQueue = queueLimit != 0 ? queueLimit : 5000;
  gPsRetryFrequencyMs = retryFreq != 0 ? retryFreq : 5000;
  gWakeupQueueLength = wakeup != 0 ? wakeup : 500;
  // The admin port has no default, so 0 stays 0.
  gAdminServerPort = adminPort;
  ProbeMgr* pm = ProbeMgr::getInstance();
  pm->setComponentId(gComponentId);
  pm->setAdminServerPort(adminPort);
  // A missing "object", "clazz" or "string" field fails the initialisation like
  // any other missing field; its NoSuchFieldError stays pending for the caller,
  // so no further JNI call may be made here.
  if (loadClassesFindMethods(env, cls) == -1) return -1;
  return 0;
}

int getFullAppServerName(char* buf, int size, JNIEnv* env) {
  if (buf == nullptr || size <= 0 || env == nullptr) return 1;
  jclass ps = env->FindClass("com/orvela/probe/ProbeSystem");
  if (ps == nullptr || env->ExceptionCheck()) {
    describeAndClear(env);
    return 1;
  }
  jmethodID m = env->GetStaticMethodID(ps, "getAppServerName", "()Ljava/lang/String;");
  if (m == nullptr || env->ExceptionCheck()) {
    describeAndClear(env);
    env->DeleteLocalRef(ps);
    return 1;
  }
  jstring s = static_cast<jstring>(env->CallStaticObjectMethod(ps, m));
  // The class reference is released before the exception check because no path needs it after the
  // call.
  env->DeleteLocalRef(ps);
  if (env->ExceptionCheck()) {
    describeAndClear(env);
    return 1;
  }
  // A null answer returns 0 and leaves buf as the caller set it. initRecordServerName empties buf
  // first, so it sees an empty name.
  if (s == nullptr) return 0;
  const char* c = env->GetStringUTFChars(s, nullptr);
  if (c == nullptr) {
    describeAndClear(env);
    env->DeleteLocalRef(s);
    return 1;
  }
  // The name is cut to size-1 characters and is always terminated.
  snprintf(buf, static_cast<size_t>(size), "%s", c);
  env->ReleaseStringUTFChars(s, c);
  env->DeleteLocalRef(s);
  return 0;
}

}  // namespace orv
