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

#include "base/line_reader.h"
#include "base/path_format.h"
#include "base/probe_version.h"
#include "core/command_line.h"
#include "core/probe_mgr.h"

namespace {

struct Catalogue {
  int count;
  LogMsg* msgs;
};

std::atomic<int> g_logLevel{0};
std::atomic<FILE*> g_fplog{nullptr};
std::atomic<Catalogue*> g_catalogue{nullptr};
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_haveName{false};
// Threads currently using the file or the catalogue; destroy() waits for them.
std::atomic<int> g_inFlight{0};
std::mutex g_lifecycle;  // serialises initialize() and destroy()
std::atomic<bool> g_consoleFallback{true};
// Lines written while no log file was open and the console fallback is off.
// (never destroyed: threads of the JVM may log while the process exits)
std::mutex g_pendingLock;
std::string& g_pending = *new std::string;
size_t g_pendingDropped = 0;
char g_logFileName[PATH_MAX];

class InFlight {
 public:
  InFlight() { g_inFlight.fetch_add(1); }
  ~InFlight() { g_inFlight.fetch_sub(1); }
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

const char* lookup(const Catalogue* c, const char* key) {
  if (c == nullptr || key == nullptr) return nullptr;
  for (int i = 0; i < c->count; ++i) {
    if (c->msgs[i].name != nullptr && strcmp(c->msgs[i].name, key) == 0) return c->msgs[i].value;
  }
  return nullptr;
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
  if (level > g_logLevel.load(std::memory_order_relaxed)) return;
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
  FILE* fp = g_fplog.load();
  if (fp == nullptr && !g_consoleFallback.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    fp = g_fplog.load();  // the file may have opened meanwhile
    if (fp == nullptr) {
      if (g_pending.size() + len <= ProbeLog::kPendingLimit) {
        g_pending.append(line, len);
      } else {
        ++g_pendingDropped;
      }
      return;
    }
  }
  writeWhole(fp != nullptr ? fileno(fp) : STDOUT_FILENO, line, len);
}

void ProbeLog::setConsoleFallback(bool on) { g_consoleFallback.store(on); }

void ProbeLog::_logV(int level, const char* key, ...) {
  if (level > g_logLevel.load(std::memory_order_relaxed) || key == nullptr) return;
  InFlight guard;
  const char* fmt = lookup(g_catalogue.load(), key);
  if (fmt == nullptr) return;
  char buf[kKeyedBufferSize];
  va_list args;
  va_start(args, key);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof buf) markCut(buf, sizeof buf);
  _logInternal(level, buf);
}

void ProbeLog::_logLiteral(int level, const char* key) {
  if (level > g_logLevel.load(std::memory_order_relaxed) || key == nullptr) return;
  InFlight guard;
  const char* text = lookup(g_catalogue.load(), key);
  if (text != nullptr) _logInternal(level, text);
}

void ProbeLog::setLogLevel(int level) {
  char set[64];
  snprintf(set, sizeof set, "Setting Log Level: %d", level);
  _logInternal(0, set);
  if (level >= -2 && level <= 2) {
    g_logLevel.store(level, std::memory_order_relaxed);
    return;
  }
  char msg[128];
  snprintf(msg, sizeof msg, "Incorrect log level given: %d using the existing loglevel: %d ", level,
           g_logLevel.load(std::memory_order_relaxed));
  _logInternal(-2, msg);
}

int ProbeLog::getLogLevel() { return g_logLevel.load(std::memory_order_relaxed); }

const char* ProbeLog::getLogFileName() { return g_haveName.load() ? g_logFileName : nullptr; }

bool ProbeLog::isInitialized() { return g_initialized.load(); }

const char* ProbeLog::findFormat(const char* key) {
  InFlight guard;
  return lookup(g_catalogue.load(), key);
}

int ProbeLog::getNumLogMsg() {
  InFlight guard;
  Catalogue* c = g_catalogue.load();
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
    char msg[256];
    if (tooLong) {
      snprintf(msg, sizeof msg, "LogMessages line %ld is longer than %zu characters; ignored", lineNo,
               kMaxCatalogueLine);
      _logError(msg);
      continue;
    }
    char* eq = strchr(line, '=');
    const char* fmt = eq != nullptr ? eq + 1 : nullptr;
    if (eq != nullptr) {
      *eq = '\0';
    } else {
      line[strcspn(line, "\r\n")] = '\0';  // a key alone keeps no line end
    }
    if (fmt != nullptr && !isAcceptableFormat(fmt)) {
      snprintf(msg, sizeof msg, "LogMessages entry %.64s (line %ld) uses %%n; ignored", line, lineNo);
      _logError(msg);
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
    size_t keyLen = strlen(line);
    msgs[count].name = new char[keyLen + 1];
    memcpy(msgs[count].name, line, keyLen + 1);
    if (fmt != nullptr) {
      size_t fmtLen = strlen(fmt);
      msgs[count].value = new char[fmtLen + 1];
      memcpy(msgs[count].value, fmt, fmtLen + 1);
    } else {
      msgs[count].value = nullptr;
    }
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
  if (g_initialized.load()) return;
  initialize(ProbeMgr::getOrvelaHome(), ProbeMgr::getNodeName(), ProbeMgr::getAppServerName());
}

bool ProbeLog::initialize(const char* home, const char* node, const char* server) {
  std::lock_guard<std::mutex> hold(g_lifecycle);
  if (g_initialized.load()) return g_fplog.load() != nullptr;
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

  FILE* catalogueFile = fopen(msgPath, "re");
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
  memcpy(g_logFileName, logPath, strlen(logPath) + 1);
  g_haveName.store(true);
  {
    // Lines kept while there was no file come first, then everyone writes here.
    std::lock_guard<std::mutex> hold(g_pendingLock);
    writeWhole(fd, g_pending.data(), g_pending.size());
    if (g_pendingDropped != 0) {
      char note[128];
      int n = snprintf(note, sizeof note, "WARNING: %zu earlier log lines did not fit the start-up buffer \n",
                       g_pendingDropped);
      if (n > 0) writeWhole(fd, note, static_cast<size_t>(n) < sizeof note ? static_cast<size_t>(n) : sizeof note - 1);
    }
    g_pending.clear();
    g_pending.shrink_to_fit();
    g_pendingDropped = 0;
    g_fplog.store(fp);
  }

  LogMsg* msgs = nullptr;
  int count = readCatalogue(catalogueFile, &msgs);
  fclose(catalogueFile);
  Catalogue* c = new Catalogue{count, msgs};
  Catalogue* old = g_catalogue.exchange(c);
  if (old != nullptr) {
    // Left behind by a destroy() that could not drain its writers: they may
    // still be walking it.
    while (g_inFlight.load() != 0) sched_yield();
    freeCatalogue(old->msgs, old->count);
    delete old;
  }
  g_initialized.store(true);
  return true;
}

void ProbeLog::destroy() {
  std::lock_guard<std::mutex> hold(g_lifecycle);
  // Switch everyone to standard output first, then wait for writers that still
  // hold the file or the table before releasing them.
  FILE* fp = g_fplog.exchange(nullptr);
  Catalogue* c = g_catalogue.exchange(nullptr);
  g_haveName.store(false);
  g_initialized.store(false);
  bool drained = false;
  for (int spins = 0; spins < 200000; ++spins) {
    if (g_inFlight.load() == 0) {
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
