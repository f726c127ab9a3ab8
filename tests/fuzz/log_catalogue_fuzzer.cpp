// Message-catalogue reader on arbitrary bytes: no crash or leak, no accepted entry
// can write through an argument (%n), and keys never contain '='.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/probe_log.h"

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  LogMsg* table = nullptr;
  int n = ProbeLog::readCatalogue(f, &table);
  fclose(f);
  require(n >= 0);
  require((n == 0) == (table == nullptr));
  for (int i = 0; i < n; ++i) {
    require(table[i].name != nullptr);
    require(strchr(table[i].name, '=') == nullptr);
    require(table[i].name[0] != '#');  // a "#" line ends the catalogue
    if (table[i].value != nullptr) {
      require(ProbeLog::isAcceptableFormat(table[i].value));
      require(strlen(table[i].value) <= ProbeLog::kMaxCatalogueLine);
    }
  }
  ProbeLog::freeCatalogue(table, n);
  return 0;
}
