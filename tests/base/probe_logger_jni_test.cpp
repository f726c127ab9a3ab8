// The three ProbeLogger natives, called through a real JVM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/probe_log.h"
#include "core/probe_mgr.h"
#include "events/event_utils.h"
#include "events/gps_token_utils.h"
#include "tests/base/base_test_dirs.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

using basetest::readFile;
using basetest::TempHome;

class ProbeLoggerNativesTest : public ::testing::Test {
 protected:
  // Each test starts with no log file and level 0, because ProbeLog is process-wide static state
  // shared by every test. The three static methods are looked up by exact JNI signature, so a
  // renamed or retyped native fails here rather than inside a test.
  void SetUp() override {
    e_ = jnitest::env();
    ASSERT_NE(e_, nullptr);
    cls_ = jnitest::findClass(e_, "com/orvela/probe/log/ProbeLogger");
    ASSERT_NE(cls_, nullptr);
    write_ = e_->GetStaticMethodID(cls_, "write", "(ILjava/lang/String;)V");
    setLevel_ = e_->GetStaticMethodID(cls_, "setNativeProbeLoggingLevel", "(I)V");
    getName_ = e_->GetStaticMethodID(cls_, "getLogFileName", "()Ljava/lang/String;");
    ASSERT_TRUE(write_ && setLevel_ && getName_);
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
  }
  // This repeats the reset so a failed assertion cannot leave a log open or a raised level for the
  // next test.
  void TearDown() override {
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
    e_->DeleteLocalRef(cls_);
  }

  // A null text is passed through as a null jstring, which lets tests reach the native's null
  // branch. Any Java exception the call raises fails the test immediately.
  void write(int level, const char* text) {
    jstring s = text != nullptr ? e_->NewStringUTF(text) : nullptr;
    e_->CallStaticVoidMethod(cls_, write_, static_cast<jint>(level), s);
    jnitest::checkNoException(e_);
    if (s != nullptr) e_->DeleteLocalRef(s);
  }

  // A null Java result becomes the literal "<null>", so the uninitialised state can be compared as
  // an ordinary string.
  std::string logFileName() {
    jstring s = static_cast<jstring>(e_->CallStaticObjectMethod(cls_, getName_));
    jnitest::checkNoException(e_);
    if (s == nullptr) return "<null>";
    std::string r = jnitest::toStdString(e_, s);
    e_->DeleteLocalRef(s);
    return r;
  }

  JNIEnv* e_ = nullptr;
  jclass cls_ = nullptr;
  jmethodID write_ = nullptr, setLevel_ = nullptr, getName_ = nullptr;
};

// The name is null before initialize, matches the C++ accessor while a log is open, and is null
// again after destroy.
TEST_F(ProbeLoggerNativesTest, LogFileNameIsNullBeforeInitialisationAndThePathAfter) {
  EXPECT_EQ(logFileName(), "<null>");
  TempHome home;
  home.write("etc/LogMessages", "K=v\n");
  ASSERT_TRUE(ProbeLog::initialize(home.c_str(), "jn", "js"));
  EXPECT_EQ(logFileName(), ProbeLog::getLogFileName());
  // The file is expected under the home's logs directory, with a name starting with the two
  // initialize arguments, here "jn.js.".
  EXPECT_NE(logFileName().find(home.path() + "/logs/jn.js."), std::string::npos);
  ProbeLog::destroy();
  EXPECT_EQ(logFileName(), "<null>");
}

TEST_F(ProbeLoggerNativesTest, WriteLogsTheCatalogueTextLiterally) {
  TempHome home;
  // The FMT entry is all conversion specifiers, and a crash or garbage in the log would show it
  // was used as a format string.
  home.write("etc/LogMessages", "FMT=%s%s%s%s%s %d %p\nPLAIN=Java side says hello\n");
  ASSERT_TRUE(ProbeLog::initialize(home.c_str(), "jn", "js"));
  write(0, "FMT");
  write(0, "PLAIN");
  write(1, "PLAIN");                        // above the level
  write(0, "NOT_A_KEY");                    // unknown: nothing
  write(0, nullptr);                        // null text: nothing
  // The 5000-character key is longer than any catalogue key, so whatever is kept after cutting
  // still matches nothing.
  write(0, std::string(5000, 'K').c_str());  // longer than any key: cut, unknown
  write(-2, "\xC3\xA9t\xC3\xA9");           // non-ASCII key, unknown
  std::string text = readFile(ProbeLog::getLogFileName());
  EXPECT_NE(text.find("INFO: %s%s%s%s%s %d %p\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: Java side says hello\n"), std::string::npos) << text;
  // Only the two level-0 writes of FMT and PLAIN may appear, each ending in exactly one newline.
  // Every other write must add nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // no blank line after either
}

// The SQL request natives' debug line: the data source and the text's length,
// the text itself only when internal.log.sql.text allows it.
TEST_F(ProbeLoggerNativesTest, SqlDebugLineCarriesNoSqlTextByDefault) {
  // Both settings run against a fresh home and log, so each iteration reads only its own output.
  struct Case {
    bool allowed;
  } cases[] = {{false}, {true}};
  const char* kSql = "select card_number from customers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    TempHome home;
    // The entry takes four strings, so the debug line is built from arguments the native supplies,
    // not from the catalogue text.
    home.write("etc/LogMessages", "PROBE_DEBUG4=%s %s %s %s\n");
    ASSERT_TRUE(ProbeLog::initialize(home.c_str(), "jn", "js"));
    ProbeLog::setLogLevel(ProbeLog::kDebug);
    ProbeLog::setSqlTextLogged(c.allowed);
    jstring sql = e_->NewStringUTF(kSql);
    jstring ds = e_->NewStringUTF("jdbc/orders");
    // A null object is passed as the second argument. Both begin and end go into the same log.
    EventUtils::beginSQLRequest(e_, nullptr, sql, ds);
    EventUtils::endSQLRequest(e_, nullptr, sql, ds);
    jnitest::checkNoException(e_);
    e_->DeleteLocalRef(sql);
    e_->DeleteLocalRef(ds);
    std::string text = readFile(ProbeLog::getLogFileName());
    EXPECT_NE(text.find("DEBUG: Data Source Name: jdbc/orders SQL: "), std::string::npos) << text;
    EXPECT_EQ(text.find("card_number") != std::string::npos, c.allowed) << text;
    if (!c.allowed) {
      // When suppressed, only the byte length is written, which is 33 for kSql.
      EXPECT_NE(text.find("SQL: (SQL text of " + std::to_string(strlen(kSql)) + " bytes, not logged)"),
                std::string::npos)
          << text;
    }
    // The SQL flag, level and log are static, so they are restored before the next iteration and
    // before later tests.
    ProbeLog::setSqlTextLogged(false);
    ProbeLog::setLogLevel(0);
    ProbeLog::destroy();
  }
}

// 2 and -1 are accepted, while 9 is rejected and the previous level is kept.
TEST_F(ProbeLoggerNativesTest, SetLevelChangesTheThresholdAndRefusesBadValues) {
  e_->CallStaticVoidMethod(cls_, setLevel_, static_cast<jint>(2));
  jnitest::checkNoException(e_);
  EXPECT_EQ(ProbeLog::getLogLevel(), 2);
  // The rejection message goes to stdout, not to the log, so stdout is captured around the bad
  // call.
  testing::internal::CaptureStdout();
  e_->CallStaticVoidMethod(cls_, setLevel_, static_cast<jint>(9));
  jnitest::checkNoException(e_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ProbeLog::getLogLevel(), 2);
  EXPECT_NE(out.find("Incorrect log level given: 9 using the existing loglevel: 2"), std::string::npos);
  e_->CallStaticVoidMethod(cls_, setLevel_, static_cast<jint>(-1));
  jnitest::checkNoException(e_);
  EXPECT_EQ(ProbeLog::getLogLevel(), -1);
}

}  // namespace

namespace {

// setupGps called from Java with catalogue entries for the keys it logs that
// would read other arguments than it passes (a text where it passes a 32-bit
// mask crashed the JVM): the built-in texts are written instead.
TEST(ProbeLogCatalogueJni, SetupGpsWithMismatchedCatalogueEntriesLogsTheBuiltInTexts) {
  JNIEnv* e = jnitest::env();
  ProbeLog::destroy();
  TempHome home;
  home.write("etc/LogMessages",
             "SETUPGPS_REGMASK=%d %d\nSETUPGPS_REGID=%s\nSETUPGPS_GPSMASK=%s %s %s\nINITGPS_FILE=%p %n\n");
  ASSERT_TRUE(ProbeLog::initialize(home.c_str(), "node1", "server1"));
  // This identity sets the counter file path, which is built from the home, node and server names.
  ProbeMgr::setIdentityForTest(home.c_str(), "node1", "server1");
  jclass controller = jnitest::findClass(e, "com/orvela/probe/ProbeController");
  ASSERT_NE(controller, nullptr);
  jmethodID setupGps = e->GetStaticMethodID(controller, "setupGps", "(Ljava/lang/String;)V");
  ASSERT_NE(setupGps, nullptr);
  jstring mask = e->NewStringUTF("11");
  e->CallStaticVoidMethod(controller, setupGps, mask);
  jnitest::checkNoException(e);
  std::string log = readFile(ProbeLog::getLogFileName());
  for (const char* key : {"SETUPGPS_REGMASK", "SETUPGPS_REGID", "SETUPGPS_GPSMASK", "INITGPS_FILE"}) {
    // Each rejected entry must be named in the log, alongside the built-in text written in its
    // place.
    EXPECT_NE(log.find(std::string("LogMessages entry ") + key), std::string::npos) << key << "\n" << log;
  }
  EXPECT_NE(log.find("INFO: Correlation region mask: 11"), std::string::npos) << log;
  // For mask "11", the expected derived values are region id 0xc0000000 and counter mask
  // 0x3fffffff.
  EXPECT_NE(log.find("INFO: Correlation region id: 0xc0000000"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Correlation counter mask: 0x3fffffff"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Correlation counter file: " + home.path() + "/etc/node1.server1.orvelaGpsCounter.txt"),
            std::string::npos)
      << log;
  e->DeleteLocalRef(mask);
  e->DeleteLocalRef(controller);
  // GPS token state is static too, so it is reset before the log is destroyed.
  GPSTokenUtils::resetForTest();
  ProbeLog::destroy();
}

}  // namespace
