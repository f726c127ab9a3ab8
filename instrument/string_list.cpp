/*
 * Keeps malloc-owned copies of C strings in a fixed-capacity array. Init sizes the array, add
 * copies strings in until it is full, and sort orders them by strcmp. uniqueStringList then moves
 * the sorted contents into a second list, dropping adjacent duplicates and a trailing ".class",
 * and frees the first list.
 */
#include "instrument/string_list.h"

#include <cstdlib>
#include <cstring>

namespace orv {

bool hasSuffix(const char* s, const char* suffix) {
  const size_t n = strlen(s);
  const size_t m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// The fields are reset before any check, so a failed init still leaves a list that freeStringList
// accepts and that addStringToList refuses.
bool initStringList(StringList* list, int size) {
  list->count = 0;
  list->capacity = 0;
  list->list = nullptr;
  if (size <= 0) return false;
  list->list = static_cast<char**>(calloc(static_cast<size_t>(size), sizeof(char*)));
  if (list->list == nullptr) return false;
  list->capacity = size;
  return true;
}

void freeStringList(StringList* list) {
  if (list->list != nullptr) {
    for (int i = 0; i < list->count; ++i) free(list->list[i]);
    free(list->list);
  }
  list->list = nullptr;
  list->count = 0;
  list->capacity = 0;
}

bool addStringToList(StringList* list, const char* string) {
  if (list->list == nullptr || list->count >= list->capacity || string == nullptr) return false;
  char* copy = strdup(string);
  if (copy == nullptr) return false;
  list->list[list->count++] = copy;
  return true;
}

void sortStringList(StringList* list) {
  if (list->list == nullptr || list->count < 2) return;
  qsort(list->list, static_cast<size_t>(list->count), sizeof(char*), [](const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
  });
}

char* removeClassSuffix(char* name) {
  // The 6 is the length of ".class", so "Foo.class" becomes "Foo".
  if (name != nullptr && hasSuffix(name, ".class")) name[strlen(name) - 6] = '\0';
  return name;
}

// Only neighbours are compared, so duplicates are dropped only when the input is sorted. The
// strings of in are cut in place, a full out ends the copy while still returning true, and in is
// always freed.
bool uniqueStringList(StringList* in, StringList* out) {
  bool ok = true;
  const char* last = nullptr;
  for (int i = 0; i < in->count; ++i) {
    char* value = removeClassSuffix(in->list[i]);
    if (last != nullptr && strcmp(last, value) == 0) continue;
    if (out->count >= out->capacity) break;
    if (!addStringToList(out, value)) {
      ok = false;
      break;
    }
    last = out->list[out->count - 1];
  }
  freeStringList(in);
  return ok;
}

}  // namespace orv
