// A bounded list of owned C strings, as the trace-list scan and the JIT option
// builder keep their class and package patterns.
#ifndef ORV_INSTRUMENT_STRING_LIST_H
#define ORV_INSTRUMENT_STRING_LIST_H

namespace orv {

// A bounded list of owned strings (malloc).
struct StringList {
  char** list;
  int count;
  int capacity;
};

bool initStringList(StringList* list, int size);
void freeStringList(StringList* list);
bool addStringToList(StringList* list, const char* string);
void sortStringList(StringList* list);
// Appends every distinct value of the sorted input, ".class" cut, to out (within
// its capacity); empties the input.
bool uniqueStringList(StringList* in, StringList* out);
// Cuts a trailing ".class" in place; returns name.
char* removeClassSuffix(char* name);

// True when s ends with suffix.
bool hasSuffix(const char* s, const char* suffix);

}  // namespace orv

#endif  // ORV_INSTRUMENT_STRING_LIST_H
