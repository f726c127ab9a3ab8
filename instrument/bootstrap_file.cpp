/*
 * Looks up single values in the bootstrap file by key and trims blanks from texts in place.
 * getProperty reads the file line by line, compares the text before the first '=' with the key,
 * and copies at most valueSize-1 value bytes into the caller's buffer, which stays terminated
 * whenever valueSize is nonzero.
 */
#include "instrument/bootstrap_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/safe_file.h"

namespace orv {

char* trimStr(char* string) {
  if (string == nullptr) return string;
  while (*string == ' ' || *string == '\t') ++string;
  size_t n = strlen(string);
  while (n > 0 && (string[n - 1] == ' ' || string[n - 1] == '\t')) string[--n] = '\0';
  return string;
}

bool getProperty(const char* file, const char* key, char* value, size_t valueSize) {
  if (valueSize > 0) value[0] = '\0';
  if (file == nullptr || key == nullptr) return false;
  FILE* fp = safefile::fopenRegular(file, "bootstrap file");
  if (fp == nullptr) return false;
  // Two bytes beyond the longest line hold its newline and the terminator fgets writes.
  char* line = static_cast<char*>(malloc(kMaxBootstrapLine + 2));
  if (line == nullptr) {
    fclose(fp);
    return false;
  }
  const size_t keyLength = strlen(key);
  while (fgets(line, static_cast<int>(kMaxBootstrapLine + 2), fp) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    const char* eq = strchr(line, '=');
    const size_t head = eq != nullptr ? static_cast<size_t>(eq - line) : strlen(line);
    if (head != keyLength || memcmp(line, key, keyLength) != 0) continue;
    if (eq != nullptr && valueSize > 0) {
      const char* v = eq + 1;
      const size_t n = strcspn(v, "=");
      const size_t keep = n < valueSize - 1 ? n : valueSize - 1;
      memcpy(value, v, keep);
      value[keep] = '\0';
    }
    break;
  }
  free(line);
  fclose(fp);
  // True whenever the file opened, matched or not; with no matching line the value is left empty.
  return true;
}

}  // namespace orv
