#include "events/wire_buffer.h"

#include <new>

namespace orv {

char* boundedCopyBytes(const char* data, size_t len, size_t maxBytes) {
  if (!data) return nullptr;
  if (maxBytes > wire::kMaxWireText) maxBytes = wire::kMaxWireText;
  size_t n = wire::utf8BoundedLength(data, len, maxBytes);
  char* copy = new (std::nothrow) char[n + 1];
  if (!copy) return nullptr;
  if (n) memcpy(copy, data, n);
  copy[n] = '\0';
  return copy;
}

char* boundedCopy(const char* s, size_t maxBytes) {
  if (!s) return nullptr;
  if (maxBytes > wire::kMaxWireText) maxBytes = wire::kMaxWireText;
  // Look no further than one byte past the bound: enough to know whether to cut.
  size_t len = strnlen(s, maxBytes + 1);
  return boundedCopyBytes(s, len, maxBytes);
}

char* boundInPlace(char* s) {
  if (!s) return nullptr;
  size_t len = strnlen(s, wire::kMaxWireText + 1);
  size_t n = wire::utf8BoundedLength(s, len);
  s[n] = '\0';
  return s;
}

}  // namespace orv
