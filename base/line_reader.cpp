/*
 * Reads one line with getc, storing at most size - 1 bytes so the terminating NUL always fits.
 */
#include "base/line_reader.h"

namespace orv {

long readBoundedLine(FILE* f, char* buf, size_t size, bool* tooLong) {
  if (tooLong != nullptr) *tooLong = false;
  if (f == nullptr || buf == nullptr || size == 0) return -1;
  size_t n = 0;
  bool any = false;
  int c;
  while ((c = getc(f)) != EOF) {
    any = true;
    // With size 4, the line abcd plus newline stores abc and returns 3; the d sets *tooLong and
    // the newline is dropped.
    if (n + 1 < size) {
      buf[n++] = static_cast<char>(c);
    } else if (c != '\n' && tooLong != nullptr) {
      *tooLong = true;  // a dropped line end alone does not count
    }
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (!any) return -1;
  return static_cast<long>(n);
}

}  // namespace orv
