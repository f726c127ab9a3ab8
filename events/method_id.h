// Method ids that the Java side passes as ints.
#ifndef ORV_EVENTS_METHOD_ID_H
#define ORV_EVENTS_METHOD_ID_H

#include <jni.h>

#include <cstdint>

namespace orv {

// The one conversion of a method id that the Java side passes as an int: the
// 32-bit value, zero-extended. Every native that receives such an id uses it.
inline jmethodID methodIdFromJava(jint id) {
  return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(static_cast<uint32_t>(id)));
}

}  // namespace orv

#endif  // ORV_EVENTS_METHOD_ID_H
