// Event agents without a JVM: packet assembly, the drop steps and their
// accounting, the publish-server-down rules, and the manager's thread assignment
// and stop. Packets are checked with the receiver's own stream parser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <climits>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "core/probe_mgr.h"
#include "events/memory_monitor.h"
#include "events/request_events.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "publish/agent_loops.h"
#include "publish/event_agent.h"
#include "publish/event_agent_mgr.h"
#include "tests/publish/agents_test_support.h"
#include "tests/support/fake_jvmpi.h"
#include "tools/publish-receiver/stream_parser.h"

using namespace orv;

using agentstest::Delivered;
using agentstest::Kind;
using agentstest::makeEvent;

namespace {

JNIEnv* fakeEnv(uintptr_t v) { return reinterpret_cast<JNIEnv*>(v); }

EventAgent* gAgent = nullptr;
bool sinkReady() { return gAgent != nullptr; }
bool sinkManage(ThreadData* td) { return gAgent != nullptr && gAgent->manageThreadData(td); }

// Parses one packet built by an agent; fails the test on a malformed packet
// (a header count different from the records written is one).
std::vector<orv::receiver::Record> parsePacket(const char* data, size_t n) {
  orv::receiver::ParserOptions opts;
  opts.start = orv::receiver::StreamStart::Packets;
  orv::receiver::StreamParser p(opts);
  std::vector<orv::receiver::Record> out;
  p.feed(reinterpret_cast<const uint8_t*>(data), n, out);
  p.finish(out);
  EXPECT_FALSE(p.failed()) << p.error().message << " at " << p.error().offset;
  EXPECT_EQ(p.received(), n);
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    props_ = PropertyMgr::getInstance();
    setProp("internal.probe.event.queue.size.limit", "5000");
    setProp("internal.probe.publishing.frequency", "2000");
    setProp("internal.probe.event.packet.size", "5000");
    installThreadDataSink(&sinkReady, &sinkManage);
    mgr_ = ThreadMgr::getInstance();
    mgr_->start();
  }
  void TearDown() override {
    delete gAgent;
    gAgent = nullptr;
    ThreadMgr::destroyInstanceForTest();
    installThreadDataSink(nullptr, nullptr);
    FakeJvmpi::uninstall();
  }
  void setProp(const char* k, const char* v) { props_->putProperty(k, v); }
  // A running agent made with the properties set so far.
  EventAgent* makeAgent() {
    ThreadData::resetQueueLimitForTest();
    gAgent = new EventAgent(0);
    gAgent->setRunningForTest(fakeEnv(0x9000), true);
    return gAgent;
  }
  ThreadData* thread(uintptr_t v) { return mgr_->getThreadData(fakeEnv(v)); }
  // Appends n events of `kind` numbered from seq; returns how many were accepted.
  int record(ThreadData* td, Kind kind, int n, unsigned seq = 1) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      ok += td->appendEvent(makeEvent(kind, td->getThreadId(), td->getHandle(), seq + i)) ? 1 : 0;
    }
    return ok;
  }
  Delivered build(EventAgent* a) {
    Delivered d;
    size_t n = a->prepare2send();
    for (const auto& r : parsePacket(a->buffer(), n)) d.take(r);
    return d;
  }

  PropertyMgr* props_ = nullptr;
  ThreadMgr* mgr_ = nullptr;
};

TEST_F(AgentTest, NothingQueuedBuildsNoPacketAndHandsNothingOver) {
  EventAgent* a = makeAgent();
  thread(0x100);
  EXPECT_EQ(a->prepare2send(), 0u);
  EXPECT_TRUE(a->handOver(0));
  EXPECT_FALSE(a->hasPacketInFlight());
}

TEST_F(AgentTest, PacketCarriesEveryEventInOrderWithAnExactCount) {
  EventAgent* a = makeAgent();
  ThreadData* t1 = thread(0x100);
  ThreadData* t2 = thread(0x200);
  unsigned seq = 1;
  for (Kind k : {Kind::ServletStart, Kind::SqlStart, Kind::SqlEnd, Kind::JmsStart, Kind::JmsEnd, Kind::ServletEnd}) {
    record(t1, k, 1, seq);
    record(t2, k, 1, seq);
    ++seq;
  }
  // Writes no record: must not be counted in the header.
  t1->appendEvent(new ServerNameEvent(Event::NOSTYPE));
  Delivered d = build(a);
  for (ThreadData* t : {t1, t2}) {
    EXPECT_EQ(d.events[t->getHandle()].total(), 6);
    EXPECT_EQ(d.seqs[t->getHandle()], (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  }
  EXPECT_EQ(t1->getEvtQueueSize(), 0);
  EXPECT_EQ(a->prepare2send(), 0u);
}

// The refused sixth event and the oldest one cut by the drop step are both
// reported: delivered + reported == produced.
TEST_F(AgentTest, OverLimitQueueLosesItsOldestEventReportedOnce) {
  setProp("internal.probe.event.queue.size.limit", "5");
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  // Five accepted, the sixth refused: the queue then holds 5 events and the marker.
  EXPECT_EQ(record(t, Kind::ServletStart, 6), 5);
  ASSERT_EQ(t->getEvtQueueSize(), 6);
  Delivered d = build(a);
  int32_t h = t->getHandle();
  EXPECT_EQ(d.dropped[h], (agentstest::Counts{2, 0, 0, 0}));
  EXPECT_EQ(d.markers[h], 1);
  EXPECT_EQ(d.events[h].reqStart, 4);
  EXPECT_EQ(d.events[h].reqStart + d.dropped[h].reqStart, 6);
  EXPECT_EQ(d.seqs[h], (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(a->totalCountedDrops(), 2);
  // Reported once only.
  EXPECT_EQ(a->prepare2send(), 0u);
}

TEST_F(AgentTest, KeptEventsStayOldestAndCountAgainstTheExcess) {
  setProp("internal.probe.event.queue.size.limit", "3");
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  t->appendEvent(new SamplingEvent(Event::NOSTYPE));
  t->appendEvent(new SamplingEvent(Event::NOSTYPE));
  record(t, Kind::SqlStart, 2);  // one accepted, one refused (+ marker)
  ASSERT_EQ(t->getEvtQueueSize(), 4);
  EXPECT_EQ(a->dropRecordsFromQueue(t, true), 0);
  ASSERT_EQ(t->getEvtQueueSize(), 4);
  std::vector<Event*> queued;
  t->getEvtQueue()->forEach([&](Event* e) { queued.push_back(e); });
  ASSERT_GE(queued.size(), 3u);
  EXPECT_EQ(queued[0]->getType(), Event::SAMPLING);
  EXPECT_EQ(queued[1]->getType(), Event::SAMPLING);
  EXPECT_EQ(queued[2]->getType(), Event::SQL);
}

TEST_F(AgentTest, SmallPacketLimitSplitsTheQueueOverPacketsWithoutLoss) {
  setProp("internal.probe.event.packet.size", "1");  // 1 KiB
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  record(t, Kind::ServletStart, 300);
  std::vector<int64_t> seqs;
  int packets = 0;
  for (size_t n = a->prepare2send(); n > 0; n = a->prepare2send()) {
    ++packets;
    auto recs = parsePacket(a->buffer(), n);
    ASSERT_FALSE(recs.empty());
    // The limit is checked after each record: at most one record beyond it.
    EXPECT_LE(n - recs.back().size, 1024u);
    Delivered d;
    for (const auto& r : recs) d.take(r);
    for (int64_t s : d.seqs[t->getHandle()]) seqs.push_back(s);
  }
  EXPECT_GT(packets, 10);
  ASSERT_EQ(seqs.size(), 300u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(a->totalCountedDrops(), 0);
}

TEST_F(AgentTest, PublishServerDownDropsAreCountedPerThreadAndReportedLater) {
  setProp("internal.probe.event.queue.size.limit", "1500");
  setProp("internal.probe.publishing.frequency", "10000");  // threshold: 3 periods
  EventAgent* a = makeAgent();
  ASSERT_EQ(a->getPsDownThreshold(), 3);
  EXPECT_EQ(a->getQueueLimitOnPSDown(), 1500);  // the normal limit until the threshold
  ThreadData* live = thread(0x100);
  ThreadData* ended = thread(0x200);
  int32_t hl = live->getHandle(), he = ended->getHandle();
  EXPECT_EQ(record(live, Kind::ServletStart, 1600), 1500);  // plus one marker
  record(ended, Kind::SqlEnd, 3);
  ended->resetOnThreadEnd();

  // The ended thread's queue, and the live queue's oldest beyond 1500 (1500 + marker).
  EXPECT_EQ(a->dropRecordsOnPSDown(), 3 + 1);
  EXPECT_EQ(a->threadCount(), 1);
  EXPECT_EQ(a->dropRecordsOnPSDown(), 0);
  EXPECT_EQ(a->dropRecordsOnPSDown(), 500);  // third period: down to 1000
  EXPECT_EQ(a->getQueueLimitOnPSDown(), 1000);
  EXPECT_EQ(live->getEvtQueueSize(), 1000);

  Delivered d = build(a);
  // 100 refused at the queue limit, 501 cut while the server was down.
  EXPECT_EQ(d.dropped[hl], (agentstest::Counts{601, 0, 0, 0}));
  EXPECT_EQ(d.dropped[he], (agentstest::Counts{0, 0, 0, 3}));
  EXPECT_EQ(d.events[hl].reqStart, 999);
  EXPECT_EQ(d.markers[hl], 1);
  EXPECT_EQ(d.events[hl].reqStart + d.dropped[hl].reqStart, 1600);
  // Reported once only.
  record(live, Kind::ServletEnd, 1);
  Delivered d2 = build(a);
  EXPECT_EQ(d2.dropped.size(), 0u);
}

TEST_F(AgentTest, RefusedHandOverCountsThePacketsEventsAsDropped) {
  EventAgent* a = makeAgent();  // no network-agent manager: every hand-over is refused
  ThreadData* t = thread(0x100);
  record(t, Kind::ServletStart, 2);
  record(t, Kind::SqlStart, 1);
  size_t n = a->prepare2send();
  ASSERT_GT(n, 0u);
  EXPECT_FALSE(a->handOver(n));
  EXPECT_FALSE(a->hasPacketInFlight());
  EXPECT_EQ(a->pendingDrops(t->getHandle()).reqStart, 2);
  EXPECT_EQ(a->pendingDrops(t->getHandle()).sqlStart, 1);
  n = a->prepare2send();
  Delivered d;
  for (const auto& r : parsePacket(a->buffer(), n)) d.take(r);
  EXPECT_EQ(d.dropped[t->getHandle()], (agentstest::Counts{2, 0, 1, 0}));
  // The packet with the summary is refused too: the drops stay pending, not lost.
  EXPECT_FALSE(a->handOver(n));
  EXPECT_EQ(a->pendingDrops(t->getHandle()).reqStart, 2);
  EXPECT_EQ(a->pendingDrops(t->getHandle()).sqlStart, 1);
  EXPECT_EQ(a->totalCountedDrops(), 3);
}

TEST_F(AgentTest, EndedThreadIsDeletedOnceDrainedOnly) {
  setProp("internal.probe.event.packet.size", "1");
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  record(t, Kind::ServletStart, 100);
  t->resetOnThreadEnd();
  a->prepare2send();  // does not fit one packet: the thread stays
  EXPECT_EQ(a->threadCount(), 1);
  while (a->prepare2send() > 0) {
  }
  EXPECT_EQ(a->threadCount(), 0);
}

// Every droppable event the recording refuses at the queue limit is reported
// in its thread's drop summary, in the counter of its kind; subtypes the record
// has no counter for are counted (and logged) only.
struct RefusalCase {
  const char* what;
  Event* (*make)();
  agentstest::Counts reported;
};

TEST_F(AgentTest, EventsRefusedAtTheQueueLimitAreReportedByKind) {
  setProp("internal.probe.event.queue.size.limit", "1");
  EventAgent* a = makeAgent();
  const RefusalCase cases[] = {
      {"servlet start", [] { return static_cast<Event*>(new ServletEvent(Event::START)); }, {1, 0, 0, 0, 0, 0}},
      {"servlet end", [] { return static_cast<Event*>(new ServletEvent(Event::END)); }, {0, 1, 0, 0, 0, 0}},
      {"jms start", [] { return static_cast<Event*>(new JMSEvent(Event::START)); }, {1, 0, 0, 0, 0, 0}},
      {"sql start", [] { return static_cast<Event*>(new SQLEvent(Event::START)); }, {0, 0, 1, 0, 0, 0}},
      {"sql end", [] { return static_cast<Event*>(new SQLEvent(Event::END)); }, {0, 0, 0, 1, 0, 0}},
      {"method start", [] { return static_cast<Event*>(new MethodEvent(Event::START)); }, {0, 0, 0, 0, 1, 0}},
      {"method end", [] { return static_cast<Event*>(new MethodEvent(Event::END)); }, {0, 0, 0, 0, 0, 1}},
      {"servlet error", [] { return static_cast<Event*>(new ServletEvent(Event::ERRORS)); }, {}},
  };
  std::vector<ThreadData*> tds;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ThreadData* td = thread(0x100 + i);
    // Fills the queue with an event that is never dropped, so the drop step
    // cuts nothing: only the refusals are reported.
    ASSERT_TRUE(td->appendEvent(new SamplingEvent(Event::NOSTYPE)));
    EXPECT_FALSE(td->appendEvent(cases[i].make())) << cases[i].what;
    tds.push_back(td);
  }
  // The line is written once per interval: an earlier test's would hold it back.
  ProbeLog::flushRepeated();
  testing::internal::CaptureStdout();
  Delivered d = build(a);
  std::string log = testing::internal::GetCapturedStdout();
  // The log line stays, as a warning.
  size_t at = log.find("Events dropped 1 for thread  as they exceeded event queue limit of 1");
  ASSERT_NE(at, std::string::npos) << log;
  size_t from = log.rfind('\n', at);
  from = from == std::string::npos ? 0 : from;
  std::string line = log.substr(from, at - from);
  EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
  for (size_t i = 0; i < tds.size(); ++i) {
    int32_t h = tds[i]->getHandle();
    EXPECT_EQ(d.dropped[h], cases[i].reported) << cases[i].what << ": " << agentstest::show(d.dropped[h]);
    EXPECT_EQ(d.markers[h], 1) << cases[i].what;
  }
  EXPECT_EQ(a->totalCountedDrops(), static_cast<int64_t>(tds.size()));
  // Reported once only.
  EXPECT_EQ(a->prepare2send(), 0u);
}

// A native refused by the memory limit records nothing and counts its event as
// dropped; a disabled probe records nothing and counts nothing.
TEST_F(AgentTest, EventsRefusedByTheMemoryLimitAreReportedByKind) {
  EventAgent* a = makeAgent();
  MemoryMonitor* mon = MemoryMonitor::getInstance();
  mon->start();
  ProbeMgr::setProbeDisabledForTest(false);  // a running probe
  ThreadData* td = thread(0x100);
  JNIEnv* env = td->getThreadId();
  EXPECT_FALSE(MemoryMonitor::refuseEvent(env, Event::SQL, Event::START));
  ASSERT_TRUE(mon->checkForULimit(uint64_t{1} << 40));  // far above the limit
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::SQL, Event::START));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::SQL, Event::START));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::METHOD, Event::END));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::SERVLET, Event::END));
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::EXCEPTION, Event::NOSTYPE));  // no counter
  ProbeMgr::setProbeDisabledForTest(true);
  EXPECT_TRUE(MemoryMonitor::refuseEvent(env, Event::SQL, Event::START));
  ProbeMgr::setProbeDisabledForTest(false);
  EXPECT_FALSE(mon->checkForULimit(0));
  EXPECT_FALSE(MemoryMonitor::refuseEvent(env, Event::SQL, Event::START));

  Delivered d = build(a);
  int32_t h = td->getHandle();
  EXPECT_EQ(d.dropped[h], (agentstest::Counts{0, 1, 2, 0, 0, 1})) << agentstest::show(d.dropped[h]);
  EXPECT_EQ(d.markers[h], 1);  // the memory-limit episode's marker
  EXPECT_EQ(a->totalCountedDrops(), 5);
  ProbeMgr::setProbeDisabledForTest(true);
  MemoryMonitor::destroy();
}

// A thread that ended right after its refusals: the agent retires it once its
// queue is drained, and its last counts still go out.
TEST_F(AgentTest, AnEndedThreadsLastRefusalsAreReported) {
  setProp("internal.probe.event.queue.size.limit", "2");
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  int32_t h = t->getHandle();
  EXPECT_EQ(record(t, Kind::SqlStart, 2), 2);
  EXPECT_EQ(record(t, Kind::SqlEnd, 3), 0);
  t->resetOnThreadEnd();
  Delivered d = build(a);
  EXPECT_EQ(a->threadCount(), 0);  // retired (and deleted)
  // With the refusals' marker the queue is one over the limit: the oldest start
  // is cut. Delivered + reported == recorded, per counter.
  EXPECT_EQ(d.events[h].sqlStart, 1);
  EXPECT_EQ(d.dropped[h], (agentstest::Counts{0, 0, 1, 3}));
}

// A count above the record's 32-bit maximum is reported in parts, never wrapped
// or cut: the summaries add up to the exact count.
TEST_F(AgentTest, CountsAboveTheRecordMaximumAreReportedInParts) {
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  int32_t h = t->getHandle();
  const uint64_t huge = uint64_t{INT32_MAX} * 2 + 7;
  t->countRefused(DropKind::ReqEnd, huge);
  t->countRefused(DropKind::MethStart, 4);
  Delivered d = build(a);
  ASSERT_EQ(d.summaries[h].size(), 3u);
  for (const auto& c : d.summaries[h]) {
    EXPECT_GE(c.reqEnd, 0);
    EXPECT_LE(c.reqEnd, INT32_MAX);
  }
  EXPECT_EQ(d.dropped[h].reqEnd, static_cast<int64_t>(huge));
  EXPECT_EQ(d.dropped[h].methStart, 4);
  EXPECT_EQ(a->totalCountedDrops(), static_cast<int64_t>(huge) + 4);
  EXPECT_EQ(a->prepare2send(), 0u);
}

// Appends wake the agent once its queue reaches the fill mark (a quarter of the
// limit), once per pause of the agent; below the mark they do not.
TEST_F(AgentTest, AppendsPastTheFillMarkWakeTheAgentOncePerPause) {
  setProp("internal.probe.event.queue.size.limit", "40");
  EventAgent* a = makeAgent();
  ThreadData* t = thread(0x100);
  ASSERT_EQ(ThreadData::getFillMark(), 10);
  WakeSignal& w = *a->wakeSignal();
  record(t, Kind::ServletStart, 9);
  EXPECT_FALSE(w.pending());
  record(t, Kind::ServletStart, 1);
  EXPECT_TRUE(w.pending());
  // The pause ends at once (were the wake lost, this would wait the minute out).
  EXPECT_TRUE(w.waitFor(60000));
  EXPECT_FALSE(w.pending());
  record(t, Kind::ServletStart, 1);  // still past the mark: the next pause ends too
  EXPECT_TRUE(w.pending());
  EXPECT_TRUE(w.waitFor(60000));
  a->prepare2send();  // drained: appends below the mark leave the agent paused
  record(t, Kind::ServletStart, 5);
  EXPECT_FALSE(w.pending());
}

struct FreqCase {
  const char* value;
  long freq;
  int threshold;
};

TEST_F(AgentTest, PublishingFrequencyOfZeroOrLessFallsBackToTheDefault) {
  for (FreqCase c : {FreqCase{"0", 2000, 15}, FreqCase{"-40", 2000, 15}, FreqCase{"100", 100, 300}}) {
    setProp("internal.probe.publishing.frequency", c.value);
    EventAgent a(1);
    EXPECT_EQ(a.getPublishFreq(), c.freq) << c.value;
    EXPECT_EQ(a.getPsDownThreshold(), c.threshold) << c.value;
    EXPECT_EQ(a.getQueueLimitOnPSDown(), a.getQueueLimit());
  }
}

// ---------------------------------------------------------------------------

class AgentMgrTest : public AgentTest {
 protected:
  void TearDown() override {
    EventAgentMgr::setStopWaitLimitMs(0);
    EventAgentMgr::destroy();
    AgentTest::TearDown();
  }
};

TEST_F(AgentMgrTest, NewThreadsGoRoundRobinToLiveAgents) {
  setProp("eventagent.pool.size", "3");
  EventAgentMgr* m = EventAgentMgr::getInstance();
  m->start();
  setProp("eventagent.pool.size", "1");
  ASSERT_EQ(m->getEvtAgentCount(), 3);
  for (int i = 0; i < 3; ++i) m->agentAt(i)->setRunningForTest(fakeEnv(0x9000 + i), true);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(m->getRoundRobinIndex());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0}));
  m->agentAt(1)->setRunningForTest(fakeEnv(0x9001), false);
  got.clear();
  for (int i = 0; i < 3; ++i) got.push_back(m->getRoundRobinIndex());
  EXPECT_EQ(got, (std::vector<int>{0, 2, 0}));  // agent 1's turn goes to agent 0
  // No loop runs these agents: end them as their threads would, so stop deletes them.
  for (int i = 0; i < 3; ++i) m->agentAt(i)->setRunningForTest(fakeEnv(0x9000 + i), false);
  m->stop();
}

TEST_F(AgentMgrTest, ThreadsAndSpecialEventsAreRefusedUntilReadyAndAfterStop) {
  EventAgentMgr* m = EventAgentMgr::getInstance();
  installThreadDataSink(nullptr, nullptr);
  m->start();  // installs the manager as the registry's sink
  EXPECT_FALSE(m->isReady());
  EXPECT_EQ(mgr_->getThreadData(fakeEnv(0x100)), nullptr);
  EXPECT_FALSE(m->addToSpecialEventQueue(new GCEvent(Event::START)));  // no special queue yet
  EventAgent* leader = m->agentAt(0);
  leader->setRunningForTest(fakeEnv(0x9000), true);
  m->notifyEventAgentStatus(leader, true);
  EXPECT_TRUE(m->isReady());
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x100));
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(leader->threadCount(), 1);
  leader->setRunningForTest(fakeEnv(0x9000), false);
  m->stop();
  EXPECT_FALSE(m->isReady());
  EXPECT_FALSE(m->addToSpecialEventQueue(new GCEvent(Event::START)));
  EXPECT_FALSE(m->manageThreadData(td));
}

TEST_F(AgentMgrTest, StopWaitsABoundedTimeAndLeavesAStuckAgentUndeleted) {
  setProp("eventagent.pool.size", "2");
  EventAgentMgr* m = EventAgentMgr::getInstance();
  m->start();
  setProp("eventagent.pool.size", "1");
  EventAgent* stuck = m->agentAt(1);
  stuck->markEntering();  // its loop never ends
  EventAgentMgr::setStopWaitLimitMs(300);
  auto t0 = std::chrono::steady_clock::now();
  m->stop();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(m->agentAt(1), nullptr);
  EXPECT_TRUE(stuck->isAlive());  // not deleted under its loop
  // Its loop "ends": the manager, which kept it, deletes it when destroyed.
  stuck->setRunningForTest(nullptr, false);
}

// Runs agent `id` of the manager on a thread of its own, as a Java agent thread
// would.
std::thread runAgent(EventAgentMgr* m, int id) {
  return std::thread([m, id] { m->startEvtAgent(fakeEnv(0x9000 + id), id); });
}

template <typename Pred>
void awaitTrue(Pred p) {
  while (!p()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A stop wakes an agent out of its pause, however long the period: the loop has
// ended (and the agent is deleted) when stop returns, long before the bound.
TEST_F(AgentMgrTest, StopWakesAnAgentOutOfAVeryLongPeriod) {
  setProp("internal.probe.publishing.frequency", "2147483647");
  EventAgentMgr* m = EventAgentMgr::getInstance();
  m->start();
  std::thread t = runAgent(m, 0);
  awaitTrue([&] { return m->isReady(); });  // the loop runs and is in its pause
  EventAgentMgr::setStopWaitLimitMs(60000);
  EXPECT_EQ(m->stop(), 0);  // no agent outlived the wait
  EXPECT_EQ(AgentLoops::running(), 0);
  if (AgentLoops::running() == 0) {
    t.join();
  } else {
    t.detach();  // (a loop nothing can wake: leave it to the process end)
  }
}

// A stop that lands after the manager marked the agent started but before its
// loop began: the loop must not run at all (nothing would ever stop it).
// The agent is held on its way in by the registry's lock, taken here.
TEST_F(AgentMgrTest, StopBetweenStartAndLoopEntryLeavesNoLoopRunning) {
  ThreadData* anchor = mgr_->createSpecialEventQueue(fakeEnv(0x100));
  ASSERT_NE(anchor, nullptr);
  EventAgentMgr* m = EventAgentMgr::getInstance();
  m->start();
  EventAgent* a = m->agentAt(0);
  std::thread t;
  mgr_->withThreadData(anchor->getHandle(), [&](ThreadData*) {
    t = runAgent(m, 0);
    awaitTrue([&] { return a->isAlive(); });  // entered, held before its loop
    m->stopEvtAgent(0);
  });
  awaitTrue([&] { return !a->isAlive() || a->isStarted(); });
  EXPECT_FALSE(a->isStarted()) << "the stopped agent's loop runs";
  a->stopThread();  // (ends it if it does)
  t.join();
  EXPECT_FALSE(a->isAlive());
  // A second start of a running agent is refused, and so is a start after stop.
  std::thread again = runAgent(m, 0);
  awaitTrue([&] { return m->isReady(); });
  m->startEvtAgent(fakeEnv(0x9100), 0);  // returns at once: already running
  EXPECT_EQ(AgentLoops::running(), 1);
  EXPECT_EQ(m->stop(), 0);
  again.join();
  m->start();
  m->stop();
  m->startEvtAgent(fakeEnv(0x9200), 0);  // returns at once: the manager is stopped
  EXPECT_EQ(AgentLoops::running(), 0);
}

// An agent that cannot finish within the stop wait (held here in the middle of
// deleting an ended thread's data) outlives the stop of its manager, of the
// registry and the manager's destruction: none of them may free what it uses
// next - its manager, the agent, the thread's data. (Use after free shows under
// AddressSanitizer.)
TEST_F(AgentMgrTest, AnAgentThatOutlivesTheStopWaitTouchesNothingFreed) {
  setProp("internal.probe.publishing.frequency", "10");
  EventAgentMgr* m = EventAgentMgr::getInstance();
  m->start();
  std::thread t = runAgent(m, 0);
  awaitTrue([&] { return m->isReady(); });
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x100));
  ThreadData* live = mgr_->getThreadData(fakeEnv(0x200));  // a thread still running
  ASSERT_NE(td, nullptr);
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(m->agentAt(0)->threadCount(), 3);  // its special queue, td and live
  mgr_->withThreadData(td->getHandle(), [&](ThreadData* held) {
    // The thread ends; the agent goes to delete its data and waits for the lock.
    held->resetOnThreadEnd();
    EventAgentMgr::setStopWaitLimitMs(100);
    EXPECT_EQ(m->stop(), 1);
    EXPECT_EQ(AgentLoops::running(), 1);
    mgr_->stop(AgentLoops::running() > 0);
    EventAgentMgr::destroy();
  });
  awaitTrue([] { return AgentLoops::running() == 0; });
  t.join();
}

}  // namespace
