// printf-style lines for the probe log. The probe runs inside an application's
// JVM, whose console is not the probe's: what the library has to say goes here,
// never to standard output or error.
#ifndef ORV_BASE_LOG_PRINTF_H
#define ORV_BASE_LOG_PRINTF_H

#include "base/probe_log.h"

namespace orv {

// Formats one line and hands it to ProbeLog at `level` (ProbeLog::kError ..
// kTrace). Nothing is formatted when the level is above the log's threshold. A
// trailing line end in the text is dropped (the log adds its own).
void probeLogf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orv

#endif  // ORV_BASE_LOG_PRINTF_H
