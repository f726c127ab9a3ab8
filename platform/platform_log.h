// Log lines of the platform layer. The layer runs before the probe's own log
// exists (inside Agent_OnLoad) and in callbacks of the JVM, so by default its lines
// go to standard error with the "[AM]:" prefix. The probe may route them into its
// log with setPlatformLogSink once that log is open.
#ifndef ORV_PLATFORM_PLATFORM_LOG_H
#define ORV_PLATFORM_PLATFORM_LOG_H

namespace orvplatform {

// Levels as in the probe's log: -2 error, -1 warning, 0 info, 1 debug.
enum PlatformLogLevel { kPlError = -2, kPlWarn = -1, kPlInfo = 0, kPlDebug = 1 };

// A sink receives one finished line (without the "[AM]:" prefix, ending in '\n').
using PlatformLogSink = void (*)(int level, const char* line);

// Replaces the sink; null restores standard error. Debug lines are only written
// when the sink is set or ORV_PLATFORM_DEBUG is in the environment.
void setPlatformLogSink(PlatformLogSink sink);

void platformLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvplatform

#endif  // ORV_PLATFORM_PLATFORM_LOG_H
