// Pending Java exceptions met by native code: written to the probe log as one
// line, never described on the application's console.
#ifndef ORV_BASE_JNI_EXCEPTION_LOG_H
#define ORV_BASE_JNI_EXCEPTION_LOG_H

#include <jni.h>

namespace orv {

// Clears the pending exception, if any, and logs "<what>: <exception text>" at
// warning level (the text is the throwable's toString(), cut to 400 bytes).
// True when there was an exception.
bool logJavaException(JNIEnv* env, const char* what);

}  // namespace orv

#endif  // ORV_BASE_JNI_EXCEPTION_LOG_H
