// Memory monitor: limits from the properties, admission with hysteresis, the
// per-thread drop marker, average learning and the reset-timer arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/probe_state.h"
#include "base/property_mgr.h"
#include "core/probe_mgr.h"
#include "events/memory_monitor.h"
#include "events/system_events.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::fakeEnv;
using threadstest::LogCapture;
using threadstest::RecordingSink;
using threadstest::RegistryTest;

namespace {

constexpr uint64_t kBookKeeping = 4000000;

void setProps(const char* limitMB, const char* thresholdMB) {
  PropertyMgr* p = PropertyMgr::getInstance();
  p->putProperty("internal.memory.limit", limitMB);
  p->putProperty("internal.memory.accept.threshold", thresholdMB);
  p->putProperty("internal.url.limit", "1000");
  p->putProperty("internal.sql.limit", "5000");
  p->putProperty("internal.counter.resettime", "3600");
  p->putProperty("internal.probe.publishing.frequency", "2000");
}

// A started monitor with no registry, so a check's total is eventBytes plus the
// fixed overhead.
class MemoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadMgr::destroyInstanceForTest();
    setProps("60", "2");
    mon_ = MemoryMonitor::getInstance();
    mon_->start();
  }
  void TearDown() override {
    MemoryMonitor::destroy();
    setProps("60", "2");
  }
  // Runs a check whose computed total is `total` bytes.
  bool checkTotal(uint64_t total) { return mon_->checkForULimit(total - kBookKeeping); }

  MemoryMonitor* mon_ = nullptr;
};

}  // namespace

TEST_F(MemoryMonitorTest, LimitsFromProperties) {
  struct Case {
    const char* limitMB;
    const char* thresholdMB;
    uint64_t ceiling;
    uint64_t margin;
    const char* logged;  // expected line, or null
  };
  const Case cases[] = {
      {"60", "2", 60000000, 2000000, nullptr},
      // Limits that the fixed 4 MB overhead would fill: refused, the default holds.
      {"3", "2", 60000000, 2000000, "setting internal.memory.limit=3 is not valid"},
      {"4", "2", 60000000, 2000000, "setting internal.memory.limit=4 is not valid"},
      {"60", "100", 60000000, 28000000, "Accept threshold is greater than Max Limit - Min Limit, using 28000000 \n"},
      {"60", "56", 60000000, 56000000, nullptr},
      // Values outside their settings' ranges: the defaults (60 MB, 2 MB) are used.
      {"60", "-3", 60000000, 2000000, "setting internal.memory.accept.threshold=-3 is not valid"},
      // Beyond 4,295 MB the ceiling no longer fits 32 bits.
      {"5000", "2", 5000000000ull, 2000000, nullptr},
      {"abc", "2", 60000000, 2000000, "setting internal.memory.limit=abc is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limitMB) + "/" + c.thresholdMB);
    setProps(c.limitMB, c.thresholdMB);
    LogCapture log;
    mon_->start();
    std::string text = log.text();
    EXPECT_EQ(MemoryMonitor::getUserMemoryULimit(), c.ceiling);
    EXPECT_EQ(MemoryMonitor::getMemAcceptDelta(), c.margin);
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    EXPECT_NE(text.find("ULimit " + std::to_string(c.ceiling) + " bytes, Accept Threshold " +
                        std::to_string(c.margin) + " bytes, URL Limit: 1000, SQL Limit: 5000"),
              std::string::npos)
        << text;
  }
}

TEST_F(MemoryMonitorTest, AdmissionSwitchesWithHysteresis) {
  struct Step {
    uint64_t total;
    bool refusing;
  };
  // Ceiling 60,000,000, margin 2,000,000.
  const Step steps[] = {{10000000, false}, {59999999, false}, {60000000, true}, {59000000, true},
                        {58000001, true},  {58000000, false}, {59000000, false}, {61000000, true},
                        {57000000, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.total);
    EXPECT_EQ(checkTotal(s.total), s.refusing);
    EXPECT_EQ(MemoryMonitor::isULimitReached(), s.refusing);
    EXPECT_EQ(mon_->getMemoryTaken(), s.total);
  }
}

TEST_F(MemoryMonitorTest, StateChangesAreLoggedOnce) {
  LogCapture log;
  checkTotal(60000000);
  checkTotal(61000000);
  checkTotal(50000000);
  std::string text = log.text();
  const std::string reached =
      "##INFO: Memory Limit reached, datacollector stopped accepting data, Limit: 60000000 Memory Utilization: 60000000";
  size_t first = text.find(reached);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Memory Limit reached", first + reached.size()), std::string::npos);
  EXPECT_NE(text.find("##INFO: Memory Utlization below Limit, datacollector is accepting data, Limit: 60000000 "
                      "Memory Utilization: 50000000"),
            std::string::npos)
      << text;
}

// Totals past 4 GiB must not wrap into small numbers, and ceilings past 4,295 MB
// must be reachable.
TEST_F(MemoryMonitorTest, LargeTotalsDoNotWrap) {
  // 2^32 + 10 outstanding bytes would read as 10 in 32 bits.
  EXPECT_TRUE(mon_->checkForULimit(0x100000000ull + 10));
  EXPECT_EQ(mon_->getMemoryTaken(), 0x100000000ull + 10 + kBookKeeping);
  EXPECT_FALSE(checkTotal(1000000));

  setProps("5000", "2");
  mon_->start();
  EXPECT_FALSE(checkTotal(4999999999ull));
  EXPECT_TRUE(checkTotal(5000000000ull));
  EXPECT_TRUE(checkTotal(4998000001ull));
  EXPECT_FALSE(checkTotal(4998000000ull));
}

TEST_F(MemoryMonitorTest, StopClearsTheTotalAndRestartForgetsTheState) {
  checkTotal(60000000);
  mon_->stop();
  EXPECT_EQ(mon_->getMemoryTaken(), 0u);
  mon_->start();
  EXPECT_FALSE(MemoryMonitor::isULimitReached());
}

TEST_F(MemoryMonitorTest, LearnsAverageFrom254TextsThenStops) {
  EXPECT_EQ(MemoryMonitor::getRequestSize(), 156);
  EXPECT_EQ(MemoryMonitor::getSQLSize(), 1048);
  for (int i = 0; i < 253; ++i) MemoryMonitor::httpEJBRequest(41);
  EXPECT_FALSE(MemoryMonitor::avgURLCalculated());
  EXPECT_EQ(MemoryMonitor::getRequestSize(), 156);
  MemoryMonitor::httpEJBRequest(41);
  EXPECT_TRUE(MemoryMonitor::avgURLCalculated());
  EXPECT_EQ(MemoryMonitor::getRequestSize(), 97);
  for (int i = 0; i < 2000; ++i) MemoryMonitor::httpEJBRequest(4000);
  EXPECT_EQ(MemoryMonitor::getRequestSize(), 97);
  EXPECT_TRUE(MemoryMonitor::avgURLCalculated());

  EXPECT_FALSE(MemoryMonitor::avgSQLCalculated());
  for (int i = 0; i < 254; ++i) MemoryMonitor::sqlRequest(100 + (i % 2) * 2);
  EXPECT_TRUE(MemoryMonitor::avgSQLCalculated());
  EXPECT_EQ(MemoryMonitor::getSQLSize(), 101 + 48);

  // A restart learns again from the initial averages.
  mon_->start();
  EXPECT_FALSE(MemoryMonitor::avgURLCalculated());
  EXPECT_EQ(MemoryMonitor::getRequestSize(), 156);
}

TEST_F(MemoryMonitorTest, SizeEstimatesStayWithinAShort) {
  for (int i = 0; i < 254; ++i) MemoryMonitor::httpEJBRequest(60000);
  EXPECT_EQ(MemoryMonitor::getRequestSize(), SHRT_MAX);
  for (int i = 0; i < 254; ++i) MemoryMonitor::sqlRequest(INT_MAX);  // the sum saturates
  EXPECT_EQ(MemoryMonitor::getSQLSize(), SHRT_MAX);
}

TEST_F(MemoryMonitorTest, ResetTimerIterations) {
  struct Case {
    const char* resetSeconds;
    const char* frequencyMs;
    int iterations;
  };
  // A negative time or period is outside its setting's range: the default (3600 s,
  // 2000 ms) is used instead.
  const Case cases[] = {{"3600", "2000", 1800}, {"3600", "500", 3600}, {"-5", "2000", 1800},
                        {"100", "3000", 33},    {"3600", "-1", 1800}};
  PropertyMgr* p = PropertyMgr::getInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resetSeconds);
    p->putProperty("internal.counter.resettime", c.resetSeconds);
    p->putProperty("internal.probe.publishing.frequency", c.frequencyMs);
    mon_->start();
    EXPECT_EQ(MemoryMonitor::getResetTimerCount(), c.iterations);
  }
}

// --- admission on a thread ------------------------------------------------------

class MemoryAdmissionTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    setProps("60", "2");
    mon_ = MemoryMonitor::getInstance();
    mon_->start();
    ProbeMgr::setProbeDisabledForTest(false);
  }
  void TearDown() override {
    ProbeMgr::setProbeDisabledForTest(true);
    MemoryMonitor::destroy();
    RegistryTest::TearDown();
  }
  int markersQueued(ThreadData* td) {
    int n = 0;
    td->getEvtQueue()->forEach([&](Event* e) {
      if (e->getType() == Event::DROPPED) {
        ++n;
        EXPECT_EQ(e->getThreadId(), td->getHandle());
      }
    });
    return n;
  }
  MemoryMonitor* mon_ = nullptr;
};

TEST_F(MemoryAdmissionTest, OneDropMarkerPerThreadAndEpisode) {
  JNIEnv* a = fakeEnv(0x7f0000001000);
  JNIEnv* b = fakeEnv(0x7f0000002000);
  EXPECT_FALSE(MemoryMonitor::reachedULimit(a));
  ThreadData* ta = mgr_->getThreadDataIfPresent(a);
  ASSERT_NE(ta, nullptr);  // admission creates the caller's data

  ASSERT_TRUE(mon_->checkForULimit(70000000));
  EXPECT_TRUE(MemoryMonitor::reachedULimit(a));
  EXPECT_TRUE(MemoryMonitor::reachedULimit(a));
  EXPECT_TRUE(MemoryMonitor::reachedULimit(b));
  ThreadData* tb = mgr_->getThreadDataIfPresent(b);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(markersQueued(ta), 1);
  EXPECT_EQ(markersQueued(tb), 1);

  ASSERT_FALSE(mon_->checkForULimit(0));
  EXPECT_FALSE(MemoryMonitor::reachedULimit(a));
  EXPECT_FALSE(ta->getDropRecordsFlag());
  ASSERT_TRUE(mon_->checkForULimit(70000000));
  EXPECT_TRUE(MemoryMonitor::reachedULimit(a));
  EXPECT_EQ(markersQueued(ta), 2);
  EXPECT_EQ(markersQueued(tb), 1);
}

TEST_F(MemoryAdmissionTest, DisabledProbeRecordsNothing) {
  ProbeMgr::setProbeDisabledForTest(true);
  EXPECT_TRUE(MemoryMonitor::reachedULimit(fakeEnv(0x7f0000001000)));
  EXPECT_EQ(mgr_->getThreadCount(), 0);
}

TEST_F(MemoryAdmissionTest, WithoutThreadDataTheGlobalAnswerHolds) {
  RecordingSink::ready = false;
  EXPECT_FALSE(MemoryMonitor::reachedULimit(fakeEnv(0x7f0000001000)));
  ASSERT_TRUE(mon_->checkForULimit(70000000));
  EXPECT_TRUE(MemoryMonitor::reachedULimit(fakeEnv(0x7f0000001000)));
}

TEST_F(MemoryAdmissionTest, RegisteredThreadsCountTowardsTheTotal) {
  for (uintptr_t i = 1; i <= 10; ++i) ASSERT_NE(mgr_->getThreadData(fakeEnv(i << 12)), nullptr);
  mon_->checkForULimit(1000);
  EXPECT_EQ(mon_->getMemoryTaken(), 1000 + 10 * 136 + kBookKeeping);
}

// Refusals that find no thread data to count on - while the probe is starting
// (its pools not ready yet), or at the limit for a thread without data - are
// counted process-wide and handed to the special queue's data, so the stream
// reports them; a stopped probe counts nothing.
TEST_F(MemoryAdmissionTest, RefusalsWithoutThreadDataAreCountedUnlessStopped) {
  ThreadData* special = mgr_->getThreadData(fakeEnv(0x7f0000009000));
  ASSERT_NE(special, nullptr);
  auto take = [&] {
    int64_t c[kDropKinds] = {};
    MemoryMonitor::takeUnattributedRefusals(special);
    special->takeRefused(c);
    return std::vector<int64_t>(c, c + kDropKinds);
  };
  auto at = [](const std::vector<int64_t>& v, DropKind k) { return v[static_cast<int>(k)]; };
  take();

  // Starting: a start has begun, the pools are not ready.
  ProbeState::setDisabled(true);
  ProbeState::setEventPoolReady(false);
  ProbeState::setNetworkPoolReady(false);
  ProbeState::beginStart();
  ASSERT_TRUE(ProbeState::isDisabled());
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000001000), Event::SERVLET, Event::START));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000001000), Event::SERVLET, Event::END));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000001000), Event::SQL, Event::END));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000001000), Event::CLASS, Event::LOAD));
  std::vector<int64_t> got = take();
  EXPECT_EQ(at(got, DropKind::ReqStart), 1);
  EXPECT_EQ(at(got, DropKind::ReqEnd), 1);
  EXPECT_EQ(at(got, DropKind::SqlEnd), 1);
  EXPECT_EQ(take(), std::vector<int64_t>(kDropKinds, 0)) << "taken once";

  // Stopped: off on purpose, nothing is a drop.
  ProbeState::setDisabled(true);
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000001000), Event::SERVLET, Event::START));
  EXPECT_EQ(take(), std::vector<int64_t>(kDropKinds, 0));

  // Enabled, at the limit, and the thread has no data (no registry sink).
  ProbeMgr::setProbeDisabledForTest(false);
  RecordingSink::ready = false;
  ASSERT_TRUE(mon_->checkForULimit(70000000));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(fakeEnv(0x7f0000002000), Event::METHOD, Event::START));
  EXPECT_EQ(at(take(), DropKind::MethStart), 1);
}
