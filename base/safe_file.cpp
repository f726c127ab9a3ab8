/*
 * Opens the probe's configuration files only when they turn out to be regular files within a size
 * bound, and reads them whole. openRegular does the checking: it opens without blocking, examines
 * the open descriptor with fstat, refuses anything that is not a regular file or is too large, and
 * then turns blocking back on. fopenRegular wraps that descriptor in a stdio stream, and
 * readRegular pairs it with readAll so the whole file fits in the caller's buffer. Every refusal
 * except a missing file goes through report, either to the probe log or to standard error.
 */
#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/probe_log.h"

namespace orv {

namespace safefile {

namespace {

// Before the log exists (property files are read first) the line goes where
// the start-up messages go.
void report(const char* what, const char* path, const char* why) {
  char msg[1400];
  // The path is cut to 1024 characters so that what, path and reason always fit the 1400-byte
  // buffer.
  snprintf(msg, sizeof msg, "%s %.1024s %s; not read", what != nullptr ? what : "file", path, why);
  if (ProbeLog::isInitialized()) {
    ProbeLog::_logError(msg);
  } else {
    fprintf(stderr, "[AM]: %s\n", msg);
  }
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

}  // namespace

int openRegular(const char* path, const char* what, off_t maxBytes, bool followLinks) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting; for a regular file the flag changes nothing.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A missing file is left unreported here, because whether it matters is the caller's decision.
    if (err != ENOENT) {
      char why[160];
      // With followLinks false, O_NOFOLLOW makes a symbolic link in the last component fail with
      // ELOOP, and the message names it as a link.
      snprintf(why, sizeof why, "cannot be opened (%s)", err == ELOOP ? "a symbolic link" : strerror(err));
      report(what, path, why);
    }
    errno = err;
    return -1;
  }
  // The checks run on the descriptor already opened, so they apply to the very file that will be
  // read.
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
    report(what, path, "cannot be examined");
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    report(what, path, kindOf(st.st_mode));
  } else if (st.st_size > maxBytes) {
    err = EFBIG;
    char why[96];
    snprintf(why, sizeof why, "is larger than %lld bytes", static_cast<long long>(maxBytes));
    report(what, path, why);
  } else {
    int fl = fcntl(fd, F_GETFL);
    // Reads should block normally from here on. If F_GETFL fails, the descriptor keeps O_NONBLOCK.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  close(fd);
  // close and report may change errno, so the saved cause is put back for the caller.
  errno = err;
  return -1;
}

FILE* fopenRegular(const char* path, const char* what, off_t maxBytes) {
  int fd = openRegular(path, what, maxBytes);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

long readAll(int fd, char* buf, size_t cap) {
  if (buf == nullptr || cap == 0) return -1;
  size_t got = 0;
  // One byte is kept for the terminator: with cap 1 nothing is read and 0 is returned.
  while (got < cap - 1) {
    ssize_t n = read(fd, buf + got, cap - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buf[got] = '\0';
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return static_cast<long>(got);
}

long readRegular(const char* path, const char* what, char* buf, size_t cap, bool followLinks) {
  if (buf == nullptr || cap == 0) return -1;
  buf[0] = '\0';
  // The bound is cap - 1, so a file of cap bytes or more is refused with EFBIG before any read.
  // For example, cap 4096 admits files of up to 4095 bytes.
  int fd = openRegular(path, what, static_cast<off_t>(cap - 1), followLinks);
  if (fd < 0) return -1;
  long n = readAll(fd, buf, cap);
  // errno is taken before close, which could overwrite the read error.
  int err = errno;
  close(fd);
  if (n < 0) {
    report(what, path, "cannot be read");
    errno = err;
  }
  return n;
}

}  // namespace safefile

}  // namespace orv
