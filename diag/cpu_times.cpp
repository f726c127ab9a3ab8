/*
 * Measures CPU use by parsing tick counts from /proc stat files. When all threads share one
 * process, it reads that process alone; when each thread is its own process, it builds a
 * -1-terminated table of every monitored thread and its unmonitored parents. Tick totals become
 * nanoseconds through the clock tick. Percentages come from two samples taken around a sleep of
 * the sampling window, which blocks the caller. The thread registry supplies the pid snapshot and
 * the thread model through registered function pointers: without a model answer, an NPTL test
 * decides, and without a pid source the per-thread tables are null. A lock serialises table
 * sampling, and the NPTL answer is cached after its first read.
 */
#include "diag/cpu_times.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/orv_lock.h"
#include "base/probe_log.h"
#include "diag/clocks.h"
#include "diag/os_linux.h"

namespace orv {

namespace {

// The number of distinct parent pids one table can hold; one more makes the whole build fail and
// return null.
constexpr int kMaxParents = 100;

std::atomic<ThreadPidSnapshotFn> gPidSource{nullptr};
std::atomic<ThreadModelFn> gModelSource{nullptr};
// The sampling window in ms. A test may change it, and a non-positive value restores 2000.
std::atomic<int> gWindowMs{2000};
// -1 unknown, 0 no, 1 yes.
std::atomic<int> gIsNptl{-1};

// Serialises the per-thread CPU sampling, so two samplings do not interleave.
OrvLock& processStatsLock() {
  // Created on first use, so it exists before any sampler runs, whatever the static initialisation
  // order.
  static OrvLock lock(false);
  return lock;
}

// Tracing runs only above log level 1, so the formatting work is skipped otherwise.
bool traceOn() { return ProbeLog::getLogLevel() > 1; }

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  // Longer messages are cut at 511 characters.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  ProbeLog::_logInternal(2, buf);
}

// Two threads may both run the query on first use; each stores the same answer.
bool libraryThreadsAreNptl() {
  int v = gIsNptl.load();
  if (v < 0) {
    char buf[64] = "";
    // confstr returns 0 when no value is defined. Only a version string starting with "NPTL"
    // counts as yes.
    size_t n = confstr(_CS_GNU_LIBPTHREAD_VERSION, buf, sizeof buf);
    v = (n > 0 && strncmp(buf, "NPTL", 4) == 0) ? 1 : 0;
    gIsNptl.store(v);
  }
  return v == 1;
}

}  // namespace

void setThreadPidSource(ThreadPidSnapshotFn snapshot) { gPidSource.store(snapshot); }
void setThreadModelSource(ThreadModelFn model) { gModelSource.store(model); }

// A source answer other than 0 or 1, kThreadModelUnknown included, is ignored in favour of the
// NPTL test.
int currentLinuxThreadModel() {
  ThreadModelFn fn = gModelSource.load();
  if (fn != nullptr) {
    int m = fn();
    if (m == kEachThreadIsAProcess || m == kAllThreadsInOneProcess) return m;
  }
  // Under NPTL every thread reports the process's pid, whatever the registry
  // has seen so far.
  return libraryThreadsAreNptl() ? kAllThreadsInOneProcess : kThreadModelUnknown;
}

void setCpuSampleWindowMsForTest(int ms) { gWindowMs.store(ms > 0 ? ms : 2000); }
int getCpuSampleWindowMs() { return gWindowMs.load(); }

unsigned getLinuxProcessCPUTime(int pid) {
  FILE* f = openProcPidFile(pid, "stat");
  if (f == nullptr) return 0;
  char buf[4096];
  // At most 4095 bytes are read, which leaves room for the terminator.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses,
  // so the fields are counted from the last ')'.
  const char* close = strrchr(buf, ')');
  if (close == nullptr) return 0;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned flags = 0;
  unsigned long minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
  long cutime = 0, cstime = 0;
  // The fifteen fields after ')' run from state to cstime; only utime, stime, cutime and cstime
  // are used.
  int got = sscanf(close + 1, " %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld", &state, &ppid, &pgrp,
                   &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime,
                   &cutime, &cstime);
  // All fifteen fields must parse and the children's times must not be negative, else the process
  // counts 0. With utime 100, stime 50, cutime 3 and cstime 2, the result is 155 ticks.
  if (got != 15 || cutime < 0 || cstime < 0) return 0;
  if (traceOn()) {
    trace("pid = %ld  utime = %ld  stime = %ld   cutime = %ld   cstime = %ld \n", static_cast<long>(pid),
          static_cast<long>(utime), static_cast<long>(stime), cutime, cstime);
  }
  // Ticks are kept in 32 bits: that wraps only after hundreds of CPU-days.
  return static_cast<unsigned>(utime + stime + static_cast<unsigned long>(cutime) +
                               static_cast<unsigned long>(cstime));
}

// The table is sized for n threads, up to kMaxParents parents and the terminator. Take pairs
// (10,1), (11,10), (12,10) with selfPid 10: thread 10 adds no parent, 11 adds parent 10, and 12
// finds 10 already known. Parent 10 is then dropped because it is a monitored thread, which leaves
// rows 10, 11, 12 and the terminator.
ProcessCPUStats* buildProcessCPUStatsTable(const ThreadPidPair* pairs, int n, int selfPid) {
  if (pairs == nullptr || n <= 0) return nullptr;
  if (traceOn()) trace("Number of processes is %d", n);
  ProcessCPUStats* table = new (std::nothrow) ProcessCPUStats[static_cast<size_t>(n) + kMaxParents + 1];
  if (table == nullptr) return nullptr;
  int parents[kMaxParents];
  int numParents = 0;
  for (int i = 0; i < n; ++i) {
    table[i].pid = pairs[i].pid;
    table[i].CPUTime = getLinuxProcessCPUTime(pairs[i].pid);
    if (traceOn()) {
      trace("CPU for process %d index %d is %ld", pairs[i].pid, i, static_cast<long>(table[i].CPUTime));
    }
    bool known = false;
    for (int j = 0; j < numParents; ++j) {
      if (parents[j] == pairs[i].ppid) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // A 101st distinct parent makes the table fail rather than be cut short.
    if (numParents == kMaxParents) {
      delete[] table;
      return nullptr;
    }
    if (pairs[i].pid != selfPid) parents[numParents++] = pairs[i].ppid;
  }
  // A parent that is itself a monitored thread is already in the table.
  for (int j = 0; j < numParents; ++j) {
    for (int i = 0; i < n; ++i) {
      if (parents[j] == pairs[i].pid) {
        parents[j] = -1;
        break;
      }
    }
  }
  // Parents that are not monitored threads follow the threads, and each is sampled once.
  int out = n;
  for (int j = 0; j < numParents; ++j) {
    if (parents[j] == -1) continue;
    table[out].pid = parents[j];
    table[out].CPUTime = getLinuxProcessCPUTime(parents[j]);
    if (traceOn()) {
      trace("CPU for parent process %d index %d is %ld", parents[j], out, static_cast<long>(table[out].CPUTime));
    }
    ++out;
  }
  // The -1 terminator is the end marker that every reader of the table loops to.
  table[out].pid = -1;
  table[out].CPUTime = 0;
  return table;
}

// Returns null when no pid source is registered or when the snapshot is empty.
ProcessCPUStats* getProcessCPUStatsTable() {
  ThreadPidSnapshotFn source = gPidSource.load();
  if (source == nullptr) return nullptr;
  OrvLock& lock = processStatsLock();
  // The lock is held across the snapshot and every /proc read, so two samplings do not interleave.
  // The snapshot is freed before unlocking.
  lock.enterLock();
  int n = 0;
  ThreadPidPair* pairs = source(&n);
  ProcessCPUStats* table = nullptr;
  if (pairs != nullptr) {
    table = buildProcessCPUStatsTable(pairs, n, getProcessId());
    delete[] pairs;
  }
  lock.exitLock();
  return table;
}

// Pids found only in before are ignored, and a drop counts as 0. With before {10: 100, 11: 40} and
// after {10: 130, 11: 35, 13: 7}, the result is 30 + 0 + 7 = 37.
uint64_t cpuTicksUsedBetween(const ProcessCPUStats* before, const ProcessCPUStats* after) {
  if (after == nullptr) return 0;
  uint64_t used = 0;
  for (const ProcessCPUStats* b = after; b->pid != -1; ++b) {
    const ProcessCPUStats* match = nullptr;
    if (before != nullptr) {
      for (const ProcessCPUStats* a = before; a->pid != -1; ++a) {
        if (a->pid == b->pid) {
          match = a;
          break;
        }
      }
    }
    if (match != nullptr) {
      if (b->CPUTime > match->CPUTime) {
        used += b->CPUTime - match->CPUTime;
        if (traceOn()) trace("CPU Used by process %d is %ld", b->pid, static_cast<long>(b->CPUTime - match->CPUTime));
      }
    } else {
      used += b->CPUTime;
      if (traceOn()) trace("CPU Used by new process %d is %ld", b->pid, static_cast<long>(b->CPUTime));
    }
  }
  if (traceOn()) trace("Total CPU time is %ld", static_cast<long>(used));
  return used;
}

uint64_t getLinuxAppServerCPUTime() {
  // With one process, the result is its own stat ticks, which include its threads. With one
  // process per thread, it is the sum over the whole table. An unknown model gives 0.
  switch (currentLinuxThreadModel()) {
    case kAllThreadsInOneProcess:
      return getLinuxProcessCPUTime(procSelfPid());
    case kEachThreadIsAProcess: {
      ProcessCPUStats* table = getProcessCPUStatsTable();
      if (table == nullptr) return 0;
      uint64_t sum = 0;
      for (const ProcessCPUStats* e = table; e->pid != -1; ++e) sum += e->CPUTime;
      delete[] table;
      return sum;
    }
    default:
      return 0;
  }
}

// out is left alone when it is null. At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks
// give 2,500,000,000 ns.
void getAppServerCPUTime(int64_t* out) {
  if (out == nullptr) return;
  int tck = getClockTicksPerSecond();
  *out = tck <= 0 ? 0 : ticksToNanosCoarse(static_cast<int64_t>(getLinuxAppServerCPUTime()), tck);
}

// Dividing ns by windowMs * 1e4 gives the per cent of one processor. With 150 ticks at 100 a
// second (1.5e9 ns), a 2000 ms window and 2 processors: 1.5e9 / 2e7 = 75, and 75 / 2 = 37.5.
double appServerPercentFromTicks(uint64_t usedTicks, int ticksPerSecond, int nprocs, int windowMs) {
  if (ticksPerSecond <= 0 || nprocs <= 0 || windowMs <= 0) return 0.0;
  double ns = static_cast<double>(ticksToNanosCoarse(static_cast<int64_t>(usedTicks), ticksPerSecond));
  // One per cent of the window, in ns.
  double percent = ns / (static_cast<double>(windowMs) * 1e4) / nprocs;
  return percent > 100.0 ? 100.0 : percent;
}

double getAppServerCPUPercent() {
  int tck = getClockTicksPerSecond();
  if (tck <= 0) return 0.0;
  int windowMs = getCpuSampleWindowMs();
  uint64_t used = 0;
  switch (currentLinuxThreadModel()) {
    case kAllThreadsInOneProcess: {
      unsigned t1 = getLinuxProcessCPUTime(procSelfPid());
      // The caller blocks for the window between the two samples.
      thread_sleep(windowMs);
      unsigned t2 = getLinuxProcessCPUTime(procSelfPid());
      if (traceOn()) trace("Time 1 = %ld   Time 2 = %ld", static_cast<long>(t1), static_cast<long>(t2));
      // The subtraction is unsigned, so a 32-bit counter that wrapped between the samples still
      // yields the small difference.
      used = static_cast<unsigned>(t2 - t1);
      break;
    }
    // Whole tables are taken before and after, so a thread that appeared during the window counts
    // all its ticks.
    case kEachThreadIsAProcess: {
      ProcessCPUStats* a = getProcessCPUStatsTable();
      if (a == nullptr) return 0.0;
      thread_sleep(windowMs);
      ProcessCPUStats* b = getProcessCPUStatsTable();
      if (b == nullptr) {
        delete[] a;
        return 0.0;
      }
      used = cpuTicksUsedBetween(a, b);
      delete[] a;
      delete[] b;
      break;
    }
    default:
      return 0.0;
  }
  return appServerPercentFromTicks(used, tck, getNumberOfProcessors(), windowMs);
}

void getPlatformCPUTime(int64_t* out) {
  if (out == nullptr) return;
  *out = 0;
  // Every early return below reports the 0 written above.
  FILE* f = openProcFile("stat");
  if (f == nullptr) return;
  char line[1024];
  char* got = fgets(line, sizeof line, f);
  fclose(f);
  if (got == nullptr) return;
  // Jiffies as 64-bit integers: floats would quantise large counts.
  unsigned long long user = 0, nice = 0, system = 0, idle = 0;
  // The first line is the aggregate "cpu" line. Only its first four counters are parsed, and idle
  // is not used.
  if (sscanf(line, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle) != 4) return;
  int tck = getClockTicksPerSecond();
  unsigned long long busy = user + nice + system;
  // Larger counts are rejected so that busy * 1e9 cannot overflow 64 bits in the exact conversion.
  // At 100 ticks a second, 12345 busy ticks become 123,450,000,000 ns.
  if (busy > static_cast<unsigned long long>(INT64_MAX / 1000000000LL)) return;
  *out = ticksToNanosExact(static_cast<int64_t>(busy), tck);
}

// With 3e9 ns used, a 2000 ms window and 4 processors, the capacity is 8e9 ns and the result is
// 37.5.
double platformUtilizationFromNanos(int64_t t1, int64_t t2, int online, int windowMs) {
  if (online <= 0 || windowMs <= 0 || t2 < t1) return 0.0;
  double capacity = static_cast<double>(windowMs) * 1e6 * online;
  double used = static_cast<double>(t2 - t1);
  return used < capacity ? 100.0 * used / capacity : 100.0;
}

double getPlatformCPUUtilization() {
  // The processor count is read before the window, so a processor going on or off line during it
  // is not reflected.
  int online = getNumberOfProcessorsOnline();
  int windowMs = getCpuSampleWindowMs();
  int64_t t1 = 0, t2 = 0;
  getPlatformCPUTime(&t1);
  thread_sleep(windowMs);
  getPlatformCPUTime(&t2);
  return platformUtilizationFromNanos(t1, t2, online, windowMs);
}

}  // namespace orv
