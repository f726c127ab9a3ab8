#include "base/probe_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
std::atomic<FILE*> gFplog{nullptr};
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

void ProbeLog::_logInternal(int level, const char* msg) {
  if (level > gLogLevel.load(std::memory_order_relaxed)) return;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[64] = "";
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, stamp) != nullptr) {
    size_t len = strlen(stamp);
    if (len > 0 && stamp[len - 1] == '\n') stamp[len - 1] = ' ';
  }
  char line[kLineBufferSize];
  int n = snprintf(line, sizeof line, "%s %s %s \n", stamp, levelWord(level), msg != nullptr ? msg : "");
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof line) {
    markCut(line, sizeof line);
    len = sizeof line - 1;
  }
  InFlight guard;
  FILE* fp = gFplog.load();
  if (fp == nullptr && !gConsoleFallback.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> hold(gPendingLock);
    fp = gFplog.load();  // the file may have opened meanwhile
    if (fp == nullptr) {
      if (gPending.size() + len <= ProbeLog::kPendingLimit) {
        gPending.append(line, len);
      } else {
        ++gPendingDropped;
      }
      return;
    }
  }
  writeWhole(fp != nullptr ? fileno(fp) : STDOUT_FILENO, line, len);
}

void ProbeLog::setConsoleFallback(bool on) { gConsoleFallback.store(on); }

void ProbeLog::logKeyed(int level, const char* key, const char* argKinds, ...) {
  if (level > gLogLevel.load(std::memory_order_relaxed) || key == nullptr || argKinds == nullptr) return;
  InFlight guard;
  LogMsg* entry = lookupEntry(gCatalogue.load(), key);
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
  const char* text = lookup(gCatalogue.load(), key);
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
  if (gInitialized.load()) return gFplog.load() != nullptr;
  if (home == nullptr || home[0] == '\0') {
    fprintf(stderr, "[AM]: am.home not known, the log file cannot be opened\n");
    return false;
  }
  if (!isSafePathComponent(node) || !isSafePathComponent(server)) {
    fprintf(stderr, "[AM]: node name '%s' or server name '%s' cannot be part of a file name; no log file\n",
            node != nullptr ? node : "(null)", server != nullptr ? server : "(null)");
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
    fprintf(stderr, "[AM]: log paths under %s are too long; no log file\n", home);
    return false;
  }

  // Bounded: the catalogue is read into memory whole (1 MiB is far beyond any
  // real catalogue).
  FILE* catalogueFile = safefile::fopenRegular(msgPath, "message catalogue", 1024 * 1024);
  // The probe's one line on the application's console.
  fprintf(stderr, "[AM]: Using log file: %s (orvprobe %s)\n", logPath, ORV_PROBE_VERSION);
  if (catalogueFile == nullptr) {
    fprintf(stderr, "Error: Fail to open LogMessages\n");
    return false;
  }
  int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  FILE* fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (fp == nullptr) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "Could not create %s\n", logPath);
    fclose(catalogueFile);
    return false;
  }
  setvbuf(fp, nullptr, _IONBF, 0);
  memcpy(gLogFileName, logPath, strlen(logPath) + 1);
  gHaveName.store(true);
  {
    // Lines kept while there was no file come first, then everyone writes here.
    std::lock_guard<std::mutex> hold(gPendingLock);
    writeWhole(fd, gPending.data(), gPending.size());
    if (gPendingDropped != 0) {
      char note[128];
      int n = snprintf(note, sizeof note, "WARNING: %zu earlier log lines did not fit the start-up buffer \n",
                       gPendingDropped);
      if (n > 0) writeWhole(fd, note, static_cast<size_t>(n) < sizeof note ? static_cast<size_t>(n) : sizeof note - 1);
    }
    gPending.clear();
    gPending.shrink_to_fit();
    gPendingDropped = 0;
    gFplog.store(fp);
  }

  LogMsg* msgs = nullptr;
  int count = readCatalogue(catalogueFile, &msgs);
  fclose(catalogueFile);
  Catalogue* c = new Catalogue{count, msgs};
  Catalogue* old = gCatalogue.exchange(c);
  if (old != nullptr) {
    // Left behind by a destroy() that could not drain its writers: they may
    // still be walking it.
    while (gInFlight.load() != 0) sched_yield();
    freeCatalogue(old->msgs, old->count);
    delete old;
  }
  gInitialized.store(true);
  return true;
}

void ProbeLog::destroy() {
  std::lock_guard<std::mutex> hold(gLifecycle);
  // Switch everyone to standard output first, then wait for writers that still
  // hold the file or the table before releasing them.
  FILE* fp = gFplog.exchange(nullptr);
  Catalogue* c = gCatalogue.exchange(nullptr);
  gHaveName.store(false);
  gInitialized.store(false);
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
    // harmless at shut-down, writing to a closed stream is not.
    return;
  }
  if (fp != nullptr) fclose(fp);
  if (c != nullptr) {
    freeCatalogue(c->msgs, c->count);
    delete c;
  }
}

}  // namespace orv
