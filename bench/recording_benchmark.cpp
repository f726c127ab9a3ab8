// Cost of recording one servlet request (start + finish natives, as the Java side
// calls them) beside the floor set by the clock reads the two records need (two
// wall-clock and two thread-CPU reads), with 1, 2 and 8 recording threads; and the
// probe's own work alone: the same pair with the clocks answered in user space
// (no system call), which tells the work itself from what the system calls cost
// the code that runs after them (on a kernel that flushes the TLB at every system
// call, each page touched afterwards is walked again). The
// benchmark creates a JVM in-process for real JNIEnv values and Java strings;
// JAVA_HOME selects the JDK (default: the system's JDK 17). The queue is drained
// every kDrainEvery pairs, outside the timing, so memory stays bounded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <jni.h>

#include <pthread.h>

#include <malloc.h>
#include <unistd.h>

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_ring.h"
#include "core/probe_mgr.h"
#include "diag/clocks.h"
#include "events/event.h"
#include "events/admission.h"
#include "events/event_pool.h"
#include "events/event_utils.h"
#include "events/java_text.h"
#include "events/recording_scope.h"
#include "events/memory_monitor.h"
#include "events/request_events.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "platform/jvmpi_global.h"

using namespace orv;

extern "C" {
JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(JNIEnv*, jclass, jobject, jstring,
                                                                                  jstring, jstring, jstring);
JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(JNIEnv*, jclass, jstring);
}

// The benchmark's threads can have the probe's clock reads (thread CPU time, and
// the wall clock through gettimeofday) answered without a system call: the
// executable's clock_gettime and gettimeofday come before libc's. Other clocks
// (the benchmark's own timers) and other threads (the JVM's) read the real ones.
namespace {
thread_local bool tClocksInUserSpace = false;
template <class F>
F realClock(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  static const auto real = realClock<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  if ((tClocksInUserSpace && id == CLOCK_THREAD_CPUTIME_ID) || real == nullptr) {
    ts->tv_sec = 1;
    ts->tv_nsec = 0;
    return 0;
  }
  return real(id, ts);
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
  static const auto real = realClock<int (*)(struct timeval*, void*)>("gettimeofday");
  if (tClocksInUserSpace || real == nullptr) {
    tv->tv_sec = 1;
    tv->tv_usec = 0;
    return 0;
  }
  return real(tv, tz);
}

namespace {

constexpr int kDrainEvery = 512;

JavaVM* gVm = nullptr;

// A profiler interface reduced to raw monitors over recursive mutexes, as cheap
// as the VM's own raw monitors: the registry and the queues lock through it.
struct BenchMonitor {
  pthread_mutex_t mu;
};
JVMPI_RawMonitor monitorCreate(char*) {
  auto* m = new BenchMonitor;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mu, &a);
  pthread_mutexattr_destroy(&a);
  return reinterpret_cast<JVMPI_RawMonitor>(m);
}
void monitorEnter(JVMPI_RawMonitor m) { pthread_mutex_lock(&reinterpret_cast<BenchMonitor*>(m)->mu); }
void monitorExit(JVMPI_RawMonitor m) { pthread_mutex_unlock(&reinterpret_cast<BenchMonitor*>(m)->mu); }
void monitorWait(JVMPI_RawMonitor, jlong) {}
void monitorNotifyAll(JVMPI_RawMonitor) {}
void monitorDestroy(JVMPI_RawMonitor m) {
  auto* b = reinterpret_cast<BenchMonitor*>(m);
  pthread_mutex_destroy(&b->mu);
  delete b;
}
JVMPI_Interface gInterface;

bool acceptReady() { return true; }
bool acceptManage(ThreadData*) { return true; }

// Once for the process; the first benchmark may start on several threads at once.
bool startJvmOnce();
bool startJvm() {
  static const bool started = startJvmOnce();
  return started;
}

bool startJvmOnce() {
  const char* home = std::getenv("JAVA_HOME");
  std::string jdk = home != nullptr ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
  void* lib = dlopen((jdk + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  using Create = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "JNI_CreateJavaVM"));
  if (create == nullptr) return false;
  JavaVMOption opts[1];
  char xrs[] = "-Xrs";
  opts[0].optionString = xrs;
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = opts;
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  if (create(&gVm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return false;
  // The recording side: registry running under the reduced interface, agents
  // stood in by a sink that accepts every thread, probe enabled.
  gInterface.RawMonitorCreate = monitorCreate;
  gInterface.RawMonitorEnter = monitorEnter;
  gInterface.RawMonitorExit = monitorExit;
  gInterface.RawMonitorWait = monitorWait;
  gInterface.RawMonitorNotifyAll = monitorNotifyAll;
  gInterface.RawMonitorDestroy = monitorDestroy;
  gJvmpi.store(&gInterface);
  installThreadDataSink(&acceptReady, &acceptManage);
  MemoryMonitor::getInstance()->start();
  ThreadMgr::getInstance()->start();
  ProbeMgr::setProbeDisabledForTest(false);
  ProbeMgr::setProbeLevelForTest(2);
  return true;
}

// The calling thread's env, attaching it when needed; *attached tells whether
// this call attached it.
JNIEnv* threadEnv(bool* attached) {
  JNIEnv* env = nullptr;
  *attached = false;
  if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
  if (gVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  *attached = true;
  return env;
}

void drainQueue(JNIEnv* env) {
  ThreadData* td = gThreadMgr != nullptr ? gThreadMgr->getThreadDataIfPresent(env) : nullptr;
  if (td == nullptr || td->getEvtQueue() == nullptr) return;
  while (Event* e = td->getEvtQueue()->pop()) releaseEvent(e);
  flushReleasedEvents();
}

// A benchmark thread's JNI side: the JVM started, the thread attached, and the
// servlet pair's four texts as Java strings; undone when it goes.
class PairTexts {
 public:
  explicit PairTexts(benchmark::State& state) {
    if (!startJvm()) {
      state.SkipWithError("no JVM (set JAVA_HOME)");
      return;
    }
    env = threadEnv(&attached_);
    if (env == nullptr) {
      state.SkipWithError("could not attach");
      return;
    }
    name = env->NewStringUTF("OrderServlet");
    app = env->NewStringUTF("shop");
    url = env->NewStringUTF("/shop/order?id=42");
    user = env->NewStringUTF("alice");
  }
  ~PairTexts() {
    if (env == nullptr) return;
    for (jstring s : {name, app, url, user}) env->DeleteLocalRef(s);
    if (attached_) gVm->DetachCurrentThread();
  }
  PairTexts(const PairTexts&) = delete;
  PairTexts& operator=(const PairTexts&) = delete;

  JNIEnv* env = nullptr;
  jstring name = nullptr, app = nullptr, url = nullptr, user = nullptr;

 private:
  bool attached_ = false;
};

using StartCall = void (*)(JNIEnv*, jstring, jstring, jstring, jstring);
using FinishCall = void (*)(JNIEnv*, jstring);
using DrainCall = void (*)(const PairTexts&);

// Times start + finish pairs of the given calls on the servlet pair's texts; the
// recording's reader (Drain) catches up every kDrainEvery pairs, outside the
// timing, and once more at the end.
template <StartCall Start, FinishCall Finish, DrainCall Drain>
void drainedPairs(benchmark::State& state, bool clocksInUserSpace) {
  PairTexts t(state);
  if (t.env == nullptr) return;
  int n = 0;
  tClocksInUserSpace = clocksInUserSpace;
  for (auto _ : state) {
    Start(t.env, t.name, t.app, t.url, t.user);
    Finish(t.env, t.name);
    if (++n == kDrainEvery) {
      state.PauseTiming();
      Drain(t);
      n = 0;
      state.ResumeTiming();
    }
  }
  tClocksInUserSpace = false;
  Drain(t);
  state.SetItemsProcessed(state.iterations());
}

void pairStart(JNIEnv* env, jstring name, jstring app, jstring url, jstring user) {
  Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(env, nullptr, nullptr, name, app, url, user);
}

void pairFinish(JNIEnv* env, jstring name) {
  Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(env, nullptr, name);
}

void drainPairQueue(const PairTexts& t) { drainQueue(t.env); }

void servletPairs(benchmark::State& state, bool clocksInUserSpace) {
  drainedPairs<pairStart, pairFinish, drainPairQueue>(state, clocksInUserSpace);
}

void BM_ServletStartFinish(benchmark::State& state) { servletPairs(state, false); }
BENCHMARK(BM_ServletStartFinish)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The probe's own work per pair: the clocks answered without a system call.
void BM_ServletStartFinishOwnWork(benchmark::State& state) { servletPairs(state, true); }
BENCHMARK(BM_ServletStartFinishOwnWork)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The natives' floor: what any implementation of the servlet pair must do and
// nothing more, in the natives' own order and as two calls the compiler keeps
// apart. The start reads its four texts through JNI (a length and a region each),
// then its wall and thread-CPU clocks; the finish checks its name against the
// cancel marker (a length), then reads its thread-CPU and wall clocks. Nothing
// is recorded, so the pair's excess over this is the recording itself. Between
// the start's CPU read and the finish's, both run the same JNI calls and returns
// as the pair, so what a system call costs the code after it falls on the floor
// too.
long readTextForFloor(JNIEnv* env, jstring s) {
  jchar units[512];
  jsize n = env->GetStringLength(s);
  if (n <= 0 || n > 512) return n;
  env->GetStringRegion(s, 0, n, units);
  return n + units[n - 1];
}

volatile long gFloorSink;

__attribute__((noinline)) void floorStart(JNIEnv* env, jstring name, jstring app, jstring url, jstring user) {
  long n = readTextForFloor(env, name) + readTextForFloor(env, app) + readTextForFloor(env, url) +
           readTextForFloor(env, user);
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  gFloorSink = n + sec + usec + static_cast<long>(getCurrentThreadCpuTime());
}

__attribute__((noinline)) void floorFinish(JNIEnv* env, jstring name) {
  long n = env->GetStringLength(name);
  long cpu = static_cast<long>(getCurrentThreadCpuTime());
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  gFloorSink = n + cpu + sec + usec;
}

// Times start + finish pairs of the given calls on the servlet pair's texts.
template <StartCall Start, FinishCall Finish>
void timedPairs(benchmark::State& state, bool clocksInUserSpace) {
  PairTexts t(state);
  if (t.env == nullptr) return;
  tClocksInUserSpace = clocksInUserSpace;
  for (auto _ : state) {
    Start(t.env, t.name, t.app, t.url, t.user);
    Finish(t.env, t.name);
  }
  tClocksInUserSpace = false;
  state.SetItemsProcessed(state.iterations());
}

void floorPairs(benchmark::State& state, bool clocksInUserSpace) {
  timedPairs<floorStart, floorFinish>(state, clocksInUserSpace);
}

void BM_NativesFloor(benchmark::State& state) { floorPairs(state, false); }
BENCHMARK(BM_NativesFloor)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The floor's own work: the same with the clocks answered in user space, so the
// pair's own work less this is what recording does when nothing is cold.
void BM_NativesFloorOwnWork(benchmark::State& state) { floorPairs(state, true); }
BENCHMARK(BM_NativesFloorOwnWork)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// A lower bound for any recording of the pair: the floor, with the texts read
// straight into a bare ring (bench/bare_ring.h) instead of a stack buffer and
// each record's clocks stored after them.
using barering::Ring;
using MinimalStamp = barering::Stamp;

thread_local Ring* tRing = nullptr;

__attribute__((noinline)) void minimalStart(JNIEnv* env, jstring name, jstring app, jstring url, jstring user) {
  Ring* r = tRing;
  for (jstring s : {name, app, url, user}) barering::putText(r, env, s);
  MinimalStamp st{1, 0, 0, 0};
  getCurrentTime(&st.sec, &st.usec);
  st.cpu = static_cast<long>(getCurrentThreadCpuTime());
  barering::putStamp(r, st);
}

__attribute__((noinline)) void minimalFinish(JNIEnv* env, jstring name) {
  Ring* r = tRing;
  MinimalStamp st{2, 0, 0, 0};
  st.kind += env->GetStringLength(name);
  st.cpu = static_cast<long>(getCurrentThreadCpuTime());
  getCurrentTime(&st.sec, &st.usec);
  barering::putStamp(r, st);
}

// The calling thread's ring while this lives, resident before any timing.
class ThreadRing {
 public:
  ThreadRing() : ring_(new Ring) {
    std::memset(ring_->bytes, 0, sizeof ring_->bytes);
    tRing = ring_.get();
  }
  ~ThreadRing() { tRing = nullptr; }
  ThreadRing(const ThreadRing&) = delete;
  ThreadRing& operator=(const ThreadRing&) = delete;

 private:
  std::unique_ptr<Ring> ring_;
};

void minimalPairs(benchmark::State& state, bool clocksInUserSpace) {
  ThreadRing ring;
  timedPairs<minimalStart, minimalFinish>(state, clocksInUserSpace);
}

void BM_MinimalRecording(benchmark::State& state) { minimalPairs(state, false); }
BENCHMARK(BM_MinimalRecording)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_MinimalRecordingOwnWork(benchmark::State& state) { minimalPairs(state, true); }
BENCHMARK(BM_MinimalRecordingOwnWork)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------------------
// The recording ladder: from the bare ring up to the pair, one rung at a time, so
// that the pair's excess over the reads can be put down to its parts. Every rung
// is timed in blocks of kDrainEvery pairs, each block right after a block of the
// four clock reads, round after round; a rung's figure is the median over rounds
// of its block against the reads block before it. A change of the host's speed
// (on this machine it moves by a tenth within minutes) then falls on both blocks
// of a comparison rather than on one rung. Rungs:
//   floor      texts read through JNI and the clocks, nothing kept (floorStart)
//   ring       the bare ring (minimalStart)
//   admission  + the in-flight count, the admission check (memory limit, the
//              thread's data), the depth rules and the cancel-marker check
//   log        a branch from admission, not a step towards the pair: the best
//              case of a per-thread log that the agents read in place and encode
//              from. Admission, the texts kept raw, + a record header and what
//              every queued record must be counted by: the queue limit against
//              the records not yet read, the thread's memory counter, the fill
//              mark. No event objects, no text encoding, no shared queue.
//   texts      + the texts read as the probe reads them (modified UTF-8, bounded),
//              then copied into the ring
//   events     + the records as events: a block from the thread's pool each, the
//              texts placed inline; kept until the block ends, then released
//              together (as an agent would), outside the timing
//   pair       the natives themselves: + the queue and the accounting
// Each rung's warm own work (the clocks answered in user space) is reported too.
// It runs with 1 and 2 threads: with more threads than cores, the other threads'
// blocks overlap one thread's two blocks at random and the pairing is lost.
enum Rung { kFloor, kRing, kAdmission, kLog, kTexts, kEvents, kPair, kRungs };
const char* const kRungNames[kRungs] = {"floor", "ring", "admission", "log", "texts", "events", "pair"};

thread_local std::vector<Event*>* tKept = nullptr;

// The log rung's header and counts. appended is the owner's (plain stores);
// consumed belongs to the reader, on a line of its own, as a queue's taken count.
struct LogHeader {
  int32_t handle;
  int16_t type, subType;
  int32_t depth;
  uint32_t seq;
};
struct LogCounts {
  uint64_t appended;
  int64_t counted;  // bytes given to the memory counter, taken back after each block
  alignas(64) std::atomic<uint64_t> consumed;
};
thread_local LogCounts tLog{};

// Appends a record's header and counts it as the probe counts a queued event,
// before the record is published (putStamp).
inline bool logRecord(Ring* r, ThreadData* td, int subType, int depth, int64_t bytes) {
  if (td == nullptr) return false;
  const long limit = ThreadData::getQueueLimit();
  const uint64_t queued = tLog.appended - tLog.consumed.load(std::memory_order_acquire);
  if (static_cast<long>(queued) >= limit) return false;
  LogHeader h{td->getHandle(), static_cast<int16_t>(Event::SERVLET), static_cast<int16_t>(subType), depth,
              static_cast<uint32_t>(tLog.appended)};
  std::memcpy(barering::space(r, sizeof h), &h, sizeof h);
  if (td->ownedByCaller()) {
    MemoryMonitor::addOwnToMemCntr(Event::SERVLET, bytes, td);
  } else {
    MemoryMonitor::addToMemCntr(Event::SERVLET, bytes, td);
  }
  tLog.counted += bytes;
  ++tLog.appended;
  if (static_cast<long>(queued) + 1 >= limit / 4) gFloorSink = static_cast<long>(queued);
  return true;
}

template <int R>
__attribute__((noinline)) void ladderStart(JNIEnv* env, jstring name, jstring app, jstring url, jstring user) {
  static_assert(R >= kAdmission && R <= kEvents, "rungs between the ring and the pair");
  Ring* r = tRing;
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::SERVLET, Event::START);
  if (!admitted) return;
  int depth = admitted.td != nullptr ? admitted.td->incrementServletDepth() : 0;
  MinimalStamp st{1, 0, 0, 0};
  if (R == kAdmission || R == kLog) {
    const size_t before = r->head;
    for (jstring s : {name, app, url, user}) barering::putText(r, env, s);
    getCurrentTime(&st.sec, &st.usec);
    st.cpu = static_cast<long>(getCurrentThreadCpuTime());
    if (R == kLog) {
      const int64_t bytes = static_cast<int64_t>(r->head >= before ? r->head - before : r->head) +
                            static_cast<int64_t>(sizeof(LogHeader) + sizeof st);
      if (!logRecord(r, admitted.td, Event::START, depth, bytes)) return;
    }
  } else {
    javatext::TextIn t[4];
    const jstring texts[4] = {name, app, url, user};
    for (int i = 0; i < 4; ++i) t[i].fromJava(env, texts[i], javatext::kWholeText);
    if (R == kTexts) {
      getCurrentTime(&st.sec, &st.usec);
      st.cpu = static_cast<long>(getCurrentThreadCpuTime());
      for (const javatext::TextIn& x : t) std::memcpy(barering::space(r, x.room()), x.bytes(), x.room());
    } else {
      ServletEvent* e = makeEvent<ServletEvent>(t[0].room() + t[1].room() + t[2].room() + t[3].room(), Event::START);
      if (e == nullptr) return;
      getCurrentTime(&st.sec, &st.usec);
      st.cpu = static_cast<long>(getCurrentThreadCpuTime());
      e->cpuTime_ = st.cpu;
      e->request_name = t[0].place(e);
      e->application_name = t[1].place(e);
      e->url = t[2].place(e);
      e->userName = t[3].place(e);
      tKept->push_back(e);
      return;
    }
  }
  barering::putStamp(r, st);
}

template <int R>
__attribute__((noinline)) void ladderFinish(JNIEnv* env, jstring name) {
  Ring* r = tRing;
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::SERVLET, Event::END);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  if (td != nullptr && td->getServletDepth() >= 1) {
    if (EventUtils::javaTextEquals(env, name, "JSP_CANCEL_REQUEST"))
      td->setServletDepth(0);
    else
      td->decrementServletDepth();
  }
  MinimalStamp st{2, 0, 0, 0};
  if (R == kEvents) {
    ServletEvent* e = makeEvent<ServletEvent>(0, Event::END);
    if (e == nullptr) return;
    e->cpuTime_ = static_cast<long>(getCurrentThreadCpuTime());
    getCurrentTime(&st.sec, &st.usec);
    e->servletDepth = static_cast<int>(st.sec);
    tKept->push_back(e);
    return;
  }
  st.cpu = static_cast<long>(getCurrentThreadCpuTime());
  getCurrentTime(&st.sec, &st.usec);
  if (R == kLog) {
    const int depth = td != nullptr ? td->getServletDepth() + 1 : 0;
    if (!logRecord(r, td, Event::END, depth, static_cast<int64_t>(sizeof(LogHeader) + sizeof st))) return;
  }
  barering::putStamp(r, st);
}

__attribute__((noinline)) void readsOnly() {
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  gFloorSink = static_cast<long>(getCurrentThreadCpuTime());
  gFloorSink = static_cast<long>(getCurrentThreadCpuTime());
  getCurrentTime(&sec, &usec);
  gFloorSink = sec + usec;
}

// ns taken by n calls of f.
template <class F>
double nanosFor(int n, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// One block of n pairs of the given calls, in ns.
template <StartCall Start, FinishCall Finish>
double timedBlock(const PairTexts& t, int n) {
  return nanosFor(n, [&t] {
    Start(t.env, t.name, t.app, t.url, t.user);
    Finish(t.env, t.name);
  });
}

double readsBlock(const PairTexts&, int n) { return nanosFor(n, readsOnly); }

using Block = double (*)(const PairTexts&, int);
const Block kRungBlocks[kRungs] = {
    timedBlock<floorStart, floorFinish>,
    timedBlock<minimalStart, minimalFinish>,
    timedBlock<ladderStart<kAdmission>, ladderFinish<kAdmission>>,
    timedBlock<ladderStart<kLog>, ladderFinish<kLog>>,
    timedBlock<ladderStart<kTexts>, ladderFinish<kTexts>>,
    timedBlock<ladderStart<kEvents>, ladderFinish<kEvents>>,
    timedBlock<pairStart, pairFinish>,
};

// Clears what the rungs leave behind: kept events, the queue, the log's unread
// records and the bytes they were counted by.
void clearLadderLeftovers(const PairTexts& t) {
  if (tKept != nullptr) {
    for (Event* e : *tKept) releaseEvent(e);
    tKept->clear();
  }
  flushReleasedEvents();
  drainQueue(t.env);
  // The log's reader: everything appended has been read and its bytes released.
  tLog.consumed.store(tLog.appended, std::memory_order_release);
  if (tLog.counted != 0) {
    ThreadData* td = gThreadMgr != nullptr ? gThreadMgr->getThreadDataIfPresent(t.env) : nullptr;
    MemoryMonitor::delFromMemCntr(Event::SERVLET, tLog.counted, td);
    tLog.counted = 0;
  }
}

// Runs one timed block, then clears what it left behind outside the timing.
double ladderBlock(const PairTexts& t, Block block, int n) {
  double ns = block(t, n);
  clearLadderLeftovers(t);
  return ns;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RecordingLadder(benchmark::State& state) {
  PairTexts t(state);
  if (t.env == nullptr) return;
  ThreadRing ring;
  std::vector<Event*> kept;
  kept.reserve(2 * kDrainEvery);
  tKept = &kept;
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> ratio[kRungs], warm[kRungs];
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (int r = 0; r < kRungs; ++r) {
        tClocksInUserSpace = false;
        double reads = ladderBlock(t, readsBlock, kDrainEvery);
        ratio[r].push_back(ladderBlock(t, kRungBlocks[r], kDrainEvery) / reads);
        tClocksInUserSpace = true;
        warm[r].push_back(ladderBlock(t, kRungBlocks[r], kDrainEvery) / kDrainEvery);
        tClocksInUserSpace = false;
      }
    }
  }
  tKept = nullptr;
  for (int r = 0; r < kRungs; ++r) {
    state.counters[std::string(kRungNames[r])] = benchmark::Counter(median(ratio[r]), benchmark::Counter::kAvgThreads);
    state.counters[std::string(kRungNames[r]) + "_warm_ns"] =
        benchmark::Counter(median(warm[r]), benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_RecordingLadder)->Arg(40)->Iterations(1)->Threads(1)->Threads(2)->UseRealTime();

// The ladder's log rung on its own, for any number of threads: the best case of
// a per-thread log read in place by the agents, timed as BM_ServletStartFinish
// is (its reader catches up every kDrainEvery pairs, outside the timing), so
// that run_recording_ratio.sh can set it against the same clock reads with more
// threads than cores, where the ladder's paired blocks cannot be used.
void logPairs(benchmark::State& state, bool clocksInUserSpace) {
  ThreadRing ring;
  drainedPairs<ladderStart<kLog>, ladderFinish<kLog>, clearLadderLeftovers>(state, clocksInUserSpace);
}

void BM_LogRecording(benchmark::State& state) { logPairs(state, false); }
BENCHMARK(BM_LogRecording)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_LogRecordingOwnWork(benchmark::State& state) { logPairs(state, true); }
BENCHMARK(BM_LogRecordingOwnWork)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The floor: the clock reads of one start + finish pair.
void BM_ClockFloor(benchmark::State& state) {
  unsigned sec = 0, usec = 0;
  for (auto _ : state) {
    getCurrentTime(&sec, &usec);
    benchmark::DoNotOptimize(getCurrentThreadCpuTime());
    benchmark::DoNotOptimize(getCurrentThreadCpuTime());
    getCurrentTime(&sec, &usec);
    benchmark::DoNotOptimize(sec);
    benchmark::DoNotOptimize(usec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockFloor)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Native memory of queued events: 100,000 servlet events (25 threads, each
// below the queue limit, queued one thread after the other while the others
// wait) stay queued. For each thread, from its first pair (its thread data
// exists) to its last: the bytes obtained from the allocator (mallinfo2, chunk
// headers included) and the resident growth, against the events' own fields
// (the object) and texts (each with its NUL). Reported per event and per
// 100,000 events; overhead_per_event is what the queue and the allocator add.
size_t residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Fields and texts of the events queued for env's thread.
size_t payloadBytes(JNIEnv* env, size_t* events) {
  *events = 0;
  ThreadData* td = gThreadMgr != nullptr ? gThreadMgr->getThreadDataIfPresent(env) : nullptr;
  if (td == nullptr || td->getEvtQueue() == nullptr) return 0;
  size_t bytes = 0;
  auto text = [](const char* t) { return t != nullptr ? strlen(t) + 1 : 0; };
  td->getEvtQueue()->forEach([&](Event* ev) {
    auto* e = static_cast<RequestEvent*>(ev);
    bytes += sizeof(ServletEvent) + text(e->request_name) + text(e->application_name) + text(e->url) +
             text(e->userName);
    ++*events;
  });
  return bytes;
}

void BM_QueuedEventMemory(benchmark::State& state) {
  if (!startJvm()) {
    state.SkipWithError("no JVM (set JAVA_HOME)");
    return;
  }
  constexpr int kThreads = 25;
  constexpr int kPairsPerThread = 2000;  // 4,000 events: below the default queue limit
  size_t allocated = 0, resident = 0, payload = 0, measured = 0, queued = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    bool release = false;
    bool failed = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        JNIEnv* env = nullptr;
        if (gVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
          std::lock_guard<std::mutex> g(mu);
          failed = true;
          ++turn;
          cv.notify_all();
          return;
        }
        jstring name = env->NewStringUTF("OrderServlet");
        jstring app = env->NewStringUTF("shop");
        jstring url = env->NewStringUTF("/shop/order?id=42");
        jstring user = env->NewStringUTF("alice");
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return turn == i; });
        auto pair = [&] {
          Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(env, nullptr, nullptr, name, app, url, user);
          Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(env, nullptr, name);
        };
        pair();
        size_t events0 = 0, events1 = 0;
        size_t payload0 = payloadBytes(env, &events0);
        size_t heap0 = mallinfo2().uordblks;
        size_t rss0 = residentBytes();
        for (int k = 1; k < kPairsPerThread; ++k) pair();
        size_t heap1 = mallinfo2().uordblks;
        size_t rss1 = residentBytes();
        size_t payload1 = payloadBytes(env, &events1);
        allocated += heap1 - heap0;
        resident += rss1 > rss0 ? rss1 - rss0 : 0;
        payload += payload1 - payload0;
        measured += events1 - events0;
        queued += events1;
        ++turn;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        lk.unlock();
        drainQueue(env);
        env->DeleteLocalRef(name);
        env->DeleteLocalRef(app);
        env->DeleteLocalRef(url);
        env->DeleteLocalRef(user);
        gVm->DetachCurrentThread();
      });
    }
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return turn == kThreads; });
      release = true;
      cv.notify_all();
    }
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("could not attach");
      return;
    }
  }
  if (measured == 0 || queued != static_cast<size_t>(kThreads) * kPairsPerThread * 2) {
    state.SkipWithError("events were refused: the queue or memory limit is below the test's size");
    return;
  }
  double n = static_cast<double>(measured);
  state.counters["events"] = n;
  state.counters["allocated_per_event"] = allocated / n;
  state.counters["fields_texts_per_event"] = payload / n;
  state.counters["overhead_per_event"] = (static_cast<double>(allocated) - payload) / n;
  state.counters["resident_per_100k"] = resident / n * 100000.0;
}
BENCHMARK(BM_QueuedEventMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
