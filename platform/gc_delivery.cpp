// GC start/finish delivery.
//
// JVMTI reports a collection on the thread that runs it, while the world is
// stopped: only raw monitors and memory functions are allowed there, no JNI. So the
// callbacks only count the finished collection and wake the layer's agent thread,
// which delivers GC_START and GC_FINISH as a pair with its own JNIEnv, reading the
// heap figures through java.lang.Runtime. The monitor is never held while the
// agent thread calls into the VM or into the consumer.
#include <cstring>

#include "platform/jvmti_jvmpi.h"
#include "platform/platform_log.h"
#include "platform/guarded.h"

namespace orvplatform {

namespace {

void deliverPair(JNIEnv* jni) {
  Layer& L = layer();
  if (isEnabled(JVMPI_EVENT_GC_START)) {
    JVMPI_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event_type = JVMPI_EVENT_GC_START;
    ev.env_id = jni;
    notifyEvent(&ev);
  }
  if (isEnabled(JVMPI_EVENT_GC_FINISH)) {
    jlong total = 0, free = 0;
    if (L.runtime != nullptr) {
      total = jni->CallLongMethod(L.runtime, L.totalMemory);
      if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        total = 0;
      }
      free = jni->CallLongMethod(L.runtime, L.freeMemory);
      if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        free = 0;
      }
    }
    JVMPI_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event_type = JVMPI_EVENT_GC_FINISH;
    ev.env_id = jni;
    ev.u.gc_info.used_objects = 0;
    ev.u.gc_info.used_object_space = total > free ? total - free : 0;
    ev.u.gc_info.total_object_space = total;
    notifyEvent(&ev);
  }
}

void gcThreadMainBody(jvmtiEnv* jvmti, JNIEnv* jni, void*) {
  Layer& L = layer();
  jvmti->RawMonitorEnter(L.gcMonitor);
  for (;;) {
    while (L.gcPending == 0 && !L.gcStop) jvmti->RawMonitorWait(L.gcMonitor, 0);
    if (L.gcStop) break;
    uint32_t n = L.gcPending;
    L.gcPending = 0;
    jvmti->RawMonitorExit(L.gcMonitor);
    for (uint32_t i = 0; i < n; ++i) deliverPair(jni);
    jvmti->RawMonitorEnter(L.gcMonitor);
  }
  jvmti->RawMonitorExit(L.gcMonitor);
}

void JNICALL gcThreadMain(jvmtiEnv* jvmti, JNIEnv* jni, void*) {
  guardedVoid("gcThreadMain", [&] { gcThreadMainBody(jvmti, jni, nullptr); });
}

}  // namespace

void JNICALL onGcStart(jvmtiEnv*) {}

void JNICALL onGcFinish(jvmtiEnv* jvmti) {
  Layer& L = layer();
  jvmti->RawMonitorEnter(L.gcMonitor);
  if (L.gcPending < 0x7FFFFFFFu) ++L.gcPending;
  jvmti->RawMonitorNotifyAll(L.gcMonitor);
  jvmti->RawMonitorExit(L.gcMonitor);
}

void startGcDelivery(jvmtiEnv* jvmti, JNIEnv* jni) {
  Layer& L = layer();
  jclass rtClass = jni->FindClass("java/lang/Runtime");
  if (rtClass != nullptr) {
    jmethodID get = jni->GetStaticMethodID(rtClass, "getRuntime", "()Ljava/lang/Runtime;");
    L.totalMemory = jni->GetMethodID(rtClass, "totalMemory", "()J");
    L.freeMemory = jni->GetMethodID(rtClass, "freeMemory", "()J");
    jobject rt = get != nullptr ? jni->CallStaticObjectMethod(rtClass, get) : nullptr;
    if (!jni->ExceptionCheck() && rt != nullptr && L.totalMemory != nullptr && L.freeMemory != nullptr) {
      L.runtime = jni->NewGlobalRef(rt);
    }
    if (rt != nullptr) jni->DeleteLocalRef(rt);
    jni->DeleteLocalRef(rtClass);
  }
  if (jni->ExceptionCheck()) jni->ExceptionClear();

  jclass threadClass = jni->FindClass("java/lang/Thread");
  jmethodID ctor = threadClass != nullptr ? jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V") : nullptr;
  jstring name = jni->NewStringUTF("orvela jvmpi gc delivery");
  jobject thread = (ctor != nullptr && name != nullptr) ? jni->NewObject(threadClass, ctor, name) : nullptr;
  if (jni->ExceptionCheck()) {
    jni->ExceptionClear();
    thread = nullptr;
  }
  if (thread == nullptr) {
    platformLog(kPlError, "could not create the GC delivery thread: GC events will not be delivered");
  } else if (jvmti->RunAgentThread(thread, gcThreadMain, nullptr, JVMTI_THREAD_NORM_PRIORITY) != JVMTI_ERROR_NONE) {
    platformLog(kPlError, "could not start the GC delivery thread: GC events will not be delivered");
  }
  if (thread != nullptr) jni->DeleteLocalRef(thread);
  if (name != nullptr) jni->DeleteLocalRef(name);
  if (threadClass != nullptr) jni->DeleteLocalRef(threadClass);
}

void stopGcDelivery() {
  Layer& L = layer();
  if (L.jvmti == nullptr || L.gcMonitor == nullptr) return;
  L.jvmti->RawMonitorEnter(L.gcMonitor);
  L.gcStop = true;
  L.jvmti->RawMonitorNotifyAll(L.gcMonitor);
  L.jvmti->RawMonitorExit(L.gcMonitor);
}

}  // namespace orvplatform
