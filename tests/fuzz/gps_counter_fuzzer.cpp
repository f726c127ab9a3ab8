// Correlation counter file content on arbitrary bytes: a value is accepted only
// when it is blanks, decimal digits that fit 32 bits and blanks, and the value
// written back (as the probe writes it) reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "events/gps_token_utils.h"

using namespace orv;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the reader hands it over: at most 63 bytes, cut at the first NUL.
  if (size > 63) size = 63;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  uint32_t value = 0xDEADBEEF;
  const bool ok = GPSTokenUtils::parseCounterText(text.c_str(), &value);
  if (!ok) {
    require(value == 0xDEADBEEF);  // untouched on refusal
    return 0;
  }
  size_t b = 0;
  while (b < text.size() && blank(text[b])) ++b;
  size_t e = text.size();
  while (e > b && blank(text[e - 1])) --e;
  require(e > b);
  for (size_t i = b; i < e; ++i) require(text[i] >= '0' && text[i] <= '9');
  char back[16];
  snprintf(back, sizeof back, "%u", value);
  uint32_t again = 0;
  require(GPSTokenUtils::parseCounterText(back, &again) && again == value);
  // Same number, leading zeros aside.
  std::string digits = text.substr(b, e - b);
  size_t z = digits.find_first_not_of('0');
  digits = z == std::string::npos ? "0" : digits.substr(z);
  require(digits == back);
  return 0;
}
