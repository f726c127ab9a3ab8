#include "core/mod_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/path_format.h"
#include "base/probe_log.h"
#include "base/safe_file.h"
#include "core/command_line.h"
#include "core/probe_mgr.h"

namespace orv {

char* gModFileName = nullptr;

bool buildModFileName(char* out, unsigned long outSize, const char* home, const char* domain,
                      const char* name) {
  bool haveHome = home != nullptr && *home != '\0';
  bool haveBoth = domain != nullptr && *domain != '\0' && name != nullptr && *name != '\0';
  if (haveHome && haveBoth) return formatPath(out, outSize, "%s/etc/%s.%s.mod", home, domain, name);
  if (haveHome) return formatPath(out, outSize, "%s/etc/am.mod", home);
  return formatPath(out, outSize, "am.mod");
}

void FindMODFile() {
  char path[4096];
  if (!buildModFileName(path, sizeof path, gOrvelaHome, gNodeName, gAppName)) {
    // The path would not fit: keep the default level, touch no file.
    ProbeLog::_logError("MOD file path too long, using probe level 2\n");
    ProbeMgr::storeProbeLevel(2);
    return;
  }
  free(gModFileName);
  gModFileName = strdup(path);

  // (the log line carries its own time and level word)
  probeLogf(ProbeLog::kInfo, "[RiraVedorozud] using modfile: '%s'", path);

  int level = 2;
  // A FIFO or device here would block or never end the JVM's start-up: only a
  // small regular file is read; anything else counts as unreadable.
  int fd = safefile::openRegular(path, "MOD file", 4096);
  if (fd >= 0) {
    char buf[64];
    long n = safefile::readAll(fd, buf, sizeof buf);
    close(fd);
    if (n > 0) {
      char* end = nullptr;
      long v = strtol(buf, &end, 10);
      if (end != buf) level = (v > 100000 || v < -100000) ? 0 : static_cast<int>(v);
    }
    // The file alone decides: a value that is no level (also after taking 1000
    // off) gives level 2, whatever level was in force before.
    int wanted = level > 1000 ? level - 1000 : level;
    if (wanted < 1 || wanted > 3) wanted = 2;
    if (wanted != ProbeMgr::getProbeLevel()) ProbeMgr::getInstance()->setProbeLevel(wanted);
  } else if (errno == ENOENT) {
    // Only a file that does not exist is created; an unreadable one is left alone.
    int wfd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (wfd < 0 || write(wfd, "2", 1) != 1) {
      probeLogf(ProbeLog::kWarning, "[RiraVedorozud] Failed to write modfile %s.", path);
    }
    if (wfd >= 0) close(wfd);
    if (ProbeMgr::getProbeLevel() != 2) ProbeMgr::getInstance()->setProbeLevel(2);
  } else if (ProbeMgr::getProbeLevel() != 2) {
    ProbeMgr::getInstance()->setProbeLevel(2);
  }
  if (ProbeMgr::getProbeLevel() < 1 || ProbeMgr::getProbeLevel() > 3) ProbeMgr::storeProbeLevel(2);
  char levelLine[64];
  snprintf(levelLine, sizeof levelLine, "Using probe level %d\n", ProbeMgr::getProbeLevel());
  ProbeLog::_logInfo(levelLine);
}

}  // namespace orv
