// ProbeLog: the native side's one log (static members only). Lines go to the log
// file once initialize() has opened it, to standard output before that and after
// destroy() (or, inside a JVM, nowhere on the console: see setConsoleFallback). Keyed messages take their printf format from the message catalogue
// "<home>/etc/LogMessages".
//
// Every line is formatted into a stack buffer and handed to the file descriptor
// with one write, so lines of concurrent threads never interleave. Any thread may
// log at any time; destroy() switches output back to standard output before it
// closes the file and waits for writers still using it.
#ifndef ORV_BASE_PROBE_LOG_H
#define ORV_BASE_PROBE_LOG_H

#include <cstddef>
#include <cstdio>

struct LogMsg {
  char* name;   // the key
  char* value;  // the format (line end included), or null: never printed
};

class ProbeLog {
 public:
  // Levels: -2 ERROR, -1 WARNING, 0 INFO, 1 DEBUG, 2 TRACE.
  static constexpr int kError = -2;
  static constexpr int kWarning = -1;
  static constexpr int kInfo = 0;
  static constexpr int kDebug = 1;
  static constexpr int kTrace = 2;

  // Size of the buffer one line (time, level word, message) is formatted into;
  // a longer line is cut and ends in "...\n".
  static constexpr size_t kLineBufferSize = 4096;
  // Size of the buffer a keyed message is formatted into.
  static constexpr size_t kKeyedBufferSize = 2000;
  // Longest catalogue line read (characters, line end not counted).
  static constexpr size_t kMaxCatalogueLine = 9999;

  // Opens the log with the installation directory, node and server names of the
  // probe manager. Once only; later calls do nothing until destroy().
  static void initialize();
  // The same with explicit identity. True when a log file is open afterwards.
  static bool initialize(const char* home, const char* node, const char* server);
  static void destroy();

  static void _log(const char* msg);
  static void _logInfo(const char* msg);
  static void _logDebug(const char* msg);
  static void _logWarn(const char* msg);
  static void _logError(const char* msg);
  static void _logInternal(int level, const char* msg);
  // The catalogue format of `key` applied to the further arguments. Nothing when
  // the level is above the threshold, the key is unknown or its format is null.
  static void _logV(int level, const char* key, ...);
  // The catalogue text of `key` written as it stands (never used as a format).
  static void _logLiteral(int level, const char* key);

  // Where lines go while no log file is open. On (the default): standard output.
  // Off (the probe inside an application's JVM, whose console is not the probe's):
  // they are kept, up to kPendingLimit bytes, and written to the log file when it
  // opens; what does not fit is counted and the count logged instead.
  static void setConsoleFallback(bool on);
  static constexpr size_t kPendingLimit = 64 * 1024;

  static void setLogLevel(int level);
  static int getLogLevel();
  // Path of the open log file, or null.
  static const char* getLogFileName();
  static bool isInitialized();

  // Catalogue reading, also used by the tests and the fuzzer. Reads key=format
  // lines up to the first line beginning with "#" or the end of the file. Entries
  // whose format contains a %n conversion are refused with an ERROR line. Returns
  // the number of entries; *table is a new[] array (null when there are none).
  static int readCatalogue(FILE* f, LogMsg** table);
  static void freeCatalogue(LogMsg* table, int count);
  // False when fmt contains a conversion that writes through an argument (%n).
  static bool isAcceptableFormat(const char* fmt);

  // The current catalogue's format for key, or null (tests).
  static const char* findFormat(const char* key);
  static int getNumLogMsg();
};

#endif  // ORV_BASE_PROBE_LOG_H
