// JVMTI event callbacks that become profiler-interface events.
#include <cstring>
#include <string>

#include "platform/jvmti_jvmpi.h"
#include "platform/platform_log.h"
#include "platform/guarded.h"
#include "platform/thread_names.h"

namespace orvplatform {

namespace {

// ---- class-load hook ---------------------------------------------------------

// The allocations the consumer made through malloc_f during one hook call, so
// that whatever it does not hand back is released again.
struct HookFrame {
  jvmtiEnv* jvmti;
  static constexpr int kMax = 8;
  // Only the first kMax allocations are recorded, so only those can be kept or released after
  // delivery.
  unsigned char* allocs[kMax];
  int count;
  // Frames nest per thread. classFileLoadHook pushes one and restores the outer frame afterwards.
  HookFrame* outer;
};
thread_local HookFrame* tHookFrame = nullptr;

void* hookAlloc(unsigned int size) {
  HookFrame* f = tHookFrame;
  jvmtiEnv* jvmti = f != nullptr ? f->jvmti : layer().jvmti;
  unsigned char* p = nullptr;
  // A size of 0 becomes 1, so Allocate always gets a positive size. On failure the consumer
  // receives null.
  if (jvmti == nullptr || jvmti->Allocate(static_cast<jlong>(size == 0 ? 1 : size), &p) != JVMTI_ERROR_NONE) return nullptr;
  if (f != nullptr && f->count < HookFrame::kMax) f->allocs[f->count++] = p;
  return p;
}

bool ownedByFrame(const HookFrame& f, const unsigned char* p) {
  for (int i = 0; i < f.count; ++i) {
    if (f.allocs[i] == p) return true;
  }
  return false;
}

// ---- thread names ----------------------------------------------------------------

struct CachedNames {
  ThreadNames names;
  bool cached = false;
};
// Filled at thread start, so that thread end can report the same names.
thread_local CachedNames tNames;
std::atomic<uint32_t> gThreadSerial{0};
thread_local uint32_t tThreadSerial = 0;

void cacheNames(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  CachedNames& n = tNames;
  // Resetting first means a failed read leaves empty names and cached false.
  n = CachedNames();
  n.cached = readThreadNames(jvmti, jni, thread, &n.names);
}

void fillThreadEvent(JVMPI_Event& ev, jint type, JNIEnv* jni) {
  std::memset(&ev, 0, sizeof ev);
  ev.event_type = type;
  ev.env_id = jni;
  // The names point into this thread's cache and stay valid until onThreadEnd resets it.
  ev.u.thread_start.thread_name = &tNames.names.thread[0];
  ev.u.thread_start.group_name = &tNames.names.group[0];
  ev.u.thread_start.parent_name = &tNames.names.parent[0];
  // Assigned lazily once per thread. A counter value of 2 gives 0xC0000000 + 16 = 0xC0000010, and
  // the mask wraps the counter after 2^27 threads.
  if (tThreadSerial == 0) tThreadSerial = 0xC0000000u + 8u * (gThreadSerial.fetch_add(1) & 0x07FFFFFFu);
  ev.u.thread_start.thread_id = reinterpret_cast<jobjectID>(static_cast<uintptr_t>(tThreadSerial));
  ev.u.thread_start.thread_env_id = jni;
}

// ---- callbacks -------------------------------------------------------------------

void onVMInitBody(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
  Layer& L = layer();
  rememberCurrentThread(jvmti, jni);
  jclass cls = jni->FindClass("java/lang/Class");
  if (cls != nullptr) {
    L.classes.setComponentTypeMethod(jni->GetMethodID(cls, "getComponentType", "()Ljava/lang/Class;"));
    jni->DeleteLocalRef(cls);
  }
  // Clears any exception left by a failed FindClass or GetMethodID, so the JNI calls that follow
  // are allowed.
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  startGcDelivery(jvmti, jni);
  // Set after GC delivery has started and before the init-done event is delivered.
  L.vmStarted.store(true);
  if (isEnabled(JVMPI_EVENT_JVM_INIT_DONE)) {
    JVMPI_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    ev.env_id = jni;
    notifyEvent(&ev);
  }
}

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
  guardedVoid("onVMInit", [&] { onVMInitBody(jvmti, jni, nullptr); });
}

void onVMDeathBody(jvmtiEnv*, JNIEnv* jni) {
  if (isEnabled(JVMPI_EVENT_JVM_SHUT_DOWN)) {
    JVMPI_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
    ev.env_id = jni;
    notifyEvent(&ev);
  }
  // Runs after the shut-down event has been delivered, so the consumer still sees a working layer.
  shutdownLayer();
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv* jni) {
  guardedVoid("onVMDeath", [&] { onVMDeathBody(nullptr, jni); });
}

void onThreadStartBody(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  // Stores the thread's JNIEnv as its JVMTI thread-local storage, so the thread can be found from
  // its JNIEnv.
  jvmti->SetThreadLocalStorage(thread, jni);
  rememberCurrentThread(jvmti, jni);
  bool start = isEnabled(JVMPI_EVENT_THREAD_START);
  // The names are read only when a thread event is enabled.
  if (start || isEnabled(JVMPI_EVENT_THREAD_END)) cacheNames(jvmti, jni, thread);
  if (start) {
    JVMPI_Event ev;
    fillThreadEvent(ev, JVMPI_EVENT_THREAD_START, jni);
    notifyEvent(&ev);
  }
}

void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  guardedVoid("onThreadStart", [&] { onThreadStartBody(jvmti, jni, thread); });
}

void onThreadEndBody(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  if (isEnabled(JVMPI_EVENT_THREAD_END)) {
    // When the start event was disabled at start time, the names were never cached, so they are
    // read now.
    if (!tNames.cached) cacheNames(jvmti, jni, thread);  // the group is gone by now
    JVMPI_Event ev;
    fillThreadEvent(ev, JVMPI_EVENT_THREAD_END, jni);
    notifyEvent(&ev);
  }
  // From here the thread cannot be found by its JNIEnv any more, which a new
  // thread may receive.
  jvmti->SetThreadLocalStorage(thread, nullptr);
  forgetCurrentThread();
  // Clears the cached names and the serial, so a later thread on this OS thread starts fresh.
  tNames = CachedNames();
  tThreadSerial = 0;
}

void JNICALL onThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  guardedVoid("onThreadEnd", [&] { onThreadEndBody(jvmti, jni, thread); });
}

void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass redefined, jobject loader, const char* name,
                                 jobject domain, jint len, const unsigned char* data, jint* newLen,
                                 unsigned char** newData) {
  guardedVoid("onClassFileLoadHook",
              [&] { classFileLoadHook(jvmti, jni, redefined, loader, name, domain, len, data, newLen, newData); });
}

void onMethodEntryBody(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method) {
  if (!isEnabled(JVMPI_EVENT_METHOD_ENTRY)) return;
  JVMPI_Event ev;
  // Only the type, the thread and the method field are set. The rest of the event is left
  // uninitialised.
  ev.event_type = JVMPI_EVENT_METHOD_ENTRY;
  ev.env_id = jni;
  ev.u.method.method_id = methodHandleOf(method);
  notifyEvent(&ev);
}

void JNICALL onMethodEntry(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method) {
  guardedVoid("onMethodEntry", [&] { onMethodEntryBody(nullptr, jni, nullptr, method); });
}

void onMethodExitBody(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method, jboolean, jvalue) {
  if (!isEnabled(JVMPI_EVENT_METHOD_EXIT)) return;
  JVMPI_Event ev;
  ev.event_type = JVMPI_EVENT_METHOD_EXIT;
  ev.env_id = jni;
  ev.u.method.method_id = methodHandleOf(method);
  notifyEvent(&ev);
}

void JNICALL onMethodExit(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method, jboolean, jvalue) {
  guardedVoid("onMethodExit", [&] { onMethodExitBody(nullptr, jni, nullptr, method, JNI_FALSE, jvalue{}); });
}

// Every freed tagged object reports its tag to the class table.
void JNICALL onObjectFree(jvmtiEnv*, jlong tag) { layer().classes.onClassFreed(tag); }

}  // namespace

void classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass, jobject, const char*, jobject, jint len,
                       const unsigned char* data, jint* newLen, unsigned char** newData) {
  // Returning early leaves newData and newLen untouched, so the VM keeps the original class bytes.
  if (!isEnabled(JVMPI_EVENT_CLASS_LOAD_HOOK) || data == nullptr || len <= 0) return;
  HookFrame frame;
  frame.jvmti = jvmti;
  frame.count = 0;
  frame.outer = tHookFrame;
  // While this frame is current, hookAlloc records into it, so a nested hook on the same thread
  // gets its own frame.
  tHookFrame = &frame;
  JVMPI_Event ev;
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.env_id = jni;
  ev.u.class_load_hook.class_data = const_cast<unsigned char*>(data);
  ev.u.class_load_hook.class_data_len = len;
  ev.u.class_load_hook.new_class_data = nullptr;
  ev.u.class_load_hook.new_class_data_len = 0;
  ev.u.class_load_hook.malloc_f = hookAlloc;
  bool delivered = false;
  // Catching the exception lets the frame be popped and its allocations released.
  try {
    delivered = notifyEvent(&ev);
  } catch (...) {
    platformLog(kPlError, "class-load hook consumer failed; the class is loaded unchanged");
  }
  tHookFrame = frame.outer;

  unsigned char* out = ev.u.class_load_hook.new_class_data;
  jint outLen = ev.u.class_load_hook.new_class_data_len;
  unsigned char* keep = nullptr;
  // Only new, non-empty output from a delivered event is considered. Returning the input buffer
  // counts as no change.
  if (delivered && out != nullptr && outLen > 0 && out != data) {
    // A buffer from this frame's malloc_f already came from Allocate and can be handed to the VM
    // as it is.
    if (ownedByFrame(frame, out)) {
      keep = out;
    } else {
      // Not from malloc_f: the VM only accepts its own memory, so copy it.
      platformLog(kPlWarn, "class-load hook returned a buffer not from its allocation function; copied");
      unsigned char* copy = nullptr;
      // If Allocate fails, keep stays null and the class loads unchanged.
      if (jvmti->Allocate(outLen, &copy) == JVMTI_ERROR_NONE) {
        std::memcpy(copy, out, static_cast<size_t>(outLen));
        keep = copy;
      }
    }
  }
  // Releases every recorded allocation except the one handed to the VM. When nothing is kept, all
  // of them are released.
  for (int i = 0; i < frame.count; ++i) {
    if (frame.allocs[i] != keep) jvmti->Deallocate(frame.allocs[i]);
  }
  // The outputs are written only when a buffer is kept.
  if (keep != nullptr) {
    *newData = keep;
    *newLen = outLen;
  }
}

// Registers the lifecycle, hook, method and GC callbacks on jvmti, and enables only VM init and
// death and thread start and end here. The other callbacks are registered, but their events are
// not enabled by this function.
void installEventCallbacks(jvmtiEnv* jvmti, jvmtiEnv* tagJvmti) {
  jvmtiEventCallbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.VMInit = onVMInit;
  cb.VMDeath = onVMDeath;
  cb.ThreadStart = onThreadStart;
  cb.ThreadEnd = onThreadEnd;
  cb.ClassFileLoadHook = onClassFileLoadHook;
  cb.MethodEntry = onMethodEntry;
  cb.MethodExit = onMethodExit;
  cb.GarbageCollectionStart = onGcStart;
  cb.GarbageCollectionFinish = onGcFinish;
  jvmti->SetEventCallbacks(&cb, static_cast<jint>(sizeof cb));
  installVirtualThreadCallbacks(jvmti, cb);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr);

  jvmtiEventCallbacks tcb;
  std::memset(&tcb, 0, sizeof tcb);
  tcb.ObjectFree = onObjectFree;
  // ObjectFree goes on its own environment, because SetEventCallbacks replaces an environment's
  // whole callback table.
  tagJvmti->SetEventCallbacks(&tcb, static_cast<jint>(sizeof tcb));
  tagJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
}

}  // namespace orvplatform
