// Natives of the Java side's method-level module (com.orvela.command.
// MethodLevelModule) and the EJB request natives of com.orvela.probe.
// ThreadManager. The module announces classes it traces (registered in the class
// and method tables so that method events find their names) and records method
// entry and exit.
#include <new>

#include "base/probe_state.h"
#include "base/utils.h"
#include "events/admission.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_filter.h"
#include "instrument/class_table.h"
#include "instrument/method_level_runtime.h"
#include "instrument/method_table.h"
#include "com_orvela_command_MethodLevelModule.h"
#include "com_orvela_probe_ThreadManager.h"

namespace orv {

namespace {

// A new entry for the tables from the module's arrays (all of length n), numbered
// from the shared class sequence. Null when memory is short or an array cannot be
// read.
jclass_t* buildModuleEntry(JNIEnv* env, jstring className, jintArray ids, jobjectArray names,
                           jobjectArray signatures, jsize n) {
  char* name = Utils::java2c_string(env, className);
  jint* idValues = n > 0 ? new (std::nothrow) jint[n] : nullptr;
  auto* entry = new (std::nothrow) jclass_t();
  jmethod_t* methods = n > 0 ? new (std::nothrow) jmethod_t[n] : nullptr;
  if (entry == nullptr || (n > 0 && (idValues == nullptr || methods == nullptr))) {
    delete[] name;
    delete[] idValues;
    delete entry;
    delete[] methods;
    return nullptr;
  }
  if (n > 0) env->GetIntArrayRegion(ids, 0, n, idValues);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    delete[] name;
    delete[] idValues;
    delete entry;
    delete[] methods;
    return nullptr;
  }
  entry->class_name = name;  // unchanged: no separator translation
  entry->sequenceID = getNextClassSequence();
  entry->setFilterState(isClassFiltered(name));
  entry->type = 0;
  entry->delete_flag = 0;
  entry->class_id = nullptr;
  entry->num_methods = n;
  entry->methods = methods;
  for (jsize i = 0; i < n; ++i) {
    auto jn = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    auto js = static_cast<jstring>(env->GetObjectArrayElement(signatures, i));
    char* methodName = Utils::java2c_string(env, jn);
    char* signature = Utils::java2c_string(env, js);
    if (jn != nullptr) env->DeleteLocalRef(jn);
    if (js != nullptr) env->DeleteLocalRef(js);
    methods[i].initialize(methodName, signature, methodIdFromJava(idValues[i]), entry);
    methods[i].type = 0;
    delete[] methodName;
    delete[] signature;
  }
  delete[] idValues;
  return entry;
}

}  // namespace

extern "C" {

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_MethodLevelModule_initializeClass(JNIEnv* env, jclass,
                                                                                 jstring className,
                                                                                 jintArray methodIds,
                                                                                 jobjectArray names,
                                                                                 jobjectArray signatures) {
  RecordingScope inFlight;
  // Not refused at the memory limit: a class left unregistered would lose its
  // method events for the rest of the run, long after memory has recovered. Its
  // load record is kept like every class record.
  if (ProbeState::isDisabled()) return;
  if (env == nullptr || className == nullptr || methodIds == nullptr || names == nullptr || signatures == nullptr) {
    return;
  }
  const jsize n = env->GetArrayLength(methodIds);
  if (env->GetArrayLength(names) != n || env->GetArrayLength(signatures) != n) return;
  jclass_t* entry = buildModuleEntry(env, className, methodIds, names, signatures, n);
  if (entry == nullptr) return;
  // The LOAD event gets its own copy, made under the table lock, so that an
  // unload on another thread can never free what the queued event reads.
  jclass_t* loadCopy = nullptr;
  if (!entry->doRegister(&loadCopy)) {
    delete entry;
    return;
  }
  ThreadMgr* mgr = gThreadMgr;
  ThreadData* td = mgr != nullptr ? mgr->getThreadData(env) : nullptr;
  if (td == nullptr) {
    delete loadCopy;  // the class stays registered, without an announcement
    return;
  }
  queueClassEvent(env, loadCopy, kClassEventLoad);
}

// The UNLOAD event carries a copy of the entry; the entry itself is taken out of
// the lookups and freed by the table (at once or by its clean-up sweep).
extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_MethodLevelModule_unloadClass(JNIEnv* env, jclass,
                                                                             jstring className) {
  if (env == nullptr || className == nullptr) return;
  char* name = Utils::java2c_string(env, className);
  unloadClassByName(env, name);
  delete[] name;
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_MethodLevelModule_beforeMethod(JNIEnv* env, jclass, jint methodId) {
  recordMethodLevelEvent(env, methodId, true);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_MethodLevelModule_afterMethod(JNIEnv* env, jclass, jint methodId) {
  recordMethodLevelEvent(env, methodId, false);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_beginNativeEJBRequest(JNIEnv* env, jclass cls, jstring a,
                                                                                jstring b, jstring c) {
  RecordingScope inFlight;
  // A refusal at the memory limit is counted as a dropped request start.
  if (admission::refused(env, Event::EJB, Event::START)) return;
  EventUtils::beginBeanRequest(env, cls, a, b, c);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_endNativeEJBRequest(JNIEnv* env, jclass cls, jstring a,
                                                                              jstring b, jstring c) {
  RecordingScope inFlight;
  if (admission::refused(env, Event::EJB, Event::END)) return;
  EventUtils::endBeanRequest(env, cls, a, b, c);
}

}  // extern "C"

}  // namespace orv
