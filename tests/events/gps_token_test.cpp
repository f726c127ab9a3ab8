// Correlation tokens: region set-up, the counter file (creation, corrupt
// content, atomic replacement, links) and token issuing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/property_mgr.h"
#include "core/probe_mgr.h"
#include "events/gps_token_utils.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::LogCapture;

namespace {

class GpsTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-gps-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(mkdir((home_ + "/etc").c_str(), 0755), 0);
    ProbeMgr::setIdentityForTest(home_.c_str(), "node1", "server1");
    PropertyMgr::getInstance()->putProperty("gps.cushion", "200");
    GPSTokenUtils::resetForTest();
  }
  void TearDown() override {
    GPSTokenUtils::resetForTest();
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string counterPath() const { return home_ + "/etc/node1.server1.orvelaGpsCounter.txt"; }
  std::string readCounter() const {
    std::ifstream in(counterPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeCounter(const std::string& text) const {
    std::ofstream out(counterPath(), std::ios::trunc);
    out << text;
  }
  ino_t counterInode() const {
    struct stat st;
    return lstat(counterPath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> etcEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir((home_ + "/etc").c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string home_;
};

}  // namespace

TEST_F(GpsTokenTest, RegionMaskSetsRegionAndCounterBits) {
  struct Case {
    const char* mask;
    uint32_t region;
    uint32_t counterMask;
  };
  const Case cases[] = {
      {"11", 0xC0000000u, 0x3FFFFFFFu},
      {"", 0x00000000u, 0xFFFFFFFFu},
      {"0101", 0x50000000u, 0x0FFFFFFFu},
      {"0000000000000000000000000000001", 0x00000002u, 0x00000001u},  // 31 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    GPSTokenUtils::resetForTest();
    unlink(counterPath().c_str());
    ASSERT_TRUE(GPSTokenUtils::setUpGps(c.mask));
    EXPECT_EQ(GPSTokenUtils::getRegionId(), c.region);
    EXPECT_EQ(GPSTokenUtils::getGpsMask(), c.counterMask);
    EXPECT_EQ(GPSTokenUtils::getToken(), c.region);  // fresh file: counter 0
  }
}

TEST_F(GpsTokenTest, MasksWithNoCounterBitLeftAreRefused) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  LogCapture log;
  EXPECT_FALSE(GPSTokenUtils::setUpGps(std::string(32, '1').c_str()));
  EXPECT_FALSE(GPSTokenUtils::setUpGps(std::string(40, '0').c_str()));
  EXPECT_FALSE(GPSTokenUtils::setUpGps(nullptr));
  EXPECT_NE(log.text().find("refused"), std::string::npos);
  EXPECT_EQ(GPSTokenUtils::getRegionId(), 0x80000000u);  // state unchanged
  EXPECT_EQ(GPSTokenUtils::getGpsMask(), 0x7FFFFFFFu);
}

TEST_F(GpsTokenTest, SetUpAgainAddsRegionBits) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  ASSERT_TRUE(GPSTokenUtils::setUpGps("01"));
  EXPECT_EQ(GPSTokenUtils::getRegionId(), 0xC0000000u);
  EXPECT_EQ(GPSTokenUtils::getGpsMask(), 0x3FFFFFFFu);
}

TEST_F(GpsTokenTest, MissingFileIsCreatedWithZeroAsAPrivateFile) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("11"));
  EXPECT_EQ(readCounter(), "0");
  EXPECT_EQ(GPSTokenUtils::getCounterFile(), counterPath());
  struct stat st;
  ASSERT_EQ(stat(counterPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GPSTokenUtils::peekCurrentToken(), 0xC0000000u);
}

TEST_F(GpsTokenTest, SavedMarkAdvancesOneCushionAtATime) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps(""));
  EXPECT_EQ(GPSTokenUtils::getToken(), 0u);
  EXPECT_EQ(readCounter(), "200");
  ino_t inode = counterInode();
  for (uint32_t t = 1; t < 200; ++t) {
    EXPECT_EQ(GPSTokenUtils::getToken(), t);
    GPSTokenUtils::saveGPSToken(t);  // already covered
  }
  EXPECT_EQ(readCounter(), "200");
  EXPECT_EQ(counterInode(), inode);  // not rewritten
  GPSTokenUtils::saveGPSToken(0);
  EXPECT_EQ(counterInode(), inode);
  EXPECT_EQ(GPSTokenUtils::getToken(), 200u);
  EXPECT_EQ(readCounter(), "400");
  // Replaced by a rename, and no temporary file is left behind.
  EXPECT_NE(counterInode(), inode);
  EXPECT_EQ(etcEntries(), std::vector<std::string>{"node1.server1.orvelaGpsCounter.txt"});
}

// Tokens that arrive from callers and are carried into an invoke are saved by
// the encoder like this probe's own: they must not move the mark (each move
// rewrites and syncs the file and pushes the counter on).
TEST_F(GpsTokenTest, TokensNotIssuedHereNeverMoveTheSavedMark) {
  writeCounter("1000");
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));  // region 0x80000000
  uint32_t issued[3];
  for (uint32_t& t : issued) t = GPSTokenUtils::getToken();
  ASSERT_EQ(issued[0], 0x80000000u | 1000u);
  ASSERT_EQ(readCounter(), "1200");
  ino_t inode = counterInode();
  const uint32_t foreign[] = {
      0x00000000u | 5000u,   // another region
      0x7FFFFFFFu,           // another region, top counter value
      0x80000000u | 1003u,   // this region, next value not issued yet
      0x80000000u | 1200u,   // this region, at the mark
      0x80000000u | 90000u,  // this region, far ahead
      0x80000000u | 999u,    // this region, before this run
      0xFFFFFFFFu,
  };
  for (int round = 0; round < 50; ++round) {
    for (uint32_t t : foreign) {
      EXPECT_FALSE(GPSTokenUtils::wasIssuedHere(t)) << std::hex << t;
      GPSTokenUtils::saveGPSToken(t);
    }
  }
  for (uint32_t t : issued) {
    EXPECT_TRUE(GPSTokenUtils::wasIssuedHere(t)) << std::hex << t;
    GPSTokenUtils::saveGPSToken(t);
  }
  EXPECT_EQ(readCounter(), "1200");
  EXPECT_EQ(counterInode(), inode);
  EXPECT_EQ(GPSTokenUtils::getLastToken(), 0x80000000u | 1200u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000000u | 1003u);  // the counter did not run away
}

// A counter file that is there but cannot be read leaves the counter unknown:
// tokens stop (never a restart at 0 that repeats earlier runs' tokens), the
// thing in the file's place is left alone, and set-up does not block.
TEST_F(GpsTokenTest, ExistingUnreadableCounterFileStopsTokenIssue) {
  struct Case {
    const char* what;
    int (*make)(const char* path);
  } cases[] = {
      {"directory", [](const char* p) { return mkdir(p, 0755); }},
      {"FIFO", [](const char* p) { return mkfifo(p, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GPSTokenUtils::resetForTest();
    std::string cmd = "rm -rf '" + counterPath() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(c.make(counterPath().c_str()), 0);
    LogCapture log;
    ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
    EXPECT_TRUE(GPSTokenUtils::isIssueStopped());
    EXPECT_NE(log.text().find("exists but cannot be read; no correlation tokens are issued"), std::string::npos)
        << log.text();
    EXPECT_EQ(GPSTokenUtils::getToken(), GPSTokenUtils::kNoToken);
    EXPECT_EQ(GPSTokenUtils::getToken(), GPSTokenUtils::kNoToken);
    GPSTokenUtils::saveGPSToken(0x80000000u | 7u);
    struct stat st;
    ASSERT_EQ(lstat(counterPath().c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
  // A readable file again: issuing resumes from it.
  GPSTokenUtils::resetForTest();
  std::string cmd = "rm -rf '" + counterPath() + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  writeCounter("70");
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_FALSE(GPSTokenUtils::isIssueStopped());
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000000u | 70u);
}

TEST_F(GpsTokenTest, CushionOutsideItsRangeFallsBackToTheDefault) {
  struct Case {
    const char* value;
    uint32_t used;
    bool logged;
  } cases[] = {{"0", 200, true},   {"-1", 200, true},  {"-2147483648", 200, true}, {"1000001", 200, true},
               {"1", 1, false},    {"500", 500, false}, {"1000000", 1000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    GPSTokenUtils::resetForTest();
    PropertyMgr::getInstance()->putProperty("gps.cushion", c.value);
    LogCapture log;
    ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
    EXPECT_EQ(GPSTokenUtils::getGpsCushion(), c.used);
    // The settings getter reports a value outside the range (naming key and value).
    const std::string text = log.text();
    EXPECT_EQ(text.find(std::string("gps.cushion=") + c.value) != std::string::npos, c.logged) << text;
    // The first token moves the mark a whole cushion past it.
    uint32_t first = GPSTokenUtils::getToken();
    EXPECT_EQ(GPSTokenUtils::getLastToken(), first + c.used);
  }
}

TEST_F(GpsTokenTest, CounterFileContentIsReadBack) {
  struct Case {
    const char* content;
    uint32_t counter;
    bool warned;
  };
  const Case cases[] = {{"1234", 1234, false}, {"  42\n", 42, false},   {"4294967295", 4294967295u, false},
                        {"", 0, true},         {"abc", 0, true},        {"-5", 0, true},
                        {"12x", 0, true},      {"4294967296", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    GPSTokenUtils::resetForTest();
    writeCounter(c.content);
    LogCapture log;
    ASSERT_TRUE(GPSTokenUtils::setUpGps(""));
    EXPECT_EQ(GPSTokenUtils::getGpsCounter(), c.counter);
    EXPECT_EQ(GPSTokenUtils::peekCurrentToken(), c.counter);
    EXPECT_EQ(log.text().find("holds no counter value") != std::string::npos, c.warned);
  }
}

TEST_F(GpsTokenTest, CounterWrapsWithinItsBitsAndKeepsTheRegion) {
  writeCounter("2147483646");  // 0x7FFFFFFE
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_EQ(GPSTokenUtils::getToken(), 0xFFFFFFFEu);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0xFFFFFFFFu);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000000u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000001u);
}

TEST_F(GpsTokenTest, TokensBeforeSetUpArePlainCounterValues) {
  EXPECT_EQ(GPSTokenUtils::getToken(), 0u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 1u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 2u);
}

// Tokens handed out are covered by the saved mark even when none of them was
// encoded, so a restarted probe never issues one of them again.
TEST_F(GpsTokenTest, RestartResumesPastEveryIssuedToken) {
  writeCounter("1000");
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  uint32_t last = 0;
  for (int i = 0; i < 450; ++i) last = GPSTokenUtils::getToken();
  EXPECT_EQ(last, 0x80000000u | 1449u);
  GPSTokenUtils::resetForTest();  // the process ends
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  uint32_t first = GPSTokenUtils::getToken();
  EXPECT_GT(first & 0x7FFFFFFFu, last & 0x7FFFFFFFu);
  EXPECT_EQ(first & 0x80000000u, 0x80000000u);
}

TEST_F(GpsTokenTest, CounterFileLinkIsReplacedNotFollowed) {
  std::string victim = home_ + "/victim.txt";
  {
    std::ofstream out(victim);
    out << "keep";
  }
  ASSERT_EQ(symlink(victim.c_str(), counterPath().c_str()), 0);
  ASSERT_TRUE(GPSTokenUtils::setUpGps(""));
  GPSTokenUtils::getToken();  // moves the mark: the file is written
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  struct stat st;
  ASSERT_EQ(lstat(counterPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readCounter(), "200");
}

TEST_F(GpsTokenTest, UnwritableDirectoryLeavesTokenStateAlone) {
  std::string cmd = "rm -rf '" + home_ + "/etc'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  LogCapture log;
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_NE(log.text().find("GPSTokenUtils In initGpsCounter(), counterFp = NULL for writing"), std::string::npos);
  EXPECT_EQ(GPSTokenUtils::peekCurrentToken(), 0u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0u);  // issuing goes on
}

TEST_F(GpsTokenTest, UnsafeServerNameBuildsNoPath) {
  ProbeMgr::setIdentityForTest(home_.c_str(), "node1", "../escape");
  LogCapture log;
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_STREQ(GPSTokenUtils::getCounterFile(), "");
  EXPECT_NE(log.text().find("unusable for the counter file"), std::string::npos);
}

TEST_F(GpsTokenTest, ConcurrentIssuingGivesUniqueTokens) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  constexpr int kThreads = 6;
  constexpr int kPer = 2000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &got] {
      for (int i = 0; i < kPer; ++i) got[t].push_back(GPSTokenUtils::getToken());
    });
  }
  for (auto& th : ts) th.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));
  // The saved mark is ahead of every issued counter value.
  uint32_t saved = static_cast<uint32_t>(std::stoul(readCounter()));
  EXPECT_GT(saved, (*all.rbegin()) & 0x7FFFFFFFu);
}
