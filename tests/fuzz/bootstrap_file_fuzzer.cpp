// The bootstrap file reader and the skip-option edit on arbitrary bytes: the
// file's two keys are read, added to and removed from a trace-list option as
// the probe does at start-up. No crash, no hang (a token that never moves the
// search on would loop), the option never grows from removals.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "instrument/bootstrap_file.h"
#include "instrument/jit_options.h"

using namespace orv;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
char gPath[] = "/tmp/orv_bootstrap_fuzz_XXXXXX";
int gFd = -1;
constexpr size_t kValue = 13001;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFd = mkstemp(gPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gFd < 0) return 0;
  if (ftruncate(gFd, 0) != 0 || pwrite(gFd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static char toTrace[kValue];
  static char notToTrace[kValue];
  if (!getProperty(gPath, "classes_to_trace", toTrace, sizeof toTrace)) return 0;
  require(strlen(toTrace) < sizeof toTrace);
  require(getProperty(gPath, "classes_not_to_trace", notToTrace, sizeof notToTrace));
  require(strlen(notToTrace) < sizeof notToTrace);

  char* option = static_cast<char*>(malloc(64));
  if (option == nullptr) return 0;
  strcpy(option, "SKIP{com/acme/*}{*}{}{*}{x}");
  char* added = nullptr;
  getSkipOption(toTrace, &added, option, false);
  if (added != nullptr && added[0] != '\0') {
    size_t a = strlen(option), b = strlen(added);
    char* joined = static_cast<char*>(realloc(option, a + b + 1));
    if (joined != nullptr) {
      memcpy(joined + a, added, b + 1);
      option = joined;
    }
  }
  free(added);
  const size_t before = strlen(option);
  char* ignored = nullptr;
  getSkipOption(notToTrace, &ignored, option, true);
  free(ignored);
  require(strlen(option) <= before);
  free(option);
  return 0;
}
