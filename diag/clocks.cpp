#include "diag/clocks.h"

#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/hot_path.h"
#include "platform/virtual_threads.h"

namespace orv {

namespace {
// 0: not read yet.
std::atomic<int> gClktck{0};
}  // namespace

ORV_HOT_PATH void getCurrentTime(unsigned* sec, unsigned* usec) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    tv.tv_sec = 0;
    tv.tv_usec = 0;
  }
  if (sec != nullptr) *sec = static_cast<unsigned>(tv.tv_sec);
  if (usec != nullptr) *usec = static_cast<unsigned>(tv.tv_usec);
}

ORV_HOT_PATH int64_t getCurrentThreadCpuTime() {
  // A virtual thread's CPU is its carrier's clock summed over its mounted
  // stretches; the carrier's own clock would charge it with other threads' work.
  if (orvplatform::virtualThreadMounted()) {
    int64_t cpu = orvplatform::mountedVirtualThreadCpu();
    return cpu >= 0 ? cpu : 0;
  }
  // times() would report the whole process under NPTL; this clock is per thread
  // and already in nanoseconds.
  struct timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void thread_sleep(int ms) {
  // poll() with a negative timeout would block for ever.
  poll(nullptr, 0, ms < 0 ? 0 : ms);
}

int getClockTicksPerSecond() {
  int t = gClktck.load(std::memory_order_relaxed);
  if (t == 0) {
    long v = sysconf(_SC_CLK_TCK);
    t = (v > 0 && v <= 1000000000L) ? static_cast<int>(v) : -1;
    gClktck.store(t, std::memory_order_relaxed);
  }
  return t;
}

int64_t ticksToNanosExact(int64_t ticks, int ticksPerSecond) {
  if (ticksPerSecond <= 0) return 0;
  return ticks * 1000000000LL / ticksPerSecond;
}

int64_t ticksToNanosCoarse(int64_t ticks, int ticksPerSecond) {
  if (ticksPerSecond <= 0) return 0;
  return ticks * (1000000000LL / ticksPerSecond);
}

}  // namespace orv
