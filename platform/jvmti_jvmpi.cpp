/*
 * Implements the JVMPI 1.1 function table on top of JVMTI, with all state in one process-wide
 * Layer. initializeLayer obtains two JVMTI environments (one for events, stacks and monitors, one
 * for object tags), adds capabilities, fills the table with thin JNICALL entries and installs the
 * event callbacks; most entries dereference layer().jvmti, so they need it to have run.
 * EnableEvent and DisableEvent take one mutex, map a JVMPI event code to JVMTI notification modes
 * and record the event's bit in Layer::enabled. RequestEvent delivers class-load events and heap
 * dumps synchronously through notifyEvent. Stack and status queries find a thread by its JNIEnv
 * through JVMTI thread-local storage.
 */
#include "platform/jvmti_jvmpi.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "platform/platform_log.h"
#include "platform/guarded.h"
#include "platform/thread_status.h"
#include "platform/virtual_threads.h"

namespace orvplatform {

Layer& layer() {
  // Allocated once and never deleted, so the reference stays valid even for calls made while
  // static objects are being destroyed.
  static Layer* instance = new Layer();  // lives as long as the process
  return *instance;
}

bool notifyEvent(JVMPI_Event* event) {
  // The consumer installs NotifyEvent after initializeLayer leaves it null; the acquire load sees
  // the pointer and what was published before it, and a null pointer drops the event with false.
  void (*fn)(JVMPI_Event*) = __atomic_load_n(&layer().table.NotifyEvent, __ATOMIC_ACQUIRE);
  if (fn == nullptr) return false;
  fn(event);
  return true;
}

JNIEnv* currentJni() {
  JavaVM* vm = layer().realVm;
  if (vm == nullptr) return nullptr;
  JNIEnv* jni = nullptr;
  // GetEnv fails on a thread that is not attached, which callers treat as "outside the VM".
  if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return jni;
}

namespace {
// The JNIEnv this native thread last stored in JVMTI thread-local storage, so the store is not
// repeated on every call.
thread_local JNIEnv* tKnownEnv = nullptr;
}

void rememberCurrentThread(jvmtiEnv* jvmti, JNIEnv* jni) {
  if (jni == nullptr || tKnownEnv == jni || jvmti == nullptr) return;
  // With a virtual thread mounted the storage of the current thread is the
  // virtual thread's (its slot), not the carrier's.
  if (virtualThreadMounted()) return;
  // The cache is set only after a successful store, so a failed store is tried again on the next
  // call.
  if (jvmti->SetThreadLocalStorage(nullptr, jni) == JVMTI_ERROR_NONE) tKnownEnv = jni;
}

// Only the cache is reset: a later call on this native thread stores its JNIEnv again.
void forgetCurrentThread() { tKnownEnv = nullptr; }

jthread threadOfEnv(JNIEnv* jni, JNIEnv* target) {
  jvmtiEnv* jvmti = layer().jvmti;
  if (jni == nullptr || target == nullptr || jvmti == nullptr) return nullptr;
  rememberCurrentThread(jvmti, jni);
  // The caller's own thread needs no scan of all threads.
  if (target == jni) {
    jthread self = nullptr;
    return jvmti->GetCurrentThread(&self) == JVMTI_ERROR_NONE ? self : nullptr;
  }
  // Virtual-thread keys are not in any platform thread's storage, so they are resolved separately.
  if (virtualThreadsFollowed() && isVirtualThreadKey(target)) return virtualThreadOfKey(jni, target);
  // Each thread's JNIEnv sits in its JVMTI thread-local storage from its start
  // (or first call into the layer) until its end, so a JNIEnv reused by a later
  // thread can never lead to the earlier one.
  jint n = 0;
  jthread* threads = nullptr;
  if (jvmti->GetAllThreads(&n, &threads) != JVMTI_ERROR_NONE) return nullptr;
  if (jni->EnsureLocalCapacity(n + 16) != JNI_OK) jni->ExceptionClear();  // declares the thread references
  jthread found = nullptr;
  // Only the first match is kept as a local reference; every other reference is deleted at once,
  // so a large thread count does not fill the caller's local frame.
  for (jint i = 0; i < n; ++i) {
    void* stored = nullptr;
    if (found == nullptr && jvmti->GetThreadLocalStorage(threads[i], &stored) == JVMTI_ERROR_NONE &&
        stored == target) {
      found = threads[i];
    } else {
      jni->DeleteLocalRef(threads[i]);
    }
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
  return found;
}

namespace {

// ---- enable / disable ------------------------------------------------------

jint setJvmtiEvents(jvmtiEventMode mode, std::initializer_list<jvmtiEvent> events) {
  // Stops at the first refusal; events earlier in the list keep their new mode.
  for (jvmtiEvent e : events) {
    if (layer().jvmti->SetEventNotificationMode(mode, e, nullptr) != JVMTI_ERROR_NONE) return JVMPI_FAIL;
  }
  return JVMPI_SUCCESS;
}

jint changeEvent(jint type, bool on) {
  Layer& L = layer();
  if (L.jvmti == nullptr) return JVMPI_NOT_AVAILABLE;
  jvmtiEventMode mode = on ? JVMTI_ENABLE : JVMTI_DISABLE;
  jint rc = JVMPI_SUCCESS;
  // Applied to Layer::enabled only after every JVMTI step below succeeded.
  uint64_t bit = uint64_t{1} << type;
  switch (type) {
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
      rc = setJvmtiEvents(mode, {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK});
      break;
    case JVMPI_EVENT_THREAD_START:
    case JVMPI_EVENT_THREAD_END:
      // Once followed, virtual threads stay followed; turning the event off only clears the bit.
      if (on) followVirtualThreads(L.jvmti);
      break;  // the layer always follows platform threads; the bit decides delivery
    case JVMPI_EVENT_JVM_INIT_DONE:
    case JVMPI_EVENT_JVM_SHUT_DOWN:
      break;  // the layer always follows these; the bit decides delivery
    case JVMPI_EVENT_GC_START:
    case JVMPI_EVENT_GC_FINISH: {
      // Both JVMPI codes share the two JVMTI GC events, so the mode comes from the mask after the
      // change: with GC_START on and GC_FINISH being disabled, after holds the GC_START bit and
      // the JVMTI events stay enabled.
      uint64_t gcBits = (uint64_t{1} << JVMPI_EVENT_GC_START) | (uint64_t{1} << JVMPI_EVENT_GC_FINISH);
      uint64_t after = on ? (L.enabled.load() | bit) : (L.enabled.load() & ~bit);
      jvmtiEventMode gcMode = (after & gcBits) != 0 ? JVMTI_ENABLE : JVMTI_DISABLE;
      rc = setJvmtiEvents(gcMode, {JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH});
      break;
    }
    case JVMPI_EVENT_METHOD_ENTRY:
    case JVMPI_EVENT_METHOD_EXIT: {
      // JVMTI grants these capabilities only during OnLoad; once granted, methodEventsCapable
      // stays true.
      if (!L.methodEventsCapable && on && L.inOnLoad.load()) {
        jvmtiCapabilities caps{};
        caps.can_generate_method_entry_events = 1;
        caps.can_generate_method_exit_events = 1;
        if (L.jvmti->AddCapabilities(&caps) == JVMTI_ERROR_NONE) {
          L.methodEventsCapable = true;
        } else {
          platformLog(kPlWarn, "the VM refused method entry/exit events");
        }
      }
      if (!L.methodEventsCapable) {
        if (on) platformLog(kPlWarn, "method entry/exit events can only be enabled while the library loads");
        // Disabling an event that was never possible is reported as success.
        return on ? JVMPI_NOT_AVAILABLE : JVMPI_SUCCESS;
      }
      rc = setJvmtiEvents(mode, {type == JVMPI_EVENT_METHOD_ENTRY ? JVMTI_EVENT_METHOD_ENTRY : JVMTI_EVENT_METHOD_EXIT});
      break;
    }
    default:
      return JVMPI_NOT_AVAILABLE;
  }
  if (rc != JVMPI_SUCCESS) {
    platformLog(kPlError, "could not %s event %d", on ? "enable" : "disable", static_cast<int>(type));
    return rc;
  }
  if (on) {
    L.enabled.fetch_or(bit);
  } else {
    L.enabled.fetch_and(~bit);
  }
  return JVMPI_SUCCESS;
}

// changeEvent reads enabled and writes it later; without the lock, two GC-pair changes at once
// could compute the JVMTI mode from a stale mask.
std::mutex gEnableMutex;  // enable/disable are rare; keep their JVMTI steps in order

jint EnableEventBody(jint type, void*) {
  std::lock_guard<std::mutex> g(gEnableMutex);
  return changeEvent(type, true);
}

jint JNICALL EnableEvent(jint type, void*) {
  // The entry runs the body through guarded, with JVMPI_FAIL as the fallback result.
  return guarded("EnableEvent", jint{JVMPI_FAIL}, [&] { return EnableEventBody(type, nullptr); });
}

jint DisableEventBody(jint type, void*) {
  std::lock_guard<std::mutex> g(gEnableMutex);
  return changeEvent(type, false);
}

jint JNICALL DisableEvent(jint type, void*) {
  return guarded("DisableEvent", jint{JVMPI_FAIL}, [&] { return DisableEventBody(type, nullptr); });
}

// ---- requests ----------------------------------------------------------------

jint RequestEventBody(jint type, void* arg) {
  switch (type) {
    case JVMPI_EVENT_CLASS_LOAD: {
      uintptr_t v = reinterpret_cast<uintptr_t>(arg);
      // The argument carries the handle as a pointer value; values above 32 bits are refused
      // before the narrowing cast.
      if (v > 0xFFFFFFFFu || !isClassHandle(v)) {
        platformLog(kPlWarn, "class-load request for an id that is no class handle (%#lx)", static_cast<unsigned long>(v));
        return JVMPI_FAIL;
      }
      return requestClassLoad(static_cast<uint32_t>(v));
    }
    case JVMPI_EVENT_HEAP_DUMP: {
      // A null argument means level 2; any other level is refused by requestHeapDump.
      jint level = arg == nullptr ? JVMPI_DUMP_LEVEL_2 : static_cast<JVMPI_HeapDumpArg*>(arg)->heap_dump_level;
      return requestHeapDump(level);
    }
    default:
      return JVMPI_NOT_AVAILABLE;
  }
}

jint JNICALL RequestEvent(jint type, void* arg) {
  return guarded("RequestEvent", jint{JVMPI_FAIL}, [&] { return RequestEventBody(type, arg); });
}

// ---- stacks and threads ------------------------------------------------------

void GetCallTraceBody(JVMPI_CallTrace* trace, jint depth) {
  if (trace == nullptr) return;
  // Zeroed first, so every early return reports an empty trace.
  trace->num_frames = 0;
  Layer& L = layer();
  JNIEnv* jni = currentJni();
  if (jni == nullptr || depth <= 0 || trace->frames == nullptr || L.jvmti == nullptr) return;
  // The frame holds the thread reference from threadOfEnv and is popped on every path past this
  // point.
  if (jni->PushLocalFrame(64) != JNI_OK) {
    jni->ExceptionClear();
    return;
  }
  // Deeper requests are cut: the caller's frame array holds `depth` frames, and
  // no real stack needs more than this.
  constexpr jint kMaxDepth = 1 << 16;
  if (depth > kMaxDepth) depth = kMaxDepth;
  jthread thread = threadOfEnv(jni, trace->env_id);
  // Allocation failure leaves frames null, giving an empty trace.
  std::unique_ptr<jvmtiFrameInfo[]> frames(thread != nullptr ? new (std::nothrow) jvmtiFrameInfo[depth] : nullptr);
  if (frames) {
    jint count = 0;
    // GetStackTrace is safe on a running thread: the VM takes the stack at a
    // safepoint or handshake.
    if (L.jvmti->GetStackTrace(thread, 0, depth, frames.get(), &count) == JVMTI_ERROR_NONE) {
      for (jint i = 0; i < count; ++i) {
        // Frames carry method handles, not raw jmethodIDs, so GetMethodClass can map them back.
        trace->frames[i].method_id = methodHandleOf(frames[i].method);
        trace->frames[i].lineno = L.lines.lineOf(L.jvmti, frames[i].method, frames[i].location);
      }
      trace->num_frames = count;
    }
  }
  jni->PopLocalFrame(nullptr);
}

void JNICALL GetCallTrace(JVMPI_CallTrace* trace, jint depth) {
  guardedVoid("GetCallTrace", [&] { GetCallTraceBody(trace, depth); });
}

jobjectID GetMethodClassBody(jmethodID handle) {
  Layer& L = layer();
  // Unknown handles and values above 32 bits give null.
  jmethodID m = methodOfHandle(handle);
  JNIEnv* jni = currentJni();
  if (m == nullptr || jni == nullptr) return nullptr;
  jclass klass = nullptr;
  if (L.jvmti->GetMethodDeclaringClass(m, &klass) != JVMTI_ERROR_NONE || klass == nullptr) return nullptr;
  uint32_t h = L.classes.handleOf(klass);
  jni->DeleteLocalRef(klass);
  // The class id is the class's 32-bit handle as a pointer; handle 0 becomes a null id.
  return reinterpret_cast<jobjectID>(static_cast<uintptr_t>(h));
}

jobjectID JNICALL GetMethodClass(jmethodID handle) {
  return guarded("GetMethodClass", jobjectID{nullptr}, [&] { return GetMethodClassBody(handle); });
}

jint GetThreadStatusBody(JNIEnv* env) {
  Layer& L = layer();
  JNIEnv* jni = currentJni();
  // An unknown JNIEnv gives status 0, as does any thread that cannot be found.
  if (jni == nullptr || env == nullptr) return 0;
  if (jni->PushLocalFrame(64) != JNI_OK) {
    jni->ExceptionClear();
    return 0;
  }
  jint status = 0;
  jthread thread = threadOfEnv(jni, env);
  jint state = 0;
  if (thread != nullptr && L.jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE) {
    status = jvmpiThreadStatus(state);
  }
  jni->PopLocalFrame(nullptr);
  return status;
}

jint JNICALL GetThreadStatus(JNIEnv* env) {
  return guarded("GetThreadStatus", jint{0}, [&] { return GetThreadStatusBody(env); });
}

void JNICALL DisableGC() {}
void JNICALL EnableGC() {}

// ---- raw monitors --------------------------------------------------------------

JVMPI_RawMonitor JNICALL RawMonitorCreate(char* name) {
  jrawMonitorID m = nullptr;
  // On failure null is returned, and every monitor entry below ignores a null monitor.
  if (layer().jvmti->CreateRawMonitor(name != nullptr ? name : "orvela", &m) != JVMTI_ERROR_NONE) return nullptr;
  return reinterpret_cast<JVMPI_RawMonitor>(m);
}
void JNICALL RawMonitorEnter(JVMPI_RawMonitor m) {
  if (m != nullptr) layer().jvmti->RawMonitorEnter(reinterpret_cast<jrawMonitorID>(m));
}
void JNICALL RawMonitorExit(JVMPI_RawMonitor m) {
  if (m != nullptr) layer().jvmti->RawMonitorExit(reinterpret_cast<jrawMonitorID>(m));
}
// Sets the calling Java thread's interrupt status again (Thread.currentThread()
// .interrupt(): for the current thread it takes no lock and needs no capability).
void reassertInterrupt() {
  JNIEnv* jni = currentJni();
  if (jni == nullptr) return;
  if (jni->PushLocalFrame(8) != JNI_OK) {
    jni->ExceptionClear();
    return;
  }
  jclass threadClass = jni->FindClass("java/lang/Thread");
  jmethodID current = threadClass != nullptr
                          ? jni->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;")
                          : nullptr;
  jmethodID interrupt = threadClass != nullptr ? jni->GetMethodID(threadClass, "interrupt", "()V") : nullptr;
  jobject self = current != nullptr ? jni->CallStaticObjectMethod(threadClass, current) : nullptr;
  // interrupt() is called only when both lookups succeeded and no exception is pending from them.
  if (self != nullptr && interrupt != nullptr && !jni->ExceptionCheck()) jni->CallVoidMethod(self, interrupt);
  // Clears an exception left by any step, including a failed FindClass.
  if (jni->ExceptionCheck()) {
    jni->ExceptionClear();
    platformLog(kPlWarn, "could not restore a thread's interrupt status after a raw-monitor wait");
  }
  // Releases the class and thread references made above.
  jni->PopLocalFrame(nullptr);
}

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 12 s and 345678901 ns give 12345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// JVMPI semantics over JVMTI: waits until notified or `millis` have passed (0 or
// less: until notified). JVMTI ends a raw-monitor wait of a Java thread that is
// (or becomes) interrupted, clearing its interrupt status; here the wait goes on
// for what is left of it and the interrupt is set again before returning, so the
// caller neither loses its pause nor the thread its interrupt.
void JNICALL RawMonitorWait(JVMPI_RawMonitor m, jlong millis) {
  if (m == nullptr) return;
  jvmtiEnv* jvmti = layer().jvmti;
  jrawMonitorID id = reinterpret_cast<jrawMonitorID>(m);
  const bool timed = millis > 0;
  // Example: millis 500, interrupted after 200 ms: left becomes 300 and the wait resumes for that
  // long.
  const int64_t deadline = timed ? monotonicMs() + millis : 0;
  jlong left = timed ? millis : 0;
  bool consumed = false;
  for (;;) {
    jvmtiError err = jvmti->RawMonitorWait(id, left);
    // Notification, timeout or any other error ends the wait.
    if (err != JVMTI_ERROR_INTERRUPT) break;
    consumed = true;
    if (timed) {
      // An untimed wait keeps passing 0, so it resumes until notified.
      left = deadline - monotonicMs();
      if (left <= 0) break;
    }
  }
  // The interrupt is set again only if a wait actually consumed one.
  if (consumed) reassertInterrupt();
}
void JNICALL RawMonitorNotifyAll(JVMPI_RawMonitor m) {
  if (m != nullptr) layer().jvmti->RawMonitorNotifyAll(reinterpret_cast<jrawMonitorID>(m));
}
void JNICALL RawMonitorDestroy(JVMPI_RawMonitor m) {
  if (m != nullptr) layer().jvmti->DestroyRawMonitor(reinterpret_cast<jrawMonitorID>(m));
}

}  // namespace

// ---- requested class load ------------------------------------------------------

jint requestClassLoad(uint32_t handle) {
  Layer& L = layer();
  JNIEnv* jni = currentJni();
  std::shared_ptr<const ClassShape> shape = L.classes.shape(jni, handle);
  // Methods are fetched only for a class whose shape exists; both are needed for the event.
  std::shared_ptr<const ClassMethods> methods = shape ? L.classes.methods(jni, handle, L.methods, L.lines) : nullptr;
  if (!shape || !methods) {
    platformLog(kPlDebug, "class-load request for handle %#x: class gone or not prepared", handle);
    return JVMPI_FAIL;
  }
  JVMPI_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;
  ev.env_id = jni;
  // The texts and arrays belong to shape and methods, which these local shared_ptrs keep alive
  // until notifyEvent returns.
  ev.u.class_load.class_name = shape->name.c_str();
  ev.u.class_load.source_name = shape->source.c_str();
  ev.u.class_load.num_interfaces = static_cast<jint>(shape->interfaces.size());
  ev.u.class_load.num_methods = static_cast<jint>(methods->methods.size());
  ev.u.class_load.methods = const_cast<JVMPI_Method*>(methods->methods.data());
  ev.u.class_load.num_static_fields = static_cast<jint>(shape->statics.size());
  ev.u.class_load.statics = const_cast<JVMPI_Field*>(shape->statics.data());
  // The same handle scheme as GetMethodClass and the class records of a heap dump.
  ev.u.class_load.class_id = reinterpret_cast<jobjectID>(static_cast<uintptr_t>(handle));
  return notifyEvent(&ev) ? JVMPI_SUCCESS : JVMPI_FAIL;
}

// ---- set-up --------------------------------------------------------------------

bool initializeLayer(JavaVM* vm) {
  Layer& L = layer();
  L.realVm = vm;
  jvmtiEnv* main = nullptr;
  jvmtiEnv* tags = nullptr;
  // JVMTI tags belong to one environment, so a separate environment keeps class tags and heap-walk
  // tags apart from the event environment.
  if (vm->GetEnv(reinterpret_cast<void**>(&main), JVMTI_VERSION_1_2) != JNI_OK ||
      vm->GetEnv(reinterpret_cast<void**>(&tags), JVMTI_VERSION_1_2) != JNI_OK) {
    platformLog(kPlError, "JVMTI 1.2 is not available in this VM");
    return false;
  }
  jvmtiCapabilities potential{};
  main->GetPotentialCapabilities(&potential);
  jvmtiCapabilities caps{};
  caps.can_generate_all_class_hook_events = 1;
  // Requested only when the VM offers it, so AddCapabilities does not fail for its sake.
  caps.can_generate_early_class_hook_events = potential.can_generate_early_class_hook_events;
  caps.can_generate_garbage_collection_events = 1;
  caps.can_get_line_numbers = 1;
  caps.can_get_source_file_name = 1;
  jvmtiError err = main->AddCapabilities(&caps);
  if (err != JVMTI_ERROR_NONE) {
    platformLog(kPlError, "JVMTI refused the needed capabilities (error %d)", static_cast<int>(err));
    return false;
  }
  jvmtiCapabilities tagCaps{};
  tagCaps.can_tag_objects = 1;
  tagCaps.can_generate_object_free_events = 1;
  // Object-free events are added to the tagging environment, the one whose tags the heap walks
  // use.
  err = tags->AddCapabilities(&tagCaps);
  if (err != JVMTI_ERROR_NONE) {
    platformLog(kPlError, "JVMTI refused object tagging (error %d)", static_cast<int>(err));
    return false;
  }
  // The result is not checked: without the capability, virtual threads are simply not followed.
  addVirtualThreadCapability(main, potential);
  L.jvmti = main;
  L.tagJvmti = tags;
  L.classes.setEnv(tags, main);
  // Created before the callbacks are installed.
  if (main->CreateRawMonitor("orvela jvmpi gc delivery", &L.gcMonitor) != JVMTI_ERROR_NONE) {
    platformLog(kPlError, "could not create the GC delivery monitor");
    return false;
  }

  JVMPI_Interface& t = L.table;
  t.version = JVMPI_VERSION_1_1;
  // Left null until the consumer installs its own; until then notifyEvent returns false.
  t.NotifyEvent = nullptr;
  t.EnableEvent = EnableEvent;
  t.DisableEvent = DisableEvent;
  t.RequestEvent = RequestEvent;
  t.GetCallTrace = GetCallTrace;
  t.GetMethodClass = GetMethodClass;
  t.GetThreadStatus = GetThreadStatus;
  t.DisableGC = DisableGC;
  t.EnableGC = EnableGC;
  t.RawMonitorCreate = RawMonitorCreate;
  t.RawMonitorEnter = RawMonitorEnter;
  t.RawMonitorExit = RawMonitorExit;
  t.RawMonitorWait = RawMonitorWait;
  t.RawMonitorNotifyAll = RawMonitorNotifyAll;
  t.RawMonitorDestroy = RawMonitorDestroy;

  // Installed last, after jvmti, tagJvmti and gcMonitor are set.
  installEventCallbacks(main, tags);
  return true;
}

void shutdownLayer() {
  // vmDead is set before delivery is stopped.
  layer().vmDead.store(true);
  stopGcDelivery();
}

}  // namespace orvplatform
