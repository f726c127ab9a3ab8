// EventAgent: one worker of the event-agent pool. The Java side creates a thread
// per agent and calls startThread() from it; the loop wakes up once per period,
// drains the queues of the threads it serves into one packet and hands the packet
// to the network-agent manager. While the publish server cannot be reached it
// cuts the queues down instead.
//
// Drop accounting: every droppable event an agent discards - over the queue
// limit, while the publish server is down, in a dead thread's queue, too large
// for any packet, in a packet the network layer did not take or lost, or still
// queued when the stop's drain ends (logged in the stop's total line) - is
// counted per thread (by its 32-bit handle) and reported in a dropped-event
// record of that thread in a later packet. The network agent tells the agent how
// each packet it took ended: written, or lost (failed write, flushed with its
// connection or at stop), and a lost packet's events count as dropped. Until a
// packet's outcome is known the agent hands over no further one (one in flight).
// Events the recording thread refused itself (queue full, memory limit) are
// counted by the ThreadData and taken into the same per-thread tally, also for a
// thread that has ended; so per thread and counter, delivered + reported equals
// what was recorded. A count above the record's 32-bit maximum is reported over
// several records, never wrapped.
//
// Pace: the agent pauses up to its period between passes. A thread whose queue
// passes the fill mark wakes it sooner (at most once per pause); a pass that
// leaves work behind - a full packet, or a packet still in flight while more is
// waiting - is followed at once, or as soon as the network agent settles the
// packet. While the publish server is down it keeps the full period, so the
// down-time rules keep their pace.
#ifndef ORV_PUBLISH_EVENT_AGENT_H
#define ORV_PUBLISH_EVENT_AGENT_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/orv_list.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "base/wake_signal.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "publish/network_agent_mgr.h"

namespace orv {

class Event;
class ThreadData;
class PacketBuilder;

// Droppable events counted by kind, as the dropped-event record carries them;
// `other` holds those the record has no field for (logged only). 64-bit, so a
// long outage cannot wrap a count; the record carries at most INT32_MAX each.
struct DropTally {
  int64_t reqStart = 0, reqEnd = 0, methStart = 0, methEnd = 0, sqlStart = 0, sqlEnd = 0;
  int64_t other = 0;

  void count(const Event* e);
  void count(DropKind k, int64_t n = 1);
  void add(const DropTally& t);
  bool reportable() const { return reqStart + reqEnd + methStart + methEnd + sqlStart + sqlEnd > 0; }
  int64_t total() const { return reqStart + reqEnd + methStart + methEnd + sqlStart + sqlEnd + other; }
  int64_t reported() const { return reqStart + reqEnd + methStart + methEnd + sqlStart + sqlEnd; }
};

class EventAgent : public virtual OrvelaBase, public PacketOutcomeListener {
 public:
  explicit EventAgent(int id);
  ~EventAgent() override;
  EventAgent(const EventAgent&) = delete;
  EventAgent& operator=(const EventAgent&) = delete;

  // Takes td into this agent's set; false when the agent's loop is not running.
  bool manageThreadData(ThreadData* td);

  // The agent loop; returns once stopThread() has been called (at once when it
  // was called between markEntering and here).
  void startThread(JNIEnv* env);
  // Ends the loop: its pause is cut short, and a loop not yet begun never runs.
  void stopThread();
  bool isAlive() const { return alive_.load(std::memory_order_acquire); }
  bool isStarted() const { return start_.load(std::memory_order_acquire); }
  // Marks the agent alive and started before its loop begins. The manager does
  // this under its lock, as it calls stopThread, so a stop either comes later
  // (and ends the loop) or refuses the start; an agent about to run is never
  // deleted. False when a loop already runs on it (a second start is refused).
  bool markEntering();

  void notifyPSReconnect();
  // The outcome of a packet this agent handed over (network agent's thread): noted
  // here, applied by the agent's own loop in settleInFlight().
  void packetOutcome(uint64_t tag, PacketOutcome outcome) override;

  uint64_t getMemoryUsed() const { return memUsed_.load(std::memory_order_relaxed); }
  // Queues e on the agent's special queue; takes ownership (deleted when refused).
  bool addToSpecialEventQueue(Event* e);
  void logMesg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int getId() const { return id_; }

  // --- one period's steps (the loop calls them; tests too) -----------------------
  // Builds the next packet in buffer_; returns its size (0: nothing to send).
  // workLeft() then tells whether the packet filled up before every queue was
  // drained.
  size_t prepare2send();
  bool workLeft() const { return workLeft_; }
  // Hands the packet just built over (n > 0). On refusal its events count as
  // dropped for their threads. True when the network layer took it.
  bool handOver(size_t n);
  // Applies the outcomes the network agent reported: the packet in flight is
  // delivered once written; when lost, its events count as dropped and the drops
  // it reported are reported again.
  void settleInFlight();
  bool hasPacketInFlight() const { return inFlight_.active; }
  // Drop step for td; counted: down to queueLimit_ (else queueLimitOnPSDown_).
  // Returns the number of events dropped; they are added to td's pending tally.
  int dropRecordsFromQueue(ThreadData* td, bool counted);
  int dropRecordsOnPSDown();
  void adjustDropQueueLimit();
  bool sendInitRecords();
  void resendInitialData();
  void computeMemoryTaken();
  // One period's work after the pause: settle the packet in flight, then send
  // (init data first when due) or, with the publish server down, cut the queues.
  // True when work is left that the next pass can do at once (no pause).
  bool runPeriod();
  // The pause between passes: up to the period, shorter when woken (not while
  // the publish server is down).
  void waitForWork();
  // After the loop: hands over what is still queued while the publish server
  // takes it, waiting for one while a network agent tries to connect (bounded
  // by kStopDrainMs).
  void drainAtStop();
  // Then: discards what is still queued, counted as dropped, and logs the total.
  void discardAtStop();
  static constexpr int kStopDrainMs = 3000;
  // Ends the current pause (stop, tests).
  void wake() { wake_->wake(); }
  // The signal the threads this agent serves use to wake it.
  const std::shared_ptr<WakeSignal>& wakeSignal() const { return wake_; }

  const char* buffer() const { return buffer_; }
  size_t bufferCapacity() const { return bufferSize_; }
  long getQueueLimit() const { return queueLimit_; }
  long getQueueLimitOnPSDown() const { return queueLimitOnPSDown_; }
  long getPublishFreq() const { return publishFreq_; }
  int getPsDownThreshold() const { return psDownThreshold_; }
  int getPsDownCnt() const { return psDownCnt_; }
  bool resendInitRecordPending() const { return resendInitRecord_.load(); }
  bool resendInitDataPending() const { return resendInitData_.load(); }
  // Pending (not yet reported) drops of a thread handle.
  DropTally pendingDrops(int32_t handle) const;
  // Every droppable event this agent ever counted as dropped, and those already
  // reported in dropped-event records that were delivered.
  int64_t totalCountedDrops() const { return totalDropped_.load(); }
  ThreadData* getSpecialQueue() const { return specialQueue_; }
  int threadCount() { return thrList_->size(); }

  // Test hooks: run the steps without a loop (start_ and env_ as startThread sets them).
  void setRunningForTest(JNIEnv* env, bool running);
  // The leader starts with the init step due.
  void requestInitStep() { resendInitRecord_ = true; }

 private:
  struct InFlight {
    bool active = false;
    uint64_t tag = 0;
    std::unordered_map<int32_t, DropTally> events;     // droppable events in it
    std::unordered_map<int32_t, DropTally> summaries;  // drops it reports
  };

  void snapshotThreads();
  bool writeDropSummary(int32_t handle, PacketBuilder& pb);
  int requeueAsDropped(const std::unordered_map<int32_t, DropTally>& events,
                       const std::unordered_map<int32_t, DropTally>& summaries);
  void countDropped(int32_t handle, const Event* e);
  // Takes the events td's recording refused into its pending tally.
  void collectRefused(ThreadData* td);
  void discardQueue(ThreadData* td, bool countDrops, int* n);
  // Something is left to send or report at stop.
  bool hasWorkAtStop();
  void appendSamplingRate();
  void retireThread(ThreadData* td);
  // Changes alive_ (false when it already had that value) and counts the change
  // in AgentLoops.
  bool setAlive(bool alive);
  void logDrops(ThreadData* td, int dropped);

  OrvList<ThreadData*>* thrList_;
  int id_;
  std::atomic<bool> start_{false};
  std::atomic<bool> alive_{false};
  char* buffer_ = nullptr;
  size_t bufferSize_ = 0;
  size_t packetLimit_ = 0;
  ThreadData* specialQueue_ = nullptr;
  JNIEnv* env_ = nullptr;
  long queueLimit_;
  long publishFreq_;
  long queueLimitOnPSDown_;
  long eventPacketSize_;
  int psDownCnt_ = 0;
  int psDownThreshold_;
  DropTally step_;  // the drop counters of the current drop step
  std::atomic<bool> resendInitRecord_{false};
  std::atomic<bool> resendInitData_{false};
  bool resendDonePending_ = false;
  std::atomic<uint64_t> memUsed_{0};
  std::atomic<int64_t> totalDropped_{0};
  uint64_t lastTag_ = 0;
  std::mutex outcomesMu_;  // a leaf lock: nothing is called while holding it
  std::vector<std::pair<uint64_t, PacketOutcome>> outcomes_;

  std::vector<ThreadData*> snapshot_;
  std::vector<ThreadData*> dead_;
  std::unordered_map<int32_t, DropTally> pending_;
  std::unordered_map<int32_t, int> refusedSeen_;  // append refusals already logged
  std::unordered_map<int32_t, DropTally> building_;
  std::unordered_map<int32_t, DropTally> buildingSummaries_;
  bool specialDrained_ = false;
  bool workLeft_ = false;
  bool psDown_ = false;           // the last pass found the publish server down
  bool awaitingOutcome_ = false;  // under outcomesMu_: wake on the next outcome
  std::shared_ptr<WakeSignal> wake_;
  InFlight inFlight_;
  DroppedEvent dropRec_;
};

}  // namespace orv

#endif  // ORV_PUBLISH_EVENT_AGENT_H
