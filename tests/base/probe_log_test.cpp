// The native log: levels, line format, the message catalogue, the log file and
// its life cycle.
#include "base/probe_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/orvela_base.h"
#include "base/orv_tracer.h"
#include "core/probe_mgr.h"
#include "tests/base/base_test_dirs.h"

using namespace orv;

namespace {

using basetest::readFile;
using basetest::TempHome;

// "Www Mmm dd hh:mm:ss yyyy", the 24 characters asctime writes before its newline.
bool looksLikeAsctime(const std::string& s) {
  static const char kShape[] = "Aaa Aaa _9 99:99:99 9999";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (kShape[i]) {
      case 'A': if (!isupper(static_cast<unsigned char>(c))) return false; break;
      case 'a': if (!islower(static_cast<unsigned char>(c))) return false; break;
      case '9': if (!isdigit(static_cast<unsigned char>(c))) return false; break;
      case '_': if (c != ' ' && !isdigit(static_cast<unsigned char>(c))) return false; break;
      default: if (c != kShape[i]) return false;
    }
  }
  return true;
}

// A whole log line: the time, the blank that replaced asctime's newline, a blank,
// then `rest`.
bool isLine(const std::string& line, const std::string& rest) {
  return line.size() > 26 && looksLikeAsctime(line.substr(0, 24)) && line.substr(24, 2) == "  " &&
         line.substr(26) == rest;
}

class ProbeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
  }
  void TearDown() override {
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
    ProbeLog::setConsoleFallback(true);
  }

  // Opens the log under home with the given catalogue text.
  bool openLog(const TempHome& home, const std::string& catalogue) {
    home.write("etc/LogMessages", catalogue);
    return ProbeLog::initialize(home.c_str(), "node1", "server1");
  }

  std::string logText() {
    const char* name = ProbeLog::getLogFileName();
    return name != nullptr ? readFile(name) : std::string();
  }
};

TEST_F(ProbeLogTest, LineCarriesTimeLevelWordAndMessage) {
  struct Case {
    int level;
    const char* word;
  } cases[] = {{-2, "##ERROR:"}, {-1, "WARNING:"}, {0, "INFO:"}, {1, "DEBUG:"}, {2, "TRACE:"}};
  ProbeLog::setLogLevel(2);
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    ProbeLog::_logInternal(c.level, "hello");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(isLine(out, std::string(c.word) + " hello \n")) << "level " << c.level << ": [" << out << "]";
  }
  testing::internal::CaptureStdout();
  ProbeLog::_logInternal(-5, "odd");  // below every threshold, so always written
  EXPECT_NE(testing::internal::GetCapturedStdout().find("UNKNOW: odd \n"), std::string::npos);
}

TEST_F(ProbeLogTest, LevelThresholdDecidesWhatIsWritten) {
  OrvelaBase obj("Thing");
  testing::internal::CaptureStdout();
  obj._logDebug("x.cpp", 3, "not shown");
  obj._logError("x.cpp", 4, "shown");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("not shown"), std::string::npos);
  EXPECT_NE(out.find("##ERROR: [Thing (x.cpp@4)] shown \n"), std::string::npos) << out;

  OrvelaBase unnamed(nullptr);
  testing::internal::CaptureStdout();
  unnamed._logInfo("X", 12, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("INFO: [NULL (X@12)]  \n"), std::string::npos);
}

// The formatted calls: arguments land in the text, a text from elsewhere passed
// through "%s" is written as it stands, and ORV_HERE names the file without its
// folders.
TEST_F(ProbeLogTest, FormattedCallsFillInTheirArgumentsAfterTheSourcePosition) {
  OrvelaBase obj("Thing");
  const std::string here = std::string("(probe_log_test.cpp@");
  testing::internal::CaptureStdout();
  obj._logWarn(ORV_HERE, "%d of %s, %ld ms", 3, "seven", 12L);
  obj._logError(ORV_HERE, "%s", "100%d %s %n");
  obj._logDebug(ORV_HERE, "%s", "below the level");
  std::string out = testing::internal::GetCapturedStdout();
  const struct {
    const char* word;
    const char* text;
  } cases[] = {{"WARNING: [Thing ", ")] 3 of seven, 12 ms \n"}, {"##ERROR: [Thing ", ")] 100%d %s %n \n"}};
  for (const auto& c : cases) {
    size_t at = out.find(std::string(c.word) + here);
    ASSERT_NE(at, std::string::npos) << c.text << " in " << out;
    EXPECT_NE(out.find(c.text, at), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("below the level"), std::string::npos) << out;
  EXPECT_EQ(out.find('/'), std::string::npos) << "the file name carries no folders: " << out;
}

TEST_F(ProbeLogTest, SetLogLevelRefusesValuesOutsideTheRange) {
  ProbeLog::setLogLevel(1);
  testing::internal::CaptureStdout();
  ProbeLog::setLogLevel(3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ProbeLog::getLogLevel(), 1);
  EXPECT_NE(out.find("Setting Log Level: 3 \n"), std::string::npos);
  EXPECT_NE(out.find("##ERROR: Incorrect log level given: 3 using the existing loglevel: 1 "), std::string::npos)
      << out;
  ProbeLog::setLogLevel(-3);
  EXPECT_EQ(ProbeLog::getLogLevel(), 1);
  ProbeLog::setLogLevel(-2);
  EXPECT_EQ(ProbeLog::getLogLevel(), -2);
}

TEST_F(ProbeLogTest, KeyedMessageAppliesTheCatalogueFormat) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "OTHER=x\nKEY=Value %d\nWIDE=%lld and %p\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 3);
  ProbeLog::_logV(0, "KEY", 5);
  ProbeLog::_logV(0, "WIDE", static_cast<long long>(1) << 40, reinterpret_cast<void*>(0x10));
  ProbeLog::_logV(1, "KEY", 6);          // above the level
  ProbeLog::_logV(0, "MISSING", 7);      // unknown key: silent
  std::string text = logText();
  EXPECT_NE(text.find("INFO: Value 5\n \n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: 1099511627776 and 0x10\n \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Value 6"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(ProbeLogTest, CatalogueEndsAtTheFirstHashLine) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "#header\nKEY=never\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 0);
  ProbeLog::_logV(0, "KEY");
  ProbeLog::_logLiteral(0, "KEY");
  EXPECT_EQ(logText(), "");
}

TEST_F(ProbeLogTest, CatalogueEntryWithPercentNIsRefusedAtLoad) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "GOOD=fine %s\nBAD=count%n here\nALSO=%5$hhn\nLAST=ok\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 2);
  EXPECT_EQ(ProbeLog::findFormat("BAD"), nullptr);
  EXPECT_EQ(ProbeLog::findFormat("ALSO"), nullptr);
  EXPECT_STREQ(ProbeLog::findFormat("LAST"), "ok\n");
  int dummy = 0;
  ProbeLog::_logV(0, "BAD", &dummy);
  EXPECT_EQ(dummy, 0);
  std::string text = logText();
  EXPECT_NE(text.find("##ERROR: LogMessages entry BAD (line 2) uses %n; ignored"), std::string::npos) << text;
  EXPECT_NE(text.find("LogMessages entry ALSO (line 3)"), std::string::npos) << text;
}

// Catalogue texts for keys the probe formats with arguments: an entry whose
// conversions would read other arguments than its callers pass is refused at
// load with an ERROR line and the built-in text is used; the calls then format
// safely with the arguments they really pass.
TEST_F(ProbeLogTest, CatalogueEntriesThatDoNotFitTheirCallersAreReplacedByTheBuiltInText) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "%s ";
  struct Case {
    std::string entry;  // key=format
    const char* why;
  } cases[] = {
      {"PROBE_INFO=" + sixteen, "more conversions than arguments"},
      {"PROBE_INFO=%*s %*s %*s", "'*' width reads an int"},
      {"PROBE_INFO=%.*s", "'*' precision reads an int"},
      {"PROBE_INFO=%2$s %9$s %40$s", "positional arguments"},
      {"PROBE_INFO=%1$s", "positional argument even when in range"},
      {"PROBE_INFO=%d", "int where a text is passed"},
      {"PROBE_INFO=%ls", "wide text"},
      {"PROBE_INFO=%s %n", "%n"},
      {"PROBE_INFO=50% done %s", "'% d' is an int conversion"},
      {"PROBE_INFO=%y", "unknown conversion"},
      {"SETUPGPS_REGID=%s", "text where an int is passed"},
      {"SETUPGPS_REGID=%llx", "64-bit where 32 bits are passed"},
      {"GC_STATS=%d %d %d", "32-bit where 64 bits are passed"},
      {"GC_STATS=%f", "double where an integer is passed"},
      {"PROBE_CLASS_DATA=%s %s %d", "second argument is an int"},
      {"COMMAND_THREAD_STATUS=%d %d %d", "one more than passed"},
      {"PROBE_METHODID_NOT_FOUND=%s", "text where a pointer is passed"},
      {"PROBE_DEBUG4=%s %s %s %s %s", "five of four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " (" + c.why + ")");
    ProbeLog::destroy();
    TempHome home;
    ASSERT_TRUE(openLog(home, c.entry + "\nOTHER=x\n"));
    std::string key = c.entry.substr(0, c.entry.find('='));
    const LogKeySignature* call = ProbeLog::findCallSignature(key.c_str());
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(ProbeLog::findFormat(key.c_str()), call->builtin);
    EXPECT_EQ(ProbeLog::getNumLogMsg(), 2);
    // The calls as the probe makes them.
    ProbeLog::_logV(0, "PROBE_INFO", "info text");
    ProbeLog::_logV(0, "SETUPGPS_REGID", static_cast<unsigned>(0xabc));
    ProbeLog::_logV(0, "GC_STATS", 1LL, 2LL, 3LL);
    ProbeLog::_logV(0, "PROBE_CLASS_DATA", "C", 4, 5);
    ProbeLog::_logV(0, "COMMAND_THREAD_STATUS", 6, 7);
    ProbeLog::_logV(0, "PROBE_METHODID_NOT_FOUND", reinterpret_cast<void*>(0x40));
    ProbeLog::_logV(0, "PROBE_DEBUG4", "a", "b", "c", "d");
    std::string text = logText();
    EXPECT_NE(text.find("##ERROR: LogMessages entry " + key +
                        " (line 1) does not fit the arguments its callers pass (" + call->args +
                        "); the built-in text is used"),
              std::string::npos)
        << text;
    const std::map<std::string, std::string> expected = {
        {"PROBE_INFO", "INFO: info text\n"},
        {"SETUPGPS_REGID", "INFO: Correlation region id: 0x00000abc\n"},
        {"GC_STATS", "INFO: GC finished: used objects 1, used object space 2, total object space 3\n"},
        {"PROBE_CLASS_DATA", "INFO: Class registered: C, sequence 4, filter state 5\n"},
        {"COMMAND_THREAD_STATUS", "INFO: Status of thread 6: 7\n"},
        {"PROBE_METHODID_NOT_FOUND", "INFO: Method id 0x40 not found in the method table\n"},
        {"PROBE_DEBUG4", "INFO: a b c d\n"},
    };
    auto it = expected.find(key);
    ASSERT_NE(it, expected.end());
    EXPECT_NE(text.find(it->second), std::string::npos) << text;
  }
}

// Texts that read only what their callers pass are kept as written, also when
// they leave arguments out or use other conversions of the same size.
TEST_F(ProbeLogTest, CatalogueEntriesThatFitTheirCallersAreKept) {
  struct Case {
    const char* entry;
    const char* written;
  } cases[] = {
      {"PROBE_INFO=plain text, no argument", "INFO: plain text, no argument"},
      {"PROBE_INFO=<%-8.4s>", "INFO: <info    >"},
      {"PROBE_INFO=100%% %s", "INFO: 100% info text"},
      {"PROBE_INFO=%s (errno text %m)", "INFO: info text (errno text "},
      {"SETUPGPS_REGID=id %u", "INFO: id 2748"},
      {"GC_STATS=%llu/%lx/%lld", "INFO: 1/2/3"},
      {"PROBE_CLASS_DATA=%s", "INFO: C"},
      {"COMMAND_THREAD_STATUS=%c%c", "INFO: AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ProbeLog::destroy();
    TempHome home;
    ASSERT_TRUE(openLog(home, std::string(c.entry) + "\n"));
    std::string key(c.entry, strchr(c.entry, '=') - c.entry);
    std::string stored = strchr(c.entry, '=') + 1;
    EXPECT_EQ(ProbeLog::findFormat(key.c_str()), stored + "\n");
    ProbeLog::_logV(0, "PROBE_INFO", "info text");
    ProbeLog::_logV(0, "SETUPGPS_REGID", static_cast<unsigned>(0xabc));
    ProbeLog::_logV(0, "GC_STATS", 1LL, 2LL, 3LL);
    ProbeLog::_logV(0, "PROBE_CLASS_DATA", "C", 4, 5);
    ProbeLog::_logV(0, "COMMAND_THREAD_STATUS", 'A', 'B');
    std::string text = logText();
    EXPECT_EQ(text.find("##ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
  }
}

// A key the probe has no call signature for is still never formatted with
// arguments its format does not read: nothing is written, one ERROR line says why.
TEST_F(ProbeLogTest, KeyedCallWithOtherArgumentsThanTheFormatReadsIsNotWritten) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "TWO=%s and %s\nPOS=%2$d\nSTAR=%*d\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 3);  // kept: the Java side writes texts literally
  for (int i = 0; i < 3; ++i) {
    ProbeLog::_logV(0, "TWO", "one");
    ProbeLog::_logV(0, "TWO", 5, 6);
    ProbeLog::_logV(0, "POS", 1, 2);
    ProbeLog::_logV(0, "STAR", 1, 2);
  }
  ProbeLog::_logV(0, "TWO", "a", "b");
  std::string text = logText();
  EXPECT_NE(text.find("INFO: a and b"), std::string::npos) << text;
  EXPECT_NE(text.find("##ERROR: LogMessages entry TWO does not fit the arguments of its call (s); not written"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("LogMessages entry POS does not fit"), std::string::npos) << text;
  EXPECT_NE(text.find("LogMessages entry STAR does not fit"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 6) << text;  // once per entry
  ProbeLog::_logLiteral(0, "POS");
  EXPECT_NE(logText().find("INFO: %2$d\n"), std::string::npos);
}

// The catalogue shipped with the probe fits every call: nothing is refused, every
// key with arguments is present with the built-in text.
TEST_F(ProbeLogTest, ShippedCatalogueFitsEveryCallSignature) {
  TempHome home;
  std::string shipped = readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages");
  ASSERT_FALSE(shipped.empty());
  ASSERT_TRUE(openLog(home, shipped));
  EXPECT_EQ(logText().find("ERROR"), std::string::npos) << logText();
  for (const LogKeySignature* s = ProbeLog::callSignatures(); s->key != nullptr; ++s) {
    EXPECT_STREQ(ProbeLog::findFormat(s->key), s->builtin) << s->key;
    char sig[logsig::kMaxArgs + 1];
    ASSERT_TRUE(ProbeLog::formatSignature(s->builtin, sig)) << s->key;
    EXPECT_STREQ(sig, s->args) << s->key;
  }
}

TEST_F(ProbeLogTest, LiteralWriteNeverAppliesTheFormat) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "FMT=%s%s%s%s %d %x\nNOFMT\n"));
  ProbeLog::_logLiteral(0, "FMT");
  ProbeLog::_logLiteral(0, "NOFMT");  // entry without '=': no text, nothing written
  ProbeLog::_logLiteral(1, "FMT");    // above the level
  std::string text = logText();
  EXPECT_NE(text.find("INFO: %s%s%s%s %d %x\n \n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ProbeLogTest, OverlongMessagesAreCutAndMarked) {
  std::string huge(20000, 'q');
  testing::internal::CaptureStdout();
  ProbeLog::_logInternal(0, huge.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), ProbeLog::kLineBufferSize - 1);
  EXPECT_EQ(out.substr(out.size() - 4), "...\n");

  TempHome home;
  ASSERT_TRUE(openLog(home, "ARG=<%s>\n"));
  ProbeLog::_logV(0, "ARG", huge.c_str());
  std::string text = logText();
  EXPECT_LT(text.size(), ProbeLog::kKeyedBufferSize + 100);
  EXPECT_NE(text.find("qqq...\n \n"), std::string::npos);

  OrvelaBase obj("Big");
  obj._logError("f.cpp", 1, "%s", huge.c_str());
  text = logText();
  EXPECT_NE(text.find("q...\n \n"), std::string::npos);
}

TEST_F(ProbeLogTest, LogFileIsNamedByIdentityTimeAndPidAndIsPrivate) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "A=b\n"));
  const char* name = ProbeLog::getLogFileName();
  ASSERT_NE(name, nullptr);
  std::string prefix = home.path() + "/logs/node1.server1.";
  std::string suffix = "." + std::to_string(getpid()) + ".datacollector.log";
  std::string n = name;
  ASSERT_EQ(n.size(), prefix.size() + 14 + suffix.size()) << n;
  EXPECT_EQ(n.substr(0, prefix.size()), prefix);
  EXPECT_EQ(n.substr(prefix.size() + 14), suffix);
  std::string stamp = n.substr(prefix.size(), 14);  // yyyymmddhhmmss
  EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
      << n;
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(ProbeLog::isInitialized());
  // A second initialize changes nothing.
  std::string first = name;
  EXPECT_TRUE(ProbeLog::initialize(home.c_str(), "other", "names"));
  EXPECT_EQ(first, ProbeLog::getLogFileName());
}

TEST_F(ProbeLogTest, InitializeTakesTheIdentityFromTheProbeManager) {
  TempHome home;
  home.write("etc/LogMessages", "A=b\n");
  ProbeMgr::setIdentityForTest(home.c_str(), "nodeX", "serverY");
  ProbeLog::initialize();
  ProbeMgr::setIdentityForTest("", "", "");
  ASSERT_NE(ProbeLog::getLogFileName(), nullptr);
  EXPECT_NE(std::string(ProbeLog::getLogFileName()).find("/logs/nodeX.serverY."), std::string::npos);
}

TEST_F(ProbeLogTest, WithoutCatalogueNoLogFileIsCreated) {
  TempHome home;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ProbeLog::initialize(home.c_str(), "n", "s"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[AM]: Using log file: "), std::string::npos);
  EXPECT_NE(err.find("Error: Fail to open LogMessages\n"), std::string::npos);
  EXPECT_TRUE(home.list("logs").empty());
  EXPECT_EQ(ProbeLog::getLogFileName(), nullptr);
  testing::internal::CaptureStdout();
  ProbeLog::_logInfo("to stdout");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("INFO: to stdout"), std::string::npos);
}

TEST_F(ProbeLogTest, UnusablePathsAreRefused) {
  TempHome home;
  home.write("etc/LogMessages", "A=b\n");
  struct Case {
    std::string home, node, server;
  } cases[] = {
      {std::string(5000, 'h'), "n", "s"},  // longer than any path
      {home.path(), "../escape", "s"},     // names must stay one path component
      {home.path(), "n", "a/b"},
      {"", "n", "s"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ProbeLog::initialize(c.home.c_str(), c.node.c_str(), c.server.c_str())) << c.node;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ProbeLog::getLogFileName(), nullptr);
  }
  EXPECT_TRUE(home.list("logs").empty());
}

TEST_F(ProbeLogTest, LogFileIsNeverOpenedThroughASymbolicLink) {
  TempHome home;
  home.write("etc/LogMessages", "A=b\n");
  home.write("target", "");
  // Plant links under every name the next few seconds can produce.
  time_t now = time(nullptr);
  for (int d = 0; d < 4; ++d) {
    time_t t = now + d;
    struct tm lt;
    localtime_r(&t, &lt);
    char name[512];
    snprintf(name, sizeof name, "%s/logs/n.s.%04d%02d%02d%02d%02d%02d.%d.datacollector.log", home.c_str(),
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, getpid());
    ASSERT_EQ(symlink((home.path() + "/target").c_str(), name), 0);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ProbeLog::initialize(home.c_str(), "n", "s"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not create "), std::string::npos);
  EXPECT_EQ(readFile(home.path() + "/target"), "");
}

TEST_F(ProbeLogTest, AfterDestroyLinesGoToStandardOutput) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "K=v\n"));
  std::string name = ProbeLog::getLogFileName();
  ProbeLog::_logInfo("before");
  ProbeLog::destroy();
  EXPECT_EQ(ProbeLog::getLogFileName(), nullptr);
  EXPECT_FALSE(ProbeLog::isInitialized());
  testing::internal::CaptureStdout();
  ProbeLog::_logInfo("after");
  ProbeLog::_logV(0, "K");  // the table is gone with the log
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO: after"), std::string::npos);
  EXPECT_EQ(out.find("v\n"), std::string::npos);
  std::string text = readFile(name);
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

// Inside an application's JVM the console is not the probe's: with the console
// fallback off, lines written before the log file exists wait for it (within a
// bound, the rest counted), and none reaches standard output meanwhile.
TEST_F(ProbeLogTest, WithoutConsoleFallbackEarlyLinesWaitForTheLogFile) {
  struct Case {
    const char* what;
    size_t lines;            // "early line N" lines written before the file opens
    bool allKept;            // every one of them reaches the file
  };
  const std::string early = "early line ";
  const size_t perLine = 80;  // about the size of one formatted line
  const Case cases[] = {
      {"a few lines", 3, true},
      {"more than the buffer holds", 2 * ProbeLog::kPendingLimit / perLine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeLog::setConsoleFallback(false);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < c.lines; ++i) ProbeLog::_logInfo((early + std::to_string(i)).c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    TempHome home;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(openLog(home, "K=v\n"));
    testing::internal::GetCapturedStderr();
    ProbeLog::_logInfo("after the file opened");
    std::string text = logText();
    EXPECT_NE(text.find("INFO: " + early + "0 \n"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find(early + std::to_string(c.lines - 1) + " \n") != std::string::npos, c.allKept);
    EXPECT_EQ(text.find("earlier log lines did not fit") != std::string::npos, !c.allKept);
    EXPECT_LT(text.find(early + "0 "), text.find("after the file opened"));
    ProbeLog::destroy();
    ProbeLog::setConsoleFallback(true);
  }
}

// Threads keep logging while the log is destroyed: every line lands whole in the
// file or on standard output, and nothing writes to a closed stream (ASan run).
TEST_F(ProbeLogTest, DestroyWhileOtherThreadsLogIsSafe) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "K=keyed %d\n"));
  std::string name = ProbeLog::getLogFileName();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      ++started;
      while (!stop.load()) {
        ProbeLog::_logInfo("line from a worker thread");
        ProbeLog::_logV(0, "K", 1);
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  usleep(20000);
  ProbeLog::destroy();
  usleep(20000);
  stop = true;
  for (auto& t : ts) t.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("line from a worker thread"), std::string::npos);
  std::string text = readFile(name);
  EXPECT_NE(text.find("line from a worker thread"), std::string::npos);
}

// Lines of concurrent threads never interleave inside the file.
TEST_F(ProbeLogTest, ConcurrentLinesStayWhole) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "A=b\n"));
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ProbeLog::_logInfo(body.c_str());
    });
  }
  for (auto& t : ts) t.join();
  std::string text = logText();
  size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_GT(line.size(), 26u);
    char body = line[line.size() - 2];
    ASSERT_TRUE(body >= 'a' && body <= 'd') << line.substr(0, 80);
    ASSERT_TRUE(isLine(line, "INFO: " + std::string(300, body) + " ")) << line.substr(0, 80);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// ---------------------------------------------------------------------------
// Catalogue reader on its own

std::vector<std::pair<std::string, std::string>> parse(const std::string& data, bool* ok = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "r");
  if (ok != nullptr) *ok = f != nullptr;
  if (f == nullptr) return out;
  LogMsg* table = nullptr;
  testing::internal::CaptureStdout();
  int n = ProbeLog::readCatalogue(f, &table);
  testing::internal::GetCapturedStdout();
  fclose(f);
  for (int i = 0; i < n; ++i) out.emplace_back(table[i].name, table[i].value ? table[i].value : "<null>");
  ProbeLog::freeCatalogue(table, n);
  return out;
}

TEST(LogCatalogueTest, ReadsKeyFormatLinesUpToTheFirstHash) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string data;
    P expected;
  } cases[] = {
      {"A=x\nB\nC=y=z\r\n#\nD=no\n", {{"A", "x\n"}, {"B", "<null>"}, {"C", "y=z\r\n"}}},
      {"=lonely\nE=last line without end", {{"", "lonely\n"}, {"E", "last line without end"}}},
      {"K=" + std::string(12000, 'x') + "\nL=kept\n", {{"L", "kept\n"}}},  // over 9,999: ignored
      {"K=" + std::string(9996, 'x') + "\n", {{"K", std::string(9996, 'x') + "\n"}}},  // longest kept
      {"", {}},
      {"#only a comment\n", {}},
      {"BIN=\x01\xff\x80%\n", {{"BIN", "\x01\xff\x80%\n"}}},
      {"NUL=ab\0cd\nN2=ok\n", {}},  // filled below: a NUL ends the text of its line
  };
  cases[7].data = std::string("NUL=ab\0cd\nN2=ok\n", 16);
  cases[7].expected = {{"NUL", "ab"}, {"N2", "ok\n"}};
  for (const Case& c : cases) {
    if (c.data.empty()) continue;  // fmemopen needs at least one byte
    EXPECT_EQ(parse(c.data), c.expected) << c.data.substr(0, 40);
  }
}

TEST(LogCatalogueTest, FormatCheckRejectsOnlyWritingConversions) {
  struct Case {
    const char* fmt;
    bool ok;
  } cases[] = {{"%d %s %lld %p", true}, {"%%n is text", true}, {"100%", true}, {"%n", false},
               {"x %5n", false},        {"%lln", false},         {"%1$n", false}, {"%hhn", false},
               {"%-*.*n", false},       {"%%%n", false},         {"", true}};
  for (const Case& c : cases) EXPECT_EQ(ProbeLog::isAcceptableFormat(c.fmt), c.ok) << c.fmt;
}

TEST(OrvTracerTest, SetModeReturnsThePreviousModeAndCpuTimeAdvances) {
  ProbeLog::setLogLevel(ProbeLog::kDebug);  // the mode line is a debug line of the log
  testing::internal::CaptureStdout();
  OrvTracer::setMode(false);
  EXPECT_FALSE(OrvTracer::traceOn());
  EXPECT_TRUE(OrvTracer::traceOff());
  std::string out = testing::internal::GetCapturedStdout();
  ProbeLog::setLogLevel(ProbeLog::kInfo);
  EXPECT_NE(out.find("## Tracer Mode: Default State: true \n"), std::string::npos);
  int64_t before = OrvTracer::getCpuTime();
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  EXPECT_GT(OrvTracer::getCpuTime(), before);
}

}  // namespace

TEST(LogCatalogueTest, FormatSignatureNamesTheArgumentsAFormatReads) {
  struct Case {
    const char* fmt;
    const char* sig;  // null: not usable as a format
  } cases[] = {
      {"", ""},
      {"plain", ""},
      {"100%", ""},
      {"%% %m", ""},
      {"%s %d %i %u %x %X %o %c", "siiiiiii"},
      {"%hd %hhu", "ii"},
      {"%ld %lld %lu %llx %zu %jd %td %qd", "LLLLLLLL"},
      {"%p %f %g %e %a %lf", "pfffff"},
      {"%-08.3s|%+5d|% d|%#x|%'d", "siiii"},
      {"%s%s%s%s%s%s%s%s", "ssssssss"},
      {"%s%s%s%s%s%s%s%s%s", nullptr},  // more than any call passes
      {"%*d", nullptr},
      {"%.*s", nullptr},
      {"%1$s", nullptr},
      {"%2$s %9$s %40$s", nullptr},
      {"%n", nullptr},
      {"%ls", nullptr},
      {"%lc", nullptr},
      {"%Lf", nullptr},
      {"%Ld", nullptr},
      {"%lp", nullptr},
      {"%y", nullptr},
      {"%-", nullptr},
      {"%l", nullptr},
  };
  for (const Case& c : cases) {
    char sig[logsig::kMaxArgs + 1];
    bool ok = ProbeLog::formatSignature(c.fmt, sig);
    EXPECT_EQ(ok, c.sig != nullptr) << c.fmt;
    if (ok && c.sig != nullptr) {
      EXPECT_STREQ(sig, c.sig) << c.fmt;
    }
  }
  using Kinds = logsig::Signature<const char*, int, unsigned, long long, void*, double, char*>;
  EXPECT_STREQ(Kinds::text, "siiLpfs");
  EXPECT_TRUE(ProbeLog::fitsArguments("si", "sii"));
  EXPECT_TRUE(ProbeLog::fitsArguments("", ""));
  EXPECT_FALSE(ProbeLog::fitsArguments("sii", "si"));
  EXPECT_FALSE(ProbeLog::fitsArguments("is", "si"));
}
