// Natives of com.orvela.probe.log.ProbeLogger: the Java side writes catalogue
// messages into the native log, sets its level and asks for the log file's path.
#include <jni.h>

#include <cstring>

#include "base/probe_log.h"
#include "com_orvela_probe_log_ProbeLogger.h"

namespace orv {

namespace {
// Longest key copied from Java, in bytes.
constexpr size_t kMaxKeyBytes = 2000;
}  // namespace

extern "C" {

// The text is looked up as a message key and its catalogue text is written as it
// stands: this path has no arguments to give to conversions in the text.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_log_ProbeLogger_write(JNIEnv* env, jclass, jint level,
                                                                   jstring text) {
  if (env == nullptr || text == nullptr) return;
  if (level > ProbeLog::getLogLevel()) return;
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();  // out of memory: nothing is logged
    return;
  }
  char key[kMaxKeyBytes + 1];
  size_t len = strlen(chars);
  if (len > kMaxKeyBytes) {
    len = kMaxKeyBytes;
    // Do not split a multi-byte character.
    while (len > 0 && (static_cast<unsigned char>(chars[len]) & 0xC0) == 0x80) --len;
  }
  memcpy(key, chars, len);
  key[len] = '\0';
  env->ReleaseStringUTFChars(text, chars);
  ProbeLog::_logLiteral(level, key);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_log_ProbeLogger_setNativeProbeLoggingLevel(JNIEnv*, jclass,
                                                                                        jint level) {
  ProbeLog::setLogLevel(level);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_log_ProbeLogger_getLogFileName(JNIEnv* env, jclass) {
  const char* name = ProbeLog::getLogFileName();
  if (env == nullptr || name == nullptr) return nullptr;
  jstring result = env->NewStringUTF(name);
  if (result == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return result;
}

}  // extern "C"

}  // namespace orv
