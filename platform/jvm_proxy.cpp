/*
 * Builds one static JavaVM whose function table forwards every call to the real VM, except GetEnv
 * with JVMPI_VERSION_1_1. That call returns the layer's profiler-interface table instead.
 */
#include "platform/jvm_proxy.h"

#include "platform/jvmpi.h"
#include "platform/jvmti_jvmpi.h"

namespace orvplatform {

namespace {

JavaVM* gReal = nullptr;
JNIInvokeInterface_ gFunctions;
JavaVM gProxy;

jint JNICALL proxyDestroy(JavaVM*) { return gReal->DestroyJavaVM(); }
jint JNICALL proxyAttach(JavaVM*, void** penv, void* args) { return gReal->AttachCurrentThread(penv, args); }
jint JNICALL proxyDetach(JavaVM*) { return gReal->DetachCurrentThread(); }
jint JNICALL proxyAttachDaemon(JavaVM*, void** penv, void* args) {
  return gReal->AttachCurrentThreadAsDaemon(penv, args);
}
jint JNICALL proxyGetEnv(JavaVM*, void** penv, jint version) {
  // This version is answered without asking the real VM, and a null penv is tolerated.
  if (version == JVMPI_VERSION_1_1) {
    if (penv != nullptr) *penv = &layer().table;
    return JNI_OK;
  }
  return gReal->GetEnv(penv, version);
}

}  // namespace

JavaVM* makeProxyVm(JavaVM* real) {
  // Only the first call fills the table. A later call with a different VM gets the same proxy,
  // still bound to the first VM.
  if (gReal == nullptr) {
    gReal = real;
    gFunctions.reserved0 = nullptr;
    gFunctions.reserved1 = nullptr;
    gFunctions.reserved2 = nullptr;
    gFunctions.DestroyJavaVM = proxyDestroy;
    gFunctions.AttachCurrentThread = proxyAttach;
    gFunctions.DetachCurrentThread = proxyDetach;
    gFunctions.GetEnv = proxyGetEnv;
    gFunctions.AttachCurrentThreadAsDaemon = proxyAttachDaemon;
    gProxy.functions = &gFunctions;
  }
  return &gProxy;
}

JavaVM* realVm() { return gReal; }

}  // namespace orvplatform
