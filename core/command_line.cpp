#include "core/command_line.h"

#include <cstdio>
#include <cstring>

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
    fprintf(stderr, "orvela_argv == NULL, failed to initialize...\n");
    return false;
  }
  const Option options[] = {
      {"-Dam.home=", orvela_home, sizeof orvela_home},
      {"-Dweblogic.Domain=", nodename, sizeof nodename},
      {"-Dweblogic.Name=", appname, sizeof appname},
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
        fprintf(stderr, "[AM]: ERROR: value of %s is too long (%zu characters), ignored\n", o.prefix, n);
        o.buf[0] = '\0';
      } else {
        memcpy(o.buf, value, n + 1);
      }
    }
  }
  return true;
}

bool isSafePathComponent(const char* name) {
  return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}
