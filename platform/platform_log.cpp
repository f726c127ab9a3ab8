/*
 * Formats a line with a level prefix and hands it to the installed sink, or else writes it to
 * standard error behind "[AM]: ". The sink is an atomic pointer that setPlatformLogSink may swap
 * at any moment, so each call loads it once and uses that value throughout.
 */
#include "platform/platform_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvplatform {

namespace {
std::atomic<PlatformLogSink> gSink{nullptr};

const char* levelWord(int level) {
  switch (level) {
    case kPlError: return "ERROR";
    case kPlWarn: return "WARNING";
    case kPlInfo: return "INFO";
    default: return "DEBUG";
  }
}
}  // namespace

void setPlatformLogSink(PlatformLogSink sink) { gSink.store(sink, std::memory_order_release); }

void platformLog(int level, const char* fmt, ...) {
  PlatformLogSink sink = gSink.load(std::memory_order_acquire);
  // Debug lines are dropped before any formatting unless a sink or the environment variable is
  // present.
  if (level >= kPlDebug && sink == nullptr && std::getenv("ORV_PLATFORM_DEBUG") == nullptr) return;
  char line[1024];
  int off = std::snprintf(line, sizeof line, "%s: jvmpi layer: ", levelWord(level));
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line + off, sizeof line - off, fmt, ap);
  va_end(ap);
  size_t len = (n < 0) ? static_cast<size_t>(off) : std::strlen(line);
  // Truncated output is cut to 1022 chars so that the added newline and the terminator still fit
  // the 1024-byte buffer.
  if (len >= sizeof line - 2) len = sizeof line - 2;
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  line[len] = '\0';
  if (sink != nullptr) {
    sink(level, line);
    return;
  }
  // One write per line so lines of concurrent threads do not interleave.
  char out[1100];
  int m = std::snprintf(out, sizeof out, "[AM]: %s", line);
  if (m > 0) {
    ssize_t w = ::write(2, out, static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1);
    (void)w;
  }
}

}  // namespace orvplatform
