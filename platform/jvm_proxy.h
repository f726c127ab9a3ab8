// The JavaVM handed to the probe's JVM_OnLoad: GetEnv(JVMPI_VERSION_1_1) answers
// the layer's profiler-interface table; every other call goes to the real VM.
#ifndef ORV_PLATFORM_JVM_PROXY_H
#define ORV_PLATFORM_JVM_PROXY_H

#include <jni.h>

namespace orvplatform {

// The proxy for `real` (one per process; lives until the process ends).
JavaVM* makeProxyVm(JavaVM* real);
// The real VM behind the proxy, or null before makeProxyVm.
JavaVM* realVm();

}  // namespace orvplatform

#endif  // ORV_PLATFORM_JVM_PROXY_H
