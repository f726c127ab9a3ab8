#include "publish/network_agent_mgr.h"

#include <cstdio>
#include <vector>

#include "base/probe_state.h"
#include "base/property_mgr.h"
#include "events/agent_hooks.h"
#include "publish/agent_loops.h"
#include "publish/agent_pool_stop.h"
#include "publish/network_agent.h"

namespace orv {

std::atomic<NetworkAgentMgr*> NetworkAgentMgr::instance_{nullptr};
std::atomic<InitPacketBuilder> NetworkAgentMgr::initPacketBuilder_{nullptr};
int NetworkAgentMgr::stopWaitLimitMs_ = 0;

NetworkAgentMgr* gNetworkAgentMgr = nullptr;

namespace {
constexpr int kDefaultStopWaitMs = 30000;

// The memory limit counts what waits in the network agents.
uint64_t pendingBytes() {
  NetworkAgentMgr* m = NetworkAgentMgr::peekInstance();
  return m != nullptr ? m->getTotalDataSize() : 0;
}
[[maybe_unused]] const bool gPendingBytesInstalled = (installPendingNetworkBytes(&pendingBytes), true);

std::vector<NetworkAgentMgr*>& retiredManagers() {
  static std::vector<NetworkAgentMgr*>* v = new std::vector<NetworkAgentMgr*>;  // never destroyed
  return *v;
}
}  // namespace

NetworkAgentMgr* NetworkAgentMgr::getInstance() {
  NetworkAgentMgr* m = instance_.load();
  if (m == nullptr) {
    m = new NetworkAgentMgr();
    instance_.store(m);
    gNetworkAgentMgr = m;
  }
  return m;
}

void NetworkAgentMgr::destroy() {
  // Stopped while still reachable, so the packets flushed at stop are reported to
  // their clients.
  NetworkAgentMgr* m = instance_.load();
  if (m != nullptr && m->start_.load()) m->stop();
  m = instance_.exchange(nullptr);
  gNetworkAgentMgr = nullptr;
  if (m != nullptr && AgentLoops::running() > 0) {
    // A loop that outlived its stop wait may still reach this manager (its own
    // network agent, or an event agent handing over a packet): kept, reachable,
    // rather than freed under it.
    m->_logWarn(ORV_HERE, "an agent loop is still running: the network agent manager is kept, not deleted");
    retiredManagers().push_back(m);
    return;
  }
  delete m;
}

NetworkAgentMgr::NetworkAgentMgr() : OrvelaBase("NetworkAgentMgr"), mgrLock_(true), hashTable_(11, true) {
  PropertyMgr* p = PropertyMgr::getInstance();
  networkAgentCount_ = p != nullptr ? p->getIntProperty("networkagent.pool.size", 1) : 1;
  if (networkAgentCount_ < 1) {
    _logWarn(ORV_HERE, "networkagent.pool.size must be at least 1, using 1");
    networkAgentCount_ = 1;
  }
  networkAgents_ = new NetworkAgent*[networkAgentCount_]();
}

NetworkAgentMgr::~NetworkAgentMgr() {
  if (networkAgents_ != nullptr) {
    if (start_.load()) {
      stop();
    } else {
      deleteData();  // agents left running at an earlier stop, if they have ended since
    }
  }
  delete[] networkAgents_;
  networkAgents_ = nullptr;
}

void NetworkAgentMgr::createData() {
  for (int i = 0; i < networkAgentCount_; ++i) {
    if (networkAgents_[i] == nullptr) networkAgents_[i] = new NetworkAgent();
  }
}

void NetworkAgentMgr::deleteData() {
  mgrLock_.enterLock();
  for (int i = 0; i < networkAgentCount_; ++i) {
    // An agent whose thread is still running (it did not stop in time) is left
    // alone: deleting it would pull the object out from under its loop.
    if (networkAgents_[i] != nullptr && !networkAgents_[i]->isAlive()) {
      delete networkAgents_[i];
      networkAgents_[i] = nullptr;
    }
  }
  start_ = false;
  leader_ = nullptr;
  hashTable_.clear();
  last_ = -1;
  mgrLock_.exitLock();
}

void NetworkAgentMgr::start() {
  mgrLock_.enterLock();
  createData();
  leader_ = networkAgents_[0];
  start_ = true;
  mgrLock_.exitLock();
  _log(ORV_HERE, "NetworkAgentManager started..");
}

void NetworkAgentMgr::stop() {
  mgrLock_.enterLock();
  start_ = false;  // from here no agent can start (startNetworkAgent looks under mgrLock_)
  for (int i = 0; i < networkAgentCount_; ++i) {
    if (networkAgents_[i] != nullptr) networkAgents_[i]->stopThread();
  }
  mgrLock_.exitLock();
  int limit = stopWaitLimitMs_ > 0 ? stopWaitLimitMs_ : kDefaultStopWaitMs;
  waitForAgentPoolToEnd(mgrLock_, networkAgents_, networkAgentCount_, limit, [this](int alive) {
    _logInfo(ORV_HERE, "NetworkAgent ID: %d was alive, waiting for 1 secs", alive);
  });
  deleteData();
  _log(ORV_HERE, "NetworkAgentManager stopped..");
}

bool NetworkAgentMgr::anyAgentMayConnect() {
  if (!start_.load()) return false;
  bool running = false;
  mgrLock_.enterLock();
  for (int i = 0; i < networkAgentCount_ && !running; ++i) {
    NetworkAgent* a = networkAgents_[i];
    running = a != nullptr && a->isAlive() && !a->hasAddressProblem();
  }
  mgrLock_.exitLock();
  return running && start_.load();
}

NetworkAgent* NetworkAgentMgr::agentAt(int i) {
  if (i < 0 || i >= networkAgentCount_) return nullptr;
  return networkAgents_[i];
}

void NetworkAgentMgr::startNetworkAgent(JNIEnv* env, int id) {
  NetworkAgent* agent = nullptr;
  bool running = false;
  mgrLock_.enterLock();
  if (start_.load() && id >= 0 && id < networkAgentCount_) agent = networkAgents_[id];
  // Alive and started from here on, under the lock deleteData and stop take:
  // the agent cannot be deleted before its loop runs, a stop after this ends
  // the loop, and a second loop on the same agent is refused.
  if (agent != nullptr && !agent->markEntering()) {
    agent = nullptr;
    running = true;
  }
  mgrLock_.exitLock();
  if (agent == nullptr) {
    if (running) {
      _logError(ORV_HERE, "Network agent ID: %d is already running, not started again", id);
    } else if (id >= 0 && id < networkAgentCount_) {
      _logError(ORV_HERE, "Network agent ID: %d not started: the network agent manager is stopped", id);
    } else {
      _logError(ORV_HERE, "Trying to start Network agent with improper ID: %d [0-%d]", id,
               networkAgentCount_ - 1);
    }
    return;
  }
  agent->runTCPagent(env);
}

void NetworkAgentMgr::stopNetworkAgent(JNIEnv*, int id) {
  mgrLock_.enterLock();
  NetworkAgent* agent = (id >= 0 && id < networkAgentCount_) ? networkAgents_[id] : nullptr;
  if (agent != nullptr) agent->stopThread();
  mgrLock_.exitLock();
  if (agent == nullptr) {
    _logError(ORV_HERE, "Trying to stop network agent with improper ID: %d [0-%d]", id, networkAgentCount_ - 1);
  }
}

NetworkAgent* NetworkAgentMgr::getNextNetworkAgent() {
  for (int i = last_ + 1; i < networkAgentCount_; ++i) {
    if (networkAgents_[i] != nullptr) return networkAgents_[last_ = i];
  }
  for (int i = 0; i <= last_ && i < networkAgentCount_; ++i) {
    if (networkAgents_[i] != nullptr) return networkAgents_[last_ = i];
  }
  return nullptr;
}

NetworkAgent* NetworkAgentMgr::getNetworkAgent(void* clientId) {
  if (networkAgentCount_ == 1 && leader_ != nullptr) return leader_;
  NetworkAgent* a = hashTable_.get(clientId);
  if (a != nullptr) return a;
  a = getNextNetworkAgent();
  if (a != nullptr) hashTable_.put(clientId, a);
  return a;
}

bool NetworkAgentMgr::sendData(void* clientId, const char* bytes, int size, uint64_t tag) {
  if (!start_.load()) return false;
  mgrLock_.enterLock();
  bool ok = false;
  if (start_.load()) {
    NetworkAgent* a = getNetworkAgent(clientId);
    ok = a != nullptr && a->sendData(bytes, size, clientId, tag);
  }
  mgrLock_.exitLock();
  return ok;
}

bool NetworkAgentMgr::isReady(void* clientId) {
  if (!start_.load()) return false;
  mgrLock_.enterLock();
  bool ready = false;
  if (start_.load()) {
    NetworkAgent* a = getNetworkAgent(clientId);
    ready = a != nullptr && a->isReady();
  }
  mgrLock_.exitLock();
  return ready;
}

unsigned long NetworkAgentMgr::getTotalDataSize() {
  if (!start_.load()) return 0;
  unsigned long total = 0;
  mgrLock_.enterLock();
  for (int i = 0; i < networkAgentCount_; ++i) {
    if (networkAgents_[i] != nullptr) total += networkAgents_[i]->getTotalDataSize();
  }
  mgrLock_.exitLock();
  return total;
}

bool NetworkAgentMgr::addNetworkAgent(void* clientId, NetworkAgent* agent) { return hashTable_.put(clientId, agent); }

bool NetworkAgentMgr::removeNetworkAgent(void* clientId) { return hashTable_.remove(clientId); }

void NetworkAgentMgr::registerConnectionInitListener(NetworkAgentMgrConnInitListener* l) {
  if (l != nullptr) listener_.store(l);
}

void NetworkAgentMgr::unregisterConnectionInitListener(NetworkAgentMgrConnInitListener*) { listener_.store(nullptr); }

void NetworkAgentMgr::notifyConnectionListeners(NetworkAgent*) {
  NetworkAgentMgrConnInitListener* l = listener_.load();
  if (l != nullptr) l->notifySocketStatus();
}

void NetworkAgentMgr::notifyNetworkAgentStatus(NetworkAgent* agent, bool running) {
  if (agent != nullptr && agent == leader_) ProbeState::setNetworkPoolReady(running);
}

void NetworkAgentMgr::registerPacketListener(void* clientId, PacketOutcomeListener* l) {
  if (clientId == nullptr || l == nullptr) return;
  std::lock_guard<std::mutex> hold(packetListenersMu_);
  packetListeners_[clientId] = l;
}

void NetworkAgentMgr::unregisterPacketListener(void* clientId) {
  std::lock_guard<std::mutex> hold(packetListenersMu_);
  packetListeners_.erase(clientId);
}

void NetworkAgentMgr::notifyPacketOutcome(void* clientId, uint64_t tag, PacketOutcome outcome) {
  // Under the lock, so that a client that has unregistered (and may be deleted
  // next) is never called.
  std::lock_guard<std::mutex> hold(packetListenersMu_);
  auto it = packetListeners_.find(clientId);
  if (it != packetListeners_.end()) it->second->packetOutcome(tag, outcome);
}

}  // namespace orv
