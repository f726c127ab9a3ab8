/*
 * Walks a directory tree and collects class names into gInstalledClasses. scanDir starts the
 * recursive scanDirAt with a fresh set of visited (device, inode) pairs. scanDirAt sends *.jar
 * files to readJarFile and adds *.class paths found below a "/classes/" component directly.
 * readJarFile gives forEachJarEntry a pread-based reader over the open file and addClassEntry as
 * its per-entry callback, so each archive entry ending in ".class" is passed on as a
 * NUL-terminated copy.
 */
#include "instrument/dir_scan.h"
#include "base/log_printf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "base/path_format.h"
#include "base/probe_log.h"
#include "instrument/jit_options.h"
#include "instrument/zip_reader.h"

namespace orv {

namespace {

// Deeper trees are not scanned further (installed applications are far shallower).
constexpr int kMaxScanDepth = 128;

}  // namespace

// ---------------------------------------------------------------------------
// Jar archives

namespace {

// Reader callback for forEachJarEntry, with ctx pointing at the file descriptor. It fills exactly
// n bytes from offset, retrying after EINTR and after short reads. It returns false on a read
// error, on end of file before n bytes, or once offset grows past INT64_MAX and cannot be passed
// as a signed off_t.
bool preadAll(void* ctx, uint64_t offset, void* buffer, size_t n) {
  const int fd = *static_cast<int*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file shrank
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Entry callback that keeps only names ending in ".class": "a/B.class" (length 9) passes,
// "a/B.cls" does not. A name with an embedded NUL is dropped, because its C-string copy would be
// cut short. The copy lives only for the call.
void addClassEntry(void* ctx, const char* name, size_t length) {
  static const char kSuffix[] = ".class";
  if (length < sizeof kSuffix - 1 || memcmp(name + length - (sizeof kSuffix - 1), kSuffix, sizeof kSuffix - 1) != 0) {
    return;
  }
  if (memchr(name, '\0', length) != nullptr) return;
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return;
  memcpy(copy, name, length);
  copy[length] = '\0';
  addCompressedStringToList(static_cast<StringList*>(ctx), copy);
  free(copy);
}

}  // namespace

bool readJarFile(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO from blocking; the fstat check then rejects anything that
  // is not a regular file.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  int handle = fd;
  const JarStatus status =
      forEachJarEntry(static_cast<uint64_t>(st.st_size), preadAll, &handle, addClassEntry, &gInstalledClasses);
  close(fd);
  // A failure is logged with the path and status text; entries already handed to addClassEntry
  // before the failure stay in the list.
  if (status != JarStatus::Ok) {
    char msg[PATH_MAX + 128];
    snprintf(msg, sizeof msg, "Trace list: archive %s skipped from here on: %s", path, jarStatusText(status));
    ProbeLog::_logWarn(msg);
  }
  return status == JarStatus::Ok;
}

namespace {

using VisitedSet = std::set<std::pair<dev_t, ino_t>>;

// depth is 0 at the root, so at most 129 nested levels are read before the warning. Directories
// are identified by the device and inode of the open handle, not by path.
void scanDirAt(const char* directory, int depth, VisitedSet& visited) {
  if (depth > kMaxScanDepth) {
    char msg[PATH_MAX + 96];
    snprintf(msg, sizeof msg, "Trace list: directory %s is nested too deeply; not scanned", directory);
    ProbeLog::_logWarn(msg);
    return;
  }
  DIR* dir = opendir(directory);
  if (dir == nullptr) return;
  // Every directory is scanned once, however many links lead to it.
  struct stat st;
  if (fstat(dirfd(dir), &st) != 0 || !visited.insert(std::make_pair(st.st_dev, st.st_ino)).second) {
    closedir(dir);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char path[PATH_MAX];
    // A path that does not fit PATH_MAX is skipped and the scan goes on with the next entry.
    if (!formatPathFor("scanned file", path, sizeof path, "%s/%s", directory, name)) continue;
    // The suffix test is on the entry name alone. A directory called "x.jar" therefore goes to
    // readJarFile, whose fstat check rejects it, and it is not descended into.
    if (hasSuffix(name, ".jar")) {
      readJarFile(path);
    } else if (hasSuffix(name, ".class")) {
      // Only the first "/classes/" counts, and the 9 characters of that marker are skipped:
      // ".../app/classes/com/x/Y.class" gives "com/x/Y.class".
      const char* classes = strstr(path, "/classes/");
      if (classes != nullptr) addCompressedStringToList(&gInstalledClasses, classes + 9);
    } else if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      scanDirAt(path, depth + 1, visited);
    }
  }
  closedir(dir);
}

}  // namespace

// A null directory is ignored. Allocation failure in the visited set is caught here, so it never
// leaves the scan as an exception; entries found up to that point are kept.
void scanDir(const char* directory) {
  if (directory == nullptr) return;
  try {
    VisitedSet visited;
    scanDirAt(directory, 0, visited);
  } catch (const std::bad_alloc&) {
    probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
  }
}

}  // namespace orv
