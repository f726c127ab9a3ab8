// Locks.
//
// OrvLock: a named, re-entrant lock over a profiler-interface raw monitor, created
// lazily on first use. When no interface is available at the lock's first use it
// becomes a re-entrant OS mutex for good, so locking is never silently skipped.
//
// OrvOsLock: a plain, non-recursive POSIX mutex (class and method tables).
#ifndef ORV_BASE_ORV_LOCK_H
#define ORV_BASE_ORV_LOCK_H

#include <pthread.h>

#include <atomic>

#include "platform/jvmpi.h"

namespace orv {

class OrvLock {
 public:
  OrvLock();                     // monitor made at once when the interface is there
  explicit OrvLock(bool createNow);  // false: made on first enterLock
  ~OrvLock();
  OrvLock(const OrvLock&) = delete;
  OrvLock& operator=(const OrvLock&) = delete;

  bool enterLock();
  bool exitLock();
  // A timed pause of `ms` milliseconds on this lock. Zero or less does not wait
  // at all (never "until notified"). The pause runs to its deadline across
  // spurious and interrupt wake-ups (and the notifyAll of other users of the
  // lock); only the deadline ends it.
  bool wait(int ms);
  // Like wait(ms), but ends early once done() is true. done() is evaluated under
  // this lock before the first wait and after every wake-up, so a waker that
  // makes it true and then calls notifyAll() is never missed.
  template <typename Done>
  bool waitUntil(int ms, Done&& done) {
    return waitWhile(ms, [](void* ctx) { return (*static_cast<Done*>(ctx))(); }, &done);
  }
  bool notifyAll();

  // The one process-wide monitor. Kept for the lock-analysis manager's start and
  // destroy steps; monitor creation itself is race-free without it.
  static bool populateGlobalLock();
  static bool destroyGlobalLock();
  static JVMPI_RawMonitor globalLock() { return globalLock_.load(); }

  // True when this lock runs on a raw monitor (false: undecided or OS mutex).
  bool usesMonitor() const { return mode_.load(std::memory_order_acquire) == kMonitor; }

 private:
  enum Mode { kUndecided = 0, kMonitor = 1, kMutex = 2 };
  int decide();  // fixes the mode on first use; returns it
  bool waitWhile(int ms, bool (*done)(void*), void* ctx);
  bool createMonitor(JVMPI_Interface* pi);

  std::atomic<JVMPI_RawMonitor> lock_{nullptr};
  std::atomic<int> mode_{kUndecided};
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;

  static std::atomic<JVMPI_RawMonitor> globalLock_;
};

class OrvOsLock {
 public:
  OrvOsLock();
  ~OrvOsLock();
  OrvOsLock(const OrvOsLock&) = delete;
  OrvOsLock& operator=(const OrvOsLock&) = delete;

  bool enterLock();
  bool exitLock();
  // Sleeps `ms` milliseconds without releasing the mutex.
  bool wait(int ms);
  bool notifyAll() { return false; }

 private:
  pthread_mutex_t* lock_;
};

// Free functions for code that holds bare monitor handles; all do nothing when the
// handle is null or the interface is not available.
JVMPI_RawMonitor createLock(char* name);
void enterLock(JVMPI_RawMonitor monitor);
void exitLock(JVMPI_RawMonitor monitor);
void destroyLock(JVMPI_RawMonitor monitor);

}  // namespace orv

#endif  // ORV_BASE_ORV_LOCK_H
