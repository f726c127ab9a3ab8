// Natives of the runtime classes that instrumented application code calls
// (BcmRuntime, HeapAnalysisRuntime, LockAnalysisRuntime). Each is a thin
// adapter: admission by the memory monitor, then one event through EventUtils or
// the class-event queue. No Java exception is raised; strings are copied at once.
#include <new>

#include "base/utils.h"
#include "diag/clocks.h"
#include "events/admission.h"
#include "events/event_clock.h"
#include "events/event_pool.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_table.h"
#include "instrument/method_level_natives.h"
#include "instrument/method_level_runtime.h"
#include "instrument/method_table.h"
#include "com_orvela_probe_heap_HeapAnalysisRuntime.h"
#include "com_orvela_probe_l3trace_BcmRuntime.h"
#include "com_orvela_probe_lock_LockAnalysisRuntime.h"

namespace orv {

namespace {

ThreadData* callerThreadData(JNIEnv* env) {
  ThreadMgr* mgr = gThreadMgr;
  return mgr != nullptr && env != nullptr ? mgr->getThreadData(env) : nullptr;
}

// The class id field of an entry built from the Java side's int sequence.
jobjectID classIdFromJava(jint id) {
  return reinterpret_cast<jobjectID>(static_cast<uintptr_t>(static_cast<uint32_t>(id)));
}

// An unregistered entry owned by the class event it will go into: name, the
// Java side's sequence number, one method per id. Names and signatures come from
// the arrays when given (a null signature element becomes a single blank).
// Null when memory is short or a Java array cannot be read.
jclass_t* buildEventEntry(JNIEnv* env, jint sequence, jstring className, jintArray ids, jobjectArray names,
                          jobjectArray signatures) {
  const jsize n = env->GetArrayLength(ids);
  auto* entry = new (std::nothrow) jclass_t();
  if (entry == nullptr) return nullptr;
  entry->class_name = Utils::java2c_string(env, className);
  entry->sequenceID = static_cast<uint32_t>(sequence);
  entry->delete_flag = 1;
  entry->type = 0;
  if (n > 0) {
    jint* idValues = new (std::nothrow) jint[n];
    entry->methods = new (std::nothrow) jmethod_t[n];
    if (idValues == nullptr || entry->methods == nullptr) {
      delete[] idValues;
      delete entry;
      return nullptr;
    }
    entry->num_methods = n;
    env->GetIntArrayRegion(ids, 0, n, idValues);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      delete[] idValues;
      delete entry;
      return nullptr;
    }
    for (jsize i = 0; i < n; ++i) {
      char* name = nullptr;
      char* signature = nullptr;
      if (names != nullptr) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(names, i));
        name = Utils::java2c_string(env, s);
        if (s != nullptr) env->DeleteLocalRef(s);
      }
      if (signatures != nullptr) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(signatures, i));
        signature = s != nullptr ? Utils::java2c_string(env, s) : Utils::cstrdup(" ");
        if (s != nullptr) env->DeleteLocalRef(s);
      }
      entry->methods[i].initialize(name, signature, methodIdFromJava(idValues[i]), entry);
      entry->methods[i].type = 0;
      delete[] name;
      delete[] signature;
    }
    delete[] idValues;
  }
  return entry;
}

}  // namespace

bool recordMethodLevelEvent(JNIEnv* env, jint methodId, bool isEntry) {
  RecordingScope inFlight;
  // A refusal at the memory limit counts the method event as dropped.
  if (admission::refused(env, Event::METHOD, isEntry ? Event::START : Event::END)) return false;
  auto* event = makeEvent<MethodEvent>(0, isEntry ? Event::START : Event::END);
  if (event == nullptr) return false;
  event->method_id = methodIdFromJava(methodId);
  event->datalength = 0;
  event->data = nullptr;
  eventclock::stamp(event, isEntry);
  ThreadData* td = callerThreadData(env);
  if (td == nullptr) {
    releaseEvent(event);
    return false;
  }
  event->setThread(env, td->getHandle());
  EventUtils::appendRequestEvent(env, td, event);
  return true;
}

extern "C" {

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_appendL3Event(JNIEnv* env, jclass, jbyte kind,
                                                                                  jint methodId) {
  return recordMethodLevelEvent(env, methodId, kind == 0) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_sendClassEventNative(
    JNIEnv* env, jclass, jint classId, jstring className, jintArray methodIds, jobjectArray names,
    jobjectArray signatures) {
  if (env == nullptr || className == nullptr || methodIds == nullptr || names == nullptr || signatures == nullptr) {
    return JNI_FALSE;
  }
  const jsize n = env->GetArrayLength(methodIds);
  if (env->GetArrayLength(names) != n || env->GetArrayLength(signatures) != n) return JNI_FALSE;
  if (callerThreadData(env) == nullptr) return JNI_FALSE;
  jclass_t* entry = buildEventEntry(env, classId, className, methodIds, names, signatures);
  if (entry == nullptr) return JNI_FALSE;
  return queueClassEvent(env, entry, kClassEventLoad) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_l3trace_BcmRuntime_sendClassUnloadEventNative(JNIEnv* env, jclass,
                                                                                                jint classId,
                                                                                                jstring className,
                                                                                                jintArray methodIds) {
  if (env == nullptr || className == nullptr || methodIds == nullptr) return JNI_FALSE;
  if (callerThreadData(env) == nullptr) return JNI_FALSE;
  jclass_t* entry = buildEventEntry(env, classId, className, methodIds, nullptr, nullptr);
  if (entry == nullptr) return JNI_FALSE;
  // On the wire an UNLOAD record's class identifier is this sequence number.
  entry->class_id = classIdFromJava(classId);
  return queueClassEvent(env, entry, kClassEventUnload) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationStart(JNIEnv* env, jclass,
                                                                                               jint methodId, jint line,
                                                                                               jstring className) {
  RecordingScope inFlight;
  if (admission::refused(env, Event::HEAP, Event::START)) return;
  EventUtils::beginHeapAllocation(env, methodId, line, className);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_heap_HeapAnalysisRuntime_nativeHeapAllocationEnd(JNIEnv* env, jclass,
                                                                                             jint methodId, jint line,
                                                                                             jstring className) {
  RecordingScope inFlight;
  if (admission::refused(env, Event::HEAP, Event::END)) return;
  EventUtils::endHeapAllocation(env, methodId, line, className);
}

// ownerThreadId is the owner's thread handle as the Java side got it from the
// probe; EventUtils resolves it and never creates a thread entry from it.
extern "C" JNIEXPORT jboolean JNICALL Java_com_orvela_probe_lock_LockAnalysisRuntime_appendEvent(
    JNIEnv* env, jclass, jbyte kind, jstring className, jint methodId, jbyte owningRequestType,
    jstring owningRequestName, jstring owningApplicationName, jint owningMethodId, jint ownerThreadId) {
  RecordingScope inFlight;
  // Lock kinds 1..6 alternate start and end; a refusal at the memory limit counts
  // the record the call would have made (an unknown kind records nothing).
  if (kind < START_LOCK_ACQUISITION || kind > END_LOCK_RELEASE) {
    if (MemoryMonitor::reachedULimit(env)) return JNI_FALSE;
  } else {
    static const Event::EventType kLockTypes[] = {Event::LOCK_ACQUISITION, Event::LOCK_CONTENTION,
                                                  Event::LOCK_RELEASE};
    int k = kind - START_LOCK_ACQUISITION;
    if (admission::refused(env, kLockTypes[k / 2], k % 2 == 0 ? Event::START : Event::END)) return JNI_FALSE;
  }
  switch (kind) {
    case START_LOCK_ACQUISITION:
      EventUtils::beginLockAcquisition(env, methodId, className);
      return JNI_TRUE;
    case END_LOCK_ACQUISITION:
      EventUtils::endLockAcquisition(env, methodId, className);
      return JNI_TRUE;
    case START_LOCK_CONTENTION:
      EventUtils::beginLockContention(env, methodId, className, owningRequestType, owningRequestName,
                                      owningApplicationName, owningMethodId, ownerThreadId);
      return JNI_TRUE;
    case END_LOCK_CONTENTION:
      EventUtils::endLockContention(env, methodId, className, owningRequestType, owningRequestName,
                                    owningApplicationName, owningMethodId, ownerThreadId);
      return JNI_TRUE;
    case START_LOCK_RELEASE:
      EventUtils::beginLockRelease(env, methodId, className);
      return JNI_TRUE;
    case END_LOCK_RELEASE:
      EventUtils::endLockRelease(env, methodId, className);
      return JNI_TRUE;
    default:
      return JNI_FALSE;
  }
}

}  // extern "C"

}  // namespace orv
