/*
 * Follows which virtual thread is mounted on each carrier through the thread-local tMounted, which
 * the mount, unmount and end callbacks keep current. A virtual thread that calls in gets a heap
 * slot: the current host binds it into JVMTI thread-local storage, the slot joins the live set
 * gSlots, and the host announces it. noteVirtualEnd later removes, retires and frees the slot. At
 * load, addVirtualThreadCapability, installVirtualThreadCallbacks and followVirtualThreads run in
 * that order, and any failure clears gFollowed.
 */
#include "platform/virtual_threads.h"

#include <jvmti.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/guarded.h"
#include "platform/jvmti_jvmpi.h"
#include "platform/platform_log.h"
#include "platform/thread_names.h"

namespace orvplatform {

thread_local MountState tMounted;

namespace {

std::mutex gSlotsMutex;
// Membership in this set is what makes a key valid. Key lookups check the set under gSlotsMutex,
// and noteVirtualEnd removes a slot under the same lock before deleting it.
std::unordered_set<VirtualThreadSlot*>* gSlots = new std::unordered_set<VirtualThreadSlot*>();  // lives with the process
std::atomic<uint32_t> gVirtualSerial{0};

int64_t threadCpuClock() {
  timespec ts;
  // Thread CPU time in ns, or 0 when the clock cannot be read; 2 s and 5 ns give 2000000005.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---- the JVMTI host ------------------------------------------------------------

void sendThreadEvent(jint type, JNIEnv* jni, VirtualThreadSlot* slot) {
  // Sends a thread_start-shaped event for both start and end. Both env ids are the slot's key, and
  // the names are read only while the weak reference still resolves.
  jvmtiEnv* jvmti = layer().jvmti;
  jobject thread = slot->thread != nullptr ? jni->NewLocalRef(slot->thread) : nullptr;
  ThreadNames n;
  if (thread != nullptr) readThreadNames(jvmti, jni, thread, &n);
  if (thread != nullptr) jni->DeleteLocalRef(thread);
  JVMPI_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.event_type = type;
  ev.env_id = slot->key();
  // An empty std::string still holds its terminator, so a collected thread is sent with "" names.
  // The pointers stay valid only until notifyEvent returns.
  ev.u.thread_start.thread_name = &n.thread[0];
  ev.u.thread_start.group_name = &n.group[0];
  ev.u.thread_start.parent_name = &n.parent[0];
  // Ids are multiples of 8 from 0xE0000000: counts 0, 1 and 2 give 0xE0000000, 0xE0000008 and
  // 0xE0000010. The mask wraps the count after 2^26, so the largest id is 0xFFFFFFF8.
  uint32_t serial = 0xE0000000u + 8u * (gVirtualSerial.fetch_add(1) & 0x03FFFFFFu);
  ev.u.thread_start.thread_id = reinterpret_cast<jobjectID>(static_cast<uintptr_t>(serial));
  ev.u.thread_start.thread_env_id = slot->key();
  notifyEvent(&ev);
}

bool jvmtiBind(JNIEnv* jni, VirtualThreadSlot* slot) {
  jvmtiEnv* jvmti = layer().jvmti;
  jthread self = nullptr;
  if (jvmti == nullptr || jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE || self == nullptr) return false;
  // Null names the current thread, which is the mounted virtual thread.
  bool ok = jvmti->SetThreadLocalStorage(nullptr, slot) == JVMTI_ERROR_NONE;
  // A weak reference keeps the slot from holding its thread alive. It is made only after the
  // storage accepted the slot.
  if (ok) slot->thread = jni->NewWeakGlobalRef(self);
  jni->DeleteLocalRef(self);
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  return ok;
}

void jvmtiAnnounce(JNIEnv* jni, VirtualThreadSlot* slot) {
  if (isEnabled(JVMPI_EVENT_THREAD_START)) sendThreadEvent(JVMPI_EVENT_THREAD_START, jni, slot);
}

void jvmtiRetire(JNIEnv* jni, VirtualThreadSlot* slot) {
  if (isEnabled(JVMPI_EVENT_THREAD_END)) sendThreadEvent(JVMPI_EVENT_THREAD_END, jni, slot);
  if (slot->thread != nullptr && jni != nullptr) jni->DeleteWeakGlobalRef(slot->thread);
  slot->thread = nullptr;
}

int64_t jvmtiCarrierCpu() { return threadCpuClock(); }

// The default host. setVirtualThreadHost swaps gHost, and a null argument returns to this host.
const VirtualThreadHost kJvmtiHost{jvmtiBind, jvmtiAnnounce, jvmtiRetire, jvmtiCarrierCpu};
std::atomic<const VirtualThreadHost*> gHost{&kJvmtiHost};

std::atomic<bool> gFollowed{false};  // set at load; false again if the events cannot be had

void addSlot(VirtualThreadSlot* slot) {
  std::lock_guard<std::mutex> g(gSlotsMutex);
  gSlots->insert(slot);
}

// False when it was not (any more) live.
bool removeSlot(VirtualThreadSlot* slot) {
  std::lock_guard<std::mutex> g(gSlotsMutex);
  // The erase succeeds only once per slot, so noteVirtualEnd retires and frees a slot once even if
  // its end is reported twice.
  return gSlots->erase(slot) == 1;
}

}  // namespace

const VirtualThreadHost* setVirtualThreadHost(const VirtualThreadHost* host) {
  return gHost.exchange(host != nullptr ? host : &kJvmtiHost);
}

VirtualThreadSlot* bindMountedVirtualThread(JNIEnv* carrierEnv) {
  MountState& m = tMounted;
  if (m.carrierEnv == nullptr || m.carrierEnv != carrierEnv) return nullptr;
  if (m.slot != nullptr) return m.slot;
  const VirtualThreadHost* host = gHost.load(std::memory_order_acquire);
  // An allocation or bind failure returns null and leaves the thread without a slot; its next call
  // tries again.
  VirtualThreadSlot* slot = new (std::nothrow) VirtualThreadSlot();
  if (slot == nullptr) return nullptr;
  if (!host->bind(carrierEnv, slot)) {
    delete slot;
    return nullptr;
  }
  // The slot joins the live set before the announcement, so its key already passes
  // isVirtualThreadKey when the layer above sees THREAD_START.
  addSlot(slot);
  m.slot = slot;
  host->announce(carrierEnv, slot);
  return slot;
}

int64_t mountedVirtualThreadCpu() {
  const MountState& m = tMounted;
  if (m.carrierEnv == nullptr) return 0;
  VirtualThreadSlot* s = m.slot;
  if (s == nullptr) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      platformLog(kPlInfo, "CPU time asked for a virtual thread the probe does not follow: it is given as 0 (not known)");
    }
    return -1;
  }
  if (!s->timed) return s->cpuDone;
  // A running clock adds the open stretch: cpuDone 3000, mountedAt 10000 and a carrier clock of
  // 10500 give 3500.
  return s->cpuDone + (gHost.load(std::memory_order_relaxed)->carrierCpu() - s->mountedAt);
}

void timeMountedVirtualThread(JNIEnv* key, bool on) {
  VirtualThreadSlot* s = tMounted.slot;
  // Does nothing unless the mounted slot has this key and the clock actually changes state, so a
  // repeated start does not reset mountedAt.
  if (s == nullptr || s->key() != key || s->timed == on) return;
  const int64_t now = gHost.load(std::memory_order_relaxed)->carrierCpu();
  if (on) {
    s->mountedAt = now;
  } else {
    // Stopping closes the stretch: mountedAt 10000 and now 10400 add 400 to cpuDone.
    s->cpuDone += now - s->mountedAt;
  }
  s->timed = on;
}

void noteVirtualMount(JNIEnv* carrierEnv, VirtualThreadSlot* slot) {
  MountState& m = tMounted;
  m.carrierEnv = carrierEnv;
  m.slot = slot;
  // A running clock starts a new stretch on this carrier's clock, because unmount closed the
  // previous stretch on whichever carrier ran it.
  if (slot != nullptr && slot->timed) slot->mountedAt = gHost.load(std::memory_order_relaxed)->carrierCpu();
}

void noteVirtualUnmount() {
  MountState& m = tMounted;
  VirtualThreadSlot* s = m.slot;
  if (s != nullptr && s->timed) s->cpuDone += gHost.load(std::memory_order_relaxed)->carrierCpu() - s->mountedAt;
  m.carrierEnv = nullptr;
  m.slot = nullptr;
}

void noteVirtualEnd(JNIEnv* carrierEnv, VirtualThreadSlot* slot) {
  if (slot != nullptr && removeSlot(slot)) {
    // Announced while the slot is still allocated: the layer above retires the
    // key (no later look-up can reach the slot) before it is freed.
    gHost.load(std::memory_order_acquire)->retire(carrierEnv, slot);
    delete slot;
  }
  MountState& m = tMounted;
  m.carrierEnv = nullptr;
  m.slot = nullptr;
}

bool isVirtualThreadKey(JNIEnv* key) {
  std::lock_guard<std::mutex> g(gSlotsMutex);
  return gSlots->count(reinterpret_cast<VirtualThreadSlot*>(key)) == 1;
}

jobject virtualThreadOfKey(JNIEnv* jni, JNIEnv* key) {
  std::lock_guard<std::mutex> g(gSlotsMutex);
  // Holding the lock keeps noteVirtualEnd from freeing the slot between the find and NewLocalRef.
  auto it = gSlots->find(reinterpret_cast<VirtualThreadSlot*>(key));
  if (it == gSlots->end() || (*it)->thread == nullptr) return nullptr;
  return jni->NewLocalRef((*it)->thread);  // null once collected
}

int liveVirtualThreadSlots() {
  std::lock_guard<std::mutex> g(gSlotsMutex);
  return static_cast<int>(gSlots->size());
}

bool virtualThreadsFollowed() { return gFollowed.load(std::memory_order_relaxed); }

// ---- JVMTI wiring ------------------------------------------------------------------

namespace {

void JNICALL onVirtualEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  guardedVoid("onVirtualThreadEnd", [&] {
    // An end reported on the carrier where the slot is mounted is resolved from tMounted.
    // Otherwise the slot is read back from the thread's JVMTI storage.
    VirtualThreadSlot* slot = tMounted.carrierEnv == jni ? tMounted.slot : nullptr;
    if (slot == nullptr) {
      void* stored = nullptr;
      if (jvmti->GetThreadLocalStorage(thread, &stored) == JVMTI_ERROR_NONE) slot = static_cast<VirtualThreadSlot*>(stored);
    }
    // Clearing the storage keeps a later lookup from returning the freed slot.
    if (slot != nullptr) jvmti->SetThreadLocalStorage(thread, nullptr);
    noteVirtualEnd(jni, slot);
  });
}

// Extension events pass their arguments as varargs: (jvmtiEnv*, JNIEnv*, jthread).
void JNICALL onVirtualMount(jvmtiEnv* jvmti, ...) {
  va_list ap;
  va_start(ap, jvmti);
  JNIEnv* jni = va_arg(ap, JNIEnv*);
  jthread thread = va_arg(ap, jthread);
  va_end(ap);
  void* stored = nullptr;
  // A failed read counts as no slot, so a thread that never called in is mounted with a null slot.
  if (jvmti->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE) stored = nullptr;
  noteVirtualMount(jni, static_cast<VirtualThreadSlot*>(stored));
}

void JNICALL onVirtualUnmount(jvmtiEnv* jvmti, ...) {
  (void)jvmti;
  noteVirtualUnmount();
}

// The capability's bit comes right after can_generate_sampled_object_alloc_events
// (JDK 21 headers); the headers built against may predate it.
void setVirtualThreadsBit(jvmtiCapabilities* caps) {
  jvmtiCapabilities probe{};
  probe.can_generate_sampled_object_alloc_events = 1;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&probe);
  for (size_t i = 0; i < sizeof probe; ++i) {
    for (int b = 0; b < 8; ++b) {
      if (raw[i] & (1u << b)) {
        // The wanted bit is the next one in memory. A set bit at byte 5, bit 3 gives bit 44, which
        // sets bit 4 of byte 5; bit 7 of a byte carries into bit 0 of the next byte.
        size_t bit = i * 8 + static_cast<size_t>(b) + 1;
        if (bit / 8 < sizeof *caps) reinterpret_cast<unsigned char*>(caps)[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
        return;
      }
    }
  }
}

bool hasVirtualThreadsBit(const jvmtiCapabilities& potential) {
  jvmtiCapabilities want{};
  setVirtualThreadsBit(&want);
  const unsigned char* w = reinterpret_cast<const unsigned char*>(&want);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&potential);
  for (size_t i = 0; i < sizeof want; ++i) {
    // Only one bit is set in want, so the first nonzero byte decides. The answer is also false
    // when no bit could be set.
    if (w[i] != 0) return (p[i] & w[i]) == w[i];
  }
  return false;
}

jint gMountIndex = -1, gUnmountIndex = -1;

}  // namespace

constexpr jint kVirtualThreadEndEvent = 88;

bool addVirtualThreadCapability(jvmtiEnv* jvmti, const jvmtiCapabilities& potential) {
  if (!hasVirtualThreadsBit(potential)) return false;  // before JDK 21
  jint n = 0;
  jvmtiExtensionEventInfo* events = nullptr;
  // If the query fails, the indices stay -1 and the warning below is logged.
  if (jvmti->GetExtensionEvents(&n, &events) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < n; ++i) {
      const char* id = events[i].id != nullptr ? events[i].id : "";
      if (std::strcmp(id, "com.sun.hotspot.events.VirtualThreadMount") == 0) gMountIndex = events[i].extension_event_index;
      if (std::strcmp(id, "com.sun.hotspot.events.VirtualThreadUnmount") == 0) {
        gUnmountIndex = events[i].extension_event_index;
      }
    }
    // The descriptions and parameter lists are the caller's to free.
    for (jint i = 0; i < n; ++i) {
      for (jint p = 0; p < events[i].param_count; ++p) {
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(events[i].params[p].name));
      }
      jvmti->Deallocate(reinterpret_cast<unsigned char*>(events[i].params));
      jvmti->Deallocate(reinterpret_cast<unsigned char*>(events[i].id));
      jvmti->Deallocate(reinterpret_cast<unsigned char*>(events[i].short_description));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(events));
  }
  if (gMountIndex < 0 || gUnmountIndex < 0) {
    platformLog(kPlWarn, "this JVM has virtual threads but no mount events: a virtual thread's records carry its "
                         "carrier's identity and CPU time");
    return false;
  }
  jvmtiCapabilities caps{};
  setVirtualThreadsBit(&caps);
  jvmtiError err = jvmti->AddCapabilities(&caps);
  if (err != JVMTI_ERROR_NONE) {
    platformLog(kPlWarn, "the JVM refused virtual-thread support (error %d): a virtual thread's records carry its "
                         "carrier's identity and CPU time", static_cast<int>(err));
    return false;
  }
  // Set only after both indices were found and the capability was granted.
  gFollowed.store(true);
  return true;
}

void installVirtualThreadCallbacks(jvmtiEnv* jvmti, const jvmtiEventCallbacks& base) {
  if (!gFollowed.load()) return;
  // VirtualThreadEnd follows the last callback the older headers know, at the
  // position of event 88 (87, VirtualThreadStart, is not needed: HotSpot sends
  // the mount event right after it).
  struct Extended {
    jvmtiEventCallbacks base;
    void(JNICALL* virtualThreadStart)(jvmtiEnv*, JNIEnv*, jthread);
    void(JNICALL* virtualThreadEnd)(jvmtiEnv*, JNIEnv*, jthread);
  } cb;
  static_assert(sizeof(jvmtiEventCallbacks) % sizeof(void*) == 0, "callbacks are a table of pointers");
  std::memset(&cb, 0, sizeof cb);
  cb.base = base;
  cb.virtualThreadEnd = onVirtualEnd;
  // The size passed includes the extra pointers, so the JVM also reads the end callback; the start
  // callback stays null from the memset. On refusal, the plain table is restored and following
  // stops.
  if (jvmti->SetEventCallbacks(&cb.base, static_cast<jint>(sizeof cb)) != JVMTI_ERROR_NONE) {
    platformLog(kPlWarn, "virtual-thread events could not be installed: a virtual thread's records carry its "
                         "carrier's identity and CPU time");
    jvmti->SetEventCallbacks(&base, static_cast<jint>(sizeof base));
    gFollowed.store(false);
  }
}

void followVirtualThreads(jvmtiEnv* jvmti) {
  static bool done = false;  // under the caller's lock
  if (done || !gFollowed.load()) return;
  done = true;
  auto enable = [jvmti](jint event) {
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(event), nullptr) == JVMTI_ERROR_NONE;
  };
  // End and unmount before mount: a mount is only recorded on a carrier once its
  // unmount will be seen too. HotSpot sends its extension events only once
  // enabled like the others, by index.
  bool ok = enable(kVirtualThreadEndEvent) &&
            jvmti->SetExtensionEventCallback(gUnmountIndex, reinterpret_cast<jvmtiExtensionEvent>(onVirtualUnmount)) ==
                JVMTI_ERROR_NONE &&
            enable(gUnmountIndex) &&
            jvmti->SetExtensionEventCallback(gMountIndex, reinterpret_cast<jvmtiExtensionEvent>(onVirtualMount)) ==
                JVMTI_ERROR_NONE &&
            enable(gMountIndex);
  if (!ok) {
    platformLog(kPlWarn, "virtual-thread events could not be enabled: a virtual thread's records carry its "
                         "carrier's identity and CPU time");
    // Removing the mount callback stops new mount state from being recorded, and
    // virtualThreadsFollowed then answers false.
    jvmti->SetExtensionEventCallback(gMountIndex, nullptr);
    gFollowed.store(false);
  }
}

}  // namespace orvplatform
