/*
 * Gives each object its own heap copy of its class name, and prefixes its log lines with that name
 * and the caller's file and line. The five variadic calls differ only in level. Each passes
 * through logAtV, which formats the caller's text, and then logAt, which builds the full line and
 * hands it to ProbeLog::_logInternal. Both check the level before formatting, so nothing is built
 * for a line that would be dropped.
 */
#include "base/orvela_base.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/probe_log.h"

namespace orv {

namespace {
// A null name stays null, so copying, assigning and freeing treat a nameless object the same way.
char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }
}  // namespace

OrvelaBase::OrvelaBase(const char* className) : clsName_(dupOrNull(className)) {}

OrvelaBase::OrvelaBase(const OrvelaBase& other) : clsName_(dupOrNull(other.clsName_)) {}

OrvelaBase& OrvelaBase::operator=(const OrvelaBase& other) {
  // Without this check, self-assignment would free the name before copying it.
  if (this != &other) {
    free(clsName_);
    clsName_ = dupOrNull(other.clsName_);
  }
  return *this;
}

OrvelaBase::~OrvelaBase() {
  free(clsName_);
  clsName_ = nullptr;
}

bool OrvelaBase::logAt(int level, const char* file, int line, const char* msg) const {
  // Higher levels are more verbose. At log level 0, a DEBUG (1) call returns here and a WARNING
  // (-1) call goes on. True is returned in both cases.
  if (level > ProbeLog::getLogLevel()) return true;  // nothing to format
  char buf[kLogLineSize];
  int n = snprintf(buf, sizeof buf, "[%s (%s@%d)] %s \n", clsName_ ? clsName_ : "NULL",
                   file ? file : "", line, msg ? msg : "");
  // snprintf returns the length it wanted to write, so 3072 or more means the line was cut to 3071
  // characters.
  if (n >= static_cast<int>(sizeof buf)) {
    // Cut: keep what fits and say so at the end of the line.
    static const char kMark[] = "...\n";
    // kMark is 5 bytes with its terminator, so bytes 3067 to 3071 become "...\n" plus the
    // terminator.
    memcpy(buf + sizeof buf - sizeof kMark, kMark, sizeof kMark);
  }
  ProbeLog::_logInternal(level, buf);
  return true;
}

bool OrvelaBase::logAtV(int level, const char* file, int line, const char* fmt, va_list args) const {
  if (level > ProbeLog::getLogLevel()) return true;  // nothing to format
  char text[kLogLineSize];
  // A null format or a failed vsnprintf still logs a prefixed line, with empty text.
  if (fmt == nullptr || vsnprintf(text, sizeof text, fmt, args) < 0) text[0] = '\0';
  return logAt(level, file, line, text);
}

// One body for the five formatted calls: each differs only in its level.
#define ORV_FORMATTED_LOG(name, level)                                       \
  bool OrvelaBase::name(const char* file, int line, const char* fmt, ...) const { \
    va_list args;                                                            \
    va_start(args, fmt);                                                     \
    bool ok = logAtV(level, file, line, fmt, args);                          \
    va_end(args);                                                            \
    return ok;                                                               \
  }
ORV_FORMATTED_LOG(_log, 0)
ORV_FORMATTED_LOG(_logInfo, 0)
ORV_FORMATTED_LOG(_logDebug, 1)
ORV_FORMATTED_LOG(_logWarn, -1)
ORV_FORMATTED_LOG(_logError, -2)
#undef ORV_FORMATTED_LOG

}  // namespace orv
