#include "publish/event_agent.h"

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>
#include <thread>

#include "base/jni_exception_log.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "events/event.h"
#include "events/event_pool.h"
#include "events/memory_monitor.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_event.h"
#include "instrument/class_table.h"
#include "publish/agent_loops.h"
#include "publish/event_agent_mgr.h"
#include "publish/network_agent_mgr.h"
#include "publish/packet_builder.h"
#include "publish/wire_codes.h"

namespace orv {

namespace {

constexpr long kDefaultPacketKiB = 5000;
constexpr long kDefaultQueueLimit = 5000;
constexpr long kDefaultPublishFreq = 2000;
constexpr size_t kPacketSlack = 1048576;
constexpr long kTightDownLimit = 1000;
constexpr long kDownLookMs = 100;

long longProperty(const char* key, long def) {
  PropertyMgr* p = PropertyMgr::getInstance();
  return p != nullptr ? p->getLongProperty(key, def) : def;
}

// Every event the agent is done with goes here: its block goes back to its
// pool with the agent's next flush (flushReleasedEvents after each pass).
void releaseEvent(Event* e, ThreadData* td) {
  MemoryMonitor::delFromMemCntr(e->getType(), e->size_, td);
  orv::releaseEvent(e);
}

}  // namespace

// ---------------------------------------------------------------------------

void DropTally::count(const Event* e) { count(dropKindOf(e->getType(), e->getSubType())); }

void DropTally::count(DropKind k, int64_t n) {
  switch (k) {
    case DropKind::ReqStart:
      reqStart += n;
      break;
    case DropKind::ReqEnd:
      reqEnd += n;
      break;
    case DropKind::MethStart:
      methStart += n;
      break;
    case DropKind::MethEnd:
      methEnd += n;
      break;
    case DropKind::SqlStart:
      sqlStart += n;
      break;
    case DropKind::SqlEnd:
      sqlEnd += n;
      break;
    case DropKind::Other:
      other += n;
      break;
  }
}

void DropTally::add(const DropTally& t) {
  reqStart += t.reqStart;
  reqEnd += t.reqEnd;
  methStart += t.methStart;
  methEnd += t.methEnd;
  sqlStart += t.sqlStart;
  sqlEnd += t.sqlEnd;
  other += t.other;
}

// ---------------------------------------------------------------------------

EventAgent::EventAgent(int id)
    : OrvelaBase("EventAgent"),
      thrList_(new OrvList<ThreadData*>(true)),
      id_(id),
      wake_(std::make_shared<WakeSignal>()),
      dropRec_(Event::NOSTYPE) {
  queueLimit_ = longProperty("internal.probe.event.queue.size.limit", kDefaultQueueLimit);
  publishFreq_ = longProperty("internal.probe.publishing.frequency", kDefaultPublishFreq);
  if (publishFreq_ <= 0) {
    _logWarn(ORV_HERE, "internal.probe.publishing.frequency %ld is not positive, using %ld", publishFreq_,
             kDefaultPublishFreq);
    publishFreq_ = kDefaultPublishFreq;
  }
  eventPacketSize_ = longProperty("internal.probe.event.packet.size", kDefaultPacketKiB);
  if (eventPacketSize_ <= 0) {
    _logWarn(ORV_HERE, "internal.probe.event.packet.size is not positive, using 5000");
    eventPacketSize_ = kDefaultPacketKiB;
  }
  packetLimit_ = static_cast<size_t>(eventPacketSize_) * 1024;
  bufferSize_ = packetLimit_ + kPacketSlack;
  buffer_ = new (std::nothrow) char[bufferSize_];
  if (buffer_ == nullptr) {
    _logError(ORV_HERE, "new() failure - out of memory for the packet buffer");
    bufferSize_ = 0;
  }
  // Until a long outage tightens it, the queues are kept at the normal limit.
  queueLimitOnPSDown_ = queueLimit_;
  psDownThreshold_ = static_cast<int>(30000 / publishFreq_);
  logMesg("Event Agent creation successful");
}

EventAgent::~EventAgent() {
  // No outcome reaches this agent once this returns.
  if (NetworkAgentMgr* na = NetworkAgentMgr::peekInstance()) na->unregisterPacketListener(this);
  start_ = false;
  setAlive(false);
  delete thrList_;
  thrList_ = nullptr;
  flushReleasedEvents();
  delete[] buffer_;
  buffer_ = nullptr;
  specialQueue_ = nullptr;
  logMesg("Event Agent Destructed !!");
}

void EventAgent::logMesg(const char* fmt, ...) {
  char text[OrvelaBase::kLogLineSize];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n >= 0) _log(ORV_HERE, " EventAgentID %d: %s", id_, text);
}

bool EventAgent::manageThreadData(ThreadData* td) {
  if (!start_.load()) {
    logMesg("EventAgent not started/alive, cannot manageThreadData");
    return false;
  }
  if (td == nullptr) return false;
  // Before the thread can queue anything: its appends may wake this agent.
  td->setWakeSignal(wake_);
  return thrList_->append(td);
}

bool EventAgent::markEntering() {
  if (!setAlive(true)) return false;  // a loop already runs on this agent
  start_.store(true, std::memory_order_release);
  return true;
}

bool EventAgent::setAlive(bool alive) {
  bool was = !alive;
  if (!alive_.compare_exchange_strong(was, alive, std::memory_order_acq_rel)) return false;
  if (alive) {
    AgentLoops::entered();
  } else {
    AgentLoops::left();  // touches nothing of the agent
  }
  return true;
}

void EventAgent::stopThread() {
  logMesg("Event Agent Thread being stopped..");
  start_ = false;
  wake_->interrupt();  // ends the pause the loop may be in, and every later one
}

void EventAgent::notifyPSReconnect() {
  resendInitRecord_ = true;
  resendInitData_ = true;
}

bool EventAgent::addToSpecialEventQueue(Event* e) {
  if (e == nullptr) return false;
  ThreadData* sq = specialQueue_;
  if (sq == nullptr) {
    orv::releaseEvent(e);
    return false;
  }
  return sq->appendEvent(e);
}

void EventAgent::packetOutcome(uint64_t tag, PacketOutcome outcome) {
  bool wakeNow = false;
  {
    std::lock_guard<std::mutex> hold(outcomesMu_);
    outcomes_.emplace_back(tag, outcome);
    wakeNow = awaitingOutcome_;
    awaitingOutcome_ = false;
  }
  // Only a leaf notification: the agent waits for this packet with work left.
  if (wakeNow) wake_->wake();
}

void EventAgent::setRunningForTest(JNIEnv* env, bool running) {
  env_ = env;
  start_ = running;
  setAlive(running);
}

DropTally EventAgent::pendingDrops(int32_t handle) const {
  auto it = pending_.find(handle);
  return it == pending_.end() ? DropTally() : it->second;
}

// ---------------------------------------------------------------------------
// Thread set

void EventAgent::snapshotThreads() {
  // Application threads append to thrList_ at any time; this agent is the only
  // one that removes entries, so the pointers taken here stay valid all period.
  snapshot_.clear();
  thrList_->enterLock();
  for (OrvListIter<ThreadData*> it(thrList_); it.hasNext();) snapshot_.push_back(it.next());
  thrList_->exitLock();
}

void EventAgent::retireThread(ThreadData* td) {
  // The ended thread's last refusals stay pending under its handle and go out
  // in a later packet's drop summary.
  collectRefused(td);
  thrList_->remove(td);
  refusedSeen_.erase(td->getHandle());
  if (td == specialQueue_) specialQueue_ = nullptr;
  ThreadMgr* mgr = gThreadMgr;
  if (mgr != nullptr) mgr->deleteThreadData(td);
}

void EventAgent::computeMemoryTaken() {
  snapshotThreads();
  uint64_t sum = 0;
  for (ThreadData* td : snapshot_) sum += td->getOutstandingBytes();
  memUsed_.store(sum, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Drops

void EventAgent::countDropped(int32_t handle, const Event* e) {
  DropTally t;
  t.count(e);
  step_.add(t);
  totalDropped_.fetch_add(1);
  if (t.reportable()) pending_[handle].add(t);
}

void EventAgent::collectRefused(ThreadData* td) {
  int64_t c[kDropKinds] = {};
  td->takeRefused(c);
  DropTally t;
  for (int k = 0; k < kDropKinds; ++k) {
    if (c[k] != 0) t.count(static_cast<DropKind>(k), c[k]);
  }
  if (t.total() == 0) return;
  totalDropped_.fetch_add(t.total());
  if (t.reportable()) pending_[td->getHandle()].add(t);
}

void EventAgent::logDrops(ThreadData* td, int dropped) {
  int32_t h = td->getHandle();
  int refused = td->getDroppedEventCounter();
  int& seen = refusedSeen_[h];
  int newRefused = refused - seen;
  if (dropped <= 0 && newRefused <= 0) return;
  seen = refused;
  const char* name = td->getThreadName();
  int total = dropped + (newRefused > 0 ? newRefused : 0);
  // One line per overloaded thread per pass would flood the log: the first of
  // each interval is written, the rest counted.
  char text[512];
  snprintf(text, sizeof text,
           "[EventAgent (%s@%d)] EventAgentID %d: Events dropped %d for thread %s as they exceeded event queue "
           "limit of %ld",
           __FILE_NAME__, __LINE__, id_, total, name != nullptr ? name : "", queueLimit_);
  ProbeLog::logRepeated(ProbeLog::kWarning, "Events dropped at the event queue limit", total, text);
}

int EventAgent::dropRecordsFromQueue(ThreadData* td, bool counted) {
  if (td == nullptr) return 0;
  EventQueue* q = td->getEvtQueue();
  long n = q->size();
  if (n < 1) return 0;
  step_ = DropTally();
  long toDrop = n - (counted ? queueLimit_ : queueLimitOnPSDown_);
  // Kept events are chained through their own links, as in the queue.
  Event* keptFirst = nullptr;
  Event* keptLast = nullptr;
  long kept = 0;
  int dropped = 0;
  for (long i = 0; i < toDrop; ++i) {
    Event* e = q->pop();
    if (e == nullptr) break;
    if (e->isDroppable()) {
      countDropped(td->getHandle(), e);
      releaseEvent(e, td);
      ++dropped;
    } else {
      if (keptLast == nullptr) {
        keptFirst = e;
      } else {
        keptLast->queueNext_ = e;
      }
      keptLast = e;
      ++kept;
    }
  }
  // Class, sampling and dropped-marker events stay oldest, in their order.
  q->pushFront(keptFirst, keptLast, kept);
  flushReleasedEvents();
  return dropped;
}

void EventAgent::discardQueue(ThreadData* td, bool countDrops, int* n) {
  EventQueue* q = td->getEvtQueue();
  for (Event* e = q->pop(); e != nullptr; e = q->pop()) {
    if (countDrops && e->isDroppable()) countDropped(td->getHandle(), e);
    releaseEvent(e, td);
    if (n != nullptr) ++*n;
  }
  flushReleasedEvents();
}

void EventAgent::adjustDropQueueLimit() {
  ++psDownCnt_;
  if (psDownCnt_ >= psDownThreshold_) queueLimitOnPSDown_ = kTightDownLimit;
}

int EventAgent::dropRecordsOnPSDown() {
  adjustDropQueueLimit();
  snapshotThreads();
  dead_.clear();
  int total = 0;
  for (ThreadData* td : snapshot_) {
    collectRefused(td);
    if (td == specialQueue_ || td->isAlive()) {
      if (td->getEvtQueueSize() > queueLimitOnPSDown_) {
        total += dropRecordsFromQueue(td, false);
      }
    } else {
      dead_.push_back(td);
    }
  }
  for (ThreadData* td : dead_) {
    int n = 0;
    discardQueue(td, true, &n);
    total += n;
    if (psDownCnt_ < 6) {
      logMesg("Deleted %d (all) events in dead thread TID: %d", n, td->getHandle());
    }
    retireThread(td);
  }
  dead_.clear();
  if (psDownCnt_ <= 4) {
    logMesg("##OverAll events dropped/deleted when PS down: %d", total);
  } else if (psDownCnt_ == 5) {
    logMesg("##OverAll events dropped/deleted when PS down: %d, log message now off", total);
  }
  return total;
}

// ---------------------------------------------------------------------------
// Packet assembly

bool EventAgent::writeDropSummary(int32_t handle, PacketBuilder& pb) {
  auto it = pending_.find(handle);
  if (it == pending_.end()) return true;
  DropTally& t = it->second;
  if (!t.reportable()) {
    pending_.erase(it);
    return true;
  }
  // Each counter carries at most INT32_MAX; the rest stays pending for the next
  // record, so a huge count is reported in parts rather than wrapped.
  auto part = [](int64_t v) { return v > INT32_MAX ? static_cast<int64_t>(INT32_MAX) : v; };
  DropTally sent;
  sent.reqStart = part(t.reqStart);
  sent.reqEnd = part(t.reqEnd);
  sent.methStart = part(t.methStart);
  sent.methEnd = part(t.methEnd);
  sent.sqlStart = part(t.sqlStart);
  sent.sqlEnd = part(t.sqlEnd);
  dropRec_.setThreadId(handle);
  dropRec_.dropRecStartCnt = static_cast<int32_t>(sent.reqStart);
  dropRec_.dropRecEndCnt = static_cast<int32_t>(sent.reqEnd);
  dropRec_.dropMethStartCnt = static_cast<int32_t>(sent.methStart);
  dropRec_.dropMethEndCnt = static_cast<int32_t>(sent.methEnd);
  dropRec_.dropSQLStartCnt = static_cast<int32_t>(sent.sqlStart);
  dropRec_.dropSQLEndCnt = static_cast<int32_t>(sent.sqlEnd);
  RecordEncoder::EncodeResult r = pb.add(&dropRec_);
  if (r.status != RecordEncoder::EncodeStatus::Written) return false;
  buildingSummaries_[handle].add(sent);
  t.reqStart -= sent.reqStart;
  t.reqEnd -= sent.reqEnd;
  t.methStart -= sent.methStart;
  t.methEnd -= sent.methEnd;
  t.sqlStart -= sent.sqlStart;
  t.sqlEnd -= sent.sqlEnd;
  if (!t.reportable()) pending_.erase(it);
  return true;
}

size_t EventAgent::prepare2send() {
  if (buffer_ == nullptr) return 0;
  building_.clear();
  buildingSummaries_.clear();
  specialDrained_ = false;
  PacketBuilder pb(buffer_, bufferSize_);
  bool full = false;

  // Drops of earlier periods, also those of threads already retired; they follow
  // the special queue's events, so re-sent class data stays first.
  bool pendingDone = false;
  auto writePending = [&]() {
    pendingDone = true;
    for (auto it = pending_.begin(); it != pending_.end() && !full;) {
      int32_t h = it->first;
      ++it;  // writeDropSummary may erase the entry
      // Until the tally is written out (a count above INT32_MAX takes several).
      while (!full && pending_.count(h) != 0) {
        if (!writeDropSummary(h, pb)) full = true;
      }
    }
  };

  snapshotThreads();
  dead_.clear();
  // Refusals that had no thread to be counted on go out under the special
  // queue's handle.
  MemoryMonitor::takeUnattributedRefusals(specialQueue_);
  for (ThreadData* td : snapshot_) {
    if (!pendingDone && td != specialQueue_) writePending();
    int32_t h = td->getHandle();
    EventQueue* q = td->getEvtQueue();
    int dropped = 0;
    if (q->size() > queueLimit_) dropped = dropRecordsFromQueue(td, true);
    logDrops(td, dropped);
    collectRefused(td);
    while (!full && pending_.count(h) != 0) {
      if (!writeDropSummary(h, pb)) full = true;
    }
    // Read before draining: an ended thread appends nothing more, so a queue found
    // empty after this is empty for good.
    bool ended = !td->isAlive();
    bool drained = false;
    while (!full) {
      Event* e = q->pop();
      if (e == nullptr) {
        drained = true;
        break;
      }
      // Markers made by the queue itself carry no thread yet: they are the queue's.
      if (e->getThreadId() == 0) e->setThread(td->getThreadId(), h);
      RecordEncoder::EncodeResult r = pb.add(e);
      if (r.status == RecordEncoder::EncodeStatus::NoRoom) {
        if (r.bytes + static_cast<size_t>(kPacketHeaderSize) > bufferSize_) {
          // Larger than any packet can be: it can never be sent.
          _logWarn(ORV_HERE, "Event of type %d (%zu bytes) exceeds the packet size, dropped, TID: %d",
                   static_cast<int>(e->getType()), r.bytes, h);
          if (e->isDroppable()) countDropped(h, e);
          releaseEvent(e, td);
          continue;
        }
        // Goes first into the next packet.
        q->pushFront(e);
        full = true;
        break;
      }
      if (r.status == RecordEncoder::EncodeStatus::Written) {
        if (e->isDroppable()) building_[h].count(e);
      } else if (r.status == RecordEncoder::EncodeStatus::NoWriter && e->isDroppable()) {
        countDropped(h, e);
      }
      releaseEvent(e, td);
      if (pb.size() > packetLimit_) full = true;
    }
    if (td == specialQueue_) {
      specialDrained_ = drained;
    } else if (drained && ended) {
      dead_.push_back(td);
    }
  }
  if (!pendingDone) writePending();
  flushReleasedEvents();
  for (ThreadData* td : dead_) retireThread(td);
  dead_.clear();
  // A retired thread's last refusals are pending now: they go out next pass.
  workLeft_ = full || !pending_.empty();

  size_t n = pb.count() > 0 ? pb.finish() : 0;
  if (ProbeLog::getLogLevel() >= 1) {
    _logDebug(ORV_HERE, "OverAll Events sent/dropped %d", pb.count());
  }
  return n;
}

bool EventAgent::handOver(size_t n) {
  if (n == 0) return true;  // nothing to send: no empty packet is queued
  NetworkAgentMgr* na = NetworkAgentMgr::peekInstance();
  uint64_t tag = ++lastTag_;
  // Registered before every hand-over: the manager may have been made anew.
  if (na != nullptr) na->registerPacketListener(this, this);
  bool ok = na != nullptr && na->sendData(this, buffer_, static_cast<int>(n), tag);
  if (ok) {
    if (ProbeLog::getLogLevel() >= 1) {
      _logDebug(ORV_HERE, "Buffer size sent to PS: %zu", n);
    }
    // Its outcome may already be noted; it is applied on this thread only, after this.
    inFlight_.active = true;
    inFlight_.tag = tag;
    inFlight_.events.swap(building_);
    inFlight_.summaries.swap(buildingSummaries_);
    building_.clear();
    buildingSummaries_.clear();
    return true;
  }
  _logWarn(ORV_HERE, "Failed to send data, NAMgr send was unsuccessful");
  int lost = requeueAsDropped(building_, buildingSummaries_);
  building_.clear();
  buildingSummaries_.clear();
  if (lost > 0) {
    logMesg("%d events of the refused packet counted as dropped", lost);
  }
  return false;
}

int EventAgent::requeueAsDropped(const std::unordered_map<int32_t, DropTally>& events,
                                 const std::unordered_map<int32_t, DropTally>& summaries) {
  int lost = 0;
  for (const auto& kv : events) {
    DropTally t = kv.second;
    t.other = 0;
    lost += t.reported();
    totalDropped_.fetch_add(t.reported());
    pending_[kv.first].add(t);
  }
  // Drops reported in summaries that never arrived are still to be reported.
  for (const auto& kv : summaries) pending_[kv.first].add(kv.second);
  return lost;
}

void EventAgent::settleInFlight() {
  std::vector<std::pair<uint64_t, PacketOutcome>> got;
  {
    std::lock_guard<std::mutex> hold(outcomesMu_);
    got.swap(outcomes_);
  }
  for (const auto& o : got) {
    // Tags are never reused, so an outcome of anything but the packet in flight
    // (there is none) cannot occur; it is ignored all the same.
    if (!inFlight_.active || o.first != inFlight_.tag) continue;
    if (o.second != PacketOutcome::Written) {
      int lost = requeueAsDropped(inFlight_.events, inFlight_.summaries);
      logMesg("Packet lost with the connection to PS, %d events counted as dropped", lost);
    }
    inFlight_ = InFlight();
  }
}

// ---------------------------------------------------------------------------
// Init records and initial data

void EventAgent::appendSamplingRate() {
  // The sampling rates as the Java side last set them, on this agent's own queue.
  ThreadData* sq = specialQueue_;
  if (sq == nullptr) return;
  SamplingEvent* s = new (std::nothrow) SamplingEvent(Event::NOSTYPE);
  if (s == nullptr) return;
  s->setRates(gProbeSamplingRates);
  s->useDefault = gProbeUseDefault ? 1 : 0;
  s->setThread(env_, sq->getHandle());
  sq->appendEvent(s);
}

bool EventAgent::sendInitRecords() {
  NetworkAgentMgr* na = NetworkAgentMgr::peekInstance();
  if (na == nullptr || !na->isReady(this)) return false;
  // The network agent opens every connection with the init packet itself, so
  // nothing queued here can come before it; what is left is the sampling rates.
  appendSamplingRate();
  resendInitRecord_ = false;
  logMesg("Sent Init records successfully ");
  return true;
}

void EventAgent::resendInitialData() {
  EventAgentMgr* mgr = EventAgentMgr::peekInstance();
  if (specialQueue_ == nullptr && env_ != nullptr && gThreadMgr != nullptr) {
    ThreadData* sq = gThreadMgr->createSpecialEventQueue(env_);
    if (sq != nullptr) {
      OrvList<ThreadData*> front(false);
      front.append(sq);
      thrList_->prependAll(&front);
      specialQueue_ = sq;
    }
  }
  if (specialQueue_ == nullptr) {
    logMesg("## Internal Error: The special event queue is NULL, cannot resendInitData");
    if (mgr != nullptr) mgr->resendDataDone(true);
    return;
  }
  // Stale GC and status events are not sent after a reconnection (counted).
  discardQueue(specialQueue_, true, nullptr);

  if (env_ != nullptr) {
    jclass root = env_->FindClass("com/orvela/bcm/bootstrap/BcmRoot");
    if (root == nullptr || env_->ExceptionCheck()) {
      env_->ExceptionClear();
    } else {
      jmethodID m = env_->GetStaticMethodID(root, "sendAllClassEvents", "()V");
      if (m == nullptr || env_->ExceptionCheck()) {
        env_->ExceptionClear();
      } else {
        env_->CallStaticVoidMethod(root, m);
        if (env_->ExceptionCheck()) {
          logJavaException(env_, "Java exception in the event agent");
          env_->ExceptionClear();
        }
      }
      env_->DeleteLocalRef(root);
    }
  }

  ThreadData* sq = specialQueue_;
  forEachAnnouncedClassClone([sq](jclass_t* clone) {
    ClassEvent* ce = new (std::nothrow) ClassEvent(Event::LOAD, clone);
    if (ce == nullptr) {
      ClassEvent holder(Event::LOAD);  // frees the clone
      holder.adoptClassData(clone);
      return;
    }
    ce->setThreadId(sq->getHandle());
    sq->appendEvent(ce);
  });
  appendSamplingRate();
  resendInitData_ = false;
  // The other agents wait until the leader's packet with this data is handed over.
  resendDonePending_ = true;
}

// ---------------------------------------------------------------------------
// The loop

bool EventAgent::runPeriod() {
  settleInFlight();
  EventAgentMgr* mgr = EventAgentMgr::peekInstance();
  if (mgr == nullptr || !mgr->canSendData(this)) {
    psDown_ = true;
    dropRecordsOnPSDown();
    return false;
  }
  psDown_ = false;
  if (resendInitRecord_) sendInitRecords();
  if (!resendInitRecord_ && resendInitData_) resendInitialData();
  if (inFlight_.active) {
    // One packet in flight at a time: what woke this pass waits for its outcome,
    // and the outcome wakes the agent (at once if it came meanwhile).
    std::lock_guard<std::mutex> hold(outcomesMu_);
    if (outcomes_.empty()) {
      awaitingOutcome_ = true;
      return false;
    }
    return true;
  }
  NetworkAgentMgr* na = NetworkAgentMgr::peekInstance();
  if (na == nullptr || !na->isReady(this)) return false;  // keep the events queued
  size_t n = prepare2send();
  bool ok = handOver(n);
  if (resendDonePending_) {
    if (!ok) {
      resendInitData_ = true;  // the class data went with the refused packet
    } else if (specialDrained_ || specialQueue_ == nullptr) {
      mgr->resendDataDone(true);
      resendDonePending_ = false;
    }
  }
  return ok && n > 0 && workLeft_;
}

bool EventAgent::hasWorkAtStop() {
  if (inFlight_.active || !pending_.empty()) return true;
  snapshotThreads();
  for (ThreadData* td : snapshot_) {
    if (td->getEvtQueueSize() > 0) return true;
  }
  return false;
}

void EventAgent::drainAtStop() {
  // A stop comes once the recording natives have returned (the stop pause waits
  // for them), so what is queued now is all there will be: it goes out while the
  // publish server takes it, packet after packet, before the network agents stop.
  // With no publish server reachable the agent waits for one as long as a
  // network agent still tries to connect to a usable address (not when the
  // address itself is wrong: nothing can come up), so the events - or the count
  // of those cut earlier - still reach it. Bounded, inside the manager's stop
  // wait; what cannot go out is discarded and counted (discardAtStop).
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStopDrainMs);
  int handed = 0;
  bool toldWaiting = false;
  // Refusals of threads still queued are taken in now, so their count can go out too.
  snapshotThreads();
  for (ThreadData* td : snapshot_) collectRefused(td);
  while (Clock::now() < deadline) {
    settleInFlight();
    EventAgentMgr* mgr = EventAgentMgr::peekInstance();
    if (mgr == nullptr || !mgr->canSendData(this)) {
      NetworkAgentMgr* na = NetworkAgentMgr::peekInstance();
      if (na == nullptr || !na->anyAgentMayConnect() || !hasWorkAtStop()) break;
      if (!toldWaiting) {
        logMesg("Stopping with no publish server reachable: waiting up to %d ms for one", kStopDrainMs);
        toldWaiting = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (inFlight_.active) {
      // The wake signal is interrupted for good by the stop: poll the outcome.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    size_t n = prepare2send();
    if (n == 0) break;
    if (handOver(n)) {
      ++handed;
    } else {
      // Counted and pending again; the next round tells whether the server is
      // still there to take the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  settleInFlight();
  if (handed > 0) {
    logMesg("Delivered %d packets of queued events at stop", handed);
  }
}

void EventAgent::discardAtStop() {
  // Whatever the drain could not send never will be: it is dropped here, counted
  // like any other drop. The queues of live threads go too - the registry frees
  // them at the stop, unread.
  EventAgentMgr* mgr = EventAgentMgr::peekInstance();
  const bool reachable = mgr != nullptr && mgr->canSendData(this);
  snapshotThreads();
  MemoryMonitor::takeUnattributedRefusals(specialQueue_);
  for (ThreadData* td : snapshot_) collectRefused(td);
  const int64_t before = totalDropped_.load();
  for (ThreadData* td : snapshot_) {
    discardQueue(td, true, nullptr);
    // Ended threads are this agent's to delete; live ones stay with the registry.
    if (td != specialQueue_ && !td->isAlive()) retireThread(td);
  }
  const int64_t discarded = totalDropped_.load() - before;
  int64_t unreported = 0;
  for (const auto& kv : pending_) unreported += kv.second.reported();
  if (discarded > 0 || unreported > 0) {
    logMesg("Events dropped at stop: %" PRId64 " discarded (%s); in all %" PRId64
            " events counted as dropped since the start, %" PRId64 " of them not reported to the publish server",
            discarded, reachable ? "not sent within the stop's drain time" : "no publish server reachable",
            totalDropped_.load(), unreported);
  }
}

void EventAgent::waitForWork() {
  if (!psDown_) {
    wake_->waitFor(publishFreq_);
    return;
  }
  // While the publish server is down the queues are cut once per period (the
  // down limit tightens after a number of periods), so fills do not count then;
  // but the agent looks every 100 ms whether it can send again, so the queues
  // start draining soon after a reconnection.
  EventAgentMgr* mgr = EventAgentMgr::peekInstance();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(publishFreq_);
  for (;;) {
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return;
    if (wake_->waitFor(left < kDownLookMs ? left : kDownLookMs, false)) return;  // interrupted
    if (!start_.load() || (mgr != nullptr && mgr->canSendData(this))) return;
  }
}

void EventAgent::startThread(JNIEnv* env) {
  // Callers other than the manager enter here directly.
  if (!alive_.load(std::memory_order_acquire) && !markEntering()) return;
  env_ = env;
  psDownCnt_ = 0;
  thrList_->clear();
  specialQueue_ = gThreadMgr != nullptr ? gThreadMgr->createSpecialEventQueue(env) : nullptr;
  if (specialQueue_ != nullptr) {
    thrList_->append(specialQueue_);
  } else {
    _logWarn(ORV_HERE, "Special Queue was not created.");
  }
  step_ = DropTally();
  // start_ was set by markEntering; a stop since then has cleared it and the
  // loop below does not run.
  EventAgentMgr* mgr = EventAgentMgr::peekInstance();
  if (mgr != nullptr) mgr->notifyEventAgentStatus(this, true);
  logMesg("Event Agent Thread Started..");

  bool more = false;
  while (start_.load()) {
    computeMemoryTaken();
    if (mgr != nullptr) mgr->checkForMemory(this);
    if (!more) waitForWork();
    if (!start_.load()) break;
    more = runPeriod();
  }

  start_ = false;
  drainAtStop();
  discardAtStop();
  if (mgr != nullptr) mgr->notifyEventAgentStatus(this, false);
  thrList_->clear();
  logMesg("Event Agent Thread Stopped..");
  setAlive(false);  // last: the manager may delete this agent from now on
}

}  // namespace orv
