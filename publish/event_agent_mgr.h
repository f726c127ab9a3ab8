// EventAgentMgr: creates the event agents, assigns every new thread to one of them
// in round-robin order, and coordinates the leader agent, which re-queues the
// process-wide data (class events, sampling rates) after every (re)connection to
// the publish server before the other agents send again.
//
// The agent array is guarded by lock_: everything that reaches an agent from
// another thread (new threads, special events, connection notices) takes it, and
// so do an agent's start and every stop, so a start and a stop cannot interleave.
// stop() deletes only agents whose loop has ended; one that outlives the stop
// wait is retired and deleted once its loop has ended, and the manager itself is
// kept while any agent loop still runs.
#ifndef ORV_PUBLISH_EVENT_AGENT_MGR_H
#define ORV_PUBLISH_EVENT_AGENT_MGR_H

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "publish/network_agent_mgr.h"

namespace orv {

class Event;
class EventAgent;
class ThreadData;

// The sampling rates as the Java side last set them (four ints, initially
// 2, 2, 2, 2) and the use-default flag: written by the probe-system natives,
// sent by every event agent after its init records.
extern jint gProbeSamplingRates[4];
extern bool gProbeUseDefault;

class EventAgentMgr : public NetworkAgentMgrConnInitListener, public virtual OrvelaBase {
 public:
  static EventAgentMgr* getInstance();
  // The manager if it exists; never creates it.
  static EventAgentMgr* peekInstance() { return instance_.load(std::memory_order_acquire); }
  static void destroy();

  void start();
  // Stops every agent and waits (bounded) for their loops to end; returns how
  // many outlived the wait (retired: kept until their loops end, never freed
  // under them).
  int stop();

  // Runs agent id on the calling thread until it is stopped.
  void startEvtAgent(JNIEnv* env, int id);
  void stopEvtAgent(int id);
  void stopAllEvtAgents();
  int getEvtAgentCount() const { return evtAgentCnt_; }

  bool isReady() const { return start_.load() && ready_.load(); }
  bool isStarted() const { return start_.load(); }
  bool manageThreadData(ThreadData* td);
  // Queues a process-wide event (GC, publish-server status) on the leader's
  // special queue. Takes ownership; false (event deleted) when the manager is not
  // started or no agent has a special queue.
  bool addToSpecialEventQueue(Event* e);

  void notifySocketStatus() override;
  bool canSendData(EventAgent* a);
  void resendDataDone(bool b) { resendDataComplete_.store(b); }
  bool isResendDataComplete() const { return resendDataComplete_.load(); }
  void checkForMemory(EventAgent* a);
  void notifyEventAgentStatus(EventAgent* a, bool running);
  int getRoundRobinIndex();

  EventAgent* agentAt(int i);
  EventAgent* getLeader() const { return leader_.load(); }

  // Upper bound of the wait for agent loops at stop (ms); 0 restores the default.
  static void setStopWaitLimitMs(int ms) { stopWaitLimitMs_.store(ms); }

 private:
  EventAgentMgr();
  ~EventAgentMgr() override;
  void initialize() {}
  void initializeAfterJVMPI() {}
  void createData();
  // Deletes the agents whose loops have ended and retires the others; returns
  // how many were retired.
  int deleteData();
  // Deletes the retired agents whose loops have ended since.
  void reclaimRetired();

  static std::atomic<EventAgentMgr*> instance_;
  static std::atomic<int> stopWaitLimitMs_;

  EventAgent** eventAgents_ = nullptr;
  int roundRobinIndex_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> start_{false};
  OrvLock* lock_;
  int evtAgentCnt_ = 1;
  std::atomic<bool> resendDataComplete_{true};
  std::atomic<EventAgent*> leader_{nullptr};
  std::vector<EventAgent*> retired_;  // under lock_
};

extern EventAgentMgr* gEventAgentMgr;

}  // namespace orv

#endif  // ORV_PUBLISH_EVENT_AGENT_MGR_H
