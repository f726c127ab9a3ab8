// Property-file parser on arbitrary bytes: no crash or leak, every pair it
// accepts obeys the file rules (non-empty key, no '=' in key or value, no blank
// or control byte at either end), and every number setting reads as a value of
// its range or as the default passed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/property_mgr.h"
#include "base/settings.h"

using namespace orv;

namespace {

// Only ASCII blanks and control bytes are trimmed: bytes of 128 and above (UTF-8)
// stay part of a key or value.
bool isTrimmedByte(char c) { return static_cast<unsigned char>(c) <= 32; }

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void checkPiece(const char* s, bool mayBeEmpty) {
  size_t len = strlen(s);
  require(mayBeEmpty || len > 0);
  require(strchr(s, '=') == nullptr);
  if (len > 0) require(!isTrimmedByte(s[0]) && !isTrimmedByte(s[len - 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The whole buffer as a file.
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  PropertyMgr pm;
  int stored = pm.loadFromStream(f);
  fclose(f);
  require(stored >= pm.size() && pm.size() >= 0);
  for (int i = 0; i < PropertyMgr::numKnownKeys_; ++i) {
    pm.getIntProperty(PropertyMgr::knownKeys_[i], 1);
    pm.getLongProperty(PropertyMgr::knownKeys_[i], 1L);
    pm.getFloatProperty(PropertyMgr::knownKeys_[i], 1.0);
  }
  size_t count = 0;
  const settings::Setting* all = settings::all(&count);
  for (size_t i = 0; i < count; ++i) {
    const settings::Setting& s = all[i];
    if (s.kind != settings::Kind::Number) continue;
    const long v = pm.getLongProperty(s.key, -77777);
    require(v == -77777 || settings::inRange(s, v));
  }

  // Each line on its own through the splitting step.
  static char line[PropertyMgr::kMaxLine + 1];
  size_t start = 0;
  while (start < size) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + start, '\n', size - start));
    size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : size;
    size_t len = end - start;
    if (len <= PropertyMgr::kMaxLine) {
      memcpy(line, data + start, len);
      line[len] = '\0';
      char* key = nullptr;
      char* value = nullptr;
      if (PropertyMgr::splitLine(line, &key, &value)) {
        checkPiece(key, false);
        checkPiece(value, true);
        require(pm.getProperty(key) != nullptr);  // the file load stored it too
      }
    }
    start = end + 1;
  }
  return 0;
}
