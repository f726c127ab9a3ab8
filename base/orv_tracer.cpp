/*
 * Keeps a process-wide trace flag and an initialized flag in atomics, and reads the calling
 * thread's CPU clock. initialize and release both clear the trace flag. setMode swaps in the new
 * value and returns the old one.
 */
#include "base/orv_tracer.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/log_printf.h"

namespace orv {

namespace {
std::atomic<bool> gTraceMode{false};
std::atomic<bool> gInitialized{false};
}  // namespace

bool OrvTracer::setMode(bool on) {
  bool previous = gTraceMode.exchange(on);
  probeLogf(ProbeLog::kDebug, "## Tracer Mode: Default State: %s", on ? "true" : "false");
  return previous;
}

bool OrvTracer::getMode() { return gTraceMode.load(); }

void OrvTracer::initialize() {
  probeLogf(ProbeLog::kDebug, "## Running in default mode ##");
  gTraceMode.store(false);
  gInitialized.store(true);
}

void OrvTracer::release() {
  gTraceMode.store(false);
  gInitialized.store(false);
}

void OrvTracer::resetCounters() {
  probeLogf(ProbeLog::kDebug, "## Profile counters reset done");
}

int64_t OrvTracer::getCpuTime() {
  // Per-thread CPU clock: times() would report the whole process under NPTL.
  timespec ts;
  // A failed clock read gives 0 rather than a partial time.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  // The time is built in nanoseconds and then divided by 1000, which drops any remainder: 2 s and
  // 500 ns is 2000000500 ns, giving 2000000 µs.
  return (static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) / 1000;
}

}  // namespace orv
