// The profiler interface (JVMPI 1.1 as platform/jvmpi.h declares it) implemented
// on top of JVMTI. One instance per process, set up by Agent_OnLoad.
//
// What the table does and how it maps to JVMTI:
// - EnableEvent/DisableEvent: CLASS_LOAD_HOOK, JVM_INIT_DONE, THREAD_START,
//   THREAD_END, GC_START, GC_FINISH, JVM_SHUT_DOWN; METHOD_ENTRY/METHOD_EXIT only
//   when first asked for while the library is being loaded (JVMTI grants the
//   capability only then). Anything else answers JVMPI_NOT_AVAILABLE.
// - RequestEvent: CLASS_LOAD (arg: a class handle) and HEAP_DUMP (level 2),
//   delivered synchronously on the calling thread.
// - Method ids and class ids handed out are 32-bit handles (platform/id_handles.h).
//   Dump object ids other than classes identify objects within one dump only.
// - GC_START/GC_FINISH arrive as a pair on the layer's own agent thread just after
//   the collection (JNI is not allowed on the thread that runs the collection).
//   gc_info.used_objects is 0 (not counted); the two space figures are the heap's
//   used and committed bytes.
// - THREAD_END carries the names cached at THREAD_START in u.thread_start.
// - GetCallTrace/GetThreadStatus find a thread by its JNIEnv through JVMTI
//   thread-local storage, set at thread start (or the thread's first call into the
//   layer) and cleared at thread end, so a JNIEnv that a new thread inherits never
//   leads to the ended one. Threads the VM started before VMInit that never call
//   in (Reference Handler, Finalizer, Signal Dispatcher) cannot be found: an
//   unknown JNIEnv gives no frames and status 0.
// - Virtual threads (JDK 21+ with HotSpot's mount events) are threads of their
//   own: see platform/virtual_threads.h for their keys, THREAD_START/THREAD_END
//   and CPU time.
// - CLASS_LOAD, CLASS_UNLOAD and requested THREAD_START cannot be enabled or
//   requested otherwise than above: JVMPI_NOT_AVAILABLE.
// - DisableGC/EnableGC do nothing: nothing in this layer hands out raw object
//   addresses, so nothing needs the collector held back.
// Texts and arrays inside a delivered event belong to the layer: copy what you keep.
#ifndef ORV_PLATFORM_JVMTI_JVMPI_H
#define ORV_PLATFORM_JVMTI_JVMPI_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/class_registry.h"
#include "platform/id_handles.h"
#include "platform/jvmpi.h"
#include "platform/line_tables.h"

namespace orvplatform {

struct Layer {
  JavaVM* realVm = nullptr;
  jvmtiEnv* jvmti = nullptr;      // events, stacks, class data, raw monitors
  jvmtiEnv* tagJvmti = nullptr;   // class tags and heap walks only
  JVMPI_Interface table{};
  std::atomic<bool> inOnLoad{false};
  std::atomic<bool> vmStarted{false};  // VMInit seen
  std::atomic<bool> vmDead{false};
  bool methodEventsCapable = false;
  std::atomic<uint64_t> enabled{0};  // bit per JVMPI event code

  IdHandleTable methods{kMethodHandleBase, kHandleStride, kMethodHandleLimit};
  ClassRegistry classes;
  LineTableCache lines;
  std::mutex dumpMutex;  // one heap dump at a time

  // GC delivery (gc_delivery.cpp).
  jrawMonitorID gcMonitor = nullptr;
  uint32_t gcPending = 0;  // finished collections not yet delivered (under gcMonitor)
  bool gcStop = false;     // under gcMonitor
  jobject runtime = nullptr;  // global ref to Runtime.getRuntime()
  jmethodID totalMemory = nullptr, freeMemory = nullptr;
};

Layer& layer();

// Obtains JVMTI, adds capabilities, installs the callbacks and fills the table.
// False (after logging why) when the VM cannot support the layer.
bool initializeLayer(JavaVM* vm);
// Stops the GC agent thread at VM death / unload.
void shutdownLayer();

inline bool isEnabled(jint type) {
  return type >= 0 && type < 64 && (layer().enabled.load(std::memory_order_acquire) & (uint64_t{1} << type)) != 0;
}
// Hands an event to the installed NotifyEvent, if any. False when none is set.
bool notifyEvent(JVMPI_Event* event);
// The calling thread's JNIEnv, or null when it is not attached to the VM.
JNIEnv* currentJni();
// Makes the calling thread findable by its JNIEnv (threads the layer did not see
// start: the main thread, threads started before the layer).
void rememberCurrentThread(jvmtiEnv* jvmti, JNIEnv* jni);
// Called on a thread at its end: it is no longer findable.
void forgetCurrentThread();
// A local reference to the live thread whose JNIEnv is `target`, or null.
jthread threadOfEnv(JNIEnv* jni, JNIEnv* target);

// Method handle <-> jmethodID.
inline jmethodID methodHandleOf(jmethodID m) {
  return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(layer().methods.intern(reinterpret_cast<uintptr_t>(m))));
}
inline jmethodID methodOfHandle(jmethodID handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if (v > 0xFFFFFFFFu) return nullptr;
  return reinterpret_cast<jmethodID>(layer().methods.resolve(static_cast<uint32_t>(v)));
}

// Requests (jvmti_jvmpi.cpp, jvmti_heap_dump.cpp).
jint requestClassLoad(uint32_t classHandle);
jint requestHeapDump(jint level);

// Virtual threads (virtual_threads.cpp): adds the capability and finds the mount
// events while the library loads (false: not followed), then installs the
// callbacks next to `base`. The events are enabled by followVirtualThreads, once
// the probe asks for thread starts (a probe merely loaded pays only for the
// capability); from then on for good, because a carrier whose unmount was not
// seen would keep naming a virtual thread that has moved on.
bool addVirtualThreadCapability(jvmtiEnv* jvmti, const jvmtiCapabilities& potential);
void installVirtualThreadCallbacks(jvmtiEnv* jvmti, const jvmtiEventCallbacks& base);
void followVirtualThreads(jvmtiEnv* jvmti);

// Event callbacks (jvmti_events.cpp, gc_delivery.cpp).
void installEventCallbacks(jvmtiEnv* jvmti, jvmtiEnv* tagJvmti);
void JNICALL onGcStart(jvmtiEnv* jvmti);
void JNICALL onGcFinish(jvmtiEnv* jvmti);
// Starts the GC delivery thread (from VMInit).
void startGcDelivery(jvmtiEnv* jvmti, JNIEnv* jni);
void stopGcDelivery();

// The class-load-hook body, callable without a VM for measurement.
void classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass redefined, jobject loader, const char* name,
                       jobject domain, jint len, const unsigned char* data, jint* newLen, unsigned char** newData);

}  // namespace orvplatform

#endif  // ORV_PLATFORM_JVMTI_JVMPI_H
