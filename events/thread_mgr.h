// ThreadMgr: the registry of per-thread data.
//
// Each observed Java thread owns one ThreadData, keyed by its JNIEnv* (full
// pointer compare). A virtual thread (JDK 21+) calls with its carrier's JNIEnv;
// it is keyed by its own slot's key instead (platform/virtual_threads.h), so it
// has its data, handle and nesting of its own wherever it runs. A JNIEnv* is reused by the JVM once its thread has ended, so
// the thread-end step retires the key; a later thread with the same env gets a
// fresh ThreadData and a fresh 32-bit handle. Handles (ThreadHandles) are what
// the probe shows outside the process - to Java, in log lines, in the
// stopped-thread list and on the wire - and stay bound until the ThreadData is
// deleted, so queued events and stopped ids of an ended thread still resolve.
// Ids received from Java are resolved through the handles and never create an
// entry.
//
// Locks: threadDataLock_ serialises insertion into and removal from the table,
// the deletion of a ThreadData, the snapshots and everything that reads another
// thread's ThreadData found by handle or name (so it cannot be deleted under the
// reader). lock_ guards the stopped-thread store. Neither is held while taking
// the other.
#ifndef ORV_EVENTS_THREAD_MGR_H
#define ORV_EVENTS_THREAD_MGR_H

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/orv_hash_table.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "events/thread_data.h"
#include "events/thread_handles.h"

namespace orvplatform {
struct VirtualThreadSlot;
}

namespace orv {

enum LinuxThreadModel { EachThreadIsAProcess = 0, AllThreadsInOneProcess = 1, ThreadModelUnknown = 2 };

class ThreadMgr : public virtual OrvelaBase {
 public:
  // Capacity of the stopped-thread store between two reads.
  static constexpr int kStoppedThreadCapacity = 300;

  static ThreadMgr* getInstance();
  // Kept as a no-op: JVM callbacks may still reach the registry through
  // gThreadMgr after shut-down, so the singleton lives until the process ends.
  static void destroy();

  bool start();
  // Unregisters every thread's data. retainData: an agent loop or a native that
  // outlived its stop wait may still use some of it, so nothing is freed now;
  // the data is kept until the registry itself goes (process end or tests).
  void stop(bool retainData = false);
  bool isReady() const { return start_.load(std::memory_order_acquire); }

  // Find-or-create for the calling thread (env must be the caller's own).
  ThreadData* getThreadData(JNIEnv* env);
  ThreadData* getThreadLocalStorage(JNIEnv* env) { return getThreadData(env); }
  // Plain lookup; null for a null or unknown env. Never creates.
  ThreadData* getThreadDataIfPresent(JNIEnv* env);
  // First entry whose group name and thread name equal the arguments (strcmp).
  // The result is only safe to use on the thread it names, or under
  // withThreadData-style locking by the caller.
  ThreadData* getThreadData(const char* groupName, const char* threadName);
  // The handle of that entry, read under the registry's lock; 0 when none.
  int32_t getThreadHandle(const char* groupName, const char* threadName);
  // Find-or-create for an event agent's own thread; not handed to an agent.
  ThreadData* createSpecialEventQueue(JNIEnv* env);

  // Deletes td (unbinding its handle). The caller has normally removed its key;
  // a key still naming td is removed too, so the table never holds a freed object.
  bool deleteThreadData(ThreadData* td);
  // Removes env's key; false (with a warning) when it was not there.
  bool updateOnThreadEnd(JNIEnv* env);

  // --- handles --------------------------------------------------------------
  // The handle of the calling thread's ThreadData, creating the data if needed;
  // 0 when the thread has none (registry or event agents not ready).
  int32_t getThreadHandle(JNIEnv* env);
  // The ThreadData a handle names (alive or not), or null; never creates. The
  // pointer may be deleted by its event agent once the thread has ended; code
  // that keeps using it on another thread uses withThreadData instead.
  ThreadData* resolveHandle(int32_t handle);
  // The JNIEnv* of a live thread named by handle, or null (unknown handle, or the
  // thread has ended: its env may already belong to another thread).
  JNIEnv* resolveHandleEnv(int32_t handle);
  // Runs f(td) for the ThreadData a handle names while holding threadDataLock_,
  // so td cannot be deleted meanwhile. False (f not run) for an unknown handle.
  // f must not call back into registry operations that delete.
  template <typename F>
  bool withThreadData(int32_t handle, F&& f) {
    threadDataLock_->enterLock();
    ThreadData* td = handles_.lookup(handle);
    if (td != nullptr) f(td);
    threadDataLock_->exitLock();
    return td != nullptr;
  }
  // Is id the handle of a registered (not yet ended) thread?
  bool threadExists(int id);

  // --- stopped threads --------------------------------------------------------
  // Records a stopped thread's handle (0 is ignored). The store keeps the last
  // 300 between two reads; the 301st restarts writing at the first slot.
  void setThreadStopped(int32_t handle);
  // Moves the handles stored since the previous read into out (room for
  // kStoppedThreadCapacity entries), resets the store and returns their count.
  int getAllStoppedThreadIDs(int32_t* out);

  // --- snapshots and counts ---------------------------------------------------
  // Null-terminated array of (pid, ppid) copies; null when there is no entry.
  // The caller deletes every element and the array.
  ThreadDataCopy** getAllThreadDataCopies();
  int getThreadCount();

  LinuxThreadModel setLinuxThreadingModel(int pid);
  LinuxThreadModel getLinuxThreadingModel() const { return linuxThreadModel.load(); }

  // Deletes the singleton and everything it holds (tests only).
  static void destroyInstanceForTest();
  ThreadHandles& handlesForTest() { return handles_; }

  ThreadMgr(const ThreadMgr&) = delete;
  ThreadMgr& operator=(const ThreadMgr&) = delete;

 private:
  friend class ThreadData;

  ThreadMgr();
  ~ThreadMgr() override;

  void initialize() {}
  bool initializeAfterJVMPI() { return true; }
  ThreadData* createThreadData(JNIEnv* env);
  // The data of the calling virtual thread (keyed by its slot), found or created.
  ThreadData* virtualThreadData(orvplatform::VirtualThreadSlot* vs, bool create);
  // Is env the key of the virtual thread mounted on the calling thread?
  static bool isVirtualKey(JNIEnv* env);
  // Constructs a ThreadData with a handle and registers it under env; null (and
  // nothing left behind) on failure.
  ThreadData* constructAndRegister(JNIEnv* env);
  bool removeThreadData(JNIEnv* env);
  // Removes env's key only while it still names td (thread end of td).
  bool retireThreadData(ThreadData* td);
  void deleteUnderLock(ThreadData* td);
  void deleteAllRegistered();

  OrvHashTable<JNIEnv*, ThreadData*>* thrTable_;
  static ThreadMgr* instance_;
  std::atomic<bool> start_{false};
  OrvLock* lock_;
  OrvLock* threadDataLock_;
  ThreadHandles handles_;
  std::atomic<LinuxThreadModel> linuxThreadModel{ThreadModelUnknown};
  std::atomic<int> firstPid{-1};

  // Data kept by stop(true), or handed to deleteThreadData after a stop: a loop
  // that outlived the stop may still use it. Freed with the registry, or by a
  // deleteThreadData once the registry runs again. Under threadDataLock_.
  std::vector<ThreadData*> retained_;
  void retainUnderLock(ThreadData* td);
  bool unretainUnderLock(ThreadData* td);

  int32_t stoppedTIDArr_[kStoppedThreadCapacity];
  int stopIndex_ = -1;  // index of the last entry written
};

// The registry once getInstance has created it.
extern ThreadMgr* gThreadMgr;

}  // namespace orv

#endif  // ORV_EVENTS_THREAD_MGR_H
