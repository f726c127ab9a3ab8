// Reading text files line by line with a fixed bound per line, for the small
// configuration files (message catalogue, property files).
#ifndef ORV_BASE_LINE_READER_H
#define ORV_BASE_LINE_READER_H

#include <cstddef>
#include <cstdio>

namespace orv {

// Reads one line (its '\n' included when present) into buf, NUL-terminated.
// Returns the number of bytes stored, or -1 at end of file with nothing read.
// A line whose text (line end not counted) has more than size - 1 bytes sets
// *tooLong; its first size - 1 bytes are kept and the rest of the line is
// consumed and dropped.
long readBoundedLine(FILE* f, char* buf, size_t size, bool* tooLong);

}  // namespace orv

#endif  // ORV_BASE_LINE_READER_H
