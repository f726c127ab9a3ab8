// ProbeLog: the native side's one log (static members only). Lines go to the log
// file once initialize() has opened it, to standard output before that and after
// destroy() (or, inside a JVM, nowhere on the console: see setConsoleFallback),
// and to standard error when initialize() could not open the file. Keyed messages
// take their printf format from the message catalogue "<home>/etc/LogMessages";
// without one, the built-in texts of callSignatures() (or the key and its
// arguments) are written instead.
//
// The file is bounded: past setRotation's size it is renamed "<name>.1" (older
// copies shift to ".2" and so on, the oldest beyond the kept count is removed)
// and a new file takes its name. Warnings that recur at a high rate go through
// logRepeated, which writes one line and a count per interval.
//
// Every line is formatted into a stack buffer and handed to the file descriptor
// with one write, so lines of concurrent threads never interleave; a line never
// holds an empty or blank-only text line. Any thread may log at any time;
// destroy() switches output back to standard output before it closes the file
// and waits for writers still using it.
#ifndef ORV_BASE_PROBE_LOG_H
#define ORV_BASE_PROBE_LOG_H

#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace orv {

// Argument kinds of a keyed message, one letter per argument as printf reads it:
// 's' text (char*), 'i' 32-bit integer, 'L' 64-bit integer, 'p' pointer,
// 'f' double. A format's signature is the letters of its conversions in order.
namespace logsig {
constexpr size_t kMaxArgs = 8;

template <typename T>
constexpr char kindOf() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return 's';
  } else if constexpr (std::is_pointer_v<U>) {
    return 'p';
  } else if constexpr (std::is_floating_point_v<U>) {
    return 'f';
  } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 4) {
    return 'i';
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
    return 'L';
  } else {
    static_assert(sizeof(U) == 0, "keyed log messages take texts, integers, pointers or doubles");
    return '?';
  }
}

template <typename... A>
struct Signature {
  static_assert(sizeof...(A) <= kMaxArgs, "too many arguments for a keyed log message");
  static constexpr char text[sizeof...(A) + 1] = {kindOf<A>()..., '\0'};
};
}  // namespace logsig

struct LogMsg {
  char* name;   // the key
  char* value;  // the format (line end included), or null: never printed
  // Signature of value's conversions (see logsig), or empty with formattable
  // false when value cannot be used as a format (positional arguments, '*'
  // widths, unknown conversions, more than logsig::kMaxArgs conversions).
  char sig[logsig::kMaxArgs + 1];
  bool formattable;
  bool warned;  // a call with other arguments has been reported once
};

// What the probe's own callers pass with each catalogue key, and the text used
// when the catalogue's entry for that key does not fit those arguments.
struct LogKeySignature {
  const char* key;
  const char* args;     // logsig letters
  const char* builtin;  // safe format with exactly these arguments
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
  // The argument kinds travel with the call: a format whose conversions do not
  // read exactly these kinds (a prefix of them) is never applied.
  template <typename... A>
  static void _logV(int level, const char* key, A... args) {
    if (level > getLogLevel() || key == nullptr) return;
    logKeyed(level, key, logsig::Signature<A...>::text, args...);
  }
  static void logKeyed(int level, const char* key, const char* argKinds, ...);
  // The catalogue text of `key` written as it stands (never used as a format).
  static void _logLiteral(int level, const char* key);

  // Where lines go while no log file is open. On (the default): standard output.
  // Off (the probe inside an application's JVM, whose console is not the probe's):
  // they are kept, up to kPendingLimit bytes, and written to the log file when it
  // opens; what does not fit is counted and the count logged instead.
  static void setConsoleFallback(bool on);
  static constexpr size_t kPendingLimit = 64 * 1024;

  // Size at which the log file is rotated, and the rotated copies kept (0: the
  // file starts again empty). The log never holds more than about
  // maxBytes * (keep + 1) bytes on disk. Values outside the ranges below are
  // refused with an ERROR line and change nothing.
  static constexpr unsigned long long kDefaultMaxFileBytes = 10ULL * 1024 * 1024;
  static constexpr int kDefaultKeptFiles = 3;
  static constexpr unsigned long long kMinFileBytes = 4096;
  static constexpr int kMaxKeptFiles = 20;
  static bool setRotation(unsigned long long maxBytes, int keep);

  // A warning that may recur many times a second (one per thread per agent
  // pass): the first `text` of `key` in an interval is written, later ones within
  // it are only counted (their `amount`s added up), and one summary line
  // "<key>: repeated N times in the last T s ..." is written once the interval
  // is over (by the next line logged, or at destroy()). `key` should be a
  // literal of the call site; a thread name or a count in it would defeat the
  // summary.
  static void logRepeated(int level, const char* key, long long amount, const char* text);
  static constexpr int kDefaultRepeatSeconds = 60;
  static void setRepeatInterval(int seconds);  // tests; 1 or more
  // Writes every summary now (tests, shut-down).
  static void flushRepeated();

  // Whether debug lines may carry SQL texts (off by default: they may hold
  // customer data, and at debug level they dominate the log).
  static void setSqlTextLogged(bool on);
  static bool isSqlTextLogged();
  // sql itself when SQL texts may be logged, else a placeholder naming its
  // length, formatted into buf.
  static const char* sqlForLog(const char* sql, char* buf, size_t size);

  static void setLogLevel(int level);
  static int getLogLevel();
  // Path of the open log file, or null.
  static const char* getLogFileName();
  // True when initialize() could not open the log file and lines go to
  // standard error.
  static bool isOnStandardError();
  // True when a log file or standard error is in use without a catalogue.
  static bool usesBuiltinTexts();
  static bool isInitialized();

  // Catalogue reading, also used by the tests and the fuzzer. Reads key=format
  // lines up to the first line beginning with "#" or the end of the file. Entries
  // whose format contains a %n conversion are refused with an ERROR line. An
  // entry for a key of callSignatures() whose conversions do not fit the
  // arguments its callers pass is refused with an ERROR line and replaced by
  // the built-in text. Returns the number of entries; *table is a new[] array
  // (null when there are none).
  static int readCatalogue(FILE* f, LogMsg** table);
  static void freeCatalogue(LogMsg* table, int count);
  // False when fmt contains a conversion that writes through an argument (%n).
  static bool isAcceptableFormat(const char* fmt);
  // The signature of fmt's conversions into sig (logsig letters, at least
  // logsig::kMaxArgs + 1 bytes). False when fmt cannot be used safely as a
  // format: %n, positional arguments, '*' width or precision, a conversion or
  // length this log does not pass, more than logsig::kMaxArgs conversions.
  static bool formatSignature(const char* fmt, char* sig);
  // True when a format of signature fmtSig reads only arguments a call of kinds
  // argKinds passes: fmtSig is a prefix of argKinds.
  static bool fitsArguments(const char* fmtSig, const char* argKinds);
  // The keys the probe logs with arguments; ends with a null key.
  static const LogKeySignature* callSignatures();
  static const LogKeySignature* findCallSignature(const char* key);

  // The current catalogue's format for key, or null (tests).
  static const char* findFormat(const char* key);
  static int getNumLogMsg();
};

}  // namespace orv

#endif  // ORV_BASE_PROBE_LOG_H
