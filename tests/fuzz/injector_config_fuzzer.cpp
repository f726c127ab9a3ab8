// The injector properties text: escape conversion then the parser, on any bytes.
// Every accepted define-method entry must hold its nine fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "instrument/injector_config.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\0') text[i] = ' ';  // as the file reader does
  }
  text[size] = '\0';
  initConfig();
  if (convert8859_1ToUTF8(text)) parseConfig(text);
  for (int i = 0; i < gInjectorConfig.classLoaderMethodCount; ++i) {
    const DefineClassMethod& m = gInjectorConfig.classLoaderMethods[i];
    if (m.fromClassName == nullptr || m.methodDescriptor == nullptr ||
        strlen(m.fromClassName) != m.fromClassNameLength) {
      abort();
    }
  }
  if (gInjectorConfig.dumpPath != nullptr) {
    const size_t n = strlen(gInjectorConfig.dumpPath);
    if (n > 0 && gInjectorConfig.dumpPath[n - 1] != '/' && gInjectorConfig.dumpPath[n - 1] != '\\') abort();
  }
  freeConfig();
  free(text);
  return 0;
}
