// Recordings in progress: every thread counts in a slot of its own, the process
// total is what the probe's stop waits on, and slots of exited threads are reused.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "events/recording_scope.h"

using namespace orv;

namespace {

// Threads that each hold `depth` nested scopes until released.
class HeldScopes {
 public:
  HeldScopes(int threads, int depth) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, depth] { hold(depth); });
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return holding_ == static_cast<int>(workers_.size()); });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }
  ~HeldScopes() {
    if (!workers_.empty()) release();
  }

 private:
  void hold(int depth) {
    if (depth == 0) {
      std::unique_lock<std::mutex> lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return;
    }
    RecordingScope scope;
    hold(depth - 1);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
  std::vector<std::thread> workers_;
};

TEST(RecordingScopeTest, CountsEveryScopeOfEveryThreadUntilItEnds) {
  const int before = RecordingScope::inFlight();
  {
    RecordingScope outer;
    RecordingScope inner;
    EXPECT_EQ(RecordingScope::inFlight(), before + 2);
  }
  EXPECT_EQ(RecordingScope::inFlight(), before);

  HeldScopes held(6, 3);
  EXPECT_EQ(RecordingScope::inFlight(), before + 18);
  held.release();
  EXPECT_EQ(RecordingScope::inFlight(), before);
}

TEST(RecordingScopeTest, SlotsOfExitedThreadsAreReused) {
  // Waves of threads one after the other need no more slots than one wave.
  { HeldScopes wave(4, 1); }
  const int slots = RecordingScope::slots();
  for (int i = 0; i < 20; ++i) {
    HeldScopes wave(4, 1);
  }
  EXPECT_EQ(RecordingScope::slots(), slots);
  EXPECT_EQ(RecordingScope::inFlight(), 0);
}

TEST(RecordingScopeTest, ConcurrentScopesBalanceToZero) {
  // Scopes entered and left at full speed on several threads while another
  // thread keeps reading the total: it never goes negative, and ends at 0.
  std::atomic<bool> stop{false};
  std::atomic<int> lowest{0};
  std::thread reader([&] {
    while (!stop.load()) {
      int n = RecordingScope::inFlight();
      if (n < lowest.load()) lowest.store(n);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        RecordingScope a;
        RecordingScope b;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_GE(lowest.load(), 0);
  EXPECT_EQ(RecordingScope::inFlight(), 0);
}

}  // namespace
