// The bootstrap file: a small key=value text file whose classes_to_trace and
// classes_not_to_trace lines extend or trim the JIT skip option.
#ifndef ORV_INSTRUMENT_BOOTSTRAP_FILE_H
#define ORV_INSTRUMENT_BOOTSTRAP_FILE_H

#include <cstddef>

namespace orv {

// Longest line read from the file (longer lines are read in pieces).
constexpr size_t kMaxBootstrapLine = 13000;

// Bootstrap-file reader: the first line whose text before the first '=' equals key
// gives the text up to the next '=' as the value (empty when no line matches).
// False when the file cannot be opened.
bool getProperty(const char* file, const char* key, char* value, size_t valueSize);
// Trims blanks and tabs at both ends in place; returns the first kept character.
char* trimStr(char* string);

}  // namespace orv

#endif  // ORV_INSTRUMENT_BOOTSTRAP_FILE_H
