// The library's entry from the JVM (-agentpath:/abs/path/liborvprobe.so=options).
//
// Agent_OnLoad sets up the JVMTI-backed profiler interface and then calls the
// probe's own JVM_OnLoad with a proxy JavaVM whose GetEnv(JVMPI_VERSION_1_1)
// answers that interface, so the probe starts exactly as it would under a VM with
// the profiler interface.
#include <jni.h>

#include <atomic>
#include <cstdio>

#include "platform/jvm_proxy.h"
#include "platform/jvmti_jvmpi.h"
#include "platform/platform_log.h"

// The probe's entry; defined by the probe core in the same library.
extern "C" jint JVM_OnLoad(JavaVM* vm, char* options, void* reserved) __attribute__((weak));

namespace {
std::atomic<bool> gLoaded{false};
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  using namespace orvplatform;
  if (gLoaded.exchange(true)) {
    platformLog(kPlError, "the library is already loaded in this process; the second load is refused");
    return JNI_ERR;
  }
  if (JVM_OnLoad == nullptr) {
    std::fprintf(stderr, "[AM]: ERROR: this library has no JVM_OnLoad entry: the probe cannot start\n");
    return JNI_ERR;
  }
  if (!initializeLayer(vm)) {
    std::fprintf(stderr, "[AM]: ERROR: the profiler interface could not be set up on this JVM\n");
    return JNI_ERR;
  }
  JavaVM* proxy = makeProxyVm(vm);
  layer().inOnLoad.store(true);
  jint rc = JVM_OnLoad(proxy, options, reserved);
  layer().inOnLoad.store(false);
  return rc == 0 ? JNI_OK : JNI_ERR;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) { orvplatform::shutdownLayer(); }
