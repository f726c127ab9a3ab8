// Per-thread data: the queue limit and its drop marker, refusal after thread
// end, the memory counters, and updates made by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/property_mgr.h"
#include "events/memory_monitor.h"
#include "events/system_events.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::fakeEnv;
using threadstest::LogCapture;
using threadstest::RegistryTest;

namespace {

class ThreadDataTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    setQueueLimit("5000");
    td_ = mgr_->getThreadData(fakeEnv(0x7f35a0018f00));
    ASSERT_NE(td_, nullptr);
  }

  static void setQueueLimit(const char* text) {
    PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", text);
    ThreadData::resetQueueLimitForTest();
  }

  // Pops n events as an event agent does: released bytes counted, event deleted.
  // Returns how many of them were drop markers.
  int drain(ThreadData* td, int n) {
    int markers = 0;
    for (int i = 0; i < n; ++i) {
      Event* e = td->getEvtQueue()->pop();
      if (e == nullptr) break;
      if (e->getType() == Event::DROPPED) ++markers;
      MemoryMonitor::delFromMemCntr(e->getType(), e->size_, td);
      delete e;
    }
    return markers;
  }

  ThreadData* td_ = nullptr;
};

Event* lastQueued(ThreadData* td) { return td->getEvtQueue()->back(); }

}  // namespace

TEST_F(ThreadDataTest, FullQueueRefusesDroppableEventsWithOneMarkerPerEpisode) {
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(td_->appendEvent(new GCEvent(Event::START)));
  EXPECT_EQ(td_->getEvtQueueSize(), 5000);

  // The 5001st droppable event is refused and exactly one marker is queued.
  EXPECT_FALSE(td_->appendEvent(new GCEvent(Event::START)));
  EXPECT_EQ(td_->getDroppedEventCounter(), 1);
  EXPECT_EQ(td_->getEvtQueueSize(), 5001);
  Event* marker = lastQueued(td_);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->getType(), Event::DROPPED);
  EXPECT_EQ(marker->getSubType(), Event::NOSTYPE);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(td_->appendEvent(new GCEvent(Event::END)));
  EXPECT_EQ(td_->getDroppedEventCounter(), 4);
  EXPECT_EQ(td_->getEvtQueueSize(), 5001);

  // Non-droppable kinds are always queued.
  EXPECT_TRUE(td_->appendEvent(new SamplingEvent(Event::NOSTYPE)));
  EXPECT_EQ(td_->getEvtQueueSize(), 5002);

  // Once an event is queued below the limit, the next overflow gets a new marker.
  EXPECT_EQ(drain(td_, 3), 0);
  ASSERT_EQ(td_->getEvtQueueSize(), 4999);
  EXPECT_TRUE(td_->appendEvent(new GCEvent(Event::START)));
  EXPECT_FALSE(td_->hasSentDroppedEvent());
  EXPECT_FALSE(td_->appendEvent(new GCEvent(Event::START)));
  EXPECT_EQ(td_->getEvtQueueSize(), 5001);
  EXPECT_EQ(lastQueued(td_)->getType(), Event::DROPPED);
  EXPECT_EQ(td_->getDroppedEventCounter(), 5);
}

TEST_F(ThreadDataTest, EndedThreadRefusesAndDeletesEvents) {
  int32_t handle = td_->getHandle();
  td_->resetOnThreadEnd();
  {
    LogCapture log;
    EXPECT_FALSE(td_->appendEvent(new GCEvent(Event::START)));
    EXPECT_NE(log.text().find("Append Event Thread is dead: 0, EvtType: 8 Evt SubType: 0 TID: " +
                              std::to_string(handle)),
              std::string::npos);
  }
  {
    LogCapture log;
    EXPECT_FALSE(td_->appendEvent(nullptr));
    EXPECT_NE(log.text().find("Append Event failed Evt is NULL"), std::string::npos);
  }
  EXPECT_EQ(td_->getEvtQueueSize(), 0);
  EXPECT_EQ(td_->getJniAddCounter(), 0u);
  EXPECT_TRUE(mgr_->deleteThreadData(td_));
}

TEST_F(ThreadDataTest, QueuedBytesAreCountedPerSide) {
  ASSERT_TRUE(td_->appendEvent(new GCEvent(Event::START)));
  ASSERT_TRUE(td_->appendEvent(new MethodEvent(Event::START)));
  ASSERT_TRUE(td_->appendEvent(new MethodEvent(Event::END)));
  EXPECT_EQ(td_->getJniAddCounter(), static_cast<uint64_t>(MemoryMonitor::GC));
  EXPECT_EQ(td_->getJvmpiAddCounter(), static_cast<uint64_t>(2 * MemoryMonitor::METHOD));
  EXPECT_EQ(td_->getOutstandingBytes(), static_cast<uint64_t>(MemoryMonitor::GC + 2 * MemoryMonitor::METHOD));
  drain(td_, 3);
  EXPECT_EQ(td_->getJniDeleteCounter(), static_cast<uint64_t>(MemoryMonitor::GC));
  EXPECT_EQ(td_->getJvmpiDeleteCounter(), static_cast<uint64_t>(2 * MemoryMonitor::METHOD));
  EXPECT_EQ(td_->getOutstandingBytes(), 0u);

  // A null ThreadData and negative sizes count nothing.
  MemoryMonitor::addToMemCntr(Event::GC, 100, nullptr);
  MemoryMonitor::addToMemCntr(Event::GC, -100, td_);
  EXPECT_EQ(td_->getJniAddCounter(), static_cast<uint64_t>(MemoryMonitor::GC));
}

// Several threads append to one queue (contention records and the agents'
// special queues do this) while an agent drains it: no count may be lost.
TEST_F(ThreadDataTest, CountersStayExactUnderConcurrentAppendsAndDrains) {
  setQueueLimit("64");
  constexpr int kAppenders = 6;
  constexpr int kPerAppender = 4000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  int markers = 0;
  std::thread agent([&] {
    while (!done.load() || td_->getEvtQueueSize() > 0) {
      markers += drain(td_, 16);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kAppenders; ++t) {
    appenders.emplace_back([&] {
      for (int i = 0; i < kPerAppender; ++i) {
        if (td_->appendEvent(new GCEvent(Event::START))) accepted.fetch_add(1);
        td_->incrementServletDepth();
      }
    });
  }
  for (auto& th : appenders) th.join();
  done = true;
  agent.join();
  markers += drain(td_, 1 << 20);

  EXPECT_EQ(accepted.load() + td_->getDroppedEventCounter(), kAppenders * kPerAppender);
  EXPECT_EQ(td_->getServletDepth(), kAppenders * kPerAppender);
  const uint64_t expectedBytes =
      static_cast<uint64_t>(accepted.load()) * MemoryMonitor::GC + static_cast<uint64_t>(markers) * MemoryMonitor::DROP;
  EXPECT_EQ(td_->getJniAddCounter(), expectedBytes);
  EXPECT_EQ(td_->getJniDeleteCounter(), expectedBytes);
  EXPECT_EQ(td_->getOutstandingBytes(), 0u);
  if (td_->getDroppedEventCounter() > 0) {
    EXPECT_GE(markers, 1);
  }
}

TEST_F(ThreadDataTest, OwnedTextsAreReplacedAndFreed) {
  td_->setSQL(new char[2]{'a', '\0'});
  td_->setSQL(new char[2]{'b', '\0'});
  EXPECT_STREQ(td_->getSQL(), "b");
  td_->setDSName(new char[3]{'d', 's', '\0'});
  td_->setGpsToken(new jbyte[4]{1, 2, 3, 4});
  td_->setGpsToken(new jbyte[4]{5, 6, 7, 8});
  EXPECT_EQ(td_->getGpsToken()[0], 5);
  EXPECT_TRUE(td_->setThreadName("worker"));
  EXPECT_TRUE(td_->setThreadName("worker-2"));
  EXPECT_STREQ(td_->getThreadName(), "worker-2");
  EXPECT_TRUE(td_->setGroupName(nullptr));
  EXPECT_EQ(td_->getGroupName(), nullptr);
  // Everything above is released with the object (checked by the sanitizers).
}
