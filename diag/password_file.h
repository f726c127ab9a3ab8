// OrvEncryptor: the password file, a small credential store for the Java side.
//
// File layout (binary, no line ends): the user id's bytes, one ':' byte, the
// encoded password and its 0xFF terminator. Encoding: each password byte is
// split into its high and low nibble, and every nibble is written 15 times, the
// i-th copy XORed with the i-th byte of the 15-byte cipher key. This keeps the
// password from standing in the file as plain text; it is not encryption, so
// the file itself is created readable by its owner only.
//
// The cipher key and the access key are settings (see kCipherKeyProperty and
// kAccessKeyProperty) whose defaults are the keys existing files were made with.
// Reads are granted only to a caller presenting the access key. No operation
// prints, logs or returns the password or its encoded form, except the decoded
// password handed to a caller that presented the access key.
#ifndef ORV_DIAG_PASSWORD_FILE_H
#define ORV_DIAG_PASSWORD_FILE_H

#include <cstddef>

namespace orv {

class OrvEncryptor {
 public:
  // Longest password accepted by the interface.
  static const int MAX_LEN = 1000;
  // Bytes of the cipher key: the format writes this many copies of each nibble.
  static const int kCipherKeyLength = 15;
  // Largest user id part and encoded part (terminator included) a file may hold.
  static const size_t kMaxPartBytes = 5000;
  // Longest password whose encoding fits kMaxPartBytes: 2 * n * 15 + 1 <= 5000.
  static const int kMaxStoredPassword = static_cast<int>((kMaxPartBytes - 1) / (2 * kCipherKeyLength));

  static const char* const kCipherKeyProperty;  // "internal.password.cipherkey"
  static const char* const kAccessKeyProperty;  // "internal.password.accesskey"

  // Keys from the property manager, with the built-in defaults.
  OrvEncryptor();
  // Explicit keys (tools, tests). A cipher key that is not exactly 15 bytes, or
  // that holds a byte of 0xF0 or more (an encoded byte could then be 0xFF), or an
  // empty access key, makes the encryptor refuse every operation.
  OrvEncryptor(const char* cipherKey, const char* accessKey);
  ~OrvEncryptor();
  OrvEncryptor(const OrvEncryptor&) = delete;
  OrvEncryptor& operator=(const OrvEncryptor&) = delete;

  bool isUsable() const { return usable_; }

  // Encoded password (new[]; release with releaseSecret) of 30 * strlen + 1
  // bytes, the last 0xFF; its length in *encodedLen when given. Null for a null
  // or too long (> MAX_LEN) password.
  unsigned char* encode(const char* password, size_t* encodedLen = nullptr) const;
  // Decoded password (new[] string; release with releaseSecret) from the first
  // len bytes of encoded, which must hold the 0xFF terminator. Null for a wrong
  // access key or corrupt data (reported on standard error without the data).
  char* decode(const unsigned char* encoded, size_t len, const char* accessKey) const;
  // Bytes before the first 0xFF among the first len bytes; -1 (with
  // "ERROR: Looks like the string is corrupt" on standard error) when there is
  // none, 0 for a null buffer.
  int getLength(const unsigned char* buf, size_t len) const;

  // Writes the file: user id, ':', the n bytes of encoded. Created afresh with
  // mode 0600 next to path and renamed over it, so a symbolic link at path is
  // replaced, never followed. 0 or -1.
  int writeToFile(const char* path, const char* userId, const unsigned char* encoded, int n) const;
  // Reads the file into userIdOut (terminated) and encodedOut (its length in
  // *encodedLen). -1 for a wrong access key (silently), a missing, empty, too
  // large or corrupt file (no ':'), or parts that do not fit the buffers.
  int readFromFile(const char* path, char* userIdOut, size_t userIdSize, unsigned char* encodedOut,
                   size_t encodedSize, size_t* encodedLen, const char* accessKey) const;
  // Interactive administration step: encodes, writes a new file beside path,
  // reads it back and checks both parts, and only then renames it over path,
  // reporting the outcome (never the password) on standard output/error. A
  // user id holding ':' (the separator) is refused. On any failure the file at
  // path is left as it was. 0 or -1.
  int generatePasswordFile(const char* userId, const char* password, const char* path) const;
  // User id and password stored in the file, for a caller with the access key.
  // -1 on any failure, including a user id or password that does not fit.
  int getUidPaswdFromFile(const char* path, char* userIdOut, size_t userIdSize, char* passwordOut,
                          size_t passwordSize, const char* accessKey) const;

  // Zeroes and frees what encode or decode returned (len bytes; for decode's
  // string the length is taken from it when len is 0).
  static void releaseSecret(unsigned char* buf, size_t len);
  static void releaseSecret(char* str);
  // Zeroes a buffer in a way the compiler keeps.
  static void wipe(void* buf, size_t len);

 private:
  // Writes user id, ':' and encoded into a new private file "<path>.XXXXXX"
  // whose name is left in tmpOut. 0 or -1 (nothing left behind).
  int writeNewFile(const char* path, const char* userId, const unsigned char* encoded, int n, char* tmpOut,
                   size_t tmpSize) const;
  bool accessGranted(const char* accessKey) const;
  // 2n nibbles, high then low of each byte, followed by 0xFF.
  static unsigned char* makeHalves(const char* password, size_t n);
  unsigned char* encrypt(const unsigned char* halves, size_t count) const;
  // Nibbles (followed by 0xFF) of len encoded bytes; null when corrupt.
  unsigned char* decrypt(const unsigned char* encoded, size_t len, size_t* count) const;
  static char* joinHalves(const unsigned char* halves, size_t count);
  static unsigned char XOR(unsigned char a, unsigned char b) { return static_cast<unsigned char>(a ^ b); }

  char* cipherKey_;
  char* accessKey_;
  bool usable_;
};

}  // namespace orv

#endif  // ORV_DIAG_PASSWORD_FILE_H
