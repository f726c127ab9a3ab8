/*
 * Formats into one stack buffer of ProbeLog::kKeyedBufferSize bytes, so longer output is cut off,
 * and strips every trailing newline before handing the line to ProbeLog.
 */
#include "base/log_printf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/probe_log.h"

namespace orv {

void probeLogf(int level, const char* fmt, ...) {
  if (fmt == nullptr || level > ProbeLog::getLogLevel()) return;
  char buf[ProbeLog::kKeyedBufferSize];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // A negative result means formatting failed; nothing is logged then.
  if (n < 0) return;
  size_t len = strlen(buf);
  while (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
  ProbeLog::_logInternal(level, buf);
}

}  // namespace orv
