// A double of the JVM side of virtual threads (platform/virtual_threads.h) for
// unit tests: fake virtual threads with a thread-local storage word of their own,
// mounted on and unmounted from the calling test thread (the carrier) through the
// same steps the JVMTI callbacks take, a carrier CPU clock the test sets, and the
// thread start/end announcements handled the way the probe's dispatcher does.
#ifndef ORV_TESTS_EVENTS_THREAD_VIRTUAL_DOUBLE_H
#define ORV_TESTS_EVENTS_THREAD_VIRTUAL_DOUBLE_H

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "platform/virtual_threads.h"

namespace threadstest {

struct FakeVirtualThread {
  std::string name;
  orvplatform::VirtualThreadSlot* storage = nullptr;  // its JVMTI thread-local storage
};

class VirtualThreadDouble {
 public:
  static constexpr const char* kGroup = "VirtualThreads";

  VirtualThreadDouble() { previous_ = orvplatform::setVirtualThreadHost(&kHost); }
  ~VirtualThreadDouble() { orvplatform::setVirtualThreadHost(previous_); }

  // The calling thread's CPU clock as the carrier reads it (ns), and how often
  // it was read.
  static void setCarrierCpu(int64_t ns) { tCpu = ns; }
  static int carrierCpuReads() { return tReads; }

  // VirtualThreadStart (first mount) or VirtualThreadMount on the calling thread.
  static void mount(JNIEnv* carrierEnv, FakeVirtualThread* vt) {
    tCurrent = vt;
    orvplatform::noteVirtualMount(carrierEnv, vt->storage);
  }
  static void unmount() {
    orvplatform::noteVirtualUnmount();
    tCurrent = nullptr;
  }
  // VirtualThreadEnd while mounted on the calling thread.
  static void end(JNIEnv* carrierEnv, FakeVirtualThread* vt) {
    orvplatform::VirtualThreadSlot* slot = vt->storage;
    vt->storage = nullptr;
    orvplatform::noteVirtualEnd(carrierEnv, slot);
    tCurrent = nullptr;
  }

 private:
  static bool bind(JNIEnv*, orvplatform::VirtualThreadSlot* slot) {
    if (tCurrent == nullptr) return false;
    tCurrent->storage = slot;
    return true;
  }
  // As the dispatcher's thread-start step: data under the key, names stored.
  static void announce(JNIEnv*, orvplatform::VirtualThreadSlot* slot) {
    orv::ThreadMgr* mgr = orv::gThreadMgr;
    orv::ThreadData* td = mgr != nullptr ? mgr->getThreadData(slot->key()) : nullptr;
    if (td == nullptr || tCurrent == nullptr) return;
    td->setThreadName(tCurrent->name.c_str());
    td->setGroupName(kGroup);
  }
  // As the dispatcher's thread-end step.
  static void retire(JNIEnv*, orvplatform::VirtualThreadSlot* slot) {
    orv::ThreadMgr* mgr = orv::gThreadMgr;
    orv::ThreadData* td = mgr != nullptr ? mgr->getThreadDataIfPresent(slot->key()) : nullptr;
    if (td != nullptr) td->resetOnThreadEnd();
  }
  static int64_t carrierCpu() {
    ++tReads;
    return tCpu;
  }

  static constexpr orvplatform::VirtualThreadHost kHost{bind, announce, retire, carrierCpu};
  static thread_local FakeVirtualThread* tCurrent;
  static thread_local int64_t tCpu;
  static thread_local int tReads;
  const orvplatform::VirtualThreadHost* previous_ = nullptr;
};

inline thread_local FakeVirtualThread* VirtualThreadDouble::tCurrent = nullptr;
inline thread_local int64_t VirtualThreadDouble::tCpu = 0;
inline thread_local int VirtualThreadDouble::tReads = 0;

}  // namespace threadstest

#endif  // ORV_TESTS_EVENTS_THREAD_VIRTUAL_DOUBLE_H
