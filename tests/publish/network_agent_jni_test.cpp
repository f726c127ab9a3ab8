// Network agents in a JVM: agent 0 runs on an attached Java thread, looks the
// publish server up through the Java lookup class (system properties
// "orvela.ps.host"/"orvela.ps.port") and talks to a stand-in on 127.0.0.1 that
// keeps the raw bytes of every connection. The init packet is a short marker, the
// packets fixed-size numbered texts, so each stream can be checked byte by byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "publish/agent_loops.h"
#include "publish/network_agent.h"
#include "publish/network_agent_mgr.h"
#include "tests/support/jni_harness.h"
#include "tests/support/loopback_receiver.h"

using namespace orv;

using Clock = std::chrono::steady_clock;

namespace {

const char kInit[] = "<init>";
constexpr size_t kInitLen = sizeof kInit - 1;
constexpr size_t kPacketLen = 10;  // "<p:000001>"

std::string packetText(uint64_t tag) {
  char b[16];
  snprintf(b, sizeof b, "<p:%06llu>", static_cast<unsigned long long>(tag));
  return b;
}

size_t markerInit(JNIEnv*, char* buf, size_t capacity) {
  if (capacity < kInitLen) return 0;
  memcpy(buf, kInit, kInitLen);
  return kInitLen;
}

// An init builder that holds the agent in its connection phase until released.
std::atomic<bool> gHoldInit{false};
std::atomic<bool> gInitHeld{false};
size_t heldInit(JNIEnv*, char*, size_t) {
  gInitHeld = true;
  for (int i = 0; i < 1000 && gHoldInit.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Publish-server stand-in on 127.0.0.1, one thread serving every connection.
// Stalled: accepts but never reads (small receive buffer). ResetFirst: resets
// the first connection once it has read the init packet. FinFirst: half-closes
// it instead and from then on forgets what arrives on it (counted in
// afterFin()). TalkFirst: sends some bytes on it and goes on reading.
// CloseEach: closes every connection once it has read its init packet.
class Peer {
 public:
  enum class Mode { Normal, Stalled, ResetFirst, FinFirst, TalkFirst, CloseEach };
  explicit Peer(Mode mode = Mode::Normal) : mode_(mode) {
    // A stalled peer's small receive buffer fills quickly, so the agent's writes block.
    listenFd_ = orvtest::listenLoopback(0, 8, &port_, mode_ == Mode::Stalled ? 4096 : 0);
    if (listenFd_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(listenFd_);
  }
  int port() const { return port_; }
  size_t connections() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
  }
  size_t openConnections() {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const Conn& c : conns_) n += c.fd >= 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> streams() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const Conn& c : conns_) out.push_back(c.bytes);
    return out;
  }
  bool acted() const { return acted_.load(); }
  size_t afterFin() const { return afterFin_.load(); }

 private:
  struct Conn {
    int fd;
    std::string bytes;
  };
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      std::vector<size_t> which;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (mode_ != Mode::Stalled) {
          for (size_t i = 0; i < conns_.size(); ++i) {
            if (conns_[i].fd >= 0) {
              fds.push_back({conns_[i].fd, POLLIN, 0});
              which.push_back(i);
            }
          }
        }
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back({fd, std::string()});
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Conn& c = conns_[which[k - 1]];
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        bool first = which[k - 1] == 0;
        if (n > 0 && first && mode_ == Mode::FinFirst && acted_) {
          afterFin_ += static_cast<size_t>(n);
          continue;
        }
        if (n > 0) c.bytes.append(buf, static_cast<size_t>(n));
        if (first && !acted_ && c.bytes.size() >= kInitLen) {
          if (mode_ == Mode::FinFirst) {
            shutdown(c.fd, SHUT_WR);
            acted_ = true;
          } else if (mode_ == Mode::TalkFirst) {
            const char hello[] = "status?\n";
            acted_ = send(c.fd, hello, sizeof hello - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello - 1);
          }
        }
        bool reset = mode_ == Mode::ResetFirst && first && c.bytes.size() >= kInitLen;
        if (reset) {
          linger l{1, 0};
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        bool closeEach = mode_ == Mode::CloseEach && c.bytes.size() >= kInitLen;
        if (n <= 0 || reset || closeEach) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
  }

  Mode mode_;
  std::atomic<bool> acted_{false};
  std::atomic<size_t> afterFin_{0};
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Conn> conns_;
};

// A client of the manager that records the outcome of each of its packets.
class Outcomes : public PacketOutcomeListener {
 public:
  void packetOutcome(uint64_t tag, PacketOutcome o) override {
    std::lock_guard<std::mutex> g(mu_);
    got_[tag].push_back(o);
  }
  std::map<uint64_t, std::vector<PacketOutcome>> all() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::vector<PacketOutcome>> got_;
};

class ConnListener : public NetworkAgentMgrConnInitListener {
 public:
  void notifySocketStatus() override { ++told; }
  std::atomic<int> told{0};
};

class NetAgentJniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-netagent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    mkdir((home_ + "/etc").c_str(), 0755);
    mkdir((home_ + "/logs").c_str(), 0755);
    std::ofstream(home_ + "/etc/LogMessages").close();
    ASSERT_TRUE(ProbeLog::initialize(home_.c_str(), "node", "netagent"));
    PropertyMgr* p = PropertyMgr::getInstance();
    p->putProperty("networkagent.pool.size", "1");
    p->putProperty("networkagent.publish.frequency", "10");
    p->putProperty("networkagent.connect.timeout", "200");
    p->putProperty("networkagent.socket.resettime", "-1");
    p->putProperty("networkagent.socket.timeout", "-1");
    jnitest::setSystemProperty("orvela.ps.host", "127.0.0.1");
    jnitest::setSystemProperty("orvela.ps.sendbuffer", "65536");
    NetworkAgentMgr::setInitPacketBuilder(&markerInit);
  }
  void TearDown() override {
    stopSender_ = true;
    if (sender_.joinable()) sender_.join();
    gHoldInit = false;
    if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->stop();
    for (auto& t : workers_) t.join();
    NetworkAgentMgr::setStopWaitLimitMs(0);
    NetworkAgentMgr::destroy();
    NetworkAgentMgr::setInitPacketBuilder(nullptr);
    ProbeLog::destroy();
    std::string cmd = "rm -rf '" + home_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  void prop(const char* k, const char* v) { PropertyMgr::getInstance()->putProperty(k, v); }
  std::string logText() {
    const char* name = ProbeLog::getLogFileName();
    std::ifstream in(name != nullptr ? name : "");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts the manager and runs agent 0 on an attached thread, serving `peerPort`.
  NetworkAgentMgr* startAgent(int peerPort, bool setPort = true) {
    if (setPort) jnitest::setSystemProperty("orvela.ps.port", std::to_string(peerPort));
    NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
    m->start();
    m->registerConnectionInitListener(&connListener_);
    m->registerPacketListener(client(), &outcomes_);
    workers_.emplace_back([] {
      jnitest::runAttached("orv-na-0", [](JNIEnv* e) { NetworkAgentMgr::peekInstance()->startNetworkAgent(e, 0); });
    });
    return m;
  }
  bool ready() {
    NetworkAgentMgr* m = NetworkAgentMgr::peekInstance();
    return m != nullptr && m->isReady(client());
  }
  NetworkAgent* agent() { return NetworkAgentMgr::peekInstance()->agentAt(0); }
  void* client() { return &outcomes_; }
  bool send(uint64_t tag) {
    std::string p = packetText(tag);
    return NetworkAgentMgr::peekInstance()->sendData(client(), p.data(), static_cast<int>(p.size()), tag);
  }

  // After packet 1 was not written: it is reported lost and the listener told
  // once; the agent reconnects, and packet 2 goes out on the new connection,
  // right after its init packet.
  void expectFirstLostThenSecondWrittenAfterReconnect(Peer& peer) {
    ASSERT_TRUE(waitFor([&] { return outcomes_.count() == 1; }, 5000));
    EXPECT_EQ(outcomes_.all()[1], std::vector<PacketOutcome>{PacketOutcome::WriteFailed});
    EXPECT_EQ(connListener_.told.load(), 1);
    ASSERT_TRUE(waitFor([&] { return ready() && peer.connections() == 2; }, 5000));
    ASSERT_TRUE(send(2));
    ASSERT_TRUE(waitFor([&] { return outcomes_.count() == 2; }, 5000));
    EXPECT_EQ(outcomes_.all()[2], std::vector<PacketOutcome>{PacketOutcome::Written});
    ASSERT_TRUE(waitFor([&] { return peer.streams()[1].size() == kInitLen + kPacketLen; }, 5000));
    EXPECT_EQ(checkStreams(peer.streams()), std::vector<uint64_t>{2});
  }

  // Each stream: the init packet, then whole packets only. Returns the tags seen.
  std::vector<uint64_t> checkStreams(const std::vector<std::string>& streams) {
    std::vector<uint64_t> tags;
    for (size_t i = 0; i < streams.size(); ++i) {
      const std::string& s = streams[i];
      EXPECT_EQ(s.compare(0, kInitLen, kInit), 0) << "connection " << i << " does not open with the init packet";
      EXPECT_EQ((s.size() - kInitLen) % kPacketLen, 0u) << "connection " << i << " ends inside a packet";
      for (size_t at = kInitLen; at + kPacketLen <= s.size(); at += kPacketLen) {
        unsigned long long t = 0;
        EXPECT_EQ(sscanf(s.c_str() + at, "<p:%6llu>", &t), 1) << "connection " << i << " at " << at;
        tags.push_back(t);
      }
    }
    return tags;
  }

  std::string home_;
  Outcomes outcomes_;
  ConnListener connListener_;
  std::vector<std::thread> workers_;
  std::thread sender_;
  std::atomic<bool> stopSender_{false};
};

// Lifetime resets every 10 periods while a client sends without pause: every
// connection opens with the init packet, every accepted packet ends exactly once,
// and those reported written are exactly those the peer received, once each.
TEST_F(NetAgentJniTest, ResetsResendTheInitPacketFirstAndEveryPacketEndsExactlyOnce) {
  prop("networkagent.socket.resettime", "100");
  Peer peer;
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_EQ(agent()->getResetConnLimit(), 10);
  ASSERT_TRUE(waitFor([this] { return ready(); }, 5000));
  std::vector<uint64_t> accepted;
  std::atomic<uint64_t> refused{0};
  sender_ = std::thread([&] {
    for (uint64_t tag = 1; !stopSender_; ++tag) {
      if (send(tag)) {
        accepted.push_back(tag);
      } else {
        ++refused;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  ASSERT_TRUE(waitFor([&] { return peer.connections() >= 4; }, 10000));
  stopSender_ = true;
  sender_.join();
  m->stop();
  ASSERT_TRUE(waitFor([&] { return peer.openConnections() == 0; }, 5000));

  std::vector<uint64_t> seen = checkStreams(peer.streams());
  std::map<uint64_t, int> seenCount;
  for (uint64_t t : seen) ++seenCount[t];
  auto got = outcomes_.all();
  size_t written = 0;
  for (uint64_t t : accepted) {
    auto it = got.find(t);
    ASSERT_NE(it, got.end()) << "no outcome for packet " << t;
    ASSERT_EQ(it->second.size(), 1u) << "packet " << t;
    bool wasWritten = it->second[0] == PacketOutcome::Written;
    written += wasWritten ? 1 : 0;
    EXPECT_EQ(seenCount[t], wasWritten ? 1 : 0) << "packet " << t;
  }
  EXPECT_EQ(got.size(), accepted.size());  // nothing reported for refused packets
  EXPECT_EQ(seen.size(), written);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << "queue order";
  EXPECT_GE(connListener_.told.load(), 3);
  std::string log = logText();
  EXPECT_NE(log.find("Socket will reset every 100 ms, Iterations: 10"), std::string::npos);
  EXPECT_GE(countOf(log, "Resetting socket connection.."), 3u);
}

// The peer resets the connection: the next write fails, its packet is reported
// lost, the listener is told, and the new connection opens with the init packet.
TEST_F(NetAgentJniTest, FailedWriteLosesThePacketAndReconnectsWithTheInitPacketFirst) {
  Peer peer(Peer::Mode::ResetFirst);
  startAgent(peer.port());
  ASSERT_TRUE(waitFor([&] { return ready() && peer.connections() == 1 && peer.openConnections() == 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset has reached the agent's socket
  ASSERT_TRUE(send(1));
  expectFirstLostThenSecondWrittenAfterReconnect(peer);
  if (HasFatalFailure()) return;
  EXPECT_NE(logText().find("Write failed, looks like socket is down, retrying to connect to PS"), std::string::npos);
}

TEST_F(NetAgentJniTest, ZeroLengthPacketIsDroppedWithoutAWrite) {
  Peer peer;
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_TRUE(waitFor([this] { return ready(); }, 5000));
  ASSERT_TRUE(m->sendData(client(), "", 0, 1));
  ASSERT_TRUE(send(2));
  ASSERT_TRUE(waitFor([&] { return outcomes_.count() == 2; }, 5000));
  auto got = outcomes_.all();
  EXPECT_EQ(got[1], std::vector<PacketOutcome>{PacketOutcome::Written});
  EXPECT_EQ(got[2], std::vector<PacketOutcome>{PacketOutcome::Written});
  ASSERT_TRUE(waitFor([&] { return peer.streams()[0].size() >= kInitLen + kPacketLen; }, 5000));
  EXPECT_EQ(peer.streams()[0], std::string(kInit) + packetText(2));
  EXPECT_EQ(m->getTotalDataSize(), 0u);
}

// The agent writes while packets are queued, so the queue fills only behind a
// write that cannot finish: held in a write to a peer that reads nothing, it
// keeps the ten packets queued behind it, the eleventh is refused, and every
// accepted packet is settled (written, failed or flushed) by the stop.
TEST_F(NetAgentJniTest, EleventhPacketIsRefusedWhileTenAreQueued) {
  jnitest::setSystemProperty("orvela.ps.sendbuffer", "4096");
  Peer peer(Peer::Mode::Stalled);
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_TRUE(waitFor([this] { return ready(); }, 5000));
  std::vector<char> big(1 << 20, 'x');
  ASSERT_TRUE(m->sendData(client(), big.data(), static_cast<int>(big.size()), 100));
  ASSERT_TRUE(waitFor([&] { return agent()->queuedPackets() == 0; }, 5000));  // taken, its write blocks
  for (uint64_t t = 1; t <= 10; ++t) ASSERT_TRUE(send(t)) << t;
  EXPECT_EQ(m->getTotalDataSize(), 10 * kPacketLen);
  EXPECT_FALSE(send(11));
  EXPECT_NE(logText().find("Queue full, buffer limit reached"), std::string::npos);
  m->stop();
  auto got = outcomes_.all();
  EXPECT_EQ(got.size(), 11u);
  EXPECT_EQ(got.count(11), 0u);
  EXPECT_EQ(got.count(100), 1u);
  for (const auto& kv : got) EXPECT_EQ(kv.second.size(), 1u) << kv.first;
}

// The server half-closes the connection (FIN) and reads no more: the agent
// notices before its next write, writes nothing into the closed connection,
// reports the packet lost, tells the listener and reconnects.
TEST_F(NetAgentJniTest, HalfClosedConnectionIsNoticedBeforeTheWrite) {
  Peer peer(Peer::Mode::FinFirst);
  startAgent(peer.port());
  ASSERT_TRUE(waitFor([&] { return ready() && peer.acted(); }, 5000));
  ASSERT_TRUE(waitFor([&] { return agent()->peerClosed(); }, 5000));  // the FIN has arrived
  ASSERT_TRUE(send(1));
  expectFirstLostThenSecondWrittenAfterReconnect(peer);
  if (HasFatalFailure()) return;
  EXPECT_EQ(peer.afterFin(), 0u);
  EXPECT_NE(logText().find("closed the connection, packet of 10 bytes not written"), std::string::npos);
}

// Bytes the server sends are read off and never interpreted: the connection
// stays and the packets go on being written.
TEST_F(NetAgentJniTest, BytesFromTheServerAreReadAndIgnored) {
  Peer peer(Peer::Mode::TalkFirst);
  startAgent(peer.port());
  ASSERT_TRUE(waitFor([&] { return ready() && peer.acted(); }, 5000));
  for (uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(send(t));
  ASSERT_TRUE(waitFor([&] { return outcomes_.count() == 3; }, 5000));
  for (const auto& kv : outcomes_.all()) EXPECT_EQ(kv.second, std::vector<PacketOutcome>{PacketOutcome::Written});
  ASSERT_TRUE(waitFor([&] { return peer.streams()[0].size() == kInitLen + 3 * kPacketLen; }, 5000));
  EXPECT_EQ(checkStreams(peer.streams()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(connListener_.told.load(), 0);
  char c;
  EXPECT_EQ(recv(agent()->getSocketFd(), &c, 1, MSG_PEEK | MSG_DONTWAIT), -1);  // nothing left unread
}

// Nothing listens: the first failed attempts are logged in full, then one line
// says the rest are summed up, and the attempts go on quietly. A socket that
// was never open is never reported closed.
TEST_F(NetAgentJniTest, RepeatedConnectionFailuresAreLoggedAFewTimesThenSummedUp) {
  int port = 0;
  {
    Peer gone;
    port = gone.port();
  }
  startAgent(port);
  const std::string summed = "further failures are summed up once a minute";
  ASSERT_TRUE(waitFor([&] { return logText().find(summed) != std::string::npos; }, 5000));
  size_t attempts = countOf(logText(), "Socket creation successful..");
  // Many more attempts (one per 10 ms period), none of them logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string log = logText();
  EXPECT_EQ(countOf(log, "socket connect() failure ["), 5u);
  EXPECT_EQ(countOf(log, "Socket connect not successful"), 5u);
  EXPECT_EQ(countOf(log, summed), 1u);
  EXPECT_EQ(countOf(log, "Socket creation successful.."), attempts);
  EXPECT_EQ(countOf(log, "closing PS socket"), 0u);
  EXPECT_FALSE(ready());
}

// A publish server that takes every connection and closes it after the init
// packet: packets are lost (or read just before the close) and the agent
// reconnects, again and again. Connections that do not last count as failed
// attempts: a few cycles are logged in full, then they are summed up, and the
// log does not grow with every cycle. Packets are offered until the server has
// closed kCycles connections: how many packets each connection takes before
// the agent sees its close depends on how soon the server's thread runs.
TEST_F(NetAgentJniTest, ConnectionsClosedBeforeTheirFirstPacketAreLoggedAFewTimesThenSummedUp) {
  Peer peer(Peer::Mode::CloseEach);
  startAgent(peer.port());
  ASSERT_TRUE(waitFor([&] { return ready(); }, 5000));
  const size_t kCycles = 20;
  const uint64_t kMaxPackets = 400;
  uint64_t sent = 0;
  while (peer.connections() <= kCycles && sent < kMaxPackets) {
    ++sent;
    // Refused while the agent reconnects: offered again until it takes it.
    ASSERT_TRUE(waitFor([&] { return send(sent); }, 5000)) << "packet " << sent;
    ASSERT_TRUE(waitFor([&] { return outcomes_.count() == sent; }, 5000)) << "packet " << sent;
  }
  ASSERT_GT(peer.connections(), kCycles) << sent << " packets";
  for (const auto& kv : outcomes_.all()) ASSERT_EQ(kv.second.size(), 1u) << "packet " << kv.first;
  std::string log = logText();
  EXPECT_EQ(countOf(log, "further failures are summed up once a minute"), 1u);
  for (const char* line : {"closed the connection, packet of", "Write failed, looks like socket is down",
                           "Successfully connected to PS Host", "Successfully connected to PS socket"}) {
    EXPECT_LE(countOf(log, line), 6u) << line;
  }
}

// Agent 0 sends its packets, and the peer never reads: a write blocks. Stopping
// the agent still returns at once, and its loop ends within a bound.
TEST_F(NetAgentJniTest, StalledPeerCannotHoldTheAgentAtStop) {
  jnitest::setSystemProperty("orvela.ps.sendbuffer", "4096");
  Peer peer(Peer::Mode::Stalled);
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_TRUE(waitFor([this] { return ready(); }, 5000));
  std::vector<char> big(256 * 1024, 'x');
  int accepted = 0;
  for (uint64_t t = 1; t <= 6; ++t) accepted += m->sendData(client(), big.data(), static_cast<int>(big.size()), t);
  ASSERT_EQ(accepted, 6);
  // The first packets are taken off the queue; one of them cannot be written.
  ASSERT_TRUE(waitFor([&] { return agent()->queuedPackets() < 6; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(outcomes_.count(), 6u);  // still blocked in a write
  m->stopNetworkAgent(nullptr, 0);
  ASSERT_TRUE(waitFor([&] { return !agent()->isAlive(); }, 5000));
  auto got = outcomes_.all();
  ASSERT_EQ(got.size(), 6u);
  int lost = 0;
  for (const auto& kv : got) {
    ASSERT_EQ(kv.second.size(), 1u);
    lost += kv.second[0] != PacketOutcome::Written;
  }
  EXPECT_GT(lost, 0);
  EXPECT_EQ(m->getTotalDataSize(), 0u);
}

// An agent held in its connection phase does not stop: the manager's stop waits
// its bounded time and leaves the agent alone; once it ends it is deleted.
TEST_F(NetAgentJniTest, ManagerStopWaitsABoundedTimeForAnAgentThatDoesNotEnd) {
  Peer peer;
  gInitHeld = false;
  gHoldInit = true;
  NetworkAgentMgr::setInitPacketBuilder(&heldInit);
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_TRUE(waitFor([] { return gInitHeld.load(); }, 5000));
  NetworkAgent* held = agent();
  NetworkAgentMgr::setStopWaitLimitMs(300);
  auto t0 = Clock::now();
  m->stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(m->agentAt(0), held);  // not deleted under its loop
  EXPECT_TRUE(held->isAlive());
  EXPECT_NE(logText().find("NetworkAgent ID: 0 was alive, waiting for 1 secs"), std::string::npos);
  gHoldInit = false;
  ASSERT_TRUE(waitFor([&] { return !held->isAlive(); }, 5000));
}

// A stop wakes the agent out of its pause however long the period is: the loop
// ends (and the agent is deleted) within the stop's wait, not after it.
TEST_F(NetAgentJniTest, StopWakesAnAgentOutOfAVeryLongPeriod) {
  prop("networkagent.publish.frequency", "2147483647");
  Peer peer;
  NetworkAgentMgr* m = startAgent(peer.port());
  ASSERT_TRUE(waitFor([&] { return ready(); }, 5000));  // connected, now in its pause
  EXPECT_EQ(AgentLoops::running(), 1);
  m->stop();  // the default bound: thirty seconds
  EXPECT_EQ(m->agentAt(0), nullptr);  // ended and deleted
  EXPECT_EQ(AgentLoops::running(), 0);
}

struct LookupCase {
  const char* host;
  const char* port;  // "peer": the stand-in's port
  const char* line;  // said once for it ("%p": the stand-in's port)
};

// A publish-server address that cannot be used - from the lookup (port unset, 0,
// out of range, not a number, no host) or at the connection (a name that does
// not resolve) - is said once, with what is wrong and the system property that
// sets it, and then retried quietly: the agent connects as soon as the
// properties give a usable address.
TEST_F(NetAgentJniTest, AnUnusableAddressIsSaidOnceWithItsReasonAndRetriedQuietly) {
  const LookupCase cases[] = {
      {"127.0.0.1", "",
       "Could not obtain PS proxy details from Kernel: orvela.ps.port is not set (a port 1-65535 is needed); "
       "set -Dorvela.ps.port=<port>"},
      {"127.0.0.1", "0",
       "Could not obtain PS proxy details from Kernel: orvela.ps.port 0 is out of range (a port 1-65535 is "
       "needed); set -Dorvela.ps.port=<port>"},
      {"127.0.0.1", "99999", "Could not obtain PS proxy details from Kernel: orvela.ps.port 99999 is out of range"},
      {"127.0.0.1", "abc", "Could not obtain PS proxy details from Kernel: orvela.ps.port \"abc\" is not a number"},
      {"", "peer", "Could not obtain PS proxy details from Kernel: orvela.ps.host is empty"},
      {"no-such-host.invalid", "peer",
       "Unusable PS address [no-such-host.invalid:%p]: \"no-such-host.invalid\" cannot be resolved ("},
      {"999.1.1.1", "peer", "Unusable PS address [999.1.1.1:%p]: \"999.1.1.1\" cannot be resolved ("},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    Peer peer;
    std::string port = std::strcmp(c.port, "peer") == 0 ? std::to_string(peer.port()) : c.port;
    std::string line = c.line;
    size_t at = line.find("%p");
    if (at != std::string::npos) line.replace(at, 2, std::to_string(peer.port()));
    jnitest::setSystemProperty("orvela.ps.host", c.host);
    jnitest::setSystemProperty("orvela.ps.port", port);
    const std::string before = logText();
    startAgent(0, false);
    ASSERT_TRUE(waitFor([&] { return countOf(logText(), line) > countOf(before, line); }, 5000)) << logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ~30 more attempts
    std::string log = logText();
    EXPECT_EQ(countOf(log, line) - countOf(before, line), 1u);
    // Names the property that sets it.
    EXPECT_EQ(countOf(log.substr(before.size()), "set -Dorvela.ps."), 1u) << log.substr(before.size());
    EXPECT_EQ(countOf(log, "not logged again until this changes") -
                  countOf(before, "not logged again until this changes"),
              1u)
        << log.substr(before.size());
    EXPECT_EQ(countOf(log, "Socket connect not successful"), countOf(before, "Socket connect not successful"));
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_FALSE(ready());
    jnitest::setSystemProperty("orvela.ps.host", "127.0.0.1");
    jnitest::setSystemProperty("orvela.ps.port", std::to_string(peer.port()));
    ASSERT_TRUE(waitFor([&] { return ready() && peer.connections() == 1; }, 5000));
    EXPECT_GT(countOf(logText(), "Successfully connected to PS socket"),
              countOf(before, "Successfully connected to PS socket"));
    NetworkAgentMgr::peekInstance()->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }
}

// A listener on the IPv6 loopback address that never accepts: a connection
// completes in its backlog. -1 when the machine has no IPv6 loopback.
int listenIPv6Loopback(int* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin6_port);
  return fd;
}

struct ReachCase {
  const char* host;
  bool ipv6;         // served on ::1, else by the stand-in on 127.0.0.1
  const char* shown;  // the address the agent says it connects at
};

// Host names and IPv6 addresses reach the publish server, not only IPv4
// literals; the address chosen is said with the connection.
TEST_F(NetAgentJniTest, HostNamesAndIPv6AddressesConnect) {
  const ReachCase cases[] = {
      {"127.0.0.1", false, "127.0.0.1"},
      {"localhost", false, "127.0.0.1"},
      {"::1", true, "::1"},
      {"[::1]", true, "::1"},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.host);
    Peer peer;
    int port = peer.port();
    int v6 = -1;
    if (c.ipv6) {
      v6 = listenIPv6Loopback(&port);
      if (v6 < 0) {
        std::cout << "[ SKIPPED  ] " << c.host << ": no IPv6 loopback on this machine\n";
        continue;
      }
    }
    jnitest::setSystemProperty("orvela.ps.host", c.host);
    const std::string before = logText();
    startAgent(port);
    ASSERT_TRUE(waitFor([&] { return ready(); }, 5000)) << logText().substr(before.size());
    const std::string line =
        std::string("connecting to publish server ") + c.host + ":" + std::to_string(port) + " at " + c.shown;
    EXPECT_EQ(countOf(logText(), line) - countOf(before, line), 1u) << logText().substr(before.size());
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    ASSERT_EQ(getpeername(agent()->getSocketFd(), reinterpret_cast<sockaddr*>(&remote), &len), 0);
    EXPECT_EQ(remote.ss_family, c.ipv6 ? AF_INET6 : AF_INET);
    if (!c.ipv6) {
      EXPECT_TRUE(waitFor([&] { return peer.connections() == 1; }, 5000));
    }
    NetworkAgentMgr::peekInstance()->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (v6 >= 0) close(v6);
  }
  jnitest::setSystemProperty("orvela.ps.host", "127.0.0.1");
}

struct TimeoutCase {
  const char* value;
  bool set;      // the time-outs are set (and logged)
  long seconds;  // what the socket then holds
};

TEST_F(NetAgentJniTest, SocketTimeoutMinusOneSetsNothingAndZeroSetsBoth) {
  const TimeoutCase cases[] = {{"-1", false, 0}, {"0", true, 0}, {"3", true, 3}};
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.value);
    prop("networkagent.socket.timeout", c.value);
    Peer peer;
    size_t sendLogged = countOf(logText(), "Successful in setting PS socket send time out: ");
    size_t readLogged = countOf(logText(), "Successful in setting PS socket read time out: ");
    startAgent(peer.port());
    ASSERT_TRUE(waitFor([this] { return ready(); }, 5000));
    int fd = agent()->getSocketFd();
    ASSERT_GE(fd, 0);
    for (int opt : {SO_SNDTIMEO, SO_RCVTIMEO}) {
      timeval tv{-1, -1};
      socklen_t len = sizeof tv;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
      EXPECT_EQ(tv.tv_sec, c.seconds);
      EXPECT_EQ(tv.tv_usec, 0);
    }
    std::string log = logText();
    EXPECT_EQ(countOf(log, "Successful in setting PS socket send time out: ") - sendLogged, c.set ? 1u : 0u);
    EXPECT_EQ(countOf(log, "Successful in setting PS socket read time out: ") - readLogged, c.set ? 1u : 0u);
    if (c.set) {
      EXPECT_NE(log.find("Successful in setting PS socket send time out: " + std::string(c.value) + " (secs)"),
                std::string::npos);
    }
    NetworkAgentMgr::peekInstance()->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }
}

}  // namespace
