// Java text copies and comparison (EventUtils::copyJavaText, javaTextEquals).
#include "events/java_text.h"

#include <cstdint>
#include <cstring>

#include "base/hot_path.h"
#include "events/event_utils.h"

namespace orv {

namespace javatext {

char* copyText(JNIEnv* env, jstring s, size_t maxBytes, size_t* len) {
  *len = kLengthUnknown;
  if (maxBytes > kWholeText) maxBytes = kWholeText;
  // Neither length query nor a whole-string region read can raise an exception
  // for a valid string, so the common path makes two plain JNI calls: the
  // string's UTF-16 units are read onto the stack and encoded here, which costs
  // less than having the VM encode them (and needs no UTF-8 length query).
  jsize units = env->GetStringLength(s);
  if (units >= 0 && static_cast<size_t>(units) <= kStackTextUnits) {
    jchar chars[kStackTextUnits];
    char buf[3 * kStackTextUnits + 1];
    env->GetStringRegion(s, 0, units, chars);
    size_t n = modifiedUtf8(chars, static_cast<size_t>(units), buf);
    if (n <= maxBytes) {
      char* out = new (std::nothrow) char[n + 1];
      if (out == nullptr) return nullptr;
      memcpy(out, buf, n + 1);
      *len = n;
      return out;
    }
    char* out = boundedCopyBytes(buf, n, maxBytes);
    return out != nullptr ? out : emptyText();
  }
  // Long texts: their exact size first; when the whole text fits it is copied
  // straight into its own array.
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0) return emptyText();
  size_t n = static_cast<size_t>(utfLen);
  if (n <= maxBytes) {
    char* out = new (std::nothrow) char[n + 1];
    if (out == nullptr) return nullptr;
    env->GetStringUTFRegion(s, 0, units, out);
    out[n] = '\0';
    *len = n;
    return out;
  }
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return emptyText();
  }
  char* out = boundedCopyBytes(chars, n, maxBytes);
  env->ReleaseStringUTFChars(s, chars);
  return out != nullptr ? out : emptyText();
}

}  // namespace javatext

using namespace javatext;

namespace {

// Whether none of the n bytes at t has its high bit set, eight at a time.
inline bool isAscii(const char* t, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, t + i, sizeof w);
    if ((w & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0x80u) != 0) return false;
  }
  return true;
}

}  // namespace

char* EventUtils::copyJavaText(JNIEnv* env, jstring s, size_t maxBytes, bool* wasNull) {
  if (wasNull != nullptr) *wasNull = s == nullptr;
  if (env == nullptr || s == nullptr) return emptyText();
  size_t len = kLengthUnknown;
  return copyText(env, s, maxBytes, &len);
}

ORV_HOT_PATH bool EventUtils::javaTextEquals(JNIEnv* env, jstring s, const char* text) {
  if (env == nullptr || s == nullptr || text == nullptr) return false;
  size_t want = strlen(text);
  // An ASCII text (the cancel marker every finish is compared with) equals only
  // a string of as many UTF-16 units, each the same byte: no UTF-8 length scan.
  bool ascii = want <= kStackTextUnits && isAscii(text, want);
  if (ascii) {
    jsize units = env->GetStringLength(s);
    if (units < 0 || static_cast<size_t>(units) != want) return false;
    jchar chars[kStackTextUnits];
    env->GetStringRegion(s, 0, units, chars);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return false;
    }
    for (size_t i = 0; i < want; ++i) {
      if (chars[i] != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
  }
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0 || static_cast<size_t>(utfLen) != want) return false;
  char buf[64];
  char* p = want < sizeof buf ? buf : new (std::nothrow) char[want + 1];
  if (p == nullptr) return false;
  env->GetStringUTFRegion(s, 0, env->GetStringLength(s), p);
  bool equal = false;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
  } else {
    equal = memcmp(p, text, want) == 0;
  }
  if (p != buf) delete[] p;
  return equal;
}

}  // namespace orv
