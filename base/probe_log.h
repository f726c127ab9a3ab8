// ProbeLog: the native side's one log (static members only). Lines go to the log
// file once initialize() has opened it, to standard output before that and after
// destroy(). Keyed messages take their printf format from the message catalogue
// "<home>/etc/LogMessages".
#ifndef ORV_BASE_PROBE_LOG_H
#define ORV_BASE_PROBE_LOG_H

#include <cstdio>

struct LogMsg {
  char* name;   // the key
  char* value;  // the format (line end included), or null: never printed
};

class ProbeLog {
 public:
  // Levels: -2 ERROR, -1 WARNING, 0 INFO, 1 DEBUG, 2 TRACE.
  static void initialize();
  static void destroy();

  static void _log(const char* msg);
  static void _logInfo(const char* msg);
  static void _logDebug(const char* msg);
  static void _logWarn(const char* msg);
  static void _logError(const char* msg);
  static void _logInternal(int level, const char* msg);
  static void _logV(int level, const char* key, ...);
  // The catalogue text of `key` written as it stands (never used as a format).
  static void _logLiteral(int level, const char* key);

  static void setLogLevel(int level);
  static int getLogLevel();
  static const char* getLogFileName();
};

#endif  // ORV_BASE_PROBE_LOG_H
