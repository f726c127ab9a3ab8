#include "base/probe_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/hot_path.h"
#include "base/line_reader.h"
#include "base/log_printf.h"
#include "base/path_format.h"
#include "base/probe_identity.h"
#include "base/probe_version.h"
#include "base/safe_file.h"

namespace orv {

namespace {

struct Catalogue {
  int count;
  LogMsg* msgs;
};

std::atomic<int> gLogLevel{0};
// The log file's descriptor, or -1. Rotation puts a new file under the same
// number (dup3), so a writer that loaded it never writes to a closed or reused one.
std::atomic<int> gFd{-1};
// initialize() could not open the file: lines go to standard error.
std::atomic<bool> gToStderr{false};
// A log is in use without a catalogue: keyed lines use the built-in texts.
std::atomic<bool> gBuiltinTexts{false};
std::atomic<unsigned long long> gMaxBytes{ProbeLog::kDefaultMaxFileBytes};
std::atomic<int> gKeep{ProbeLog::kDefaultKeptFiles};
std::atomic<unsigned long long> gFileBytes{0};  // bytes in the current file
std::atomic<unsigned> gRotation{0};             // files started since load
std::mutex gRotateLock;
std::atomic<bool> gSqlText{false};
std::atomic<Catalogue*> gCatalogue{nullptr};
std::atomic<bool> gInitialized{false};
std::atomic<bool> gHaveName{false};
// Threads currently using the file or the catalogue; destroy() waits for them.
std::atomic<int> gInFlight{0};
std::mutex gLifecycle;  // serialises initialize() and destroy()
std::atomic<bool> gConsoleFallback{true};
// Lines written while no log file was open and the console fallback is off.
// (never destroyed: threads of the JVM may log while the process exits)
std::mutex gPendingLock;
std::string& gPending = *new std::string;
size_t gPendingDropped = 0;
char gLogFileName[PATH_MAX];

class InFlight {
 public:
  InFlight() { gInFlight.fetch_add(1); }
  ~InFlight() { gInFlight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

const char* levelWord(int level) {
  switch (level) {
    case -2: return "##ERROR:";
    case -1: return "WARNING:";
    case 0: return "INFO:";
    case 1: return "DEBUG:";
    case 2: return "TRACE:";
    default: return "UNKNOW:";
  }
}

// Marks a buffer whose content was cut: its last bytes become "...\n".
void markCut(char* buf, size_t size) {
  static const char kMark[] = "...\n";
  if (size >= sizeof kMark) memcpy(buf + size - sizeof kMark, kMark, sizeof kMark);
}

void writeWhole(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    buf += w;
    len -= static_cast<size_t>(w);
  }
}

const char* errText(int err, char* buf, size_t size) {
  // GNU strerror_r: the text may or may not be placed in buf.
  return strerror_r(err, buf, size);
}

// Removes the text lines of buf[0, len) that are empty or hold only blanks
// (a message's own line end followed by the log's " \n", or blank lines inside
// a message). Returns the new length.
size_t dropBlankLines(char* buf, size_t len) {
  size_t out = 0;
  size_t start = 0;
  while (start < len) {
    size_t end = start;
    while (end < len && buf[end] != '\n') ++end;
    size_t next = end < len ? end + 1 : len;
    bool blank = true;
    for (size_t i = start; i < end && blank; ++i) blank = buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r';
    if (!blank) {
      if (out != start) memmove(buf + out, buf + start, next - start);
      out += next - start;
    }
    start = next;
  }
  return out;
}

// One whole line (time, level word, message) into line[kLineBufferSize].
size_t formatLine(int level, const char* msg, char* line);

// Renames the full file away and puts a new one under fd. Called with
// gRotateLock held; a failure empties the current file instead, so the bound
// holds whatever is in the way.
void rotateLocked(int fd) {
  const char* name = gLogFileName;
  int keep = gKeep.load();
  char from[PATH_MAX + 16];
  char to[PATH_MAX + 16];
  if (keep <= 0) {
    unlink(name);
  } else {
    for (int i = keep - 1; i >= 1; --i) {
      snprintf(from, sizeof from, "%s.%d", name, i);
      snprintf(to, sizeof to, "%s.%d", name, i + 1);
      rename(from, to);  // a missing copy is no fault
    }
    snprintf(to, sizeof to, "%s.1", name);
    rename(name, to);
  }
  int nfd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (nfd >= 0 && dup3(nfd, fd, O_CLOEXEC) >= 0) {
    close(nfd);
    return;
  }
  int err = errno;
  if (nfd >= 0) close(nfd);
  if (ftruncate(fd, 0) != 0) {
    // Nothing more to try: the line below says what happened.
  }
  char reason[128];
  char msg[PATH_MAX + 256];
  snprintf(msg, sizeof msg, "the log file %s could not be renewed (%s); it was emptied instead", name,
           errText(err, reason, sizeof reason));
  char line[ProbeLog::kLineBufferSize];
  size_t len = formatLine(ProbeLog::kWarning, msg, line);
  writeWhole(fd, line, len);
}

// Counts len bytes into the current file and rotates it first when they would
// take it past its size. Concurrent writers may each add a line beyond it.
void countAndRotate(int fd, size_t len) {
  unsigned gen = gRotation.load(std::memory_order_acquire);
  unsigned long long before = gFileBytes.fetch_add(len);
  if (before == 0 || before + len <= gMaxBytes.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(gRotateLock);
  if (gRotation.load(std::memory_order_acquire) != gen) {
    gFileBytes.fetch_add(len);  // another writer rotated: this line goes to the new file
    return;
  }
  rotateLocked(fd);
  gFileBytes.store(len);
  gRotation.fetch_add(1, std::memory_order_release);
}

// Writes pending start-up lines to standard error and sends later lines there.
void useStandardError() {
  std::lock_guard<std::mutex> hold(gPendingLock);
  writeWhole(STDERR_FILENO, gPending.data(), gPending.size());
  gPending.clear();
  gPending.shrink_to_fit();
  gPendingDropped = 0;
  gToStderr.store(true);
}

// ---------------------------------------------------------------------------
// Repeated warnings

struct RepeatSlot {
  bool used;
  int level;
  char key[96];
  long long since;  // monotonic seconds of the line written
  long long count;  // later calls counted, not written
  long long amount;
};
constexpr int kRepeatSlots = 32;
std::mutex gRepeatLock;
RepeatSlot gRepeat[kRepeatSlots];
std::atomic<long long> gRepeatDue{LLONG_MAX};  // when the next summary is due
std::atomic<int> gRepeatSeconds{ProbeLog::kDefaultRepeatSeconds};

long long monoSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// Writes the summaries whose interval is over (all of them when force) and
// frees their slots.
void flushRepeats(long long now, bool force) {
  if (!force && now < gRepeatDue.load(std::memory_order_relaxed)) return;
  char lines[kRepeatSlots][256];
  int levels[kRepeatSlots];
  int n = 0;
  {
    std::lock_guard<std::mutex> hold(gRepeatLock);
    long long interval = gRepeatSeconds.load();
    long long next = LLONG_MAX;
    for (RepeatSlot& r : gRepeat) {
      if (!r.used) continue;
      if (!force && now - r.since < interval) {
        if (r.since + interval < next) next = r.since + interval;
        continue;
      }
      if (r.count > 0) {
        long long span = now - r.since;
        if (span < 1) span = 1;
        if (r.amount != 0) {
          snprintf(lines[n], sizeof lines[n], "%s: repeated %lld times in the last %lld s (their counts add up to %lld)",
                   r.key, r.count, span, r.amount);
        } else {
          snprintf(lines[n], sizeof lines[n], "%s: repeated %lld times in the last %lld s", r.key, r.count, span);
        }
        levels[n++] = r.level;
      }
      r.used = false;
    }
    gRepeatDue.store(next);
  }
  for (int i = 0; i < n; ++i) ProbeLog::_logInternal(levels[i], lines[i]);
}

LogMsg* lookupEntry(const Catalogue* c, const char* key) {
  if (c == nullptr || key == nullptr) return nullptr;
  for (int i = 0; i < c->count; ++i) {
    if (c->msgs[i].name != nullptr && strcmp(c->msgs[i].name, key) == 0) return &c->msgs[i];
  }
  return nullptr;
}

const char* lookup(const Catalogue* c, const char* key) {
  const LogMsg* m = lookupEntry(c, key);
  return m != nullptr ? m->value : nullptr;
}

// Every key the probe logs with arguments, the kinds its call sites pass (see
// logsig in the header) and the text used when the installed catalogue's entry
// does not fit them. etc/LogMessages carries the same texts.
const LogKeySignature kCallSignatures[] = {
    {"PROBE_INFO", "s", "%s\n"},
    {"PROBE_DEBUG", "s", "%s\n"},
    {"PROBE_DEBUG4", "ssss", "%s %s %s %s\n"},
    {"GC_STATS", "LLL", "GC finished: used objects %lld, used object space %lld, total object space %lld\n"},
    {"PROBE_CLASS_NAME", "s", "Class loaded: %s\n"},
    {"PROBE_CLASS_DATA", "sii", "Class registered: %s, sequence %d, filter state %d\n"},
    {"PROBE_CLASS_TYPE", "si", "Class reported: %s, type %d\n"},
    {"PROBE_METHODID_NOT_FOUND", "p", "Method id %p not found in the method table\n"},
    {"PROBE_INCLUDE_LIST", "s", "Include list entry: %s\n"},
    {"PROBE_EXCLUDE_LIST", "s", "Exclude list entry: %s\n"},
    {"NATIVE_THREADDUMP_INFO", "s", "%s\n"},
    {"NATIVE_THREADDUMP_ERROR", "s", "%s\n"},
    {"COMMAND_THREAD_STATUS", "ii", "Status of thread %d: %d\n"},
    {"SETUPGPS_REGMASK", "s", "Correlation region mask: %s\n"},
    {"SETUPGPS_REGID", "i", "Correlation region id: 0x%08x\n"},
    {"SETUPGPS_GPSMASK", "i", "Correlation counter mask: 0x%08x\n"},
    {"INITGPS_FILE", "s", "Correlation counter file: %s\n"},
    {"getProbeStdoutOffset", "s", "Probe standard output file: %s\n"},
    {nullptr, nullptr, nullptr},
};

char* copyText(const char* s) {
  size_t n = strlen(s);
  char* out = new char[n + 1];
  memcpy(out, s, n + 1);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines

void ProbeLog::_log(const char* msg) { _logInternal(0, msg); }
void ProbeLog::_logInfo(const char* msg) { _logInternal(0, msg); }
void ProbeLog::_logDebug(const char* msg) { _logInternal(1, msg); }
void ProbeLog::_logWarn(const char* msg) { _logInternal(-1, msg); }
void ProbeLog::_logError(const char* msg) { _logInternal(-2, msg); }

namespace {

size_t formatLine(int level, const char* msg, char* line) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[64] = "";
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, stamp) != nullptr) {
    size_t len = strlen(stamp);
    if (len > 0 && stamp[len - 1] == '\n') stamp[len - 1] = ' ';
  }
  int n = snprintf(line, ProbeLog::kLineBufferSize, "%s %s %s \n", stamp, levelWord(level), msg != nullptr ? msg : "");
  if (n < 0) return 0;
  size_t len = static_cast<size_t>(n);
  if (len >= ProbeLog::kLineBufferSize) {
    markCut(line, ProbeLog::kLineBufferSize);
    len = ProbeLog::kLineBufferSize - 1;
  }
  return dropBlankLines(line, len);
}

}  // namespace

void ProbeLog::_logInternal(int level, const char* msg) {
  long long due = gRepeatDue.load(std::memory_order_relaxed);
  if (due != LLONG_MAX) flushRepeats(monoSeconds(), false);
  if (level > gLogLevel.load(std::memory_order_relaxed)) return;
  char line[kLineBufferSize];
  size_t len = formatLine(level, msg, line);
  if (len == 0) return;
  InFlight guard;
  int fd = gFd.load();
  if (fd < 0) {
    if (gToStderr.load()) {
      writeWhole(STDERR_FILENO, line, len);
      return;
    }
    if (gConsoleFallback.load(std::memory_order_relaxed)) {
      writeWhole(STDOUT_FILENO, line, len);
      return;
    }
    std::lock_guard<std::mutex> hold(gPendingLock);
    fd = gFd.load();  // the file may have opened meanwhile
    if (fd < 0) {
      if (gToStderr.load()) {
        writeWhole(STDERR_FILENO, line, len);
      } else if (gPending.size() + len <= ProbeLog::kPendingLimit) {
        gPending.append(line, len);
      } else {
        ++gPendingDropped;
      }
      return;
    }
  }
  countAndRotate(fd, len);
  writeWhole(fd, line, len);
}

bool ProbeLog::setRotation(unsigned long long maxBytes, int keep) {
  if (maxBytes < kMinFileBytes || keep < 0 || keep > kMaxKeptFiles) {
    probeLogf(kError, "log rotation of %llu bytes and %d kept files refused (at least %llu bytes, 0 to %d files)",
              maxBytes, keep, kMinFileBytes, kMaxKeptFiles);
    return false;
  }
  gMaxBytes.store(maxBytes);
  gKeep.store(keep);
  return true;
}

void ProbeLog::logRepeated(int level, const char* key, long long amount, const char* text) {
  if (level > gLogLevel.load(std::memory_order_relaxed) || key == nullptr) return;
  long long now = monoSeconds();
  flushRepeats(now, false);
  {
    std::lock_guard<std::mutex> hold(gRepeatLock);
    RepeatSlot* freeSlot = nullptr;
    for (RepeatSlot& r : gRepeat) {
      if (!r.used) {
        if (freeSlot == nullptr) freeSlot = &r;
        continue;
      }
      if (strncmp(r.key, key, sizeof r.key - 1) == 0) {
        ++r.count;
        r.amount += amount;
        return;
      }
    }
    if (freeSlot != nullptr) {
      freeSlot->used = true;
      freeSlot->level = level;
      snprintf(freeSlot->key, sizeof freeSlot->key, "%s", key);
      freeSlot->since = now;
      freeSlot->count = 0;
      freeSlot->amount = 0;
      long long due = now + gRepeatSeconds.load();
      if (due < gRepeatDue.load()) gRepeatDue.store(due);
    }
    // With every slot taken the line is written like any other.
  }
  _logInternal(level, text);
}

void ProbeLog::setRepeatInterval(int seconds) {
  if (seconds >= 1) gRepeatSeconds.store(seconds);
}

void ProbeLog::flushRepeated() { flushRepeats(monoSeconds(), true); }

void ProbeLog::setSqlTextLogged(bool on) { gSqlText.store(on); }

bool ProbeLog::isSqlTextLogged() { return gSqlText.load(std::memory_order_relaxed); }

const char* ProbeLog::sqlForLog(const char* sql, char* buf, size_t size) {
  if (gSqlText.load(std::memory_order_relaxed)) return sql != nullptr ? sql : "";
  if (buf == nullptr || size == 0) return "";
  snprintf(buf, size, "(SQL text of %zu bytes, not logged)", sql != nullptr ? strlen(sql) : static_cast<size_t>(0));
  return buf;
}

void ProbeLog::setConsoleFallback(bool on) { gConsoleFallback.store(on); }

namespace {

// A keyed line while there is no catalogue: the built-in text of the key when
// it has one that fits, else the key and its arguments.
void logWithoutCatalogue(int level, const char* key, const char* argKinds, va_list args) {
  char buf[ProbeLog::kKeyedBufferSize];
  const LogKeySignature* call = ProbeLog::findCallSignature(key);
  char sig[logsig::kMaxArgs + 1];
  int n;
  if (call != nullptr && ProbeLog::formatSignature(call->builtin, sig) && ProbeLog::fitsArguments(sig, argKinds)) {
    n = vsnprintf(buf, sizeof buf, call->builtin, args);
  } else {
    // No text known for this key: the key and its arguments, as they come.
    n = snprintf(buf, sizeof buf, "%.200s", key);
    for (const char* k = argKinds; *k != '\0' && n >= 0 && static_cast<size_t>(n) < sizeof buf; ++k) {
      size_t room = sizeof buf - static_cast<size_t>(n);
      int m = 0;
      switch (*k) {
        case 's': {
          const char* v = va_arg(args, const char*);
          m = snprintf(buf + n, room, " %s", v != nullptr ? v : "(null)");
          break;
        }
        case 'i': m = snprintf(buf + n, room, " %d", va_arg(args, int)); break;
        case 'L': m = snprintf(buf + n, room, " %lld", va_arg(args, long long)); break;
        case 'p': m = snprintf(buf + n, room, " %p", va_arg(args, void*)); break;
        case 'f': m = snprintf(buf + n, room, " %g", va_arg(args, double)); break;
        default: break;  // logsig letters only
      }
      if (m < 0) break;
      n += m;
    }
  }
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof buf) markCut(buf, sizeof buf);
  ProbeLog::_logInternal(level, buf);
}

}  // namespace

void ProbeLog::logKeyed(int level, const char* key, const char* argKinds, ...) {
  if (level > gLogLevel.load(std::memory_order_relaxed) || key == nullptr || argKinds == nullptr) return;
  InFlight guard;
  Catalogue* catalogue = gCatalogue.load();
  LogMsg* entry = lookupEntry(catalogue, key);
  if (entry == nullptr && catalogue == nullptr && gBuiltinTexts.load()) {
    va_list args;
    va_start(args, argKinds);
    logWithoutCatalogue(level, key, argKinds, args);
    va_end(args);
    return;
  }
  if (entry == nullptr || entry->value == nullptr) return;
  if (!entry->formattable || !fitsArguments(entry->sig, argKinds)) {
    // Only a key without a call signature gets here (or a caller that passes
    // other kinds than the table says): the format is never applied.
    if (!__atomic_exchange_n(&entry->warned, true, __ATOMIC_RELAXED)) {
      probeLogf(ProbeLog::kError, "LogMessages entry %.64s does not fit the arguments of its call (%s); not written",
               key, argKinds);
    }
    return;
  }
  char buf[kKeyedBufferSize];
  va_list args;
  va_start(args, argKinds);
  int n = vsnprintf(buf, sizeof buf, entry->value, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof buf) markCut(buf, sizeof buf);
  _logInternal(level, buf);
}

void ProbeLog::_logLiteral(int level, const char* key) {
  if (level > gLogLevel.load(std::memory_order_relaxed) || key == nullptr) return;
  InFlight guard;
  Catalogue* catalogue = gCatalogue.load();
  const char* text = lookup(catalogue, key);
  if (text == nullptr && catalogue == nullptr && gBuiltinTexts.load()) text = key;  // the key says what it is
  if (text != nullptr) _logInternal(level, text);
}


void ProbeLog::setLogLevel(int level) {
  char set[64];
  snprintf(set, sizeof set, "Setting Log Level: %d", level);
  _logInternal(0, set);
  if (level >= -2 && level <= 2) {
    gLogLevel.store(level, std::memory_order_relaxed);
    return;
  }
  probeLogf(ProbeLog::kError, "Incorrect log level given: %d using the existing loglevel: %d ", level,
           gLogLevel.load(std::memory_order_relaxed));
}

ORV_HOT_PATH int ProbeLog::getLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }

const char* ProbeLog::getLogFileName() { return gHaveName.load() ? gLogFileName : nullptr; }

bool ProbeLog::isOnStandardError() { return gToStderr.load(); }

bool ProbeLog::usesBuiltinTexts() { return gBuiltinTexts.load(); }

bool ProbeLog::isInitialized() { return gInitialized.load(); }

const char* ProbeLog::findFormat(const char* key) {
  InFlight guard;
  return lookup(gCatalogue.load(), key);
}

int ProbeLog::getNumLogMsg() {
  InFlight guard;
  Catalogue* c = gCatalogue.load();
  return c != nullptr ? c->count : 0;
}

// ---------------------------------------------------------------------------
// Catalogue

bool ProbeLog::isAcceptableFormat(const char* fmt) {
  if (fmt == nullptr) return true;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    // Flags, argument position, width, precision and length modifiers.
    while (*p != '\0' && strchr("0123456789$#-+ '*.hlLqjzt", *p) != nullptr) ++p;
    if (*p == 'n') return false;
    if (*p == '\0') break;
  }
  return true;
}

bool ProbeLog::formatSignature(const char* fmt, char* sig) {
  size_t n = 0;
  sig[0] = '\0';
  if (fmt == nullptr) return true;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == '\0') break;  // a lone '%' at the end reads nothing
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) ++p;
    if (*p == '*') return false;  // width taken from an argument
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '$') return false;  // positional argument
    if (*p == '.') {
      ++p;
      if (*p == '*') return false;
      while (*p >= '0' && *p <= '9') ++p;
    }
    enum { kNone, kShort, kLong, kLongDouble } length = kNone;
    if (*p == 'h') {
      length = kShort;
      if (*++p == 'h') ++p;
    } else if (*p == 'l') {
      length = kLong;
      if (*++p == 'l') ++p;
    } else if (*p != '\0' && strchr("qjzt", *p) != nullptr) {
      length = kLong;
      ++p;
    } else if (*p == 'L') {
      length = kLongDouble;
      ++p;
    }
    char kind;
    switch (*p) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (length == kLongDouble) return false;
        kind = length == kLong ? 'L' : 'i';
        break;
      case 'c':
        if (length != kNone) return false;
        kind = 'i';
        break;
      case 's':
        if (length != kNone) return false;
        kind = 's';
        break;
      case 'p':
        if (length != kNone) return false;
        kind = 'p';
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == kLongDouble || length == kShort) return false;
        kind = 'f';
        break;
      case 'm':  // the text of errno: reads no argument
        if (length != kNone) return false;
        continue;
      default:  // %n, wide texts, unknown conversions, a cut conversion
        return false;
    }
    if (n == logsig::kMaxArgs) return false;
    sig[n++] = kind;
    sig[n] = '\0';
  }
  return true;
}

bool ProbeLog::fitsArguments(const char* fmtSig, const char* argKinds) {
  if (fmtSig == nullptr || argKinds == nullptr) return false;
  size_t n = strlen(fmtSig);
  return n <= strlen(argKinds) && strncmp(fmtSig, argKinds, n) == 0;
}

const LogKeySignature* ProbeLog::callSignatures() { return kCallSignatures; }

const LogKeySignature* ProbeLog::findCallSignature(const char* key) {
  if (key == nullptr) return nullptr;
  for (const LogKeySignature* s = kCallSignatures; s->key != nullptr; ++s) {
    if (strcmp(s->key, key) == 0) return s;
  }
  return nullptr;
}

int ProbeLog::readCatalogue(FILE* f, LogMsg** table) {
  if (table != nullptr) *table = nullptr;
  if (f == nullptr || table == nullptr) return 0;
  int count = 0;
  int capacity = 0;
  LogMsg* msgs = nullptr;
  char* line = new char[kMaxCatalogueLine + 1];
  long lineNo = 0;
  long len;
  bool tooLong = false;
  while ((len = readBoundedLine(f, line, kMaxCatalogueLine + 1, &tooLong)) >= 0) {
    ++lineNo;
    if (line[0] == '#') break;  // the catalogue ends here
    if (tooLong) {
      probeLogf(kError, "LogMessages line %ld is longer than %zu characters; ignored", lineNo, kMaxCatalogueLine);
      continue;
    }
    char* eq = strchr(line, '=');
    const char* fmt = eq != nullptr ? eq + 1 : nullptr;
    if (eq != nullptr) {
      *eq = '\0';
    } else {
      line[strcspn(line, "\r\n")] = '\0';  // a key alone keeps no line end
    }
    const LogKeySignature* call = findCallSignature(line);
    char sig[logsig::kMaxArgs + 1];
    bool formattable = formatSignature(fmt, sig);
    if (fmt != nullptr && call != nullptr && (!formattable || !fitsArguments(sig, call->args))) {
      // The probe formats this key with known arguments: a text that would read
      // others is refused and the built-in text takes its place.
      probeLogf(kError,
                "LogMessages entry %.64s (line %ld) does not fit the arguments its callers pass (%s); "
                "the built-in text is used",
                line, lineNo, call->args);
      fmt = call->builtin;
      formattable = formatSignature(fmt, sig);
    } else if (fmt != nullptr && !isAcceptableFormat(fmt)) {
      probeLogf(kError, "LogMessages entry %.64s (line %ld) uses %%n; ignored", line, lineNo);
      continue;
    }
    if (count == capacity) {
      int grown = capacity == 0 ? 64 : capacity * 2;
      LogMsg* bigger = new LogMsg[grown];
      if (count > 0) memcpy(bigger, msgs, sizeof(LogMsg) * count);
      delete[] msgs;
      msgs = bigger;
      capacity = grown;
    }
    LogMsg& m = msgs[count];
    m.name = copyText(line);
    m.value = fmt != nullptr ? copyText(fmt) : nullptr;
    memcpy(m.sig, sig, sizeof m.sig);
    m.formattable = formattable;
    m.warned = false;
    ++count;
  }
  delete[] line;
  *table = msgs;
  return count;
}

void ProbeLog::freeCatalogue(LogMsg* table, int count) {
  if (table == nullptr) return;
  for (int i = 0; i < count; ++i) {
    delete[] table[i].name;
    delete[] table[i].value;
  }
  delete[] table;
}

// ---------------------------------------------------------------------------
// Life cycle

void ProbeLog::initialize() {
  if (gInitialized.load()) return;
  initialize(ProbeIdentity::home(), ProbeIdentity::node(), ProbeIdentity::server());
}

bool ProbeLog::initialize(const char* home, const char* node, const char* server) {
  std::lock_guard<std::mutex> hold(gLifecycle);
  if (gInitialized.load()) return gFd.load() >= 0;
  // Each set-up mistake gets one console line naming the path, the reason and
  // where the log lines go instead.
  if (home == nullptr || home[0] == '\0') {
    fprintf(stderr, "[AM]: am.home not known, no log file can be opened; log lines go to standard error\n");
    gBuiltinTexts.store(true);
    useStandardError();
    return false;
  }
  if (!isSafePathComponent(node) || !isSafePathComponent(server)) {
    fprintf(stderr,
            "[AM]: node name '%s' or server name '%s' cannot be part of a file name; no log file, log lines go to "
            "standard error\n",
            node != nullptr ? node : "(null)", server != nullptr ? server : "(null)");
    gBuiltinTexts.store(true);
    useStandardError();
    return false;
  }
  time_t now = time(nullptr);
  struct tm local;
  memset(&local, 0, sizeof local);
  localtime_r(&now, &local);
  char msgPath[PATH_MAX];
  char logPath[PATH_MAX];
  if (!formatPathFor("message catalogue", msgPath, sizeof msgPath, "%s/etc/LogMessages", home) ||
      !formatPathFor("log file", logPath, sizeof logPath,
                     "%s/logs/%s.%s.%04d%02d%02d%02d%02d%02d.%d.datacollector.log", home, node, server,
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, static_cast<int>(getpid()))) {
    fprintf(stderr, "[AM]: log paths under %.200s are too long; no log file, log lines go to standard error\n",
            home);
    gBuiltinTexts.store(true);
    useStandardError();
    return false;
  }

  // Bounded: the catalogue is read into memory whole (1 MiB is far beyond any
  // real catalogue).
  FILE* catalogueFile = safefile::fopenRegular(msgPath, "message catalogue", 1024 * 1024);
  int catalogueErr = catalogueFile == nullptr ? errno : 0;
  int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  int logErr = fd < 0 ? errno : 0;
  char reason[128];
  // The probe's console lines on the application's console.
  if (fd >= 0) {
    fprintf(stderr, "[AM]: Using log file: %s (orvprobe %s)\n", logPath, ORV_PROBE_VERSION);
  } else {
    fprintf(stderr, "[AM]: Could not create the log file %s: %s; log lines go to standard error (orvprobe %s)\n",
            logPath, errText(logErr, reason, sizeof reason), ORV_PROBE_VERSION);
  }
  if (catalogueFile == nullptr) {
    fprintf(stderr, "[AM]: Could not read the message catalogue %s: %s; log lines use built-in texts\n", msgPath,
            errText(catalogueErr, reason, sizeof reason));
  }

  if (fd >= 0) {
    memcpy(gLogFileName, logPath, strlen(logPath) + 1);
    gHaveName.store(true);
    // Lines kept while there was no file come first, then everyone writes here.
    std::lock_guard<std::mutex> hold(gPendingLock);
    writeWhole(fd, gPending.data(), gPending.size());
    size_t written = gPending.size();
    if (gPendingDropped != 0) {
      char note[128];
      int n = snprintf(note, sizeof note, "WARNING: %zu earlier log lines did not fit the start-up buffer \n",
                       gPendingDropped);
      if (n > 0) {
        size_t len = static_cast<size_t>(n) < sizeof note ? static_cast<size_t>(n) : sizeof note - 1;
        writeWhole(fd, note, len);
        written += len;
      }
    }
    gPending.clear();
    gPending.shrink_to_fit();
    gPendingDropped = 0;
    gFileBytes.store(written);
    gToStderr.store(false);
    gFd.store(fd);
  } else {
    useStandardError();
  }

  Catalogue* c = nullptr;
  if (catalogueFile != nullptr) {
    LogMsg* msgs = nullptr;
    int count = readCatalogue(catalogueFile, &msgs);
    fclose(catalogueFile);
    c = new Catalogue{count, msgs};
    gBuiltinTexts.store(false);
  } else {
    gBuiltinTexts.store(true);
    probeLogf(kWarning, "message catalogue %s could not be read (%s); built-in texts are used", msgPath,
              errText(catalogueErr, reason, sizeof reason));
  }
  Catalogue* old = gCatalogue.exchange(c);
  if (old != nullptr) {
    // Left behind by a destroy() that could not drain its writers: they may
    // still be walking it.
    while (gInFlight.load() != 0) sched_yield();
    freeCatalogue(old->msgs, old->count);
    delete old;
  }
  if (fd < 0) return false;
  gInitialized.store(true);
  return true;
}

void ProbeLog::destroy() {
  flushRepeated();
  std::lock_guard<std::mutex> hold(gLifecycle);
  // Switch everyone to standard output first, then wait for writers that still
  // hold the file or the table before releasing them.
  int fd = gFd.exchange(-1);
  Catalogue* c = gCatalogue.exchange(nullptr);
  gHaveName.store(false);
  gInitialized.store(false);
  gToStderr.store(false);
  gBuiltinTexts.store(false);
  bool drained = false;
  for (int spins = 0; spins < 200000; ++spins) {
    if (gInFlight.load() == 0) {
      drained = true;
      break;
    }
    if (spins < 1000) {
      sched_yield();
    } else {
      usleep(10);
    }
  }
  if (!drained) {
    // A writer is stuck: leaving the file open and the table allocated is
    // harmless at shut-down, writing to a closed descriptor is not.
    return;
  }
  if (fd >= 0) {
    std::lock_guard<std::mutex> rotation(gRotateLock);
    close(fd);
  }
  gFileBytes.store(0);
  if (c != nullptr) {
    freeCatalogue(c->msgs, c->count);
    delete c;
  }
}

}  // namespace orv
