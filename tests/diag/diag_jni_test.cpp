// The platform-figure natives of PerfSummaryImpl and the password natives of
// ProbeUtils, called from Java code in a real JVM.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "diag/os_linux.h"
#include "diag/password_file.h"
#include "tests/diag/output_capture.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

// The access key handed to getUser and getPassword. The tests expect it to open files written by
// genPasswordFile, and expect an upper-cased copy, a wrong key or a null key to yield null.
const char kAccess[] = "Zt4$wq!8Rb@3#nV^&5yHc";

// Wraps one PerfSummaryImpl object made through its no-argument constructor and calls its natives
// by name. ok() is false when either the class or the constructor was not found, and every test
// asserts it before making any call.
class PerfSummary {
 public:
  explicit PerfSummary(JNIEnv* e) : e_(e) {
    cls_ = jnitest::findClass(e, "com/orvela/command/monitoring/PerfSummaryImpl");
    if (cls_ == nullptr) return;
    jmethodID ctor = e->GetMethodID(cls_, "<init>", "()V");
    // When the constructor lookup fails, obj_ stays null, so ok() reports the failure instead of
    // NewObject running with a null method id.
    obj_ = ctor != nullptr ? e->NewObject(cls_, ctor) : nullptr;
  }
  bool ok() const { return obj_ != nullptr; }
  // Looks the method up on each call with the signature "()J". A missing method counts as a test
  // failure. The pending lookup exception is cleared so that later JNI calls on this thread still
  // work, and -1 is returned.
  jlong call(const char* name) {
    jmethodID m = e_->GetMethodID(cls_, name, "()J");
    EXPECT_NE(m, nullptr) << name;
    if (m == nullptr) {
      e_->ExceptionClear();
      return -1;
    }
    jlong v = e_->CallLongMethod(obj_, m);
    // A Java exception left by the native is a failure here. The value returned alongside it is
    // then meaningless.
    EXPECT_TRUE(jnitest::checkNoException(e_)) << name;
    return v;
  }
  // Same as call(), but for getPagingRate, which takes the sampling interval in milliseconds as a
  // Java int.
  jlong pagingRate(jint ms) {
    jmethodID m = e_->GetMethodID(cls_, "getPagingRate", "(I)J");
    EXPECT_NE(m, nullptr);
    if (m == nullptr) {
      e_->ExceptionClear();
      return -1;
    }
    jlong v = e_->CallLongMethod(obj_, m, ms);
    EXPECT_TRUE(jnitest::checkNoException(e_));
    return v;
  }

 private:
  JNIEnv* e_;
  jclass cls_ = nullptr;
  jobject obj_ = nullptr;
};

// Points the proc reader at one fixture set and sets the process id to 4242 for one scope. The
// destructor clears both settings on scope exit, even when an ASSERT returns early, so the fixture
// cannot leak into later tests.
class ProcRootGuard {
 public:
  explicit ProcRootGuard(const char* set) {
    setProcRoot((std::string(ORV_DIAG_FIXTURES) + "/" + set).c_str());
    setProcSelfPidForTest(4242);
  }
  ~ProcRootGuard() {
    setProcRoot(nullptr);
    setProcSelfPidForTest(0);
  }
};

TEST(PerfSummaryNatives, FixtureFiguresReachJava) {
  JNIEnv* e = jnitest::env();
  PerfSummary ps(e);
  ASSERT_TRUE(ps.ok());
  // The figures below come from the "good" fixture only while this guard lives. The object itself
  // was made before the guard.
  ProcRootGuard guard("good");
  // 8LL << 30 is 8589934592 bytes, which does not fit in 32 bits, so any truncation on the way to
  // Java would show here.
  EXPECT_EQ(ps.call("getVM"), 8LL << 30);  // past 4 GiB: not cut to 32 bits
  EXPECT_EQ(ps.call("getDiskSpace"), 209779695);
  EXPECT_EQ(ps.call("getNetworkIO"), 4003);
  EXPECT_EQ(ps.call("getDiskIO"), 0);
  // Two reads 100 ms apart see the same counter value, so the rate is 0.
  EXPECT_EQ(ps.pagingRate(100), 0);  // the fixture's counter does not move
}

TEST(PerfSummaryNatives, OldKernelFigures) {
  JNIEnv* e = jnitest::env();
  PerfSummary ps(e);
  ASSERT_TRUE(ps.ok());
  ProcRootGuard guard("old24");
  // Whatever the natives print while reading the old-kernel layout is captured and discarded. Its
  // text is not checked.
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  jlong io = ps.call("getDiskIO");
  cap.stop();
  EXPECT_EQ(io, 650);
  EXPECT_EQ(ps.call("getVM"), 0);  // no status file
}

TEST(PerfSummaryNatives, RealFigures) {
  JNIEnv* e = jnitest::env();
  PerfSummary ps(e);
  ASSERT_TRUE(ps.ok());
  jlong vm = ps.call("getVM");
  EXPECT_GT(vm, 64LL << 20) << "a JVM's virtual size is far above 64 MiB";
  // getTotalPhysicalMemory is in megabytes: the native byte count shifted right by 20.
  EXPECT_EQ(ps.call("getTotalPhysicalMemory"), getTotalBytesOfMemory() >> 20);
  EXPECT_GT(ps.call("getTotalPhysicalMemory"), 0);
  EXPECT_EQ(ps.call("getDiskSpace"), static_cast<jlong>(getDiskSpace()));
  EXPECT_GE(ps.call("getNetworkIO"), 0);
  EXPECT_GE(ps.call("getDiskIO"), 0);
  EXPECT_GE(ps.pagingRate(200), 0);
  // A zero or negative interval gives 0 rather than a rate over no time.
  EXPECT_EQ(ps.pagingRate(0), 0);
  EXPECT_EQ(ps.pagingRate(-10), 0);
}

// Each test gets a fresh mkdtemp directory under /tmp, with file_ as the password-file path inside
// it. TearDown deletes the whole directory with rm -rf, so files left by one test never reach
// another.
class PasswordNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = jnitest::env();
    cls_ = jnitest::findClass(e_, "com/orvela/probe/ProbeUtils");
    ASSERT_NE(cls_, nullptr);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, and dir_ is
    // copied from it only after the call.
    char tmpl[] = "/tmp/orv_diag_pwjni.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/pw";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Maps a C null to a Java null so that the natives' null-argument checks can be exercised.
  jstring str(const char* s) { return s != nullptr ? e_->NewStringUTF(s) : nullptr; }
  void gen(const char* uid, const char* pw, const char* path) {
    jmethodID m = e_->GetStaticMethodID(cls_, "genPasswordFile",
                                        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    ASSERT_NE(m, nullptr);
    // Each call runs in its own local frame of 8 references, popped afterwards, so the argument
    // jstrings do not pile up on the test thread across many calls.
    ASSERT_EQ(e_->PushLocalFrame(8), 0);
    e_->CallStaticVoidMethod(cls_, m, str(uid), str(pw), str(path));
    EXPECT_TRUE(jnitest::checkNoException(e_));
    e_->PopLocalFrame(nullptr);
  }
  // getUser or getPassword; "<null>" for a null result.
  std::string get(const char* which, const char* key, const char* path) {
    jmethodID m = e_->GetStaticMethodID(cls_, which, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return "<no method>";
    if (e_->PushLocalFrame(8) != 0) return "<no frame>";
    jstring r = static_cast<jstring>(e_->CallStaticObjectMethod(cls_, m, str(key), str(path)));
    EXPECT_TRUE(jnitest::checkNoException(e_));
    // A null Java result becomes the marker "<null>". No stored user name or password in these
    // tests equals it.
    std::string v = r == nullptr ? "<null>" : jnitest::toStdString(e_, r);
    e_->PopLocalFrame(nullptr);
    return v;
  }

  JNIEnv* e_ = nullptr;
  jclass cls_ = nullptr;
  std::string dir_;
  std::string file_;
};

TEST_F(PasswordNatives, RoundTripAndRefusals) {
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  gen("admin", "Sup3r-Secret", file_.c_str());
  std::string out = cap.stop();
  // The creation message must appear, and the password must not be echoed in it.
  EXPECT_NE(out.find("was properly created"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sup3r-Secret"), std::string::npos) << out;

  EXPECT_EQ(get("getUser", kAccess, file_.c_str()), "admin");
  EXPECT_EQ(get("getPassword", kAccess, file_.c_str()), "Sup3r-Secret");

  // Upper-casing changes the key's letters, so both lookups with the changed key must return null
  // and print nothing.
  std::string upper = kAccess;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(cap.start());
  EXPECT_EQ(get("getUser", upper.c_str(), file_.c_str()), "<null>");
  EXPECT_EQ(get("getPassword", upper.c_str(), file_.c_str()), "<null>");
  EXPECT_EQ(get("getUser", "wrong", (dir_ + "/missing").c_str()), "<null>");
  EXPECT_EQ(cap.stop(), "") << "a wrong key must learn nothing";

  EXPECT_EQ(get("getUser", nullptr, file_.c_str()), "<null>");
  EXPECT_EQ(get("getPassword", kAccess, nullptr), "<null>");
}

TEST_F(PasswordNatives, SixtyFourCharactersOrMoreAreRefused) {
  // 63 characters is the longest value the test expects to be written. 64 characters, and a
  // 5000-character password, are expected to be refused with no file created.
  const std::string max63(63, 'a'), over64(64, 'b');
  struct Case {
    std::string uid, pw;
    bool written;
  };
  const Case cases[] = {
      {max63, max63, true},
      {over64, "pw", false},
      {"admin", over64, false},
      {"admin", std::string(5000, 'c'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid.size() << "/" << c.pw.size());
    // The file is removed before each case, so access() afterwards reflects only this case's
    // write.
    unlink(file_.c_str());
    OutputCapture cap;
    ASSERT_TRUE(cap.start());
    gen(c.uid.c_str(), c.pw.c_str(), file_.c_str());
    std::string out = cap.stop();
    EXPECT_EQ(access(file_.c_str(), F_OK) == 0, c.written) << out;
    // Whether the write is accepted or refused, the captured output must never contain the
    // password.
    EXPECT_EQ(out.find(c.pw), std::string::npos) << "password shown";
    if (c.written) {
      EXPECT_EQ(get("getUser", kAccess, file_.c_str()), c.uid);
      EXPECT_EQ(get("getPassword", kAccess, file_.c_str()), c.pw);
    }
  }
  // A file holding a longer password (made by another tool) is refused, not cut.
  OrvEncryptor writer;
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  // OrvEncryptor writes the 100-character password directly, without the native's length check. It
  // returns 0 on success.
  ASSERT_EQ(writer.generatePasswordFile("admin", std::string(100, 'd').c_str(), file_.c_str()), 0);
  EXPECT_EQ(get("getPassword", kAccess, file_.c_str()), "<null>");
  EXPECT_EQ(get("getUser", kAccess, file_.c_str()), "<null>");
  cap.stop();
}

TEST_F(PasswordNatives, NullArgumentsWriteNothing) {
  gen(nullptr, "pw", file_.c_str());
  gen("u", nullptr, file_.c_str());
  gen("u", "pw", nullptr);
  // None of the three calls, each with one null argument, may create the file.
  EXPECT_NE(access(file_.c_str(), F_OK), 0);
}

TEST_F(PasswordNatives, CorruptFileGivesNull) {
  FILE* f = fopen(file_.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // A file without the separator the reader expects. Both lookups must return null, and the output
  // must call the file corrupt.
  fputs("no separator here", f);
  fclose(f);
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  EXPECT_EQ(get("getUser", kAccess, file_.c_str()), "<null>");
  EXPECT_EQ(get("getPassword", kAccess, file_.c_str()), "<null>");
  std::string out = cap.stop();
  EXPECT_NE(out.find("is corrupt"), std::string::npos) << out;
}

}  // namespace
