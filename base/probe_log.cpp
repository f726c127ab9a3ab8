// Bootstrap version: writes every line to standard output. The full log (file,
// catalogue, keyed messages) replaces this.
#include "base/probe_log.h"

#include <cstdio>
#include <unistd.h>

namespace {
int g_level = 0;
}

void ProbeLog::initialize() {}
void ProbeLog::destroy() {}
void ProbeLog::_log(const char* msg) { _logInternal(0, msg); }
void ProbeLog::_logInfo(const char* msg) { _logInternal(0, msg); }
void ProbeLog::_logDebug(const char* msg) { _logInternal(1, msg); }
void ProbeLog::_logWarn(const char* msg) { _logInternal(-1, msg); }
void ProbeLog::_logError(const char* msg) { _logInternal(-2, msg); }
void ProbeLog::_logInternal(int level, const char* msg) {
  if (level > g_level || msg == nullptr) return;
  fputs(msg, stdout);
}
void ProbeLog::_logV(int, const char*, ...) {}
void ProbeLog::_logLiteral(int, const char*) {}
void ProbeLog::setLogLevel(int level) {
  if (level >= -2 && level <= 2) g_level = level;
}
int ProbeLog::getLogLevel() { return g_level; }
const char* ProbeLog::getLogFileName() { return nullptr; }
