// The probe's window onto Linux: system facts, memory, paging, disk and network
// figures read from /proc, the process's own command line, and (through the
// headers included below) CPU times, clocks and directory helpers.
//
// Every reader re-reads its /proc file on each call and answers 0 when the file
// is missing, truncated or not in the expected format; none of them writes past
// its buffers whatever the file holds. The /proc root is settable so that tests
// can point the readers at fixture files.
#ifndef ORV_DIAG_OS_LINUX_H
#define ORV_DIAG_OS_LINUX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diag/clocks.h"
#include "diag/cpu_times.h"
#include "diag/directories.h"

namespace orv {

// --- /proc root -------------------------------------------------------------
// Directory the readers take for /proc ("/proc" by default; null or "" restores
// it). Meant for tests; set it before the readers run.
void setProcRoot(const char* root);
const char* getProcRoot();
// Pid used for this process's own /proc/<pid>/... files (0: the real one).
// Meant for tests, together with setProcRoot.
void setProcSelfPidForTest(int pid);
int procSelfPid();

// "<root>/<rel>" into out; false (and "" in out) when it does not fit.
bool formatProcPath(char* out, size_t size, const char* rel);
// "<root>/<pid>/<rel>" into out; false when it does not fit.
bool formatProcPidPath(char* out, size_t size, int pid, const char* rel);
// The file "<root>/<rel>" (or "<root>/<pid>/<rel>") opened for reading, or null
// when its path does not fit or it cannot be opened.
FILE* openProcFile(const char* rel);
FILE* openProcPidFile(int pid, const char* rel);

// --- system facts -----------------------------------------------------------
// Platform code of the init record.
int getPlatformId();
// Configured processors (read once).
int getNumberOfProcessors();
// Online processors, re-read on every call.
int getNumberOfProcessorsOnline();
// Physical memory in bytes (read once); 0 when the system does not say.
int64_t getTotalBytesOfMemory();
// Integer part of the first "cpu MHz" of cpuinfo (read once); 0 when absent.
int getCPUSpeed();
// Reads the processor counts.
void setNumberOfProcessors();
// Reads all system facts: processor counts, physical memory, CPU speed.
void setSystemInformation();
// The CPU speed as cpuinfo under the current /proc root says now (uncached).
int readCpuSpeedMHz();
// Forgets the cached system facts (tests).
void resetSystemInformationForTest();
// sysconf(_SC_PAGESIZE).
long getPageSize();
// getpid() of the first caller, cached.
int getProcessId();

// --- memory, paging, disk, network -------------------------------------------
// Virtual size of this process in bytes (VmSize of its status file); 0 when
// missing or not in kB.
uint64_t getProcessVM();
// Pages paged in since boot: "pgpgin" of vmstat, else the "page" line of stat;
// 0 when neither is there.
uint64_t getPageInCount();
// Bytes paged in per second between two page-in counts taken intervalMs apart:
// (c2 - c1) * pageSize * 1000 / intervalMs. 0 when the counter went backwards,
// or the interval or page size is not positive.
uint64_t pagingRateBytesPerSecond(uint64_t c1, uint64_t c2, long pageSize, int intervalMs);
// Sum of the block-count column of the partitions file (1 KiB blocks).
uint64_t getDiskSpace();
// Disk-activity figure from the disk lines of the 2.2/2.4 stat file; 0 on
// kernels without them.
uint64_t getDiskIO();
// Megabytes received plus sent over all interfaces (loopback included).
uint64_t getNetworkIO();

// --- command line -------------------------------------------------------------
// This process's argument vector from /proc/<pid>/cmdline: a new array of new
// strings ending with a null pointer, its length stored in argc; null (argc 0)
// when the file cannot be read. Free with freeCommandLineArgs.
char** getCommandLineArgs(int& argc);
void freeCommandLineArgs(char** argv);

// The JVM process's own argument vector as read at load (core/ stores it; the
// vector stays owned by the caller), or null/0 before that.
void setJvmArgs(char** argv, int argc);
char** jvmArgv();
int jvmArgc();

}  // namespace orv

#endif  // ORV_DIAG_OS_LINUX_H
