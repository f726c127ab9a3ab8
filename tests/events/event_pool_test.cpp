// The event pool: one block per event with its texts inline, blocks reused by
// their thread, given back in batches from other threads, a bounded pool, and
// pools that outlive their thread (and its ThreadData) while its events are
// still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event_pool.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/system_events.h"
#include "publish/record_encoder.h"
#include "events/wire_buffer.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

namespace {

using Bytes = std::vector<char>;

Bytes encoded(Event* e) {
  size_t n = RecordEncoder::encodedSize(*e);
  Bytes out(n + 16);
  WireBuffer buf(out.data(), out.size());
  RecordEncoder::EncodeResult r = RecordEncoder::encode(e, buf);
  EXPECT_EQ(r.status, RecordEncoder::EncodeStatus::Written);
  out.resize(buf.size());
  return out;
}

// A servlet start with four texts, in a pool block sized for them.
ServletEvent* servletStart(const std::string& name, const std::string& url) {
  size_t room = name.size() + url.size() + 2 + 5 + 6;
  ServletEvent* e = makeEvent<ServletEvent>(room, Event::START);
  if (e == nullptr) return nullptr;
  e->servletDepth = 1;
  e->setThreadId(7);
  e->timeSec_ = 1000;
  e->timeUSec_ = 42;
  e->cpuTime_ = 99;
  e->setRequestName(name.c_str());
  e->setApplicationName("shop");
  e->setUrl(url.c_str());
  e->setUserName("alice");
  return e;
}

// Runs f on a thread of its own and waits for it (the thread's pool is closed at its exit).
template <class F>
void onThread(F f) {
  std::thread t(f);
  t.join();
}

TEST(EventPool, SizeClassesCoverEveryPooledSizeTightly) {
  for (size_t n = 1; n <= EventPool::kMaxPooledBytes; ++n) {
    int c = EventPool::classFor(n);
    ASSERT_GE(c, 1) << n;
    ASSERT_GE(EventPool::classBytes(c), n) << n;
    if (c > 2) {
      ASSERT_LT(EventPool::classBytes(c - 1), n) << n;  // the smallest class that fits
    }
    if (n > 24) {
      // Up to 248 bytes at most 15 bytes unused; above, about a quarter.
      ASSERT_LE(EventPool::classBytes(c) - n, n <= 248 ? 15u : n / 4 + 8) << n;
    }
  }
  EXPECT_EQ(EventPool::classFor(EventPool::kMaxPooledBytes + 1), 0);
}

TEST(EventPool, TextsLiveInTheEventsBlockAndEncodeAsHeapTexts) {
  onThread([] {
    ServletEvent* pooled = servletStart("OrderServlet", "/shop/order?id=42");
    ASSERT_NE(pooled, nullptr);
    EXPECT_NE(pooled->blockPool(), nullptr);
    for (const char* t : {pooled->request_name, pooled->application_name, pooled->url, pooled->userName})
      EXPECT_TRUE(pooled->holdsInline(t));
    // One block: the object, its texts, and what the size class rounds up.
    EXPECT_GE(pooled->blockBytes(), sizeof(ServletEvent) + 13 + 5 + 18 + 6);
    EXPECT_LT(pooled->blockBytes(), sizeof(ServletEvent) + 13 + 5 + 18 + 6 + 16);
    EXPECT_EQ(pooled->size_, static_cast<int>(pooled->blockBytes()));

    ServletEvent plain(Event::START);  // texts as owned copies
    plain.servletDepth = 1;
    plain.setThreadId(7);
    plain.timeSec_ = 1000;
    plain.timeUSec_ = 42;
    plain.cpuTime_ = 99;
    plain.setRequestName("OrderServlet");
    plain.setApplicationName("shop");
    plain.setUrl("/shop/order?id=42");
    plain.setUserName("alice");
    EXPECT_FALSE(plain.holdsInline(plain.url));
    EXPECT_EQ(encoded(pooled), encoded(&plain));
    releaseEvent(pooled);
    flushReleasedEvents();
  });
}

// A text at the wire bound fits the room made for it; one byte more is cut, at a
// character boundary; a text for which no room is left becomes an owned copy.
TEST(EventPool, InlineTextsAreCutAtTheWireBound) {
  const size_t kMax = wire::kMaxWireText;
  struct Case {
    const char* what;
    std::string text;
    size_t stored;
  };
  const std::string twoByte = "\xC3\xA9";  // e acute
  Case cases[] = {
      {"exactly the bound", std::string(kMax, 'a'), kMax},
      {"one byte over", std::string(kMax + 1, 'a'), kMax},
      {"a character across the bound", std::string(kMax - 1, 'a') + twoByte, kMax - 1},
      {"a character ending at the bound", std::string(kMax - 2, 'a') + twoByte + "b", kMax},
  };
  onThread([&] {
    for (const Case& c : cases) {
      ExceptionEvent* e = makeEvent<ExceptionEvent>(kMax + 1 + 6, Event::NOSTYPE);
      ASSERT_NE(e, nullptr);
      e->setStacktrace(c.text.c_str());
      ASSERT_NE(e->stacktrace, nullptr);
      EXPECT_TRUE(e->holdsInline(e->stacktrace)) << c.what;
      EXPECT_EQ(strlen(e->stacktrace), c.stored) << c.what;
      EXPECT_EQ(memcmp(e->stacktrace, c.text.data(), c.stored), 0) << c.what;
      e->setException("short");  // the room left: 6 bytes
      EXPECT_TRUE(e->holdsInline(e->exception)) << c.what;
      e->setClassName("no room left");  // an owned copy, freed with the event
      EXPECT_FALSE(e->holdsInline(e->class_name)) << c.what;
      EXPECT_STREQ(e->class_name, "no room left");
      e->setClassName(nullptr);
      EXPECT_EQ(e->class_name, nullptr);
      releaseEvent(e);
    }
    flushReleasedEvents();
  });
}

TEST(EventPool, BlocksAboveTheLargestClassComeFromTheAllocator) {
  onThread([] {
    SQLEvent* e = makeEvent<SQLEvent>(20000, Event::START);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->blockPool(), nullptr);
    std::string sql(19000, 's');
    e->setSql(sql.c_str());
    EXPECT_TRUE(e->holdsInline(e->sql));
    delete e;  // a plain delete gives the block back too
  });
}

TEST(EventPool, ThreadReusesItsBlocksOnceTheyComeBack) {
  onThread([] {
    ServletEvent* a = servletStart("A", "/a");
    ASSERT_NE(a, nullptr);
    void* first = a;
    releaseEvent(a);
    // Not yet: the block waits in this thread's batch.
    ServletEvent* b = servletStart("B", "/b");
    EXPECT_NE(static_cast<void*>(b), first);
    flushReleasedEvents();
    ServletEvent* c = servletStart("C", "/c");
    EXPECT_EQ(static_cast<void*>(c), first);
    releaseEvent(b);
    delete c;
    flushReleasedEvents();
  });
}

TEST(EventPool, APoolNeverKeepsMoreThanItsLimit) {
  constexpr int kEvents = 3000;  // several times the limit in blocks
  std::vector<Event*> made;
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  size_t keptAfter = 0;
  std::thread owner([&] {
    for (int i = 0; i < kEvents; ++i) made.push_back(servletStart("OrderServlet", "/shop/order?id=42"));
    std::unique_lock<std::mutex> lk(mu);
    stage = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return stage == 2; });
    Event* again = servletStart("x", "/x");  // takes back what was given
    keptAfter = EventPool::localFreeBytes();
    delete again;
    flushReleasedEvents();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stage == 1; });
  }
  for (Event* e : made) releaseEvent(e);  // batches, some over the limit
  flushReleasedEvents();
  {
    std::lock_guard<std::mutex> lk(mu);
    stage = 2;
    cv.notify_all();
  }
  owner.join();
  EXPECT_GT(keptAfter, 0u);
  EXPECT_LE(keptAfter, EventPool::kLimitBytes);
}

// The owner thread exits while its events are queued; their pool lives on until
// the last of them is released, and is deleted then (no use after free under ASan).
TEST(EventPool, ThreadEndWithEventsInFlight) {
  struct Case {
    const char* what;
    int beforeExit;  // released (and flushed) by the owner before it exits
  };
  Case cases[] = {{"all in flight", 0}, {"some released before", 300}, {"all released before", 1000}};
  for (const Case& c : cases) {
    long pools = EventPool::livePools();
    std::vector<Event*> inFlight;
    onThread([&] {
      for (int i = 0; i < 1000; ++i) inFlight.push_back(servletStart("OrderServlet", "/shop/order?id=" + std::to_string(i)));
      for (int i = 0; i < c.beforeExit; ++i) releaseEvent(inFlight[i]);
      inFlight.erase(inFlight.begin(), inFlight.begin() + c.beforeExit);
    });
    EXPECT_EQ(EventPool::livePools(), pools + (inFlight.empty() ? 0 : 1)) << c.what;
    for (size_t i = 0; i < inFlight.size(); ++i) {
      auto* e = static_cast<ServletEvent*>(inFlight[i]);
      EXPECT_EQ(std::string(e->url), "/shop/order?id=" + std::to_string(i + c.beforeExit)) << c.what;
      releaseEvent(e);
      if (i % 97 == 0) flushReleasedEvents();
    }
    flushReleasedEvents();
    EXPECT_EQ(EventPool::livePools(), pools) << c.what;
  }
}

// A recording thread and a releasing thread at the same time: the releaser gives
// blocks back in batches while the recorder reuses them; every text arrives
// intact and, once both are done, the recorder's pool is gone.
TEST(EventPool, ConcurrentRecordingAndBatchedRelease) {
  constexpr int kEvents = 60000;
  long pools = EventPool::livePools();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event*> queue;
  bool done = false;
  std::atomic<int> bad{0};
  std::thread consumer([&] {
    int released = 0;
    for (;;) {
      std::deque<Event*> got;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return done || !queue.empty(); });
        if (queue.empty() && done) break;
        got.swap(queue);
      }
      for (Event* e : got) {
        auto* s = static_cast<ServletEvent*>(e);
        std::string want = "/q?i=" + std::to_string(released++);
        if (s->url == nullptr || want != s->url || strcmp(s->userName, "alice") != 0) bad.fetch_add(1);
        releaseEvent(e);
      }
      flushReleasedEvents();
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      ServletEvent* e = servletStart("OrderServlet", "/q?i=" + std::to_string(i));
      if (e == nullptr) {
        bad.fetch_add(1);
        continue;
      }
      std::lock_guard<std::mutex> lk(mu);
      queue.push_back(e);
      if (queue.size() == 1) cv.notify_one();
    }
  });
  producer.join();
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  }
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(EventPool::livePools(), pools);
}

TEST(EventPool, PlainNewAndStackEventsStillWork) {
  auto* e = new ServletEvent(Event::END);
  EXPECT_EQ(e->blockPool(), nullptr);
  EXPECT_EQ(e->blockBytes(), 0u);
  e->setUrl("/x");
  EXPECT_FALSE(e->holdsInline(e->url));
  releaseEvent(e);
  flushReleasedEvents();
  {
    GCEvent g(Event::START);  // destroyed without a delete
  }
  Event* n = new (std::nothrow) DroppedEvent(Event::NOSTYPE);
  ASSERT_NE(n, nullptr);
  delete n;
}

}  // namespace

namespace {

using PoolAndThreadDataTest = threadstest::RegistryTest;

// A recording thread queues events in its ThreadData and ends; the data is then
// deleted with the events still queued, as an event agent deletes an ended
// thread's data. The blocks go back to the thread's pool whether it has closed
// already (the thread exited first) or not yet; the pool goes once both are done.
TEST_F(PoolAndThreadDataTest, ThreadDataDeletedWithItsEventsQueued) {
  for (bool dataFirst : {false, true}) {
    long pools = EventPool::livePools();
    ThreadData* td = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool queued = false, deleted = false;
    std::thread t([&] {
      td = mgr_->getThreadData(threadstest::fakeEnv(0x7f35a0019000));
      for (int i = 0; td != nullptr && i < 100; ++i) {
        ServletEvent* e = makeEvent<ServletEvent>(8, Event::START);
        if (e == nullptr) break;
        e->setUrl("/u");
        td->appendEvent(e);
      }
      if (td != nullptr) td->resetOnThreadEnd();
      std::unique_lock<std::mutex> lk(mu);
      queued = true;
      cv.notify_all();
      if (dataFirst) cv.wait(lk, [&] { return deleted; });
    });
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return queued; });
    }
    if (!dataFirst || td == nullptr) {
      std::lock_guard<std::mutex> lk(mu);
      deleted = true;
      cv.notify_all();
    }
    if (!dataFirst || td == nullptr) t.join();
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->getEvtQueueSize(), 100) << dataFirst;
    EXPECT_TRUE(mgr_->deleteThreadData(td)) << dataFirst;  // deletes the queued events
    flushReleasedEvents();
    if (dataFirst) {
      EXPECT_EQ(EventPool::livePools(), pools + 1) << "the thread's pool is still open";
      {
        std::lock_guard<std::mutex> lk(mu);
        deleted = true;
        cv.notify_all();
      }
      t.join();
    }
    EXPECT_EQ(EventPool::livePools(), pools) << dataFirst;
  }
}

}  // namespace
