#include "base/orvela_base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/probe_log.h"

namespace {
char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }
}  // namespace

OrvelaBase::OrvelaBase(const char* className) : clsName_(dupOrNull(className)) {}

OrvelaBase::OrvelaBase(const OrvelaBase& other) : clsName_(dupOrNull(other.clsName_)) {}

OrvelaBase& OrvelaBase::operator=(const OrvelaBase& other) {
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
  if (level > ProbeLog::getLogLevel()) return true;  // nothing to format
  char buf[kLogLineSize];
  int n = snprintf(buf, sizeof buf, "[%s (%s@%d)] %s \n", clsName_ ? clsName_ : "NULL",
                   file ? file : "", line, msg ? msg : "");
  if (n >= static_cast<int>(sizeof buf)) {
    // Cut: keep what fits and say so at the end of the line.
    static const char kMark[] = "...\n";
    memcpy(buf + sizeof buf - sizeof kMark, kMark, sizeof kMark);
  }
  ProbeLog::_logInternal(level, buf);
  return true;
}

bool OrvelaBase::_log(const char* file, int line, const char* msg) const { return logAt(0, file, line, msg); }
bool OrvelaBase::_logInfo(const char* file, int line, const char* msg) const { return logAt(0, file, line, msg); }
bool OrvelaBase::_logDebug(const char* file, int line, const char* msg) const { return logAt(1, file, line, msg); }
bool OrvelaBase::_logWarn(const char* file, int line, const char* msg) const { return logAt(-1, file, line, msg); }
bool OrvelaBase::_logError(const char* file, int line, const char* msg) const { return logAt(-2, file, line, msg); }
