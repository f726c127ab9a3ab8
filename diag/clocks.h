// Clocks for the recording hot path: the wall clock that stamps every event and
// the calling thread's own CPU time. Both are a single system call each: no
// allocation, no lock, no file read.
#ifndef ORV_DIAG_CLOCKS_H
#define ORV_DIAG_CLOCKS_H

#include <cstdint>

namespace orv {

// Wall-clock time (gettimeofday) split into seconds and microseconds since
// 1970-01-01 UTC. Either pointer may be null. On failure both are 0.
void getCurrentTime(unsigned* sec, unsigned* usec);

// CPU time (user + system) consumed by the calling thread alone, in nanoseconds,
// from CLOCK_THREAD_CPUTIME_ID. On a virtual thread (JDK 21+): the CPU it used
// while mounted, counted from its first call into the probe. 0 when the clock
// cannot be read or the virtual thread is not followed (the "not known" marker).
int64_t getCurrentThreadCpuTime();

// Sleeps the calling thread for `ms` milliseconds (poll with no descriptors).
// A negative value sleeps 0 ms rather than forever.
void thread_sleep(int ms);

// sysconf(_SC_CLK_TCK), read once on first need; -1 when the system gives none.
int getClockTicksPerSecond();

// Clock ticks to nanoseconds, the two roundings in use:
// ticks * 1e9 / ticksPerSecond (thread and platform CPU), and
// ticks * (1e9 / ticksPerSecond) with the division first (application-server
// CPU). Both give 0 when ticksPerSecond is not positive.
int64_t ticksToNanosExact(int64_t ticks, int ticksPerSecond);
int64_t ticksToNanosCoarse(int64_t ticks, int ticksPerSecond);

}  // namespace orv

#endif  // ORV_DIAG_CLOCKS_H
