#include "base/probe_identity.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kNameSize = 256;

char g_home[kNameSize] = "";
char g_node[kNameSize] = "";
char g_server[kNameSize] = "";

void copyName(char* dst, const char* src) {
  if (src == nullptr || strlen(src) >= kNameSize) {
    dst[0] = '\0';
    return;
  }
  snprintf(dst, kNameSize, "%s", src);
}

}  // namespace

void ProbeIdentity::set(const char* home, const char* node, const char* server) {
  copyName(g_home, home);
  copyName(g_node, node);
  copyName(g_server, server);
}

const char* ProbeIdentity::home() { return g_home; }
const char* ProbeIdentity::node() { return g_node; }
const char* ProbeIdentity::server() { return g_server; }
