/*
 * Fills the identity buffers from the JVM's command line by matching each argument against a table
 * of option prefixes, each tied to the buffer it fills. The probe's own node and server names go
 * to local buffers first. They are copied over the vendor values only after every argument has
 * been seen, so argument order cannot let a vendor option override them.
 */
#include "core/command_line.h"

#include <cstdio>
#include <cstring>

#include "base/log_printf.h"

namespace orv {

char gOrvelaHome[1024];
char gNodeName[1024];
char gAppName[1024];
char gProfileName[1024];
char gOrvelaExtDirs[2000];

namespace {

struct Option {
  const char* prefix;
  char* buf;
  size_t size;
};

}  // namespace

bool scanCommandLine(char** argv, int argc) {
  // Emptied first, so a failed call, or one that finds no option, leaves every buffer empty rather
  // than holding a value from an earlier call.
  gOrvelaHome[0] = gNodeName[0] = gAppName[0] = gProfileName[0] = gOrvelaExtDirs[0] = '\0';
  if (argv == nullptr || argc <= 0) {
    probeLogf(ProbeLog::kError, "orvela_argv == NULL, failed to initialize...");
    return false;
  }
  // The probe's own names, kept apart so that they win whatever their position.
  char ownNode[sizeof gNodeName] = "";
  char ownServer[sizeof gAppName] = "";
  const Option options[] = {
      {"-Dam.home=", gOrvelaHome, sizeof gOrvelaHome},
      {"-Dweblogic.Domain=", gNodeName, sizeof gNodeName},
      {"-Dweblogic.Name=", gAppName, sizeof gAppName},
      {"-Dam.nodename=", ownNode, sizeof ownNode},
      {"-Dam.appserver=", ownServer, sizeof ownServer},
      {"-Dam.ext.dirs=", gOrvelaExtDirs, sizeof gOrvelaExtDirs},
  };
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    for (const Option& o : options) {
      size_t plen = strlen(o.prefix);
      if (strncmp(arg, o.prefix, plen) != 0) continue;
      const char* value = arg + plen;
      size_t n = strlen(value);
      // A value of n characters needs n+1 bytes with its terminator: into 1024 bytes, 1023
      // characters fit and 1024 are refused. A refused later occurrence also clears a value an
      // earlier one stored.
      if (n >= o.size) {
        probeLogf(ProbeLog::kError, "value of %s is too long (%zu characters), ignored", o.prefix, n);
        o.buf[0] = '\0';
      } else {
        memcpy(o.buf, value, n + 1);
      }
    }
  }
  // Copying only a non-empty own value keeps the vendor option as the fallback.
  if (ownNode[0] != '\0') memcpy(gNodeName, ownNode, sizeof ownNode);
  if (ownServer[0] != '\0') memcpy(gAppName, ownServer, sizeof ownServer);
  return true;
}

}  // namespace orv
