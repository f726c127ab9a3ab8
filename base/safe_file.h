// Opening the files the probe reads from its installation (catalogue, property
// files, MOD file, counter and password files, configuration read at class-load
// time). A path may name anything: a FIFO would block the opening thread (the
// JVM's start-up) forever, a link to /dev/zero would never end. Files are opened
// without blocking and used only when fstat shows a regular file no larger than
// the caller's bound; anything else is refused with a log line naming what the
// file is for.
#ifndef ORV_BASE_SAFE_FILE_H
#define ORV_BASE_SAFE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace orv {

namespace safefile {

// Default bound for configuration texts.
constexpr off_t kMaxConfigBytes = 4 * 1024 * 1024;

// Opens path read-only (close-on-exec) when it is a regular file of at most
// maxBytes bytes. Returns the descriptor, or -1 with errno set: ENOENT for a
// missing file (not logged: callers decide what a missing file means), EINVAL
// for something that is not a regular file, EFBIG for a larger one (both logged
// with `what`), the open error otherwise (logged). followLinks false refuses a
// symbolic link in the last component (ELOOP, logged).
int openRegular(const char* path, const char* what, off_t maxBytes = kMaxConfigBytes, bool followLinks = true);

// The same as a stdio stream ("r").
FILE* fopenRegular(const char* path, const char* what, off_t maxBytes = kMaxConfigBytes);

// Reads the whole of a regular file of at most cap - 1 bytes into buf,
// NUL-terminated. Returns the number of bytes read, or -1 (errno as for
// openRegular; EFBIG when the file holds cap bytes or more).
long readRegular(const char* path, const char* what, char* buf, size_t cap, bool followLinks = true);

// Reads from fd until cap - 1 bytes or end of file, NUL-terminated; retries
// interrupted reads. Returns the number of bytes, or -1 on a read error.
long readAll(int fd, char* buf, size_t cap);

}  // namespace safefile

}  // namespace orv

#endif  // ORV_BASE_SAFE_FILE_H
