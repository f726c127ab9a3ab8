// The per-thread event queue: order, counts and the empty/non-empty transitions
// of the queue itself, then the thread data's appends on top of it with a
// consumer running at the same time (limit refusals, the thread's end with
// events still queued, memory given back).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/property_mgr.h"
#include "events/event.h"
#include "events/event_queue.h"
#include "events/memory_monitor.h"
#include "events/system_events.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::fakeEnv;
using threadstest::RegistryTest;

namespace {

// A bare event numbered seq, made by producer p.
Event* numbered(int p, unsigned seq) {
  Event* e = new Event(Event::GC, Event::START, 0);
  e->tid_ = p;
  e->timeSec_ = seq;
  return e;
}

// Pops everything, deleting it; returns the numbers in the order popped.
std::vector<unsigned> popAll(EventQueue& q) {
  std::vector<unsigned> out;
  while (Event* e = q.pop()) {
    EXPECT_EQ(e->queueNext_, nullptr);  // a popped event is unlinked
    out.push_back(e->timeSec_);
    delete e;
  }
  return out;
}

std::vector<unsigned> seqs(unsigned from, unsigned to) {
  std::vector<unsigned> v;
  for (unsigned s = from; s <= to; ++s) v.push_back(s);
  return v;
}

// One step of a single-threaded script: push or pop, or put back the events
// the script popped last (in their order), then the expected length.
struct Step {
  enum Op { Push, Pop, PutBack } op;
  int n;
  long sizeAfter;
};

TEST(EventQueueTest, OrderAndLengthOverEmptyAndRefilledStates) {
  struct Script {
    const char* what;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {"pop from new queue", {{Step::Pop, 1, 0}, {Step::Push, 1, 1}, {Step::Pop, 1, 0}, {Step::Pop, 1, 0}}},
      {"refill after empty", {{Step::Push, 3, 3}, {Step::Pop, 3, 0}, {Step::Push, 2, 2}, {Step::Pop, 2, 0}}},
      {"push while the private part holds events",
       {{Step::Push, 4, 4}, {Step::Pop, 1, 3}, {Step::Push, 4, 7}, {Step::Pop, 2, 5}, {Step::Push, 1, 6},
        {Step::Pop, 6, 0}}},
      {"put back in front of private and inbox events",
       {{Step::Push, 5, 5}, {Step::Pop, 3, 2}, {Step::Push, 2, 4}, {Step::PutBack, 3, 7}, {Step::Pop, 7, 0}}},
      {"put back into an empty queue", {{Step::Push, 2, 2}, {Step::Pop, 2, 0}, {Step::PutBack, 2, 2},
                                        {Step::Push, 1, 3}, {Step::Pop, 3, 0}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.what);
    EventQueue q;
    unsigned next = 1;
    std::vector<unsigned> expected;   // what is queued, oldest first
    std::vector<Event*> lastPopped;   // still owned by the script
    for (const Step& st : s.steps) {
      if (st.op == Step::Push) {
        for (int i = 0; i < st.n; ++i) {
          q.push(numbered(0, next));
          expected.push_back(next++);
        }
      } else if (st.op == Step::Pop) {
        for (Event* e : lastPopped) delete e;
        lastPopped.clear();
        for (int i = 0; i < st.n; ++i) {
          Event* e = q.pop();
          if (expected.empty()) {
            EXPECT_EQ(e, nullptr);
            continue;
          }
          ASSERT_NE(e, nullptr);
          EXPECT_EQ(e->timeSec_, expected.front());
          expected.erase(expected.begin());
          lastPopped.push_back(e);
        }
      } else {
        ASSERT_EQ(static_cast<int>(lastPopped.size()), st.n);
        for (size_t i = 0; i + 1 < lastPopped.size(); ++i) lastPopped[i]->queueNext_ = lastPopped[i + 1];
        q.pushFront(lastPopped.front(), lastPopped.back(), st.n);
        for (size_t i = lastPopped.size(); i-- > 0;) expected.insert(expected.begin(), lastPopped[i]->timeSec_);
        lastPopped.clear();
      }
      EXPECT_EQ(q.size(), st.sizeAfter);
      std::vector<unsigned> walked;
      q.forEach([&](Event* e) { walked.push_back(e->timeSec_); });
      EXPECT_EQ(walked, expected);
      Event* back = q.back();
      if (expected.empty()) {
        EXPECT_EQ(back, nullptr);
      } else {
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->timeSec_, expected.back());
      }
    }
    for (Event* e : lastPopped) delete e;
    EXPECT_EQ(popAll(q), expected);
  }
}

// One producer and the consumer at the same time: every event arrives once, in
// order, and the length read on either side stays within what was pushed.
TEST(EventQueueTest, ConcurrentProducerAndConsumerKeepOrderAndCounts) {
  constexpr unsigned kEvents = 200000;
  EventQueue q;
  std::atomic<bool> done{false};
  std::atomic<long> maxSeen{0};
  std::thread producer([&] {
    for (unsigned s = 1; s <= kEvents; ++s) {
      q.push(numbered(0, s));
      long n = q.size();
      if (n > maxSeen.load(std::memory_order_relaxed)) maxSeen.store(n, std::memory_order_relaxed);
      if ((s & 1023) == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<unsigned> got;
  got.reserve(kEvents);
  bool sizesValid = true;
  for (;;) {
    bool finished = done.load();
    long n = q.size();
    if (n < 0 || n > static_cast<long>(kEvents)) sizesValid = false;
    while (Event* e = q.pop()) {
      got.push_back(e->timeSec_);
      delete e;
    }
    if (finished) break;
  }
  producer.join();
  for (unsigned s : popAll(q)) got.push_back(s);
  EXPECT_TRUE(sizesValid);
  EXPECT_LE(maxSeen.load(), static_cast<long>(kEvents));
  EXPECT_EQ(got, seqs(1, kEvents));
  EXPECT_EQ(q.size(), 0);
}

// Several producers (records charged to another thread, an agent's special
// queue): each producer's events keep their order, none is lost or doubled.
TEST(EventQueueTest, SeveralProducersEachKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr unsigned kPerProducer = 50000;
  EventQueue q;
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (unsigned s = 1; s <= kPerProducer; ++s) q.push(numbered(p, s));
      running.fetch_sub(1);
    });
  }
  std::vector<unsigned> last(kProducers, 0);
  uint64_t total = 0;
  bool ordered = true;
  auto take = [&] {
    while (Event* e = q.pop()) {
      if (e->timeSec_ != last[e->tid_] + 1) ordered = false;
      last[e->tid_] = e->timeSec_;
      ++total;
      delete e;
    }
  };
  while (running.load() > 0) take();
  for (auto& t : producers) t.join();
  take();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, static_cast<uint64_t>(kProducers) * kPerProducer);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kPerProducer);
  EXPECT_EQ(q.size(), 0);
}

// ---------------------------------------------------------------------------
// Thread data on top of the queue

class ThreadQueueTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "64");
    ThreadData::resetQueueLimitForTest();
  }
  void TearDown() override {
    PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "5000");
    ThreadData::resetQueueLimitForTest();
    RegistryTest::TearDown();
  }

  // What an agent does with one event it took: bytes given back, event deleted.
  static void release(ThreadData* td, Event* e) {
    MemoryMonitor::delFromMemCntr(e->getType(), e->size_, td);
    delete e;
  }
};

// The owning thread records at full speed into a small queue while the agent
// drains it: what is accepted arrives once and in order, every refusal is
// counted (the counter and the refusals by kind agree), and the bytes added
// and given back match.
TEST_F(ThreadQueueTest, RefusalsAtTheLimitAreCountedExactlyWhileDraining) {
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f0000010000));
  ASSERT_NE(td, nullptr);
  constexpr unsigned kEvents = 100000;
  std::atomic<bool> done{false};
  unsigned accepted = 0;
  std::thread owner([&] {
    for (unsigned s = 1; s <= kEvents; ++s) {
      GCEvent* e = new GCEvent(Event::START);
      e->timeSec_ = s;
      if (td->appendEvent(e)) ++accepted;
      if ((s & 255) == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<unsigned> got;
  int markers = 0;
  bool boundedByLimit = true;
  auto drain = [&] {
    // An overflow episode adds one marker beyond the limit.
    if (td->getEvtQueueSize() > 64 + 1) boundedByLimit = false;
    while (Event* e = td->getEvtQueue()->pop()) {
      if (e->getType() == Event::DROPPED) {
        ++markers;
      } else {
        got.push_back(e->timeSec_);
      }
      release(td, e);
    }
  };
  while (!done.load()) drain();
  owner.join();
  drain();

  EXPECT_TRUE(boundedByLimit);
  EXPECT_EQ(got.size(), accepted);
  EXPECT_EQ(accepted + static_cast<unsigned>(td->getDroppedEventCounter()), kEvents);
  bool increasing = true;
  for (size_t i = 1; i < got.size(); ++i) increasing = increasing && got[i] > got[i - 1];
  EXPECT_TRUE(increasing);
  int64_t refused[kDropKinds] = {};
  td->takeRefused(refused);
  EXPECT_EQ(refused[static_cast<int>(DropKind::ReqStart)], td->getDroppedEventCounter());
  if (td->getDroppedEventCounter() > 0) {
    EXPECT_GE(markers, 1);
  }
  EXPECT_EQ(td->getJniAddCounter(),
            static_cast<uint64_t>(accepted) * MemoryMonitor::GC + static_cast<uint64_t>(markers) * MemoryMonitor::DROP);
  EXPECT_EQ(td->getOutstandingBytes(), 0u);
  EXPECT_EQ(td->getEvtQueueSize(), 0);
}

// The thread that made the data counts its appends with plain stores, other
// threads with locked adds; both kinds at full speed into a small queue while the
// agent drains: the length, the refusals and the bytes stay exact, whichever
// thread counted them.
TEST_F(ThreadQueueTest, OwnAndOtherThreadsAppendingTogetherCountExactly) {
  constexpr unsigned kEach = 30000;
  constexpr int kOthers = 2;
  std::atomic<ThreadData*> made{nullptr};
  std::atomic<bool> ready{false};
  std::atomic<int> finished{0};
  std::atomic<unsigned> accepted{0};
  std::atomic<bool> ownPath{false}, otherPath{true};
  auto produce = [&](ThreadData* td) {
    unsigned mine = 0;
    for (unsigned s = 1; s <= kEach; ++s) {
      if (td->appendEvent(new GCEvent(Event::START))) ++mine;
      if ((s & 255) == 0) std::this_thread::yield();
    }
    accepted += mine;
    ++finished;
  };
  std::thread owner([&] {
    ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f0000030000));
    ownPath = td != nullptr && td->ownedByCaller();
    made = td;
    ready = true;
    if (td != nullptr) produce(td);
  });
  while (!ready.load()) std::this_thread::yield();
  ThreadData* td = made.load();
  if (td == nullptr) {
    owner.join();
    FAIL() << "no thread data";
  }
  std::vector<std::thread> others;
  for (int i = 0; i < kOthers; ++i) {
    others.emplace_back([&] {
      if (td->ownedByCaller()) otherPath = false;
      produce(td);
    });
  }
  int markers = 0;
  unsigned got = 0;
  bool boundedByLimit = true;
  auto drain = [&] {
    // Each producer may add one overflow marker beyond the limit.
    if (td->getEvtQueueSize() > 64 + 1 + kOthers) boundedByLimit = false;
    while (Event* e = td->getEvtQueue()->pop()) {
      if (e->getType() == Event::DROPPED) {
        ++markers;
      } else {
        ++got;
      }
      release(td, e);
    }
  };
  while (finished.load() < 1 + kOthers) drain();
  owner.join();
  for (std::thread& t : others) t.join();
  drain();

  EXPECT_TRUE(ownPath.load());
  EXPECT_TRUE(otherPath.load());
  EXPECT_TRUE(boundedByLimit);
  EXPECT_EQ(got, accepted.load());
  EXPECT_EQ(accepted.load() + static_cast<unsigned>(td->getDroppedEventCounter()), (1 + kOthers) * kEach);
  EXPECT_EQ(td->getJniAddCounter(), static_cast<uint64_t>(accepted.load()) * MemoryMonitor::GC +
                                        static_cast<uint64_t>(markers) * MemoryMonitor::DROP);
  EXPECT_EQ(td->getOutstandingBytes(), 0u);
  EXPECT_EQ(td->getEvtQueueSize(), 0);
}

// The thread ends while the agent is draining: what it queued before its end
// is all delivered, and the agent deletes the data once it finds the queue
// empty after seeing the end (as prepare2send does).
TEST_F(ThreadQueueTest, ThreadEndWithEventsInFlightLosesNothingAndFreesTheData) {
  PropertyMgr::getInstance()->putProperty("internal.probe.event.queue.size.limit", "100000");
  ThreadData::resetQueueLimitForTest();
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f0000020000));
  ASSERT_NE(td, nullptr);
  constexpr unsigned kEvents = 20000;
  std::atomic<bool> started{false};
  std::thread owner([&] {
    for (unsigned s = 1; s <= kEvents; ++s) {
      GCEvent* e = new GCEvent(Event::START);
      e->timeSec_ = s;
      ASSERT_TRUE(td->appendEvent(e));
      if (s == 100) started = true;
    }
    // From here on the agent may delete td at any time: the thread touches it no more.
    td->resetOnThreadEnd();
  });
  while (!started.load()) std::this_thread::yield();
  std::vector<unsigned> got;
  bool retired = false;
  while (!retired) {
    bool ended = !td->isAlive();  // read before draining
    while (Event* e = td->getEvtQueue()->pop()) {
      got.push_back(e->timeSec_);
      release(td, e);
    }
    if (ended) {
      EXPECT_EQ(td->getOutstandingBytes(), 0u);
      EXPECT_TRUE(mgr_->deleteThreadData(td));
      retired = true;
    }
  }
  owner.join();
  EXPECT_EQ(got, seqs(1, kEvents));
}

// Data deleted with events still queued (the registry's stop, a thread data
// never drained) frees them with it; the leak check of the sanitizer build
// sees every event given back.
TEST_F(ThreadQueueTest, DeletingTheDataFreesWhatIsStillQueued) {
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f0000030000));
  ASSERT_NE(td, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(td->appendEvent(new GCEvent(Event::START)));
  // Part in the consumer's own list, part still in the inbox.
  Event* e = td->getEvtQueue()->pop();
  ASSERT_NE(e, nullptr);
  release(td, e);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(td->appendEvent(new GCEvent(Event::START)));
  EXPECT_EQ(td->getEvtQueueSize(), 59);
  td->resetOnThreadEnd();
  EXPECT_TRUE(mgr_->deleteThreadData(td));
}

}  // namespace
