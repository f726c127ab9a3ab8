/*
 * Reads Linux system and process facts from files under a settable /proc root: processor counts,
 * memory, CPU speed, virtual size, paging, disk and network counters, and the process command
 * line. Path helpers join the current root (default "/proc") with a relative or per-pid path, so
 * tests can point every reader at another tree and pid. setSystemInformation fills the system
 * facts lazily and stores the processor count last, and the getters treat a zero count as "not
 * read yet". The readers answer 0 when a file cannot be opened or no line parses, and the command
 * line comes back as a null-terminated argv for freeCommandLineArgs.
 */
#include "diag/os_linux.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/line_reader.h"
#include "base/log_printf.h"
#include "base/path_format.h"

namespace orv {

namespace {

// --- /proc root ---------------------------------------------------------------
constexpr size_t kRootSize = 1024;
// Root buffers that setProcRoot writes in turn; gRootSlot names the one written last.
char gRootBuf[2][kRootSize];
std::atomic<const char*> gProcRoot{"/proc"};
std::atomic<int> gRootSlot{0};
// Pid used instead of the real one when non-zero; only setProcSelfPidForTest sets it.
std::atomic<int> gTestPid{0};

// --- system facts (set once; writes are idempotent) ---------------------------
std::atomic<int> gNumProc{0};  // 0: facts not read yet
std::atomic<int> gNumProcOnline{0};
std::atomic<int64_t> gTotalBytesOfMemory{0};
std::atomic<int> gCpuSpeed{0};
std::atomic<int> gProcessId{0};

constexpr int kPlatformId = 3;

bool startsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Unsigned decimal at the start of s (after blanks); false when there is none
// or it does not fit.
bool parseUnsigned(const char* s, uint64_t* out) {
  while (*s == ' ' || *s == '\t') ++s;
  // Requiring a digit first rejects a sign, which strtoull would otherwise accept and negate.
  if (*s < '0' || *s > '9') return false;
  // errno is cleared so that an ERANGE from this call alone marks a value that does not fit.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s) return false;
  *out = v;
  return true;
}

}  // namespace

// --- /proc root ------------------------------------------------------------------

void setProcRoot(const char* root) {
  // Null or empty restores the default root instead of leaving an empty one.
  if (root == nullptr || root[0] == '\0') {
    gProcRoot.store("/proc");
    return;
  }
  // Two alternating slots, so a reader that has just loaded the old pointer still
  // sees a whole string.
  int slot = 1 - gRootSlot.load();
  // snprintf cuts a root longer than 1023 characters to fit the slot.
  snprintf(gRootBuf[slot], kRootSize, "%s", root);
  gRootSlot.store(slot);
  gProcRoot.store(gRootBuf[slot]);
}

const char* getProcRoot() { return gProcRoot.load(); }

void setProcSelfPidForTest(int pid) { gTestPid.store(pid); }

int procSelfPid() {
  int t = gTestPid.load();
  // A test pid wins; otherwise the cached real pid is used.
  return t != 0 ? t : getProcessId();
}

bool formatProcPath(char* out, size_t size, const char* rel) {
  // A null rel becomes empty, giving the root with a trailing slash, e.g. "/proc/".
  return formatPathFor("/proc file", out, size, "%s/%s", getProcRoot(), rel != nullptr ? rel : "");
}

bool formatProcPidPath(char* out, size_t size, int pid, const char* rel) {
  return formatPathFor("/proc file", out, size, "%s/%d/%s", getProcRoot(), pid, rel != nullptr ? rel : "");
}

FILE* openProcFile(const char* rel) {
  char path[1100];
  // No file is opened when the path cannot be formed.
  return formatProcPath(path, sizeof path, rel) ? fopen(path, "r") : nullptr;
}

FILE* openProcPidFile(int pid, const char* rel) {
  char path[1100];
  return formatProcPidPath(path, sizeof path, pid, rel) ? fopen(path, "r") : nullptr;
}

// --- system facts -------------------------------------------------------------------

int getPlatformId() { return kPlatformId; }

void setNumberOfProcessors() {
  // get_nprocs counts processors online, get_nprocs_conf those configured.
  gNumProcOnline.store(get_nprocs());
  gNumProc.store(get_nprocs_conf());
}

int readCpuSpeedMHz() {
  FILE* f = openProcFile("cpuinfo");
  if (f == nullptr) return 0;
  // Line by line: today's cpuinfo runs to many kilobytes, so the first
  // "cpu MHz" line is well past any fixed-size prefix.
  char line[1024];
  bool tooLong = false;
  int speed = 0;
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    if (!startsWith(line, "cpu MHz")) continue;
    int mhz = 0;
    // Only the first "cpu MHz" line is looked at; %d drops the fraction, so "cpu MHz : 2399.998"
    // gives 2399, and a non-positive value leaves 0.
    if (sscanf(line, "cpu MHz : %d", &mhz) == 1 && mhz > 0) speed = mhz;
    break;
  }
  fclose(f);
  return speed;
}

void setSystemInformation() {
  gNumProcOnline.store(get_nprocs());
  long pageSize = sysconf(_SC_PAGESIZE);
  long pages = sysconf(_SC_PHYS_PAGES);
  int64_t total = 0;
  // A negative sysconf result means the value is unavailable and the total stays 0; e.g. 4096-byte
  // pages × 2,097,152 pages = 8 GiB.
  if (pageSize >= 0 && pages >= 0) total = static_cast<int64_t>(pageSize) * static_cast<int64_t>(pages);
  gTotalBytesOfMemory.store(total);
  int speed = readCpuSpeedMHz();
  // A failed read keeps an earlier speed instead of storing 0.
  if (speed > 0) gCpuSpeed.store(speed);
  // Last: a non-zero count tells the other threads the facts are in place.
  gNumProc.store(get_nprocs_conf());
}

// With gNumProc back at 0 the next getter reads the facts again; the cached pid is left as it is.
void resetSystemInformationForTest() {
  gNumProc.store(0);
  gNumProcOnline.store(0);
  gTotalBytesOfMemory.store(0);
  gCpuSpeed.store(0);
}

int getNumberOfProcessors() {
  if (gNumProc.load() == 0) setSystemInformation();
  return gNumProc.load();
}

int getNumberOfProcessorsOnline() {
  // Asked anew on every call, so a processor brought on or off line shows at once, and the cache
  // is refreshed.
  int n = get_nprocs();
  gNumProcOnline.store(n);
  return n;
}

int64_t getTotalBytesOfMemory() {
  if (gNumProc.load() == 0) setSystemInformation();
  return gTotalBytesOfMemory.load();
}

int getCPUSpeed() {
  if (gNumProc.load() == 0) setSystemInformation();
  return gCpuSpeed.load();
}

long getPageSize() { return sysconf(_SC_PAGESIZE); }

int getProcessId() {
  // Relaxed order is enough here: a racing thread at most calls getpid as well and stores the same
  // pid.
  int pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// --- memory, paging, disk, network --------------------------------------------------

uint64_t getProcessVM() {
  FILE* f = openProcPidFile(procSelfPid(), "status");
  if (f == nullptr) return 0;
  char line[8192];
  bool tooLong = false;
  uint64_t result = 0;
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    if (!startsWith(line, "VmSize:")) continue;
    char label[64], number[64], unit[64];
    uint64_t kb = 0;
    // The line reads like "VmSize:  123456 kB"; 123456 kB becomes 126,418,944 bytes, and a value
    // above UINT64_MAX >> 10 would overflow the shift, so it leaves 0.
    if (sscanf(line, "%63s %63s %63s", label, number, unit) == 3 && strcasecmp(unit, "kb") == 0 &&
        parseUnsigned(number, &kb) && kb <= (UINT64_MAX >> 10)) {
      result = kb << 10;
    }
    // Only the first VmSize line counts, whether or not it parsed.
    break;
  }
  fclose(f);
  return result;
}

uint64_t getPageInCount() {
  char path[1100];
  char line[1024];
  bool tooLong = false;
  // Since 2.6 the counter is "pgpgin" in vmstat.
  if (formatProcPath(path, sizeof path, "vmstat")) {
    FILE* f = fopen(path, "r");
    if (f != nullptr) {
      uint64_t v = 0;
      bool found = false;
      while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
        if (startsWith(line, "pgpgin ")) {
          // Offset 7 skips "pgpgin "; a value that does not parse falls through to the stat file.
          found = parseUnsigned(line + 7, &v);
          break;
        }
      }
      fclose(f);
      if (found) return v;
    }
  }
  // 2.4 kernels: "page <in> <out>" in stat.
  if (!formatProcPath(path, sizeof path, "stat")) return 0;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  uint64_t result = 0;
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    if (!startsWith(line, "page ")) continue;
    unsigned long long in = 0, out = 0;
    // Only the page-in count of the "page" line is kept.
    if (sscanf(line + 5, "%llu %llu", &in, &out) == 2) result = in;
    break;
  }
  fclose(f);
  return result;
}

uint64_t pagingRateBytesPerSecond(uint64_t c1, uint64_t c2, long pageSize, int intervalMs) {
  // A counter that went backwards, a non-positive page size or a non-positive interval all give 0.
  if (c2 < c1 || pageSize <= 0 || intervalMs <= 0) return 0;
  // Scaled by the interval in milliseconds, so intervals under a second still
  // give a rate.
  unsigned __int128 bytes = static_cast<unsigned __int128>(c2 - c1) * static_cast<uint64_t>(pageSize) * 1000u;
  unsigned __int128 rate = bytes / static_cast<unsigned>(intervalMs);
  // A rate beyond 64 bits saturates at UINT64_MAX.
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

uint64_t getDiskSpace() {
  FILE* f = openProcFile("partitions");
  if (f == nullptr) return 0;
  char line[256];
  bool tooLong = false;
  uint64_t total = 0;
  // "major minor #blocks name"; the header and blank lines do not parse. Whole
  // disks and their partitions are both counted.
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    unsigned major = 0, minor = 0;
    unsigned long long blocks = 0;
    // Block counts are summed as read, in the file's own block unit.
    if (sscanf(line, "%u %u %llu", &major, &minor, &blocks) == 3) total += blocks;
  }
  fclose(f);
  return total;
}

uint64_t getDiskIO() {
  FILE* f = openProcFile("stat");
  if (f == nullptr) return 0;
  char line[8192];
  bool tooLong = false;
  uint64_t result = 0;
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    // Both labels are 10 characters with the blank, so line + 10 reaches the values; the result is
    // the sum of the first two.
    bool rblk = startsWith(line, "disk_rblk ");
    if (rblk || startsWith(line, "disk_wblk ")) {
      unsigned long d[4] = {0, 0, 0, 0};
      if (sscanf(line + 10, "%lu %lu %lu %lu", &d[0], &d[1], &d[2], &d[3]) == 4) {
        probeLogf(ProbeLog::kDebug, "%s= %lu %lu %lu %lu", rblk ? "disk_rblk" : "disk_wblk", d[0], d[1], d[2], d[3]);
        result = static_cast<uint64_t>(d[0]) + d[1];
      }
      continue;
    }
    if (!startsWith(line, "disk_io: ")) continue;
    // Entries "(major,minor):(total,rio,rblk,wio,wblk)" separated by blanks.
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == ' ')) line[--len] = '\0';
    const char* p = line + 9;
    const char* last = line + len;
    while (p < last) {
      unsigned major = 0, minor = 0;
      unsigned long total = 0, rblocks = 0, wblocks = 0;
      // %*u skips the read and write I/O counts; e.g. "(3,0):(100,60,800,40,500)" gives total 100,
      // rblk 800, wblk 500 and a result of 900. Each entry or line that matches replaces the
      // result, so the last one wins.
      if (sscanf(p, "(%u,%u):(%lu,%*u,%lu,%*u,%lu)", &major, &minor, &total, &rblocks, &wblocks) != 5) break;
      probeLogf(ProbeLog::kDebug, "disk_io= %lu %lu %lu", total, rblocks, wblocks);
      result = static_cast<uint64_t>(total) + rblocks;
      const char* blank = strchr(p, ' ');
      if (blank == nullptr) break;
      p = blank + 1;
    }
  }
  fclose(f);
  return result;
}

uint64_t getNetworkIO() {
  FILE* f = openProcFile("net/dev");
  if (f == nullptr) return 0;
  char line[1024];
  bool tooLong = false;
  uint64_t total = 0;
  while (readBoundedLine(f, line, sizeof line, &tooLong) >= 0) {
    // Lines without ':' are skipped.
    const char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    unsigned long long c[16];
    int n = sscanf(colon + 1,
                   "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &c[0],
                   &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9], &c[10], &c[11], &c[12],
                   &c[13], &c[14], &c[15]);
    // Received bytes are the first counter, transmitted bytes the ninth.
    if (n >= 9) total += c[0] + c[8];
  }
  fclose(f);
  // Shifting by 20 turns bytes into MiB, e.g. 3,145,728 bytes give 3.
  return total >> 20;
}

// --- command line ---------------------------------------------------------------------

namespace {
// More than any real argument vector (the kernel caps it far below this).
constexpr size_t kMaxCmdline = 64u << 20;
}  // namespace

char** getCommandLineArgs(int& argc) {
  argc = 0;
  char path[1100];
  if (!formatProcPidPath(path, sizeof path, procSelfPid(), "cmdline")) return nullptr;
  // O_CLOEXEC keeps the descriptor out of any program exec'd later.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  probeLogf(ProbeLog::kDebug, "Reading cmd params done, %s", path);

  // The whole file, however long, plus one byte for a terminator.
  size_t cap = 131072;
  // Bytes read so far; the buffer always keeps one byte past cap for a terminator.
  size_t len = 0;
  char* buf = static_cast<char*>(malloc(cap + 1));
  while (buf != nullptr) {
    if (len == cap) {
      // From 64 MiB on, reading stops and what was read so far is kept.
      if (cap >= kMaxCmdline) break;
      char* bigger = static_cast<char*>(realloc(buf, cap * 2 + 1));
      if (bigger == nullptr) break;
      buf = bigger;
      cap *= 2;
    }
    ssize_t r = read(fd, buf + len, cap - len);
    if (r < 0 && errno == EINTR) continue;
    // End of file or an error ends reading, and the bytes already read are still used.
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  close(fd);
  if (buf == nullptr) return nullptr;

  // An unterminated last argument (a file cut short) still counts, terminated.
  if (len > 0 && buf[len - 1] != '\0') buf[len++] = '\0';
  int count = 0;
  for (size_t i = 0; i < len; ++i)
    if (buf[i] == '\0') ++count;

  // count + 1 slots: the last holds the null that freeCommandLineArgs stops at.
  char** argv = new (std::nothrow) char*[static_cast<size_t>(count) + 1];
  if (argv == nullptr) {
    free(buf);
    return nullptr;
  }
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    size_t n = strlen(buf + pos);
    argv[i] = new (std::nothrow) char[n + 1];
    if (argv[i] == nullptr) {
      argv[i] = nullptr;
      // argv[i] is null here, so freeCommandLineArgs frees only the arguments copied so far.
      freeCommandLineArgs(argv);
      free(buf);
      return nullptr;
    }
    memcpy(argv[i], buf + pos, n + 1);
    pos += n + 1;
  }
  argv[count] = nullptr;
  free(buf);
  // argc is set only on success and stays 0 on every failure.
  argc = count;
  return argv;
}

void freeCommandLineArgs(char** argv) {
  if (argv == nullptr) return;
  // Walks up to the null terminator, so argv must come from getCommandLineArgs.
  for (char** p = argv; *p != nullptr; ++p) delete[] *p;
  delete[] argv;
}

namespace {
char** gLoadedArgv = nullptr;
int gLoadedArgc = 0;
}  // namespace

// Keeps the pointers as given, without copying them, for jvmArgv and jvmArgc.
void setJvmArgs(char** argv, int argc) {
  gLoadedArgv = argv;
  gLoadedArgc = argc;
}

char** jvmArgv() { return gLoadedArgv; }
int jvmArgc() { return gLoadedArgc; }

}  // namespace orv
