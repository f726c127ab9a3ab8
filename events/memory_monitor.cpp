/*
 * Estimates the native memory the probe holds and keeps one process-wide refusal flag with
 * hysteresis. It also learns average URL and SQL text lengths used to size those events. start()
 * must run its three steps in order: reset the statics, read the properties, then turn the reset
 * period into iterations. checkForULimit, run once per publishing iteration, recomputes the total
 * and sets or clears uLimitReached_, which recording threads read through reachedULimit and
 * refuseEvent. Those threads set a per-thread drop flag, queue one DroppedEvent marker per limit
 * episode and count refusals on their ThreadData, or in process-wide counters that
 * takeUnattributedRefusals later moves.
 */
#include "events/memory_monitor.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <new>

#include "base/hot_path.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "base/property_mgr.h"
#include "events/agent_hooks.h"
#include "events/event.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"

namespace orv {

// Mirrors instance_ as a plain global; getInstance and destroy set and clear both together under
// gInstanceMutex.
MemoryMonitor* gMemoryMonitor = nullptr;
MemoryMonitor* MemoryMonitor::instance_ = nullptr;

// Static starting values; initializeSizes stores the same values again, so each start() begins
// from them rather than from averages learned or properties read earlier.
std::atomic<int> MemoryMonitor::urlLimit_{300};
std::atomic<int> MemoryMonitor::sqlLimit_{5000};
std::atomic<int> MemoryMonitor::avgURLLimit_{100};
std::atomic<unsigned short> MemoryMonitor::urlLimitCntr_{0};
std::atomic<int> MemoryMonitor::urlBuffSize_{0};
std::atomic<int> MemoryMonitor::avgSQLLimit_{1000};
std::atomic<unsigned short> MemoryMonitor::sqlLimitCntr_{0};
std::atomic<int> MemoryMonitor::sqlBuffSize_{0};
// Fixed overhead of 4,000,000 bytes, added to every total in checkForULimit and used as the lowest
// ceiling readProperties accepts.
const uint64_t MemoryMonitor::bookKeepingDSSize_ = 4000000;
std::atomic<uint64_t> MemoryMonitor::userMemoryULimit_{60000000};
std::atomic<uint64_t> MemoryMonitor::memAcceptDelta_{2000000};
std::atomic<bool> MemoryMonitor::uLimitReached_{false};
std::atomic<int> MemoryMonitor::resetTimerCount_{1800};

namespace {

// Decimal megabyte: a property of 60 becomes 60,000,000 bytes.
constexpr int64_t kBytesPerMB = 1000000;
// Guards creation and deletion of the singleton and of gMemoryMonitor.
std::mutex gInstanceMutex;
// Serialises the learning steps so that exactly kLearnCount texts make an
// average; taken only while an average is still being learned.
std::mutex gLearnMutex;

// One learning step on a (counter, sum, average) triple.
void learn(std::atomic<unsigned short>& counter, std::atomic<int>& sum, std::atomic<int>& average,
           int length) {
  // Fast path once the average is fixed, taken without the mutex; the check is repeated under the
  // lock because another thread may fix the average meanwhile.
  if (counter.load(std::memory_order_acquire) == MemoryMonitor::kAverageFixed) return;
  std::lock_guard<std::mutex> hold(gLearnMutex);
  unsigned short c = counter.load(std::memory_order_relaxed);
  if (c == MemoryMonitor::kAverageFixed) return;
  // Negative lengths count as zero.
  if (length < 0) length = 0;
  // The sum is taken in 64 bits and clamped to INT_MAX, so the int sum never wraps.
  int64_t total = static_cast<int64_t>(sum.load(std::memory_order_relaxed)) + length;
  if (total > INT_MAX) total = INT_MAX;
  sum.store(static_cast<int>(total), std::memory_order_relaxed);
  ++c;
  // On the 254th text the average is fixed; for example 254 texts of 100 bytes give a sum of
  // 25,400 and an average of 100. Counts 0 to 253 can never reach the 0xFFFF marker by
  // incrementing.
  if (c >= MemoryMonitor::kLearnCount) {
    average.store(static_cast<int>(total / MemoryMonitor::kLearnCount), std::memory_order_relaxed);
    c = MemoryMonitor::kAverageFixed;
  }
  // Release store: a reader that acquires the counter and sees kAverageFixed also sees the average
  // stored before it.
  counter.store(c, std::memory_order_release);
}

// Clamps into 0..SHRT_MAX; for example 40,000 becomes 32,767 and -5 becomes 0.
short clampToShort(int64_t v) {
  if (v > SHRT_MAX) return SHRT_MAX;
  if (v < 0) return 0;
  return static_cast<short>(v);
}

// Negative sizes count as zero bytes.
uint64_t byteCount(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

// CLASS and METHOD events count on the JVMPI-side counters; every other type counts on the JNI
// side.
bool isJvmpiSide(int eventType) { return eventType == Event::CLASS || eventType == Event::METHOD; }

}  // namespace

MemoryMonitor::MemoryMonitor() : OrvelaBase("MemoryMonitor"), lock_(new OrvLock(false)) {}

MemoryMonitor::~MemoryMonitor() {
  delete lock_;
  lock_ = nullptr;
  // Clears instance_ only when it points at this object.
  if (instance_ == this) instance_ = nullptr;
}

// The first caller creates the monitor under the mutex; later calls return the same object.
MemoryMonitor* MemoryMonitor::getInstance() {
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  if (instance_ == nullptr) {
    instance_ = new MemoryMonitor();
    gMemoryMonitor = instance_;
  }
  return instance_;
}

// With no instance, m is null and the delete does nothing.
void MemoryMonitor::destroy() {
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  MemoryMonitor* m = instance_;
  gMemoryMonitor = nullptr;
  delete m;
  instance_ = nullptr;
}

// Order matters: readProperties overrides the defaults, and setResetTimer divides the value
// readProperties stored, so a second setResetTimer call would divide again.
void MemoryMonitor::start() {
  initializeSizes();
  readProperties();
  setResetTimer();
  _logInfo(ORV_HERE, "MemoryMonitor started.");
}

// Only zeroes the reported total; the refusal flag and the limits keep their values.
void MemoryMonitor::stop() { memoryTaken_.store(0, std::memory_order_relaxed); }

void MemoryMonitor::initializeSizes() {
  ProbeLog::_log("MemoryMonitor::initialize \n");
  urlLimit_.store(300);
  sqlLimit_.store(5000);
  avgURLLimit_.store(100);
  urlLimitCntr_.store(0);
  urlBuffSize_.store(0);
  avgSQLLimit_.store(1000);
  sqlLimitCntr_.store(0);
  sqlBuffSize_.store(0);
  userMemoryULimit_.store(60000000);
  memAcceptDelta_.store(2000000);
  uLimitReached_.store(false);
  resetTimerCount_.store(1800);
}

void MemoryMonitor::readProperties() {
  PropertyMgr* props = PropertyMgr::getInstance();
  // These texts end in a line end of their own, which ProbeLog::_log keeps (probeLogf drops it).
  char msg[256];

  urlLimit_.store(static_cast<int>(props->getLongProperty("internal.url.limit", 1000)));
  sqlLimit_.store(static_cast<int>(props->getLongProperty("internal.sql.limit", 5000)));

  const int64_t minimum = static_cast<int64_t>(bookKeepingDSSize_);
  // A ceiling at or below the 4,000,000-byte overhead is raised to it; for example 3 MB gives
  // 3,000,000, which becomes 4,000,000.
  int64_t ceiling = static_cast<int64_t>(props->getLongProperty("internal.memory.limit", 60)) * kBytesPerMB;
  if (ceiling <= minimum) {
    ceiling = minimum;
    snprintf(msg, sizeof msg,
             "Ignoring user specified Memory Limit as it's less than minimum limit, %lld MB\n",
             static_cast<long long>(minimum / kBytesPerMB));
    ProbeLog::_log(msg);
  }
  userMemoryULimit_.store(static_cast<uint64_t>(ceiling));

  int64_t margin =
      static_cast<int64_t>(props->getLongProperty("internal.memory.accept.threshold", 2)) * kBytesPerMB;
  if (margin < 0) margin = 0;  // a negative margin would resume above the ceiling
  // The margin is kept within 0..(ceiling - minimum), and a larger one is halved to half of that
  // span. For example, a ceiling of 60,000,000 and a margin of 70 MB give 70,000,000 > 56,000,000,
  // so the margin becomes 28,000,000 and the resume point is 32,000,000.
  if (margin > ceiling - minimum) {
    margin = (ceiling - minimum) / 2;
    snprintf(msg, sizeof msg, "Accept threshold is greater than Max Limit - Min Limit, using %lld \n",
             static_cast<long long>(margin));
    ProbeLog::_log(msg);
  }
  memAcceptDelta_.store(static_cast<uint64_t>(margin));

  // Stored raw; setResetTimer then turns it into a count of publishing iterations.
  resetTimerCount_.store(static_cast<int>(props->getLongProperty("internal.counter.resettime", 3600)));

  snprintf(msg, sizeof msg,
           "Memory Monitor properties, ULimit %lld bytes, Accept Threshold %lld bytes, URL Limit: %d, "
           "SQL Limit: %d \n",
           static_cast<long long>(ceiling), static_cast<long long>(margin), urlLimit_.load(), sqlLimit_.load());
  ProbeLog::_log(msg);
}

void MemoryMonitor::setResetTimer() {
  float period = static_cast<float>(resetTimerCount_.load());
  if (period < 0) period = 0;
  PropertyMgr* props = PropertyMgr::getInstance();
  // The millisecond value is divided by 1000 as an integer before the float cast: 2000 gives 2 and
  // 1500 gives 1. A value under 1000 gives 0, which becomes 1. A period of 3600 with 2000 ms gives
  // 1800 iterations.
  float frequency =
      static_cast<float>(props->getLongProperty("internal.probe.publishing.frequency", 2000) / 1000);
  if (frequency <= 0) frequency = 1;
  resetTimerCount_.store(static_cast<int>(period / frequency));
  char msg[96];
  snprintf(msg, sizeof msg, "Queue counter resets every %d iterations \n", resetTimerCount_.load());
  ProbeLog::_log(msg);
}

// ---------------------------------------------------------------------------
// Limit

bool MemoryMonitor::checkForULimit(uint64_t eventBytes) {
  // Total = event bytes + pending network bytes + 136 bytes per registered thread + 4,000,000. For
  // example, 10 threads add 1,360 bytes. The thread count is used only once the manager is ready.
  uint64_t total = eventBytes;
  total += pendingNetworkBytes();
  ThreadMgr* tm = gThreadMgr;
  if (tm != nullptr && tm->isReady()) {
    int threads = tm->getThreadCount();
    if (threads > 0) total += static_cast<uint64_t>(THREAD_DATA) * static_cast<uint64_t>(threads);
  }
  total += bookKeepingDSSize_;
  memoryTaken_.store(total, std::memory_order_relaxed);

  const uint64_t ceiling = userMemoryULimit_.load();
  const uint64_t margin = memAcceptDelta_.load();
  // Hysteresis: refusal starts at total >= ceiling and ends only at total <= ceiling - margin.
  // With 60,000,000 and 2,000,000 it starts at 60,000,000 and ends at 58,000,000 or below; in
  // between the state is kept. Each log line is written only on a transition.
  if (total >= ceiling) {
    if (!uLimitReached_.load()) {
      _logInfo(ORV_HERE,
               "##INFO: Memory Limit reached, datacollector stopped accepting data, Limit: %llu Memory "
               "Utilization: %llu \n",
               static_cast<unsigned long long>(ceiling), static_cast<unsigned long long>(total));
      uLimitReached_.store(true, std::memory_order_release);
    }
  } else if (uLimitReached_.load() && total <= (ceiling > margin ? ceiling - margin : 0)) {
    uLimitReached_.store(false, std::memory_order_release);
    _logInfo(ORV_HERE,
             "##INFO: Memory Utlization below Limit, datacollector is accepting data, Limit: %llu Memory "
             "Utilization: %llu \n",
             static_cast<unsigned long long>(ceiling), static_cast<unsigned long long>(total));
  }
  return uLimitReached_.load();
}

// The thread data found on the way is dropped.
bool MemoryMonitor::reachedULimit(JNIEnv* env) {
  ThreadData* td = nullptr;
  return reachedULimit(env, &td);
}

ORV_HOT_PATH bool MemoryMonitor::reachedULimit(JNIEnv* env, ThreadData** out) {
  *out = nullptr;
  // A disabled probe refuses everything and hands back no thread data.
  if (ProbeState::isDisabled()) return true;
  ThreadMgr* tm = gThreadMgr;
  ThreadData* td = tm != nullptr ? tm->getThreadLocalStorage(env) : nullptr;
  *out = td;
  bool reached = uLimitReached_.load(std::memory_order_acquire);
  if (td != nullptr) {
    // Only the first refusal of an episode on a thread sets the drop flag and queues a marker;
    // later refusals see the flag and return at once. If allocation fails, the flag is still set
    // and no marker is queued.
    if (reached && !td->getDropRecordsFlag()) {
      td->setDropRecordsFlag(true);
      DroppedEvent* marker = new (std::nothrow) DroppedEvent(Event::NOSTYPE);
      if (marker != nullptr) {
        marker->setThread(env, td->getHandle());
        td->appendEvent(marker);  // not droppable: queued even at the queue limit
      }
      return true;
    }
    // Clearing the flag once the limit lifts lets the next episode queue a new marker.
    if (!reached && td->getDropRecordsFlag()) td->setDropRecordsFlag(false);
  }
  return reached;
}

namespace {
// Refusals with no thread data to count them on, by drop kind.
std::atomic<uint64_t> gUnattributed[kDropKinds];
std::atomic<bool> gAnyUnattributed{false};
}  // namespace

ORV_HOT_PATH bool MemoryMonitor::refuseEvent(JNIEnv* env, int eventType, int subType, ThreadData** out) {
  ThreadData* td = nullptr;
  bool refused = reachedULimit(env, &td);
  if (out != nullptr) *out = td;
  // Admitted events and CLASS, SAMPLING and DROPPED events are never counted as refusals.
  if (!refused || eventType == Event::CLASS || eventType == Event::SAMPLING || eventType == Event::DROPPED) {
    return refused;
  }
  if (td != nullptr) {
    td->countRefused(dropKindOf(eventType, subType));
  } else if (!ProbeState::isStopped()) {
    // Starting, a pool lost, or no data for this thread: still a drop, counted
    // where no thread is needed.
    gUnattributed[static_cast<int>(dropKindOf(eventType, subType))].fetch_add(1, std::memory_order_relaxed);
    // The flag is stored after the count with release, so a reader that acquires it sees the
    // count.
    gAnyUnattributed.store(true, std::memory_order_release);
  }
  return refused;
}

bool MemoryMonitor::takeUnattributedRefusals(ThreadData* into) {
  // A cheap relaxed check comes first; the exchange then lets only one caller claim a batch. Each
  // kind's count is zeroed as it is moved.
  if (into == nullptr || !gAnyUnattributed.load(std::memory_order_relaxed)) return false;
  // Reading the flag's latest store synchronises with the count made before it.
  if (!gAnyUnattributed.exchange(false, std::memory_order_acq_rel)) return false;
  bool any = false;
  for (int k = 0; k < kDropKinds; ++k) {
    uint64_t n = gUnattributed[k].exchange(0, std::memory_order_acq_rel);
    if (n == 0) continue;
    into->countRefused(static_cast<DropKind>(k), n);
    any = true;
  }
  return any;
}

// ---------------------------------------------------------------------------
// Accounting

ORV_HOT_PATH void MemoryMonitor::jniAddCntr(int64_t size, ThreadData* td) {
  // These forwarders do nothing without thread data, and they pass negative sizes on as zero.
  if (td != nullptr) td->jniAddCntr(byteCount(size));
}
void MemoryMonitor::jniDeleteCntr(int64_t size, ThreadData* td) {
  if (td != nullptr) td->jniDeleteCntr(byteCount(size));
}
void MemoryMonitor::jvmpiAddCntr(int64_t size, ThreadData* td) {
  if (td != nullptr) td->jvmpiAddCntr(byteCount(size));
}
void MemoryMonitor::jvmpiDeleteCntr(int64_t size, ThreadData* td) {
  if (td != nullptr) td->jvmpiDeleteCntr(byteCount(size));
}

ORV_HOT_PATH void MemoryMonitor::addToMemCntr(int eventType, int64_t size, ThreadData* td) {
  if (isJvmpiSide(eventType)) {
    jvmpiAddCntr(size, td);
  } else {
    jniAddCntr(size, td);
  }
}

ORV_HOT_PATH void MemoryMonitor::addOwnToMemCntr(int eventType, int64_t size, ThreadData* td) {
  // An append by td's own thread goes to one ThreadData entry point, which is told the side
  // instead of being picked per side here.
  if (td != nullptr) td->ownAddCntr(isJvmpiSide(eventType), byteCount(size));
}

void MemoryMonitor::delFromMemCntr(int eventType, int64_t size, ThreadData* td) {
  if (isJvmpiSide(eventType)) {
    jvmpiDeleteCntr(size, td);
  } else {
    jniDeleteCntr(size, td);
  }
}

// ---------------------------------------------------------------------------
// Learning

ORV_HOT_PATH short MemoryMonitor::getRequestSize() {
  // Learned average plus the 56-byte footprint: before learning the default of 100 gives 156; for
  // SQL, 1000 + 48 gives 1048.
  return clampToShort(static_cast<int64_t>(avgURLLimit_.load(std::memory_order_relaxed)) + REQUEST);
}

ORV_HOT_PATH short MemoryMonitor::getSQLSize() {
  return clampToShort(static_cast<int64_t>(avgSQLLimit_.load(std::memory_order_relaxed)) + SQL);
}

void MemoryMonitor::httpEJBRequest(int length) { learn(urlLimitCntr_, urlBuffSize_, avgURLLimit_, length); }

void MemoryMonitor::sqlRequest(int length) { learn(sqlLimitCntr_, sqlBuffSize_, avgSQLLimit_, length); }

// Becomes true only after 254 texts have been learned.
ORV_HOT_PATH bool MemoryMonitor::avgURLCalculated() { return urlLimitCntr_.load(std::memory_order_acquire) == kAverageFixed; }

ORV_HOT_PATH bool MemoryMonitor::avgSQLCalculated() { return sqlLimitCntr_.load(std::memory_order_acquire) == kAverageFixed; }

}  // namespace orv
