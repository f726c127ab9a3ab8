// The settings reported as crashing or starving the probe, seen from the code
// that uses them: each bad value leaves its reader on the default, and nothing
// sized by a setting can grow past its cap or throw.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/property_mgr.h"
#include "events/thread_data.h"
#include "instrument/jit_options.h"
#include "publish/event_agent.h"
#include "publish/event_agent_mgr.h"
#include "publish/network_agent.h"
#include "publish/network_agent_mgr.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

class SettingsConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    testing::internal::CaptureStderr();
    props_ = PropertyMgr::getInstance();
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    EventAgentMgr::destroy();
    NetworkAgentMgr::destroy();
    ThreadData::resetQueueLimitForTest();
    FakeJvmpi::uninstall();
  }

  PropertyMgr* props_ = nullptr;
};

struct ConsumerCase {
  const char* key;
  const char* bad;    // the value reported
  const char* good;   // a valid value, to show the reader takes the setting at all
  long goodExpected;  // what the reader makes of `good`
  long def;           // what it makes of `bad`
  std::function<long()> read;
};

TEST_F(SettingsConsumerTest, BadValuesLeaveEveryReaderOnItsDefault) {
  const size_t kPacketSlack = 1048576;
  const ConsumerCase cases[] = {
      // Threw std::bad_alloc out of the service start (an array of 2^31 agents).
      {"eventagent.pool.size", "2147483647", "3", 3, 1,
       [] { return static_cast<long>(EventAgentMgr::getInstance()->getEvtAgentCount()); }},
      {"networkagent.pool.size", "2147483647", "3", 3, 1,
       [] { return static_cast<long>(NetworkAgentMgr::getInstance()->getNetworkAgentCount()); }},
      // A reconnection every period (the agent period is 500 ms here).
      {"networkagent.socket.resettime", "1", "1000", 2, -1, [] { return NetworkAgent().getResetConnLimit(); }},
      // Left the agent without a packet buffer: nothing was ever delivered.
      {"internal.probe.event.packet.size", "2147483647", "64", 64 * 1024 + 1048576, 5000 * 1024 + kPacketSlack,
       [] {
         EventAgent a(0);
         return a.buffer() != nullptr ? static_cast<long>(a.bufferCapacity()) : -1L;
       }},
      // A period of 24 days: nothing delivered, stop never waited out.
      {"internal.probe.publishing.frequency", "2147483647", "50", 50, 2000,
       [] { return EventAgent(0).getPublishFreq(); }},
      {"networkagent.publish.frequency", "2147483647", "50", 50, 500,
       [] { return NetworkAgent().getPublishFrequency(); }},
      // Every event refused without a word.
      {"internal.probe.event.queue.size.limit", "-1", "64", 64, 5000,
       [] {
         ThreadData::resetQueueLimitForTest();
         return ThreadData::getQueueLimit();
       }},
      {"internal.probe.event.queue.size.limit", "-1", "64", 64, 5000, [] { return EventAgent(0).getQueueLimit(); }},
      // Two lists of 2^31 entries.
      {"internal.trace.list.size", "2000000", "1000000", 1000000, 10000,
       [] {
         testing::internal::CaptureStderr();
         long n = setTraceListSize();
         testing::internal::GetCapturedStderr();
         return n;
       }},
  };
  props_->putProperty("networkagent.publish.frequency", "500");
  for (const ConsumerCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.bad);
    props_->putProperty(c.key, c.good);
    EXPECT_EQ(c.read(), c.goodExpected) << "with " << c.good;
    EventAgentMgr::destroy();
    NetworkAgentMgr::destroy();
    props_->putProperty(c.key, c.bad);
    long got = -2;
    EXPECT_NO_THROW(got = c.read());
    EXPECT_EQ(got, c.def);
    EventAgentMgr::destroy();
    NetworkAgentMgr::destroy();
    props_->putProperty(c.key, c.good);
  }
}

}  // namespace
