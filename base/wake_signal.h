// WakeSignal: lets producers cut short a worker's timed pause when work is
// waiting. request() is meant for hot paths: after the first request it costs one
// relaxed load until the worker has taken the wake-up, so however many producers
// ask, the worker is notified at most once per pause. wake() always notifies.
//
// A plain mutex and condition variable, not a profiler-interface monitor: the
// worker waits in native code and nothing else ever takes this lock.
#ifndef ORV_BASE_WAKE_SIGNAL_H
#define ORV_BASE_WAKE_SIGNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orv {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Asks for a wake-up; only the first request of a pause notifies.
  void request() {
    if (requested_.load(std::memory_order_relaxed)) return;
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    notify();
  }

  // Wakes the worker whatever was requested before.
  void wake() {
    requested_.store(true, std::memory_order_release);
    notify();
  }

  // Ends the current and every later pause at once (the worker is stopping).
  void interrupt() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  // Pauses up to ms milliseconds. With honourRequests the pause ends at the first
  // request or wake; without, only the time or an interrupt ends it (requests
  // made meanwhile are forgotten). True when it ended before the time was up.
  bool waitFor(long ms, bool honourRequests = true) {
    std::unique_lock<std::mutex> hold(mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    bool early = cv_.wait_until(hold, until, [&] { return interrupted_ || (honourRequests && signalled_); });
    signalled_ = false;
    // Requests from here on belong to the next pause.
    requested_.store(false, std::memory_order_release);
    return early;
  }

  bool pending() const { return requested_.load(std::memory_order_acquire); }

 private:
  void notify() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool interrupted_ = false;
};

}  // namespace orv

#endif  // ORV_BASE_WAKE_SIGNAL_H
