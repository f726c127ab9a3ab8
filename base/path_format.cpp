/*
 * Formats file paths into caller buffers through vformatPathFor, which both variadic wrappers
 * call. A result is either complete, or empty with an ERROR line. isSafePathComponent checks a
 * name before it becomes part of a path.
 */
#include "base/log_printf.h"
#include "base/path_format.h"

#include <cstdio>
#include <cstring>

#include "base/probe_log.h"

namespace orv {

bool vformatPathFor(const char* purpose, char* out, size_t outSize, const char* fmt, va_list args) {
  // The ERROR line names the purpose, or the format when no purpose is given.
  const char* what = purpose != nullptr ? purpose : (fmt != nullptr ? fmt : "(null)");
  if (out == nullptr || outSize == 0 || fmt == nullptr) {
    probeLogf(ProbeLog::kError, "Cannot build the path for %s: no buffer or format", what);
    return false;
  }
  int n = vsnprintf(out, outSize, fmt, args);
  if (n < 0) {
    out[0] = '\0';
    probeLogf(ProbeLog::kError, "Cannot build the path for %s: formatting failed", what);
    return false;
  }
  // n excludes the terminator, so a 10-byte buffer holds at most 9 characters and an n of 10 is
  // refused.
  if (static_cast<size_t>(n) >= outSize) {
    // Clearing the buffer stops a truncated prefix from being used as a different path.
    out[0] = '\0';
    probeLogf(ProbeLog::kError, "Path for %s refused: it needs %d bytes, the limit is %zu", what, n,
             outSize - 1);
    return false;
  }
  return true;
}

bool formatPath(char* out, size_t outSize, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool ok = vformatPathFor(nullptr, out, outSize, fmt, args);
  va_end(args);
  return ok;
}

bool formatPathFor(const char* purpose, char* out, size_t outSize, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool ok = vformatPathFor(purpose, out, outSize, fmt, args);
  va_end(args);
  return ok;
}

bool isSafePathComponent(const char* name) {
  // Refusing a leading dot rules out "." and "..". Refusing "/" keeps the name to a single
  // component.
  return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}

}  // namespace orv
