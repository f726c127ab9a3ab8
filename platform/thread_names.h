// The names a thread start announces: the thread's, its group's and the group's
// parent's, read through JVMTI (platform and virtual threads alike).
#ifndef ORV_PLATFORM_THREAD_NAMES_H
#define ORV_PLATFORM_THREAD_NAMES_H

#include <jni.h>
#include <jvmti.h>

#include <string>

namespace orvplatform {

struct ThreadNames {
  std::string thread, group, parent;
};

// Fills `out` for `thread` (null: the current thread, as JVMTI takes it; empty names where the JVM has none). False, with
// `out` left empty, when the JVM gives no information about the thread. `jni`
// may be null (then the group references are not released: a callback without
// an env holds no local frame of its own).
bool readThreadNames(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, ThreadNames* out);

}  // namespace orvplatform

#endif  // ORV_PLATFORM_THREAD_NAMES_H
