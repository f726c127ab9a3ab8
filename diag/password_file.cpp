/*
 * Stores a user id and a nibble-encoded password in a small private file, and reads them back for
 * callers who present the access key. The constructors copy and check the two keys once, and
 * usable_ then gates every encode, decode, read and write. Writing runs makeHalves (nibbles), then
 * encrypt (each nibble repeated once per key byte), then writeNewFile into a temporary sibling
 * file, then rename. Reading runs readFromFile (split at the first ':'), then decode, then decrypt
 * (which checks that each group's copies agree), then joinHalves. Intermediate buffers that hold
 * the password, its nibbles or its encoding are zeroed before they are freed.
 */
#include "diag/password_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log_printf.h"
#include "base/path_format.h"
#include "base/property_mgr.h"
#include "base/safe_file.h"

namespace orv {

const char* const OrvEncryptor::kCipherKeyProperty = "internal.password.cipherkey";
const char* const OrvEncryptor::kAccessKeyProperty = "internal.password.accesskey";

namespace {

// The keys every existing password file and the Java side were made with.
const char kDefaultCipherKey[] = "k7#Qm!2vR@x9&Lp";
const char kDefaultAccessKey[] = "Zt4$wq!8Rb@3#nV^&5yHc";

// Marks the end of nibble and encoded buffers. Encoded bytes can never equal it: a nibble is at
// most 0x0F and each key byte is below 0xF0, so the XOR keeps a high nibble of at most 0xE.
const unsigned char kTerminator = 0xFF;

// A file never needs more than both parts and the ':'.
const size_t kMaxFileBytes = 2 * OrvEncryptor::kMaxPartBytes + 1;

// Heap copy of s that the caller owns, or null when allocation fails. The encryptor keeps these
// copies, so later changes to the property store do not reach it.
char* copyOf(const char* s) {
  size_t n = strlen(s);
  char* c = new (std::nothrow) char[n + 1];
  if (c != nullptr) memcpy(c, s, n + 1);
  return c;
}

// Equal texts, compared without stopping at the first difference.
bool sameText(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < la; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Loops because write may store fewer bytes than asked. A call interrupted by a signal is retried,
// and any other error stops the loop with false.
bool writeAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t w = write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The keys come from the property manager, falling back to the built-in defaults when the manager
// or a property is absent. The checks then run in order: cipher key length, each cipher byte below
// 0xF0, access key not empty. The first check that fails logs once and leaves the encryptor
// refusing all operations.
OrvEncryptor::OrvEncryptor() : cipherKey_(nullptr), accessKey_(nullptr), usable_(false) {
  PropertyMgr* props = PropertyMgr::getInstance();
  const char* cipher = kDefaultCipherKey;
  const char* access = kDefaultAccessKey;
  if (props != nullptr) {
    cipher = props->getStringProperty(kCipherKeyProperty, kDefaultCipherKey);
    access = props->getStringProperty(kAccessKeyProperty, kDefaultAccessKey);
  }
  cipherKey_ = copyOf(cipher != nullptr ? cipher : kDefaultCipherKey);
  accessKey_ = copyOf(access != nullptr ? access : kDefaultAccessKey);
  usable_ = cipherKey_ != nullptr && accessKey_ != nullptr;
  if (usable_ && strlen(cipherKey_) != static_cast<size_t>(kCipherKeyLength)) {
    probeLogf(ProbeLog::kError, "setting %s must be exactly %d characters; password files are not available\n",
              kCipherKeyProperty, kCipherKeyLength);
    usable_ = false;
  }
  if (usable_) {
    for (int i = 0; i < kCipherKeyLength; ++i) {
      if (static_cast<unsigned char>(cipherKey_[i]) >= 0xF0) {
        probeLogf(ProbeLog::kError, "setting %s holds a byte of 0xF0 or more; password files are not available\n",
                  kCipherKeyProperty);
        usable_ = false;
        break;
      }
    }
  }
  if (usable_ && accessKey_[0] == '\0') {
    probeLogf(ProbeLog::kError, "setting %s is empty; password files are not available\n", kAccessKeyProperty);
    usable_ = false;
  }
}

// Runs the same checks as the default constructor but logs nothing. A null key, or a copy that
// could not be allocated, also leaves usable_ false.
OrvEncryptor::OrvEncryptor(const char* cipherKey, const char* accessKey)
    : cipherKey_(cipherKey != nullptr ? copyOf(cipherKey) : nullptr),
      accessKey_(accessKey != nullptr ? copyOf(accessKey) : nullptr),
      usable_(false) {
  if (cipherKey_ == nullptr || accessKey_ == nullptr || accessKey_[0] == '\0') return;
  if (strlen(cipherKey_) != static_cast<size_t>(kCipherKeyLength)) return;
  for (int i = 0; i < kCipherKeyLength; ++i)
    if (static_cast<unsigned char>(cipherKey_[i]) >= 0xF0) return;
  usable_ = true;
}

// The key copies are zeroed before they are freed, so they do not linger in released heap memory.
OrvEncryptor::~OrvEncryptor() {
  if (cipherKey_ != nullptr) releaseSecret(cipherKey_);
  if (accessKey_ != nullptr) releaseSecret(accessKey_);
}

void OrvEncryptor::wipe(void* buf, size_t len) {
  if (buf != nullptr && len > 0) explicit_bzero(buf, len);
}

void OrvEncryptor::releaseSecret(unsigned char* buf, size_t len) {
  if (buf == nullptr) return;
  wipe(buf, len);
  delete[] buf;
}

// Zeroes only up to the first NUL, which covers a whole string returned by decode.
void OrvEncryptor::releaseSecret(char* str) {
  if (str == nullptr) return;
  wipe(str, strlen(str));
  delete[] str;
}

bool OrvEncryptor::accessGranted(const char* accessKey) const {
  return usable_ && accessKey != nullptr && sameText(accessKey, accessKey_);
}

// The scan is capped at INT_MAX so that the found index always fits the int it returns.
int OrvEncryptor::getLength(const unsigned char* buf, size_t len) const {
  if (buf == nullptr) return 0;
  size_t limit = len < static_cast<size_t>(INT_MAX) ? len : static_cast<size_t>(INT_MAX);
  for (size_t i = 0; i < limit; ++i)
    if (buf[i] == kTerminator) return static_cast<int>(i);
  probeLogf(ProbeLog::kError, "Looks like the string is corrupt\n");
  return -1;
}

// Example: the byte 'A' (0x41) becomes the nibbles 0x04 and 0x01. A password of n bytes gives 2n
// nibbles plus the terminator.
unsigned char* OrvEncryptor::makeHalves(const char* password, size_t n) {
  unsigned char* halves = new (std::nothrow) unsigned char[2 * n + 1];
  if (halves == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    halves[2 * i] = static_cast<unsigned char>(c >> 4);
    halves[2 * i + 1] = static_cast<unsigned char>(c & 0x0F);
  }
  halves[2 * n] = kTerminator;
  return halves;
}

// Writes count groups of kCipherKeyLength bytes. Group i holds nibble i XORed with each key byte
// in turn, so 4 nibbles give 60 bytes plus the terminator.
unsigned char* OrvEncryptor::encrypt(const unsigned char* halves, size_t count) const {
  unsigned char* out = new (std::nothrow) unsigned char[count * kCipherKeyLength + 1];
  if (out == nullptr) return nullptr;
  size_t k = 0;
  for (size_t i = 0; i < count; ++i)
    for (int j = 0; j < kCipherKeyLength; ++j)
      out[k++] = XOR(halves[i], static_cast<unsigned char>(cipherKey_[j]));
  out[k] = kTerminator;
  return out;
}

// Example: "ab" gives 4 nibbles, 4 * 15 = 60 encoded bytes and a 61st byte of 0xFF, so *encodedLen
// is 61.
unsigned char* OrvEncryptor::encode(const char* password, size_t* encodedLen) const {
  if (encodedLen != nullptr) *encodedLen = 0;
  if (password == nullptr || !usable_) return nullptr;
  size_t n = strlen(password);
  if (n > static_cast<size_t>(MAX_LEN)) {
    probeLogf(ProbeLog::kError, "Error occured during encryption\n");
    return nullptr;
  }
  unsigned char* halves = makeHalves(password, n);
  if (halves == nullptr) return nullptr;
  // Checks that the terminator sits exactly after the 2n nibbles before the nibbles are encoded.
  if (getLength(halves, 2 * n + 1) != static_cast<int>(2 * n)) {
    probeLogf(ProbeLog::kError, "Error occured during encryption\n");
    releaseSecret(halves, 2 * n + 1);
    return nullptr;
  }
  unsigned char* out = encrypt(halves, 2 * n);
  releaseSecret(halves, 2 * n + 1);
  if (out != nullptr && encodedLen != nullptr) *encodedLen = 2 * n * kCipherKeyLength + 1;
  return out;
}

// len excludes the terminator and must be a whole number of 15-byte groups. In each group, undoing
// the XOR with every key byte must give one value no larger than 0x0F. Any other group is treated
// as corrupt.
unsigned char* OrvEncryptor::decrypt(const unsigned char* encoded, size_t len, size_t* count) const {
  *count = 0;
  if (len % kCipherKeyLength != 0) {
    probeLogf(ProbeLog::kError, "Encrypted password string is corrupt\n");
    return nullptr;
  }
  size_t groups = len / kCipherKeyLength;
  unsigned char* halves = new (std::nothrow) unsigned char[groups + 1];
  if (halves == nullptr) return nullptr;
  for (size_t g = 0; g < groups; ++g) {
    const unsigned char* grp = encoded + g * kCipherKeyLength;
    unsigned char v = XOR(grp[0], static_cast<unsigned char>(cipherKey_[0]));
    // If the first copy is already above 0x0F, the loop is skipped and the group is rejected.
    bool same = v <= 0x0F;
    for (int j = 1; j < kCipherKeyLength && same; ++j)
      same = XOR(grp[j], static_cast<unsigned char>(cipherKey_[j])) == v;
    if (!same) {
      probeLogf(ProbeLog::kError, "Error occured during decryption\n");
      releaseSecret(halves, groups + 1);
      return nullptr;
    }
    halves[g] = v;
  }
  halves[groups] = kTerminator;
  *count = groups;
  return halves;
}

// Rebuilds one byte from each high and low nibble pair. An odd last nibble would be ignored, which
// is why decode rejects odd counts first.
char* OrvEncryptor::joinHalves(const unsigned char* halves, size_t count) {
  size_t n = count / 2;
  char* out = new (std::nothrow) char[n + 1];
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>((halves[2 * i] << 4) | (halves[2 * i + 1] & 0x0F));
  out[n] = '\0';
  return out;
}

// The access key is checked before any data is touched. getLength gives the bytes before 0xFF, and
// only those bytes are decrypted.
char* OrvEncryptor::decode(const unsigned char* encoded, size_t len, const char* accessKey) const {
  if (encoded == nullptr || !accessGranted(accessKey)) return nullptr;
  int n = getLength(encoded, len);
  if (n < 0) return nullptr;
  size_t count = 0;
  unsigned char* halves = decrypt(encoded, static_cast<size_t>(n), &count);
  if (halves == nullptr) return nullptr;
  // Every byte is two nibbles; an odd count means a group is missing.
  if (count % 2 != 0) {
    probeLogf(ProbeLog::kError, "Encrypted password string is corrupt\n");
    releaseSecret(halves, count + 1);
    return nullptr;
  }
  char* out = joinHalves(halves, count);
  releaseSecret(halves, count + 1);
  // A NUL nibble pair would silently cut the password short.
  if (out != nullptr && strlen(out) != count / 2) {
    probeLogf(ProbeLog::kError, "Error occured during decryption\n");
    wipe(out, count / 2);
    delete[] out;
    return nullptr;
  }
  return out;
}

// tmpOut receives the name that mkostemp actually created, so the caller can rename or unlink it.
int OrvEncryptor::writeNewFile(const char* path, const char* userId, const unsigned char* encoded, int n,
                               char* tmpOut, size_t tmpSize) const {
  if (path == nullptr || userId == nullptr || encoded == nullptr || n < 0) {
    probeLogf(ProbeLog::kError, "Invalid file name or user id or password\n");
    return -1;
  }
  // A fresh file (O_EXCL, mode 0600) beside the target: a link or another file
  // planted at the path is replaced by the rename, never written through.
  if (!formatPathFor("password file", tmpOut, tmpSize, "%s.XXXXXX", path)) {
    probeLogf(ProbeLog::kError, "Could not open the file for writing, %s\n", path);
    return -1;
  }
  int fd = mkostemp(tmpOut, O_CLOEXEC);
  if (fd < 0) {
    probeLogf(ProbeLog::kError, "Could not open the file for writing, %s\n", path);
    return -1;
  }
  const char colon = ':';
  // fchmod sets the mode to 0600 whatever the umask gave. fsync runs before close so the data is
  // on disk before a rename can expose the file.
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, userId, strlen(userId)) && writeAll(fd, &colon, 1) &&
            writeAll(fd, encoded, static_cast<size_t>(n)) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // errno is saved before unlink, which could overwrite it.
    int err = errno;
    unlink(tmpOut);
    probeLogf(ProbeLog::kError, "Could not write the file %s, error code = %d\n", path, err);
    return -1;
  }
  return 0;
}

// The temporary file sits in the same directory as path, so rename replaces path in a single step
// and readers see either the old file or the new one.
int OrvEncryptor::writeToFile(const char* path, const char* userId, const unsigned char* encoded, int n) const {
  char tmp[PATH_MAX];
  if (writeNewFile(path, userId, encoded, n, tmp, sizeof tmp) != 0) return -1;
  if (rename(tmp, path) != 0) {
    int err = errno;
    unlink(tmp);
    probeLogf(ProbeLog::kError, "Could not write the file %s, error code = %d\n", path, err);
    return -1;
  }
  return 0;
}

// The access check comes first and returns -1 without logging. Outputs are emptied up front, so
// every later failure leaves an empty user id and a zero length.
int OrvEncryptor::readFromFile(const char* path, char* userIdOut, size_t userIdSize, unsigned char* encodedOut,
                               size_t encodedSize, size_t* encodedLen, const char* accessKey) const {
  if (!accessGranted(accessKey)) return -1;
  if (path == nullptr) {
    probeLogf(ProbeLog::kError, "Invalid file name \n");
    return -1;
  }
  if (userIdOut == nullptr || encodedOut == nullptr || encodedLen == nullptr || userIdSize == 0) {
    probeLogf(ProbeLog::kError, "Invalid userid or password \n");
    return -1;
  }
  *encodedLen = 0;
  userIdOut[0] = '\0';
  // Never blocks on a FIFO or reads a device: only a regular file is read, and
  // no more of it than the largest valid file and one byte.
  int fd = safefile::openRegular(path, "password file", 1024 * 1024);
  if (fd < 0) {
    probeLogf(ProbeLog::kError, "Could not open the file %s\n", path);
    return -1;
  }
  // One byte more than any valid file, to tell an oversized one.
  unsigned char data[kMaxFileBytes + 1];
  size_t len = 0;
  // The loop stops at end of file, on a read error or when the buffer is full. A full buffer of
  // 10002 bytes marks the file as too large.
  while (len < sizeof data) {
    ssize_t r = read(fd, data + len, sizeof data - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  close(fd);
  int result = -1;
  // The split is at the first ':'. The user id cannot hold one, but encoded bytes may.
  const unsigned char* colon = len > 0 ? static_cast<const unsigned char*>(memchr(data, ':', len)) : nullptr;
  if (len == 0) {
    probeLogf(ProbeLog::kError, "No data in file %s \n", path);
  } else if (len > kMaxFileBytes) {
    probeLogf(ProbeLog::kError, "Password file %s is too large\n", path);
  } else if (colon == nullptr) {
    probeLogf(ProbeLog::kError, "Password file %s is corrupt\n", path);
  } else {
    size_t uidLen = static_cast<size_t>(colon - data);
    // The encoded part keeps everything after the ':', including the 0xFF, which decode looks for
    // later.
    size_t encLen = len - uidLen - 1;
    // uidLen must be below userIdSize to leave room for the terminating NUL.
    if (uidLen >= userIdSize || uidLen > kMaxPartBytes || encLen > encodedSize || encLen > kMaxPartBytes) {
      probeLogf(ProbeLog::kError, "Password file %s holds more than this reader accepts\n", path);
    } else {
      memcpy(userIdOut, data, uidLen);
      userIdOut[uidLen] = '\0';
      memcpy(encodedOut, colon + 1, encLen);
      *encodedLen = encLen;
      result = 0;
    }
  }
  // Only the bytes actually read are zeroed; the rest of data was never written.
  wipe(data, len);
  return result;
}

// Arguments, keys and lengths are all checked before anything is encoded, so a refusal never
// touches the file system.
int OrvEncryptor::generatePasswordFile(const char* userId, const char* password, const char* path) const {
  if (userId == nullptr || password == nullptr || path == nullptr) {
    probeLogf(ProbeLog::kError, "UID or PASSWORD or filename is NULL \n");
    return -1;
  }
  if (!usable_) {
    probeLogf(ProbeLog::kError, "Password file keys are not set up; %s was not created\n", path);
    return -1;
  }
  size_t pwLen = strlen(password);
  if (pwLen > static_cast<size_t>(MAX_LEN)) {
    probeLogf(ProbeLog::kError, "Please enter a password less than %d char in length\n", MAX_LEN);
    return -1;
  }
  // The reader holds kMaxPartBytes per part: refuse what could not be read back.
  if (pwLen > static_cast<size_t>(kMaxStoredPassword)) {
    probeLogf(ProbeLog::kError, "Please enter a password of at most %d characters\n", kMaxStoredPassword);
    return -1;
  }
  if (strlen(userId) > kMaxPartBytes) {
    probeLogf(ProbeLog::kError, "Please enter a user id of at most %zu characters\n", kMaxPartBytes);
    return -1;
  }
  // The file separates the user id from the password at its first ':'.
  if (strchr(userId, ':') != nullptr) {
    probeLogf(ProbeLog::kError, "Please enter a user id without ':'; %s was not changed\n", path);
    return -1;
  }
  size_t encLen = 0;
  unsigned char* encoded = encode(password, &encLen);
  if (encoded == nullptr) return -1;
  // The new encoding is decoded with the encryptor's own access key and must give back the same
  // password before anything is written.
  char* decoded = decode(encoded, encLen, accessKey_);
  if (decoded == nullptr || strcmp(decoded, password) != 0) {
    probeLogf(ProbeLog::kError,
              "Your actual password and decrypted password don't match, Please enter a password that has no "
              "spaces\n");
    releaseSecret(decoded);
    releaseSecret(encoded, encLen);
    return -1;
  }
  releaseSecret(decoded);
  // The length counted includes the terminator, so the file holds all 2n * 15 + 1 encoded bytes.
  int n = getLength(encoded, encLen) + 1;
  // The new file is written beside the working one and checked there; only a
  // file that reads back exactly replaces it.
  char tmp[PATH_MAX];
  int rc = writeNewFile(path, userId, encoded, n, tmp, sizeof tmp);
  releaseSecret(encoded, encLen);
  if (rc != 0) return -1;

  // The read-back buffers are on the heap and sized to the largest part plus a NUL, so any
  // password or user id that passed the checks above fits.
  char* uidBack = new (std::nothrow) char[kMaxPartBytes + 1];
  char* pwBack = new (std::nothrow) char[kMaxPartBytes + 1];
  int result = -1;
  // Reads the temporary file through the same path a later caller uses, so a file that cannot be
  // read back is never renamed over path.
  if (uidBack != nullptr && pwBack != nullptr &&
      getUidPaswdFromFile(tmp, uidBack, kMaxPartBytes + 1, pwBack, kMaxPartBytes + 1, accessKey_) == 0) {
    if (strcmp(uidBack, userId) != 0) {
      probeLogf(ProbeLog::kError, "Internal Error: User id read from file is not same as uid entered\n");
    } else if (strcmp(pwBack, password) != 0) {
      probeLogf(ProbeLog::kError, "Internal Error: Password read from file is not same as Password entered\n");
    } else if (rename(tmp, path) != 0) {
      probeLogf(ProbeLog::kError, "Could not write the file %s, error code = %d\n", path, errno);
    } else {
      probeLogf(ProbeLog::kInfo,
                "Verified user id & password by reading the created file, passwordfile: %s was properly created\n",
                path);
      result = 0;
    }
  } else {
    probeLogf(ProbeLog::kError, "Internal Error: could not read back the password file %s\n", path);
  }
  // On any failure the temporary file is removed and path is never renamed over, so the existing
  // file stays as it was.
  if (result != 0) unlink(tmp);
  if (uidBack != nullptr) {
    wipe(uidBack, kMaxPartBytes + 1);
    delete[] uidBack;
  }
  if (pwBack != nullptr) {
    wipe(pwBack, kMaxPartBytes + 1);
    delete[] pwBack;
  }
  return result;
}

int OrvEncryptor::getUidPaswdFromFile(const char* path, char* userIdOut, size_t userIdSize, char* passwordOut,
                                      size_t passwordSize, const char* accessKey) const {
  if (!accessGranted(accessKey)) return -1;
  if (path == nullptr) {
    probeLogf(ProbeLog::kError, "Invalid file name \n");
    return -1;
  }
  if (userIdOut == nullptr || passwordOut == nullptr || userIdSize == 0 || passwordSize == 0) {
    probeLogf(ProbeLog::kError, "Invalid userid or password \n");
    return -1;
  }
  // Sized to kMaxPartBytes; readFromFile refuses an encoded part larger than this buffer.
  unsigned char encoded[kMaxPartBytes];
  size_t encLen = 0;
  if (readFromFile(path, userIdOut, userIdSize, encoded, sizeof encoded, &encLen, accessKey) != 0) return -1;
  char* decoded = decode(encoded, encLen, accessKey);
  wipe(encoded, encLen);
  // A failed decode also clears the user id, so the caller never gets half a result.
  if (decoded == nullptr) {
    wipe(userIdOut, userIdSize);
    userIdOut[0] = '\0';
    return -1;
  }
  size_t n = strlen(decoded);
  // The password needs n bytes plus the NUL, hence the >= test.
  if (n >= passwordSize) {
    probeLogf(ProbeLog::kError, "Password stored in %s is longer than this reader accepts\n", path);
    releaseSecret(decoded);
    wipe(userIdOut, userIdSize);
    userIdOut[0] = '\0';
    return -1;
  }
  memcpy(passwordOut, decoded, n + 1);
  releaseSecret(decoded);
  return 0;
}

}  // namespace orv
