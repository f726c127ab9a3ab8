// Java text reading for records: a Java string's modified UTF-8 bytes, cut to a
// bound at a character boundary, read before an event's block is allocated
// (TextIn) or copied on their own (copyText). Inline: this is the recording path.
#ifndef ORV_EVENTS_JAVA_TEXT_H
#define ORV_EVENTS_JAVA_TEXT_H

#include <jni.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hot_path.h"
#include "events/event.h"
#include "events/memory_monitor.h"
#include "events/wire_buffer.h"

namespace orv {

namespace javatext {

constexpr size_t kWholeText = wire::kMaxWireText;
// Java texts up to this many UTF-16 units are copied through a stack buffer.
constexpr size_t kStackTextUnits = 512;

inline char* emptyText() {
  char* s = new (std::nothrow) char[1];
  if (s != nullptr) s[0] = '\0';
  return s;
}

inline int textLen(const char* s) { return s != nullptr ? static_cast<int>(strlen(s)) : 0; }

// Content bytes a text may keep under a limit that counts the terminator.
inline size_t contentBound(int limitWithTerminator) {
  if (limitWithTerminator <= 1) return 0;
  size_t n = static_cast<size_t>(limitWithTerminator) - 1;
  return n < kWholeText ? n : kWholeText;
}

inline size_t urlBound() { return contentBound(MemoryMonitor::getUrlLimit()); }
inline size_t sqlBound() { return contentBound(MemoryMonitor::getSqlLimit()); }

// Writes the modified UTF-8 of n UTF-16 units at out, terminated, as the VM's
// UTF functions produce it: U+0000 in two bytes, every other unit by its value
// in one to three bytes (the two halves of a surrogate pair each on their own).
// out has room for 3 * n + 1 bytes. Returns the byte count.
ORV_HOT_PATH inline size_t modifiedUtf8(const jchar* units, size_t n, char* out) {
  char* p = out;
  size_t i = 0;
#if defined(__SSE2__)
  // Eight units at a time while they are all one-byte (U+0001..U+007F), the
  // usual case for names, URLs and statements.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  // A lane is one byte when it is neither zero nor has a bit above 0x7F set.
  auto oneByteLanes = [&](__m128i v) {
    __m128i wide = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
    return _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(v, zero), wide));
  };
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    if (oneByteLanes(v) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
    p += 8;
  }
#endif
  for (; i < n; ++i) {
    unsigned c = units[i];
    if (c >= 0x01 && c <= 0x7F) {
      *p++ = static_cast<char>(c);
    } else if (c <= 0x7FF) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

// A text for an event, read or measured before the event's block is allocated
// so that it can go inline (see makeEvent): the block is made for the room the
// texts need, then each text is placed into it. The bytes are those the VM's
// modified UTF-8 gives, cut to a bound at a character boundary, as copyJavaText
// stores them.
class TextIn {
 public:
  TextIn() = default;
  TextIn(const TextIn&) = delete;
  TextIn& operator=(const TextIn&) = delete;
  ~TextIn() { reset(); }

  // A Java string cut to maxBytes; a null string (or env) is not given.
  void fromJava(JNIEnv* env, jstring s, size_t maxBytes);
  // The same, a null string giving "" (copyJavaText's rule).
  void fromJavaOrEmpty(JNIEnv* env, jstring s, size_t maxBytes) {
    fromJava(env, s, maxBytes);
    if (!given_) setEmpty();
  }
  // A C text cut to the wire bound; null is not given.
  void fromC(const char* s) {
    reset();
    if (s == nullptr) return;
    size_t len = strnlen(s, kWholeText + 1);
    setBytes(s, wire::utf8BoundedLength(s, len, kWholeText));
  }
  // An owned (array-new) text of len bytes, freed with this.
  void fromOwned(char* owned, size_t len) {
    reset();
    if (owned == nullptr) return;
    setBytes(owned, len);
    src_ = Src::Owned;
  }
  void setEmpty() {
    reset();
    setBytes("", 0);
  }
  // Cuts a text whose bytes are at hand to maxBytes.
  void cut(size_t maxBytes) {
    if (given_ && src_ != Src::Region && len_ > maxBytes) len_ = wire::utf8BoundedLength(bytes_, len_, maxBytes);
  }

  bool given() const { return given_; }
  size_t length() const { return len_; }
  const char* bytes() const { return src_ != Src::Region ? bytes_ : nullptr; }
  // Bytes the text takes in a block (its terminator included).
  size_t room() const { return given_ ? len_ + 1 : 0; }
  // Writes the text into e (inline when there is room) and returns it; null when
  // not given or no memory is left.
  char* place(Event* e);

 private:
  enum class Src { Bytes, Region, VmChars, Owned };

  void setBytes(const char* b, size_t len) {
    src_ = Src::Bytes;
    bytes_ = b;
    len_ = len;
    given_ = true;
  }
  void reset() {
    if (src_ == Src::VmChars && bytes_ != nullptr) env_->ReleaseStringUTFChars(str_, bytes_);
    if (src_ == Src::Owned) delete[] const_cast<char*>(bytes_);
    src_ = Src::Bytes;
    bytes_ = nullptr;
    len_ = 0;
    given_ = false;
  }

  Src src_ = Src::Bytes;
  const char* bytes_ = nullptr;
  size_t len_ = 0;
  bool given_ = false;
  JNIEnv* env_ = nullptr;
  jstring str_ = nullptr;
  jsize units_ = 0;
  char buf_[3 * kStackTextUnits + 1];
};

ORV_HOT_PATH inline void TextIn::fromJava(JNIEnv* env, jstring s, size_t maxBytes) {
  reset();
  if (env == nullptr || s == nullptr) return;
  if (maxBytes > kWholeText) maxBytes = kWholeText;
  // Neither length query nor a whole-string region read can raise an exception
  // for a valid string. Short strings: their UTF-16 units onto the stack, encoded
  // here (cheaper than having the VM encode them, and no UTF-8 length query).
  jsize units = env->GetStringLength(s);
  if (units >= 0 && static_cast<size_t>(units) <= kStackTextUnits) {
    jchar chars[kStackTextUnits];
    env->GetStringRegion(s, 0, units, chars);
    size_t n = modifiedUtf8(chars, static_cast<size_t>(units), buf_);
    setBytes(buf_, n <= maxBytes ? n : wire::utf8BoundedLength(buf_, n, maxBytes));
    return;
  }
  // Long texts: their exact size first; a whole text is read straight into the
  // event's block when it is placed.
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0) {
    setEmpty();
    return;
  }
  size_t n = static_cast<size_t>(utfLen);
  if (n <= maxBytes) {
    src_ = Src::Region;
    env_ = env;
    str_ = s;
    units_ = units;
    len_ = n;
    given_ = true;
    return;
  }
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    setEmpty();
    return;
  }
  src_ = Src::VmChars;
  env_ = env;
  str_ = s;
  bytes_ = chars;
  len_ = wire::utf8BoundedLength(chars, n, maxBytes);
  given_ = true;
}

ORV_HOT_PATH inline char* TextIn::place(Event* e) {
  if (!given_) return nullptr;
  if (src_ != Src::Region) return e->storeText(bytes_, len_);
  char* out = e->inlineRoom(len_ + 1);
  if (out == nullptr) out = new (std::nothrow) char[len_ + 1];
  if (out == nullptr) return nullptr;
  env_->GetStringUTFRegion(str_, 0, units_, out);
  out[len_] = '\0';
  return out;
}

// Room for texts in a block.
inline size_t roomFor(std::initializer_list<const TextIn*> texts) {
  size_t n = 0;
  for (const TextIn* t : texts) n += t->room();
  return n;
}

constexpr size_t kLengthUnknown = static_cast<size_t>(-1);

// copyJavaText for a non-null string and env; *len gets the copy's length when
// it is known without a scan (kLengthUnknown otherwise).
char* copyText(JNIEnv* env, jstring s, size_t maxBytes, size_t* len);

}  // namespace javatext

}  // namespace orv

#endif  // ORV_EVENTS_JAVA_TEXT_H
