#include "core/command_line.h"

#include <cstdio>
#include <cstring>

#include "base/log_printf.h"

char orvela_home[1024];
char nodename[1024];
char appname[1024];
char profilename[1024];
char orvelaextdirs[2000];

namespace {

struct Option {
  const char* prefix;
  char* buf;
  size_t size;
};

}  // namespace

bool scanCommandLine(char** argv, int argc) {
  orvela_home[0] = nodename[0] = appname[0] = profilename[0] = orvelaextdirs[0] = '\0';
  if (argv == nullptr || argc <= 0) {
    probeLogf(ProbeLog::kError, "orvela_argv == NULL, failed to initialize...");
    return false;
  }
  // The probe's own names, kept apart so that they win whatever their position.
  char ownNode[sizeof nodename] = "";
  char ownServer[sizeof appname] = "";
  const Option options[] = {
      {"-Dam.home=", orvela_home, sizeof orvela_home},
      {"-Dweblogic.Domain=", nodename, sizeof nodename},
      {"-Dweblogic.Name=", appname, sizeof appname},
      {"-Dam.nodename=", ownNode, sizeof ownNode},
      {"-Dam.appserver=", ownServer, sizeof ownServer},
      {"-Dam.ext.dirs=", orvelaextdirs, sizeof orvelaextdirs},
  };
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    for (const Option& o : options) {
      size_t plen = strlen(o.prefix);
      if (strncmp(arg, o.prefix, plen) != 0) continue;
      const char* value = arg + plen;
      size_t n = strlen(value);
      if (n >= o.size) {
        probeLogf(ProbeLog::kError, "value of %s is too long (%zu characters), ignored", o.prefix, n);
        o.buf[0] = '\0';
      } else {
        memcpy(o.buf, value, n + 1);
      }
    }
  }
  if (ownNode[0] != '\0') memcpy(nodename, ownNode, sizeof ownNode);
  if (ownServer[0] != '\0') memcpy(appname, ownServer, sizeof ownServer);
  return true;
}
