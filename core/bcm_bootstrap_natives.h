// Late registration of the natives that instrumented bootstrap classes call.
#ifndef ORV_CORE_BCM_BOOTSTRAP_NATIVES_H
#define ORV_CORE_BCM_BOOTSTRAP_NATIVES_H

#include <jni.h>

#include "platform/jvmpi.h"

namespace orv {

extern bool gBcmBootstrapNativeRegistered;
extern bool gInRegisterBcmBootstrapNative;

// Registers BcmBootstrap.defineNativeMethodsForClassNative (once, after JVM
// initialisation is done).
void registerBcmBootstrapNative(JVMPI_Event* event);

extern "C" JNIEXPORT void JNICALL Java_com_orvela_bcm_bootstrap_BcmBootstrap_defineNativeMethodsForClassNative(
    JNIEnv* env, jclass cls, jclass target, jstring className);

}  // namespace orv

#endif  // ORV_CORE_BCM_BOOTSTRAP_NATIVES_H
