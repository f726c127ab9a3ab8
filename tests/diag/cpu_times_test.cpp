// Clocks and CPU times: the per-thread CPU clock, process ticks from stat files,
// the per-thread table of the one-process-per-thread model, and the percentages.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "diag/os_linux.h"

using namespace orv;

namespace {

std::string fixture(const char* set) { return std::string(ORV_DIAG_FIXTURES) + "/" + set; }

// Burns CPU on the calling thread until its own CPU clock advanced by `ns`
// (bounded by a wall-clock limit so a stalled machine cannot hang the test).
void spinFor(int64_t ns) {
  int64_t start = getCurrentThreadCpuTime();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile unsigned sink = 0;
  while (getCurrentThreadCpuTime() - start < ns && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
  }
}

// Bracketed by the fine real-time clock: time() reads the coarse one, which may
// still show the last second for a tick after the fine clock has passed it.
TEST(Clocks, WallClockMatchesTheSystemClock) {
  auto microsNow = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  for (int i = 0; i < 1000; ++i) {
    unsigned sec = 0, usec = 0;
    int64_t before = microsNow();
    getCurrentTime(&sec, &usec);
    int64_t after = microsNow();
    ASSERT_LT(usec, 1000000u);
    int64_t got = static_cast<int64_t>(sec) * 1000000 + usec;
    ASSERT_GE(got, before);
    ASSERT_LE(got, after);
  }
  unsigned sec = 0, usec = 0;
  getCurrentTime(nullptr, &usec);  // either pointer may be null
  getCurrentTime(&sec, nullptr);
}

TEST(Clocks, ThreadCpuTimeIsMonotonic) {
  int64_t last = getCurrentThreadCpuTime();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 100000; ++i) {
    int64_t now = getCurrentThreadCpuTime();
    ASSERT_GE(now, last);
    last = now;
  }
}

// The clock must belong to the calling thread, not to the process: a thread
// that sleeps while another spins gains almost nothing.
TEST(Clocks, ThreadCpuTimeIsPerThread) {
  std::atomic<bool> spinnerDone{false};
  int64_t spinnerUsed = 0, sleeperUsed = 0;
  std::thread spinner([&] {
    int64_t t0 = getCurrentThreadCpuTime();
    spinFor(300 * 1000000LL);
    spinnerUsed = getCurrentThreadCpuTime() - t0;
    spinnerDone = true;
  });
  std::thread sleeper([&] {
    int64_t t0 = getCurrentThreadCpuTime();
    while (!spinnerDone) thread_sleep(20);
    sleeperUsed = getCurrentThreadCpuTime() - t0;
  });
  spinner.join();
  sleeper.join();
  EXPECT_GE(spinnerUsed, 300 * 1000000LL);
  EXPECT_LT(sleeperUsed, 100 * 1000000LL) << "sleeping thread charged with the spinner's CPU";
}

TEST(Clocks, SleepIgnoresNegativeIntervals) {
  auto t0 = std::chrono::steady_clock::now();
  thread_sleep(-1);  // poll(-1) would block for ever
  thread_sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Clocks, TickConversions) {
  EXPECT_EQ(ticksToNanosExact(1, 100), 10000000);
  EXPECT_EQ(ticksToNanosCoarse(1, 100), 10000000);
  // The two roundings differ when the tick does not divide a second evenly.
  EXPECT_EQ(ticksToNanosExact(3, 7), 428571428);
  EXPECT_EQ(ticksToNanosCoarse(3, 7), 428571426);
  EXPECT_EQ(ticksToNanosExact(5, 0), 0);
  EXPECT_EQ(ticksToNanosCoarse(5, -1), 0);
}

class CpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setProcRoot(fixture("good").c_str());
    setProcSelfPidForTest(4242);
  }
  void TearDown() override {
    setProcRoot(nullptr);
    setProcSelfPidForTest(0);
    setThreadModelSource(nullptr);
    setThreadPidSource(nullptr);
    setCpuSampleWindowMsForTest(2000);
  }
};

TEST_F(CpuFixture, ProcessTicksFromStatFiles) {
  struct Case {
    const char* set;
    int pid;
    unsigned ticks;
  };
  const Case cases[] = {
      {"good", 4242, 1500 + 250 + 7 + 3},  // command with blanks and parentheses
      {"good", 4300, 120},
      {"good", 4301, 340},
      {"good", 99999, 0},  // no such process
      {"truncated", 4242, 0},
      {"garbage", 4242, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.set << " " << c.pid);
    setProcRoot(fixture(c.set).c_str());
    EXPECT_EQ(getLinuxProcessCPUTime(c.pid), c.ticks);
  }
}

TEST_F(CpuFixture, TableHoldsThreadsThenTheirOutsideParents) {
  const ThreadPidPair pairs[] = {{4300, 4242}, {4301, 4242}};
  ProcessCPUStats* table = buildProcessCPUStatsTable(pairs, 2, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].pid, 4300);
  EXPECT_EQ(table[0].CPUTime, 120u);
  EXPECT_EQ(table[1].pid, 4301);
  EXPECT_EQ(table[1].CPUTime, 340u);
  EXPECT_EQ(table[2].pid, 4242);  // the parent, once
  EXPECT_EQ(table[2].CPUTime, 1760u);
  EXPECT_EQ(table[3].pid, -1);
  delete[] table;

  // A parent that is itself a monitored thread is not added twice; the probe's
  // own process does not contribute its parent.
  const ThreadPidPair nested[] = {{4242, 1}, {4300, 4242}};
  table = buildProcessCPUStatsTable(nested, 2, 4242);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].pid, 4242);
  EXPECT_EQ(table[1].pid, 4300);
  EXPECT_EQ(table[2].pid, -1);
  delete[] table;

  EXPECT_EQ(buildProcessCPUStatsTable(nullptr, 0, 1), nullptr);
}

TEST_F(CpuFixture, MoreThanAHundredParentsGiveNoTable) {
  std::vector<ThreadPidPair> pairs;
  for (int i = 0; i < 101; ++i) pairs.push_back({5000 + i, 6000 + i});
  EXPECT_EQ(buildProcessCPUStatsTable(pairs.data(), 101, 1), nullptr);
  pairs.pop_back();
  ProcessCPUStats* table = buildProcessCPUStatsTable(pairs.data(), 100, 1);
  ASSERT_NE(table, nullptr);
  int n = 0;
  while (table[n].pid != -1) ++n;
  EXPECT_EQ(n, 200);
  delete[] table;
}

TEST(CpuUse, TicksUsedBetweenTwoTables) {
  const ProcessCPUStats before[] = {{1, 10}, {2, 20}, {-1, 0}};
  // pid 2 went down (a reused pid): no negative use; pid 3 is new: counted whole.
  const ProcessCPUStats after[] = {{1, 15}, {2, 18}, {3, 7}, {-1, 0}};
  EXPECT_EQ(cpuTicksUsedBetween(before, after), 5u + 7u);
  EXPECT_EQ(cpuTicksUsedBetween(nullptr, after), 15u + 18u + 7u);
  EXPECT_EQ(cpuTicksUsedBetween(before, nullptr), 0u);
}

TEST(CpuUse, PercentagesAreBoundedAndGuarded) {
  // 100 ticks at 100 Hz on 2 processors over 2 s: 1 s of CPU out of 4.
  EXPECT_DOUBLE_EQ(appServerPercentFromTicks(100, 100, 2, 2000), 25.0);
  EXPECT_DOUBLE_EQ(appServerPercentFromTicks(1000, 100, 1, 2000), 100.0);  // capped
  EXPECT_DOUBLE_EQ(appServerPercentFromTicks(100, 0, 2, 2000), 0.0);
  EXPECT_DOUBLE_EQ(appServerPercentFromTicks(100, 100, 0, 2000), 0.0);

  EXPECT_DOUBLE_EQ(platformUtilizationFromNanos(0, 1000000000LL, 2, 2000), 25.0);
  EXPECT_DOUBLE_EQ(platformUtilizationFromNanos(0, 9000000000LL, 2, 2000), 100.0);
  EXPECT_DOUBLE_EQ(platformUtilizationFromNanos(5, 1, 2, 2000), 0.0);  // clock went back
  EXPECT_DOUBLE_EQ(platformUtilizationFromNanos(0, 1, 0, 2000), 0.0);
}

int modelOne() { return kEachThreadIsAProcess; }
int modelUnknown() { return kThreadModelUnknown; }
ThreadPidPair* twoThreads(int* count) {
  *count = 2;
  return new ThreadPidPair[2]{{4300, 4242}, {4301, 4242}};
}
ThreadPidPair* manyParents(int* count) {
  *count = 101;
  ThreadPidPair* p = new ThreadPidPair[101];
  for (int i = 0; i < 101; ++i) p[i] = {5000 + i, 6000 + i};
  return p;
}

TEST_F(CpuFixture, AppServerTimeFollowsTheThreadingModel) {
  // NPTL: one process; the registry's "unknown" does not zero the figure.
  setThreadModelSource(modelUnknown);
  EXPECT_EQ(currentLinuxThreadModel(), kAllThreadsInOneProcess);
  EXPECT_EQ(getLinuxAppServerCPUTime(), 1760u);
  int64_t ns = 0;
  getAppServerCPUTime(&ns);
  EXPECT_EQ(ns, 1760 * (1000000000LL / getClockTicksPerSecond()));

  // One process per thread: the threads plus their parent.
  setThreadModelSource(modelOne);
  setThreadPidSource(twoThreads);
  EXPECT_EQ(getLinuxAppServerCPUTime(), 120u + 340u + 1760u);
  setThreadPidSource(manyParents);
  EXPECT_EQ(getLinuxAppServerCPUTime(), 0u);
  setThreadPidSource(nullptr);
  EXPECT_EQ(getLinuxAppServerCPUTime(), 0u);
}

TEST(CpuReal, OwnProcessTicksAndPercentages) {
  setCpuSampleWindowMsForTest(300);
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    while (!stop) spinFor(10 * 1000000LL);
  });
  thread_sleep(100);
  EXPECT_GT(getLinuxProcessCPUTime(getpid()), 0u);
  double app = getAppServerCPUPercent();
  double platform = getPlatformCPUUtilization();
  stop = true;
  burner.join();
  setCpuSampleWindowMsForTest(2000);
  EXPECT_GT(app, 0.0);
  EXPECT_LE(app, 100.0);
  EXPECT_GT(platform, 0.0);
  EXPECT_LE(platform, 100.0);
  int64_t a = 0, b = 0;
  getPlatformCPUTime(&a);
  getPlatformCPUTime(&b);
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
