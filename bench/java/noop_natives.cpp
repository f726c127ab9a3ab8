// The empty natives of NoopNatives.java: the floor of a JNI call pair with the
// servlet natives' argument lists. Built by run_java_benchmark.sh.
#include <jni.h>

extern "C" {

JNIEXPORT void JNICALL Java_NoopNatives_start(JNIEnv*, jclass, jobject, jstring, jstring, jstring, jstring) {}

JNIEXPORT void JNICALL Java_NoopNatives_finish(JNIEnv*, jclass, jstring) {}

}  // extern "C"
