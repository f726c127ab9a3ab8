// The password file: its exact encoding and layout, round trips, the refusals
// (wrong key, corrupt or oversized files, passwords the reader cannot hold), the
// file's protection, key settings, and that no secret reaches any output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "diag/password_file.h"
#include "tests/diag/output_capture.h"

using namespace orv;

namespace {

// The cipher key is 15 bytes long, and each nibble of a password becomes one 15-byte group, each
// byte XORed with the key byte at the same position; the hand-built expectations below depend on
// that width. The settings test writes both keys back as properties when it finishes.
const char kCipher[] = "k7#Qm!2vR@x9&Lp";
const char kAccess[] = "Zt4$wq!8Rb@3#nV^&5yHc";

using Bytes = std::vector<unsigned char>;

// Each test gets a fresh private directory from mkdtemp, with the password file path file_ inside
// it. TearDown deletes the whole directory, including any links, fifos and leftover files a test
// made there.
class PasswordFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv_diag_pw.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself, so dir_ takes the real name; the ASSERT stops
    // the test if no directory could be made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/pw";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // A missing file gives an empty vector. Tests use this to compare file contents before and after
  // a failed generation.
  static Bytes readAll(const std::string& p) {
    Bytes b;
    if (FILE* f = fopen(p.c_str(), "rb")) {
      int c;
      while ((c = fgetc(f)) != EOF) b.push_back(static_cast<unsigned char>(c));
      fclose(f);
    }
    return b;
  }
  // Opening with "wb" truncates, so an empty Bytes leaves an empty file. A failed ASSERT here
  // returns only from this helper, not from the test.
  static void writeAll(const std::string& p, const Bytes& b) {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  }
  // The file a correct writer produces for the pair.
  static Bytes fileFor(const OrvEncryptor& e, const std::string& uid, const char* pw) {
    // encode sets n to the full length, terminator included: "pw" has four nibbles, so 4 × 15 + 1
    // = 61 bytes follow "uid:".
    size_t n = 0;
    unsigned char* enc = e.encode(pw, &n);
    Bytes b(uid.begin(), uid.end());
    b.push_back(':');
    b.insert(b.end(), enc, enc + n);
    // The encoded buffer is handed back together with its length, the same pairing every test uses
    // after encode.
    OrvEncryptor::releaseSecret(enc, n);
    return b;
  }
  // Runs generatePasswordFile with the output captured; returns its result.
  int generate(const OrvEncryptor& e, const char* uid, const char* pw, std::string* out) {
    // The capture takes both descriptors, and logMessages strips the time and level from each
    // line, so tests can compare bare messages exactly.
    OutputCapture cap;
    EXPECT_TRUE(cap.start());
    int rc = e.generatePasswordFile(uid, pw, file_.c_str());
    *out = logMessages(cap.stop());
    return rc;
  }
  int read(const OrvEncryptor& e, const char* key, std::string* uid, std::string* pw, std::string* out,
           size_t size = 64) {
    // The buffers are filled with 'U' and 'P' and hold no NUL, so a successful read must write its
    // own terminator. They are copied out only when rc is 0, so on failure the caller's strings
    // keep their old values.
    std::vector<char> u(size, 'U'), p(size, 'P');
    OutputCapture cap;
    EXPECT_TRUE(cap.start());
    // The same size is passed for both buffers; it defaults to 64.
    int rc = e.getUidPaswdFromFile(file_.c_str(), u.data(), size, p.data(), size, key);
    *out = logMessages(cap.stop());
    if (rc == 0) {
      *uid = u.data();
      *pw = p.data();
    }
    return rc;
  }

  std::string dir_;
  std::string file_;
};

TEST_F(PasswordFixture, OneCharacterEncodesAsThirtyBytesAndTerminator) {
  OrvEncryptor e(kCipher, kAccess);
  size_t n = 0;
  // Each nibble becomes 15 bytes, and the 0xFF terminator ends the string: 2 × 15 + 1 = 31.
  // getLength counts only the 30 group bytes.
  unsigned char* enc = e.encode("A", &n);  // 0x41: nibbles 4 and 1
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(n, 31u);
  for (int j = 0; j < 15; ++j) {
    EXPECT_EQ(enc[j], 0x4 ^ static_cast<unsigned char>(kCipher[j])) << j;
    EXPECT_EQ(enc[15 + j], 0x1 ^ static_cast<unsigned char>(kCipher[j])) << j;
  }
  EXPECT_EQ(enc[30], 0xFF);
  EXPECT_EQ(e.getLength(enc, n), 30);
  OrvEncryptor::releaseSecret(enc, n);

  // An empty password encodes to the terminator alone, and a null one gives nullptr.
  unsigned char* empty = e.encode("", &n);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(empty[0], 0xFF);
  OrvEncryptor::releaseSecret(empty, n);
  EXPECT_EQ(e.encode(nullptr), nullptr);
}

TEST_F(PasswordFixture, RoundTripThroughTheFile) {
  OrvEncryptor e(kCipher, kAccess);
  // The message in GenerationRefusesWhatCannotBeReadBack puts this limit at 166 characters. That
  // is 166 × 2 × 15 + 1 = 4981 encoded bytes; a 167th character would need 5011.
  const std::string longest(OrvEncryptor::kMaxStoredPassword, 'z');
  struct Case {
    const char* uid;
    std::string pw;
  };
  const Case cases[] = {
      {"admin", "s3cr3t!"},
      {"", "x"},
      {"user", ""},
      {"utf", "p\xC3\xA4ss w\xE2\x82\xACrd"},  // bytes above 0x7F, a blank
      {"max", longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    std::string out;
    ASSERT_EQ(generate(e, c.uid, c.pw.c_str(), &out), 0) << out;
    // A successful generation prints exactly one line, the message that the read-back check
    // passed.
    EXPECT_EQ(out, "Verified user id & password by reading the created file, passwordfile: " + file_ +
                       " was properly created\n");
    // The bytes on disk must equal uid, ':' and the encoder's output, terminator included.
    EXPECT_EQ(readAll(file_), fileFor(e, c.uid, c.pw.c_str()));
    std::string uid, pw;
    // The buffers are one byte larger than kMaxPartBytes, so even the longest password fits with
    // its NUL.
    ASSERT_EQ(read(e, kAccess, &uid, &pw, &out, OrvEncryptor::kMaxPartBytes + 1), 0) << out;
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(pw, c.pw);
  }
}

TEST_F(PasswordFixture, ReadsFilesWrittenByEarlierReleases) {
  // The exact bytes of a file for admin / "pw", built by hand from the format.
  Bytes b = {'a', 'd', 'm', 'i', 'n', ':'};
  // Each character gives its high nibble first, then its low one, and each nibble is XORed across
  // all 15 key bytes, followed by one 0xFF.
  for (unsigned char nib : {0x7, 0x0, 0x7, 0x7})  // 'p' = 0x70, 'w' = 0x77
    for (int j = 0; j < 15; ++j) b.push_back(static_cast<unsigned char>(nib ^ kCipher[j]));
  b.push_back(0xFF);
  writeAll(file_, b);
  OrvEncryptor e(kCipher, kAccess);
  std::string uid, pw, out;
  ASSERT_EQ(read(e, kAccess, &uid, &pw, &out), 0) << out;
  EXPECT_EQ(uid, "admin");
  EXPECT_EQ(pw, "pw");
}

TEST_F(PasswordFixture, WrongAccessKeyIsRefusedSilently) {
  OrvEncryptor e(kCipher, kAccess);
  std::string out;
  ASSERT_EQ(generate(e, "admin", "pw", &out), 0);
  std::string lower = kAccess;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // The keys tried are the key in lower case, an empty key, one character short and one character
  // extra. The access key must match exactly, and a refusal prints nothing at all.
  for (const char* key : {lower.c_str(), "", "Zt4$wq!8Rb@3#nV^&5yH", "Zt4$wq!8Rb@3#nV^&5yHcX"}) {
    SCOPED_TRACE(key);
    std::string uid, pw;
    EXPECT_EQ(read(e, key, &uid, &pw, &out), -1);
    EXPECT_EQ(out, "");
  }
  std::string uid, pw;
  EXPECT_EQ(read(e, nullptr, &uid, &pw, &out), -1);
  EXPECT_EQ(out, "");
  // Nothing, not even "cannot open", for a wrong key on a missing file.
  std::string missing = dir_ + "/none";
  char u[64], p[64];
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  // Silence is expected even for a missing file, so the key must be refused before the file is
  // opened.
  EXPECT_EQ(e.getUidPaswdFromFile(missing.c_str(), u, sizeof u, p, sizeof p, "wrong"), -1);
  EXPECT_EQ(cap.stop(), "");
  // The encoded form does not decode for a wrong key either.
  size_t n = 0;
  unsigned char* enc = e.encode("pw", &n);
  EXPECT_EQ(e.decode(enc, n, lower.c_str()), nullptr);
  OrvEncryptor::releaseSecret(enc, n);
}

TEST_F(PasswordFixture, CorruptEncodingsAreReported) {
  OrvEncryptor e(kCipher, kAccess);
  size_t n = 0;
  // "ab" encodes to four groups, 60 bytes, plus the terminator: 61 bytes.
  unsigned char* enc = e.encode("ab", &n);
  Bytes good(enc, enc + n);
  OrvEncryptor::releaseSecret(enc, n);

  // Dropping the first byte leaves 59 bytes before 0xFF, and 59 is not a multiple of 15.
  Bytes notMultiple(good.begin() + 1, good.end());  // 59 bytes, then 0xFF
  Bytes changed = good;
  // Bytes 15 to 29 form the second group; flipping a bit in one of them means the group no longer
  // decodes to a single nibble.
  changed[17] ^= 0x01;  // one byte inside the second group
  // Without the first group, 45 bytes remain: three nibbles, which leaves one character without
  // its low half.
  Bytes oddGroups(good.begin() + 15, good.end());  // 3 groups: half a character
  Bytes noTerminator(good.begin(), good.end() - 1);
  Bytes notNibble = good;
  // The first group now carries 0x20, which is larger than any nibble.
  for (int j = 0; j < 15; ++j) notNibble[j] = static_cast<unsigned char>(0x20 ^ kCipher[j]);

  struct Case {
    const char* name;
    Bytes data;
    const char* message;
  };
  const Case cases[] = {
      {"length not a multiple of 15", notMultiple, "Encrypted password string is corrupt\n"},
      {"one byte changed", changed, "Error occured during decryption\n"},
      {"odd number of groups", oddGroups, "Encrypted password string is corrupt\n"},
      {"no terminator", noTerminator, "Looks like the string is corrupt\n"},
      {"value above a nibble", notNibble, "Error occured during decryption\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture cap;
    ASSERT_TRUE(cap.start());
    // The size passed to decode includes the 0xFF terminator.
    char* dec = e.decode(c.data.data(), c.data.size(), kAccess);
    std::string out = logMessages(cap.stop());
    EXPECT_EQ(dec, nullptr);
    OrvEncryptor::releaseSecret(dec);
    EXPECT_EQ(out, c.message);
  }
}

TEST_F(PasswordFixture, CorruptAndOversizedFilesAreRefused) {
  OrvEncryptor e(kCipher, kAccess);
  Bytes good = fileFor(e, "admin", "pw");
  // Dropping the first six bytes removes "admin:", so no colon remains in the file.
  Bytes noColon(good.begin() + 6, good.end());
  Bytes noTerminator(good.begin(), good.end() - 1);
  // The file is 2 × kMaxPartBytes + 2 bytes long, and refused on size alone; the colon at offset
  // 10 keeps it from failing as colon-less instead.
  Bytes tooLarge(2 * OrvEncryptor::kMaxPartBytes + 2, 'a');
  tooLarge[10] = ':';
  // A 64-byte user id needs 65 bytes with its NUL, one more than the 64-byte buffers in read().
  Bytes longUid(64, 'u');
  longUid.push_back(':');
  longUid.insert(longUid.end(), good.begin() + 6, good.end());
  Bytes hugeEncoded = {'u', ':'};
  // An encoded part of kMaxPartBytes + 1 bytes is refused for its size before any decoding.
  hugeEncoded.insert(hugeEncoded.end(), OrvEncryptor::kMaxPartBytes + 1, 0x41);

  struct Case {
    const char* name;
    Bytes data;
    const char* message;  // what standard error must contain
  };
  const Case cases[] = {
      {"empty", {}, "No data in file"},
      {"no colon", noColon, "is corrupt"},
      {"no terminator", noTerminator, "Looks like the string is corrupt"},
      {"over the size limit", tooLarge, "is too large"},
      {"user id longer than the buffer", longUid, "holds more than this reader accepts"},
      {"encoded part over 5000 bytes", hugeEncoded, "holds more than this reader accepts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(file_, c.data);
    // "unset" shows that a refused read writes neither output.
    std::string uid = "unset", pw = "unset", out;
    EXPECT_EQ(read(e, kAccess, &uid, &pw, &out), -1);
    EXPECT_EQ(uid, "unset");
    EXPECT_EQ(pw, "unset");
    // Only a substring is checked, because several of these messages include the file path.
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  std::string uid, pw, out;
  unlink(file_.c_str());
  EXPECT_EQ(read(e, kAccess, &uid, &pw, &out), -1);
  // Once the file is removed, the only output is the failure to open it.
  EXPECT_EQ(out, "Could not open the file " + file_ + "\n");
}

TEST_F(PasswordFixture, StoredValuesLongerThanTheCallersBuffersAreRefused) {
  OrvEncryptor e(kCipher, kAccess);
  std::string out;
  ASSERT_EQ(generate(e, "admin", std::string(64, 'p').c_str(), &out), 0);
  std::string uid, pw;
  // A 64-character password needs 65 bytes with its NUL, so a 64-byte buffer is refused and a
  // 65-byte one accepted.
  EXPECT_EQ(read(e, kAccess, &uid, &pw, &out, 64), -1);  // needs 65 bytes
  EXPECT_EQ(read(e, kAccess, &uid, &pw, &out, 65), 0);
  EXPECT_EQ(pw, std::string(64, 'p'));
}

TEST_F(PasswordFixture, GenerationRefusesWhatCannotBeReadBack) {
  OrvEncryptor e(kCipher, kAccess);
  struct Case {
    const char* name;
    const char* uid;
    std::string pw;
    const char* message;
  };
  // The 1000-character limit is checked first, so 1001 characters give that message rather than
  // the 166-character one.
  const Case cases[] = {
      {"1001 characters", "admin", std::string(1001, 'p'), "Please enter a password less than 1000 char in length\n"},
      {"over the reader's limit", "admin", std::string(OrvEncryptor::kMaxStoredPassword + 1, 'p'),
       "Please enter a password of at most 166 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(generate(e, c.uid, c.pw.c_str(), &out), -1);
    EXPECT_EQ(out, c.message);
    // The refusal comes before anything is written, so no file exists at the path.
    EXPECT_NE(access(file_.c_str(), F_OK), 0) << "file written anyway";
  }
  std::string out;
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  // Each of the three null arguments gives -1 and the same line, so exactly three identical lines
  // are expected.
  EXPECT_EQ(e.generatePasswordFile(nullptr, "pw", file_.c_str()), -1);
  EXPECT_EQ(e.generatePasswordFile("u", nullptr, file_.c_str()), -1);
  EXPECT_EQ(e.generatePasswordFile("u", "pw", nullptr), -1);
  out = logMessages(cap.stop());
  EXPECT_EQ(out,
            "UID or PASSWORD or filename is NULL \n"
            "UID or PASSWORD or filename is NULL \n"
            "UID or PASSWORD or filename is NULL \n");
  // A user id holding ':' cannot be read back whole: refused before anything
  // is written.
  EXPECT_EQ(generate(e, "dom:user", "pw", &out), -1);
  EXPECT_NE(out.find("Please enter a user id without ':'"), std::string::npos) << out;
  EXPECT_NE(access(file_.c_str(), F_OK), 0) << "file written anyway";
}

// A generation that fails leaves the working file as it was and no temporary
// file behind; the read-back check runs on the new file before it replaces the
// old one.
TEST_F(PasswordFixture, FailedGenerationKeepsTheWorkingFile) {
  OrvEncryptor e(kCipher, kAccess);
  std::string out;
  ASSERT_EQ(generate(e, "admin", "secret", &out), 0) << out;
  Bytes before = readAll(file_);
  ASSERT_FALSE(before.empty());
  // All three ids hold a colon, including a bare ":" and a trailing one.
  const char* badUids[] = {"dom:user", ":", "admin:"};
  for (const char* uid : badUids) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(generate(e, uid, "other", &out), -1);
    EXPECT_EQ(readAll(file_), before);
  }
  // A password too long for the reader: refused, the old file stays.
  EXPECT_EQ(generate(e, "admin", std::string(OrvEncryptor::kMaxStoredPassword + 1, 'p').c_str(), &out), -1);
  EXPECT_EQ(readAll(file_), before);
  // ls -A also counts dot files, so a count of exactly 1 means only the password file remains.
  std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq 1";
  EXPECT_EQ(system(cmd.c_str()), 0) << "a temporary file was left behind";
  char uid[64];
  char pw[64];
  // The old pair still reads back, so the refused attempts left the working file as it was.
  ASSERT_EQ(e.getUidPaswdFromFile(file_.c_str(), uid, sizeof uid, pw, sizeof pw, kAccess), 0);
  EXPECT_STREQ(uid, "admin");
  EXPECT_STREQ(pw, "secret");
}

// Whatever stands at the password file's path, reading it never blocks and
// never reads a device.
TEST_F(PasswordFixture, OnlyRegularFilesAreRead) {
  OrvEncryptor e(kCipher, kAccess);
  std::string fifo = dir_ + "/fifo";
  // An open for reading would wait on a fifo that has no writer, and /dev/zero would return zero
  // bytes without end; the directory itself is the third path.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir_ + "/zero";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string paths[] = {fifo, zero, dir_};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    char uid[64];
    char pw[64];
    OutputCapture cap;
    ASSERT_TRUE(cap.start());
    EXPECT_EQ(e.getUidPaswdFromFile(p.c_str(), uid, sizeof uid, pw, sizeof pw, kAccess), -1);
    // The raw text is searched, because the path appears inside the message.
    std::string text = cap.stop();
    EXPECT_NE(text.find("Could not open the file " + p), std::string::npos) << text;
  }
}

TEST_F(PasswordFixture, FileIsPrivateAndLinksAreNotFollowed) {
  OrvEncryptor e(kCipher, kAccess);
  std::string target = dir_ + "/target";
  writeAll(target, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  // file_ starts out as a symbolic link to a world-readable file; generation must replace the link
  // rather than write through it.
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  // Under umask 0, the creation mode alone decides the permissions, so 0600 must come from the
  // code itself. The old umask is restored right after the call.
  mode_t old = umask(0);  // even a permissive umask gives 0600
  std::string out;
  int rc = generate(e, "admin", "pw", &out);
  umask(old);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(readAll(target), (Bytes{'k', 'e', 'e', 'p'})) << "written through the link";
  struct stat st;
  // lstat inspects the path itself, not the file a link at it would point to.
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing world-readable file is replaced by a private one.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  // Generating over an existing 0644 file must leave a file with mode 0600.
  ASSERT_EQ(generate(e, "admin", "other", &out), 0) << out;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left behind.
  std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq 2";
  // The expected two entries are the link target and the password file.
  EXPECT_EQ(system(cmd.c_str()), 0);

  // A directory that cannot be written: a failure, reported.
  EXPECT_EQ(e.writeToFile((dir_ + "/no/such/dir/pw").c_str(), "u", reinterpret_cast<const unsigned char*>("\xFF"), 1),
            -1);
}

TEST_F(PasswordFixture, KeysComeFromSettingsWithTheOldDefaults) {
  PropertyMgr* props = PropertyMgr::getInstance();
  ASSERT_NE(props, nullptr);
  std::string out;
  {
    // A default-constructed encryptor takes its keys from the settings. A file it writes opens
    // with the explicit kCipher and kAccess, so the keys it used must be those same bytes.
    OrvEncryptor byDefault;
    ASSERT_TRUE(byDefault.isUsable());
    ASSERT_EQ(generate(byDefault, "admin", "pw", &out), 0) << out;
    OrvEncryptor explicitKeys(kCipher, kAccess);
    std::string uid, pw;
    ASSERT_EQ(read(explicitKeys, kAccess, &uid, &pw, &out), 0);
    EXPECT_EQ(pw, "pw");
  }
  const char other[] = "AbCdEfGhIjKlMnO";
  // The new cipher key has the 15 bytes required, so it is accepted.
  ASSERT_TRUE(props->putProperty(OrvEncryptor::kCipherKeyProperty, other));
  ASSERT_TRUE(props->putProperty(OrvEncryptor::kAccessKeyProperty, "another-access-key"));
  {
    OrvEncryptor configured;
    ASSERT_TRUE(configured.isUsable());
    ASSERT_EQ(generate(configured, "admin", "pw", &out), 0) << out;
    std::string uid, pw;
    EXPECT_EQ(read(configured, kAccess, &uid, &pw, &out), -1);  // the old access key no longer opens it
    ASSERT_EQ(read(configured, "another-access-key", &uid, &pw, &out), 0);
    EXPECT_EQ(pw, "pw");
    OrvEncryptor oldKeys(kCipher, kAccess);
    // The file's bytes were XORed with the other cipher key, so the right access key alone does
    // not decode them.
    EXPECT_EQ(read(oldKeys, kAccess, &uid, &pw, &out), -1);  // other cipher key: does not decode
  }
  // A cipher key of any other length is refused: no file can be made or read.
  ASSERT_TRUE(props->putProperty(OrvEncryptor::kCipherKeyProperty, "short"));
  {
    // The capture covers the constructor, which reports the bad key while naming only the property
    // and never its value.
    OutputCapture cap;
    ASSERT_TRUE(cap.start());
    OrvEncryptor bad;
    std::string msg = cap.stop();
    EXPECT_FALSE(bad.isUsable());
    EXPECT_NE(msg.find("internal.password.cipherkey must be exactly 15 characters"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("short"), std::string::npos) << "key value shown";
    EXPECT_EQ(generate(bad, "admin", "pw", &out), -1);
  }
  // PropertyMgr is a single shared instance, so the keys are put back for the tests that follow.
  ASSERT_TRUE(props->putProperty(OrvEncryptor::kCipherKeyProperty, kCipher));
  ASSERT_TRUE(props->putProperty(OrvEncryptor::kAccessKeyProperty, kAccess));

  EXPECT_FALSE(OrvEncryptor("k7#Qm!2vR@x9&L", kAccess).isUsable());     // 14 bytes
  EXPECT_FALSE(OrvEncryptor("k7#Qm!2vR@x9&Lpp", kAccess).isUsable());   // 16 bytes
  // A key byte of 0xF3 XORed with nibble 0xC gives 0xFF, the terminator, so such a key is refused.
  EXPECT_FALSE(OrvEncryptor("k7#Qm!2vR@x9&L\xF3", kAccess).isUsable()); // could encode 0xFF
  EXPECT_FALSE(OrvEncryptor(kCipher, "").isUsable());
  EXPECT_FALSE(OrvEncryptor(nullptr, kAccess).isUsable());
}

// Everything the password code can print, at the most verbose log level, with
// standard output and standard error captured: neither the password nor its
// encoded form may appear.
TEST_F(PasswordFixture, NoSecretReachesAnyOutput) {
  const char password[] = "Hunter2-Secret";
  OrvEncryptor e(kCipher, kAccess);
  size_t n = 0;
  unsigned char* enc = e.encode(password, &n);
  // The terminator is dropped; the output is searched for the first 15-byte group.
  std::string encoded(reinterpret_cast<char*>(enc), n - 1);
  OrvEncryptor::releaseSecret(enc, n);

  // The old log level is saved and restored after the run, so later tests keep their level.
  int oldLevel = ProbeLog::getLogLevel();
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  ProbeLog::setLogLevel(2);
  e.generatePasswordFile("admin", password, file_.c_str());
  char u[64], p[64];
  e.getUidPaswdFromFile(file_.c_str(), u, sizeof u, p, sizeof p, kAccess);
  e.getUidPaswdFromFile(file_.c_str(), u, sizeof u, p, sizeof p, "wrong");
  // Four-byte buffers cannot hold "admin" and its NUL, so this read takes the refusal path.
  e.getUidPaswdFromFile(file_.c_str(), u, 4, p, 4, kAccess);  // too small: refused
  Bytes b = readAll(file_);
  // "admin:" takes six bytes, so offset 20 is byte 14 of the first group; this read then takes the
  // decryption-error path.
  b[20] ^= 0x01;
  writeAll(file_, b);
  e.getUidPaswdFromFile(file_.c_str(), u, sizeof u, p, sizeof p, kAccess);
  // 214 characters is more than the 166 the reader accepts, so this exercises the generation
  // refusal path.
  e.generatePasswordFile("admin", (std::string(password) + std::string(200, 'x')).c_str(), file_.c_str());
  ProbeLog::setLogLevel(oldLevel);
  std::string out = cap.stop();

  // The raw captured text is searched, timestamps and levels included.
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  EXPECT_EQ(out.find(encoded.substr(0, 15)), std::string::npos) << "encoded password shown";
  EXPECT_EQ(out.find("Encrypted password"), std::string::npos);
  EXPECT_EQ(out.find("Decrypted password"), std::string::npos);
  const char* logName = ProbeLog::getLogFileName();
  // The log may also write to a file; if it does, that file is checked as well.
  if (logName != nullptr && logName[0] != '\0') {
    std::string log;
    if (FILE* f = fopen(logName, "rb")) {
      char buf[4096];
      size_t r;
      while ((r = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, r);
      fclose(f);
    }
    EXPECT_EQ(log.find(password), std::string::npos);
  }
}

}  // namespace
