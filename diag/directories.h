// Current directory and directory creation. None of these changes the
// process's working directory.
#ifndef ORV_DIAG_DIRECTORIES_H
#define ORV_DIAG_DIRECTORIES_H

namespace orv {

// The current directory as a new string (free with delete[]), or null; a
// failure other than a too-small buffer is reported on standard error.
char* orvela_getcwd();

// True when path names an existing directory (stat; symbolic links followed).
// Otherwise writes "<path> doesn't exist." to standard error and returns false.
bool isDirExists(const char* path);

// Creates path with mode 0744, creating missing parent directories first. True
// when the directory exists afterwards; a failure is reported on standard error
// with errno.
bool makeDir(const char* path);

}  // namespace orv

#endif  // ORV_DIAG_DIRECTORIES_H
