// MemoryMonitor: estimates the native memory the probe holds (queued events,
// packets waiting for the network, per-thread bookkeeping and a fixed overhead),
// refuses new recording once a ceiling is reached and accepts it again when the
// estimate has fallen by a margin (hysteresis). It also learns the average length
// of request URLs and SQL texts, used as the size estimate of those events, and
// owns the per-class size constants that give every event its starting size.
//
// All totals and limits are 64-bit. The state that recording threads read
// (the refusal flag, the learning counters) is atomic; the per-thread byte
// counters live in ThreadData.
#ifndef ORV_EVENTS_MEMORY_MONITOR_H
#define ORV_EVENTS_MEMORY_MONITOR_H

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "base/orv_lock.h"
#include "base/orvela_base.h"

namespace orv {

class ThreadData;

class MemoryMonitor : public virtual OrvelaBase {
 public:
  // Footprints in bytes used as the starting size of each event class.
  static constexpr short THREAD_DATA = 136;
  static constexpr short METHOD = 48;
  static constexpr short CLASS = 80;
  static constexpr short GC = 60;
  static constexpr short REQUEST = 56;
  static constexpr short SQL = 48;
  static constexpr short JMS = 56;
  static constexpr short JCA = 44;
  static constexpr short JNDI = 48;
  static constexpr short MAIL = 48;
  static constexpr short SAMPLE = 56;
  static constexpr short CTG = 68;
  static constexpr short MQI = 68;
  static constexpr short LOCK_CONTENTION = 64;
  static constexpr short DROP = 60;
  static constexpr short TRACE = 56;
  static constexpr short GPS = 60;
  static constexpr short PORTAL_AUTH_AC = 48;
  static constexpr short PORTAL_CREDENTIALVAULT = 96;
  static constexpr short PORTAL_CONTENTACCESS = 84;
  static constexpr short PORTAL_AGGREGATE_DATA = 48;
  static constexpr short PSSTATUS = 40;
  static constexpr short EXCEPTION = 52;
  static constexpr short MQ = 72;
  static constexpr short GPSMQ = 76;
  static constexpr short HEAP = 52;
  static constexpr short LOCK_ACQUISITION = 48;
  static constexpr short LOCK_RELEASE = 48;

  // Learning counter value once an average is fixed.
  static constexpr unsigned short kAverageFixed = 0xFFFF;
  // Number of texts an average is learned from.
  static constexpr int kLearnCount = 254;

  static MemoryMonitor* getInstance();
  static void destroy();

  void start();
  void stop();

  // Admission check of every recording native: true means "record nothing".
  static bool reachedULimit(JNIEnv* env);
  // The same check handing back, through *td, the calling thread's data it found
  // or created on the way (null when it looked none up: probe disabled, no
  // registry, or no data for the thread), so the native need not look it up again.
  static bool reachedULimit(JNIEnv* env, ThreadData** td);
  // Admission of a native about to record one event of (eventType, subType):
  // the check above, and a refusal at the memory limit counts that event as
  // dropped for the thread, so its drop summary reports it. A refusal that has
  // no thread data to count on (a probe still starting or that lost an agent
  // pool, or no data for the thread) is counted process-wide instead, see
  // takeUnattributedRefusals; a stopped probe records nothing and counts
  // nothing. *td as above (td may be null).
  static bool refuseEvent(JNIEnv* env, int eventType, int subType, ThreadData** td = nullptr);
  // Moves the refusals counted process-wide into `into` (the event agent that
  // owns the special queue reports them under that queue's handle). True when
  // there were any.
  static bool takeUnattributedRefusals(ThreadData* into);

  // Recomputes the total from the agents' outstanding event bytes and updates
  // the refusal state; returns it. Called once per publishing iteration.
  bool checkForULimit(uint64_t eventBytes);

  // Per-thread accounting of queued (add) and released (del) event bytes: CLASS
  // and METHOD events count on the JVMPI side, all others on the JNI side. A null
  // ThreadData and negative sizes count nothing.
  static void addToMemCntr(int eventType, int64_t size, ThreadData* td);
  // The same for an append by td's own thread (ThreadData::ownedByCaller).
  static void addOwnToMemCntr(int eventType, int64_t size, ThreadData* td);
  static void delFromMemCntr(int eventType, int64_t size, ThreadData* td);
  static void jniAddCntr(int64_t size, ThreadData* td);
  static void jniDeleteCntr(int64_t size, ThreadData* td);
  static void jvmpiAddCntr(int64_t size, ThreadData* td);
  static void jvmpiDeleteCntr(int64_t size, ThreadData* td);

  // Size estimates of request and SQL events (learned average + footprint),
  // clamped to the range of a short.
  static short getRequestSize();
  static short getSQLSize();

  // Learning hooks: the stored length (terminator included) of a URL / SQL text.
  static void httpEJBRequest(int length);
  static void sqlRequest(int length);
  static bool avgURLCalculated();
  static bool avgSQLCalculated();

  uint64_t getMemoryTaken() const { return memoryTaken_.load(std::memory_order_relaxed); }
  void resetCounters() {}

  // Bounds of stored request and SQL texts (terminator included).
  static int getUrlLimit() { return urlLimit_.load(std::memory_order_relaxed); }
  static int getSqlLimit() { return sqlLimit_.load(std::memory_order_relaxed); }
  static int getAvgURLLimit() { return avgURLLimit_.load(std::memory_order_relaxed); }
  static int getAvgSQLLimit() { return avgSQLLimit_.load(std::memory_order_relaxed); }
  static uint64_t getUserMemoryULimit() { return userMemoryULimit_.load(std::memory_order_relaxed); }
  static uint64_t getMemAcceptDelta() { return memAcceptDelta_.load(std::memory_order_relaxed); }
  static uint64_t getBookKeepingDSSize() { return bookKeepingDSSize_; }
  static int getResetTimerCount() { return resetTimerCount_.load(std::memory_order_relaxed); }
  static bool isULimitReached() { return uLimitReached_.load(std::memory_order_acquire); }

  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;

 private:
  MemoryMonitor();
  ~MemoryMonitor() override;

  void initializeSizes();
  void readProperties();
  void setResetTimer();

  static MemoryMonitor* instance_;

  OrvLock* lock_;
  std::atomic<uint64_t> memoryTaken_{0};

  static std::atomic<int> urlLimit_;
  static std::atomic<int> sqlLimit_;
  static std::atomic<int> avgURLLimit_;
  static std::atomic<unsigned short> urlLimitCntr_;
  static std::atomic<int> urlBuffSize_;
  static std::atomic<int> avgSQLLimit_;
  static std::atomic<unsigned short> sqlLimitCntr_;
  static std::atomic<int> sqlBuffSize_;
  static const uint64_t bookKeepingDSSize_;
  static std::atomic<uint64_t> userMemoryULimit_;
  static std::atomic<uint64_t> memAcceptDelta_;
  static std::atomic<bool> uLimitReached_;
  static std::atomic<int> resetTimerCount_;
};

// The monitor once getInstance has created it.
extern MemoryMonitor* gMemoryMonitor;

}  // namespace orv

#endif  // ORV_EVENTS_MEMORY_MONITOR_H
