/*
 * Tests OrvLock in its two modes. With no JVMPI interface installed it works as a reentrant mutex.
 * Once FakeJvmpi::install provides the interface, it creates a raw monitor at its first enterLock,
 * even if the lock was built before the interface existed. contendedCount finds lost updates under
 * contention, and the fake's call counters and live-monitor count show how many monitors are
 * created, entered, waited on and destroyed. The wait tests time pauses with the steady clock, and
 * helper threads notify or interrupt to show that a wait neither blocks on zero nor ends early.
 */
#include "base/orv_lock.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/jvmpi_global.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated toward zero, so a wait that ran 119.9 ms reads as 119; several
// bounds below allow a few milliseconds for this.
long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Hammers one counter from several threads under `lock`; lost updates show up as a
// short count.
template <typename Lock>
int contendedCount(Lock& lock, int threads, int perThread) {
  // counter is a plain int shared by reference, so only the lock under test keeps the increments
  // from racing.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        lock.enterLock();
        // Reading, maybe yielding, then writing leaves a window that another thread would fall
        // into without exclusion; yielding on every 64th pass ((i & 63) == 0) widens the window
        // without slowing each pass.
        int v = counter;
        if ((i & 63) == 0) std::this_thread::yield();
        counter = v + 1;
        lock.exitLock();
      }
    });
  }
  // Joined before counter is returned, so no thread is still writing it when it is read.
  for (auto& t : ts) t.join();
  return counter;
}

class OrvLockTest : public ::testing::Test {
 protected:
  // Uninstalling after each test keeps an installed fake from carrying into the next test, and
  // several tests start by expecting no interface.
  void TearDown() override { FakeJvmpi::uninstall(); }
};

TEST_F(OrvLockTest, ExitWithoutEnterIsRefused) {
  // The first unmatched exit happens before the interface exists and the second after install, so
  // the refusal is checked with and without the interface.
  OrvLock deferred(false);
  EXPECT_FALSE(deferred.exitLock());
  FakeJvmpi::install();
  OrvLock lock(false);
  EXPECT_FALSE(lock.exitLock());
}

TEST_F(OrvLockTest, WithoutInterfaceFallsBackToAMutexThatReallyExcludes) {
  OrvLock lock(false);
  // 4 threads x 20000 increments reach 80000 only if no update was lost.
  EXPECT_EQ(contendedCount(lock, 4, 20000), 80000);
  EXPECT_FALSE(lock.usesMonitor());
}

TEST_F(OrvLockTest, MonitorIsCreatedAtFirstEnterOnceTheInterfaceExists) {
  OrvLock lock(false);  // made before the interface
  FakeJvmpi::install();
  // The constructor created nothing; creation waits for the first enterLock, which now finds the
  // interface.
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorCreate"), 0);
  EXPECT_TRUE(lock.enterLock());
  EXPECT_TRUE(lock.usesMonitor());
  EXPECT_TRUE(lock.exitLock());
  // One create, one enter and one exit: the monitor is made once and then reused.
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorCreate"), 1);
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorEnter"), 1);
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorExit"), 1);
}

TEST_F(OrvLockTest, ConcurrentFirstEntersLeaveExactlyOneMonitor) {
  FakeJvmpi::install();
  int before = FakeJvmpi::liveMonitors();
  {
    OrvLock lock(false);
    // All eight threads spin on go, so their first enterLock calls race on creating the monitor.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        while (!go.load()) {
        }
        lock.enterLock();
        lock.exitLock();
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    // Exactly one more live monitor than before the racing first enters, and it still excludes
    // under load below.
    EXPECT_EQ(FakeJvmpi::liveMonitors(), before + 1);
    EXPECT_EQ(contendedCount(lock, 4, 20000), 80000);
  }
  EXPECT_EQ(FakeJvmpi::liveMonitors(), before);  // the destructor destroyed it
}

TEST_F(OrvLockTest, LockIsReentrantInBothModes) {
  OrvLock mutexLock(false);
  // Entering twice and exiting twice on one thread; a non-reentrant lock would block forever at
  // the second enter.
  ASSERT_TRUE(mutexLock.enterLock());
  ASSERT_TRUE(mutexLock.enterLock());
  EXPECT_TRUE(mutexLock.exitLock());
  EXPECT_TRUE(mutexLock.exitLock());
  FakeJvmpi::install();
  OrvLock monitorLock;
  ASSERT_TRUE(monitorLock.enterLock());
  ASSERT_TRUE(monitorLock.enterLock());
  EXPECT_TRUE(monitorLock.exitLock());
  EXPECT_TRUE(monitorLock.exitLock());
}

TEST_F(OrvLockTest, WaitPausesForTheGivenTimeInBothModes) {
  OrvLock mutexLock(false);
  auto t0 = Clock::now();
  EXPECT_TRUE(mutexLock.wait(120));
  // 120 ms requested, 115 accepted, because elapsedMs truncates.
  EXPECT_GE(elapsedMs(t0), 115);

  FakeJvmpi::install();
  OrvLock monitorLock;
  t0 = Clock::now();
  EXPECT_TRUE(monitorLock.wait(120));
  EXPECT_GE(elapsedMs(t0), 115);
  // In monitor mode the pause is a single RawMonitorWait when nothing wakes it early.
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorWait"), 1);
}

// A raw-monitor wait of 0 waits until notified; OrvLock::wait must never turn
// "no pause" into that. A helper notifies any wait that does block, so a
// regression shows as a failed expectation, not a hung test.
TEST_F(OrvLockTest, WaitOfZeroOrLessDoesNotWaitInEitherMode) {
  for (bool monitor : {false, true}) {
    if (monitor) FakeJvmpi::install();
    OrvLock lock(monitor);
    if (monitor) {
      ASSERT_TRUE(lock.usesMonitor());
    }
    // Zero, small and large negatives and INT32_MIN must each return at once.
    for (int ms : {0, -1, -1000, INT32_MIN}) {
      std::atomic<bool> returned{false};
      std::atomic<bool> rescued{false};
      std::thread rescuer([&] {
        while (!returned.load()) {
          // rescued is set only when a thread is really blocked in the fake's wait, so a set flag
          // means this wait value blocked.
          if (FakeJvmpi::waitingThreads() > 0) {
            rescued = true;
            lock.notifyAll();
          }
          std::this_thread::yield();
        }
      });
      EXPECT_TRUE(lock.wait(ms));
      returned = true;
      rescuer.join();
      EXPECT_FALSE(rescued.load()) << "wait(" << ms << ") blocked, monitor mode " << monitor;
    }
    if (monitor) {
      // With the interface, no value of zero or less reaches RawMonitorWait at all.
      EXPECT_EQ(FakeJvmpi::callCount("RawMonitorWait"), 0);
    }
  }
}

// Early returns of the raw-monitor wait - spurious ones, a notifyAll meant for
// another user of the lock, an interrupt of the waiting thread - do not end the
// pause before its time.
TEST_F(OrvLockTest, WaitRunsToItsDeadlineAcrossEarlyWakeUps) {
  FakeJvmpi::install();
  {
    // The fake returns early from waits while this is on, so the lock must wait again until 60 ms
    // have passed.
    FakeJvmpi::spuriousWakeups(true);
    OrvLock lock;
    auto t0 = Clock::now();
    EXPECT_TRUE(lock.wait(60));
    EXPECT_GE(elapsedMs(t0), 60);
    EXPECT_GT(FakeJvmpi::callCount("RawMonitorWait"), 1);  // it did wake up early
    FakeJvmpi::spuriousWakeups(false);
  }
  {
    OrvLock lock;
    std::atomic<bool> done{false};
    // Taken on the waiting thread so the helper interrupts the waiter, not itself.
    pthread_t self = pthread_self();
    std::thread other([&] {
      while (FakeJvmpi::waitingThreads() == 0) std::this_thread::yield();
      FakeJvmpi::interrupt(self);
      while (FakeJvmpi::consumedInterrupts() == 0) std::this_thread::yield();
      while (!done.load()) {
        lock.notifyAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto t0 = Clock::now();
    EXPECT_TRUE(lock.wait(120));
    long waited = elapsedMs(t0);
    done = true;
    other.join();
    EXPECT_GE(waited, 120);
    // Exactly one interrupt was consumed during the 120 ms pause.
    EXPECT_EQ(FakeJvmpi::consumedInterrupts(), 1);
  }
  {
    // Mutex mode: notifyAll every 5 ms must not cut the 60 ms pause short either.
    FakeJvmpi::uninstall();
    OrvLock osLock(false);
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done.load()) {
        osLock.notifyAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto t0 = Clock::now();
    EXPECT_TRUE(osLock.wait(60));
    long waited = elapsedMs(t0);
    done = true;
    other.join();
    EXPECT_GE(waited, 60);
  }
}

// waitUntil ends as soon as its condition holds and someone notifies, even for
// a pause that would otherwise last weeks, and a condition that already holds
// means no wait at all: a stop can never be missed between check and wait.
TEST_F(OrvLockTest, WaitUntilEndsOnANotifiedConditionInBothModes) {
  for (bool monitor : {false, true}) {
    if (monitor) FakeJvmpi::install();
    {
      OrvLock lock(monitor);
      std::atomic<bool> stop{true};
      // stop already holds, so even an INT32_MAX wait returns at once.
      EXPECT_TRUE(lock.waitUntil(INT32_MAX, [&] { return stop.load(); }));
      for (int round = 0; round < 20; ++round) {
        stop = false;
        std::thread stopper([&] {
          // Yielding on even rounds varies whether stop is set before or after the waiter checks
          // it, so both orders occur over 20 rounds.
          if (round % 2 == 0) std::this_thread::yield();
          stop = true;
          lock.notifyAll();
        });
        // A notify lost between the check and the wait would leave this INT32_MAX wait hanging.
        EXPECT_TRUE(lock.waitUntil(INT32_MAX, [&] { return stop.load(); }));
        stopper.join();
      }
    }  // (the monitor goes while the interface is there)
    if (monitor) FakeJvmpi::uninstall();
  }
}

TEST_F(OrvLockTest, GlobalLockNeedsTheInterface) {
  // Without the interface both calls report failure.
  EXPECT_FALSE(OrvLock::populateGlobalLock());
  EXPECT_FALSE(OrvLock::destroyGlobalLock());
  FakeJvmpi::install();
  EXPECT_TRUE(OrvLock::populateGlobalLock());
  EXPECT_TRUE(OrvLock::populateGlobalLock());  // idempotent
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorCreate"), 1);
  EXPECT_TRUE(OrvLock::destroyGlobalLock());
  // After destroy the global handle reads as null.
  EXPECT_EQ(OrvLock::globalLock(), nullptr);
}

TEST(OrvOsLockTest, ExcludesAndWaitKeepsTheMutexHeld) {
  OrvOsLock lock;
  EXPECT_EQ(contendedCount(lock, 4, 20000), 80000);

  // The main thread holds the lock through a 50 ms wait; the other thread's enterLock must stay
  // blocked, so it gets the lock at 45 ms or later.
  ASSERT_TRUE(lock.enterLock());
  std::atomic<long> acquiredAfter{-1};
  auto t0 = Clock::now();
  std::thread other([&] {
    lock.enterLock();
    acquiredAfter = elapsedMs(t0);
    lock.exitLock();
  });
  EXPECT_TRUE(lock.wait(50));
  EXPECT_TRUE(lock.exitLock());
  other.join();
  EXPECT_GE(acquiredAfter.load(), 45);
  // notifyAll on this lock returns false.
  EXPECT_FALSE(lock.notifyAll());
}

TEST(RawMonitorFunctionsTest, NullHandlesAndMissingInterfaceDoNothing) {
  FakeJvmpi::uninstall();
  char name[] = "x";
  // Without the interface createLock gives null, and enter, exit and destroy take a null handle
  // with no effect.
  EXPECT_EQ(createLock(name), nullptr);
  enterLock(nullptr);
  exitLock(nullptr);
  destroyLock(nullptr);
  FakeJvmpi::install();
  JVMPI_RawMonitor m = createLock(name);
  ASSERT_NE(m, nullptr);
  enterLock(m);
  exitLock(m);
  destroyLock(m);
  // The handle from createLock is destroyed exactly once.
  EXPECT_EQ(FakeJvmpi::callCount("RawMonitorDestroy"), 1);
  FakeJvmpi::uninstall();
}

}  // namespace
