// Method-level recording shared by the natives that instrumented code and the
// method-level module call (instrument/method_level_natives.h and the
// MethodLevelModule natives).
#ifndef ORV_INSTRUMENT_METHOD_LEVEL_RUNTIME_H
#define ORV_INSTRUMENT_METHOD_LEVEL_RUNTIME_H

#include <jni.h>

namespace orv {

// Records a method entry (START) or exit (END) of the Java side's int method id on
// the calling thread, after the memory monitor's admission. Entry takes the wall
// clock before the thread CPU time, exit the other way round. False when refused
// or when the thread has no data (the event is then discarded).
bool recordMethodLevelEvent(JNIEnv* env, jint methodId, bool isEntry);

}  // namespace orv

#endif  // ORV_INSTRUMENT_METHOD_LEVEL_RUNTIME_H
