#include "diag/directories.h"
#include "base/log_printf.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace orv {

namespace {

// Upper bound for the getcwd buffer; a directory name longer than this is
// treated as an error rather than grown for ever.
constexpr size_t kMaxCwd = 1u << 20;

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirRec(const std::string& path, int depth) {
  if (path.empty()) return false;
  if (depth > 4096) return false;  // cannot happen with a real path; stops runaway recursion
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    // Skip empty components ("a//b") and a trailing slash ("a/b/").
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty() && !isDirExists(parent.c_str())) {
      if (!makeDirRec(parent, depth + 1)) return false;
    }
  }
  if (mkdir(path.c_str(), 0744) == 0) return true;
  int err = errno;
  // Created meanwhile by another thread or process: that is what was wanted.
  if (err == EEXIST && isDirectory(path.c_str())) return true;
  probeLogf(ProbeLog::kError, "makeDir: Failed to create directory %s, error code = %d", path.c_str(), err);
  return false;
}

}  // namespace

char* orvela_getcwd() {
  size_t size = 256;
  for (;;) {
    char* buf = new (std::nothrow) char[size];
    if (buf == nullptr) return nullptr;
    if (getcwd(buf, size) != nullptr) return buf;
    int err = errno;
    delete[] buf;
    if (err != ERANGE || size >= kMaxCwd) {
      probeLogf(ProbeLog::kError, "orvela_getcwd failed to get current directory. error number = %d.", err);
      return nullptr;
    }
    size *= 2;
  }
}

bool isDirExists(const char* path) {
  if (path == nullptr) return false;
  if (isDirectory(path)) return true;
  probeLogf(ProbeLog::kInfo, "%s doesn't exist.", path);
  return false;
}

bool makeDir(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    probeLogf(ProbeLog::kError, "makeDir: Failed to create directory %s, error code = %d", path ? path : "(null)",
              EINVAL);
    return false;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (isDirectory(p.c_str())) return true;
  return makeDirRec(p, 0);
}

}  // namespace orv
