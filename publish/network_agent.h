// NetworkAgent: owns one TCP connection to the publish server. It runs on a Java
// thread handed to it by the Java side, looks the server up through the Java
// lookup class, connects, puts the connection's init packet first and then writes
// one queued packet per period. A failed write or an expired connection lifetime
// drops the connection and everything queued, tells the listener, and reconnects.
//
// Every packet sendData accepts ends exactly once, and its client is told how
// (NetworkAgentMgr::registerPacketListener): written (all its bytes went to the
// socket) or lost (its write failed, or it was flushed at a connection phase, at
// stop or when the agent was deleted). A refused packet is told by sendData's
// return value only.
//
// Before each write the agent checks whether the publish server has closed the
// connection (FIN or reset): such a connection is treated as lost - the packet is
// not written into it and is reported lost, and the agent reconnects. Whatever
// the server sends is read and discarded, never interpreted.
//
// The publish server's host may be a name, an IPv4 or an IPv6 address: it is
// resolved on every connection attempt and its addresses tried in order. A
// lookup or address that cannot be used is logged once per reason (naming the
// system property that sets it) and retried quietly.
//
// Pace: a queued packet wakes the agent, and it writes packet after packet while
// any are queued; it pauses its period only when the queue is empty. Repeated
// connection failures are logged in full for the first attempts of a connection
// phase, then summed up once a minute.
#ifndef ORV_PUBLISH_NETWORK_AGENT_H
#define ORV_PUBLISH_NETWORK_AGENT_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/orv_list.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "base/wake_signal.h"

namespace orv {

// How an accepted packet ended.
enum class PacketOutcome {
  Written,      // all its bytes went to the socket (a zero-length packet: taken off the queue)
  WriteFailed,  // lost: its write failed and the connection was dropped
  Flushed,      // lost: still queued when the connection went, at stop or at deletion
};

// One queued packet: an exact-size owned copy, with the client that queued it and
// the client's tag for it.
class NetworkAgentData : public virtual OrvelaBase {
 public:
  NetworkAgentData(const char* bytes, long size, void* client = nullptr, uint64_t tag = 0);
  ~NetworkAgentData() override;
  NetworkAgentData(const NetworkAgentData&) = delete;
  NetworkAgentData& operator=(const NetworkAgentData&) = delete;

  long getSize() const { return size_; }
  const char* getRecord() const { return record_; }
  void* getClient() const { return client_; }
  uint64_t getTag() const { return tag_; }

 private:
  long size_;
  char* record_;
  void* client_;
  uint64_t tag_;
};

class NetworkAgent : public virtual OrvelaBase {
 public:
  NetworkAgent();
  ~NetworkAgent() override;
  NetworkAgent(const NetworkAgent&) = delete;
  NetworkAgent& operator=(const NetworkAgent&) = delete;

  // Queues a copy of a packet (event-agent threads). False when the agent is not
  // started, alive and connected, or its queue is full. Once accepted, the packet's
  // outcome is reported for (client, tag) exactly once.
  bool sendData(const char* bytes, int size, void* client = nullptr, uint64_t tag = 0);

  // The agent loop; returns when stopThread() has been called (at once when it
  // was called between markEntering and here).
  void runTCPagent(JNIEnv* env);
  // Ends the loop: its pause and a connection attempt are cut short, and a loop
  // not yet begun never runs.
  void stopThread();
  // Marks the agent alive and started before its loop begins; the manager does
  // this under its lock, as it stops agents and deletes them. False when a loop
  // already runs on it.
  bool markEntering();

  bool isAlive() const { return alive_.load(); }
  bool isReady() const { return isReady_.load(); }
  unsigned long getTotalDataSize() const { return totalDataSize_.load(); }
  int queuedPackets() const { return dataQueue_.size(); }

  // Looks the publish server up through the Java lookup class. A failure is
  // logged once with the lookup's reason, then not again until the reason changes.
  bool getPSDetailsFromKernel(JNIEnv* env, int retry);
  // Resolves host (a name, an IPv4 or IPv6 address, "[v6]" too) and connects to
  // the first of its addresses that answers. An address that cannot be used
  // (no host, port out of range, a name that does not resolve) is logged once
  // per reason, like a failed lookup.
  bool connect2ps(const char* host, int port, int buffSize);
  // The last connect2ps failed for its address, not for the server (no socket).
  bool addressUnusable() const { return addressUnusable_; }
  // The lookup or the address is unusable as the properties stand: no
  // connection can come up before they change (any thread).
  bool hasAddressProblem() const { return addressProblem_.load(); }
  long sendToRemoteHost(const char* bytes, long size);
  bool disconnect2ps();
  // True when the peer has closed or reset the connection (or there is none).
  // Data the peer sent is read and discarded on the way.
  bool peerClosed();
  void flushDataQueue();
  bool resetConnectionOnExpiry();

  long getResetConnLimit() const { return resetConnLimit_; }
  long getPublishFrequency() const { return publishFrequency_; }
  int getSocketFd() const { return socketFd_.load(); }

  // Ends the agent's current pause between writes (stop, tests).
  void wake() { wake_.wake(); }

 private:
  // One pass: writes one packet when connected; reconnects when not.
  void writeNextPacket();
  void connectionPhase(JNIEnv* env);
  // Connection-failure logging: the first kLoudAttempts failures in full, then
  // one summary a minute, until a connection has carried packets for a minute.
  // A connection lost before that counts as a failed attempt, so a server that
  // accepts and soon closes does not fill the log cycle by cycle.
  bool quiet() const { return quietConnect_; }
  void noteConnectFailure();
  // A packet written: once the connection has lasted, the failures are over.
  void notePacketWritten();
  void logReconnected();  // the failures summed up since the last summary, once connected
  bool sendInitPacket(JNIEnv* env);
  // Logs problem once: quiet while the same problem repeats.
  void reportProblem(const std::string& problem);
  // One resolved address: a connected socket in socketFd_, or false.
  bool connectTo(const void* addr, unsigned addrLen, int family, const char* host, int port, const char* shown);
  // Changes alive_ (false when it already had that value), counted in AgentLoops.
  bool setAlive(bool alive);
  // The loop's pause between steps: ends early only for a stop.
  void pause();
  // Reports d's outcome to its client and deletes it.
  void settle(NetworkAgentData* d, PacketOutcome outcome);

  OrvList<NetworkAgentData*> dataQueue_;
  OrvLock queueFullLock_;
  std::atomic<int> socketFd_{-1};
  char* hostName_ = nullptr;
  int portNumber_ = -1;
  int buffSize_ = -1;
  int socketTimeOut_;
  long publishFrequency_;
  std::atomic<bool> isReady_{false};
  std::atomic<bool> start_{false};
  std::atomic<bool> alive_{false};
  OrvLock lock_;
  std::atomic<unsigned long> totalDataSize_{0};
  long resetConnCounter_ = 0;
  long resetConnLimit_ = -1;
  char* bindIPAddress_ = nullptr;
  int clientIPPort_ = 0;
  int bufferLimit_;
  int connectTimeoutMs_;
  WakeSignal wake_;
  bool quietConnect_ = false;
  int failedAttempts_ = 0;          // since a connection last lasted
  long long connectedAtMs_ = 0;     // when the current connection was made
  bool lasted_ = false;             // the current connection has lasted
  int failuresSinceSummary_ = 0;
  long long lastSummaryMs_ = 0;
  std::string lastProblem_;   // the address or lookup problem last logged
  std::string lastDetails_;   // "host:port" last logged as obtained
  bool addressUnusable_ = false;
  std::atomic<bool> addressProblem_{false};
};

}  // namespace orv

#endif  // ORV_PUBLISH_NETWORK_AGENT_H
