// The jar central-directory reader on any bytes taken as a whole archive file:
// every read it asks for must lie inside the file, and every name it reports
// must lie inside the data it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "instrument/jit_options.h"
#include "instrument/zip_reader.h"

using namespace orv;

namespace {

struct File {
  const uint8_t* data;
  size_t size;
};

bool readAt(void* ctx, uint64_t offset, void* buffer, size_t n) {
  const File* f = static_cast<const File*>(ctx);
  if (offset > f->size || n > f->size - offset) abort();
  memcpy(buffer, f->data + offset, n);
  return true;
}

void onName(void* ctx, const char* name, size_t length) {
  StringList* list = static_cast<StringList*>(ctx);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return;
  memcpy(copy, name, length);
  copy[length] = '\0';
  addCompressedStringToList(list, copy);
  free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  File f{data, size};
  StringList list;
  if (!initStringList(&list, 64)) return 0;
  constructJITCompileList();
  forEachJarEntry(size, readAt, &f, onName, &list);
  freeStringList(&list);
  deleteJITCompileList();
  return 0;
}
