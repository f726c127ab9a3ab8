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
#include "tests/threads/threads_test_support.h"

using threadstest::LogCapture;

namespace {

// Each test gets a fresh temporary home with an etc directory, the identity node1/server1 and a
// gps.cushion of 200, so the counter file path and the size of a save step are the same in every
// test.
class GpsTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-gps-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(mkdir((home_ + "/etc").c_str(), 0755), 0);
    ProbeMgr::setIdentityForTest(home_.c_str(), "node1", "server1");
    PropertyMgr::getInstance()->putProperty("gps.cushion", "200");
    // The token state is reset after the identity and the cushion are set, so nothing is carried
    // over from an earlier test.
    GPSTokenUtils::resetForTest();
  }
  void TearDown() override {
    GPSTokenUtils::resetForTest();
    // The path is quoted for the shell; a name from the mkdtemp template holds no quote character.
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // The file name joins the node and server names given to setIdentityForTest.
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
    // lstat rather than stat, so a symlink at the counter path reports its own inode; 0 means
    // nothing is there.
    return lstat(counterPath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> etcEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir((home_ + "/etc").c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // readdir also lists . and ..; skipping them leaves only the files written under etc.
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string home_;
};

}  // namespace

// Each mask character sets one region bit from the top bit down, and the counter keeps the bits
// below them. "0101" gives region 0x50000000 and counter mask 0x0FFFFFFF, while a 31-character
// mask leaves a single counter bit.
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
    // Resetting and deleting the counter file for each case makes every setUpGps start from
    // counter 0.
    unlink(counterPath().c_str());
    ASSERT_TRUE(GPSTokenUtils::setUpGps(c.mask));
    EXPECT_EQ(GPSTokenUtils::getRegionId(), c.region);
    EXPECT_EQ(GPSTokenUtils::getGpsMask(), c.counterMask);
    // The first token is the region ORed with counter 0, which is the region itself.
    EXPECT_EQ(GPSTokenUtils::getToken(), c.region);  // fresh file: counter 0
  }
}

TEST_F(GpsTokenTest, MasksWithNoCounterBitLeftAreRefused) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  LogCapture log;
  // A 32-character mask leaves no counter bit, so it is refused whatever its digits; null is
  // refused as well. The earlier "1" set-up must come through all three refusals unchanged.
  EXPECT_FALSE(GPSTokenUtils::setUpGps(std::string(32, '1').c_str()));
  EXPECT_FALSE(GPSTokenUtils::setUpGps(std::string(40, '0').c_str()));
  EXPECT_FALSE(GPSTokenUtils::setUpGps(nullptr));
  EXPECT_NE(log.text().find("refused"), std::string::npos);
  EXPECT_EQ(GPSTokenUtils::getRegionId(), 0x80000000u);  // state unchanged
  EXPECT_EQ(GPSTokenUtils::getGpsMask(), 0x7FFFFFFFu);
}

TEST_F(GpsTokenTest, SetUpAgainAddsRegionBits) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  // The second set-up adds its bit to the one already set: 0x80000000 | 0x40000000 = 0xC0000000,
  // and with two region bits the counter mask shrinks to 0x3FFFFFFF.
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
  // Only the permission bits are compared; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GPSTokenUtils::peekCurrentToken(), 0xC0000000u);
}

// With cushion 200, saving token 1 moves the mark to 200. Tokens 2 to 200, and 0, lie under that
// mark and leave the file untouched, with the same inode. Token 201 passes it and moves the mark
// one cushion on, to 400.
TEST_F(GpsTokenTest, SavedMarkAdvancesOneCushionAtATime) {
  ASSERT_TRUE(GPSTokenUtils::setUpGps(""));
  GPSTokenUtils::saveGPSToken(1);
  EXPECT_EQ(readCounter(), "200");
  ino_t inode = counterInode();
  for (uint32_t t = 2; t <= 200; ++t) GPSTokenUtils::saveGPSToken(t);
  EXPECT_EQ(readCounter(), "200");
  EXPECT_EQ(counterInode(), inode);  // not rewritten
  GPSTokenUtils::saveGPSToken(0);
  EXPECT_EQ(counterInode(), inode);
  GPSTokenUtils::saveGPSToken(201);
  EXPECT_EQ(readCounter(), "400");
  // Replaced by a rename, and no temporary file is left behind.
  EXPECT_NE(counterInode(), inode);
  // Only the counter file is left in etc, so the replacement left no temporary file behind.
  EXPECT_EQ(etcEntries(), std::vector<std::string>{"node1.server1.orvelaGpsCounter.txt"});
}

TEST_F(GpsTokenTest, CounterFileContentIsReadBack) {
  struct Case {
    const char* content;
    uint32_t counter;
    bool warned;
  };
  // Accepted content is a decimal value up to 4294967295, with surrounding whitespace allowed. An
  // empty file, letters, a sign, trailing junk or 4294967296 all read as 0 and log a warning.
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
  // Counter 0x7FFFFFFE under a one-bit region gives the tokens 0xFFFFFFFE and 0xFFFFFFFF; then the
  // counter wraps to 0 within its 31 bits while the region bit stays set.
  writeCounter("2147483646");  // 0x7FFFFFFE
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_EQ(GPSTokenUtils::getToken(), 0xFFFFFFFEu);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0xFFFFFFFFu);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000000u);
  EXPECT_EQ(GPSTokenUtils::getToken(), 0x80000001u);
}

TEST_F(GpsTokenTest, TokensBeforeSetUpArePlainCounterValues) {
  // Before setUpGps there is no region, so the tokens are the bare counter starting at 0.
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
  // The counter starts at 1000, so the 450th token is counter 1449 with the region bit set.
  EXPECT_EQ(last, 0x80000000u | 1449u);
  GPSTokenUtils::resetForTest();  // the process ends
  // No saveGPSToken call is made here, so the mark read back by this set-up can only have been
  // moved past 1449 by the getToken calls.
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  uint32_t first = GPSTokenUtils::getToken();
  EXPECT_GT(first & 0x7FFFFFFFu, last & 0x7FFFFFFFu);
  EXPECT_EQ(first & 0x80000000u, 0x80000000u);
}

// A symlink at the counter path points to a file outside etc. Saving must replace the link with a
// regular file that holds 200, and must leave the target's "keep" as it is.
TEST_F(GpsTokenTest, CounterFileLinkIsReplacedNotFollowed) {
  std::string victim = home_ + "/victim.txt";
  {
    std::ofstream out(victim);
    out << "keep";
  }
  ASSERT_EQ(symlink(victim.c_str(), counterPath().c_str()), 0);
  ASSERT_TRUE(GPSTokenUtils::setUpGps(""));
  GPSTokenUtils::saveGPSToken(5);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  struct stat st;
  ASSERT_EQ(lstat(counterPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readCounter(), "200");
}

// Without etc the counter file cannot be created. setUpGps still succeeds, the current token stays
// 0, and getToken goes on issuing from 0.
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
  // A server name containing .. is refused for the file name, so no counter path is built and
  // getCounterFile() returns an empty string.
  ProbeMgr::setIdentityForTest(home_.c_str(), "node1", "../escape");
  LogCapture log;
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  EXPECT_STREQ(GPSTokenUtils::getCounterFile(), "");
  EXPECT_NE(log.text().find("unusable for the counter file"), std::string::npos);
}

// 6 threads times 2000 tokens makes 12000 calls. The set must end up with 12000 members, so no two
// calls got the same token.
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
