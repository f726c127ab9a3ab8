// Wire primitives: big-endian stores at a write cursor, the string encodings, the
// bound every wire text must respect, and WireBuffer, a cursor over a caller's
// byte array that knows how much room is left.
//
// Encodings (all multi-byte numbers most significant byte first):
//   byte 1, short 2 (unsigned), int 4 (two's complement), long 8;
//   string: a short n, then the n bytes as stored (no terminator);
//   absent string: a null text writes nothing at all.
// A string's length field has 16 bits, so a text longer than kMaxWireText bytes
// cannot be represented. Recording code bounds texts when it stores them
// (boundedCopy / boundInPlace below); the string writers cut any text that still
// exceeds the bound at a UTF-8 character boundary, so the length field and the
// bytes that follow always agree. The primitives sit with recording, which
// bounds texts as it stores them; publish/ encodes the records with them.
#ifndef ORV_EVENTS_WIRE_BUFFER_H
#define ORV_EVENTS_WIRE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {
namespace wire {

constexpr size_t kMaxWireText = 65535;
constexpr uint16_t kTerminator = 0x7F7F;

// The number of bytes of `s` (`len` bytes long) that fit in `max` bytes without
// ending inside a UTF-8 (or Java modified UTF-8) sequence: len itself when it fits,
// otherwise max moved back over at most three continuation bytes so that a cut
// multi-byte character is left out whole.
inline size_t utf8BoundedLength(const char* s, size_t len, size_t max = kMaxWireText) {
  if (len <= max) return len;
  size_t cut = max;
  // s[cut] is the first byte left out; if it continues a sequence, leave out the
  // sequence's earlier bytes too.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) return max;  // not UTF-8: cut at max
  return cut;
}

// Wire length of a non-null text: strlen, bounded.
inline size_t textLength(const char* s) { return utf8BoundedLength(s, strlen(s)); }

// --- stores at a cursor (the cursor advances) ---------------------------------
inline void putByte(char*& p, uint8_t v) { *p++ = static_cast<char>(v); }
inline void putShort(char*& p, uint16_t v) {
  v = __builtin_bswap16(v);
  memcpy(p, &v, 2);
  p += 2;
}
inline void putInt(char*& p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
  p += 4;
}
inline void putLong(char*& p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
  p += 8;
}
inline void putRaw(char*& p, const void* data, size_t n) {
  if (n) memcpy(p, data, n);
  p += n;
}
// A short holding the low 16 bits of `length`, then `length` bytes.
inline void putUTF(char*& p, const char* bytes, size_t length) {
  putShort(p, static_cast<uint16_t>(length));
  putRaw(p, bytes, length);
}
// Nothing for null; otherwise the bounded text as a string.
inline void putString(char*& p, const char* text) {
  if (text) putUTF(p, text, textLength(text));
}
// putString for a cursor followed by at least 48 bytes more room than the string
// needs: one pass that copies 16-byte blocks while looking for the terminator,
// instead of strlen and then memcpy. It may store up to 48 bytes past the string
// (overwritten by what follows) and reads the source only in aligned 16-byte
// blocks that hold string bytes, so it never touches another page. A text longer
// than the bound is handed to putString. Under AddressSanitizer and
// ThreadSanitizer, which would report the aligned reads past the terminator
// (bytes another thread may be writing), it is putString itself.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ORV_WIRE_BLOCK_COPY 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#undef ORV_WIRE_BLOCK_COPY
#endif
#endif

#ifdef ORV_WIRE_BLOCK_COPY
}  // namespace wire
}  // namespace orv
#include <emmintrin.h>
namespace orv {
namespace wire {

// Returns the cursor after the string (taken and returned by value, so the
// caller's cursor can stay in a register).
inline char* putStringRoomy(char* p, const char* text) {
  if (!text) return p;
  char* body = p + 2;
  const uintptr_t off = reinterpret_cast<uintptr_t>(text) & 15u;
  const char* block = text - off;
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) >> off;
  size_t len;
  if (mask) {
    len = static_cast<size_t>(__builtin_ctz(mask));
    memcpy(body, text, len);
  } else {
    // The string goes on past this block, so the next block is readable.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(body), _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
    block += 16;
    for (;;) {
      size_t done = static_cast<size_t>(block - text);
      if (done > kMaxWireText) {  // too long: the bounded two-pass path cuts it
        putString(p, text);
        return p;
      }
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(body + done), v);
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      if (m) {
        len = done + static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      // The block just read held no terminator, so the next one is readable.
      __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(body + done + 16), w);
      m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, zero)));
      if (m) {
        len = done + 16 + static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      block += 32;
    }
    if (len > kMaxWireText) {
      putString(p, text);
      return p;
    }
  }
  putShort(p, static_cast<uint16_t>(len));
  return p + len;
}
#else
inline char* putStringRoomy(char* p, const char* text) {
  putString(p, text);
  return p;
}
#endif

// Bytes putString writes.
inline size_t stringSize(const char* text) { return text ? 2 + textLength(text) : 0; }

// Reads (tests and diagnostics): big-endian loads from a byte pointer.
inline uint16_t getShort(const char* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t getInt(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t getLong(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace wire

// --- bounded texts for recording code ---------------------------------------------
// A new (array-new) copy of `s` cut to at most `maxBytes` bytes (never more than
// 65,535) at a UTF-8 character boundary, terminated; null for null. Free with
// delete[].
char* boundedCopy(const char* s, size_t maxBytes = wire::kMaxWireText);
// The same for `len` bytes at `data` (no terminator needed in the source).
char* boundedCopyBytes(const char* data, size_t len, size_t maxBytes = wire::kMaxWireText);
// Cuts an owned, writable text in place to the wire bound; returns s (null for null).
char* boundInPlace(char* s);

// A write cursor over a byte array owned by the caller.
class WireBuffer {
 public:
  WireBuffer(char* data, size_t capacity) : cur_(data), begin_(data), end_(data + capacity) {}

  char* data() const { return begin_; }
  size_t size() const { return static_cast<size_t>(cur_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(end_ - begin_); }
  size_t room() const { return static_cast<size_t>(end_ - cur_); }
  bool fits(size_t n) const { return n <= room(); }

  // The cursor, for the char**-style writers; they must stay within room().
  char** cursor() { return &cur_; }
  char* position() const { return cur_; }
  void reset() { cur_ = begin_; }
  // Moves the cursor back to an earlier position (dropping what followed it).
  void rewind(char* pos) {
    if (pos >= begin_ && pos <= cur_) cur_ = pos;
  }

 private:
  // cur_ and end_ are kept apart: the compiler would otherwise read the pair with
  // one 16-byte load right after cur_ was stored on its own, which stalls on the
  // store (the next record's room check follows the previous record's write).
  char* cur_;
  char* begin_;
  char* end_;
};

}  // namespace orv

#endif  // ORV_EVENTS_WIRE_BUFFER_H
