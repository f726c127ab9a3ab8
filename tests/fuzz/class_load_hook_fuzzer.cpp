// The class-load hook entry on arbitrary class bytes, as the JVM hands them in:
// the version gate, the inspection and both routes (a stand-in instrumenter
// for the Java callback). The JVM's buffer is never written, a class outside
// versions 45-47 and 48.0 always passes unchanged, and a replacement is a
// buffer of its own from the event's allocator with a positive length.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "instrument/class_load_hook.h"
#include "instrument/injector_config.h"
#include "platform/jvmpi.h"

using namespace orv;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

size_t gAllocated = 0;

void* countingMalloc(unsigned int size) {
  ++gAllocated;
  return malloc(size > 0 ? size : 1);
}

// Hands back a copy of the class for names of odd length, nothing otherwise.
unsigned char* standIn(JNIEnv*, const unsigned char* data, int length, const char* dottedName, int* newLength) {
  require(data != nullptr && length > 0 && dottedName != nullptr);
  require(strchr(dottedName, '/') == nullptr);
  if (strlen(dottedName) % 2 == 0) return nullptr;
  unsigned char* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, data, static_cast<size_t>(length));
  *newLength = length;
  return copy;
}

bool passesVersionGate(const uint8_t* data, size_t size) {
  if (size < 8 || data[0] != 0xCA || data[1] != 0xFE || data[2] != 0xBA || data[3] != 0xBE) return false;
  const unsigned minor = (data[4] << 8) | data[5];
  const unsigned major = (data[6] << 8) | data[7];
  return (major >= 45 && major <= 47) || (major == 48 && minor == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  initConfig();
  // One extra entry whose class and descriptor are short, so mutations find it.
  char extra[] = "com.vor.vurivu.vovi.jvmpi.classLoader=A:A:d:(LS;[BII)LC;:0:1:2:3:4\n";
  parseConfig(extra);
  setHookInstrumenterForTest(&standIn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  resetClassLoadHookForTest(nullptr);
  // The JVM's buffer, exact size, and a copy to check it is left alone.
  unsigned char* jvm = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  if (jvm == nullptr) return 0;
  if (size > 0) memcpy(jvm, data, size);

  JVMPI_Event event;
  memset(&event, 0, sizeof event);
  event.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  event.env_id = nullptr;
  event.u.class_load_hook.class_data = jvm;
  event.u.class_load_hook.class_data_len = static_cast<jint>(size);
  event.u.class_load_hook.malloc_f = &countingMalloc;
  gAllocated = 0;
  notifyClassLoadHookEvent(&event);

  require(size == 0 || memcmp(jvm, data, size) == 0);
  unsigned char* out = event.u.class_load_hook.new_class_data;
  const jint outLen = event.u.class_load_hook.new_class_data_len;
  if (out == jvm) {
    require(outLen == static_cast<jint>(size));
    require(gAllocated == 0);
  } else {
    require(passesVersionGate(data, size));
    require(out != nullptr && outLen > 0 && gAllocated == 1);
    free(out);
  }
  free(jvm);
  return 0;
}
