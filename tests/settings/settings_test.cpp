// The settings catalogue as the property manager's typed getters apply it: a
// number outside its setting's range (or not a number at all) gives the default
// and one warning naming key, value and default; valid values, range ends and
// special values pass unchanged.
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <set>
#include <string>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "events/memory_monitor.h"
#include "tests/base/base_test_dirs.h"

using namespace orv;

namespace {

using basetest::readFile;
using basetest::TempHome;

// Counts every place `what` occurs, overlaps included, because each search restarts one character
// after the last hit: "aaa" holds "aa" twice.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The probe log opened in a temporary installation directory.
class SettingsLogTest : public ::testing::Test {
 protected:
  // A log a previous test left open is destroyed first so that initialize starts from nothing;
  // etc/LogMessages is written into the temporary home before that home is handed to initialize.
  void SetUp() override {
    ProbeLog::destroy();
    home_.write("etc/LogMessages", "PROBE_INFO=%s\n");
    ASSERT_TRUE(ProbeLog::initialize(home_.c_str(), "node1", "server1"));
  }
  // Destroying the log here means the next test's SetUp, or a test without this fixture, never
  // finds this test's log still open.
  void TearDown() override { ProbeLog::destroy(); }
  // Returns the whole file each time; the tests find what a step added by cutting off the length
  // the text had before, so the log must only ever grow.
  std::string logText() {
    const char* name = ProbeLog::getLogFileName();
    return name != nullptr ? readFile(name) : std::string();
  }

  TempHome home_;
};

struct BadCase {
  const char* key;
  const char* value;
  // A long serves both getters: getIntProperty gets it cast to int, getLongProperty as it is.
  long def;  // the default the reader passes (the catalogue's)
};

// The values reported as crashing, starving or hanging the probe, and texts that
// are not whole numbers.
const BadCase kBadCases[] = {
    {"eventagent.pool.size", "2147483647", 1},
    {"networkagent.pool.size", "2147483647", 1},
    {"networkagent.buffer.limit", "-1", 10},
    {"internal.probe.event.queue.size.limit", "-1", 5000},
    {"internal.probe.event.queue.size.limit", "0", 5000},
    {"internal.probe.event.packet.size", "2147483647", 5000},
    {"internal.probe.publishing.frequency", "2147483647", 2000},
    {"internal.probe.publishing.frequency", "0", 2000},
    {"networkagent.socket.resettime", "1", -1},
    {"networkagent.socket.resettime", "0", -1},
    {"internal.probe.stop.pause", "0", 10000},
    {"internal.probe.stop.pause", "2147483647", 10000},
    {"networkagent.publish.frequency", "2147483647", 500},
    {"networkagent.publish.frequency", "-5", 500},
    {"networkagent.publish.frequency", "60000", 500},  // longer than the stop wait for an agent
    {"internal.probe.publishing.frequency", "10001", 2000},
    {"networkagent.socket.timeout", "-2", -1},
    {"networkagent.socket.port", "65536", 0},
    {"networkagent.connect.timeout", "0", 5000},
    {"gps.cushion", "0", 200},
    {"gps.cushion", "-3", 200},
    {"method.hash.cleanup", "-2", 150},
    {"method.hash.cleanupinterval", "86400000", 5000},
    {"internal.counter.resettime", "-5", 3600},
    {"internal.memory.accept.threshold", "-1", 2},
    {"internal.url.limit", "abc", 1000},
    {"internal.sql.limit", "12abc", 5000},
    {"internal.memory.limit", "1.5", 60},
    {"internal.memory.limit", "0x10", 60},
    {"internal.memory.limit", "", 60},
    {"internal.memory.limit", "- 5", 60},
    {"eventagent.pool.size", "99999999999999999999", 1},
    {"eventagent.pool.size", "4294967297", 1},  // 1 once cut to 32 bits
    // At or below the monitor's fixed overhead nothing was ever recorded.
    {"internal.memory.limit", "1", 60},
    {"internal.memory.limit", "4", 60},
    {"internal.log.file.size", "0", 10},
    {"internal.log.file.size", "1025", 10},
    {"internal.log.file.count", "-1", 3},
    {"internal.log.file.count", "21", 3},
};

// A fresh PropertyMgr per case keeps one case's stored value, and whether it was already reported,
// from reaching the next. Three reads (int, long, int again) of one stored bad value must still
// give a single warning, and no other "setting " line may appear.
TEST_F(SettingsLogTest, BadNumbersGiveTheDefaultAndOneWarningPerStoredValue) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    PropertyMgr pm;
    pm.putProperty(c.key, c.value);
    const std::string before = logText();
    EXPECT_EQ(pm.getIntProperty(c.key, static_cast<int>(c.def)), c.def);
    EXPECT_EQ(pm.getLongProperty(c.key, c.def), c.def);
    EXPECT_EQ(pm.getIntProperty(c.key, static_cast<int>(c.def)), c.def);
    // Only what these three reads appended is checked.
    const std::string added = logText().substr(before.size());
    const std::string line = std::string("setting ") + c.key + "=" + c.value + " is not valid (valid: ";
    EXPECT_EQ(countOf(added, line), 1u) << added;
    EXPECT_EQ(countOf(added, "setting "), 1u) << added;
    const std::string tail = "), using the default " + std::to_string(c.def);
    const size_t at = added.find(tail);
    ASSERT_NE(at, std::string::npos) << added;
    // The default must end where the tail ends: with def 1, a log saying "using the default 10"
    // would still contain the tail, but the character after it is '0', a digit, and fails here.
    EXPECT_FALSE(isdigit(static_cast<unsigned char>(added[at + tail.size()]))) << added;
    EXPECT_NE(added.find("WARNING:"), std::string::npos) << added;
  }
}

// A warning belongs to the value stored, not to the read: -1 warns, the refused 5000 warns once
// more as a new bad value, a second read of 5000 stays silent, and the valid 50 is returned
// without a warning. The log therefore holds exactly two lines for the key.
TEST_F(SettingsLogTest, ANewBadValueIsReportedAgainAndAGoodOneSilently) {
  PropertyMgr pm;
  pm.putProperty("networkagent.buffer.limit", "-1");
  EXPECT_EQ(pm.getIntProperty("networkagent.buffer.limit", 10), 10);
  pm.putProperty("networkagent.buffer.limit", "5000");
  EXPECT_EQ(pm.getIntProperty("networkagent.buffer.limit", 10), 10);
  EXPECT_EQ(pm.getIntProperty("networkagent.buffer.limit", 10), 10);
  pm.putProperty("networkagent.buffer.limit", "50");
  EXPECT_EQ(pm.getIntProperty("networkagent.buffer.limit", 10), 50);
  const std::string text = logText();
  EXPECT_EQ(countOf(text, "setting networkagent.buffer.limit="), 2u) << text;
  EXPECT_EQ(countOf(text, "networkagent.buffer.limit=-1 "), 1u) << text;
  EXPECT_EQ(countOf(text, "networkagent.buffer.limit=5000 "), 1u) << text;
}

TEST_F(SettingsLogTest, TheValueShownIsCutAndHasNoControlCharacters) {
  PropertyMgr pm;
  std::string value = std::string("12\x01\x1b[2J") + std::string(200, '9');
  pm.putProperty("gps.cushion", value.c_str());
  EXPECT_EQ(pm.getIntProperty("gps.cushion", 200), 200);
  const std::string text = logText();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("setting gps.cushion=12??[2J" + std::string(33, '9') + "... is not valid"), std::string::npos)
      << text;
}

// Each value is read through all three getters. The defaults 12345 and 1.5 match no expected
// value, so a wrong fall back to the default shows. Blanks around the number and a leading '+' are
// accepted, and -1 passes for keys where it is a special value outside the range.
TEST(SettingsGetterTest, ValidValuesRangeEndsAndSpecialValuesPassUnchanged) {
  struct Case {
    const char* key;
    const char* value;
    long expected;
  } cases[] = {
      {"eventagent.pool.size", "32", 32},
      {"eventagent.pool.size", "1", 1},
      {"internal.probe.event.packet.size", "16384", 16384},
      {"internal.probe.event.queue.size.limit", " 300 ", 300},
      {"internal.probe.event.queue.size.limit", "+7", 7},
      {"networkagent.socket.resettime", "-1", -1},  // never
      {"networkagent.socket.resettime", "100", 100},
      {"networkagent.socket.resettime", "86400000", 86400000},
      {"networkagent.socket.timeout", "-1", -1},  // none
      {"networkagent.socket.timeout", "3600", 3600},
      {"method.hash.cleanup", "-1", -1},  // free at once
      {"method.hash.cleanupinterval", "0", 0},
      {"internal.memory.accept.threshold", "0", 0},
      {"networkagent.socket.port", "65535", 65535},
      {"internal.probe.stop.pause", "60000", 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    PropertyMgr pm;
    pm.putProperty(c.key, c.value);
    EXPECT_EQ(pm.getIntProperty(c.key, 12345), c.expected);
    EXPECT_EQ(pm.getLongProperty(c.key, 12345L), c.expected);
    EXPECT_DOUBLE_EQ(pm.getFloatProperty(c.key, 1.5), static_cast<double>(c.expected));
  }
}

// With no stored value, the caller's default is returned even when it differs from the catalogue's
// (250 here). The float getter returns its own default 1.5 for a non-number with the fraction
// kept.
TEST(SettingsGetterTest, AbsentKeysGiveTheCallersDefaultAndFloatsKeepTheirFraction) {
  PropertyMgr pm;
  EXPECT_EQ(pm.getIntProperty("internal.probe.stop.pause", 250), 250);  // a test's shorter pause stays
  pm.putProperty("internal.url.limit", "abc");
  EXPECT_DOUBLE_EQ(pm.getFloatProperty("internal.url.limit", 1.5), 1.5);
}

// A mistake in the catalogue itself: a default its own range refuses, a range
// the 32-bit getters cannot return, a duplicated key, a missing unit or text.
TEST(SettingsCatalogueTest, EveryEntryIsCompleteAndItsDefaultValid) {
  size_t n = 0;
  const settings::Setting* all = settings::all(&n);
  ASSERT_GT(n, 30u);
  std::set<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    const settings::Setting& s = all[i];
    SCOPED_TRACE(s.key);
    EXPECT_TRUE(keys.insert(s.key).second) << "listed twice";
    // find must return this very entry; for a key listed twice it would return the first entry, so
    // the second fails here as well as in the set above.
    EXPECT_EQ(settings::find(s.key), &s);
    EXPECT_STRNE(s.what, "");
    EXPECT_STRNE(s.group, "");
    // A number's range must fit in an int because getIntProperty returns one. A special value
    // inside the range would be just an ordinary value, so it must lie outside the range and needs
    // a text saying what it means.
    if (s.kind == settings::Kind::Number) {
      EXPECT_LE(s.min, s.max);
      EXPECT_TRUE(settings::inRange(s, s.def));
      EXPECT_GE(s.min, INT_MIN);
      EXPECT_LE(s.max, INT_MAX);
      EXPECT_STRNE(s.unit, "");
      if (s.off != settings::kNoOff) {
        EXPECT_TRUE(s.off < s.min || s.off > s.max);
        EXPECT_STRNE(s.text, "") << "what the special value means";
      }
    } else {
      // A setting that is not a number must describe the values it takes instead.
      EXPECT_STRNE(s.values, "");
    }
  }
  // Neither an unknown key nor a null key finds an entry.
  EXPECT_EQ(settings::find("no.such.key"), nullptr);
  EXPECT_EQ(settings::find(nullptr), nullptr);
}

// Only optionally signed decimal digits, with blanks around them, are accepted. Fractions,
// exponents, hex, two numbers and a sign apart from its digits are refused. LLONG_MAX parses, and
// one more is refused rather than clamped.
TEST(SettingsCatalogueTest, WholeNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {
      {"0", true, 0},       {"-1", true, -1},     {"+12", true, 12},   {" 7\t", true, 7},
      {"", false, 0},       {" ", false, 0},      {"-", false, 0},     {"1.0", false, 0},
      {"1e3", false, 0},    {"0x1F", false, 0},   {"12 13", false, 0}, {"- 1", false, 0},
      {"9223372036854775807", true, LLONG_MAX},   {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    long long v = 0;
    EXPECT_EQ(settings::parseWhole(c.text, &v), c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "[" << c.text << "]";
    }
  }
  // Null text with a null output gives false.
  EXPECT_FALSE(settings::parseWhole(nullptr, nullptr));
}

// The memory limit counts the monitor's fixed overhead: every value of its
// range must leave room for events.
TEST(SettingsCatalogueTest, TheMemoryLimitsRangeLeavesRoomAboveTheFixedOverhead) {
  // The overhead constant times 1000000, not 1048576, must equal the monitor's bookkeeping size.
  // The range minimum must lie strictly above that size, so the overhead itself is refused and one
  // MB more is accepted.
  const settings::Setting* s = settings::find("internal.memory.limit");
  ASSERT_NE(s, nullptr);
  const unsigned long long kBytesPerMB = 1000000;
  EXPECT_EQ(static_cast<unsigned long long>(settings::kMemoryFixedOverheadMB) * kBytesPerMB,
            MemoryMonitor::getBookKeepingDSSize());
  EXPECT_GT(static_cast<unsigned long long>(s->min) * kBytesPerMB, MemoryMonitor::getBookKeepingDSSize());
  EXPECT_FALSE(settings::inRange(*s, settings::kMemoryFixedOverheadMB));
  EXPECT_TRUE(settings::inRange(*s, settings::kMemoryFixedOverheadMB + 1));
}

}  // namespace
