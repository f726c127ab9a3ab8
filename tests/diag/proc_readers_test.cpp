// The /proc readers against fixture trees: a current kernel, a 2.4 kernel, files
// cut short, binary junk, unexpected units, over-long lines and a missing tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "base/probe_log.h"
#include "diag/os_linux.h"

using namespace orv;

namespace {

// setProcSelfPidForTest makes the readers use this pid, so each fixture tree keeps its per-process
// files under /4242.
const int kFixturePid = 4242;

std::string fixture(const char* set) { return std::string(ORV_DIAG_FIXTURES) + "/" + set; }

class ProcFixture : public ::testing::Test {
 protected:
  // use() changes process-wide state, the /proc root and the pid. TearDown resets both, so tests
  // without the fixture see the real /proc.
  void use(const char* set) {
    setProcRoot(fixture(set).c_str());
    setProcSelfPidForTest(kFixturePid);
  }
  void TearDown() override {
    setProcRoot(nullptr);
    setProcSelfPidForTest(0);
  }
};

struct ReaderCase {
  const char* set;
  int cpuMHz;
  uint64_t vmBytes;
  uint64_t pageIn;
  uint64_t diskSpace;
  uint64_t diskIO;
  uint64_t networkMB;
  // This field counts jiffies; the test turns it into nanoseconds using the clock tick rate.
  int64_t platformTicks;  // busy jiffies of the first stat line
};

// Every reader on every tree: good values where the file says so, 0 otherwise.
const ReaderCase kReaderCases[] = {
    // cpuinfo is far longer than 1 KiB; VmSize is 8 GiB (past 32 bits).
    {"good", 2499, 8ull << 30, 7654321, 209779695, 0, 4003, 10132153 + 290696 + 3084719},
    {"old24", 997, 0, 5000, 39086176, 650, 4, 1000 + 20 + 300},
    {"truncated", 0, 0, 0, 0, 0, 0, 0},
    {"garbage", 0, 0, 0, 0, 0, 0, 0},
    {"units", 0, 0, 0, 0, 0, 0, 0},
    {"longline", 0, 1024ull << 10, 0, 0, 0, 2, 0},
    {"does-not-exist", 0, 0, 0, 0, 0, 0, 0},
};

TEST_F(ProcFixture, ReadersGiveTheFileFiguresOrZero) {
  int tck = getClockTicksPerSecond();
  ASSERT_GT(tck, 0);
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.set);
    use(c.set);
    EXPECT_EQ(readCpuSpeedMHz(), c.cpuMHz);
    EXPECT_EQ(getProcessVM(), c.vmBytes);
    EXPECT_EQ(getPageInCount(), c.pageIn);
    EXPECT_EQ(getDiskSpace(), c.diskSpace);
    // getDiskIO may print, so its standard output is captured and dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(getDiskIO(), c.diskIO);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(getNetworkIO(), c.networkMB);
    // Starting at -1 shows that the reader really wrote 0 for the trees that have no stat figures.
    int64_t ns = -1;
    getPlatformCPUTime(&ns);
    // For "good", 10132153 + 290696 + 3084719 = 13507568 jiffies; at 100 ticks per second that is
    // 135075680000000 ns.
    EXPECT_EQ(ns, c.platformTicks * 1000000000LL / tck);
  }
}

// (debug lines of the probe log, which writes to standard output while it has no file)
TEST_F(ProcFixture, DiskLinesOfOldKernelsArePrinted) {
  use("old24");
  ProbeLog::setLogLevel(ProbeLog::kDebug);
  testing::internal::CaptureStdout();
  getDiskIO();
  std::string out = testing::internal::GetCapturedStdout();
  // The level is reset to kInfo rather than to its previous value.
  ProbeLog::setLogLevel(ProbeLog::kInfo);
  EXPECT_NE(out.find("disk_rblk= 10 20 30 40"), std::string::npos) << out;
  EXPECT_NE(out.find("disk_wblk= 1 2 3 4"), std::string::npos) << out;
  EXPECT_NE(out.find("disk_io= 100 1200 800 "), std::string::npos) << out;
  EXPECT_NE(out.find("disk_io= 50 600 400 "), std::string::npos) << out;
}

TEST_F(ProcFixture, CommandLineIsSplitAtNulBytes) {
  struct Case {
    const char* set;
    std::vector<std::string> args;
    bool present;
  };
  const Case cases[] = {
      {"good", {"/usr/bin/java", "-Xmx512m", "-Dam.home=/opt/orvela", "-Dweblogic.Name=server 1", "Main"}, true},
      // The last argument lost its terminator: it is kept, terminated.
      {"truncated", {"/usr/bin/java", "-Xmx512m", "-Dam.ho"}, true},
      {"garbage", {}, true},
      {"does-not-exist", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    use(c.set);
    // argc starts at a nonsense value, so the missing-tree case shows that it is set to 0.
    int argc = 12345;
    testing::internal::CaptureStdout();
    char** argv = getCommandLineArgs(argc);
    testing::internal::GetCapturedStdout();
    if (!c.present) {
      EXPECT_EQ(argv, nullptr);
      EXPECT_EQ(argc, 0);
      continue;
    }
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, static_cast<int>(c.args.size()));
    for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.args[i]);
    // The returned array ends with a null entry and is released with freeCommandLineArgs.
    EXPECT_EQ(argv[argc], nullptr);
    freeCommandLineArgs(argv);
  }
}

TEST_F(ProcFixture, CommandLinePrintsWhereItWasRead) {
  use("good");
  int argc = 0;
  ProbeLog::setLogLevel(ProbeLog::kDebug);
  testing::internal::CaptureStdout();
  char** argv = getCommandLineArgs(argc);
  std::string out = testing::internal::GetCapturedStdout();
  ProbeLog::setLogLevel(ProbeLog::kInfo);
  freeCommandLineArgs(argv);
  // The path is built from the fixture root and the test pid.
  EXPECT_NE(out.find("Reading cmd params done, " + fixture("good") + "/4242/cmdline \n"), std::string::npos) << out;
}

TEST(ProcReal, OwnCommandLineAndVirtualSize) {
  int argc = 0;
  testing::internal::CaptureStdout();
  char** argv = getCommandLineArgs(argc);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(argv, nullptr);
  ASSERT_GE(argc, 1);
  // The real command line must name this test binary.
  EXPECT_NE(std::string(argv[0]).find("diag_tests"), std::string::npos) << argv[0];
  freeCommandLineArgs(argv);
  EXPECT_GT(getProcessVM(), 0u);
  EXPECT_EQ(getProcessId(), static_cast<int>(getpid()));
}

TEST(ProcReal, SystemFacts) {
  EXPECT_EQ(getPlatformId(), 3);
  EXPECT_GE(getNumberOfProcessors(), 1);
  EXPECT_GE(getNumberOfProcessorsOnline(), 1);
  EXPECT_GT(getTotalBytesOfMemory(), 0);
  EXPECT_EQ(getTotalBytesOfMemory(), static_cast<int64_t>(sysconf(_SC_PAGESIZE)) * sysconf(_SC_PHYS_PAGES));
  EXPECT_GT(getPageSize(), 0);
  EXPECT_GE(getCPUSpeed(), 0);
}

TEST_F(ProcFixture, CpuSpeedIsReadOnceAndKept) {
  // getCPUSpeed keeps the first value it reads, so the cache is reset before and after, keeping
  // other tests from seeing this tree's figure.
  resetSystemInformationForTest();
  use("good");
  EXPECT_EQ(getCPUSpeed(), 2499);
  use("units");  // no MHz line any more: the fact stays as read
  EXPECT_EQ(getCPUSpeed(), 2499);
  resetSystemInformationForTest();
}

TEST(PagingRate, BytesPerSecondOverTheInterval) {
  struct Case {
    uint64_t c1, c2;
    long page;
    int ms;
    uint64_t want;
  };
  const Case cases[] = {
      {100, 110, 4096, 2000, 20480},
      {100, 110, 4096, 1000, 40960},
      {100, 110, 4096, 500, 81920},  // under a second still gives a rate
      {110, 100, 4096, 1000, 0},     // the counter went backwards
      {100, 110, 4096, 0, 0},
      {100, 110, 4096, -5, 0},
      {100, 110, 0, 1000, 0},
      {0, UINT64_MAX, 4096, 1, UINT64_MAX},  // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c1 << "->" << c.c2 << " over " << c.ms);
    // The rate is (c2 − c1) × page × 1000 / ms: 10 × 4096 × 1000 / 2000 = 20480. Any zero or
    // negative input, or a counter that fell, gives 0.
    EXPECT_EQ(pagingRateBytesPerSecond(c.c1, c.c2, c.page, c.ms), c.want);
  }
}

TEST(ProcRoot, PathsAreBoundedAndRootIsRestored) {
  char small[16];
  // "/proc/a-rather-long-name" is 24 characters, too long for 16 bytes, so the call fails and
  // leaves an empty string.
  EXPECT_FALSE(formatProcPath(small, sizeof small, "a-rather-long-name"));
  EXPECT_STREQ(small, "");
  char buf[64];
  EXPECT_TRUE(formatProcPidPath(buf, sizeof buf, 7, "stat"));
  EXPECT_STREQ(buf, "/proc/7/stat");
  setProcRoot("/tmp/x");
  EXPECT_STREQ(getProcRoot(), "/tmp/x");
  // An empty root falls back to /proc.
  setProcRoot("");
  EXPECT_STREQ(getProcRoot(), "/proc");
}

}  // namespace
