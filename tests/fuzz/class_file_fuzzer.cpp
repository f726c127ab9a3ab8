// Class bytes are read before the JVM verifies them: every input must either be
// passed on unchanged or rewritten into a class that parses again, and nothing
// may be read outside the input. An extra configured entry with a one-letter
// class name lets mutated inputs reach the rewrite itself (see the seed corpus).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "instrument/class_file_reader.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"

using namespace orv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Corrupt classes are logged (to standard output before the log is opened);
  // keep the fuzzer's output readable.
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  initConfig();
  // One extra entry whose class and descriptor are short, so mutations find it.
  char extra[] = "com.vor.vurivu.vovi.jvmpi.classLoader=A:A:d:(LS;[BII)LC;:0:1:2:3:4\n";
  parseConfig(extra);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: any read past the end is caught by the sanitizer.
  unsigned char* copy = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  if (copy == nullptr) return 0;
  if (size > 0) memcpy(copy, data, size);
  clearInstrumentedMarks();
  DefineRewriteResult r = rewriteClassBytes(copy, size, true, true);
  if (r.newClass != nullptr) {
    ClassFileView view;
    if (parseClassFile(r.newClass->classData, static_cast<size_t>(r.newClass->classDataLen), &view) !=
        ClassParseStatus::Ok) {
      abort();  // the rewrite handed out a class it cannot read back
    }
    releaseClassFileView(&view);
    freeClassData(r.newClass);
  }
  // The descriptor parser on the same bytes.
  char* letters = parseDescriptor(reinterpret_cast<const char*>(copy), size);
  free(letters);
  free(copy);
  return 0;
}
