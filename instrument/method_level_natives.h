// Natives of the runtime classes that instrumented application code calls. They
// are exported under their standard JNI names and, for classes the Java side
// defines itself, also registered on request (core/bcm_bootstrap_natives.cpp).
#ifndef ORV_INSTRUMENT_METHOD_LEVEL_NATIVES_H
#define ORV_INSTRUMENT_METHOD_LEVEL_NATIVES_H

#include <jni.h>

namespace orv {

extern "C" {

// Records a method entry when kind is 0 and an exit for any other kind; true only when the event
// was admitted and the calling thread has data.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_appendL3Event(JNIEnv* env, jclass cls, jbyte kind,
                                                                                  jint methodId);
// Queues a LOAD class event whose unregistered entry is numbered by classId; false on any null
// argument, array lengths that differ, a thread without data or short memory.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_sendClassEventNative(
    JNIEnv* env, jclass cls, jint classId, jstring className, jintArray methodIds, jobjectArray names,
    jobjectArray signatures);
// Queues an UNLOAD event whose entry uses classId as both sequence number and class identifier;
// methods get ids only, no names or signatures.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_sendClassUnloadEventNative(JNIEnv* env, jclass cls,
                                                                                                jint classId,
                                                                                                jstring className,
                                                                                                jintArray methodIds);
// Passes the call to EventUtils unless the memory monitor refuses a HEAP start.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationStart(JNIEnv* env, jclass cls,
                                                                                               jint methodId, jint line,
                                                                                               jstring className);
// The HEAP end counterpart: refused at the memory limit, nothing is passed on.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationEnd(JNIEnv* env, jclass cls,
                                                                                             jint methodId, jint line,
                                                                                             jstring className);
// Kind k above START_LOCK_ACQUISITION picks type k/2 and END when k is odd; e.g. k=3 is a
// contention end. Owner fields reach only the contention kinds.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_lock_LockAnalysisRuntime_appendEvent(
    JNIEnv* env, jclass cls, jbyte kind, jstring className, jint methodId, jbyte owningRequestType,
    jstring owningRequestName, jstring owningApplicationName, jint owningMethodId, jint ownerThreadId);

}  // extern "C"

}  // namespace orv

#endif  // ORV_INSTRUMENT_METHOD_LEVEL_NATIVES_H
