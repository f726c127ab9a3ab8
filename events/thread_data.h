// ThreadData: everything the probe keeps for one observed Java thread - its event
// queue, request-nesting counters, in-flight SQL, correlation token, names and
// process ids, and the memory counters the memory monitor reads.
//
// Only ThreadMgr creates and deletes these objects. The owning application thread
// appends events without a lock (see EventQueue; other threads may append too);
// one event agent consumes them, and deletes the object once the thread has
// ended and the queue is empty. Fields touched from more than one
// thread (the memory and drop counters, the servlet depth, the status flags, the
// CPU time another thread reads) are atomics, so no update is lost.
//
// Identity: threadId_ is the JNIEnv* key inside the process; tid_ is the 32-bit
// handle (see ThreadHandles) that every id shown outside the process uses.
#ifndef ORV_EVENTS_THREAD_DATA_H
#define ORV_EVENTS_THREAD_DATA_H

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/orvela_base.h"
#include "base/wake_signal.h"
#include "events/event_queue.h"
#include "platform/virtual_threads.h"

namespace orv {

class Event;
class ThreadMgr;
class MemoryMonitor;

// Process ids of one thread, as handed out by ThreadMgr::getAllThreadDataCopies.
class ThreadDataCopy {
 public:
  ThreadDataCopy(int pid, int ppid) : pid_(pid), ppid_(ppid) {}
  int getPID() const { return pid_; }
  int getPPID() const { return ppid_; }

 private:
  int pid_;
  int ppid_;
};

// How a droppable event is counted when it is not delivered: the six counters of
// the dropped-event record (by subtype START/END and type METHOD/SQL/other), and
// Other for the subtypes the record has no field for.
enum class DropKind : int { ReqStart, ReqEnd, MethStart, MethEnd, SqlStart, SqlEnd, Other };
constexpr int kDropKinds = 7;
DropKind dropKindOf(int eventType, int subType);

class ThreadData : public virtual OrvelaBase {
 public:
  // Takes ownership of e in every outcome. False when the event was refused
  // (queue full, thread ended, no queue) and deleted.
  bool appendEvent(Event* e);

  // The JVMPI thread-end step: records the thread as stopped, unregisters its
  // key, frees the in-flight data and marks the object dead. The object itself
  // stays with its event agent until drained.
  void resetOnThreadEnd();

  // The queue's consumer side (pop, pushFront, forEach) is for the serving event
  // agent only, or for whoever holds the object when no agent runs.
  EventQueue* getEvtQueue() { return &evtQueue_; }
  int getEvtQueueSize() const { return static_cast<int>(evtQueue_.size()); }

  JNIEnv* getThreadId() const { return threadId_; }
  // The thread's 32-bit handle: its id towards Java, the log and the wire.
  int32_t getHandle() const { return tid_; }
  // Kernel thread id (gettid) of the thread that created this object.
  int getKernelTid() const { return kernelTid_; }

  const char* getThreadName() const { return threadName_.load(std::memory_order_acquire); }
  const char* getGroupName() const { return groupName_.load(std::memory_order_acquire); }
  // Store copies of the names (null clears). False when the copy could not be
  // allocated; the field is then left null. Meant for the thread-start step,
  // which runs before anything else can hold the old text.
  bool setThreadName(const char* name);
  bool setGroupName(const char* name);

  int getPID() const { return pid_.load(std::memory_order_relaxed); }
  int getPPID() const { return ppid_.load(std::memory_order_relaxed); }
  void setPID(int pid) { pid_.store(pid, std::memory_order_relaxed); }
  void setPPID(int ppid) { ppid_.store(ppid, std::memory_order_relaxed); }

  bool isAlive() const { return alive_.load(std::memory_order_acquire); }

  // In-flight SQL and data-source name: the setters free the previous text
  // (array delete) and take ownership of the new one.
  char* getSQL() const { return sql_; }
  void setSQL(char* sql);
  char* getDSName() const { return dataSourceName_; }
  void setDSName(char* name);

  bool isSuspended() const { return suspended_.load(std::memory_order_relaxed); }
  void setSuspended(bool v) { suspended_.store(v, std::memory_order_relaxed); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  void setCancelled(bool v) { cancelled_.store(v, std::memory_order_relaxed); }

  // Depth of open requests. The increments are atomic because a lock-contention
  // record may be charged to another thread's data.
  // A virtual thread's CPU clock runs only while it has a request open (each
  // mount and unmount then reads its carrier's clock): it starts with the
  // outermost request and stops when the depth is back at 0.
  int getServletDepth() const { return servletDepth_.load(std::memory_order_relaxed); }
  void setServletDepth(int d) {
    servletDepth_.store(d, std::memory_order_relaxed);
    if (virtual_) orvplatform::timeMountedVirtualThread(threadId_, d > 0);
  }
  int incrementServletDepth() {
    const int d = servletDepth_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (virtual_ && d == 1) orvplatform::timeMountedVirtualThread(threadId_, true);
    return d;
  }
  int decrementServletDepth() {
    const int d = servletDepth_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (virtual_ && d == 0) orvplatform::timeMountedVirtualThread(threadId_, false);
    return d;
  }
  // A virtual thread's data (its key is a slot's, see platform/virtual_threads.h).
  bool isVirtual() const { return virtual_; }

  // Owner-thread-only counters.
  int getDataSrcSQLDepth() const { return dataSrcSQLDepth_; }
  void setDataSrcSQLDepth(int d) { dataSrcSQLDepth_ = d; }
  int getNestedRequestDepth() const { return nestedRequestDepth_; }
  void setNestedRequestDepth(int d) { nestedRequestDepth_ = d; }

  // The current correlation token bytes (owned, array delete); null when none.
  jbyte* getGpsToken() const { return gpsToken_; }
  void setGpsToken(jbyte* token);  // frees the previous one, takes ownership

  // CPU time (ns) of the thread's last self-made lock-contention record.
  jlong getCpuTime() const { return cpuTime_.load(std::memory_order_relaxed); }
  void setCpuTime(jlong ns) { cpuTime_.store(ns, std::memory_order_relaxed); }

  int getDroppedEventCounter() const { return droppedEventCounter_.load(std::memory_order_relaxed); }

  // Droppable events this thread's recording refused - at the queue limit, or by
  // the memory monitor's admission - by kind, until the event agent takes them
  // (takeRefused adds them to counts[kind] and zeroes them) to report them.
  void countRefused(DropKind k, uint64_t n = 1) {
    refused_[static_cast<int>(k)].fetch_add(n, std::memory_order_relaxed);
  }
  void takeRefused(int64_t counts[kDropKinds]);

  // The event agent serving this thread: appends that find the queue at or above
  // the fill mark ask it to wake (at most one wake-up per pause of the agent).
  // Set once, by the agent taking the thread; the thread data shares ownership.
  void setWakeSignal(std::shared_ptr<WakeSignal> w);
  // Queue length from which an append asks the agent to wake: a quarter of the
  // queue limit, at least 1.
  static long getFillMark();
  bool hasSentDroppedEvent() const { return sentDroppedEvent_.load(std::memory_order_relaxed); }

  // Memory-limit episode flag (see MemoryMonitor::reachedULimit).
  bool getDropRecordsFlag() const { return dropRecordsFlag_.load(std::memory_order_relaxed); }
  void setDropRecordsFlag(bool v) { dropRecordsFlag_.store(v, std::memory_order_relaxed); }

  // Bytes of queued events (adds) and of events released again (deletes), split
  // into JNI-side and JVMPI-side (CLASS, METHOD) recording. 64-bit: they never
  // wrap in practice, and the agents' difference adds - deletes stays exact.
  uint64_t getJniAddCounter() const {
    return jniAddCounter_.load(std::memory_order_relaxed) + jniAddOwn_.load(std::memory_order_relaxed);
  }
  uint64_t getJniDeleteCounter() const { return jniDeleteCounter_.load(std::memory_order_relaxed); }
  uint64_t getJvmpiAddCounter() const {
    return jvmpiAddCounter_.load(std::memory_order_relaxed) + jvmpiAddOwn_.load(std::memory_order_relaxed);
  }
  uint64_t getJvmpiDeleteCounter() const { return jvmpiDeleteCounter_.load(std::memory_order_relaxed); }
  // Outstanding bytes: adds minus deletes over both kinds.
  uint64_t getOutstandingBytes() const;
  void jniAddCntr(uint64_t n) { jniAddCounter_.fetch_add(n, std::memory_order_relaxed); }
  void jniDeleteCntr(uint64_t n) { jniDeleteCounter_.fetch_add(n, std::memory_order_relaxed); }
  void jvmpiAddCntr(uint64_t n) { jvmpiAddCounter_.fetch_add(n, std::memory_order_relaxed); }
  void jvmpiDeleteCntr(uint64_t n) { jvmpiDeleteCounter_.fetch_add(n, std::memory_order_relaxed); }
  // Adds of the thread that made this data (see ownedByCaller): plain stores.
  void ownAddCntr(bool jvmpiSide, uint64_t n) {
    std::atomic<uint64_t>& c = jvmpiSide ? jvmpiAddOwn_ : jniAddOwn_;
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Whether the caller is the thread that made this data. Its appends are the
  // common case and count without locked adds; any other thread's count with them.
  bool ownedByCaller() const { return pthread_equal(owner_, pthread_self()) != 0; }
  // The queue limit read once per process from
  // "internal.probe.event.queue.size.limit" (default 5000).
  static long getQueueLimit();
  // Forgets the limit so that the next append reads it again (tests only).
  static void resetQueueLimitForTest();

  ThreadData(const ThreadData&) = delete;
  ThreadData& operator=(const ThreadData&) = delete;

 private:
  friend class ThreadMgr;

  explicit ThreadData(JNIEnv* env);
  ~ThreadData() override;

  void initialize();
  void deleteInFlightData();

  std::atomic<int> pid_{0};
  std::atomic<int> ppid_{0};
  std::atomic<jlong> cpuTime_{0};
  char* sql_ = nullptr;
  char* dataSourceName_ = nullptr;
  std::atomic<bool> suspended_{false};
  std::atomic<bool> cancelled_{false};
  int dataSrcSQLDepth_ = 0;
  std::atomic<int> servletDepth_{0};
  bool virtual_ = false;  // set by the registry before the data is shared
  int nestedRequestDepth_ = 0;
  jbyte* gpsToken_ = nullptr;
  std::atomic<int> droppedEventCounter_{0};
  std::atomic<bool> sentDroppedEvent_{false};
  std::atomic<char*> threadName_{nullptr};
  std::atomic<char*> groupName_{nullptr};
  std::atomic<uint64_t> jniAddCounter_{0};
  std::atomic<uint64_t> jvmpiAddCounter_{0};
  std::atomic<uint64_t> jniAddOwn_{0};    // written by the owner alone
  std::atomic<uint64_t> jvmpiAddOwn_{0};  // written by the owner alone
  pthread_t owner_;                       // the thread that made this data
  std::atomic<bool> dropRecordsFlag_{false};
  std::atomic<WakeSignal*> wake_{nullptr};
  std::shared_ptr<WakeSignal> wakeOwner_;
  std::atomic<uint64_t> refused_[kDropKinds] = {};
  std::atomic<bool> alive_{true};
  JNIEnv* threadId_ = nullptr;
  int32_t tid_ = 0;
  int kernelTid_ = 0;
  // Its producers' half and its consumer's half each keep a cache line of their own.
  EventQueue evtQueue_;
  // Counted up by the event agent as it releases events: kept on a cache line of
  // their own, apart from what the recording thread writes on every event.
  alignas(64) std::atomic<uint64_t> jniDeleteCounter_{0};
  std::atomic<uint64_t> jvmpiDeleteCounter_{0};
};

}  // namespace orv

#endif  // ORV_EVENTS_THREAD_DATA_H
