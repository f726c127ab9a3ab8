// Network agents without a JVM: the client-to-agent mapping, the connection
// lifetime in agent periods, refusals before the first connection, and the check
// of the publish server's address before any connection attempt.
#include <gtest/gtest.h>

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

struct AddressCase {
  const char* host;
  int port;
};

TEST_F(NetAgentTest, UnusableAddressesAreRefusedWithALogLineBeforeAnySocket) {
  const AddressCase cases[] = {{"999.1.1.1", 4000}, {"127.0.0.1", 0},     {"127.0.0.1", 70000},
                               {"127.0.0.1", -1},   {"localhost", 4000}, {"", 4000}};
  NetworkAgent a;
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a.connect2ps(c.host, c.port, 4096));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unusable PS address [" + std::string(c.host) + ":" + std::to_string(c.port) + "]"),
              std::string::npos)
        << out;
    EXPECT_EQ(a.getSocketFd(), -1);
  }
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
