/*
 * Holds the process-wide event-agent manager, a lazily created singleton. start() builds the
 * agents under lock_, makes agent 0 the leader with the init step due, and installs the
 * thread-data sink. Java threads then enter startEvtAgent to run the agent loops, new threads are
 * spread over the agents round-robin, and process-wide events go to agent 0's special queue.
 * stop() clears start_ under the lock, removes the sink, stops every agent and waits a bounded
 * time. deleteData then frees the agents whose loops ended and retires the rest, and retired
 * agents are freed later by reclaimRetired.
 */
#include "publish/event_agent_mgr.h"

#include <cstdio>
#include <vector>

#include "base/probe_state.h"
#include "base/property_mgr.h"
#include "events/agent_hooks.h"
#include "events/event_pool.h"
#include "events/memory_monitor.h"
#include "events/thread_data_sink.h"
#include "publish/agent_loops.h"
#include "publish/agent_pool_stop.h"
#include "publish/event_agent.h"

namespace orv {

// Published only through compare_exchange in getInstance and cleared by destroy.
std::atomic<EventAgentMgr*> EventAgentMgr::instance_{nullptr};
// 0 (the initial value) selects kDefaultStopWaitMs in stop().
std::atomic<int> EventAgentMgr::stopWaitLimitMs_{0};
EventAgentMgr* gEventAgentMgr = nullptr;
jint gProbeSamplingRates[4] = {2, 2, 2, 2};
bool gProbeUseDefault = false;

namespace {


// Managers that destroy could not free because an agent loop still held them. The vector is
// allocated and never freed, so they stay reachable and no destructor runs over them at exit.
std::vector<EventAgentMgr*>& retiredManagers() {
  static std::vector<EventAgentMgr*>* v = new std::vector<EventAgentMgr*>;  // never destroyed
  return *v;
}
constexpr int kDefaultStopWaitMs = 10000;

// The sink callbacks look the manager up on each call, so after destroy has cleared instance_ they
// return false instead of reaching a deleted manager.
bool sinkReady() {
  EventAgentMgr* m = EventAgentMgr::peekInstance();
  return m != nullptr && m->isReady();
}

bool sinkManage(ThreadData* td) {
  EventAgentMgr* m = EventAgentMgr::peekInstance();
  return m != nullptr && m->manageThreadData(td);
}

// Recording's events that belong to no thread's queue reach the manager here.
bool queueSpecial(Event* e) {
  EventAgentMgr* m = EventAgentMgr::peekInstance();
  if (m == nullptr) return false;
  m->addToSpecialEventQueue(e);  // takes ownership in every outcome
  return true;
}
// Runs at static initialization: the comma expression installs queueSpecial as a side effect of
// initializing a const bool.
[[maybe_unused]] const bool gSpecialQueueInstalled = (installSpecialEventQueue(&queueSpecial), true);

}  // namespace

// Racing first callers may each build a manager; compare_exchange publishes only the first. A
// loser deletes its own and returns the winner, and only the winner sets gEventAgentMgr.
EventAgentMgr* EventAgentMgr::getInstance() {
  EventAgentMgr* m = instance_.load();
  if (m == nullptr) {
    m = new EventAgentMgr();
    m->initialize();
    EventAgentMgr* expected = nullptr;
    if (!instance_.compare_exchange_strong(expected, m)) {
      delete m;
      return expected;
    }
    gEventAgentMgr = m;
  }
  return m;
}

// Unpublishes the manager before reclaiming, so peekInstance callers stop finding it. The object
// is then either deleted or parked in retiredManagers.
void EventAgentMgr::destroy() {
  EventAgentMgr* m = instance_.load();
  if (m == nullptr) return;
  if (m->start_.load()) m->stop();
  instance_.store(nullptr);
  gEventAgentMgr = nullptr;
  m->reclaimRetired();
  if (AgentLoops::running() > 0) {
    // An agent loop that outlived its stop wait still holds this manager (and
    // its retired agents): the object is kept, reachable, for the rest of the
    // process rather than freed under it.
    m->_logWarn(ORV_HERE, "an agent loop is still running: the event agent manager is kept, not deleted");
    retiredManagers().push_back(m);
    return;
  }
  delete m;
}

EventAgentMgr::EventAgentMgr() : OrvelaBase("EvtAgentMgr"), lock_(new OrvLock(false)) {
  PropertyMgr* p = PropertyMgr::getInstance();
  // A pool size below 1 becomes 1. The array is value-initialized to null pointers, so createData
  // fills only the empty slots.
  evtAgentCnt_ = p != nullptr ? p->getIntProperty("eventagent.pool.size", 1) : 1;
  if (evtAgentCnt_ < 1) {
    _logWarn(ORV_HERE, "eventagent.pool.size must be at least 1, using 1");
    evtAgentCnt_ = 1;
  }
  eventAgents_ = new EventAgent*[evtAgentCnt_]();
}

EventAgentMgr::~EventAgentMgr() {
  if (start_.load()) stop();
  reclaimRetired();
  // Only reached with no agent loop left (see destroy), so none is still alive.
  for (EventAgent* a : retired_) delete a;
  retired_.clear();
  delete[] eventAgents_;
  eventAgents_ = nullptr;
  delete lock_;
  lock_ = nullptr;
}

void EventAgentMgr::createData() {
  for (int i = 0; i < evtAgentCnt_; ++i) {
    if (eventAgents_[i] == nullptr) eventAgents_[i] = new EventAgent(i);
  }
  leader_.store(eventAgents_[0]);
  // Agent 0 leads after each start, with the init records due on its first pass.
  eventAgents_[0]->requestInitStep();
}

int EventAgentMgr::deleteData() {
  int kept = 0;
  lock_->enterLock();
  for (int i = 0; i < evtAgentCnt_; ++i) {
    EventAgent* a = eventAgents_[i];
    if (a == nullptr) continue;
    if (a->isAlive()) {
      // Its loop still runs on a Java thread: the object is retired, not freed,
      // and deleted once that loop has ended.
      _logWarn(ORV_HERE, "EventAgent ID: %d still alive after the stop wait therefore not deleting", i);
      retired_.push_back(a);
      ++kept;
    } else {
      delete a;
    }
    eventAgents_[i] = nullptr;
  }
  // The reset leaves resendDataComplete_ true, so after a restart every agent may send until the
  // next reconnection clears it.
  roundRobinIndex_ = 0;
  ready_ = false;
  start_ = false;
  resendDataComplete_ = true;
  leader_.store(nullptr);
  lock_->exitLock();
  // Called after exitLock because reclaimRetired takes lock_ itself.
  reclaimRetired();
  return kept;
}

void EventAgentMgr::reclaimRetired() {
  lock_->enterLock();
  // Swap-with-last removal: i is not advanced after a delete, so the element moved into slot i is
  // checked next.
  for (size_t i = 0; i < retired_.size();) {
    if (retired_[i]->isAlive()) {
      ++i;
      continue;
    }
    delete retired_[i];
    retired_[i] = retired_.back();
    retired_.pop_back();
  }
  lock_->exitLock();
}

void EventAgentMgr::start() {
  lock_->enterLock();
  createData();
  initializeAfterJVMPI();
  start_ = true;
  lock_->exitLock();
  if (NetworkAgentMgr* na = NetworkAgentMgr::peekInstance()) na->registerConnectionInitListener(this);
  installThreadDataSink(&sinkReady, &sinkManage);
  _log(ORV_HERE, "EvtAgentManager started..");
}

int EventAgentMgr::stop() {
  lock_->enterLock();
  // Cleared first, so no agent can start after this point. The sink is then removed so recording
  // threads hand over no new ThreadData while the agents stop.
  start_ = false;  // from here no agent can start (startEvtAgent looks under lock_)
  lock_->exitLock();
  installThreadDataSink(nullptr, nullptr);
  if (NetworkAgentMgr* na = NetworkAgentMgr::peekInstance()) na->unregisterConnectionInitListener(this);
  stopAllEvtAgents();
  // For example, setStopWaitLimitMs(0) or a never-set limit gives a 10000 ms wait.
  int limit = stopWaitLimitMs_.load() > 0 ? stopWaitLimitMs_.load() : kDefaultStopWaitMs;
  waitForAgentPoolToEnd(*lock_, eventAgents_, evtAgentCnt_, limit, [this](int alive) {
    _log(ORV_HERE, "EventAgent ID: %d was alive, waiting for 1 secs", alive);
  });
  int kept = deleteData();
  _log(ORV_HERE, "EvtAgentManager stopped..");
  return kept;
}

EventAgent* EventAgentMgr::agentAt(int i) {
  if (i < 0 || i >= evtAgentCnt_) return nullptr;
  lock_->enterLock();
  EventAgent* a = eventAgents_[i];
  lock_->exitLock();
  return a;
}

// Chooses under lock_ and logs outside it. There are three refusals: a loop already running on the
// agent, a stopped manager, or an id outside 0..evtAgentCnt_-1.
void EventAgentMgr::startEvtAgent(JNIEnv* env, int id) {
  EventAgent* a = nullptr;
  bool running = false;
  lock_->enterLock();
  if (start_.load() && id >= 0 && id < evtAgentCnt_) a = eventAgents_[id];
  // Alive and started from here on, under the same lock as every stop: a stop
  // after this ends the loop, deleteData leaves the agent alone until its loop
  // has ended, and a loop already running on it is not started twice.
  if (a != nullptr && !a->markEntering()) {
    a = nullptr;
    running = true;
  }
  lock_->exitLock();
  if (a == nullptr) {
    if (running) {
      _logError(ORV_HERE, "Event agent ID: %d is already running, not started again", id);
    } else if (id >= 0 && id < evtAgentCnt_) {
      _logError(ORV_HERE, "Event agent ID: %d not started: the event agent manager is stopped", id);
    } else {
      _logError(ORV_HERE, "Trying to start event agent with improper ID: %d [0-%d]", id, evtAgentCnt_ - 1);
    }
    return;
  }
  a->startThread(env);
}

void EventAgentMgr::stopEvtAgent(int id) {
  lock_->enterLock();
  EventAgent* a = (id >= 0 && id < evtAgentCnt_) ? eventAgents_[id] : nullptr;
  // Called under lock_, so it cannot interleave with markEntering in startEvtAgent.
  if (a != nullptr) a->stopThread();
  lock_->exitLock();
  if (a == nullptr) {
    _logError(ORV_HERE, "Trying to stop event agent with improper ID: %d [0-%d]", id, evtAgentCnt_ - 1);
  }
}

void EventAgentMgr::stopAllEvtAgents() {
  for (int i = 0; i < evtAgentCnt_; ++i) stopEvtAgent(i);
}

// Gives td to the agent getRoundRobinIndex picks. It returns false when the manager is not ready
// or started, or when that agent refuses.
bool EventAgentMgr::manageThreadData(ThreadData* td) {
  if (td == nullptr || !isReady()) return false;
  lock_->enterLock();
  bool ok = false;
  if (start_.load()) {
    EventAgent* a = eventAgents_[getRoundRobinIndex()];
    ok = a != nullptr && a->manageThreadData(td);
  }
  lock_->exitLock();
  return ok;
}

bool EventAgentMgr::addToSpecialEventQueue(Event* e) {
  if (e == nullptr) return false;
  lock_->enterLock();
  bool ok = false;
  EventAgent* a = start_.load() ? eventAgents_[0] : nullptr;
  if (a != nullptr && a->getSpecialQueue() != nullptr) {
    ok = a->addToSpecialEventQueue(e);
    // Once the agent owns the event, e is cleared, so the releaseEvent after the unlock gets only
    // an event nobody took.
    e = nullptr;
  }
  lock_->exitLock();
  releaseEvent(e);
  return ok;
}

void EventAgentMgr::notifySocketStatus() {
  // The packets lost with the connection are reported to their agents one by one
  // by the network agent; what is left here is the init step after reconnection.
  resendDataComplete_ = false;
  lock_->enterLock();
  // When no leader is set, the first alive agent takes the role.
  if (leader_.load() == nullptr) {
    for (int i = 0; i < evtAgentCnt_; ++i) {
      if (eventAgents_[i] != nullptr && eventAgents_[i]->isAlive()) {
        leader_.store(eventAgents_[i]);
        break;
      }
    }
  }
  EventAgent* leader = leader_.load();
  if (leader != nullptr) leader->notifyPSReconnect();
  lock_->exitLock();
}

bool EventAgentMgr::canSendData(EventAgent* a) {
  NetworkAgentMgr* na = NetworkAgentMgr::peekInstance();
  if (a == nullptr || na == nullptr || !na->isReady(a)) return false;
  // The leader may send whenever its network agent is ready; the others only once the resend is
  // complete.
  return a == leader_.load() || resendDataComplete_.load();
}

void EventAgentMgr::checkForMemory(EventAgent* a) {
  // Only the leader sums the memory of all agents, so the limit check runs once per leader pass
  // rather than once per agent.
  if (a == nullptr || a != leader_.load()) return;
  uint64_t total = 0;
  lock_->enterLock();
  for (int i = 0; i < evtAgentCnt_; ++i) {
    if (eventAgents_[i] != nullptr) total += eventAgents_[i]->getMemoryUsed();
  }
  lock_->exitLock();
  if (MemoryMonitor* m = gMemoryMonitor) m->checkForULimit(total);
}

void EventAgentMgr::notifyEventAgentStatus(EventAgent* a, bool running) {
  if (a == nullptr || a != leader_.load()) return;
  // Only the leader's state moves ready_, and ProbeState hears only of changes.
  if (ready_.load() != running) {
    ready_ = running;
    ProbeState::setEventPoolReady(running);
  }
}

// The index advances even when its slot is dead; a dead slot falls back to the first alive agent,
// or 0 when none is alive. For example, with 3 agents, index 1 and agent 1 dead, it returns 0 and
// the next call tries 2.
int EventAgentMgr::getRoundRobinIndex() {
  if (evtAgentCnt_ == 1) return 0;
  lock_->enterLock();
  int i = roundRobinIndex_;
  roundRobinIndex_ = (roundRobinIndex_ + 1) % evtAgentCnt_;
  int chosen = 0;
  if (i < 0 || i >= evtAgentCnt_) i = 0;
  if (eventAgents_[i] != nullptr && eventAgents_[i]->isAlive()) {
    chosen = i;
  } else {
    for (int k = 0; k < evtAgentCnt_; ++k) {
      if (eventAgents_[k] != nullptr && eventAgents_[k]->isAlive()) {
        chosen = k;
        break;
      }
    }
  }
  lock_->exitLock();
  return chosen;
}

}  // namespace orv
