// Thread-dump text parser on arbitrary bytes: the JVM's standard output holds
// whatever the application printed around the dump. No crash, no read outside
// the input, at most `depth` frames, and every frame is a "Class.method" split
// of an "at " line of the section of the thread asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/thread_dump.h"

using namespace orv;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the depth and the thread asked for.
  if (size < 3) return 0;
  const int depth = data[0] % 40;
  const long tid = data[1] == 0 ? -1 : static_cast<long>(data[1]);
  data += 2;
  size -= 2;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  std::vector<DumpFrame> frames;
  const int n = parseThreadDump(f, tid, depth, frames);
  fclose(f);
  require(n >= 0 && n == static_cast<int>(frames.size()));
  require(n <= (depth > 0 ? depth : 0));
  for (const DumpFrame& fr : frames) {
    require(fr.className.find('(') == std::string::npos);
    require(fr.methodName.find('.') == std::string::npos);
    require(fr.methodName.find('(') == std::string::npos);
  }

  // The header recogniser on every line on its own.
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    long nid = threadNidOf(line.c_str());
    require(nid == -1 || nid >= 0);
    start = end + 1;
  }
  return 0;
}
