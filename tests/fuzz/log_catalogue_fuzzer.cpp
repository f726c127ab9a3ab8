// Message-catalogue reader on arbitrary bytes: no crash or leak, no accepted entry
// can write through an argument (%n), and keys never contain '='. Every entry
// the probe formats with arguments is formatted as its callers call it: the
// format check must have left only texts that read what those calls pass
// (AddressSanitizer and UndefinedBehaviorSanitizer watch the formatting).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/probe_log.h"

using namespace orv;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The argument lists the probe's calls pass (see ProbeLog::callSignatures()).
void formatAsCalled(const char* fmt, const char* args) {
  char buf[ProbeLog::kKeyedBufferSize];
  const std::string a = args;
  void* ptr = buf;
  if (a == "s") {
    snprintf(buf, sizeof buf, fmt, "text");
  } else if (a == "ssss") {
    snprintf(buf, sizeof buf, fmt, "a", "b", "c", "d");
  } else if (a == "LLL") {
    snprintf(buf, sizeof buf, fmt, 1LL, 2LL, 3LL);
  } else if (a == "sii") {
    snprintf(buf, sizeof buf, fmt, "cls", 4, 5);
  } else if (a == "si") {
    snprintf(buf, sizeof buf, fmt, "cls", 6);
  } else if (a == "ii") {
    snprintf(buf, sizeof buf, fmt, 7, 8);
  } else if (a == "i") {
    snprintf(buf, sizeof buf, fmt, 9u);
  } else if (a == "p") {
    snprintf(buf, sizeof buf, fmt, ptr);
  } else {
    __builtin_trap();  // a call signature this fuzzer does not know yet
  }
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
  for (int i = 0; i < n; ++i) {
    const LogKeySignature* call = ProbeLog::findCallSignature(table[i].name);
    const char* fmt = table[i].value;
    if (fmt == nullptr) continue;
    char sig[logsig::kMaxArgs + 1];
    const bool usable = ProbeLog::formatSignature(fmt, sig);
    require(usable == table[i].formattable);
    if (usable) require(strcmp(sig, table[i].sig) == 0);
    if (call == nullptr) continue;
    require(usable && ProbeLog::fitsArguments(sig, call->args));
    formatAsCalled(fmt, call->args);
  }
  ProbeLog::freeCatalogue(table, n);
  return 0;
}
