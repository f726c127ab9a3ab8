// The property manager: line parsing, typed getters, file choice, listeners, and
// what bad input does.
#include "base/property_mgr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/probe_log.h"
#include "core/probe_mgr.h"
#include "tests/base/base_test_dirs.h"

using namespace orv;

namespace {

using basetest::TempHome;

// Loads `content` as a property file into a private manager.
void loadText(PropertyMgr& pm, const std::string& content) {
  // fmemopen reads straight from the string's bytes with an explicit length, so no terminating NUL
  // is needed; the const_cast is only there because fmemopen takes a char*, and the stream is
  // opened read-only.
  FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  // ASSERT_NE in a void helper returns from loadText only, not from the calling test, which then
  // carries on with an empty manager.
  ASSERT_NE(f, nullptr);
  // Whatever the load prints on standard error is captured and dropped so it does not mix into the
  // test output.
  testing::internal::CaptureStderr();
  pm.loadFromStream(f);
  testing::internal::GetCapturedStderr();
  fclose(f);
}

// Each row is one raw line: for example "a=b=c" stores a→"b" (the value ends at the next '='),
// "a==b" stores a→"b" (a run of '=' counts as one separator), and "a=" or "a=  " store nothing
// because the value is empty after trimming.
TEST(PropertyParseTest, LinesAreTrimmedSplitOnEqualsRunsAndStored) {
  struct Case {
    std::string line;
    // When key is null, parseLine must return false and the manager must stay empty; value is then
    // unused.
    const char* key;    // null: nothing stored
    const char* value;
  } cases[] = {
      {"  a.b = 12  ", "a.b", "12"},
      {"a=b=c", "a", "b"},
      {"a==b", "a", "b"},
      {"a = = b", "a", ""},
      {"=x", nullptr, nullptr},
      {"==x", nullptr, nullptr},
      {"# a=b", nullptr, nullptr},
      {" \t# a=b", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"a=", nullptr, nullptr},
      {"a=  ", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"====", nullptr, nullptr},
      {"k=v\xC3\xA9", "k", "v\xC3\xA9"},  // UTF-8 at either end of a value is part of it
      {"k=\xC3\xA9v", "k", "\xC3\xA9v"},
      {"k=a\xC3\xA9v", "k", "a\xC3\xA9v"},
      {"k=v\xC3\xA9 \t", "k", "v\xC3\xA9"},  // ASCII blanks after it are trimmed
      {"k\xC3\xA9=4", "k\xC3\xA9", "4"},     // and of a key: never the key without it
      {"k=\xA0v\xA0", "k", "\xA0v\xA0"},      // a lone byte of 128 or more is no blank either
      {"\x01\x02k=v\r", "k", "v"},
      {"Key.Case=Value With Blanks", "Key.Case", "Value With Blanks"},
  };
  // A fresh manager per row, so size() counts only what this one line stored.
  for (const Case& c : cases) {
    PropertyMgr pm;
    // parseLine is given a writable copy with its own terminating NUL, not the std::string's
    // storage.
    std::vector<char> buf(c.line.begin(), c.line.end());
    buf.push_back('\0');
    bool stored = pm.parseLine(buf.data());
    EXPECT_EQ(stored, c.key != nullptr) << "[" << c.line << "]";
    if (c.key != nullptr) {
      EXPECT_STREQ(pm.getProperty(c.key), c.value) << "[" << c.line << "]";
      EXPECT_EQ(pm.size(), 1);
    } else {
      EXPECT_EQ(pm.size(), 0) << "[" << c.line << "]";
    }
  }
}

// Keys are compared case-sensitively, so k and K are two entries, and for a repeated key the last
// line wins: k ends as "3", K as "2", size 2.
TEST(PropertyParseTest, KeysAreCaseSensitiveAndLaterLinesWin) {
  PropertyMgr pm;
  loadText(pm, "k=1\nK=2\nk=3\n");
  EXPECT_EQ(pm.size(), 2);
  EXPECT_STREQ(pm.getProperty("k"), "3");
  EXPECT_STREQ(pm.getProperty("K"), "2");
}

// Only leading digits count, after optional blanks and sign: "12abc" gives 12, "0x10" gives 0 (no
// hex prefix), and anything past the 32-bit range sticks at INT_MAX or INT_MIN.
TEST(PropertyGetterTest, NumbersUseLeadingDigitsAndClampToThirtyTwoBits) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"12", 12},           {"abc", 0},           {"12abc", 12},
      {"-7", -7},           {"+9", 9},            {"  42", 42},
      {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN}, {"0x10", 0},
  };
  for (const Case& c : cases) {
    PropertyMgr pm;
    pm.putProperty("n", c.text);
    EXPECT_EQ(pm.getIntProperty("n", 5), c.expected) << c.text;
    // The long getter clamps to the same 32-bit range: "-99999999999" gives INT_MIN even though it
    // fits in a long.
    EXPECT_EQ(pm.getLongProperty("n", 5L), static_cast<long>(c.expected)) << c.text;
  }
}

// The default is returned only for a null or missing key; a present value that is not a number
// yields 0, and "2.5x" reads as 2.5 by its leading part.
TEST(PropertyGetterTest, DefaultsApplyOnlyToAbsentOrNullKeys) {
  PropertyMgr pm;
  pm.putProperty("s", "text");
  pm.putProperty("f", "2.5x");
  EXPECT_EQ(pm.getIntProperty("missing", 5), 5);
  EXPECT_EQ(pm.getIntProperty(nullptr, 5), 5);
  EXPECT_EQ(pm.getLongProperty("missing", -1L), -1L);
  EXPECT_EQ(pm.getIntProperty("s", 5), 0);  // not a number: 0, not the default
  EXPECT_DOUBLE_EQ(pm.getFloatProperty("f", 1.0), 2.5);
  EXPECT_DOUBLE_EQ(pm.getFloatProperty("missing", 1.5), 1.5);
  EXPECT_STREQ(pm.getStringProperty("s", "d"), "text");
  EXPECT_STREQ(pm.getStringProperty("missing", "d"), "d");
  EXPECT_STREQ(pm.getStringProperty(nullptr, "d"), "d");
  EXPECT_EQ(pm.getProperty(nullptr), nullptr);
  EXPECT_EQ(pm.getProperty("missing"), nullptr);
}

// Typed puts store formatted text and return false for a null key or value.
TEST(PropertyPutTest, TypedPutsStoreTheirText) {
  PropertyMgr pm;
  EXPECT_TRUE(pm.putIntProperty("i", -42));
  EXPECT_TRUE(pm.putLongProperty("l", LONG_MAX));
  EXPECT_TRUE(pm.putFloatProperty("f", 1.5));
  EXPECT_TRUE(pm.putFloatProperty("big", 1e308));
  EXPECT_FALSE(pm.putIntProperty(nullptr, 1));
  EXPECT_FALSE(pm.putProperty("k", nullptr));
  EXPECT_FALSE(pm.putProperty(nullptr, "v"));
  EXPECT_STREQ(pm.getProperty("i"), "-42");
  EXPECT_STREQ(pm.getProperty("l"), "9223372036854775807");
  // The full text of LONG_MAX is stored, but reading it back through getLongProperty still clamps
  // to INT_MAX.
  EXPECT_EQ(pm.getLongProperty("l", 0), static_cast<long>(INT_MAX));
  // Floats are written with six decimals, so 1.5 becomes "1.500000".
  EXPECT_STREQ(pm.getProperty("f"), "1.500000");
  // 1e308 in that format has 309 integer digits, then '.', then six decimals: 309 + 7 = 316
  // characters, so no truncation to a short buffer.
  EXPECT_EQ(std::string(pm.getProperty("big")).size(), 309u + 7u);
}

// After a replace, a pointer obtained earlier from getProperty must still read the old text, and
// the key stays a single entry.
TEST(PropertyPutTest, ReplacingAValueKeepsTheOldTextReadable) {
  PropertyMgr pm;
  pm.putProperty("k", "first");
  const char* held = pm.getProperty("k");
  pm.putProperty("k", "second");
  EXPECT_STREQ(pm.getProperty("k"), "second");
  EXPECT_STREQ(held, "first");  // a reader's pointer stays valid
  EXPECT_EQ(pm.size(), 1);
}

// Appends "name:key=value" to a shared vector, so the test can check both which listeners were
// called and their order.
class CountingListener : public PropertyListener {
 public:
  explicit CountingListener(std::vector<std::string>* log, const char* name) : log_(log), name_(name) {}
  void propertyChanged(const char* key, const char* value) override {
    log_->push_back(std::string(name_) + ":" + key + "=" + value);
  }

 private:
  std::vector<std::string>* log_;
  const char* name_;
};

// updateProperty stores a new key silently; only changing an existing key notifies, in
// registration order; a null listener is refused.
TEST(PropertyListenerTest, OnlyChangesOfExistingKeysAreReportedInOrder) {
  PropertyMgr pm;
  std::vector<std::string> calls;
  CountingListener first(&calls, "first"), second(&calls, "second");
  EXPECT_FALSE(pm.addPropertyListener(nullptr));
  EXPECT_TRUE(pm.addPropertyListener(&first));
  EXPECT_TRUE(pm.addPropertyListener(&second));
  pm.updateProperty("new", "1");
  EXPECT_TRUE(calls.empty());
  EXPECT_STREQ(pm.getProperty("new"), "1");
  pm.updateProperty("new", "2");
  EXPECT_EQ(calls, (std::vector<std::string>{"first:new=2", "second:new=2"}));
  // After removal, only the second listener sees the next change.
  pm.removePropertyListener(&first);
  calls.clear();
  pm.updateProperty("new", "3");
  EXPECT_EQ(calls, std::vector<std::string>{"second:new=3"});
  // A null key must simply return; no expectation follows it.
  pm.updateProperty(nullptr, "x");
}

// The known-key table has 25 entries; isKnownKey looks a key up there, but loading still stores
// keys that are absent from it.
TEST(PropertyKnownKeysTest, TheFixedListIsConsultedButChangesNothing) {
  EXPECT_EQ(PropertyMgr::numKnownKeys_, 25);
  EXPECT_STREQ(PropertyMgr::knownKeys_[0], "kernel.codebase");
  EXPECT_STREQ(PropertyMgr::knownKeys_[24], "internal.counter.resettime");
  EXPECT_TRUE(PropertyMgr::isKnownKey("internal.url.limit"));
  EXPECT_FALSE(PropertyMgr::isKnownKey("networkagent.pool.size"));
  PropertyMgr pm;
  loadText(pm, "networkagent.pool.size=3\nwhatever.key=x\n");
  EXPECT_EQ(pm.getIntProperty("networkagent.pool.size", 1), 3);
  EXPECT_STREQ(pm.getProperty("whatever.key"), "x");
}

// ---------------------------------------------------------------------------
// Bad input

TEST(PropertyBadInputTest, OverlongLinesAreDroppedWholeAndLaterLinesStillLoad) {
  // 13050 characters is well past the 12999 limit named in the log message below, so the long line
  // must be dropped in full.
  PropertyMgr pm;
  std::string longValue(13050, 'v');
  // The tail of the long line holds "=" and text that must not become a pair.
  std::string content = "before=1\nlong=" + longValue + "tail.key=bad\nafter=2\n" +
                        "edge=" + std::string(PropertyMgr::kMaxLine - 5, 'e') + "\n";
  FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStdout();  // the log, without a log file
  pm.loadFromStream(f);
  std::string err = testing::internal::GetCapturedStdout();
  fclose(f);
  EXPECT_NE(err.find("property line 2 is longer than 12999 characters, ignored"), std::string::npos) << err;
  EXPECT_STREQ(pm.getProperty("before"), "1");
  EXPECT_STREQ(pm.getProperty("after"), "2");
  EXPECT_EQ(pm.getProperty("long"), nullptr);
  EXPECT_EQ(pm.getProperty("tail.key"), nullptr);
  ASSERT_NE(pm.getProperty("edge"), nullptr);  // exactly the longest line read
  EXPECT_EQ(strlen(pm.getProperty("edge")), PropertyMgr::kMaxLine - 5);
  // Only before, after and edge survive: 3 entries.
  EXPECT_EQ(pm.size(), 3);
}

TEST(PropertyBadInputTest, BinaryGarbageAndEqualsRunsLoseNoGoodLines) {
  std::string garbage;
  // A byte sequence from a fixed formula, the same on every run, so any failure can be reproduced.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string content = "good.one=1\n" + garbage + "\n=====\n= = =\n==key==val==\ngood.two = 2\n";
  // The explicit length 14 keeps the embedded NUL and the newline after it; the stored value ends
  // at the NUL, so it is "ab".
  content += std::string("nul.key=ab\0cd\n", 14);
  PropertyMgr pm;
  loadText(pm, content);
  EXPECT_STREQ(pm.getProperty("good.one"), "1");
  EXPECT_STREQ(pm.getProperty("good.two"), "2");
  EXPECT_STREQ(pm.getProperty("key"), "val");
  EXPECT_STREQ(pm.getProperty("nul.key"), "ab");
}

// ---------------------------------------------------------------------------
// Files

class PropertyFileTest : public ::testing::Test {
 protected:
  // Loads with the identity given; returns standard error followed by standard
  // output (where the probe log writes while it has no file).
  std::string load(PropertyMgr& pm, const char* home, const char* node, const char* server, bool* result) {
    // Both streams are captured around the load; the result is standard error followed by standard
    // output.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    *result = pm.loadProperties(home, node, server);
    std::string out = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr() + out;
  }
};

// When both files exist, the node.server file is used, and getFileName reports its full path under
// etc.
TEST_F(PropertyFileTest, TheServersOwnFileComesFirst) {
  TempHome home;
  home.write("etc/datacollector.properties", "which=default\n");
  home.write("etc/n1.s1.datacollector.properties", "which=specific\n");
  PropertyMgr pm;
  bool ok = false;
  std::string err = load(pm, home.c_str(), "n1", "s1", &ok);
  EXPECT_TRUE(ok);
  EXPECT_STREQ(pm.getProperty("which"), "specific");
  EXPECT_EQ(std::string(pm.getFileName()), home.path() + "/etc/n1.s1.datacollector.properties");
  EXPECT_NE(err.find("INFO: Using property file " + home.path()), std::string::npos) << err;
}

// For each identity the default file is used: a missing specific file, an empty node or server
// name, or "../up" as the node; the detailed message is checked only for the n1/s1 row.
TEST_F(PropertyFileTest, FallsBackToTheDefaultFile) {
  TempHome home;
  home.write("etc/datacollector.properties", "which=default\n");
  struct Case {
    const char* node;
    const char* server;
  } cases[] = {{"n1", "s1"}, {"", "s1"}, {"n1", ""}, {"../up", "s1"}};
  for (const Case& c : cases) {
    PropertyMgr pm;
    bool ok = false;
    std::string said = load(pm, home.c_str(), c.node, c.server, &ok);
    EXPECT_TRUE(ok) << c.node;
    if (std::string(c.node) == "n1" && std::string(c.server) == "s1") {
      // One line naming the file looked for and the defaults used instead.
      EXPECT_NE(said.find("Property file " + home.path() + "/etc/n1.s1.datacollector.properties not found; the "
                          "defaults in " + home.path() + "/etc/datacollector.properties are in use"),
                std::string::npos)
          << said;
    }
    EXPECT_STREQ(pm.getProperty("which"), "default") << c.node;
    EXPECT_EQ(std::string(pm.getFileName()), home.path() + "/etc/datacollector.properties") << c.node;
  }
}

// With neither file present, loadProperties returns false, nothing is stored, and typed getters
// return the caller's default.
TEST_F(PropertyFileTest, NoFileOrNoHomeLeavesEveryGetterOnItsDefault) {
  TempHome home;
  PropertyMgr pm;
  bool ok = true;
  std::string err = load(pm, home.c_str(), "n", "s", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("WARNING: Property file " + home.path() + "/etc/n.s.datacollector.properties not found, nor " +
                     home.path() + "/etc/datacollector.properties; built-in defaults are in use"),
            std::string::npos)
      << err;
  EXPECT_EQ(pm.getIntProperty("eventagent.pool.size", 1), 1);
  EXPECT_EQ(pm.size(), 0);

  // The same manager is reused: a null home fails before any path is built and logs its own
  // message.
  err = load(pm, nullptr, "n", "s", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("[AM]: am.home not found, failed to initialize the Property Manager...\n"),
            std::string::npos);
}

TEST_F(PropertyFileTest, OverlongPathsAreRefusedNotCut) {
  TempHome home;
  home.write("etc/datacollector.properties", "which=default\n");
  PropertyMgr pm;
  bool ok = true;
  // The server's own path would not fit: the default file is used instead.
  std::string longName(PATH_MAX, 'n');
  load(pm, home.c_str(), longName.c_str(), "s", &ok);
  EXPECT_TRUE(ok);
  EXPECT_STREQ(pm.getProperty("which"), "default");
  // The installation directory itself is too long: nothing is opened.
  PropertyMgr pm2;
  std::string longHome(PATH_MAX + 10, 'h');
  load(pm2, longHome.c_str(), "n", "s", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(pm2.size(), 0);
}

// The identity must be set before the first getInstance, because the singleton loads its file from
// it; it is cleared right after so later tests do not inherit it.
TEST_F(PropertyFileTest, TheSingletonLoadsWithTheProbeManagersIdentity) {
  TempHome home;
  home.write("etc/nodeA.srvB.datacollector.properties", "eventagent.pool.size=4\n");
  ProbeMgr::setIdentityForTest(home.c_str(), "nodeA", "srvB");
  testing::internal::CaptureStderr();
  PropertyMgr* pm = PropertyMgr::getInstance();
  testing::internal::GetCapturedStderr();
  ProbeMgr::setIdentityForTest("", "", "");
  ASSERT_NE(pm, nullptr);
  // getInstance publishes the instance in gPropertyMgr and returns the same pointer on later
  // calls; destroy clears it again.
  EXPECT_EQ(pm, gPropertyMgr);
  EXPECT_EQ(PropertyMgr::getInstance(), pm);
  EXPECT_EQ(pm->getIntProperty("eventagent.pool.size", 1), 4);
  testing::internal::CaptureStdout();
  pm->start();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("PropertyMgr started."), std::string::npos);
  PropertyMgr::destroy();
  EXPECT_EQ(gPropertyMgr, nullptr);
}

// A key with a non-ASCII byte is its own key (never the ASCII key without it),
// and every key that is not a setting gets one warning naming the nearest one.
TEST_F(PropertyFileTest, UnknownKeysAreWarnedOnceWithTheNearestKnownKey) {
  TempHome home;
  home.write("etc/datacollector.properties",
             "internal.memory.limit\xC3\xA9=4\n"
             "internal.memory.limt=5\n"
             "internal.memory.limt=6\n"
             "networkagent.pool.sise=2\n"
             "internal.url.limit=700\n");
  PropertyMgr pm;
  bool ok = false;
  std::string said = load(pm, home.c_str(), "", "", &ok);
  ASSERT_TRUE(ok);
  // The key with the extra UTF-8 bytes is a different key, so internal.memory.limit keeps the
  // default 60.
  EXPECT_EQ(pm.getLongProperty("internal.memory.limit", 60), 60);
  EXPECT_EQ(pm.getLongProperty("internal.url.limit", 1000), 700);
  struct Case {
    std::string key;
    const char* nearest;
  } cases[] = {
      {"internal.memory.limit\xC3\xA9 (line 1)", "internal.memory.limit"},
      {"internal.memory.limt (line 2)", "internal.memory.limit"},
      {"networkagent.pool.sise (line 4)", "networkagent.pool.size"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(said.find("WARNING: property " + c.key + " is not a setting of this probe and is ignored; the "
                        "nearest known key is " + c.nearest + " \n"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(said.find("internal.memory.limt (line 3)"), std::string::npos) << said;  // once per key
  // A known key such as internal.url.limit is never warned about.
  EXPECT_EQ(said.find("property internal.url.limit"), std::string::npos) << said;
}

// A file over the 4 MiB bound says so, not "not found".
TEST_F(PropertyFileTest, AnOversizedFileGetsItsOwnMessage) {
  TempHome home;
  // 23 bytes of setting plus 4 MiB of '#' plus a newline puts the file just over the 4 MiB bound.
  std::string big = "internal.url.limit=700\n" + std::string(4 * 1024 * 1024, '#') + "\n";
  home.write("etc/n1.s1.datacollector.properties", big);
  home.write("etc/datacollector.properties", "which=default\n");
  PropertyMgr pm;
  bool ok = false;
  std::string said = load(pm, home.c_str(), "n1", "s1", &ok);
  EXPECT_TRUE(ok);
  EXPECT_STREQ(pm.getProperty("which"), "default");
  // An oversized file is rejected whole: not even its first line is loaded.
  EXPECT_EQ(pm.getProperty("internal.url.limit"), nullptr);
  EXPECT_NE(said.find("Property file " + home.path() + "/etc/n1.s1.datacollector.properties is larger than 4 MiB "
                      "and is ignored; the defaults in"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("not found"), std::string::npos) << said;

  // When the oversized file is the default one, there is nothing to fall back to, so the load
  // returns false.
  TempHome home2;
  home2.write("etc/datacollector.properties", big);
  PropertyMgr pm2;
  said = load(pm2, home2.c_str(), "", "", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(said.find("WARNING: Property file " + home2.path() + "/etc/datacollector.properties is larger than 4 "
                      "MiB and is ignored; built-in defaults are in use"),
            std::string::npos)
      << said;
}

// Only "yes" turns SQL text logging on; absent, "NO" and "maybe" all leave it off.
TEST(PropertyLogSettingsTest, TheLogTakesItsSettingsFromTheManager) {
  struct Case {
    const char* value;
    bool sqlLogged;
  } cases[] = {{nullptr, false}, {"NO", false}, {"yes", true}, {"maybe", false}};
  for (const Case& c : cases) {
    PropertyMgr pm;
    if (c.value != nullptr) pm.putProperty("internal.log.sql.text", c.value);
    // applyLogSettings writes into ProbeLog's process-wide state, which is why that state is
    // restored at the end of the test.
    pm.applyLogSettings();
    EXPECT_EQ(ProbeLog::isSqlTextLogged(), c.sqlLogged) << (c.value != nullptr ? c.value : "absent");
  }
  // A size outside its range keeps the default (one warning) and still applies.
  PropertyMgr pm;
  // 0 is outside the 1 to 1024 MiB range, so it is refused with a single warning that names the
  // default of 10.
  pm.putProperty("internal.log.file.size", "0");
  pm.putProperty("internal.log.file.count", "2");
  testing::internal::CaptureStdout();
  pm.applyLogSettings();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("setting internal.log.file.size=0 is not valid (valid: 1 to 1024 MiB), using the default 10"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("log rotation of"), std::string::npos) << out;
  // Restores the process-wide log settings so later tests start from the defaults.
  ProbeLog::setRotation(ProbeLog::kDefaultMaxFileBytes, ProbeLog::kDefaultKeptFiles);
  ProbeLog::setSqlTextLogged(false);
}

}  // namespace
