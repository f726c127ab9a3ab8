// Thread registry: creation and lookup, thread end and env reuse, handles, the
// stopped-thread store, snapshots and concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/thread_handles.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::fakeEnv;
using threadstest::LogCapture;
using threadstest::RecordingSink;
using threadstest::RegistryTest;

namespace {

// Ends a thread as the thread-end handler does and lets its "event agent"
// delete the drained object.
void endAndDelete(ThreadMgr* mgr, ThreadData* td) {
  td->resetOnThreadEnd();
  ASSERT_TRUE(mgr->deleteThreadData(td));
}

}  // namespace

TEST(ThreadRegistryLifecycle, RefusesBeforeStartAndForNullEnv) {
  FakeJvmpi::install();
  RecordingSink::reset();
  installThreadDataSink(&RecordingSink::isReady, &RecordingSink::manage);
  ThreadMgr* mgr = ThreadMgr::getInstance();
  {
    LogCapture log;
    EXPECT_EQ(mgr->getThreadData(fakeEnv(0x7f0000001000)), nullptr);
    EXPECT_EQ(mgr->getThreadCount(), 0);
    EXPECT_NE(log.text().find("ThreadMgr not started, returning null"), std::string::npos);
  }
  mgr->start();
  EXPECT_TRUE(mgr->isReady());
  {
    LogCapture log;
    EXPECT_EQ(mgr->getThreadData(static_cast<JNIEnv*>(nullptr)), nullptr);
    EXPECT_NE(log.text().find("NULL Env id during getThreadData"), std::string::npos);
  }
  EXPECT_EQ(mgr->getThreadDataIfPresent(nullptr), nullptr);
  ThreadMgr::destroyInstanceForTest();
  installThreadDataSink(nullptr, nullptr);
  FakeJvmpi::uninstall();
}

TEST_F(RegistryTest, NoDataUntilEventAgentsReadyThenCreatedOnLaterCall) {
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  RecordingSink::ready = false;
  {
    LogCapture log;
    EXPECT_EQ(mgr_->getThreadData(env), nullptr);
    EXPECT_NE(log.text().find("EventMgr not ready, returning null"), std::string::npos);
  }
  installThreadDataSink(nullptr, nullptr);  // no manager at all behaves the same
  EXPECT_EQ(mgr_->getThreadData(env), nullptr);
  installThreadDataSink(&RecordingSink::isReady, &RecordingSink::manage);
  RecordingSink::ready = true;
  ThreadData* td = mgr_->getThreadData(env);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(RecordingSink::count(), 1u);
}

TEST_F(RegistryTest, NoDataWithoutProfilerInterface) {
  // A registry made without the interface (its locks then never need it).
  ThreadMgr::destroyInstanceForTest();
  FakeJvmpi::uninstall();
  mgr_ = ThreadMgr::getInstance();
  mgr_->start();
  EXPECT_EQ(mgr_->getThreadData(fakeEnv(0x7f35a0018f00)), nullptr);
  EXPECT_EQ(mgr_->getThreadCount(), 0);
}

TEST_F(RegistryTest, ManagerRefusalLeavesNothingBehind) {
  RecordingSink::refuse = true;
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  {
    LogCapture log;
    EXPECT_EQ(mgr_->getThreadData(env), nullptr);
    EXPECT_NE(log.text().find("Internal Error: EventManager could not manage Thread"), std::string::npos);
  }
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);
  EXPECT_EQ(mgr_->getThreadCount(), 0);
  EXPECT_EQ(mgr_->handlesForTest().boundCount(), 0);
}

TEST_F(RegistryTest, CreatesOncePerEnvAndFindsItAgain) {
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  ThreadData* td = mgr_->getThreadData(env);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(mgr_->getThreadData(env), td);
  EXPECT_EQ(mgr_->getThreadLocalStorage(env), td);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), td);
  EXPECT_EQ(RecordingSink::count(), 1u);
  EXPECT_EQ(td->getThreadId(), env);
  EXPECT_TRUE(td->isAlive());
  EXPECT_GT(td->getHandle(), 0);
  EXPECT_NE(td->getKernelTid(), 0);
  EXPECT_EQ(mgr_->resolveHandle(td->getHandle()), td);
  EXPECT_EQ(mgr_->resolveHandleEnv(td->getHandle()), env);
  EXPECT_EQ(mgr_->getThreadHandle(env), td->getHandle());
  EXPECT_TRUE(mgr_->threadExists(td->getHandle()));
  EXPECT_EQ(mgr_->getThreadCount(), 1);
  EXPECT_EQ(td->getEvtQueueSize(), 0);
}

// Two envs that agree in their low 32 bits are different threads.
TEST_F(RegistryTest, EnvsWithEqualLow32BitsAreDistinct) {
  JNIEnv* a = fakeEnv(0x00007f1000000020ull);
  JNIEnv* b = fakeEnv(0x00007f2000000020ull);
  ThreadData* ta = mgr_->getThreadData(a);
  ThreadData* tb = mgr_->getThreadData(b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta->getHandle(), tb->getHandle());
  EXPECT_EQ(mgr_->getThreadDataIfPresent(a), ta);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(b), tb);
}

TEST_F(RegistryTest, ThreadEndRetiresTheEnvButKeepsTheHandleUntilDeletion) {
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  ThreadData* old = mgr_->getThreadData(env);
  ASSERT_NE(old, nullptr);
  int32_t oldHandle = old->getHandle();
  old->setSQL(new char[4]{'s', 'q', 'l', '\0'});
  old->setServletDepth(3);

  old->resetOnThreadEnd();
  EXPECT_FALSE(old->isAlive());
  EXPECT_EQ(old->getSQL(), nullptr);        // in-flight data freed
  EXPECT_EQ(old->getServletDepth(), 0);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);
  EXPECT_EQ(mgr_->getThreadCount(), 0);
  // Queued events and stopped ids still name the ended thread...
  EXPECT_EQ(mgr_->resolveHandle(oldHandle), old);
  // ...but its env may now belong to someone else, so it is not handed out.
  EXPECT_EQ(mgr_->resolveHandleEnv(oldHandle), nullptr);
  EXPECT_FALSE(mgr_->threadExists(oldHandle));

  // The JVM gives the same env to a new thread: fresh data, fresh handle.
  ThreadData* fresh = mgr_->getThreadData(env);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_NE(fresh->getHandle(), oldHandle);
  EXPECT_TRUE(fresh->isAlive());
  EXPECT_EQ(fresh->getServletDepth(), 0);
  EXPECT_EQ(RecordingSink::count(), 2u);

  // The agent deletes the drained old object: its handle goes, the new one stays.
  ASSERT_TRUE(mgr_->deleteThreadData(old));
  EXPECT_EQ(mgr_->resolveHandle(oldHandle), nullptr);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), fresh);
  EXPECT_EQ(mgr_->resolveHandle(fresh->getHandle()), fresh);
}

TEST_F(RegistryTest, SecondThreadEndOfTheSameObjectOnlyWarns) {
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f35a0018f00));
  ASSERT_NE(td, nullptr);
  td->resetOnThreadEnd();
  LogCapture log;
  td->resetOnThreadEnd();
  std::string text = log.text();
  EXPECT_NE(text.find("ThreadData was not there in table, TID: " + std::to_string(td->getHandle())),
            std::string::npos);
  EXPECT_TRUE(mgr_->deleteThreadData(td));
}

// Deleting an object whose key is still registered must not leave the table
// pointing at freed memory.
TEST_F(RegistryTest, DeletingARegisteredObjectAlsoDropsItsKey) {
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  ThreadData* td = mgr_->getThreadData(env);
  ASSERT_NE(td, nullptr);
  {
    LogCapture log;
    EXPECT_TRUE(mgr_->deleteThreadData(td));
    EXPECT_NE(log.text().find("Thread being deleted even before it died TID:"), std::string::npos);
  }
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);
  EXPECT_EQ(mgr_->getThreadCount(), 0);
}

TEST_F(RegistryTest, HandlesFromJavaNeverCreateEntries) {
  ThreadData* td = mgr_->getThreadData(fakeEnv(0x7f35a0018f00));
  ASSERT_NE(td, nullptr);
  const int32_t unknown[] = {0, -1, -2147483647 - 1, td->getHandle() + 1, 0x7FFFFFFF, 12345};
  for (int32_t h : unknown) {
    SCOPED_TRACE(h);
    EXPECT_EQ(mgr_->resolveHandle(h), nullptr);
    EXPECT_EQ(mgr_->resolveHandleEnv(h), nullptr);
    EXPECT_FALSE(mgr_->threadExists(h));
    EXPECT_FALSE(mgr_->withThreadData(h, [](ThreadData*) { FAIL() << "ran for an unknown handle"; }));
  }
  EXPECT_EQ(mgr_->getThreadCount(), 1);
  EXPECT_EQ(mgr_->handlesForTest().boundCount(), 1);
  EXPECT_EQ(RecordingSink::count(), 1u);
}

TEST_F(RegistryTest, SpecialQueueIsRegisteredButNotHandedToAnAgent) {
  RecordingSink::ready = false;  // not consulted for an agent's own queue
  JNIEnv* env = fakeEnv(0x7f35a0018f00);
  ThreadData* td = mgr_->createSpecialEventQueue(env);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(mgr_->createSpecialEventQueue(env), td);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), td);
  EXPECT_GT(td->getHandle(), 0);
  EXPECT_EQ(RecordingSink::count(), 0u);
}

TEST_F(RegistryTest, StopDeletesEveryRegisteredObjectAndHandle) {
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_NE(mgr_->getThreadData(fakeEnv(i << 12)), nullptr);
  mgr_->stop();
  EXPECT_FALSE(mgr_->isReady());
  EXPECT_EQ(mgr_->getThreadDataIfPresent(fakeEnv(1 << 12)), nullptr);
  EXPECT_EQ(mgr_->handlesForTest().boundCount(), 0);
}

// A stop that some running code outlived keeps every object, also those handed
// to deleteThreadData afterwards (by a loop that waited for the registry's lock
// across the stop): nothing it may still read is freed, nothing is freed twice,
// and the registry frees all of it when it goes (leaks show under the
// sanitizer build). Once running again, a kept object is deleted normally.
TEST_F(RegistryTest, StopThatKeepsDataFreesNothingUntilTheRegistryGoes) {
  std::vector<ThreadData*> tds;
  for (uintptr_t i = 1; i <= 4; ++i) tds.push_back(mgr_->getThreadData(fakeEnv(i << 12)));
  for (ThreadData* td : tds) ASSERT_NE(td, nullptr);
  tds[0]->resetOnThreadEnd();  // ended, its agent not yet done with it
  std::thread deleter;
  std::atomic<bool> started{false};
  mgr_->withThreadData(tds[1]->getHandle(), [&](ThreadData*) {
    // A deletion that waits for the lock across the stop (or comes after it).
    deleter = std::thread([&] {
      started = true;
      EXPECT_FALSE(mgr_->deleteThreadData(tds[0]));
    });
    while (!started.load()) std::this_thread::yield();
    mgr_->stop(true);
    EXPECT_FALSE(mgr_->isReady());
  });
  deleter.join();
  // Every object is still readable; none is in the table any more.
  for (ThreadData* td : tds) EXPECT_GT(td->getHandle(), 0);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(fakeEnv(2 << 12)), nullptr);
  ThreadData* late = tds[2];
  EXPECT_FALSE(mgr_->deleteThreadData(late));  // kept, not freed
  EXPECT_FALSE(mgr_->deleteThreadData(late));  // and not kept twice
  mgr_->start();
  EXPECT_TRUE(mgr_->deleteThreadData(late));  // running again: deleted now
}

// The store holds the handles of threads stopped since the last read; the 301st
// stop restarts at the first slot and only what was written since is reported.
TEST_F(RegistryTest, StoppedThreadStoreWrapsAt300) {
  struct Case {
    int stops;
    int reportedFirst;  // 1-based number of the first stop reported
    int reportedCount;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {299, 1, 299}, {300, 1, 300},
                        {301, 301, 1}, {302, 301, 2}, {600, 301, 300}, {601, 601, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stops);
    for (int i = 1; i <= c.stops; ++i) mgr_->setThreadStopped(1000 + i);
    int32_t out[ThreadMgr::kStoppedThreadCapacity + 8];
    std::fill(std::begin(out), std::end(out), -7);
    int n = mgr_->getAllStoppedThreadIDs(out);
    ASSERT_EQ(n, c.reportedCount);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], 1000 + c.reportedFirst + i);
    EXPECT_EQ(out[ThreadMgr::kStoppedThreadCapacity], -7);  // nothing past the store
    EXPECT_EQ(mgr_->getAllStoppedThreadIDs(out), 0);       // read resets
  }
  mgr_->setThreadStopped(0);  // no thread: ignored
  int32_t out[ThreadMgr::kStoppedThreadCapacity];
  EXPECT_EQ(mgr_->getAllStoppedThreadIDs(out), 0);
}

TEST_F(RegistryTest, ThreadEndRecordsTheHandleAsStopped) {
  ThreadData* a = mgr_->getThreadData(fakeEnv(0x7f0000001000));
  ThreadData* b = mgr_->getThreadData(fakeEnv(0x7f0000002000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int32_t ha = a->getHandle();
  int32_t hb = b->getHandle();
  endAndDelete(mgr_, b);
  endAndDelete(mgr_, a);
  int32_t out[ThreadMgr::kStoppedThreadCapacity];
  ASSERT_EQ(mgr_->getAllStoppedThreadIDs(out), 2);
  EXPECT_EQ(out[0], hb);
  EXPECT_EQ(out[1], ha);
}

TEST_F(RegistryTest, ThreadingModelIsDecidedBySecondThreadStart) {
  struct Case {
    std::vector<int> pids;
    LinuxThreadModel expected;
  };
  const Case cases[] = {
      {{}, ThreadModelUnknown},
      {{100}, ThreadModelUnknown},
      {{100, 100}, AllThreadsInOneProcess},
      {{100, 101}, EachThreadIsAProcess},
      {{100, 101, 100}, EachThreadIsAProcess},  // decided once
      {{100, 100, 101}, AllThreadsInOneProcess},
  };
  for (const Case& c : cases) {
    ThreadMgr::destroyInstanceForTest();
    ThreadMgr* mgr = ThreadMgr::getInstance();
    for (int pid : c.pids) mgr->setLinuxThreadingModel(pid);
    EXPECT_EQ(mgr->getLinuxThreadingModel(), c.expected) << "pids: " << c.pids.size();
  }
  mgr_ = ThreadMgr::getInstance();
}

TEST_F(RegistryTest, NameSearchNeedsBothNamesExactly) {
  struct Entry {
    const char* group;
    const char* thread;
  };
  const Entry entries[] = {{"main", "main2"}, {"main2", "main"}, {nullptr, "main"}, {"main", nullptr},
                           {"main", "main"}, {"system", "main"}};
  std::vector<ThreadData*> tds;
  uintptr_t env = 0x7f0000001000;
  for (const Entry& e : entries) {
    ThreadData* td = mgr_->getThreadData(fakeEnv(env += 0x1000));
    ASSERT_NE(td, nullptr);
    ASSERT_TRUE(td->setGroupName(e.group));
    ASSERT_TRUE(td->setThreadName(e.thread));
    tds.push_back(td);
  }
  EXPECT_EQ(mgr_->getThreadData("main", "main"), tds[4]);
  EXPECT_EQ(mgr_->getThreadData("system", "main"), tds[5]);
  EXPECT_EQ(mgr_->getThreadData("main", "mai"), nullptr);
  EXPECT_EQ(mgr_->getThreadData(static_cast<const char*>(nullptr), "main"), nullptr);
  EXPECT_EQ(mgr_->getThreadData("main", static_cast<const char*>(nullptr)), nullptr);
  // The handle is read under the registry's lock (the data may be deleted as
  // soon as the lock goes); the same lookups, answered by handle.
  const struct {
    const char* group;
    const char* thread;
    int32_t handle;
  } byHandle[] = {{"main", "main", tds[4]->getHandle()},
                  {"system", "main", tds[5]->getHandle()},
                  {"main", "mai", 0},
                  {nullptr, "main", 0},
                  {"main", nullptr, 0}};
  for (const auto& c : byHandle) {
    EXPECT_EQ(mgr_->getThreadHandle(c.group, c.thread), c.handle)
        << (c.group ? c.group : "null") << "/" << (c.thread ? c.thread : "null");
  }
  mgr_->stop();
  EXPECT_EQ(mgr_->getThreadHandle("main", "main"), 0);
}

TEST_F(RegistryTest, ProcessIdSnapshot) {
  EXPECT_EQ(mgr_->getAllThreadDataCopies(), nullptr);
  ThreadData* a = mgr_->getThreadData(fakeEnv(0x7f0000001000));
  ThreadData* b = mgr_->getThreadData(fakeEnv(0x7f0000002000));
  a->setPID(11);
  a->setPPID(1);
  b->setPID(12);
  b->setPPID(1);
  ThreadDataCopy** copies = mgr_->getAllThreadDataCopies();
  ASSERT_NE(copies, nullptr);
  std::set<int> pids;
  int n = 0;
  for (; copies[n] != nullptr; ++n) {
    pids.insert(copies[n]->getPID());
    EXPECT_EQ(copies[n]->getPPID(), 1);
    delete copies[n];
  }
  delete[] copies;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(pids, (std::set<int>{11, 12}));
}

TEST_F(RegistryTest, ConcurrentCreationGivesUniqueHandlesAndLosesNoEntry) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<ThreadData*>> made(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t, &made] {
      for (int i = 0; i < kPerThread; ++i) {
        JNIEnv* env = fakeEnv(0x7f0000000000ull + (static_cast<uintptr_t>(t * kPerThread + i + 1) << 8));
        ThreadData* td = mgr_->getThreadData(env);
        if (td != nullptr) made[t].push_back(td);
        // Every other thread also ends some of its threads straight away.
        if (td != nullptr && (t & 1) && (i % 5) == 0) td->resetOnThreadEnd();
      }
    });
  }
  for (auto& th : ts) th.join();
  std::set<int32_t> handles;
  std::set<ThreadData*> objects;
  int ended = 0;
  for (auto& v : made) {
    for (ThreadData* td : v) {
      handles.insert(td->getHandle());
      objects.insert(td);
      if (!td->isAlive()) ++ended;
      EXPECT_EQ(mgr_->resolveHandle(td->getHandle()), td);
    }
  }
  EXPECT_EQ(objects.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(handles.size(), objects.size());
  EXPECT_EQ(handles.count(0), 0u);
  EXPECT_EQ(RecordingSink::count(), objects.size());
  EXPECT_EQ(mgr_->getThreadCount(), kThreads * kPerThread - ended);
  for (ThreadData* td : objects) {
    if (!td->isAlive()) {
      EXPECT_TRUE(mgr_->deleteThreadData(td));
    }
  }
  EXPECT_EQ(mgr_->handlesForTest().boundCount(), kThreads * kPerThread - ended);
}

// --- the handle table on its own ---------------------------------------------

TEST(ThreadHandlesTest, NeverZeroOrNegativeAndSkipsBoundNumbersAfterWrap) {
  ThreadHandles h;
  auto* a = reinterpret_cast<ThreadData*>(0x1000);
  auto* b = reinterpret_cast<ThreadData*>(0x2000);
  auto* c = reinterpret_cast<ThreadData*>(0x3000);
  EXPECT_EQ(h.assign(nullptr), 0);
  EXPECT_EQ(h.assign(a), 1);
  EXPECT_EQ(h.assign(b), 2);
  h.setNextForTest(ThreadHandles::kLastHandle);
  EXPECT_EQ(h.assign(c), ThreadHandles::kLastHandle);
  // Wraps to 1, but 1 and 2 are still bound.
  auto* d = reinterpret_cast<ThreadData*>(0x4000);
  EXPECT_EQ(h.assign(d), 3);
  EXPECT_EQ(h.lookup(1), a);
  EXPECT_EQ(h.lookup(ThreadHandles::kLastHandle), c);
  EXPECT_FALSE(h.release(1, b));  // only the bound object releases its number
  EXPECT_TRUE(h.release(1, a));
  EXPECT_EQ(h.lookup(1), nullptr);
  EXPECT_EQ(h.lookup(0), nullptr);
  EXPECT_EQ(h.lookup(-5), nullptr);
  EXPECT_EQ(h.boundCount(), 3);
}
