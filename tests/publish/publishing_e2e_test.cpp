// The publishing path end to end in one process: application threads record
// request events, the event agent and the network agent run on attached Java
// threads, and a publish-server stand-in on 127.0.0.1 decodes the stream with
// the receiver's parser. Outages, connection resets, a server that half-closes,
// queue-full and memory-limit refusals must keep the init records first on
// every connection and the drop accounting exact: per thread and per counter,
// the records delivered plus the drops reported equal the events recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/probe_log.h"
#include "base/probe_state.h"
#include "base/property_mgr.h"
#include "core/probe_mgr.h"
#include "events/memory_monitor.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "publish/event_agent.h"
#include "publish/event_agent_mgr.h"
#include "publish/network_agent_mgr.h"
#include "tests/publish/agents_test_support.h"
#include "tests/support/fake_jvmpi.h"
#include "tests/support/jni_harness.h"
#include "tests/support/loopback_receiver.h"
#include "tools/publish-receiver/stream_parser.h"

using namespace orv;

using agentstest::Counts;
using agentstest::Delivered;
using agentstest::Kind;
using orv::receiver::Record;
using Clock = std::chrono::steady_clock;

namespace {

// Publish-server stand-in: one connection at a time, every record kept per
// connection. cut() ends the connection in a pause between two writes (nothing
// unread is left behind) and refuses connections until resume(): with a reset,
// or with a FIN after which whatever still arrives is thrown away, as a server
// that has closed would lose it.
// Whether the FIN this side sent on fd has been acknowledged by the other side's
// kernel (the connection left FIN_WAIT1), so the other side can see it.
bool finAcknowledged(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_ESTABLISHED;
}

class Peer {
 public:
  enum class Cut { Reset, HalfClose };
  Peer() {
    openListener();
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
  }
  int port() const { return port_; }
  // quietMs: how long nothing must have arrived before the cut. A reset throws
  // away what reaches this side after the last read, and the agent cannot know
  // it (TCP's own race), so a reset waits for a stream that has gone quiet.
  void cut(Cut how = Cut::Reset, int quietMs = 5) {
    cutHow_ = how;
    quietMs_ = quietMs;
    cutRequested_ = true;
  }
  // Bytes that arrived after a FIN (lost without a count when the agent writes
  // into a closed connection).
  size_t discardedAfterFin() const { return discarded_.load(); }
  size_t packetsAfterFin() const { return packetsAfterFin_.load(); }
  // Bytes that had arrived unread when a reset cut threw them away (looked at
  // just before the close: what the agent wrote and this side never read).
  size_t unreadAtReset() const { return unreadAtReset_.load(); }
  bool isDown() const { return down_.load(); }
  void resume() {
    resumedAt_ = Clock::now();
    down_ = false;
  }
  Clock::time_point resumedAt() const { return resumedAt_; }
  std::vector<std::vector<Record>> connections() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_;
  }
  std::vector<Clock::time_point> connectTimes() {
    std::lock_guard<std::mutex> g(mu_);
    return connTimes_;
  }
  std::string error() {
    std::lock_guard<std::mutex> g(mu_);
    return error_;
  }

 private:
  void openListener() {
    listenFd_ = orvtest::listenLoopback(port_, 4, &port_);
    if (listenFd_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port_;
  }
  void run() {
    while (!stop_) {
      if (down_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (listenFd_ < 0) openListener();
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) serve(fd);
    }
  }
  void serve(int fd) {
    {
      std::lock_guard<std::mutex> g(mu_);
      conns_.emplace_back();
      connTimes_.push_back(Clock::now());
    }
    orv::receiver::StreamParser parser;
    std::vector<Record> recs;
    char buf[65536];
    auto take = [&](ssize_t n) {
      recs.clear();
      if (parser.feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n), recs) ==
          orv::receiver::ParseStatus::Error) {
        std::lock_guard<std::mutex> g(mu_);
        error_ = parser.error().message;
      }
      std::lock_guard<std::mutex> g(mu_);
      conns_.back().insert(conns_.back().end(), recs.begin(), recs.end());
    };
    Clock::time_point lastData = Clock::now();
    bool reset = false;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 5);
      if (ready > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        take(n);
        lastData = Clock::now();
      }
      // Cut only in a pause between two writes of the network agent, so that
      // nothing it wrote is left unread.
      if (ready == 0 && cutRequested_ && parser.packets() > 0 &&
          Clock::now() - lastData >= std::chrono::milliseconds(quietMs_.load())) {
        // What the agent wrote while this thread was between its poll and the
        // cut (a loaded machine may deschedule it there) is read, not cut off.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) take(n);
        // Refuse new connections first, then end this one.
        close(listenFd_);
        listenFd_ = -1;
        if (cutHow_ == Cut::Reset) {
          reset = true;
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
          shutdown(fd, SHUT_WR);
          // The agent can notice the FIN only once its side has taken it in
          // (this side's FIN acknowledged); on a loaded machine the loopback may
          // take a while to deliver it. What the agent wrote until then was on
          // its way before the FIN could be seen: read as delivered, not counted.
          for (int i = 0; i < 500 && !stop_ && !finAcknowledged(fd); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) take(n);
          // Until the agent closes its side (bounded). A packet whose write
          // raced the FIN (checked just before it arrived) still reaches this
          // side and is read as delivered; the agent must notice the FIN before
          // its next write, so at most that one packet comes after it.
          const size_t packetsBefore = parser.packets();
          for (int i = 0; i < 600 && !stop_; ++i) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 5) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            discarded_ += static_cast<size_t>(n);
            take(n);
          }
          packetsAfterFin_ += parser.packets() - packetsBefore;
        }
        cutRequested_ = false;
        down_ = true;
        break;
      }
    }
    // End of this stream: the parser gives up what it held back for look-ahead.
    recs.clear();
    parser.finish(recs);
    {
      std::lock_guard<std::mutex> g(mu_);
      conns_.back().insert(conns_.back().end(), recs.begin(), recs.end());
      if (parser.failed() && error_.empty()) error_ = parser.error().message;
    }
    int unread = 0;
    if (reset && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) unreadAtReset_ += static_cast<size_t>(unread);
    close(fd);
  }

  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cutRequested_{false};
  std::atomic<Cut> cutHow_{Cut::Reset};
  std::atomic<int> quietMs_{5};
  std::atomic<size_t> discarded_{0};        // bytes that came after a FIN
  std::atomic<size_t> unreadAtReset_{0};    // bytes thrown away unread by a reset
  std::atomic<size_t> packetsAfterFin_{0};  // packets begun after a FIN
  std::atomic<bool> down_{false};
  Clock::time_point resumedAt_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<Record>> conns_;
  std::vector<Clock::time_point> connTimes_;
  std::string error_;
};

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Produced {
  Counts accepted;
  Counts produced;  // accepted and refused
  int refused = 0;
  int refusedByMemory = 0;
  // Runs of refused appends: the queue makes one dropped marker per run.
  int refusalEpisodes = 0;
};

class PublishingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    PropertyMgr* p = PropertyMgr::getInstance();
    p->putProperty("eventagent.pool.size", "1");
    p->putProperty("networkagent.pool.size", "1");
    p->putProperty("internal.probe.publishing.frequency", "50");
    p->putProperty("networkagent.publish.frequency", "10");
    p->putProperty("internal.probe.event.queue.size.limit", "300");
    p->putProperty("networkagent.connect.timeout", "200");
    p->putProperty("internal.memory.limit", "60");
    ThreadData::resetQueueLimitForTest();
    ThreadMgr::getInstance()->start();
    jnitest::setSystemProperty("orvela.ps.host", "127.0.0.1");
    jnitest::setSystemProperty("orvela.ps.port", std::to_string(peer_.port()));
  }
  // One network agent serving `eventAgents` event agents.
  void startAgents(int eventAgents = 1) {
    PropertyMgr::getInstance()->putProperty("eventagent.pool.size", std::to_string(eventAgents).c_str());
    ProbeState::beginStart();  // as the probe's start does: enabled once both pools are ready
    NetworkAgentMgr::getInstance()->start();
    EventAgentMgr::getInstance()->start();
    workers_.emplace_back([] {
      jnitest::runAttached("orv-na-0", [](JNIEnv* e) { NetworkAgentMgr::peekInstance()->startNetworkAgent(e, 0); });
    });
    for (int i = 0; i < eventAgents; ++i) {
      workers_.emplace_back([i] {
        std::string name = "orv-ea-" + std::to_string(i);
        jnitest::runAttached(name.c_str(), [i](JNIEnv* e) { EventAgentMgr::peekInstance()->startEvtAgent(e, i); });
      });
    }
    // Waits on the probe's state itself: enabled once both pools are ready (the
    // network agent's thread may come up after the event agent's). A refusal
    // before that is counted as a drop, but the producers are to record.
    ASSERT_TRUE(waitFor([] { return EventAgentMgr::peekInstance()->isReady() && !ProbeState::isDisabled(); },
                        5000));
  }
  // Producers record request after request (six events each), pausing `pauseUs`
  // between requests (0: flat out), until stopped or after `rounds` requests
  // (0: no bound). With `admission` each event first passes the memory
  // monitor's admission as a recording native does. A producer held (see
  // cutPeer) parks between two requests and leaves what it has made so far in
  // parked_.
  void startProducers(int n, int pauseUs = 1500, int rounds = 0, bool admission = false) {
    producerCount_ = n;
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this, i, pauseUs, rounds, admission] {
        std::string name = "orv-app-" + std::to_string(i);
        jnitest::runAttached(name.c_str(), [this, pauseUs, rounds, admission](JNIEnv* env) {
          ThreadData* td = ThreadMgr::getInstance()->getThreadData(env);
          ASSERT_NE(td, nullptr);
          Produced mine;
          unsigned seq = 0;
          bool refusing = false;
          const Kind order[] = {Kind::ServletStart, Kind::SqlStart, Kind::SqlEnd,
                                Kind::JmsStart,     Kind::JmsEnd,   Kind::ServletEnd};
          for (int round = 0; !stopProducers_ && (rounds == 0 || round < rounds); ++round) {
            if (holdProducers_ && !stopProducers_) {
              {
                std::lock_guard<std::mutex> g(mu_);
                parked_[td->getHandle()] = mine;
              }
              ++parkedCount_;
              while (holdProducers_ && !stopProducers_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              --parkedCount_;
              if (stopProducers_) break;
            }
            for (Kind k : order) {
              mine.produced.add(k);
              Event* e = agentstest::makeEvent(k, env, td->getHandle(), ++seq);
              if (admission && MemoryMonitor::refuseEvent(env, e->getType(), e->getSubType())) {
                delete e;
                ++mine.refusedByMemory;
                continue;
              }
              if (td->appendEvent(e)) {
                mine.accepted.add(k);
                refusing = false;
              } else {
                ++mine.refused;
                if (!refusing) ++mine.refusalEpisodes;
                refusing = true;
              }
            }
            if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
          }
          std::lock_guard<std::mutex> g(mu_);
          produced_[td->getHandle()] = mine;
        });
      });
    }
  }
  void stopProducers() {
    stopProducers_ = true;
    waitFor([this] {
      std::lock_guard<std::mutex> g(mu_);
      return static_cast<int>(produced_.size()) == producerCount_;
    }, 30000);
  }
  Delivered delivered() {
    Delivered d;
    for (const auto& c : peer_.connections()) {
      for (const auto& r : c) d.take(r);
    }
    return d;
  }
  // exact: delivered + reported drops == produced for every thread and counter;
  // otherwise only: nothing accepted is missing from delivered + reported drops.
  bool accountingBalances() { return balances(true); }
  bool balances(bool exact) { return balancesFor(produced_, exact); }
  // The same over `made` (produced_, or parked_ while the producers are parked).
  bool balancesFor(const std::map<int32_t, Produced>& made, bool exact) {
    Delivered d = delivered();
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& kv : made) {
      Counts sum = d.events[kv.first];
      sum.add(d.dropped[kv.first]);
      const Counts& a = kv.second.accepted;
      if (exact && !(sum == kv.second.produced)) return false;
      if (!exact && (sum.reqStart < a.reqStart || sum.reqEnd < a.reqEnd || sum.sqlStart < a.sqlStart ||
                     sum.sqlEnd < a.sqlEnd || d.events[kv.first].total() > a.total())) {
        return false;
      }
    }
    return !made.empty();
  }
  std::string describe() {
    std::string out = "peer error: " + peer_.error() + "\n";
    out += "bytes after a FIN: " + std::to_string(peer_.discardedAfterFin()) + "\n";
    out += "bytes unread at a reset: " + std::to_string(peer_.unreadAtReset()) + "\n";
    for (const auto& c : peer_.connections()) out += "connection: " + std::to_string(c.size()) + " records\n";
    Delivered d = delivered();
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& kv : produced_) {
      out += "thread " + std::to_string(kv.first) + ": produced " + agentstest::show(kv.second.produced) +
             " accepted " + agentstest::show(kv.second.accepted) + " refused " +
             std::to_string(kv.second.refused) + " in " + std::to_string(kv.second.refusalEpisodes) +
             " runs, by memory " + std::to_string(kv.second.refusedByMemory) +
             " runs delivered " + agentstest::show(d.events[kv.first]) +
             " dropped " + agentstest::show(d.dropped[kv.first]) + " markers " + std::to_string(d.markers[kv.first]);
      const auto& q = d.seqs[kv.first];
      for (size_t i = 1; i < q.size(); ++i) {
        if (q[i] != q[i - 1] + 1) out += " gap " + std::to_string(q[i - 1]) + ".." + std::to_string(q[i]);
      }
      if (!q.empty()) out += " last " + std::to_string(q.back());
      out += "\n";
    }
    return out;
  }
  // Lets the agents drain the queues and report the drops, then stops them, so
  // every connection ends and the peer has parsed every byte.
  // (What is still queued at the stop is not sent, only counted in the log, so a slow
  // run - a loaded machine, a sanitizer build - gets up to half a minute to
  // drain before the agents are stopped; a fast one stops once balanced.)
  void drainAndStopAgents(bool exact) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    waitFor([this, exact] { return balances(exact); }, 30000);
    EventAgentMgr::peekInstance()->stop();
    NetworkAgentMgr::peekInstance()->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void checkStream(bool expectDrops, bool exact = true) {
    drainAndStopAgents(exact);
    ASSERT_TRUE(waitFor([this, exact] { return balances(exact); }, 3000)) << "accounting does not balance\n" << describe();
    EXPECT_EQ(peer_.error(), "");
    Delivered d = delivered();
    std::lock_guard<std::mutex> g(mu_);
    int64_t dropped = 0;
    for (const auto& kv : produced_) {
      int32_t h = kv.first;
      const auto& s = d.seqs[h];
      for (size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]) << "order of thread " << h;
      dropped += d.dropped[h].total();
      if (kv.second.refused + kv.second.refusedByMemory > 0) {
        // At least one marker per thread that was refused. There is one per run of
        // queue-full refusals and one per episode of the memory limit, and a slow
        // run can see either happen more than once, so no upper bound is exact.
        EXPECT_GE(d.markers[h], 1) << "thread " << h << " refused " << kv.second.refused << " in "
                                   << kv.second.refusalEpisodes << " queue-full runs";
      } else {
        EXPECT_EQ(d.markers[h], 0);
      }
      EXPECT_GT(d.events[h].total(), 0);
    }
    if (expectDrops) {
      EXPECT_GT(dropped, 0);
    }
    const auto conns = peer_.connections();
    for (size_t i = 0; i < conns.size(); ++i) {
      const auto& c = conns[i];
      // The stop may end a connection the agent has just opened, before its
      // first packet: only the last connection may be empty.
      if (c.empty() && i + 1 == conns.size()) continue;
      ASSERT_GE(c.size(), 2u) << "connection " << i << " of " << conns.size();
      EXPECT_EQ(c[0].code, 100);
      EXPECT_EQ(c[1].code, 101);
    }
  }
  void TearDown() override {
    stopProducers_ = true;
    ProbeMgr::setProbeDisabledForTest(true);
    if (EventAgentMgr* m = EventAgentMgr::peekInstance()) m->stop();
    if (NetworkAgentMgr* n = NetworkAgentMgr::peekInstance()) n->stop();
    for (auto& t : workers_) t.join();
    EventAgentMgr::destroy();
    NetworkAgentMgr::destroy();
    ThreadMgr::destroyInstanceForTest();
    MemoryMonitor::destroy();
    PropertyMgr::getInstance()->putProperty("networkagent.socket.resettime", "-1");
    FakeJvmpi::uninstall();
  }

  // Cuts the peer's connection. A half-close keeps the load on (the peer reads
  // what races its FIN). A reset throws away unseen whatever reaches the peer
  // before it and was not read, on both sides, so an exact count is only
  // possible when nothing is in flight: the producers park, and the cut waits
  // until everything they made has been delivered or reported (a quiet stream
  // alone is no proof: a starved agent may write after a long pause), then for
  // a quiet stream still.
  void cutPeer(Peer::Cut how = Peer::Cut::Reset) {
    if (how != Peer::Cut::Reset) {
      peer_.cut(how);
      return;
    }
    holdProducers_ = true;
    bool settled = waitFor([this] {
      if (parkedCount_.load() != producerCount_) return false;
      std::map<int32_t, Produced> made;
      {
        std::lock_guard<std::mutex> g(mu_);
        made = parked_;
      }
      return balancesFor(made, true);
    }, 30000);
    if (!settled) ADD_FAILURE() << "the stream did not settle before the reset\n" << describe();
    peer_.cut(how, 300);
    waitFor([this] { return peer_.isDown(); }, 10000);
    holdProducers_ = false;
  }

  Peer peer_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopProducers_{false};
  std::atomic<bool> holdProducers_{false};  // producers pause while set
  std::atomic<int> parkedCount_{0};          // producers parked by holdProducers_
  int producerCount_ = 0;
  std::mutex mu_;
  std::map<int32_t, Produced> produced_;
  std::map<int32_t, Produced> parked_;  // what each producer had made when it last parked
};

TEST_F(PublishingE2ETest, OutageUnderLoadKeepsOrderInitRecordsAndExactDropAccounting) {
  startAgents();
  startProducers(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  cutPeer();
  ASSERT_TRUE(waitFor([this] { return peer_.isDown(); }, 3000)) << describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // queues fill and are cut
  peer_.resume();
  ASSERT_TRUE(waitFor([this] { return peer_.connections().size() >= 2; }, 3000));
  // Reconnected within a period or so of the network agent (10 ms), bounded loosely.
  EXPECT_LT(peer_.connectTimes()[1] - peer_.resumedAt(), std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopProducers();
  checkStream(true);

  // After the reconnection the leader's initial data (sampling rates; class
  // events, when classes are announced) comes before any application record.
  auto conns = peer_.connections();
  ASSERT_GE(conns.size(), 2u);
  const auto& c = conns[1];
  size_t firstEvent = 2;
  while (firstEvent < c.size() && !c[firstEvent].isEvent()) ++firstEvent;
  ASSERT_LT(firstEvent, c.size());
  EXPECT_EQ(c[firstEvent].code, 39);
}

// An outage under load, begun by a reset or by a FIN (a server that closes its
// side and reads no more): a packet written after the FIN would be lost without a
// count, so the agent must notice the closed connection before writing.
struct OutageCase {
  const char* name;
  Peer::Cut how;
  int outageMs;
};

class PublishingOutageTest : public PublishingE2ETest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(PublishingOutageTest, EveryEventIsDeliveredOrReported) {
  const OutageCase& c = GetParam();
  startAgents();
  startProducers(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  cutPeer(c.how);
  ASSERT_TRUE(waitFor([this] { return peer_.isDown(); }, 5000)) << describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(c.outageMs));
  peer_.resume();
  ASSERT_TRUE(waitFor([this] { return peer_.connections().size() >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopProducers();
  checkStream(true);
  EXPECT_LE(peer_.packetsAfterFin(), 1u) << "packets written into the closed connection ("
                                          << peer_.discardedAfterFin() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Cuts, PublishingOutageTest,
                         ::testing::Values(OutageCase{"HalfClose", Peer::Cut::HalfClose, 800},
                                           OutageCase{"ResetForTenSeconds", Peer::Cut::Reset, 10000}),
                         [](const ::testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.name); });

// A tiny queue limit and threads recording flat out: most events are refused at
// the append, and every one of them is reported.
TEST_F(PublishingE2ETest, QueueFullRefusalsAreReportedExactly) {
  PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "20");
  ThreadData::resetQueueLimitForTest();
  startAgents();
  startProducers(3, 0, 5000);
  ASSERT_TRUE(waitFor([this] {
    std::lock_guard<std::mutex> g(mu_);
    return produced_.size() == 3;
  }, 60000));
  checkStream(true);
  std::lock_guard<std::mutex> g(mu_);
  int refused = 0;
  for (const auto& kv : produced_) refused += kv.second.refused;
  EXPECT_GT(refused, 0);
}

// A tiny memory limit: while the publish server is away the queues grow until
// the memory monitor refuses recording; each refused event is reported.
TEST_F(PublishingE2ETest, MemoryLimitRefusalsAreReportedExactly) {
  PropertyMgr* p = PropertyMgr::getInstance();
  p->putProperty("internal.probe.event.queue.size.limit", "100000");
  p->putProperty("internal.memory.limit", "5");  // MB; 4 of them are the fixed overhead
  ThreadData::resetQueueLimitForTest();
  MemoryMonitor::getInstance()->start();
  ProbeMgr::setProbeDisabledForTest(false);
  startAgents();
  startProducers(3, 200, 0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cutPeer();
  ASSERT_TRUE(peer_.isDown()) << describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  peer_.resume();
  ASSERT_TRUE(waitFor([this] { return peer_.connections().size() >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stopProducers();
  checkStream(true);
  std::lock_guard<std::mutex> g(mu_);
  int byMemory = 0;
  for (const auto& kv : produced_) byMemory += kv.second.refusedByMemory;
  EXPECT_GT(byMemory, 0);
}

// The agent closes the connection itself at a lifetime reset, so every packet it
// wrote arrives, and the network agent reports each packet written or lost: the
// accounting is exact, with one event agent or several sharing the network agent.
class PublishingResetTest : public PublishingE2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(PublishingResetTest, ConnectionLifetimeResetResendsInitRecordsAndAccountsExactly) {
  PropertyMgr::getInstance()->putProperty("networkagent.socket.resettime", "300");
  startAgents(GetParam());
  startProducers(3);
  ASSERT_TRUE(waitFor([this] { return peer_.connections().size() >= 3; }, 5000));
  stopProducers();
  checkStream(false, true);
}

INSTANTIATE_TEST_SUITE_P(EventAgents, PublishingResetTest, ::testing::Values(1, 3));

// ---------------------------------------------------------------------------
// A stop while no publish server is reachable: what is still queued cannot be
// sent and is discarded; every discarded event is counted, in the stop's total
// line, and - when a server comes up before the drain ends - on the wire.

// A loopback port nothing listens on (connections to it are refused).
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

class StopWithoutServerTest : public PublishingE2ETest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-stopdrop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    mkdir((home_ + "/etc").c_str(), 0755);
    mkdir((home_ + "/logs").c_str(), 0755);
    std::ofstream(home_ + "/etc/LogMessages").close();
    ASSERT_TRUE(ProbeLog::initialize(home_.c_str(), "node", "stopdrop"));
    PublishingE2ETest::SetUp();
    // Queues far above what is recorded and a long way to the tighter down
    // limit: nothing is cut before the stop, so all that is dropped is the stop's.
    PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "100000");
    ThreadData::resetQueueLimitForTest();
    port_ = deadPort();
    ASSERT_GT(port_, 0);
    jnitest::setSystemProperty("orvela.ps.port", std::to_string(port_));
  }
  void TearDown() override {
    PublishingE2ETest::TearDown();
    ProbeLog::destroy();
    std::string cmd = "rm -rf '" + home_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string logText() {
    const char* name = ProbeLog::getLogFileName();
    std::ifstream in(name != nullptr ? name : "");
    std::stringstream st;
    st << in.rdbuf();
    return st.str();
  }
  // The stop's total line: events discarded, all counted, those not reported.
  bool stopTotals(int64_t* discarded, int64_t* counted, int64_t* unreported) {
    std::string log = logText();
    size_t at = log.find("Events dropped at stop: ");
    if (at == std::string::npos) return false;
    long long d = 0, c = 0, u = 0;
    const char* p = log.c_str() + at;
    if (sscanf(p, "Events dropped at stop: %lld discarded", &d) != 1) return false;
    const char* in = strstr(p, "; in all ");
    if (in == nullptr || sscanf(in, "; in all %lld events counted as dropped since the start, %lld of them", &c, &u) != 2)
      return false;
    *discarded = d;
    *counted = c;
    *unreported = u;
    return true;
  }
  int64_t produced() {
    std::lock_guard<std::mutex> g(mu_);
    int64_t n = 0;
    for (const auto& kv : produced_) n += kv.second.produced.total();
    return n;
  }
  int64_t accepted() {
    std::lock_guard<std::mutex> g(mu_);
    int64_t n = 0;
    for (const auto& kv : produced_) n += kv.second.accepted.total();
    return n;
  }
  std::string home_;
  int port_ = 0;
};

// The server never answers - nothing listens at its port, or no port is set:
// the ~2000 queued events are all discarded at the stop, and the total line
// says so exactly; nothing is delivered. The stop waits for a server only while
// one could still come up (a port is set).
struct NoServerCase {
  const char* name;
  bool portSet;
};

class StopWithoutServerCases : public StopWithoutServerTest, public ::testing::WithParamInterface<NoServerCase> {};

TEST_P(StopWithoutServerCases, EveryEventDiscardedAtStopIsCountedInTheTotalLine) {
  if (!GetParam().portSet) jnitest::setSystemProperty("orvela.ps.port", "");
  startAgents();
  startProducers(1, 0, 334);  // 2004 events, at once
  ASSERT_TRUE(waitFor([this] { return produced() == 2004; }, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few periods with the server down
  EXPECT_EQ(accepted(), 2004);
  EventAgentMgr::peekInstance()->stop();
  NetworkAgentMgr::peekInstance()->stop();
  int64_t discarded = -1, counted = -1, unreported = -1;
  ASSERT_TRUE(stopTotals(&discarded, &counted, &unreported)) << logText();
  EXPECT_EQ(discarded, 2004);
  EXPECT_EQ(unreported, 2004);
  // delivered (none) + counted = produced
  EXPECT_EQ(peer_.connections().size(), 0u);
  EXPECT_EQ(counted, produced());
  EXPECT_EQ(logText().find("Stopping with no publish server reachable: waiting up to") != std::string::npos,
            GetParam().portSet);
}

INSTANTIATE_TEST_SUITE_P(NoServer, StopWithoutServerCases,
                         ::testing::Values(NoServerCase{"NothingListens", true}, NoServerCase{"NoPortSet", false}),
                         [](const ::testing::TestParamInfo<NoServerCase>& i) { return std::string(i.param.name); });

// The server comes up while the stop drains: what was queued goes out, and with
// it the counts of what was cut or refused while it was away: delivered +
// reported = produced, per thread and counter.
TEST_F(StopWithoutServerTest, AServerThatComesUpDuringTheStopGetsEventsAndDropCounts) {
  // Small queues: appends are refused while the server is away, counted.
  PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "300");
  ThreadData::resetQueueLimitForTest();
  startAgents();
  startProducers(2, 0, 100);  // 600 events each, half of them refused at the queue
  ASSERT_TRUE(waitFor([this] {
    std::lock_guard<std::mutex> g(mu_);
    return produced_.size() == 2;
  }, 30000));
  EXPECT_LT(accepted(), produced());
  std::thread stopper([] { EventAgentMgr::peekInstance()->stop(); });
  ASSERT_TRUE(waitFor([this] { return logText().find("Stopping with no publish server reachable") != std::string::npos; },
                      3000));
  jnitest::setSystemProperty("orvela.ps.port", std::to_string(peer_.port()));
  stopper.join();
  NetworkAgentMgr::peekInstance()->stop();
  ASSERT_TRUE(waitFor([this] { return accountingBalances(); }, 3000)) << describe();
  int64_t discarded = -1, counted = -1, unreported = -1;
  if (stopTotals(&discarded, &counted, &unreported)) {
    EXPECT_EQ(discarded, 0);
    EXPECT_EQ(unreported, 0);
  }
  EXPECT_EQ(peer_.error(), "");
}

}  // namespace
