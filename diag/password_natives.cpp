// Password-file natives of com.orvela.probe.ProbeUtils. The user id and password
// pass through 64-byte native buffers; longer values are refused, never cut, and
// every native buffer that held them is zeroed before it is released.
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/log_printf.h"
#include "diag/password_file.h"
#include "com_orvela_probe_ProbeUtils.h"

namespace orv {

namespace {

constexpr size_t kFieldSize = 64;

// A Java string's modified UTF-8 bytes copied into out[size] (NUL-terminated).
// False for null, for a string of size bytes or more, or when the characters
// cannot be obtained (the pending exception is cleared).
bool copyJavaString(JNIEnv* env, jstring s, char* out, size_t size) {
  if (s == nullptr) return false;
  jsize len = env->GetStringUTFLength(s);
  if (len < 0 || static_cast<size_t>(len) >= size) return false;
  jsize chars = env->GetStringLength(s);
  env->GetStringUTFRegion(s, 0, chars, out);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    OrvEncryptor::wipe(out, size);
    return false;
  }
  out[len] = '\0';
  return true;
}

// A Java string's modified UTF-8 bytes as a new string (file names, keys).
char* newCopy(JNIEnv* env, jstring s) {
  if (s == nullptr) return nullptr;
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  size_t n = strlen(chars);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) memcpy(copy, chars, n + 1);
  env->ReleaseStringUTFChars(s, chars);
  return copy;
}

// True when s is well-formed modified UTF-8, as NewStringUTF requires.
bool isModifiedUtf8(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    int extra;
    if (*p < 0x80) {
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

enum class Want { kUser, kPassword };

jstring readField(JNIEnv* env, jstring accessKey, jstring fileName, Want want) {
  if (accessKey == nullptr || fileName == nullptr) return nullptr;
  char* key = newCopy(env, accessKey);
  char* path = newCopy(env, fileName);
  jstring result = nullptr;
  if (key != nullptr && path != nullptr) {
    char uid[kFieldSize];
    char pw[kFieldSize];
    OrvEncryptor reader;
    if (reader.getUidPaswdFromFile(path, uid, sizeof uid, pw, sizeof pw, key) == 0) {
      const char* value = want == Want::kUser ? uid : pw;
      if (isModifiedUtf8(value)) {
        result = env->NewStringUTF(value);
        if (result == nullptr) env->ExceptionClear();
      }
    }
    OrvEncryptor::wipe(uid, sizeof uid);
    OrvEncryptor::wipe(pw, sizeof pw);
  }
  if (key != nullptr) OrvEncryptor::releaseSecret(key);
  delete[] path;
  return result;
}

}  // namespace

extern "C" {

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_ProbeUtils_getUser(JNIEnv* env, jclass, jstring accessKey,
                                                                   jstring fileName) {
  return readField(env, accessKey, fileName, Want::kUser);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_ProbeUtils_getPassword(JNIEnv* env, jclass, jstring accessKey,
                                                                       jstring fileName) {
  return readField(env, accessKey, fileName, Want::kPassword);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_genPasswordFile(JNIEnv* env, jclass, jstring userId,
                                                                        jstring password, jstring fileName) {
  if (userId == nullptr || password == nullptr || fileName == nullptr) return;
  char uid[kFieldSize];
  char pw[kFieldSize];
  bool uidOk = copyJavaString(env, userId, uid, sizeof uid);
  bool pwOk = uidOk && copyJavaString(env, password, pw, sizeof pw);
  char* path = newCopy(env, fileName);
  if (!uidOk || !pwOk) {
    probeLogf(ProbeLog::kError,
              "User id and password must each be shorter than %zu characters; password file not written", kFieldSize);
  } else if (path != nullptr) {
    OrvEncryptor writer;
    writer.generatePasswordFile(uid, pw, path);
  }
  OrvEncryptor::wipe(uid, sizeof uid);
  OrvEncryptor::wipe(pw, sizeof pw);
  delete[] path;
}

}  // extern "C"

}  // namespace orv
