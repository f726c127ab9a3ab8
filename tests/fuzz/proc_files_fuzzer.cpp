// Arbitrary bytes as every /proc file the platform readers parse: each reader
// must give some figure without reading or writing out of bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/os_linux.h"

using namespace orv;

namespace {

// The process id whose directory holds the status, stat and cmdline copies; the same number goes
// to setProcSelfPidForTest and getLinuxProcessCPUTime, so every per-process reader looks in that
// directory.
const int kPid = 4242;

const std::string& root() {
  // Built once per fuzzing process: the directory name carries the real pid so parallel runs do
  // not share files, and the net and pid subdirectories exist before put writes into them; mkdir
  // failures are ignored.
  static const std::string r = [] {
    std::string dir = "/tmp/orv_procfuzz." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/net").c_str(), 0700);
    mkdir((dir + "/" + std::to_string(kPid)).c_str(), 0700);
    return dir;
  }();
  return r;
}

// Replaces the file with the whole input; if fopen fails the file keeps whatever an earlier input
// left.
void put(const char* rel, const uint8_t* data, size_t size) {
  FILE* f = fopen((root() + "/" + rel).c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once through the static initialiser, so standard output is silenced before the first
  // reader prints.
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string pid = std::to_string(kPid);
  for (const char* rel : {"cpuinfo", "stat", "vmstat", "partitions", "net/dev"}) put(rel, data, size);
  // Each name starts with '/', so pid + rel gives paths such as 4242/status under the root.
  for (const char* rel : {"/status", "/stat", "/cmdline"}) put((pid + rel).c_str(), data, size);
  setProcRoot(root().c_str());
  setProcSelfPidForTest(kPid);

  // Volatile, so the readers' results are stored and the calls cannot be dropped as unused.
  volatile uint64_t sink = 0;
  sink = sink + static_cast<uint64_t>(readCpuSpeedMHz());
  sink = sink + getProcessVM();
  sink = sink + getPageInCount();
  sink = sink + getDiskSpace();
  sink = sink + getDiskIO();
  sink = sink + getNetworkIO();
  sink = sink + getLinuxProcessCPUTime(kPid);
  int64_t ns = 0;
  getPlatformCPUTime(&ns);
  int argc = 0;
  char** argv = getCommandLineArgs(argc);
  // Reads the first byte of each argument, so every returned pointer is touched under the
  // sanitizers.
  for (int i = 0; i < argc; ++i) sink = sink + argv[i][0];
  freeCommandLineArgs(argv);
  return 0;
}
