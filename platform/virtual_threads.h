// Virtual threads (JDK 21+) as threads of their own.
//
// A virtual thread runs its natives on a carrier: the JNIEnv, any thread_local and
// the thread CPU clock there are the carrier's. The layer follows which virtual
// thread is mounted on each carrier (HotSpot's VirtualThreadMount/Unmount
// extension events, and VirtualThreadEnd) in a carrier-thread-local word, so the
// question "which virtual thread is the caller?" costs one thread-local read and
// no JVM call. The events are enabled when the probe first asks for thread
// starts and stay enabled; a probe merely loaded pays only for the capability.
//
// A virtual thread that calls into the probe gets a slot (on its first look-up),
// kept in its JVMTI thread-local storage so that it follows the thread from
// carrier to carrier. The slot's address is the thread's key: a JNIEnv*-sized
// value that no live JNIEnv has, so the layer above can key the virtual thread
// exactly like a platform thread. The layer announces such a thread with a
// THREAD_START (env_id and thread_env_id = its key, names of the virtual thread)
// and ends it with THREAD_END when the virtual thread terminates; GetCallTrace and
// GetThreadStatus accept the key. Virtual threads that never call in cost a
// mount and an unmount event per mounted stretch and one event at their end,
// and no allocation of the layer's.
//
// CPU time of a virtual thread with a slot: the carrier's CPU clock summed over
// the stretches it was mounted while its clock ran (the layer above runs it while
// the thread has a request open: a thread CPU clock read is a system call). Without the mount events (JVM without them, or
// JDK 17), nothing here is active and every thread is what the JNIEnv says.
#ifndef ORV_PLATFORM_VIRTUAL_THREADS_H
#define ORV_PLATFORM_VIRTUAL_THREADS_H

#include <jni.h>

#include <cstdint>

namespace orvplatform {

struct VirtualThreadSlot {
  // Cache of the layer above (its data for this thread and when it was found);
  // read and written only by the virtual thread itself.
  uintptr_t owner[3] = {0, 0, 0};
  // CPU ns of the finished mounted stretches, and the carrier clock when the
  // current stretch began. Written only by whoever runs the virtual thread.
  int64_t cpuDone = 0;
  int64_t mountedAt = 0;
  bool timed = false;  // the clock runs (timeMountedVirtualThread)
  jweak thread = nullptr;  // the virtual thread, for stacks and status
  JNIEnv* key() { return reinterpret_cast<JNIEnv*>(this); }
};

// What is mounted on the calling (carrier) thread.
struct MountState {
  JNIEnv* carrierEnv = nullptr;  // non-null while a virtual thread is mounted
  VirtualThreadSlot* slot = nullptr;  // its slot, null until it calls in
};
extern thread_local MountState tMounted;

// The JVM-facing half, replaced by a double in unit tests.
struct VirtualThreadHost {
  // Stores `slot` as the mounted virtual thread's own (thread-local storage) and
  // fills slot->thread; false when the JVM refuses.
  bool (*bind)(JNIEnv* carrierEnv, VirtualThreadSlot* slot);
  // Announces the new slot's thread (THREAD_START) to the layer above.
  void (*announce)(JNIEnv* carrierEnv, VirtualThreadSlot* slot);
  // The slot's thread ends: announces THREAD_END and lets go of slot->thread.
  void (*retire)(JNIEnv* carrierEnv, VirtualThreadSlot* slot);
  // The carrier's CPU clock in ns.
  int64_t (*carrierCpu)();
};
// Installs `host` (null: the JVMTI one); answers the previous one.
const VirtualThreadHost* setVirtualThreadHost(const VirtualThreadHost* host);

// Makes the slot for the mounted virtual thread (out of line: once per thread).
VirtualThreadSlot* bindMountedVirtualThread(JNIEnv* carrierEnv);

// The slot of the virtual thread that is the caller, when `env` is the caller's
// own JNIEnv and a virtual thread is mounted; null for a platform thread (and for
// any other env). Creates the slot on the thread's first call.
inline VirtualThreadSlot* currentVirtualThread(JNIEnv* env) {
  const MountState& m = tMounted;
  if (m.carrierEnv == nullptr || m.carrierEnv != env) return nullptr;
  return m.slot != nullptr ? m.slot : bindMountedVirtualThread(env);
}

// Like currentVirtualThread but never creates: *isVirtual tells whether the
// caller is a virtual thread (then a null answer means it has no slot yet).
inline VirtualThreadSlot* currentVirtualThreadIfBound(JNIEnv* env, bool* isVirtual) {
  const MountState& m = tMounted;
  *isVirtual = m.carrierEnv != nullptr && m.carrierEnv == env;
  return *isVirtual ? m.slot : nullptr;
}

// Is a virtual thread mounted on the calling thread?
inline bool virtualThreadMounted() { return tMounted.carrierEnv != nullptr; }

// CPU of the mounted virtual thread's slot so far (ns); -1 when a virtual thread
// without a slot is mounted (its CPU is not followed), 0 when none is mounted
// (the caller reads its own clock). While its clock is stopped, the CPU it had
// when it stopped.
int64_t mountedVirtualThreadCpu();
// Starts or stops the CPU clock of the virtual thread whose key is `key`, when it
// is the one mounted on the calling thread (otherwise nothing). Only a running
// clock reads the carrier's clock at mount and unmount.
void timeMountedVirtualThread(JNIEnv* key, bool on);

// The layer's steps at the JVM's events, public for the test double: a virtual
// thread was mounted on / is leaving the calling carrier; its end (announces
// THREAD_END for a slot and frees it).
void noteVirtualMount(JNIEnv* carrierEnv, VirtualThreadSlot* slot);
void noteVirtualUnmount();
void noteVirtualEnd(JNIEnv* carrierEnv, VirtualThreadSlot* slot);

// Is `key` the key of a live slot? Then its virtual thread as a local
// reference (null when already collected).
bool isVirtualThreadKey(JNIEnv* key);
jobject virtualThreadOfKey(JNIEnv* jni, JNIEnv* key);
// Live slots (tests and diagnostics).
int liveVirtualThreadSlots();

// Set up at load (jvmti_jvmpi.cpp): true when the JVM gave what the layer needs.
bool virtualThreadsFollowed();

}  // namespace orvplatform

#endif  // ORV_PLATFORM_VIRTUAL_THREADS_H
