// Network agents without a JVM: the client-to-agent mapping, the connection
// lifetime in agent periods, refusals before the first connection, and the check
// of the publish server's address before any connection attempt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include <string>

#include "base/property_mgr.h"
#include "publish/agent_loops.h"
#include "publish/network_agent.h"
#include "publish/network_agent_mgr.h"

using namespace orv;

namespace {

class CountingListener : public NetworkAgentMgrConnInitListener {
 public:
  void notifySocketStatus() override { ++told; }
  int told = 0;
};

class NetAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { props_ = PropertyMgr::getInstance(); }
  void TearDown() override {
    NetworkAgentMgr::destroy();
    // Back to the defaults for the tests that follow.
    setProp("networkagent.pool.size", "1");
    setProp("networkagent.socket.resettime", "-1");
    setProp("networkagent.publish.frequency", "500");
  }
  void setProp(const char* k, const char* v) { props_->putProperty(k, v); }

  PropertyMgr* props_ = nullptr;
};

TEST_F(NetAgentTest, WithOneAgentEveryClientGetsItWithoutTheTable) {
  NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
  m->start();
  int clients[3];
  for (int& c : clients) {
    EXPECT_EQ(m->getNetworkAgent(&c), m->agentAt(0));
    EXPECT_FALSE(m->isReady(&c));
  }
  EXPECT_EQ(m->mappedClientCount(), 0);
}

TEST_F(NetAgentTest, WithTwoAgentsThreeClientsMapToZeroOneZeroInFirstUseOrder) {
  setProp("networkagent.pool.size", "2");
  NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
  m->start();
  ASSERT_EQ(m->getNetworkAgentCount(), 2);
  int c1, c2, c3;
  // First uses: a readiness question, a (refused) send, a readiness question.
  EXPECT_FALSE(m->isReady(&c2));
  EXPECT_FALSE(m->sendData(&c1, "x", 1));
  EXPECT_FALSE(m->isReady(&c3));
  EXPECT_EQ(m->mappedClientCount(), 3);
  for (int round = 0; round < 2; ++round) {  // a client keeps its agent
    EXPECT_EQ(m->getNetworkAgent(&c2), m->agentAt(0));
    EXPECT_EQ(m->getNetworkAgent(&c1), m->agentAt(1));
    EXPECT_EQ(m->getNetworkAgent(&c3), m->agentAt(0));
  }
}

TEST_F(NetAgentTest, NothingIsAcceptedBeforeTheFirstConnection) {
  NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
  int client;
  EXPECT_FALSE(m->sendData(&client, "abc", 3));  // manager not started
  m->start();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m->sendData(&client, "abc", 3));  // agent not running
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("NetworkAgent Thread is not started/alive/ready, rejecting send data"), std::string::npos)
      << out;
  EXPECT_EQ(m->getTotalDataSize(), 0u);
  EXPECT_EQ(m->agentAt(0)->queuedPackets(), 0);
}

struct LifetimeCase {
  const char* resetTime;
  const char* frequency;
  long limit;  // periods between resets; < 1: never
};

TEST_F(NetAgentTest, LifetimeIsCountedInAgentPeriods) {
  NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
  CountingListener listener;
  m->registerConnectionInitListener(&listener);
  const LifetimeCase cases[] = {
      {"60000", "500", 120}, {"300", "500", 0}, {"-1", "500", -1}, {"0", "500", -1},
      {"1000", "0", 2},  // a frequency of 0 or less is taken as 500
      {"1000", "-5", 2},     {"100", "10", 10},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(std::string(c.resetTime) + " ms / " + c.frequency + " ms");
    setProp("networkagent.socket.resettime", c.resetTime);
    setProp("networkagent.publish.frequency", c.frequency);
    testing::internal::CaptureStdout();
    NetworkAgent a;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.getResetConnLimit(), c.limit);
    bool announced = out.find("Socket will reset every " + std::string(c.resetTime) +
                              " ms, Iterations: " + std::to_string(c.limit)) != std::string::npos;
    EXPECT_EQ(announced, std::atoi(c.resetTime) > 0) << out;

    listener.told = 0;
    if (c.limit < 1) {
      for (int i = 0; i < 300; ++i) EXPECT_TRUE(a.resetConnectionOnExpiry());
      EXPECT_EQ(listener.told, 0);
      continue;
    }
    // Expires on the limit-th period, and again limit periods later.
    for (int expiry = 1; expiry <= 2; ++expiry) {
      for (long i = 1; i < c.limit; ++i) ASSERT_FALSE(a.resetConnectionOnExpiry()) << "period " << i;
      EXPECT_TRUE(a.resetConnectionOnExpiry());
      EXPECT_EQ(listener.told, expiry);
      EXPECT_FALSE(a.isReady());
    }
  }
  m->unregisterConnectionInitListener(&listener);
}

// A listening socket on the loopback address of `family`; -1 when the machine
// has none (no IPv6 loopback, say).
int listenOn(int family, int* port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return fd;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

enum class Target { Given, V4Listener, V6Listener };

struct AddressCase {
  const char* host;
  int port;        // with Target::Given
  Target target;
  const char* line;  // the one line said for it ("%p": the port)
};

// Each publish-server address: an unusable one is said once, with what is wrong
// and the property that sets it, however often it is retried, and no socket is
// made; a usable one - a name, an IPv4 or an IPv6 address - connects, and the
// address it connects at is said.
TEST_F(NetAgentTest, PublishServerAddressesAreResolvedOrRefusedOnceWithTheReason) {
  const AddressCase cases[] = {
      {"127.0.0.1", 0, Target::Given,
       "Unusable PS address [127.0.0.1:0]: port 0 is out of range (a port 1-65535 is needed); "
       "set -Dorvela.ps.port=<port>"},
      {"127.0.0.1", 99999, Target::Given, "Unusable PS address [127.0.0.1:99999]: port 99999 is out of range"},
      {"127.0.0.1", -1, Target::Given, "Unusable PS address [127.0.0.1:-1]: port -1 is out of range"},
      {"", 4000, Target::Given, "Unusable PS address [:4000]: no host name"},
      {"no-such-host.invalid", 4000, Target::Given,
       "Unusable PS address [no-such-host.invalid:4000]: \"no-such-host.invalid\" cannot be resolved ("},
      {"999.1.1.1", 4000, Target::Given, "Unusable PS address [999.1.1.1:4000]: \"999.1.1.1\" cannot be resolved ("},
      {"127.0.0.1", 0, Target::V4Listener, "connecting to publish server 127.0.0.1:%p at 127.0.0.1"},
      {"localhost", 0, Target::V4Listener, "connecting to publish server localhost:%p at 127.0.0.1"},
      {"::1", 0, Target::V6Listener, "connecting to publish server ::1:%p at ::1"},
      {"[::1]", 0, Target::V6Listener, "connecting to publish server [::1]:%p at ::1"},
  };
  NetworkAgent a;
  ASSERT_TRUE(a.markEntering());  // started: a connection in progress is waited for
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    int port = c.port;
    int listener = -1;
    if (c.target != Target::Given) {
      listener = listenOn(c.target == Target::V6Listener ? AF_INET6 : AF_INET, &port);
      if (listener < 0 && c.target == Target::V6Listener) {
        std::cout << "[ SKIPPED  ] " << c.host << ": no IPv6 loopback on this machine\n";
        continue;
      }
      ASSERT_GE(listener, 0);
    }
    std::string line = c.line;
    size_t p = line.find("%p");
    if (p != std::string::npos) line.replace(p, 2, std::to_string(port));
    const bool usable = c.target != Target::Given;
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(a.connect2ps(c.host, port, 4096), usable) << "attempt " << attempt;
      EXPECT_EQ(a.addressUnusable(), !usable);
      EXPECT_EQ(a.getSocketFd() >= 0, usable);
      a.disconnect2ps();
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Said once for an unusable address, not on every retry; once per
    // connection for a usable one.
    EXPECT_EQ(countOf(out, line), usable ? 3u : 1u) << out;
    if (!usable) {
      EXPECT_NE(out.find("set -Dorvela.ps."), std::string::npos) << out;
      EXPECT_EQ(countOf(out, "Socket creation successful"), 0u) << out;
    }
    if (listener >= 0) close(listener);
  }
  a.stopThread();
}

// The same unusable address is said again once another problem came between.
TEST_F(NetAgentTest, AnAddressProblemIsSaidAgainWhenItComesBackAfterAnother) {
  NetworkAgent a;
  testing::internal::CaptureStdout();
  a.connect2ps("127.0.0.1", 0, 4096);
  a.connect2ps("127.0.0.1", 0, 4096);
  a.connect2ps("", 4000, 4096);
  a.connect2ps("127.0.0.1", 0, 4096);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(out, "Unusable PS address [127.0.0.1:0]"), 2u) << out;
  EXPECT_EQ(countOf(out, "Unusable PS address [:4000]"), 1u) << out;
  EXPECT_FALSE(a.connect2ps(nullptr, 4000, 4096));
}

}  // namespace

namespace {

// Start and stop are decided before the loop: a stop that lands after the agent
// was marked started but before its loop began means no loop at all (nothing
// would ever stop it), a second loop on a running agent is refused, and a
// stopped manager starts no agent. (A loop that did run here would never end:
// without a JVM it retries its lookup for ever.)
TEST_F(NetAgentTest, StopBeforeTheLoopBeginsAndRefusedStartsRunNoLoop) {
  {
    NetworkAgent a;
    ASSERT_TRUE(a.markEntering());
    EXPECT_FALSE(a.markEntering());
    EXPECT_EQ(AgentLoops::running(), 1);
    a.stopThread();
    a.runTCPagent(nullptr);  // returns at once
    EXPECT_FALSE(a.isAlive());
    EXPECT_EQ(AgentLoops::running(), 0);
  }
  NetworkAgentMgr* m = NetworkAgentMgr::getInstance();
  m->startNetworkAgent(nullptr, 0);  // never started: refused
  m->start();
  ASSERT_TRUE(m->agentAt(0)->markEntering());  // as if its loop were about to run
  m->startNetworkAgent(nullptr, 0);             // a second loop: refused
  m->agentAt(0)->stopThread();
  m->agentAt(0)->runTCPagent(nullptr);
  m->stop();
  m->startNetworkAgent(nullptr, 0);  // stopped: refused
  EXPECT_EQ(AgentLoops::running(), 0);
}

}  // namespace
