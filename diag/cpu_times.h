// CPU time of processes, of the application server and of the whole machine,
// read from /proc (see os_linux.h for the /proc root), plus the percentages over
// a sampling window. Times handed to callers are nanoseconds unless a name says
// ticks.
#ifndef ORV_DIAG_CPU_TIMES_H
#define ORV_DIAG_CPU_TIMES_H

#include <cstdint>

namespace orv {

// One entry of a per-thread CPU table; a table ends with an entry whose pid is -1.
struct ProcessCPUStats {
  int pid;
  unsigned CPUTime;  // clock ticks
};

// One monitored thread's pid and its parent's pid (meaningful when every thread
// is its own process, as under LinuxThreads).
struct ThreadPidPair {
  int pid;
  int ppid;
};

// How Java threads map onto Linux processes (same codes as the thread registry).
enum : int {
  kEachThreadIsAProcess = 0,
  kAllThreadsInOneProcess = 1,
  kThreadModelUnknown = 2,
};

// The thread registry's view: a snapshot of the monitored threads' pid pairs as
// a new[] array (count in *count; null when there is none), and its threading
// model. Both optional; see currentLinuxThreadModel.
using ThreadPidSnapshotFn = ThreadPidPair* (*)(int* count);
using ThreadModelFn = int (*)();
void setThreadPidSource(ThreadPidSnapshotFn snapshot);
void setThreadModelSource(ThreadModelFn model);

// The model in force: the registered source's answer when it is 0 or 1; else
// kAllThreadsInOneProcess when the C library's threads are NPTL (all threads
// share the process id); else kThreadModelUnknown.
int currentLinuxThreadModel();

// user + system + children's user + system ticks of one process ("/proc/<pid>/stat");
// 0 when the file is missing or malformed.
unsigned getLinuxProcessCPUTime(int pid);

// A table (new[]; free with delete[]) of every monitored thread's CPU ticks and
// of their parent processes that are not themselves monitored threads, or null
// when there are no threads or more than 100 distinct parents.
ProcessCPUStats* getProcessCPUStatsTable();
// The same from a given set of pid pairs; selfPid is this process's id (its
// own parent is not sampled).
ProcessCPUStats* buildProcessCPUStatsTable(const ThreadPidPair* pairs, int n, int selfPid);

// Ticks used between two tables: for each pid of `after`, the increase over the
// same pid in `before` (never negative), or its whole ticks when it is new.
uint64_t cpuTicksUsedBetween(const ProcessCPUStats* before, const ProcessCPUStats* after);

// Clock ticks used by the application server so far (0 when the model is unknown).
uint64_t getLinuxAppServerCPUTime();
// The same in nanoseconds (0 when the clock tick is unknown).
void getAppServerCPUTime(int64_t* out);
// Share of the machine used by the application server over the sampling window
// (blocks the caller for it), 0.0 to 100.0.
double getAppServerCPUPercent();
// Percentage for `usedTicks` over a window of windowMs on nprocs processors,
// capped at 100.0; 0.0 when any divisor is not positive.
double appServerPercentFromTicks(uint64_t usedTicks, int ticksPerSecond, int nprocs, int windowMs);

// Busy (user + nice + system) CPU time of the whole machine since boot, ns.
void getPlatformCPUTime(int64_t* out);
// Busy percentage of the whole machine over the sampling window (blocks).
double getPlatformCPUUtilization();
// 100 * (t2 - t1) / (windowMs * 1e6 * online), capped at 100.0; 0.0 for a
// negative difference or a non-positive divisor.
double platformUtilizationFromNanos(int64_t t1, int64_t t2, int online, int windowMs);

// The sampling window of the two percentages, 2000 ms unless a test changes it.
void setCpuSampleWindowMsForTest(int ms);
int getCpuSampleWindowMs();

}  // namespace orv

#endif  // ORV_DIAG_CPU_TIMES_H
