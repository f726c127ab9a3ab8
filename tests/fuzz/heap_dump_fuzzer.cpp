// Arbitrary bytes as a level-2 heap dump: the reader must stop at the end of the
// dump (or at a record it cannot size) without reading past it, and the summary
// must always be a well-formed text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/heap_dump.h"

using namespace orv;

namespace {

// Class data derived from the class id: some classes have none, the others have
// a few interfaces and statics of varying types (some unknown).
bool classData(jobjectID id, ClassLoadRecord& rec) {
  uintptr_t v = reinterpret_cast<uintptr_t>(id);
  if (v % 5 == 4) return false;
  std::snprintf(rec.class_name, sizeof rec.class_name, "C%u", static_cast<unsigned>(v % 11));
  rec.num_interfaces = static_cast<int>(v % 3);
  rec.num_static_fields = static_cast<int>((v >> 3) % 4);
  rec.static_types = new unsigned char[4];
  for (int i = 0; i < 4; ++i) rec.static_types[i] = static_cast<unsigned char>((v >> (8 + 4 * i)) % 13);
  rec.class_id = id;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeapSnapshot snap(classData);
  const char* begin = reinterpret_cast<const char*>(data);
  snap.read(begin, begin + size);
  const HeapCounters& c = snap.counters();
  if (c.TotalObjectCount != c.InstanceCount + c.ObjectArrayCount + c.PrimitiveArrayCount) std::abort();
  if (snap.classCount() > kClassTableCapacity) std::abort();
  snap.sortClassTable();
  char* text = snap.createClassSummaryString();
  if (text != nullptr) {
    size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::abort();
    std::free(text);
  }
  return 0;
}
