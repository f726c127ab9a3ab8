#include "events/thread_data.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "base/hot_path.h"
#include "base/property_mgr.h"
#include "events/event.h"
#include "events/memory_monitor.h"
#include "events/system_events.h"
#include "events/thread_mgr.h"

namespace orv {

namespace {

constexpr long kQueueLimitUnread = -1;
constexpr long kDefaultQueueLimit = 5000;
std::atomic<long> gQueueLimit{kQueueLimitUnread};
std::atomic<long> gFillMark{1};

char* copyText(const char* s, bool* failed) {
  *failed = false;
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char* c = new (std::nothrow) char[n + 1];
  if (c == nullptr) {
    *failed = true;
    return nullptr;
  }
  memcpy(c, s, n + 1);
  return c;
}

}  // namespace

ThreadData::ThreadData(JNIEnv* env) : OrvelaBase("ThreadData"), threadId_(env) {
  initialize();
}

void ThreadData::initialize() {
  // Find-or-create only ever runs on the thread the env belongs to.
  kernelTid_ = static_cast<int>(syscall(SYS_gettid));
  owner_ = pthread_self();
}

ThreadData::~ThreadData() {
  if (alive_.load()) {
    ThreadMgr* mgr = gThreadMgr;
    if (mgr != nullptr && mgr->isReady()) {
      _logError(ORV_HERE, "Thread being deleted even before it died TID: %d", tid_);
    }
    deleteInFlightData();
  }
  alive_.store(false);
  for (Event* e = evtQueue_.pop(); e != nullptr; e = evtQueue_.pop()) delete e;
  jniAddCounter_.store(0);
  jniAddOwn_.store(0);
  jniDeleteCounter_.store(0);
  jvmpiAddCounter_.store(0);
  jvmpiAddOwn_.store(0);
  jvmpiDeleteCounter_.store(0);
  threadId_ = nullptr;
  delete[] threadName_.exchange(nullptr);
  delete[] groupName_.exchange(nullptr);
  delete[] gpsToken_;
  gpsToken_ = nullptr;
}

void ThreadData::deleteInFlightData() {
  delete[] sql_;
  sql_ = nullptr;
  delete[] dataSourceName_;
  dataSourceName_ = nullptr;
  suspended_.store(false);
  cancelled_.store(false);
  servletDepth_.store(0);
  dataSrcSQLDepth_ = 0;
}

ORV_HOT_PATH long ThreadData::getQueueLimit() {
  long limit = gQueueLimit.load(std::memory_order_acquire);
  if (limit != kQueueLimitUnread) return limit;
  PropertyMgr* props = PropertyMgr::getInstance();
  limit = props != nullptr
              ? props->getLongProperty("internal.probe.event.queue.size.limit", kDefaultQueueLimit)
              : kDefaultQueueLimit;
  if (limit == kQueueLimitUnread) limit = 0;  // keep the sentinel free
  long expected = kQueueLimitUnread;
  // The first reader's value wins and stays for the life of the process.
  if (gQueueLimit.compare_exchange_strong(expected, limit)) {
    gFillMark.store(limit / 4 > 1 ? limit / 4 : 1, std::memory_order_release);
  } else {
    limit = expected;
  }
  return limit;
}

long ThreadData::getFillMark() {
  getQueueLimit();
  return gFillMark.load(std::memory_order_acquire);
}

DropKind dropKindOf(int eventType, int subType) {
  bool method = eventType == Event::METHOD;
  bool sql = eventType == Event::SQL;
  switch (subType) {
    case Event::START:
      return method ? DropKind::MethStart : sql ? DropKind::SqlStart : DropKind::ReqStart;
    case Event::END:
      return method ? DropKind::MethEnd : sql ? DropKind::SqlEnd : DropKind::ReqEnd;
    default:
      return DropKind::Other;
  }
}

void ThreadData::takeRefused(int64_t counts[kDropKinds]) {
  for (int k = 0; k < kDropKinds; ++k) {
    // Read first: most threads never have a refusal, and a plain load keeps the
    // line shared with the recording thread.
    if (refused_[k].load(std::memory_order_relaxed) == 0) continue;
    counts[k] += static_cast<int64_t>(refused_[k].exchange(0, std::memory_order_relaxed));
  }
}

void ThreadData::setWakeSignal(std::shared_ptr<WakeSignal> w) {
  wakeOwner_ = std::move(w);
  wake_.store(wakeOwner_.get(), std::memory_order_release);
}

void ThreadData::resetQueueLimitForTest() {
  gQueueLimit.store(kQueueLimitUnread);
  gFillMark.store(1);
}

ORV_HOT_PATH bool ThreadData::appendEvent(Event* e) {
  long limit = getQueueLimit();
  if (e != nullptr && alive_.load(std::memory_order_acquire)) {
    long queued = evtQueue_.size();
    if (queued >= limit && e->isDroppable()) {
      droppedEventCounter_.fetch_add(1, std::memory_order_relaxed);
      // Counted for the wire: the agent reports it in this thread's drop summary.
      countRefused(dropKindOf(e->getType(), e->getSubType()));
      delete e;
      // One marker per overflow episode, even with several appenders.
      if (!sentDroppedEvent_.exchange(true)) {
        DroppedEvent* marker = new (std::nothrow) DroppedEvent(Event::NOSTYPE);
        if (marker != nullptr) {
          appendEvent(marker);  // not droppable: enters the full queue
        } else {
          sentDroppedEvent_.store(false);
        }
      }
      return false;
    }
    // Cleared only when set, so the common append leaves the flag's line clean.
    if (queued < limit && sentDroppedEvent_.load(std::memory_order_relaxed))
      sentDroppedEvent_.store(false, std::memory_order_relaxed);
    // Counted before the event is visible: the agent's delete never comes first.
    const bool own = ownedByCaller();
    if (own) {
      MemoryMonitor::addOwnToMemCntr(e->getType(), e->size_, this);
    } else {
      MemoryMonitor::addToMemCntr(e->getType(), e->size_, this);
    }
    evtQueue_.push(e, own);
    // Past the fill mark the agent is asked to come before its period ends; below
    // it this costs one compare.
    if (queued + 1 >= gFillMark.load(std::memory_order_relaxed)) {
      WakeSignal* w = wake_.load(std::memory_order_acquire);
      if (w != nullptr) w->request();
    }
    return true;
  }

  if (e == nullptr) {
    _logWarn(ORV_HERE, "Append Event failed Evt is NULL");
  } else {
    _logWarn(ORV_HERE, "Append Event Thread is dead: %d, EvtType: %d Evt SubType: %d TID: %d", alive_.load() ? 1 : 0,
             static_cast<int>(e->getType()), static_cast<int>(e->getSubType()), tid_);
  }
  delete e;
  return false;
}

void ThreadData::resetOnThreadEnd() {
  ThreadMgr* mgr = gThreadMgr;
  bool removed = false;
  if (mgr != nullptr) {
    mgr->setThreadStopped(tid_);
    removed = mgr->retireThreadData(this);
  }
  if (removed) deleteInFlightData();
  alive_.store(false, std::memory_order_release);
}

uint64_t ThreadData::getOutstandingBytes() const {
  // Deletes are read first: an event is always added before it can be deleted,
  // so the difference cannot go below zero.
  uint64_t deleted = jniDeleteCounter_.load(std::memory_order_acquire) +
                     jvmpiDeleteCounter_.load(std::memory_order_acquire);
  uint64_t added = jniAddCounter_.load(std::memory_order_acquire) +
                   jvmpiAddCounter_.load(std::memory_order_acquire) + jniAddOwn_.load(std::memory_order_acquire) +
                   jvmpiAddOwn_.load(std::memory_order_acquire);
  return added >= deleted ? added - deleted : 0;
}

bool ThreadData::setThreadName(const char* name) {
  bool failed = false;
  char* copy = copyText(name, &failed);
  delete[] threadName_.exchange(copy, std::memory_order_acq_rel);
  return !failed;
}

bool ThreadData::setGroupName(const char* name) {
  bool failed = false;
  char* copy = copyText(name, &failed);
  delete[] groupName_.exchange(copy, std::memory_order_acq_rel);
  return !failed;
}

void ThreadData::setSQL(char* sql) {
  if (sql_ == sql) return;
  delete[] sql_;
  sql_ = sql;
}

void ThreadData::setDSName(char* name) {
  if (dataSourceName_ == name) return;
  delete[] dataSourceName_;
  dataSourceName_ = name;
}

void ThreadData::setGpsToken(jbyte* token) {
  if (gpsToken_ == token) return;
  delete[] gpsToken_;
  gpsToken_ = token;
}

}  // namespace orv
