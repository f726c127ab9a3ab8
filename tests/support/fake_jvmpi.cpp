/*
 * Stands in for the JVM's profiling interface in tests: install() clears the shared records, fills
 * one static table with fake functions and publishes it through gJvmpi. Each fake counts its calls
 * by name and answers from what the test scripted beforehand (classes, a heap dump, method
 * classes, thread states, call traces, enable results, a request hook). Requested events are
 * handed back through the table's NotifyEvent. Raw monitors are recursive pthread mutexes whose
 * waits poll in 2 ms slices for a notify, an interrupt of the waiting thread or the deadline.
 * Tests script before the code under test runs and read counts and states afterwards.
 */
#include "tests/support/fake_jvmpi.h"

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/jvmpi_global.h"

namespace {

// A JVMPI_RawMonitor handed out here is a pointer to one of these. A wait detects a notify by the
// change in `notifies` rather than by trusting a condition-variable wakeup.
struct FakeMonitor {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::string name;
  uint64_t notifies = 0;  // under mutex
};

// Everything scripted and recorded, guarded by mu; install clears all of it except liveMonitors.
struct State {
  std::mutex mu;
  std::set<jint> enabled;
  std::vector<jint> enableOrder;
  std::map<std::string, int> calls;
  std::map<jobjectID, FakeJvmpi::ScriptedClass> classes;
  std::vector<unsigned char> heapDump;
  std::map<jmethodID, jobjectID> methodClass;
  std::map<JNIEnv*, jint> threadStatus;
  std::map<JNIEnv*, std::vector<JVMPI_CallFrame>> traces;
  std::map<jint, jint> enableResult;
  std::function<bool(jint, void*)> requestHook;
  // Raised by create and lowered by destroy, and never reset, so monitors left alive by an earlier
  // test still count.
  int liveMonitors = 0;
};

// Raw-monitor wait state, apart from the call counts so that a waiting thread
// holds no lock a test needs. A wait sleeps in short slices and looks for a
// notify (the monitor's count of them) and for an interrupt of its thread after
// each, so interrupt() needs no access to the waiter's monitor.
struct WaitState {
  std::mutex mu;
  // Read once when a wait begins, so switching it affects only waits that start afterwards.
  bool spurious = false;
  // A set: several interrupts of one thread before it waits collapse into one.
  std::set<pthread_t> pendingInterrupts;
  // A multiset because one thread may be inside more than one wait on different monitors at once.
  std::multiset<pthread_t> waiting;
  int consumed = 0;
};

// Allocated once and never freed, like state(), so that waits still running at exit find it.
WaitState& waits() {
  static WaitState* w = new WaitState;
  return *w;
}

// True (and the interrupt consumed) when the calling thread has one pending.
bool takeInterrupt() {
  std::lock_guard<std::mutex> g(waits().mu);
  auto it = waits().pendingInterrupts.find(pthread_self());
  if (it == waits().pendingInterrupts.end()) return false;
  waits().pendingInterrupts.erase(it);
  waits().consumed++;
  return true;
}

// Reads the clock the monitors' condition variables are set to, so deadlines built from it are
// valid absolute times for pthread_cond_timedwait.
int64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

State& state() {
  static State* s = new State;  // never destroyed: callbacks may outlive tests
  return *s;
}

// Zeroed and refilled by install, which leaves NotifyEvent null; events can be delivered only
// after something stores a callback there.
JVMPI_Interface gTable;

// Takes state().mu itself, so every fake calls it before taking that non-recursive mutex, never
// while holding it.
void count(const char* fn) {
  std::lock_guard<std::mutex> g(state().mu);
  state().calls[fn]++;
}

// A scripted failure is returned without recording the event. A success is recorded both in the
// set and in the order, where enabling an event twice appears twice.
jint fakeEnable(jint type, void*) {
  count("EnableEvent");
  std::lock_guard<std::mutex> g(state().mu);
  auto it = state().enableResult.find(type);
  if (it != state().enableResult.end() && it->second != JVMPI_SUCCESS) return it->second;
  state().enabled.insert(type);
  state().enableOrder.push_back(type);
  return JVMPI_SUCCESS;
}

// Removes the event from the enabled set only; enableOrder keeps the history.
jint fakeDisable(jint type, void*) {
  count("DisableEvent");
  std::lock_guard<std::mutex> g(state().mu);
  state().enabled.erase(type);
  return JVMPI_SUCCESS;
}

// The scripted class is copied under the lock and delivered after releasing it, so a callback that
// calls back into the fake does not deadlock. The name pointers point into that local copy and
// stay valid only during the notify call. An unscripted id gives JVMPI_FAIL, and empty lists go
// out as null pointers.
jint deliverClassLoad(jobjectID classId) {
  FakeJvmpi::ScriptedClass cls;
  {
    std::lock_guard<std::mutex> g(state().mu);
    auto it = state().classes.find(classId);
    if (it == state().classes.end()) return JVMPI_FAIL;
    cls = it->second;
  }
  std::vector<JVMPI_Method> methods(cls.methods.size());
  for (size_t i = 0; i < cls.methods.size(); ++i) {
    methods[i].method_name = const_cast<char*>(cls.methods[i].name.c_str());
    methods[i].method_signature = const_cast<char*>(cls.methods[i].signature.c_str());
    methods[i].start_lineno = cls.methods[i].startLine;
    methods[i].end_lineno = cls.methods[i].endLine;
    methods[i].method_id = cls.methods[i].id;
  }
  std::vector<JVMPI_Field> statics(cls.statics.size());
  for (size_t i = 0; i < cls.statics.size(); ++i) {
    statics[i].field_name = const_cast<char*>(cls.statics[i].name.c_str());
    statics[i].field_signature = const_cast<char*>(cls.statics[i].signature.c_str());
  }
  JVMPI_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;
  ev.u.class_load.class_name = cls.name.c_str();
  ev.u.class_load.source_name = cls.source.c_str();
  ev.u.class_load.num_interfaces = cls.numInterfaces;
  ev.u.class_load.num_methods = static_cast<jint>(methods.size());
  ev.u.class_load.methods = methods.empty() ? nullptr : methods.data();
  ev.u.class_load.num_static_fields = static_cast<jint>(statics.size());
  ev.u.class_load.statics = statics.empty() ? nullptr : statics.data();
  ev.u.class_load.class_id = classId;
  return FakeJvmpi::deliver(&ev) ? JVMPI_SUCCESS : JVMPI_FAIL;
}

// The hook is copied out under the lock and run without it. A hook returning true claims the
// request; otherwise a class load treats arg as the class id, a heap dump sends the scripted
// bytes, and any other type is not available.
jint fakeRequest(jint type, void* arg) {
  count("RequestEvent");
  std::function<bool(jint, void*)> hook;
  {
    std::lock_guard<std::mutex> g(state().mu);
    hook = state().requestHook;
  }
  if (hook && hook(type, arg)) return JVMPI_SUCCESS;
  if (type == JVMPI_EVENT_CLASS_LOAD) return deliverClassLoad(static_cast<jobjectID>(arg));
  if (type == JVMPI_EVENT_HEAP_DUMP) {
    std::vector<unsigned char> bytes;
    {
      std::lock_guard<std::mutex> g(state().mu);
      // The bytes are copied so that begin and end stay valid during delivery even if the test
      // scripts a new dump meanwhile; an empty dump gives begin equal to end.
      bytes = state().heapDump;
    }
    JVMPI_Event ev;
    memset(&ev, 0, sizeof ev);
    ev.event_type = JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT;
    ev.u.heap_dump.dump_level = JVMPI_DUMP_LEVEL_2;
    ev.u.heap_dump.begin = reinterpret_cast<char*>(bytes.data());
    ev.u.heap_dump.end = reinterpret_cast<char*>(bytes.data() + bytes.size());
    return FakeJvmpi::deliver(&ev) ? JVMPI_SUCCESS : JVMPI_FAIL;
  }
  return JVMPI_NOT_AVAILABLE;
}

// num_frames is set to 0 before the lookup, so an unscripted thread or null frames yields an empty
// trace. At most depth frames are copied: five scripted frames with depth 3 give 3.
void fakeGetCallTrace(JVMPI_CallTrace* trace, jint depth) {
  count("GetCallTrace");
  if (trace == nullptr) return;
  std::lock_guard<std::mutex> g(state().mu);
  trace->num_frames = 0;
  auto it = state().traces.find(trace->env_id);
  if (it == state().traces.end() || trace->frames == nullptr) return;
  jint n = 0;
  for (const auto& f : it->second) {
    if (n >= depth) break;
    trace->frames[n++] = f;
  }
  trace->num_frames = n;
}

jobjectID fakeGetMethodClass(jmethodID m) {
  count("GetMethodClass");
  std::lock_guard<std::mutex> g(state().mu);
  auto it = state().methodClass.find(m);
  // An unscripted method has no class (null).
  return it == state().methodClass.end() ? nullptr : it->second;
}

jint fakeGetThreadStatus(JNIEnv* env) {
  count("GetThreadStatus");
  std::lock_guard<std::mutex> g(state().mu);
  auto it = state().threadStatus.find(env);
  // A thread with no scripted status is reported as runnable.
  return it == state().threadStatus.end() ? JVMPI_THREAD_RUNNABLE : it->second;
}

void fakeDisableGC() { count("DisableGC"); }
void fakeEnableGC() { count("EnableGC"); }

JVMPI_RawMonitor fakeMonitorCreate(char* name) {
  count("RawMonitorCreate");
  // The mutex is recursive so that one thread may enter a monitor it already holds. The condition
  // variable uses the monotonic clock to match monotonicNs deadlines.
  auto* m = new FakeMonitor;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mutex, &a);
  pthread_mutexattr_destroy(&a);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&m->cond, &ca);
  pthread_condattr_destroy(&ca);
  m->name = name ? name : "";
  {
    std::lock_guard<std::mutex> g(state().mu);
    state().liveMonitors++;
  }
  return reinterpret_cast<JVMPI_RawMonitor>(m);
}

void fakeMonitorEnter(JVMPI_RawMonitor mon) {
  count("RawMonitorEnter");
  if (mon) pthread_mutex_lock(&reinterpret_cast<FakeMonitor*>(mon)->mutex);
}

void fakeMonitorExit(JVMPI_RawMonitor mon) {
  count("RawMonitorExit");
  if (mon) pthread_mutex_unlock(&reinterpret_cast<FakeMonitor*>(mon)->mutex);
}

// The caller holds the monitor; each timed wait releases it and takes it back. The thread is
// listed in `waiting` for the whole wait so that waitingThreads can see it.
void fakeMonitorWait(JVMPI_RawMonitor mon, jlong ms) {
  count("RawMonitorWait");
  if (!mon) return;
  auto* m = reinterpret_cast<FakeMonitor*>(mon);
  bool spurious;
  {
    std::lock_guard<std::mutex> g(waits().mu);
    spurious = waits().spurious;
    waits().waiting.insert(pthread_self());
  }
  // 0 (and below) waits until notified, as a JVM's raw monitor does.
  const bool untilNotified = ms <= 0;
  const int64_t deadline = untilNotified ? 0 : monotonicNs() + static_cast<int64_t>(ms) * 1000000LL;
  // Read while the caller holds the monitor, so a notify counted before the wait began does not
  // end it.
  const uint64_t seen = m->notifies;
  // An interrupt or a notify is therefore noticed within about 2 ms.
  constexpr int64_t kSliceNs = 2000000;
  for (;;) {
    if (takeInterrupt()) break;  // JVMTI ends the wait and clears the interrupt
    if (m->notifies != seen) break;
    int64_t now = monotonicNs();
    if (!untilNotified && now >= deadline) break;
    int64_t until = now + kSliceNs;
    // The last slice is cut at the deadline: a 5 ms wait sleeps until 2, 4 and then 5 ms.
    if (!untilNotified && deadline < until) until = deadline;
    timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
    pthread_cond_timedwait(&m->cond, &m->mutex, &ts);
    if (spurious) break;  // returns after one slice, notified or not
  }
  std::lock_guard<std::mutex> g(waits().mu);
  // find and erase remove one entry, so another wait of the same thread stays listed; erasing by
  // key would remove them all.
  waits().waiting.erase(waits().waiting.find(pthread_self()));
}

void fakeMonitorNotifyAll(JVMPI_RawMonitor mon) {
  count("RawMonitorNotifyAll");
  if (!mon) return;
  auto* m = reinterpret_cast<FakeMonitor*>(mon);
  // Called with the monitor held, as the real interface requires; taking the
  // (recursive) mutex again keeps the count right for a caller that does not.
  pthread_mutex_lock(&m->mutex);
  m->notifies++;
  pthread_cond_broadcast(&m->cond);
  pthread_mutex_unlock(&m->mutex);
}

void fakeMonitorDestroy(JVMPI_RawMonitor mon) {
  count("RawMonitorDestroy");
  if (!mon) return;
  auto* m = reinterpret_cast<FakeMonitor*>(mon);
  pthread_cond_destroy(&m->cond);
  pthread_mutex_destroy(&m->mutex);
  delete m;
  // The count is lowered only after the monitor is freed, and only for a non-null handle.
  std::lock_guard<std::mutex> g(state().mu);
  state().liveMonitors--;
}

}  // namespace

// Scripted answers, call counts, the request hook, interrupts and the spurious flag are reset;
// liveMonitors and the list of waiting threads are not. Table functions not set here stay null.
// The release store publishes the filled table to a thread that loads gJvmpi with acquire.
JVMPI_Interface* FakeJvmpi::install() {
  {
    std::lock_guard<std::mutex> g(state().mu);
    State& s = state();
    s.enabled.clear();
    s.enableOrder.clear();
    s.calls.clear();
    s.classes.clear();
    s.heapDump.clear();
    s.methodClass.clear();
    s.threadStatus.clear();
    s.traces.clear();
    s.enableResult.clear();
    s.requestHook = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(waits().mu);
    waits().spurious = false;
    waits().pendingInterrupts.clear();
    waits().consumed = 0;
  }
  memset(&gTable, 0, sizeof gTable);
  gTable.version = JVMPI_VERSION_1_1;
  gTable.EnableEvent = fakeEnable;
  gTable.DisableEvent = fakeDisable;
  gTable.RequestEvent = fakeRequest;
  gTable.GetCallTrace = fakeGetCallTrace;
  gTable.GetMethodClass = fakeGetMethodClass;
  gTable.GetThreadStatus = fakeGetThreadStatus;
  gTable.DisableGC = fakeDisableGC;
  gTable.EnableGC = fakeEnableGC;
  gTable.RawMonitorCreate = fakeMonitorCreate;
  gTable.RawMonitorEnter = fakeMonitorEnter;
  gTable.RawMonitorExit = fakeMonitorExit;
  gTable.RawMonitorWait = fakeMonitorWait;
  gTable.RawMonitorNotifyAll = fakeMonitorNotifyAll;
  gTable.RawMonitorDestroy = fakeMonitorDestroy;
  gJvmpi.store(&gTable, std::memory_order_release);
  return &gTable;
}

// Only the global pointer is cleared; the table and the recorded state remain reachable through
// table().
void FakeJvmpi::uninstall() { gJvmpi.store(nullptr, std::memory_order_release); }

JVMPI_Interface* FakeJvmpi::table() { return &gTable; }

// Reads NotifyEvent once and gives false when it is unset or the event is null.
bool FakeJvmpi::deliver(JVMPI_Event* event) {
  void (*notify)(JVMPI_Event*) = gTable.NotifyEvent;
  if (notify == nullptr || event == nullptr) return false;
  notify(event);
  return true;
}

bool FakeJvmpi::isEnabled(jint type) {
  std::lock_guard<std::mutex> g(state().mu);
  return state().enabled.count(type) != 0;
}

// The names are those passed to count, such as "EnableEvent"; a function never called gives 0.
int FakeJvmpi::callCount(const std::string& fn) {
  std::lock_guard<std::mutex> g(state().mu);
  auto it = state().calls.find(fn);
  return it == state().calls.end() ? 0 : it->second;
}

std::vector<jint> FakeJvmpi::enableOrder() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().enableOrder;
}

// A later script for the same id replaces the earlier one.
void FakeJvmpi::scriptClass(jobjectID id, const ScriptedClass& cls) {
  std::lock_guard<std::mutex> g(state().mu);
  state().classes[id] = cls;
}

void FakeJvmpi::scriptHeapDump(const std::vector<unsigned char>& bytes) {
  std::lock_guard<std::mutex> g(state().mu);
  state().heapDump = bytes;
}

void FakeJvmpi::scriptMethodClass(jmethodID m, jobjectID c) {
  std::lock_guard<std::mutex> g(state().mu);
  state().methodClass[m] = c;
}

void FakeJvmpi::scriptThreadStatus(JNIEnv* env, jint status) {
  std::lock_guard<std::mutex> g(state().mu);
  state().threadStatus[env] = status;
}

void FakeJvmpi::scriptCallTrace(JNIEnv* env, const std::vector<JVMPI_CallFrame>& frames) {
  std::lock_guard<std::mutex> g(state().mu);
  state().traces[env] = frames;
}

// Scripting JVMPI_SUCCESS behaves like no script at all.
void FakeJvmpi::scriptEnableResult(jint type, jint result) {
  std::lock_guard<std::mutex> g(state().mu);
  state().enableResult[type] = result;
}

// An empty function removes the hook.
void FakeJvmpi::onRequest(std::function<bool(jint, void*)> hook) {
  std::lock_guard<std::mutex> g(state().mu);
  state().requestHook = std::move(hook);
}

void FakeJvmpi::spuriousWakeups(bool on) {
  std::lock_guard<std::mutex> g(waits().mu);
  waits().spurious = on;
}

// The interrupt stays pending until a wait by that thread takes it, or until install clears it.
void FakeJvmpi::interrupt(pthread_t thread) {
  std::lock_guard<std::mutex> g(waits().mu);
  waits().pendingInterrupts.insert(thread);
}

// Counts the interrupts that ended a wait since the last install.
int FakeJvmpi::consumedInterrupts() {
  std::lock_guard<std::mutex> g(waits().mu);
  return waits().consumed;
}

int FakeJvmpi::waitingThreads() {
  std::lock_guard<std::mutex> g(waits().mu);
  return static_cast<int>(waits().waiting.size());
}

int FakeJvmpi::liveMonitors() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().liveMonitors;
}
