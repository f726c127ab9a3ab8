/*
 * Implements OrvLock as a re-entrant lock that settles once, on first use, on either a JVMPI raw
 * monitor or a recursive pthread mutex paired with a monotonic condition variable, and never
 * switches afterwards. enterLock fixes the mode through decide(), while exitLock, waitWhile and
 * notifyAll only read the mode already fixed. Timed waits on either backend run against one
 * monotonic deadline. OrvOsLock is a plain pthread mutex whose wait only sleeps, and the free
 * functions forward bare monitor handles to the current JVMPI interface.
 */
#include "base/orv_lock.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/log_printf.h"
#include "platform/jvmpi_global.h"

namespace orv {

// Null until populateGlobalLock succeeds, and null again after destroyGlobalLock.
std::atomic<JVMPI_RawMonitor> OrvLock::globalLock_{nullptr};

namespace {

// A signal cuts nanosleep short and leaves the remaining time in ts, so the loop keeps the full
// pause; 1500 ms becomes 1 s plus 500000000 ns.
void sleepMillis(long ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Recursive, so the owning thread can enter again just as it can with a raw monitor.
void initRecursiveMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

OrvLock::OrvLock() : OrvLock(true) {}

OrvLock::OrvLock(bool createNow) {
  initRecursiveMutex(&mutex_);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // The monotonic clock matches the deadline computed in waitWhile, so wall-clock changes neither
  // stretch nor cut a wait.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &ca);
  pthread_condattr_destroy(&ca);
  // Without an interface now the mode stays undecided, and decide() runs at the first enterLock.
  if (createNow && currentJvmpi() != nullptr) decide();
}

OrvLock::~OrvLock() {
  JVMPI_RawMonitor m = lock_.exchange(nullptr);
  JVMPI_Interface* pi = currentJvmpi();
  if (m != nullptr && pi != nullptr) pi->RawMonitorDestroy(m);
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

bool OrvLock::createMonitor(JVMPI_Interface* pi) {
  char name[32];
  // The object's address in hex gives each lock's monitor a distinct name.
  snprintf(name, sizeof name, "_%" PRIXPTR "OrvLock", reinterpret_cast<uintptr_t>(this));
  JVMPI_RawMonitor m = pi->RawMonitorCreate(name);
  if (m == nullptr) return false;
  JVMPI_RawMonitor expected = nullptr;
  // True even when another thread's monitor won, because lock_ holds a usable monitor either way.
  if (!lock_.compare_exchange_strong(expected, m)) {
    pi->RawMonitorDestroy(m);  // another thread installed its monitor first
  }
  return true;
}

// Racing threads may each create a monitor; only the first compare-exchange on lock_ and on mode_
// wins, and the others adopt the winner's result.
int OrvLock::decide() {
  int mode = mode_.load(std::memory_order_acquire);
  if (mode != kUndecided) return mode;
  int want = kMutex;
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr) {
    if (createMonitor(pi)) {
      want = kMonitor;
    } else {
      probeLogf(ProbeLog::kError, "JVMPI could not create a Raw Monitor");
    }
  }
  int expected = kUndecided;
  // A failed compare-exchange writes the mode already stored into expected, which is why expected
  // is returned.
  if (mode_.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) return want;
  return expected;  // another thread decided first
}

bool OrvLock::enterLock() {
  switch (decide()) {
    case kMonitor: {
      JVMPI_Interface* pi = currentJvmpi();
      if (pi == nullptr) return false;
      // lock_ is set before mode_ becomes kMonitor, and decide() read mode_ with acquire, so the
      // monitor loaded here is not null.
      pi->RawMonitorEnter(lock_.load(std::memory_order_acquire));
      return true;
    }
    case kMutex:
      pthread_mutex_lock(&mutex_);
      return true;
    default:
      return false;
  }
}

bool OrvLock::exitLock() {
  // The mode is read, not decided, so a lock never entered is still undecided and exiting it
  // returns false.
  switch (mode_.load(std::memory_order_acquire)) {
    case kMonitor: {
      JVMPI_Interface* pi = currentJvmpi();
      JVMPI_RawMonitor m = lock_.load(std::memory_order_acquire);
      if (pi == nullptr || m == nullptr) return false;
      pi->RawMonitorExit(m);
      return true;
    }
    case kMutex:
      return pthread_mutex_unlock(&mutex_) == 0;
    default:
      return false;
  }
}

bool OrvLock::wait(int ms) { return waitWhile(ms, nullptr, nullptr); }

// The lock is held across the whole loop; both backends release it while blocked and take it back
// before returning, so done() is always checked under the lock.
bool OrvLock::waitWhile(int ms, bool (*done)(void*), void* ctx) {
  if (!enterLock()) return false;
  // The deadline is fixed once; every wake-up before it (a notify for someone
  // else, a spurious return, a wait the JVM cut short for an interrupt) only
  // leads to a wait for what is left.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // With ms 250 at a clock of 10 s the deadline is 10250000000 ns; ms of zero or less puts it at
  // now, so the first check ends the loop without waiting.
  const int64_t deadlineNs = (static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec) +
                             (ms > 0 ? static_cast<int64_t>(ms) * 1000000LL : 0);
  for (;;) {
    if (done != nullptr && done(ctx)) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t leftNs = deadlineNs - (static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (leftNs <= 0) break;
    if (mode_.load(std::memory_order_acquire) == kMonitor) {
      JVMPI_Interface* pi = currentJvmpi();
      JVMPI_RawMonitor m = lock_.load(std::memory_order_acquire);
      // Rounded up to whole milliseconds, so never 0: a raw-monitor wait of 0
      // waits until notified.
      jlong leftMs = static_cast<jlong>((leftNs + 999999) / 1000000);
      // For example 1200000 ns left gives a 2 ms wait; an early wake-up loops back to check done()
      // and compute what is left.
      if (pi != nullptr && m != nullptr) {
        pi->RawMonitorWait(m, leftMs);
      } else {
        // The interface went away under a monitor lock: sleep in short steps
        // (nothing can notify), so done() is still looked at.
        sleepMillis(leftMs < 20 ? static_cast<long>(leftMs) : 20L);
      }
    } else {
      timespec deadline;
      deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000LL);
      deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000LL);
      // The absolute deadline is on the condition's monotonic clock; 10250000000 ns becomes 10 s
      // and 250000000 ns. The return value is ignored because the loop rereads the clock.
      pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    }
  }
  // One exit for the single enter made at the top.
  exitLock();
  return true;
}

bool OrvLock::notifyAll() {
  // Notified while holding the lock, as a raw monitor requires; a waiter checks
  // its condition under the same lock, so a notify can never fall between its
  // check and its wait.
  if (!enterLock()) return false;
  bool ok = true;
  if (mode_.load(std::memory_order_acquire) == kMonitor) {
    JVMPI_Interface* pi = currentJvmpi();
    JVMPI_RawMonitor m = lock_.load(std::memory_order_acquire);
    if (pi != nullptr && m != nullptr) {
      pi->RawMonitorNotifyAll(m);
    } else {
      ok = false;
    }
  } else {
    pthread_cond_broadcast(&cond_);
  }
  exitLock();
  return ok;
}

// A thread that loses the compare-exchange race destroys its own monitor and still reports
// success, since one global monitor exists.
bool OrvLock::populateGlobalLock() {
  if (globalLock_.load() != nullptr) return true;
  JVMPI_Interface* pi = currentJvmpi();
  if (pi == nullptr) {
    probeLogf(ProbeLog::kError, "Global lock being created even before initialization of JVMPI");
    return false;
  }
  // A writable array, since RawMonitorCreate takes a non-const name.
  char name[] = "_OrvLockGlobalLock";
  JVMPI_RawMonitor m = pi->RawMonitorCreate(name);
  if (m == nullptr) {
    probeLogf(ProbeLog::kError, "JVMPI could not create a Raw Monitor for GlobalLock");
    return false;
  }
  JVMPI_RawMonitor expected = nullptr;
  if (!globalLock_.compare_exchange_strong(expected, m)) pi->RawMonitorDestroy(m);
  return true;
}

bool OrvLock::destroyGlobalLock() {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi == nullptr || globalLock_.load() == nullptr) return false;
  // The exchange lets only one caller get the handle to destroy.
  JVMPI_RawMonitor m = globalLock_.exchange(nullptr);
  if (m != nullptr) pi->RawMonitorDestroy(m);
  return true;
}

// ---------------------------------------------------------------------------

OrvOsLock::OrvOsLock() : lock_(new pthread_mutex_t) { pthread_mutex_init(lock_, nullptr); }

OrvOsLock::~OrvOsLock() {
  if (lock_ != nullptr) {
    pthread_mutex_destroy(lock_);
    delete lock_;
    lock_ = nullptr;
  }
}

// False when the mutex is gone or pthread reports an error.
bool OrvOsLock::enterLock() { return lock_ != nullptr && pthread_mutex_lock(lock_) == 0; }

bool OrvOsLock::exitLock() { return lock_ != nullptr && pthread_mutex_unlock(lock_) == 0; }

// Only sleeps; with no condition to wake it, notifyAll has nothing to do and returns false.
bool OrvOsLock::wait(int ms) {
  sleepMillis(ms);
  return true;
}

// ---------------------------------------------------------------------------

JVMPI_RawMonitor createLock(char* name) {
  // Null when no interface is available.
  JVMPI_Interface* pi = currentJvmpi();
  return pi != nullptr ? pi->RawMonitorCreate(name) : nullptr;
}

void enterLock(JVMPI_RawMonitor monitor) {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr && monitor != nullptr) pi->RawMonitorEnter(monitor);
}

void exitLock(JVMPI_RawMonitor monitor) {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr && monitor != nullptr) pi->RawMonitorExit(monitor);
}

void destroyLock(JVMPI_RawMonitor monitor) {
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr && monitor != nullptr) pi->RawMonitorDestroy(monitor);
}

}  // namespace orv
