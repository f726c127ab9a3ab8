// NetworkAgentMgr: creates the network agents and maps each event agent (a
// client, identified by an opaque pointer) to one of them.
#ifndef ORV_PUBLISH_NETWORK_AGENT_MGR_H
#define ORV_PUBLISH_NETWORK_AGENT_MGR_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/orv_hash_table.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "publish/network_agent.h"

namespace orv {

// Told when a connection is lost or reset (the event-agent manager).
class NetworkAgentMgrConnInitListener {
 public:
  virtual ~NetworkAgentMgrConnInitListener() = default;
  virtual void notifySocketStatus() = 0;
};

// Told how each packet a client queued ended (see NetworkAgent): exactly once per
// packet sendData accepted, with the tag the client gave it. Called on the network
// agent's thread, or on the thread that stops the manager, with the manager's
// listener lock held: it must only note the outcome and return, without calling
// back into the manager.
class PacketOutcomeListener {
 public:
  virtual ~PacketOutcomeListener() = default;
  virtual void packetOutcome(uint64_t tag, PacketOutcome outcome) = 0;
};

// Builds the init packet that opens every connection (init record and J2EE init
// record) into buf; returns its size, or 0 when it could not be built. Without
// one installed the wire encoder's own init packet is used (tests install others).
using InitPacketBuilder = size_t (*)(JNIEnv* env, char* buf, size_t capacity);

class NetworkAgentMgr : public virtual OrvelaBase {
 public:
  static NetworkAgentMgr* getInstance();
  static NetworkAgentMgr* peekInstance() { return instance_.load(); }
  static void destroy();

  void start();
  void stop();

  void startNetworkAgent(JNIEnv* env, int id);
  void stopNetworkAgent(JNIEnv* env, int id);
  int getNetworkAgentCount() const { return networkAgentCount_; }

  // Queues a copy of the packet with the client's network agent. True: accepted,
  // and its outcome goes to the client's packet listener, if one is registered,
  // under `tag`. False: refused (lost), and nothing more is reported for it.
  bool sendData(void* clientId, const char* bytes, int size, uint64_t tag = 0);
  bool isReady(void* clientId);
  unsigned long getTotalDataSize();

  NetworkAgent* getNetworkAgent(void* clientId);
  NetworkAgent* getNextNetworkAgent();
  bool addNetworkAgent(void* clientId, NetworkAgent* agent);
  bool removeNetworkAgent(void* clientId);

  void registerConnectionInitListener(NetworkAgentMgrConnInitListener* l);
  void unregisterConnectionInitListener(NetworkAgentMgrConnInitListener* l);
  void notifyConnectionListeners(NetworkAgent* agent);
  void notifyNetworkAgentStatus(NetworkAgent* agent, bool running);

  // One packet listener per client id; a new one replaces the old. Once
  // unregisterPacketListener has returned, the listener is never called again.
  void registerPacketListener(void* clientId, PacketOutcomeListener* l);
  void unregisterPacketListener(void* clientId);
  void notifyPacketOutcome(void* clientId, uint64_t tag, PacketOutcome outcome);

  static void setInitPacketBuilder(InitPacketBuilder b) { initPacketBuilder_.store(b); }
  static InitPacketBuilder getInitPacketBuilder() { return initPacketBuilder_.load(); }
  // Upper bound of the wait for agent threads at stop (ms); 0 = default.
  static void setStopWaitLimitMs(int ms) { stopWaitLimitMs_ = ms; }

  bool isStarted() const { return start_.load(); }
  // Started, with at least one agent loop running that is connected or may
  // connect (its publish-server address is usable as far as it knows).
  bool anyAgentMayConnect();
  NetworkAgent* agentAt(int i);
  int mappedClientCount() { return hashTable_.size(); }

 private:
  NetworkAgentMgr();
  ~NetworkAgentMgr() override;
  void createData();
  void deleteData();

  static std::atomic<NetworkAgentMgr*> instance_;
  static std::atomic<InitPacketBuilder> initPacketBuilder_;
  static int stopWaitLimitMs_;

  OrvLock mgrLock_;  // guards the agent array against deletion while in use
  NetworkAgent** networkAgents_ = nullptr;
  OrvHashTable<void*, NetworkAgent*> hashTable_;
  int networkAgentCount_ = 1;
  std::atomic<NetworkAgentMgrConnInitListener*> listener_{nullptr};
  std::atomic<bool> start_{false};
  NetworkAgent* leader_ = nullptr;
  int last_ = -1;
  std::mutex packetListenersMu_;
  std::unordered_map<void*, PacketOutcomeListener*> packetListeners_;
};

extern NetworkAgentMgr* gNetworkAgentMgr;

}  // namespace orv

#endif  // ORV_PUBLISH_NETWORK_AGENT_MGR_H
