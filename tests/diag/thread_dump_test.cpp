// Thread dumps: the dump-file parser on HotSpot fixture text, the standard-output
// offset, and provoking a dump (with a stand-in for the signal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/probe_system.h"
#include "diag/thread_dump.h"

using namespace orv;

namespace {

const std::string kFixtures = std::string(ORV_DIAG_FIXTURES) + "/thread_dumps";

std::vector<std::string> framesOf(const std::string& file, long tid, int depth) {
  FILE* f = std::fopen((kFixtures + "/" + file).c_str(), "r");
  EXPECT_NE(f, nullptr) << file;
  std::vector<DumpFrame> frames;
  int n = parseThreadDump(f, tid, depth, frames);
  if (f != nullptr) std::fclose(f);
  EXPECT_EQ(n, static_cast<int>(frames.size()));
  std::vector<std::string> out;
  for (const auto& fr : frames) out.push_back(fr.className + "#" + fr.methodName);
  return out;
}

TEST(ThreadDumpParser, FindsTheTargetSectionByKernelThreadId) {
  const std::vector<std::string> all = {
      "jdk.internal.misc.Unsafe#park",
      "java.util.concurrent.locks.LockSupport#park",
      "java.util.concurrent.CountDownLatch#await",
      "orvtest.heap.Target#lambda$parkHere$0",
      "orvtest.heap.Target$$Lambda$14/0x0000000800c0b1f8#run",
      "java.lang.Thread#run",
  };
  const struct {
    const char* file;
    long tid;
    int depth;
    std::vector<std::string> frames;
  } cases[] = {
      // Annotation lines between frames ("- parking to wait for", "- locked",
      // "- waiting on", "- waiting to lock") are passed over; the blank line ends it.
      {"hotspot17_dump.txt", 0x1f2e, 50, all},
      {"hotspot17_dump.txt", 0x1f2e, 2, {all[0], all[1]}},
      // Another thread's section, and a thread whose name imitates the target's nid.
      {"hotspot17_dump.txt", 0x1f2d, 50, {"java.lang.Thread#sleep", "orvtest.heap.Other#run"}},
      {"hotspot17_dump.txt", 0x2a01, 50, {"jdk.internal.misc.Unsafe#park"}},
      {"hotspot17_dump.txt", 0x1f30, 50, {}},  // a VM thread without frames
      {"hotspot17_dump.txt", 0x4242, 50, {}},  // not in the dump
      // Later JDKs print nid in decimal.
      {"hotspot21_dump.txt", 7982, 50,
       {"java.lang.Thread#sleep0", "java.lang.Thread#sleep", "orvtest.heap.Target#sleepHere"}},
  };
  for (const auto& c : cases) EXPECT_EQ(framesOf(c.file, c.tid, c.depth), c.frames) << c.file << " " << c.tid;
}

TEST(ThreadDumpParser, HeaderLines) {
  const struct {
    const char* line;
    long nid;
  } cases[] = {
      {"\"main\" #1 prio=5 os_prio=0 tid=0x00007f1cc4027f00 nid=0x1f2d waiting on condition  [0x0]", 0x1f2d},
      {"\"a nid=0x99\" #2 tid=0x1 nid=0x10 runnable", 0x10},
      {"\"VM Thread\" os_prio=0 tid=0x00007f1c nid=0x1f30 runnable  ", 0x1f30},
      {"\"t\" #31 [7982] prio=5 tid=0x1 nid=7982 waiting", 7982},
      {"\tat java.lang.Thread.run(Thread.java:840)", -1},
      {"\"no nid\" #3 prio=5 tid=0x1", -1},
      {"\"bad\" tid=0x1 nid=0xZZ", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(threadNidOf(c.line), c.nid) << c.line;
}

TEST(ThreadDumpSignal, RefusedUnderReducedSignalUse) {
  const struct {
    std::vector<const char*> args;
    bool forbidden;
  } cases[] = {
      {{"java", "-Xrs", "Main"}, true},
      {{"java", "-Xmx1g", "Main"}, false},
      {{"java", "-Xrsx", "-Dx=-Xrs", "Main"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsForbidSigquit(static_cast<int>(c.args.size()), const_cast<char* const*>(c.args.data())),
              c.forbidden);
  }
}

// --- the standard-output file --------------------------------------------------------

std::atomic<int> gSignals{0};
std::string gDumpTarget;

// Stands in for the JVM: appends the fixture dump to the file, in two bursts.
// The writer outlives the test that started it, so it takes the path with it.
int writeDumpLater() {
  gSignals++;
  std::thread([target = gDumpTarget] {
    std::ifstream in(kFixtures + "/hotspot17_dump.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::ofstream out(target, std::ios::app);
    out << s.substr(0, s.size() / 2) << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    out << s.substr(s.size() / 2) << std::flush;
  }).detach();
  return 0;
}

class StdoutFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/orv_heapdiag_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/stdout.log";
    std::ofstream(path_) << "application line one\napplication line two\n";
    gSignals = 0;
    gDumpTarget = path_;
    setDumpSignalForTest(&writeDumpLater);
    setDumpWaitForTest(50, 3000);  // polls farther apart than the writer's pause
  }
  void TearDown() override {
    setProbeStdout(nullptr);
    setDumpSignalForTest(nullptr);
    setDumpWaitForTest(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // writers done
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  static void setProbeStdout(const char* p) {
    std::free(gProbeStdout);
    gProbeStdout = p != nullptr ? strdup(p) : nullptr;
  }
  static off_t sizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_, path_;
};

TEST_F(StdoutFileTest, OffsetResults) {
  char name[kStdoutPathSize];
  off_t offset = -7;
  setProbeStdout(nullptr);
  EXPECT_EQ(getProbeStdoutOffset(name, sizeof name, &offset), -2);
  setProbeStdout("");
  EXPECT_EQ(getProbeStdoutOffset(name, sizeof name, &offset), -2);
  setProbeStdout((dir_ + "/missing.log").c_str());
  EXPECT_EQ(getProbeStdoutOffset(name, sizeof name, &offset), -3);
  setProbeStdout(path_.c_str());
  EXPECT_EQ(getProbeStdoutOffset(name, sizeof name, &offset), 0);
  EXPECT_EQ(std::string(name), path_);
  EXPECT_EQ(offset, sizeOf(path_));
}

// A standard-output path that names no regular file is refused at once: a FIFO
// nobody writes would block the opening thread for good, and a device such as
// /dev/zero has no end to seek to or read up to.
TEST_F(StdoutFileTest, OnlyARegularFileIsOpened) {
  const std::string fifo = dir_ + "/stdout.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    setProbeStdout(p.c_str());
    auto opened = std::async(std::launch::async, [] {
      char name[kStdoutPathSize];
      off_t offset = -7;
      return getProbeStdoutOffset(name, sizeof name, &offset);
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocked";
      // Lets the blocked open through, so that the test can end.
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      opened.wait();
      if (w >= 0) close(w);
    }
    EXPECT_EQ(opened.get(), -3);
    EXPECT_EQ(getProbeStdout(), nullptr);
  }
  std::remove(fifo.c_str());
}

TEST_F(StdoutFileTest, UnsetPropertySendsNoSignal) {
  char name[kStdoutPathSize];
  off_t offset = 0;
  setProbeStdout(nullptr);
  EXPECT_EQ(generateThreadDump(nullptr, name, sizeof name, &offset), -2);
  setProbeStdout((dir_ + "/missing.log").c_str());
  EXPECT_EQ(generateThreadDump(nullptr, name, sizeof name, &offset), -3);
  EXPECT_EQ(gSignals.load(), 0);
}

TEST_F(StdoutFileTest, DumpStartsAtTheOldEndAndIsWaitedFor) {
  setProbeStdout(path_.c_str());
  off_t before = sizeOf(path_);
  char name[kStdoutPathSize];
  off_t offset = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(generateThreadDump(nullptr, name, sizeof name, &offset), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(gSignals.load(), 1);
  EXPECT_EQ(offset, before);
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  // The whole dump is there when the call returns, and its section parses from
  // the offset on.
  EXPECT_GT(sizeOf(path_), before + 1000);
  FILE* f = std::fopen(path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseeko(f, offset, SEEK_SET), 0);
  std::vector<DumpFrame> frames;
  EXPECT_EQ(parseThreadDump(f, 0x1f2e, 100, frames), 6);
  std::fclose(f);
}

TEST_F(StdoutFileTest, NoSignalWhenNothingHandlesIt) {
  // This test process has no SIGQUIT handler, like a JVM under -Xrs: the signal
  // would end it, so the dump is refused instead.
  ASSERT_TRUE(sigquitWouldEndProcess());
  setDumpSignalForTest(nullptr);
  setProbeStdout(path_.c_str());
  char name[kStdoutPathSize];
  off_t offset = 0;
  EXPECT_EQ(generateThreadDump(nullptr, name, sizeof name, &offset), -1);
  EXPECT_EQ(readJavaCore(nullptr, 5, 1234, nullptr, 10), 0);
}

TEST_F(StdoutFileTest, WaitGivesUpAtItsCapWhenNothingIsWritten) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDumpWritten(path_.c_str(), sizeOf(path_), 20, 200));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(180));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

}  // namespace
