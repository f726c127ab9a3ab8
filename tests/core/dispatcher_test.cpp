// The event dispatcher under the profiler-interface double: what a disabled
// probe still serves, thread start/end, GC events, method entry and exit with
// class-load requests for unknown methods, the once-per-class LOAD event, and
// class loads while a heap dump is being read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bcm_bootstrap_natives.h"
#include "core/event_dispatcher.h"
#include "core/probe_mgr.h"
#include "diag/heap_dump.h"
#include "events/event.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "instrument/class_filter.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"
#include "tests/diag/dump_builder.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

JNIEnv* fakeEnv(uintptr_t v) { return reinterpret_cast<JNIEnv*>(v); }
jmethodID mid(uintptr_t v) { return reinterpret_cast<jmethodID>(v); }
jobjectID cid(uintptr_t v) { return reinterpret_cast<jobjectID>(v); }

// Stand-in for the event-agent manager: accepts every ThreadData.
std::atomic<bool> gSinkReady{true};
bool sinkReady() { return gSinkReady.load(); }
bool sinkManage(ThreadData*) { return true; }

// Class events and special-queue events, kept for inspection.
struct ClassEv {
  JNIEnv* env;
  jclass_t* clone;
  int subType;
};
std::mutex gMu;
std::vector<ClassEv> gClassEvents;
std::vector<Event*> gSpecial;

bool classSink(JNIEnv* env, jclass_t* clone, int subType) {
  std::lock_guard<std::mutex> hold(gMu);
  gClassEvents.push_back({env, clone, subType});
  return true;
}
void specialSink(Event* e) {
  std::lock_guard<std::mutex> hold(gMu);
  gSpecial.push_back(e);
}

FakeJvmpi::ScriptedClass scriptedClass(const std::string& name, const std::vector<std::string>& methodNames,
                                       const std::vector<uintptr_t>& ids) {
  FakeJvmpi::ScriptedClass c;
  c.name = name;
  for (size_t i = 0; i < ids.size(); ++i) {
    FakeJvmpi::ScriptedMethod m;
    m.name = methodNames[i];
    m.signature = "()V";
    m.id = mid(ids[i]);
    c.methods.push_back(m);
  }
  return c;
}

JVMPI_Event methodEvent(jint type, JNIEnv* env, uintptr_t method) {
  JVMPI_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.event_type = type;
  ev.env_id = env;
  ev.u.method.method_id = mid(method);
  return ev;
}

void deliverMethodEvent(jint type, JNIEnv* env, uintptr_t method) {
  JVMPI_Event ev = methodEvent(type, env, method);
  FakeJvmpi::deliver(&ev);
}

// One entry into method on env's thread and its exit.
void deliverEntryAndExit(JNIEnv* env, uintptr_t method) {
  deliverMethodEvent(JVMPI_EVENT_METHOD_ENTRY, env, method);
  deliverMethodEvent(JVMPI_EVENT_METHOD_EXIT, env, method);
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    ProbeMgr::enableClassLoad();  // the dispatcher becomes NotifyEvent
    ASSERT_EQ(FakeJvmpi::table()->NotifyEvent, &EventDispatcher);
    gSinkReady = true;
    installThreadDataSink(&sinkReady, &sinkManage);
    ThreadData::resetQueueLimitForTest();
    mgr_ = ThreadMgr::getInstance();
    mgr_->start();
    gUseMethodLocks.store(false);
    gClassUnloadCleanup.store(150);
    gMethodHashSize = 7;
    initMethodTableLock();
    initClassTableLock();
    initClassSequenceLock();
    ASSERT_TRUE(createMethodTable());
    ASSERT_TRUE(createClassTable());
    resetClassSequence();
    setClassEventSinkForTest(classSink);
    EventUtils::setSpecialQueueSinkForTest(specialSink);
    ProbeMgr::setProbeDisabledForTest(false);
  }

  void TearDown() override {
    ProbeMgr::setProbeDisabledForTest(true);
    for (ThreadData* td : retired_) mgr_->deleteThreadData(td);
    ThreadMgr::destroyInstanceForTest();
    installThreadDataSink(nullptr, nullptr);
    setClassEventSinkForTest(nullptr);
    EventUtils::setSpecialQueueSinkForTest(nullptr);
    deleteClassTable();
    deleteMethodTable();
    gMethodHashSize = kDefaultMethodHashSize;
    releaseClassFilterLists();
    std::lock_guard<std::mutex> hold(gMu);
    for (auto& c : gClassEvents) delete c.clone;
    gClassEvents.clear();
    for (Event* e : gSpecial) delete e;
    gSpecial.clear();
    FakeJvmpi::uninstall();
  }

  static std::vector<ClassEv> classEvents() {
    std::lock_guard<std::mutex> hold(gMu);
    return gClassEvents;
  }
  static std::vector<Event*> special() {
    std::lock_guard<std::mutex> hold(gMu);
    return gSpecial;
  }

  // Pops every queued event of env's thread (the caller owns them).
  std::vector<Event*> drain(JNIEnv* env) {
    std::vector<Event*> out;
    ThreadData* td = mgr_->getThreadDataIfPresent(env);
    if (td == nullptr) return out;
    while (Event* e = td->getEvtQueue()->pop()) out.push_back(e);
    return out;
  }
  static void freeAll(std::vector<Event*>& events) {
    for (Event* e : events) delete e;
    events.clear();
  }

  ThreadMgr* mgr_ = nullptr;
  std::vector<ThreadData*> retired_;
};

TEST_F(DispatcherTest, DisabledProbeServesOnlyTheHookAndInitDone) {
  ProbeMgr::setProbeDisabledForTest(true);
  JNIEnv* env = fakeEnv(0x1000);

  JVMPI_Event start{};
  start.event_type = JVMPI_EVENT_THREAD_START;
  start.env_id = env;
  start.u.thread_start.thread_env_id = env;
  start.u.thread_start.thread_name = const_cast<char*>("t");
  FakeJvmpi::deliver(&start);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);

  JVMPI_Event gc{};
  gc.event_type = JVMPI_EVENT_GC_START;
  gc.env_id = env;
  FakeJvmpi::deliver(&gc);
  gc.event_type = JVMPI_EVENT_GC_FINISH;
  FakeJvmpi::deliver(&gc);
  EXPECT_TRUE(special().empty());

  JVMPI_Method m{const_cast<char*>("run"), const_cast<char*>("()V"), 0, 0, mid(0x80000000)};
  JVMPI_Event load{};
  load.event_type = JVMPI_EVENT_CLASS_LOAD;
  load.env_id = env;
  load.u.class_load.class_name = "com/acme/Disabled";
  load.u.class_load.num_methods = 1;
  load.u.class_load.methods = &m;
  load.u.class_load.class_id = cid(0x100);
  FakeJvmpi::deliver(&load);
  load.event_type = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;
  FakeJvmpi::deliver(&load);
  EXPECT_EQ(getClassEntry(cid(0x100)), nullptr);

  FakeJvmpi::scriptMethodClass(mid(0x80000000), cid(0x100));
  JVMPI_Event entry = methodEvent(JVMPI_EVENT_METHOD_ENTRY, env, 0x80000000);
  FakeJvmpi::deliver(&entry);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 0);
  EXPECT_EQ(FakeJvmpi::callCount("GetMethodClass"), 0);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);

  // The class-load hook still runs: it answers the JVM's bytes (not a class
  // file here, so unchanged).
  unsigned char bytes[4] = {1, 2, 3, 4};
  JVMPI_Event hook{};
  hook.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  hook.u.class_load_hook.class_data = bytes;
  hook.u.class_load_hook.class_data_len = 4;
  FakeJvmpi::deliver(&hook);
  EXPECT_EQ(hook.u.class_load_hook.new_class_data, bytes);
  EXPECT_EQ(hook.u.class_load_hook.new_class_data_len, 4);

  // JVM-initialisation-done is handled (without an environment the bootstrap
  // registration gives up and is not retried).
  JVMPI_Event done{};
  done.event_type = JVMPI_EVENT_JVM_INIT_DONE;
  FakeJvmpi::deliver(&done);
  EXPECT_TRUE(gJvmInitializationDone);
  EXPECT_TRUE(gInRegisterBcmBootstrapNative);
}

TEST_F(DispatcherTest, ThreadStartAndEndCreateAndRetireThreadData) {
  JNIEnv* env = fakeEnv(0x2000);
  JVMPI_Event start{};
  start.event_type = JVMPI_EVENT_THREAD_START;
  start.env_id = fakeEnv(0x1);  // the announcing thread; the new one is thread_env_id
  start.u.thread_start.thread_env_id = env;
  start.u.thread_start.thread_name = const_cast<char*>("Worker-7");
  start.u.thread_start.group_name = const_cast<char*>("main");
  FakeJvmpi::deliver(&start);
  ThreadData* td = mgr_->getThreadDataIfPresent(env);
  ASSERT_NE(td, nullptr);
  EXPECT_STREQ(td->getThreadName(), "Worker-7");
  EXPECT_STREQ(td->getGroupName(), "main");
  EXPECT_EQ(td->getPID(), getpid());
  EXPECT_EQ(td->getPPID(), getppid());
  EXPECT_TRUE(td->isAlive());
  EXPECT_EQ(mgr_->getThreadDataIfPresent(fakeEnv(0x1)), nullptr);

  // The requested form is served the same way; a start without names is fine.
  JNIEnv* env2 = fakeEnv(0x2100);
  JVMPI_Event again{};
  again.event_type = JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT;
  again.env_id = env2;
  FakeJvmpi::deliver(&again);
  ThreadData* td2 = mgr_->getThreadDataIfPresent(env2);
  ASSERT_NE(td2, nullptr);
  EXPECT_EQ(td2->getThreadName(), nullptr);

  int32_t handle = td->getHandle();
  int32_t drained[ThreadMgr::kStoppedThreadCapacity];
  mgr_->getAllStoppedThreadIDs(drained);  // empty the stopped-thread store

  JVMPI_Event end{};
  end.event_type = JVMPI_EVENT_THREAD_END;
  end.env_id = env;
  FakeJvmpi::deliver(&end);
  // The ended thread: its key is retired (a new thread with the same env gets
  // fresh data), it counts as ended for its agent, and it is reported stopped.
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);
  EXPECT_FALSE(td->isAlive());
  int32_t stopped[ThreadMgr::kStoppedThreadCapacity];
  ASSERT_EQ(mgr_->getAllStoppedThreadIDs(stopped), 1);
  EXPECT_EQ(stopped[0], handle);
  retired_.push_back(td);  // its agent would delete it

  // An end for a thread the registry never saw creates nothing.
  end.env_id = fakeEnv(0x2200);
  FakeJvmpi::deliver(&end);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(fakeEnv(0x2200)), nullptr);
  EXPECT_EQ(mgr_->getAllStoppedThreadIDs(stopped), 0);
}

TEST_F(DispatcherTest, GcStartAndFinishGoToTheSpecialQueue) {
  JNIEnv* env = fakeEnv(0x3000);
  JVMPI_Event gc{};
  gc.event_type = JVMPI_EVENT_GC_START;
  gc.env_id = env;
  FakeJvmpi::deliver(&gc);
  gc.event_type = JVMPI_EVENT_GC_FINISH;
  gc.u.gc_info.used_objects = 5000000000LL;  // wider than 32 bits
  gc.u.gc_info.used_object_space = 123456789012LL;
  gc.u.gc_info.total_object_space = 223456789012LL;
  FakeJvmpi::deliver(&gc);

  std::vector<Event*> got = special();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->getType(), Event::GC);
  EXPECT_EQ(got[0]->getSubType(), Event::START);
  EXPECT_EQ(got[1]->getType(), Event::GC);
  EXPECT_EQ(got[1]->getSubType(), Event::END);
  auto* end = static_cast<GCEvent*>(got[1]);
  EXPECT_EQ(end->used_objects, 5000000000LL);
  EXPECT_EQ(end->used_object_space, 123456789012LL);
  EXPECT_EQ(end->total_object_space, 223456789012LL);
  // GC callbacks create no per-thread data for the thread they run on.
  EXPECT_EQ(mgr_->getThreadDataIfPresent(env), nullptr);
}

TEST_F(DispatcherTest, UnknownMethodOnEntryRequestsItsClassOnceThenRecords) {
  JNIEnv* env = fakeEnv(0x4000);
  FakeJvmpi::scriptClass(cid(0x100), scriptedClass("com/acme/Shop", {"buy", "sell"}, {0x80000000, 0x80000008}));
  FakeJvmpi::scriptMethodClass(mid(0x80000000), cid(0x100));
  FakeJvmpi::scriptMethodClass(mid(0x80000008), cid(0x100));

  JVMPI_Event entry = methodEvent(JVMPI_EVENT_METHOD_ENTRY, env, 0x80000000);
  FakeJvmpi::deliver(&entry);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 1);
  EXPECT_EQ(FakeJvmpi::callCount("DisableGC"), 1);
  EXPECT_EQ(FakeJvmpi::callCount("EnableGC"), 1);
  jclass_t* cls = getClassEntry(cid(0x100));
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->getType(), 0);
  std::vector<ClassEv> loads = classEvents();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subType, kClassEventLoad);
  EXPECT_EQ(loads[0].env, env);
  EXPECT_NE(loads[0].clone, cls);  // the event holds a copy, never the table entry
  EXPECT_EQ(loads[0].clone->delete_flag, 1);
  EXPECT_STREQ(loads[0].clone->class_name, "com/acme/Shop");

  std::vector<Event*> ev = drain(env);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->getType(), Event::METHOD);
  EXPECT_EQ(ev[0]->getSubType(), Event::START);
  EXPECT_EQ(static_cast<MethodEvent*>(ev[0])->method_id, mid(0x80000000));
  EXPECT_EQ(ev[0]->env_, env);
  EXPECT_NE(ev[0]->getThreadId(), 0);
  EXPECT_GT(ev[0]->timeSec_, 0u);
  freeAll(ev);

  // The second method of the now known class: no request, no second LOAD.
  deliverEntryAndExit(env, 0x80000008);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 1);
  EXPECT_EQ(classEvents().size(), 1u);
  ev = drain(env);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->getSubType(), Event::START);
  EXPECT_EQ(ev[1]->getType(), Event::METHOD);
  EXPECT_EQ(ev[1]->getSubType(), Event::END);
  EXPECT_EQ(static_cast<MethodEvent*>(ev[1])->method_id, mid(0x80000008));
  freeAll(ev);

  // A method whose class request does not bring it: one request, then silence.
  FakeJvmpi::scriptClass(cid(0x200), scriptedClass("com/acme/Other", {"x"}, {0x80000100}));
  FakeJvmpi::scriptMethodClass(mid(0x90000000), cid(0x200));
  entry = methodEvent(JVMPI_EVENT_METHOD_ENTRY, env, 0x90000000);
  FakeJvmpi::deliver(&entry);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 2);
  EXPECT_EQ(FakeJvmpi::callCount("EnableGC"), 2);  // GC is enabled again in every case
  // A method whose class cannot even be named: no request at all.
  entry = methodEvent(JVMPI_EVENT_METHOD_ENTRY, env, 0x90000100);
  FakeJvmpi::deliver(&entry);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 2);
  EXPECT_EQ(FakeJvmpi::callCount("DisableGC"), FakeJvmpi::callCount("EnableGC"));
  // Exit of an unknown method asks for nothing.
  deliverMethodEvent(JVMPI_EVENT_METHOD_EXIT, env, 0x90000200);
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 2);
  ev = drain(env);
  EXPECT_TRUE(ev.empty());
  freeAll(ev);
}

// Each kind of class, and the method events and LOAD events its method's entry
// and exit give.
struct FilterCase {
  const char* className;
  const char* method;
  int loadEvents;   // LOAD events after entry + exit
  int startEvents;  // method START events
  int endEvents;    // method END events
};
const FilterCase kFilterCases[] = {
    {"com/acme/Plain", "run", 1, 1, 1},
    {"com/orvela/probe/Own", "run", 0, 0, 0},           // the probe's own classes
    {"com/vor/ws/runtime/Server", "run", 1, 0, 0},      // internal include: LOAD only
    {"com/acme/WithFinalizer", "finalize", 0, 0, 0},    // finalize is never recorded
    {"org/skip/Excluded", "run", 0, 0, 0},              // exclude list
    {"org/skip/keep/Included", "run", 1, 1, 1},         // include wins over exclude
};
const char* kInclude[] = {"org/skip/keep/*"};
const char* kExclude[] = {"org/skip/*"};

// Scripts case c's class (class id classId) with its one method (method id
// methodId) and returns the method id.
uintptr_t scriptCaseClass(const FilterCase& c, uintptr_t classId, uintptr_t methodId) {
  FakeJvmpi::scriptClass(cid(classId), scriptedClass(c.className, {c.method}, {methodId}));
  FakeJvmpi::scriptMethodClass(mid(methodId), cid(classId));
  return methodId;
}

TEST_F(DispatcherTest, FilterStateAndFinalizeDecideWhatIsRecorded) {
  ASSERT_TRUE(setIncludeExcludeLists(kInclude, 1, kExclude, 1));
  uintptr_t n = 0;
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.className);
    ++n;
    JNIEnv* env = fakeEnv(0x5000 + n * 0x10);
    uintptr_t method = scriptCaseClass(c, 0x500 + n, 0x81000000 + n * 0x100);
    size_t before = classEvents().size();
    deliverEntryAndExit(env, method);
    EXPECT_EQ(static_cast<int>(classEvents().size() - before), c.loadEvents);
    std::vector<Event*> ev = drain(env);
    int starts = 0, ends = 0;
    for (Event* e : ev) {
      EXPECT_EQ(e->getType(), Event::METHOD);
      if (e->getSubType() == Event::START) ++starts;
      if (e->getSubType() == Event::END) ++ends;
    }
    EXPECT_EQ(starts, c.startEvents);
    EXPECT_EQ(ends, c.endEvents);
    freeAll(ev);
  }
}

// At the memory limit nothing is recorded, and each method event the handler
// would have recorded counts as a dropped method start or end of its thread, to
// be reported in the drop summary. Events it would not have recorded (filtered
// classes, finalizers) count nothing; neither does a method not known yet,
// whose class is not requested at the limit.
TEST_F(DispatcherTest, AtTheMemoryLimitMethodEventsCountAsDroppedWhereTheyWouldHaveBeenRecorded) {
  ASSERT_TRUE(setIncludeExcludeLists(kInclude, 1, kExclude, 1));
  MemoryMonitor::getInstance()->start();
  uintptr_t n = 0;
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.className);
    ++n;
    JNIEnv* env = fakeEnv(0x7000 + n * 0x10);
    uintptr_t method = scriptCaseClass(c, 0x700 + n, 0x83000000 + n * 0x100);
    // Below the limit the method becomes known.
    deliverMethodEvent(JVMPI_EVENT_METHOD_ENTRY, env, method);
    std::vector<Event*> ev = drain(env);
    freeAll(ev);
    ThreadData* td = mgr_->getThreadData(env);
    ASSERT_NE(td, nullptr);
    int64_t counts[kDropKinds] = {};
    td->takeRefused(counts);

    ASSERT_TRUE(MemoryMonitor::getInstance()->checkForULimit(uint64_t{1} << 50));
    const int requestsBefore = FakeJvmpi::callCount("RequestEvent");
    for (int round = 0; round < 3; ++round) deliverEntryAndExit(env, method);
    // An unknown method: no class request, nothing counted.
    deliverMethodEvent(JVMPI_EVENT_METHOD_ENTRY, env, 0x84000000 + n * 0x100);
    EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), requestsBefore);

    td->takeRefused(counts);
    for (int k = 0; k < kDropKinds; ++k) {
      int64_t want = k == static_cast<int>(DropKind::MethStart) ? 3 * c.startEvents
                     : k == static_cast<int>(DropKind::MethEnd) ? 3 * c.endEvents
                                                                 : 0;
      EXPECT_EQ(counts[k], want) << "kind " << k;
    }
    // Nothing queued but the memory-limit episode's marker.
    ev = drain(env);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->getType(), Event::DROPPED);
    freeAll(ev);
    ASSERT_FALSE(MemoryMonitor::getInstance()->checkForULimit(0));
  }
  MemoryMonitor::destroy();
}

TEST_F(DispatcherTest, ConcurrentFirstEntriesGiveOneClassAndOneLoadEvent) {
  constexpr int kThreads = 8;
  std::vector<std::string> names;
  std::vector<uintptr_t> ids;
  for (int i = 0; i < kThreads; ++i) {
    names.push_back("m" + std::to_string(i));
    ids.push_back(0x82000000 + i * 8);
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    uintptr_t classId = 0x700 + round;
    std::string className = "com/acme/Race" + std::to_string(round);
    std::vector<uintptr_t> roundIds;
    for (uintptr_t id : ids) roundIds.push_back(id + round * 0x1000);
    FakeJvmpi::scriptClass(cid(classId), scriptedClass(className, names, roundIds));
    for (uintptr_t id : roundIds) FakeJvmpi::scriptMethodClass(mid(id), cid(classId));
    size_t loadsBefore = classEvents().size();

    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        JVMPI_Event entry = methodEvent(JVMPI_EVENT_METHOD_ENTRY, fakeEnv(0x6000 + t * 0x10), roundIds[t]);
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        FakeJvmpi::deliver(&entry);
      });
    }
    for (auto& th : threads) th.join();

    // One LOAD and every entry recorded.
    std::vector<ClassEv> loads = classEvents();
    ASSERT_EQ(loads.size() - loadsBefore, 1u);
    EXPECT_STREQ(loads.back().clone->class_name, className.c_str());
    int starts = 0;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<Event*> ev = drain(fakeEnv(0x6000 + t * 0x10));
      starts += static_cast<int>(ev.size());
      freeAll(ev);
    }
    EXPECT_EQ(starts, kThreads);
    // One entry for the class: every method leads to it, entering them all again
    // reports nothing new, and only it is announced.
    jclass_t* entry = getClassEntry(cid(classId));
    ASSERT_NE(entry, nullptr);
    for (uintptr_t id : roundIds) {
      jmethod_t* m = getMethod(mid(id));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->clazz, entry);
      JVMPI_Event again = methodEvent(JVMPI_EVENT_METHOD_ENTRY, fakeEnv(0x6000), id);
      FakeJvmpi::deliver(&again);
    }
    EXPECT_EQ(classEvents().size() - loadsBefore, 1u);
    std::vector<Event*> ev = drain(fakeEnv(0x6000));
    freeAll(ev);
    int announced = 0;
    forEachAnnouncedClassClone([&](jclass_t* clone) {
      if (clone->class_name != nullptr && className == clone->class_name) ++announced;
      delete clone;
    });
    EXPECT_EQ(announced, 1);
  }
}

TEST_F(DispatcherTest, HeapDumpCapturesOnlyTheDumpingThreadsClassLoads) {
  using heapdumptest::DumpBuilder;
  FakeJvmpi::ScriptedClass dumped;
  dumped.name = "com/acme/Dumped";
  FakeJvmpi::scriptClass(cid(0x900), dumped);
  FakeJvmpi::scriptClass(cid(0xA00), scriptedClass("com/acme/Elsewhere", {"go"}, {0x83000000}));
  DumpBuilder d;
  d.instance(0x9001, 0x900, 16).instance(0x9002, 0x900, 16);
  FakeJvmpi::scriptHeapDump(d.bytes);

  // While the dumping thread waits for its first class-load answer, another
  // thread's requested class load arrives.
  std::atomic<bool> once{false};
  FakeJvmpi::onRequest([&](jint type, void*) {
    if (type != JVMPI_EVENT_CLASS_LOAD || once.exchange(true)) return false;
    std::thread other([] {
      JVMPI_Method m{const_cast<char*>("go"), const_cast<char*>("()V"), 0, 0, mid(0x83000000)};
      JVMPI_Event ev{};
      ev.event_type = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;
      ev.env_id = fakeEnv(0x7100);
      ev.u.class_load.class_name = "com/acme/Elsewhere";
      ev.u.class_load.num_methods = 1;
      ev.u.class_load.methods = &m;
      ev.u.class_load.class_id = cid(0xA00);
      FakeJvmpi::deliver(&ev);
    });
    other.join();
    return false;  // the dumping thread's own answer follows as scripted
  });

  char* summary = nullptr;
  ASSERT_EQ(takeHeapSnapshot(&summary), 0);
  std::string s = summary != nullptr ? summary : "";
  std::free(summary);
  // The dump's class was read through a captured class load ...
  EXPECT_NE(s.find("com/acme/Dumped,32,"), std::string::npos) << s;
  // ... and not registered; the other thread's class was.
  EXPECT_EQ(getClassEntry(cid(0x900)), nullptr);
  EXPECT_EQ(getClassForName("com/acme/Dumped"), nullptr);
  jclass_t* other = getClassEntry(cid(0xA00));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(getMethod(mid(0x83000000)), nullptr);
  EXPECT_FALSE(isHeapDumpThread(nullptr));
}

}  // namespace
