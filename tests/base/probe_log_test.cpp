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
  // Shape of an asctime stamp: 'A' upper case, 'a' lower case, '9' digit, '_' digit or blank (a
  // one-digit day is blank-padded), any other character must match itself.
  static const char kShape[] = "Aaa Aaa _9 99:99:99 9999";
  // 24 characters; sizeof also counts the terminator, hence the - 1.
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
  // size > 26 requires text after the stamp and its two blanks; substr(26) is then compared whole,
  // trailing blank and newline included.
  return line.size() > 26 && looksLikeAsctime(line.substr(0, 24)) && line.substr(24, 2) == "  " &&
         line.substr(26) == rest;
}

class ProbeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both SetUp and TearDown destroy the log and set level 0 (INFO), so each test starts with no
    // log file and with lines going to standard output.
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
  }
  void TearDown() override {
    ProbeLog::destroy();
    ProbeLog::setLogLevel(0);
    // Tests that turn the console fallback off restore it here, so a later test does not find
    // early lines held back.
    ProbeLog::setConsoleFallback(true);
  }

  // Opens the log under home with the given catalogue text.
  bool openLog(const TempHome& home, const std::string& catalogue) {
    // The catalogue must exist before initialize, which reads etc/LogMessages under home.
    home.write("etc/LogMessages", catalogue);
    return ProbeLog::initialize(home.c_str(), "node1", "server1");
  }

  std::string logText() {
    const char* name = ProbeLog::getLogFileName();
    // Empty when no file is open, so a content check fails instead of reading a null name.
    return name != nullptr ? readFile(name) : std::string();
  }
};

TEST_F(ProbeLogTest, LineCarriesTimeLevelWordAndMessage) {
  struct Case {
    int level;
    const char* word;
  } cases[] = {{-2, "##ERROR:"}, {-1, "WARNING:"}, {0, "INFO:"}, {1, "DEBUG:"}, {2, "TRACE:"}};
  // Level 2 lets every level through, TRACE included.
  ProbeLog::setLogLevel(2);
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    ProbeLog::_logInternal(c.level, "hello");
    std::string out = testing::internal::GetCapturedStdout();
    // Each line ends with a blank before its newline: "hello" is written as "hello \n".
    EXPECT_TRUE(isLine(out, std::string(c.word) + " hello \n")) << "level " << c.level << ": [" << out << "]";
  }
  testing::internal::CaptureStdout();
  ProbeLog::_logInternal(-5, "odd");  // below every threshold, so always written
  EXPECT_NE(testing::internal::GetCapturedStdout().find("UNKNOW: odd \n"), std::string::npos);
}

TEST_F(ProbeLogTest, LevelThresholdDecidesWhatIsWritten) {
  // At level 0 the debug call is dropped; the error call is written with the object's name and
  // file@line in brackets.
  OrvelaBase obj("Thing");
  testing::internal::CaptureStdout();
  obj._logDebug("x.cpp", 3, "not shown");
  obj._logError("x.cpp", 4, "shown");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("not shown"), std::string::npos);
  EXPECT_NE(out.find("##ERROR: [Thing (x.cpp@4)] shown \n"), std::string::npos) << out;

  // A null name prints as NULL and a null message as nothing, which leaves two blanks before the
  // newline.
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
  // Only the text up to '@' is fixed; the line number from ORV_HERE moves whenever this file is
  // edited.
  const std::string here = std::string("(probe_log_test.cpp@");
  testing::internal::CaptureStdout();
  obj._logWarn(ORV_HERE, "%d of %s, %ld ms", 3, "seven", 12L);
  // The % sequences are inside an argument, not the format, so they must come out unchanged.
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
  // No '/' anywhere in the output shows that ORV_HERE kept only the file name.
  EXPECT_EQ(out.find('/'), std::string::npos) << "the file name carries no folders: " << out;
}

TEST_F(ProbeLogTest, SetLogLevelRefusesValuesOutsideTheRange) {
  ProbeLog::setLogLevel(1);
  testing::internal::CaptureStdout();
  // 3 is out of range: the request is echoed, an ERROR line refuses it, and level 1 stays.
  ProbeLog::setLogLevel(3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ProbeLog::getLogLevel(), 1);
  EXPECT_NE(out.find("Setting Log Level: 3 \n"), std::string::npos);
  EXPECT_NE(out.find("##ERROR: Incorrect log level given: 3 using the existing loglevel: 1 "), std::string::npos)
      << out;
  // -3 is refused and -2 accepted; with 2 accepted above, the range is -2 to 2.
  ProbeLog::setLogLevel(-3);
  EXPECT_EQ(ProbeLog::getLogLevel(), 1);
  ProbeLog::setLogLevel(-2);
  EXPECT_EQ(ProbeLog::getLogLevel(), -2);
}

TEST_F(ProbeLogTest, KeyedMessageAppliesTheCatalogueFormat) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "OTHER=x\nKEY=Value %d\nWIDE=%lld and %p\n"));
  // Three keys loaded: OTHER, KEY and WIDE.
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 3);
  ProbeLog::_logV(0, "KEY", 5);
  // 1 << 40 is 1099511627776; a %lld format must read all 64 bits to print it.
  ProbeLog::_logV(0, "WIDE", static_cast<long long>(1) << 40, reinterpret_cast<void*>(0x10));
  ProbeLog::_logV(1, "KEY", 6);          // above the level
  ProbeLog::_logV(0, "MISSING", 7);      // unknown key: silent
  std::string text = logText();
  // The format's own line end ends the line: no blank line after it.
  EXPECT_NE(text.find("INFO: Value 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: 1099511627776 and 0x10\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Value 6"), std::string::npos);
  // Two newlines: only the two level-0 lines with known keys were written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ProbeLogTest, CatalogueEndsAtTheFirstHashLine) {
  TempHome home;
  // Reading stops at the first '#' line, so KEY is never loaded and both the keyed and the literal
  // write of it stay silent.
  ASSERT_TRUE(openLog(home, "#header\nKEY=never\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 0);
  ProbeLog::_logV(0, "KEY");
  ProbeLog::_logLiteral(0, "KEY");
  EXPECT_EQ(logText(), "");
}

TEST_F(ProbeLogTest, CatalogueEntryWithPercentNIsRefusedAtLoad) {
  TempHome home;
  // %n and %5$hhn are both writing conversions; those two entries are dropped, leaving GOOD and
  // LAST.
  ASSERT_TRUE(openLog(home, "GOOD=fine %s\nBAD=count%n here\nALSO=%5$hhn\nLAST=ok\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 2);
  EXPECT_EQ(ProbeLog::findFormat("BAD"), nullptr);
  EXPECT_EQ(ProbeLog::findFormat("ALSO"), nullptr);
  // A stored text keeps the newline of its line.
  EXPECT_STREQ(ProbeLog::findFormat("LAST"), "ok\n");
  int dummy = 0;
  // A pointer argument would let %n write through it; dummy staying 0 shows the refused entry was
  // never used as a format.
  ProbeLog::_logV(0, "BAD", &dummy);
  EXPECT_EQ(dummy, 0);
  std::string text = logText();
  // The refusal names the key and its catalogue line, counted from 1.
  EXPECT_NE(text.find("##ERROR: LogMessages entry BAD (line 2) uses %n; ignored"), std::string::npos) << text;
  EXPECT_NE(text.find("LogMessages entry ALSO (line 3)"), std::string::npos) << text;
}

// Catalogue texts for keys the probe formats with arguments: an entry whose
// conversions would read other arguments than its callers pass is refused at
// load with an ERROR line and the built-in text is used; the calls then format
// safely with the arguments they really pass.
TEST_F(ProbeLogTest, CatalogueEntriesThatDoNotFitTheirCallersAreReplacedByTheBuiltInText) {
  std::string sixteen;
  // Sixteen %s conversions against the single text that PROBE_INFO calls pass.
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
    // OTHER=x follows, so a count of 2 shows the refused key is still present, holding the
    // built-in text.
    ASSERT_TRUE(openLog(home, c.entry + "\nOTHER=x\n"));
    std::string key = c.entry.substr(0, c.entry.find('='));
    const LogKeySignature* call = ProbeLog::findCallSignature(key.c_str());
    ASSERT_NE(call, nullptr);
    // findFormat now yields the built-in text, not the refused catalogue text.
    EXPECT_STREQ(ProbeLog::findFormat(key.c_str()), call->builtin);
    EXPECT_EQ(ProbeLog::getNumLogMsg(), 2);
    // The calls as the probe makes them.
    ProbeLog::_logV(0, "PROBE_INFO", "info text");
    // With SETUPGPS_REGID's built-in text, 0xabc is printed as 0x00000abc.
    ProbeLog::_logV(0, "SETUPGPS_REGID", static_cast<unsigned>(0xabc));
    ProbeLog::_logV(0, "GC_STATS", 1LL, 2LL, 3LL);
    ProbeLog::_logV(0, "PROBE_CLASS_DATA", "C", 4, 5);
    ProbeLog::_logV(0, "COMMAND_THREAD_STATUS", 6, 7);
    ProbeLog::_logV(0, "PROBE_METHODID_NOT_FOUND", reinterpret_cast<void*>(0x40));
    ProbeLog::_logV(0, "PROBE_DEBUG4", "a", "b", "c", "d");
    std::string text = logText();
    // call->args is the key's argument signature ("s" for PROBE_INFO, whose built-in text is
    // "%s\n") and is printed in the ERROR line.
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
    // Only the line for the key under test is looked up in the written text.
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
    // The kept text is exactly what follows '=', plus the newline of its line.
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
  // None of these keys has a call signature, so all three load, and each call is checked against
  // its format when it is made.
  ASSERT_TRUE(openLog(home, "TWO=%s and %s\nPOS=%2$d\nSTAR=%*d\n"));
  EXPECT_EQ(ProbeLog::getNumLogMsg(), 3);  // kept: the Java side writes texts literally
  // Three rounds of calls that do not fit; the ERROR count below shows each entry is reported only
  // once.
  for (int i = 0; i < 3; ++i) {
    ProbeLog::_logV(0, "TWO", "one");
    // TWO reads two texts; one text, or two ints, does not fit it, and the ERROR line shows the
    // signature of the call that did not fit.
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
  // Six '#': "##ERROR" carries two, once each for TWO, POS and STAR.
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 6) << text;  // once per entry
  // A literal write prints the stored text as it stands, even one that keyed calls are refused.
  ProbeLog::_logLiteral(0, "POS");
  EXPECT_NE(logText().find("INFO: %2$d\n"), std::string::npos);
}

// The catalogue shipped with the probe fits every call: nothing is refused, every
// key with arguments is present with the built-in text.
TEST_F(ProbeLogTest, ShippedCatalogueFitsEveryCallSignature) {
  TempHome home;
  // Reads the catalogue from the source tree, so the check follows every edit of the shipped file.
  std::string shipped = readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages");
  ASSERT_FALSE(shipped.empty());
  ASSERT_TRUE(openLog(home, shipped));
  EXPECT_EQ(logText().find("ERROR"), std::string::npos) << logText();
  // callSignatures is a table ending in an entry with a null key.
  for (const LogKeySignature* s = ProbeLog::callSignatures(); s->key != nullptr; ++s) {
    EXPECT_STREQ(ProbeLog::findFormat(s->key), s->builtin) << s->key;
    char sig[logsig::kMaxArgs + 1];
    // The built-in text's own signature must equal the listed args, so the table and its texts
    // cannot drift apart.
    ASSERT_TRUE(ProbeLog::formatSignature(s->builtin, sig)) << s->key;
    EXPECT_STREQ(sig, s->args) << s->key;
  }
}

TEST_F(ProbeLogTest, LiteralWriteNeverAppliesTheFormat) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "FMT=%s%s%s%s %d %x\nNOFMT\n"));
  ProbeLog::_logLiteral(0, "FMT");
  // An entry without '=' has a null text (see the reader test below), so nothing is written for
  // it.
  ProbeLog::_logLiteral(0, "NOFMT");  // entry without '=': no text, nothing written
  ProbeLog::_logLiteral(1, "FMT");    // above the level
  std::string text = logText();
  EXPECT_NE(text.find("INFO: %s%s%s%s %d %x\n"), std::string::npos) << text;
  // One newline: only the level-0 FMT line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(ProbeLogTest, OverlongMessagesAreCutAndMarked) {
  std::string huge(20000, 'q');
  testing::internal::CaptureStdout();
  ProbeLog::_logInternal(0, huge.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The standard-output line fills the line buffer less its terminator and ends in "...\n" to mark
  // the cut.
  EXPECT_EQ(out.size(), ProbeLog::kLineBufferSize - 1);
  EXPECT_EQ(out.substr(out.size() - 4), "...\n");

  TempHome home;
  ASSERT_TRUE(openLog(home, "ARG=<%s>\n"));
  ProbeLog::_logV(0, "ARG", huge.c_str());
  std::string text = logText();
  // Keyed lines are cut at their own buffer size; the extra 100 leaves room for the time and level
  // prefix.
  EXPECT_LT(text.size(), ProbeLog::kKeyedBufferSize + 100);
  EXPECT_NE(text.find("qqq...\n"), std::string::npos);
  // A cut line gets no extra blank line after it.
  EXPECT_EQ(text.find("\n \n"), std::string::npos);

  OrvelaBase obj("Big");
  obj._logError("f.cpp", 1, "%s", huge.c_str());
  text = logText();
  EXPECT_NE(text.find("q...\n"), std::string::npos);
  EXPECT_EQ(text.find("\n \n"), std::string::npos);
}

TEST_F(ProbeLogTest, LogFileIsNamedByIdentityTimeAndPidAndIsPrivate) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "A=b\n"));
  const char* name = ProbeLog::getLogFileName();
  ASSERT_NE(name, nullptr);
  std::string prefix = home.path() + "/logs/node1.server1.";
  std::string suffix = "." + std::to_string(getpid()) + ".datacollector.log";
  std::string n = name;
  // Name: home/logs/node.server.<14-digit stamp>.<pid>.datacollector.log.
  ASSERT_EQ(n.size(), prefix.size() + 14 + suffix.size()) << n;
  EXPECT_EQ(n.substr(0, prefix.size()), prefix);
  EXPECT_EQ(n.substr(prefix.size() + 14), suffix);
  std::string stamp = n.substr(prefix.size(), 14);  // yyyymmddhhmmss
  EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
      << n;
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  // 0640: owner read and write, group read, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(ProbeLog::isInitialized());
  // A second initialize changes nothing.
  std::string first = name;
  // Already initialized, so the new names are ignored and the call still succeeds.
  EXPECT_TRUE(ProbeLog::initialize(home.c_str(), "other", "names"));
  EXPECT_EQ(first, ProbeLog::getLogFileName());
}

TEST_F(ProbeLogTest, InitializeTakesTheIdentityFromTheProbeManager) {
  TempHome home;
  home.write("etc/LogMessages", "A=b\n");
  // Initialize without arguments takes home, node and server from the probe manager; the identity
  // is cleared right after so later tests see none.
  ProbeMgr::setIdentityForTest(home.c_str(), "nodeX", "serverY");
  ProbeLog::initialize();
  ProbeMgr::setIdentityForTest("", "", "");
  ASSERT_NE(ProbeLog::getLogFileName(), nullptr);
  EXPECT_NE(std::string(ProbeLog::getLogFileName()).find("/logs/nodeX.serverY."), std::string::npos);
}

// Set-up mistakes: one console line each naming the path, the reason and what
// the probe does instead, and every log line still lands somewhere documented
// (the log file, or standard error when there is none). Lines logged before the
// attempt (inside a JVM they wait for the file) land there too.
TEST_F(ProbeLogTest, SetUpMistakesAreReportedAndLinesStillLandSomewhere) {
  struct Case {
    const char* name;
    int setUp;  // 0 missing catalogue, 1 missing logs/, 2 wrong am.home, 3 no am.home
    bool opened;
    std::vector<std::string> console;  // "{home}" stands for the home directory
    bool builtinTexts;
  } cases[] = {
      {"missing etc/LogMessages", 0, true,
       {"[AM]: Using log file: {home}/logs/n.s.",
        "[AM]: Could not read the message catalogue {home}/etc/LogMessages: No such file or directory; log lines "
        "use built-in texts"},
       true},
      {"missing logs/ folder", 1, false,
       {"[AM]: Could not create the log file {home}/logs/n.s.", ": No such file or directory; log lines go to "
                                                                   "standard error"},
       false},
      {"wrong am.home", 2, false,
       {"[AM]: Could not create the log file {home}/logs/n.s.",
        ": No such file or directory; log lines go to standard error",
        "[AM]: Could not read the message catalogue {home}/etc/LogMessages: No such file or directory"},
       true},
      {"no am.home", 3, false, {"[AM]: am.home not known", "log lines go to standard error"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeLog::destroy();
    TempHome real;
    std::string home = real.path();
    if (c.setUp == 0) {
      // no catalogue written
    } else {
      real.write("etc/LogMessages", "PROBE_INFO=From the catalogue: %s\n");
    }
    if (c.setUp == 1) {
      // rmdir succeeding shows TempHome created logs/; without it the log file cannot be created.
      ASSERT_EQ(rmdir((home + "/logs").c_str()), 0);
    }
    if (c.setUp == 2) home += "/no-such-dir";
    if (c.setUp == 3) home = "";
    ProbeLog::setConsoleFallback(false);  // as inside a JVM
    // Logged before initialize with the fallback off, so it is held until the log has somewhere to
    // go.
    ProbeLog::_logInfo("early line");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProbeLog::initialize(home.c_str(), "n", "s"), c.opened);
    ProbeLog::_logV(0, "PROBE_INFO", "keyed line");
    // With built-in texts, an unknown key with arguments is written as the key followed by its
    // arguments.
    ProbeLog::_logV(0, "NO_SUCH_KEY", 42, "arg");
    ProbeLog::_logLiteral(0, "LITERAL_KEY");
    std::string err = testing::internal::GetCapturedStderr();
    for (std::string want : c.console) {
      size_t at = want.find("{home}");
      // 6 is the length of "{home}".
      if (at != std::string::npos) want.replace(at, 6, home);
      EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    }
    // This wording must not appear in any case.
    EXPECT_EQ(err.find("Error: Fail to open LogMessages"), std::string::npos);
    EXPECT_EQ(ProbeLog::isOnStandardError(), !c.opened);
    EXPECT_EQ(ProbeLog::usesBuiltinTexts(), c.builtinTexts);
    // Lines are looked for in the file when it opened, else in the captured standard error.
    std::string lines = c.opened ? logText() : err;
    if (c.opened) {
      EXPECT_EQ(real.list("logs").size(), 1u);
      EXPECT_NE(lines.find("WARNING: message catalogue " + home + "/etc/LogMessages could not be read (No such file"),
                std::string::npos)
          << lines;
    }
    EXPECT_NE(lines.find("INFO: early line \n"), std::string::npos) << lines;
    if (c.builtinTexts) {
      // In case 1 the catalogue was read, so its PROBE_INFO text is used even though the lines go
      // to standard error.
      EXPECT_NE(lines.find("INFO: keyed line\n"), std::string::npos) << lines;  // PROBE_INFO's built-in "%s\n"
      EXPECT_NE(lines.find("INFO: NO_SUCH_KEY 42 arg \n"), std::string::npos) << lines;
      EXPECT_NE(lines.find("INFO: LITERAL_KEY \n"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find("INFO: From the catalogue: keyed line\n"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("NO_SUCH_KEY"), std::string::npos) << lines;  // a catalogue is read: unknown is silent
    }
    ProbeLog::destroy();
    ProbeLog::setConsoleFallback(true);
  }
}

// The file is renamed <name>.1 (older copies move up) once it would pass its
// size, and the log on disk stays within size x (kept + 1).
TEST_F(ProbeLogTest, LogFileIsRotatedAndStaysWithinItsCap) {
  const unsigned long long kSize = 64 * 1024;
  // keep 0: no older copies at all, only the file of the current name.
  for (int keep : {0, 1, 3}) {
    SCOPED_TRACE(keep);
    ProbeLog::destroy();
    TempHome home;
    ASSERT_TRUE(openLog(home, "A=b\n"));
    ASSERT_TRUE(ProbeLog::setRotation(kSize, keep));
    std::string name = ProbeLog::getLogFileName();
    std::string base = name.substr(name.rfind('/') + 1);
    // Each line is about 224 bytes (26-byte stamp, "INFO: ", 180 x's, " line N \n"), so 10000
    // lines make about 2.2 MB, many times the 256 KiB cap for keep 3.
    std::string pad(180, 'x');
    for (int i = 0; i < 10000; ++i) ProbeLog::_logInfo((pad + " line " + std::to_string(i)).c_str());
    std::vector<std::string> files = home.list("logs");
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {base};
    for (int k = 1; k <= keep; ++k) expected.push_back(base + "." + std::to_string(k));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    size_t total = 0;
    for (const std::string& f : files) {
      std::string text = readFile(home.path() + "/logs/" + f);
      EXPECT_LE(text.size(), kSize) << f;
      if (f != base) {
        EXPECT_GT(text.size(), kSize / 2) << f;  // rotated only when full
      }
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << f;
      total += text.size();
    }
    EXPECT_LE(total, kSize * (keep + 1));
    // The newest lines are in the file of the current name, the older before them in .1.
    EXPECT_NE(logText().find(" line 9999 \n"), std::string::npos);
    if (keep > 0) {
      std::string older = readFile(name + ".1");
      std::string current = logText();
      // The number after the first " line " is the current file's oldest line; the one before it
      // must be in .1.
      size_t firstNow = std::stoul(current.substr(current.find(" line ") + 6));
      EXPECT_NE(older.find(" line " + std::to_string(firstNow - 1) + " \n"), std::string::npos);
    }
    ProbeLog::destroy();
  }
  // Restores the default rotation so later tests are not affected.
  ProbeLog::setRotation(ProbeLog::kDefaultMaxFileBytes, ProbeLog::kDefaultKeptFiles);
}

TEST_F(ProbeLogTest, RotationUnderConcurrentWritersKeepsLinesWholeAndTheCap) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "A=b\n"));
  const unsigned long long kSize = 32 * 1024;
  const int kKeep = 2, kThreads = 4, kLines = 3000;
  ASSERT_TRUE(ProbeLog::setRotation(kSize, kKeep));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes 100 copies of its own letter ('a' + t).
      std::string text = "thread " + std::to_string(t) + " " + std::string(100, 'a' + t);
      for (int i = 0; i < kLines; ++i) ProbeLog::_logWarn(text.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> files = home.list("logs");
  EXPECT_EQ(files.size(), static_cast<size_t>(kKeep + 1));
  size_t total = 0;
  for (const std::string& f : files) {
    std::string text = readFile(home.path() + "/logs/" + f);
    total += text.size();
    // A writer that counted its line before another rotated may add it to the new file.
    EXPECT_LE(text.size(), kSize + kThreads * ProbeLog::kLineBufferSize) << f;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(pos, end + 1 - pos);
      // Passing the line's own tail makes isLine check just the time stamp and the blanks after
      // it.
      EXPECT_TRUE(isLine(line, line.substr(26))) << line;
      EXPECT_NE(line.find("WARNING: thread "), std::string::npos) << line;
      pos = end + 1;
    }
  }
  // The cap, plus one line buffer per thread for writes counted before a rotation.
  EXPECT_LE(total, kSize * (kKeep + 1) + kThreads * ProbeLog::kLineBufferSize);
  ProbeLog::destroy();
  ProbeLog::setRotation(ProbeLog::kDefaultMaxFileBytes, ProbeLog::kDefaultKeptFiles);
}

TEST_F(ProbeLogTest, RotationSettingsOutsideTheirRangesAreRefused) {
  testing::internal::CaptureStdout();
  // Three refusals: size below the minimum, a negative kept count and one above the maximum, each
  // with one ERROR line.
  EXPECT_FALSE(ProbeLog::setRotation(ProbeLog::kMinFileBytes - 1, 1));
  EXPECT_FALSE(ProbeLog::setRotation(ProbeLog::kMinFileBytes, -1));
  EXPECT_FALSE(ProbeLog::setRotation(ProbeLog::kMinFileBytes, ProbeLog::kMaxKeptFiles + 1));
  std::string out = testing::internal::GetCapturedStdout();
  // Exactly three lines, one per refused call.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("##ERROR: log rotation of"), std::string::npos);
}

// A warning repeated 100,000 times: its first line, then one summary with the
// count and the counts carried, never a line per call.
TEST_F(ProbeLogTest, RepeatedWarningsAreSummarised) {
  TempHome home;
  ASSERT_TRUE(openLog(home, "A=b\n"));
  for (int i = 0; i < 100000; ++i) {
    // Each call carries a count of 2, which the summary adds up.
    ProbeLog::logRepeated(ProbeLog::kWarning, "Events dropped at the event queue limit", 2,
                          ("dropped 2 for thread " + std::to_string(i)).c_str());
  }
  ProbeLog::logRepeated(ProbeLog::kWarning, "Another kind", 0, "another");
  ProbeLog::logRepeated(ProbeLog::kDebug, "Below the level", 0, "never");
  ProbeLog::flushRepeated();
  std::string text = logText();
  // Three lines: the first occurrence, "another", and the summary written by flushRepeated.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("WARNING: dropped 2 for thread 0 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING: another \n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING: Events dropped at the event queue limit: repeated 99999 times in the last "),
            std::string::npos)
      << text;
  // 99999 repeats x 2 each is 199998.
  EXPECT_NE(text.find(" s (their counts add up to 199998) \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Another kind: repeated"), std::string::npos);  // written once: nothing to sum up
  EXPECT_EQ(text.find("never"), std::string::npos);

  // Once the interval is over, the summary comes with the next line logged and
  // the next occurrence is written again.
  ProbeLog::setRepeatInterval(1);
  ProbeLog::logRepeated(ProbeLog::kWarning, "K", 1, "first");
  ProbeLog::logRepeated(ProbeLog::kWarning, "K", 1, "second");
  usleep(2100 * 1000);
  ProbeLog::_logInfo("later");
  ProbeLog::logRepeated(ProbeLog::kWarning, "K", 1, "third");
  ProbeLog::setRepeatInterval(ProbeLog::kDefaultRepeatSeconds);
  text = logText();
  size_t summary = text.find("WARNING: K: repeated 1 times in the last ");
  EXPECT_NE(summary, std::string::npos) << text;
  EXPECT_LT(summary, text.find("INFO: later"));
  // "second" came inside the interval, so it was only counted.
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("WARNING: third \n"), std::string::npos) << text;
}

// No line of the log is empty or blank, whatever the message ends in.
TEST_F(ProbeLogTest, NoLineIsBlank) {
  TempHome home;
  // The empty line and the literal backslash-n in BLANKS are there to try to produce a blank line.
  ASSERT_TRUE(openLog(home, "KEY=Value %d\nLIT=literal\n\nBLANKS=a\\n\n"));
  OrvelaBase obj("Thing");
  obj._logWarn("x.cpp", 1, "object line");
  obj._logWarn("x.cpp", 2, "object line with its own end\n");
  ProbeLog::_logV(0, "KEY", 5);
  ProbeLog::_logLiteral(0, "LIT");
  // Empty and blank lines inside a message are dropped: "a\n\n \nb\n" is written as "a\nb\n".
  ProbeLog::_logInfo("a\n\n \nb\n");
  // Empty and newline-only messages must not yield a blank line either.
  ProbeLog::_logInfo("");
  ProbeLog::_logInfo("\n");
  std::string text = logText();
  ASSERT_FALSE(text.empty());
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    EXPECT_NE(line.find_first_not_of(" \t\r"), std::string::npos) << "blank line " << lines << " in\n" << text;
    ++lines;
    pos = end + 1;
  }
  // At least eight lines were written, and none of them was blank.
  EXPECT_GE(lines, 8);
  EXPECT_NE(text.find("] object line \n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: a\nb\n"), std::string::npos) << text;
}

// SQL texts stay out of the log unless the setting allows them.
TEST_F(ProbeLogTest, SqlTextsAreLoggedOnlyWhenAllowed) {
  const char* sql = "select secret from customers where id = 7";
  char buf[64];
  // Off by default: the SQL text is replaced by its length, 41 bytes here.
  EXPECT_FALSE(ProbeLog::isSqlTextLogged());  // the default
  std::string shown = ProbeLog::sqlForLog(sql, buf, sizeof buf);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_NE(shown.find(std::to_string(strlen(sql)) + " bytes"), std::string::npos) << shown;
  ProbeLog::setSqlTextLogged(true);
  // Once allowed, the SQL text itself comes back.
  EXPECT_STREQ(ProbeLog::sqlForLog(sql, buf, sizeof buf), sql);
  ProbeLog::setSqlTextLogged(false);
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
    // Each case must refuse: a home longer than any path, a node or server that is not a single
    // path part, or no home at all.
    EXPECT_FALSE(ProbeLog::initialize(c.home.c_str(), c.node.c_str(), c.server.c_str())) << c.node;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ProbeLog::getLogFileName(), nullptr);
  }
  // None of the refused cases left a file in logs/.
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
  // target is still empty: nothing was written through the link.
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
  // "v" is K's text; its absence shows that the catalogue went with destroy.
  EXPECT_EQ(out.find("v\n"), std::string::npos);
  std::string text = readFile(name);
  EXPECT_NE(text.find("before"), std::string::npos);
  // Lines logged after destroy do not reach the old file.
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
    // With the fallback off, nothing reaches standard output before the file opens.
    EXPECT_EQ(out, "");
    TempHome home;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(openLog(home, "K=v\n"));
    testing::internal::GetCapturedStderr();
    ProbeLog::_logInfo("after the file opened");
    std::string text = logText();
    // The first early line is kept in both cases; the last one only when all of them fit.
    EXPECT_NE(text.find("INFO: " + early + "0 \n"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find(early + std::to_string(c.lines - 1) + " \n") != std::string::npos, c.allKept);
    // The "did not fit" notice appears only when lines were dropped.
    EXPECT_EQ(text.find("earlier log lines did not fit") != std::string::npos, !c.allKept);
    // Held lines come before the lines logged once the file is open.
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
  // About 20 ms of writing to the file before destroy, and 20 ms more afterwards on standard
  // output.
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
      // 300 copies of the thread's letter, so a mixed line would show two letters.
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
    // The last letter of the body, just before the trailing blank (the newline is not in line).
    char body = line[line.size() - 2];
    ASSERT_TRUE(body >= 'a' && body <= 'd') << line.substr(0, 80);
    ASSERT_TRUE(isLine(line, "INFO: " + std::string(300, body) + " ")) << line.substr(0, 80);
    ++lines;
    start = end + 1;
  }
  // 4 x 500 = 2000 whole lines.
  EXPECT_EQ(lines, kThreads * kLines);
}

// ---------------------------------------------------------------------------
// Catalogue reader on its own

std::vector<std::pair<std::string, std::string>> parse(const std::string& data, bool* ok = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  // fmemopen turns the string into a FILE, so readCatalogue is tested without a file on disk.
  FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "r");
  if (ok != nullptr) *ok = f != nullptr;
  if (f == nullptr) return out;
  LogMsg* table = nullptr;
  testing::internal::CaptureStdout();
  int n = ProbeLog::readCatalogue(f, &table);
  testing::internal::GetCapturedStdout();
  fclose(f);
  // A null text shows as "<null>", so an entry without '=' can be told from one with an empty
  // text.
  for (int i = 0; i < n; ++i) out.emplace_back(table[i].name, table[i].value ? table[i].value : "<null>");
  ProbeLog::freeCatalogue(table, n);
  return out;
}

TEST(LogCatalogueTest, ReadsKeyFormatLinesUpToTheFirstHash) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Only the first '=' splits (y=z), '\r' is kept, and "K=" plus 9996 x's plus the newline is 9999
  // characters, the longest line kept.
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
  // Built with its length, 16, or the literal would end at the NUL.
  cases[7].data = std::string("NUL=ab\0cd\nN2=ok\n", 16);
  cases[7].expected = {{"NUL", "ab"}, {"N2", "ok\n"}};
  for (const Case& c : cases) {
    if (c.data.empty()) continue;  // fmemopen needs at least one byte
    EXPECT_EQ(parse(c.data), c.expected) << c.data.substr(0, 40);
  }
}

TEST(LogCatalogueTest, FormatCheckRejectsOnlyWritingConversions) {
  // Only a real %n, with any flags, width, length or position, is refused; "%%n" is text, but in
  // "%%%n" the last "%n" is a conversion.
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
  // traceOn gives the mode it replaced, false after setMode(false); traceOff then gives true.
  EXPECT_FALSE(OrvTracer::traceOn());
  EXPECT_TRUE(OrvTracer::traceOff());
  std::string out = testing::internal::GetCapturedStdout();
  ProbeLog::setLogLevel(ProbeLog::kInfo);
  // The mode line shows the default state, true.
  EXPECT_NE(out.find("## Tracer Mode: Default State: true \n"), std::string::npos);
  int64_t before = OrvTracer::getCpuTime();
  volatile uint64_t x = 0;
  // volatile keeps this loop from being optimized away, so it spends measurable CPU time.
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  EXPECT_GT(OrvTracer::getCpuTime(), before);
}

}  // namespace

TEST(LogCatalogueTest, FormatSignatureNamesTheArgumentsAFormatReads) {
  // Letters: s text, i int-sized, L 64-bit integer, p pointer, f double; %% and %m read nothing,
  // eight %s fit and nine do not.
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
  // char* maps to s like const char*, and unsigned to i like int.
  EXPECT_STREQ(Kinds::text, "siiLpfs");
  // A format fits a call when its letters are a prefix of the call's: it may read fewer arguments,
  // never more or of another kind.
  EXPECT_TRUE(ProbeLog::fitsArguments("si", "sii"));
  EXPECT_TRUE(ProbeLog::fitsArguments("", ""));
  EXPECT_FALSE(ProbeLog::fitsArguments("sii", "si"));
  EXPECT_FALSE(ProbeLog::fitsArguments("is", "si"));
}
