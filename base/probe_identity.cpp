/*
 * Holds the installation directory and the node and server names in fixed static buffers. set
 * fills them and the accessors return them; before set runs, each reads as empty.
 */
#include "base/probe_identity.h"

#include <cstdio>
#include <cstring>

namespace orv {

namespace {

constexpr size_t kNameSize = 256;

char gHome[kNameSize] = "";
char gNode[kNameSize] = "";
char gServer[kNameSize] = "";

void copyName(char* dst, const char* src) {
  // A name of 256 or more characters leaves no room for the terminator, so it is stored empty
  // rather than cut.
  if (src == nullptr || strlen(src) >= kNameSize) {
    dst[0] = '\0';
    return;
  }
  snprintf(dst, kNameSize, "%s", src);
}

}  // namespace

void ProbeIdentity::set(const char* home, const char* node, const char* server) {
  copyName(gHome, home);
  copyName(gNode, node);
  copyName(gServer, server);
}

const char* ProbeIdentity::home() { return gHome; }
const char* ProbeIdentity::node() { return gNode; }
const char* ProbeIdentity::server() { return gServer; }

}  // namespace orv
