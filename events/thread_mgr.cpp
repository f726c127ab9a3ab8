#include "events/thread_mgr.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/hot_path.h"
#include "base/probe_log.h"
#include "events/thread_data_sink.h"
#include "platform/jvmpi_global.h"
#include "platform/virtual_threads.h"

namespace orv {

ThreadMgr* gThreadMgr = nullptr;
ThreadMgr* ThreadMgr::instance_ = nullptr;

namespace {

const char kNotStarted[] = "ThreadMgr not started, returning null";
std::mutex gInstanceMutex;

// Every recording call looks up its own thread's data, usually several times per
// request. Each thread remembers its last successful lookup; the answer stays
// right for as long as no key has left the table, because a key is only ever
// added when absent and never re-pointed. gTableEpoch counts the removals (and
// the registries that went away): a remembered lookup is used only while the
// count is the one read before that lookup was made.
std::atomic<uint64_t> gTableEpoch{1};

struct LastLookup {
  const ThreadMgr* mgr;
  JNIEnv* env;
  ThreadData* td;
  uint64_t epoch;
};
thread_local LastLookup t_lastLookup{nullptr, nullptr, nullptr, 0};

inline uint64_t tableEpoch() { return gTableEpoch.load(std::memory_order_acquire); }
// Called after a key left the table or a ThreadData was deleted.
inline void keysChanged() { gTableEpoch.fetch_add(1, std::memory_order_acq_rel); }

inline ThreadData* remembered(const ThreadMgr* mgr, JNIEnv* env) {
  const LastLookup& last = t_lastLookup;
  if (last.env == env && last.mgr == mgr && last.epoch == tableEpoch()) return last.td;
  return nullptr;
}

inline void remember(const ThreadMgr* mgr, JNIEnv* env, ThreadData* td, uint64_t epoch) {
  t_lastLookup = LastLookup{mgr, env, td, epoch};
}

// A virtual thread keeps its last lookup in its own slot (the carrier's
// thread_local belongs to whichever virtual thread runs there), under the same
// epoch rule.
enum { kSlotMgr = 0, kSlotData = 1, kSlotEpoch = 2 };

inline ThreadData* rememberedInSlot(const ThreadMgr* mgr, const orvplatform::VirtualThreadSlot* vs) {
  if (vs->owner[kSlotMgr] == reinterpret_cast<uintptr_t>(mgr) && vs->owner[kSlotEpoch] == tableEpoch()) {
    return reinterpret_cast<ThreadData*>(vs->owner[kSlotData]);
  }
  return nullptr;
}

inline void rememberInSlot(const ThreadMgr* mgr, orvplatform::VirtualThreadSlot* vs, ThreadData* td, uint64_t epoch) {
  vs->owner[kSlotMgr] = reinterpret_cast<uintptr_t>(mgr);
  vs->owner[kSlotData] = reinterpret_cast<uintptr_t>(td);
  vs->owner[kSlotEpoch] = epoch;
}

}  // namespace

ThreadMgr::ThreadMgr()
    : OrvelaBase("ThreadMgr"),
      thrTable_(new OrvHashTable<JNIEnv*, ThreadData*>(64, true)),
      lock_(new OrvLock(false)),
      threadDataLock_(new OrvLock(false)) {}

ThreadMgr::~ThreadMgr() {
  start_.store(false);
  deleteAllRegistered();
  for (ThreadData* td : retained_) deleteUnderLock(td);
  retained_.clear();
  keysChanged();
  delete thrTable_;
  thrTable_ = nullptr;
  delete lock_;
  lock_ = nullptr;
  delete threadDataLock_;
  threadDataLock_ = nullptr;
  if (instance_ == this) instance_ = nullptr;
  if (gThreadMgr == this) gThreadMgr = nullptr;
}

ThreadMgr* ThreadMgr::getInstance() {
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  if (instance_ == nullptr) {
    instance_ = new ThreadMgr();
    instance_->initialize();
    gThreadMgr = instance_;
  }
  return instance_;
}

void ThreadMgr::destroy() {}

void ThreadMgr::destroyInstanceForTest() {
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  delete instance_;
  instance_ = nullptr;
  gThreadMgr = nullptr;
}

bool ThreadMgr::start() {
  initializeAfterJVMPI();
  thrTable_->preInitLocks();
  start_.store(true, std::memory_order_release);
  _logInfo(ORV_HERE, "Thread Manager started..");
  return true;
}

void ThreadMgr::stop(bool retainData) {
  threadDataLock_->enterLock();
  // Under the lock: a deletion that has not yet taken it sees the registry
  // stopped and frees nothing (see deleteThreadData).
  start_.store(false, std::memory_order_release);
  threadDataLock_->exitLock();
  if (!retainData) {
    deleteAllRegistered();
    _logInfo(ORV_HERE, "Thread Manager stopped..");
    return;
  }
  threadDataLock_->enterLock();
  ThreadData** all = thrTable_->getVals();
  thrTable_->clear();
  keysChanged();
  int n = 0;
  for (; all[n] != nullptr; ++n) retainUnderLock(all[n]);
  threadDataLock_->exitLock();
  delete[] all;
  _logWarn(ORV_HERE, "Thread Manager stopped, %d threads' data kept: still in reach of a running agent or native", n);
}

void ThreadMgr::deleteAllRegistered() {
  threadDataLock_->enterLock();
  ThreadData** all = thrTable_->getVals();
  thrTable_->clear();
  keysChanged();
  for (ThreadData** p = all; *p != nullptr; ++p) deleteUnderLock(*p);
  threadDataLock_->exitLock();
  delete[] all;
}

// ---------------------------------------------------------------------------
// Find and create

ORV_HOT_PATH ThreadData* ThreadMgr::getThreadData(JNIEnv* env) {
  if (!isReady()) {
    _logWarn(ORV_HERE, "%s", kNotStarted);
    return nullptr;
  }
  if (env == nullptr) {
    _logWarn(ORV_HERE, "NULL Env id during getThreadData");
    return nullptr;
  }
  // A virtual thread calls with its carrier's env: it is found by its own key,
  // never as the carrier.
  bool isVirtual = false;
  orvplatform::VirtualThreadSlot* vs = orvplatform::currentVirtualThreadIfBound(env, &isVirtual);
  if (isVirtual) {
    if (vs == nullptr) vs = orvplatform::bindMountedVirtualThread(env);
    return vs != nullptr ? virtualThreadData(vs, true) : nullptr;
  }
  if (ThreadData* known = remembered(this, env)) return known;
  const uint64_t epoch = tableEpoch();
  ThreadData* td = thrTable_->get(env);
  if (td != nullptr && td->getThreadId() != env) {
    _logWarn(ORV_HERE,
             "thr->getThreadId() != env, there is a problem with the internal hashtable implementation. "
             "Try it again");
    td = thrTable_->get(env);
    if (td == nullptr || td->getThreadId() != env) {
      _logWarn(ORV_HERE, "Second try also failed, getThreadData will return NULL");
      return nullptr;
    }
  }
  if (td == nullptr) td = createThreadData(env);
  if (td != nullptr) remember(this, env, td, epoch);
  return td;
}

ThreadData* ThreadMgr::virtualThreadData(orvplatform::VirtualThreadSlot* vs, bool create) {
  if (ThreadData* known = rememberedInSlot(this, vs)) return known;
  const uint64_t epoch = tableEpoch();
  JNIEnv* key = vs->key();
  ThreadData* td = thrTable_->get(key);
  if (td == nullptr && create) td = createThreadData(key);
  if (td != nullptr) rememberInSlot(this, vs, td, epoch);
  return td;
}

bool ThreadMgr::isVirtualKey(JNIEnv* env) {
  const orvplatform::VirtualThreadSlot* vs = orvplatform::tMounted.slot;
  return vs != nullptr && reinterpret_cast<JNIEnv*>(const_cast<orvplatform::VirtualThreadSlot*>(vs)) == env;
}

ThreadData* ThreadMgr::getThreadDataIfPresent(JNIEnv* env) {
  if (env == nullptr) return nullptr;
  bool isVirtual = false;
  if (orvplatform::VirtualThreadSlot* vs = orvplatform::currentVirtualThreadIfBound(env, &isVirtual)) {
    return virtualThreadData(vs, false);
  }
  if (isVirtual) return nullptr;  // a virtual thread that never called in has no data
  if (ThreadData* known = remembered(this, env)) return known;
  const uint64_t epoch = tableEpoch();
  // Keys compare at full pointer width, so a hit is always this env's entry.
  ThreadData* td = thrTable_->get(env);
  if (td != nullptr) remember(this, env, td, epoch);
  return td;
}

ThreadData* ThreadMgr::getThreadData(const char* groupName, const char* threadName) {
  if (groupName == nullptr || threadName == nullptr) return nullptr;
  if (!isReady()) {
    _logWarn(ORV_HERE, "%s", kNotStarted);
    return nullptr;
  }
  ThreadData* found = nullptr;
  // Under threadDataLock_: no entry of the snapshot can be deleted while its
  // names are compared.
  threadDataLock_->enterLock();
  ThreadData** all = thrTable_->getVals();
  for (ThreadData** p = all; *p != nullptr && found == nullptr; ++p) {
    const char* g = (*p)->getGroupName();
    const char* t = (*p)->getThreadName();
    if (g == nullptr || t == nullptr) continue;
    if (strcmp(g, groupName) == 0 && strcmp(t, threadName) == 0) found = *p;
  }
  threadDataLock_->exitLock();
  delete[] all;
  return found;
}

int32_t ThreadMgr::getThreadHandle(const char* groupName, const char* threadName) {
  if (groupName == nullptr || threadName == nullptr || !isReady()) return 0;
  int32_t handle = 0;
  threadDataLock_->enterLock();
  ThreadData** all = thrTable_->getVals();
  for (ThreadData** p = all; *p != nullptr; ++p) {
    const char* g = (*p)->getGroupName();
    const char* t = (*p)->getThreadName();
    if (g != nullptr && t != nullptr && strcmp(g, groupName) == 0 && strcmp(t, threadName) == 0) {
      handle = (*p)->getHandle();  // read before the lock goes: the data may be deleted after
      break;
    }
  }
  threadDataLock_->exitLock();
  delete[] all;
  return handle;
}

ThreadData* ThreadMgr::createThreadData(JNIEnv* env) {
  if (!threadDataSinkReady()) {
    _logWarn(ORV_HERE, "EventMgr not ready, returning null");
    return nullptr;
  }
  // Per-thread data exists only under a loaded profiler interface.
  if (currentJvmpi() == nullptr) return nullptr;
  ThreadData* td = constructAndRegister(env);
  if (td == nullptr) return nullptr;
  if (!threadDataSinkManage(td)) {
    _logError(ORV_HERE, "Internal Error: EventManager could not manage Thread");
    removeThreadData(env);
    deleteThreadData(td);
    return nullptr;
  }
  return td;
}

ThreadData* ThreadMgr::createSpecialEventQueue(JNIEnv* env) {
  if (env == nullptr) {
    _logWarn(ORV_HERE, "NULL Env id during createSpecialEventQueue");
    return nullptr;
  }
  ThreadData* td = getThreadDataIfPresent(env);
  if (td != nullptr) return td;
  return constructAndRegister(env);
}

ThreadData* ThreadMgr::constructAndRegister(JNIEnv* env) {
  ThreadData* td = new (std::nothrow) ThreadData(env);
  if (td == nullptr) return nullptr;
  // Made on the virtual thread itself (its first call or its announcement).
  td->virtual_ = isVirtualKey(env);
  td->tid_ = handles_.assign(td);
  bool stored = false;
  if (td->tid_ != 0) {
    threadDataLock_->enterLock();
    // A key only appears on its own thread, so an existing one here is a
    // leftover that must not be overwritten (it would be leaked and orphaned).
    if (!thrTable_->contains(env)) stored = thrTable_->put(env, td);
    threadDataLock_->exitLock();
  }
  if (!stored) {
    _logWarn(ORV_HERE, "Insertion into Hashtable failed (JNI based) for Thread with ID: %d", td->tid_);
    threadDataLock_->enterLock();
    deleteUnderLock(td);
    threadDataLock_->exitLock();
    return nullptr;
  }
  return td;
}

// ---------------------------------------------------------------------------
// Removal and deletion

bool ThreadMgr::removeThreadData(JNIEnv* env) {
  if (env == nullptr) return false;
  threadDataLock_->enterLock();
  bool removed = thrTable_->remove(env);
  if (removed) keysChanged();
  threadDataLock_->exitLock();
  return removed;
}

bool ThreadMgr::retireThreadData(ThreadData* td) {
  if (td == nullptr) return false;
  JNIEnv* env = td->getThreadId();
  bool removed = false;
  threadDataLock_->enterLock();
  if (env != nullptr && thrTable_->get(env) == td) removed = thrTable_->remove(env);
  if (removed) keysChanged();
  threadDataLock_->exitLock();
  if (!removed) {
    _logWarn(ORV_HERE, "ThreadData was not there in table, TID: %d", td->getHandle());
  }
  return removed;
}

bool ThreadMgr::updateOnThreadEnd(JNIEnv* env) {
  ThreadData* td = getThreadDataIfPresent(env);
  if (td != nullptr) return retireThreadData(td);
  _logWarn(ORV_HERE, "ThreadData was not there in table, TID: 0");
  return false;
}

bool ThreadMgr::deleteThreadData(ThreadData* td) {
  if (td == nullptr) return false;
  if (ProbeLog::getLogLevel() > 1) {
    char msg[64];
    snprintf(msg, sizeof msg, "Thread being deleted.   pid = %i \n", td->getPID());
    ProbeLog::_log(msg);
  }
  threadDataLock_->enterLock();
  bool kept = unretainUnderLock(td);
  JNIEnv* env = td->getThreadId();
  if (env != nullptr && thrTable_->get(env) == td) {
    thrTable_->remove(env);
    keysChanged();
  }
  if (!isReady()) {
    // Stopped (possibly while this caller waited for the lock): the caller is a
    // loop that outlived the stop, and other such code may still reach td. It is
    // kept with the data the stop kept, not freed now.
    retainUnderLock(td);
    threadDataLock_->exitLock();
    if (!kept) _logWarn(ORV_HERE, "ThreadMgr not started, thread data kept instead of deleted");
    return false;
  }
  deleteUnderLock(td);
  threadDataLock_->exitLock();
  return true;
}

void ThreadMgr::retainUnderLock(ThreadData* td) {
  for (ThreadData* k : retained_) {
    if (k == td) return;
  }
  retained_.push_back(td);
}

bool ThreadMgr::unretainUnderLock(ThreadData* td) {
  for (size_t i = 0; i < retained_.size(); ++i) {
    if (retained_[i] == td) {
      retained_[i] = retained_.back();
      retained_.pop_back();
      return true;
    }
  }
  return false;
}

void ThreadMgr::deleteUnderLock(ThreadData* td) {
  handles_.release(td->tid_, td);
  delete td;
  keysChanged();  // a remembered lookup may name it
}

// ---------------------------------------------------------------------------
// Handles

int32_t ThreadMgr::getThreadHandle(JNIEnv* env) {
  ThreadData* td = getThreadDataIfPresent(env);
  if (td == nullptr) td = getThreadData(env);
  return td != nullptr ? td->getHandle() : 0;
}

ThreadData* ThreadMgr::resolveHandle(int32_t handle) { return handles_.lookup(handle); }

JNIEnv* ThreadMgr::resolveHandleEnv(int32_t handle) {
  JNIEnv* env = nullptr;
  withThreadData(handle, [&env](ThreadData* td) {
    if (td->isAlive()) env = td->getThreadId();
  });
  return env;
}

bool ThreadMgr::threadExists(int id) {
  bool registered = false;
  withThreadData(id, [this, &registered](ThreadData* td) {
    JNIEnv* env = td->getThreadId();
    registered = env != nullptr && thrTable_->get(env) == td;
  });
  return registered;
}

// ---------------------------------------------------------------------------
// Stopped threads

void ThreadMgr::setThreadStopped(int32_t handle) {
  if (handle == 0) return;
  lock_->enterLock();
  // Wrap before the index would leave the array: the 301st stop since the last
  // read lands in slot 0 again.
  if (stopIndex_ >= kStoppedThreadCapacity - 1) stopIndex_ = -1;
  ++stopIndex_;
  stoppedTIDArr_[stopIndex_] = handle;
  lock_->exitLock();
}

int ThreadMgr::getAllStoppedThreadIDs(int32_t* out) {
  if (out == nullptr) return 0;
  lock_->enterLock();
  int count = stopIndex_ + 1;
  if (count > kStoppedThreadCapacity) count = kStoppedThreadCapacity;
  if (count < 0) count = 0;
  memcpy(out, stoppedTIDArr_, sizeof(int32_t) * static_cast<size_t>(count));
  stopIndex_ = -1;
  lock_->exitLock();
  return count;
}

// ---------------------------------------------------------------------------
// Snapshots

ThreadDataCopy** ThreadMgr::getAllThreadDataCopies() {
  threadDataLock_->enterLock();
  ThreadData** all = thrTable_->getVals();
  int n = 0;
  while (all[n] != nullptr) ++n;
  ThreadDataCopy** copies = nullptr;
  if (n >= 1) {
    copies = new ThreadDataCopy*[n + 1];
    for (int i = 0; i < n; ++i) copies[i] = new ThreadDataCopy(all[i]->getPID(), all[i]->getPPID());
    copies[n] = nullptr;
  }
  threadDataLock_->exitLock();
  delete[] all;
  return copies;
}

int ThreadMgr::getThreadCount() {
  if (!isReady()) {
    _logWarn(ORV_HERE, "%s", kNotStarted);
    return 0;
  }
  return thrTable_->size();
}

LinuxThreadModel ThreadMgr::setLinuxThreadingModel(int pid) {
  int expected = -1;
  if (firstPid.compare_exchange_strong(expected, pid)) return linuxThreadModel.load();
  LinuxThreadModel unknown = ThreadModelUnknown;
  LinuxThreadModel decided = pid != expected ? EachThreadIsAProcess : AllThreadsInOneProcess;
  linuxThreadModel.compare_exchange_strong(unknown, decided);
  return linuxThreadModel.load();
}

}  // namespace orv
