// The method-level natives called from Java through the JVM's own native linking
// (MethodLevelModule, BcmRuntime, HeapAnalysisRuntime, LockAnalysisRuntime and
// the ThreadManager EJB natives), with the registry, the tables and the calling
// thread's real queue; and the class-load hook's callback into the real
// BcmBootstrap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/event.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "instrument/class_event.h"
#include "instrument/class_load_hook.h"
#include "instrument/class_table.h"
#include "instrument/injector_config.h"
#include "instrument/method_table.h"
#include "tests/instrument/class_builder.h"
#include "tests/support/fake_jvmpi.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

// The sink accepts every thread, so ThreadData exists for the test's own thread and its queue can
// be drained.
bool sinkReady() { return true; }
bool sinkManage(ThreadData*) { return true; }

// An empty vector gives a zero-length array without a region copy.
jintArray intArray(JNIEnv* e, const std::vector<jint>& items) {
  jintArray a = e->NewIntArray(static_cast<jsize>(items.size()));
  if (!items.empty()) e->SetIntArrayRegion(a, 0, static_cast<jsize>(items.size()), items.data());
  return a;
}

// A missing method fails the current test with its name and descriptor, and then any exception
// left by the lookup is checked.
jmethodID staticMethod(JNIEnv* e, jclass cls, const char* name, const char* sig) {
  jmethodID m = e->GetStaticMethodID(cls, name, sig);
  EXPECT_NE(m, nullptr) << name << sig;
  jnitest::checkNoException(e);
  return m;
}

// The Java entry points, called as Java code would call them.
struct Java {
  // These classes are looked up once, when the fixture builds this object after pushing its local
  // frame. Their references live in that frame and are released when TearDown pops it.
  JNIEnv* e = jnitest::env();
  jclass module = jnitest::findClass(e, "com/orvela/command/MethodLevelModule");
  jclass runtime = jnitest::findClass(e, "com/orvela/probe/l3trace/BcmRuntime");
  jclass heap = jnitest::findClass(e, "com/orvela/probe/heap/HeapAnalysisRuntime");
  jclass lock = jnitest::findClass(e, "com/orvela/probe/lock/LockAnalysisRuntime");
  jclass threads = jnitest::findClass(e, "com/orvela/probe/ThreadManager");

  void initializeClass(const char* name, const std::vector<jint>& ids, const std::vector<const char*>& names,
                       const std::vector<const char*>& sigs) {
    // A null name is passed on as a null string, as the inconsistent-argument case needs.
    jstring n = name != nullptr ? e->NewStringUTF(name) : nullptr;
    e->CallStaticVoidMethod(module,
                            staticMethod(e, module, "initializeClass",
                                         "(Ljava/lang/String;[I[Ljava/lang/String;[Ljava/lang/String;)V"),
                            n, intArray(e, ids), jnitest::stringArray(e, names), jnitest::stringArray(e, sigs));
    jnitest::checkNoException(e);
  }
  void unloadClass(const char* name) {
    e->CallStaticVoidMethod(module, staticMethod(e, module, "unloadClass", "(Ljava/lang/String;)V"),
                            e->NewStringUTF(name));
    jnitest::checkNoException(e);
  }
  void method(bool before, jint id) {
    // The same id with before true or false produces the start or the end of one method.
    e->CallStaticVoidMethod(module, staticMethod(e, module, before ? "beforeMethod" : "afterMethod", "(I)V"), id);
    jnitest::checkNoException(e);
  }
  bool l3(jbyte kind, jint id) {
    // Kind 0 is an entry; the runtime case shows that any other kind is an exit.
    jboolean r = e->CallStaticBooleanMethod(runtime, staticMethod(e, runtime, "appendL3Event", "(BI)Z"), kind, id);
    jnitest::checkNoException(e);
    return r == JNI_TRUE;
  }
  bool sendClass(jint seq, const char* name, const std::vector<jint>& ids, const std::vector<const char*>& names,
                 const std::vector<const char*>& sigs) {
    jboolean r = e->CallStaticBooleanMethod(
        runtime,
        staticMethod(e, runtime, "sendClassEventNative",
                     "(ILjava/lang/String;[I[Ljava/lang/String;[Ljava/lang/String;)Z"),
        seq, e->NewStringUTF(name), intArray(e, ids), jnitest::stringArray(e, names), jnitest::stringArray(e, sigs));
    jnitest::checkNoException(e);
    return r == JNI_TRUE;
  }
  bool sendUnload(jint seq, const char* name, const std::vector<jint>& ids) {
    jboolean r = e->CallStaticBooleanMethod(
        runtime, staticMethod(e, runtime, "sendClassUnloadEventNative", "(ILjava/lang/String;[I)Z"), seq,
        e->NewStringUTF(name), intArray(e, ids));
    jnitest::checkNoException(e);
    return r == JNI_TRUE;
  }
  bool lockEvent(jbyte kind, jint ownerHandle) {
    // Only the kind and the owner handle vary; the class name, numbers and strings are fixed.
    jboolean r = e->CallStaticBooleanMethod(
        lock,
        staticMethod(e, lock, "appendEvent",
                     "(BLjava/lang/String;IBLjava/lang/String;Ljava/lang/String;II)Z"),
        kind, e->NewStringUTF("app.Locked"), 40, static_cast<jbyte>(5), e->NewStringUTF("req"),
        e->NewStringUTF("appl"), 48, ownerHandle);
    jnitest::checkNoException(e);
    return r == JNI_TRUE;
  }
  void heapEvent(bool start) {
    e->CallStaticVoidMethod(heap,
                            staticMethod(e, heap, start ? "nativeHeapAllocationStart" : "nativeHeapAllocationEnd",
                                         "(IILjava/lang/String;)V"),
                            56, 12, e->NewStringUTF("app.Allocating"));
    jnitest::checkNoException(e);
  }
  void ejb(bool begin) {
    e->CallStaticVoidMethod(threads,
                            staticMethod(e, threads, begin ? "beginNativeEJBRequest" : "endNativeEJBRequest",
                                         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
                            e->NewStringUTF("appl"), e->NewStringUTF("CartBean.buy"), e->NewStringUTF("ejb://cart"));
    jnitest::checkNoException(e);
  }
};

using EventList = std::vector<std::unique_ptr<Event>>;

// Everything queued on the calling thread so far, in order.
EventList drain() {
  EventList out;
  // Looks up the thread's data without creating it, so a missing manager or thread gives an empty
  // list. From the pop on, each event is owned by the list, so dropping the list frees the events
  // and the class copies they hold.
  ThreadData* td = gThreadMgr != nullptr ? gThreadMgr->getThreadDataIfPresent(jnitest::env()) : nullptr;
  if (td == nullptr) return out;
  while (Event* e = td->getEvtQueue()->pop()) out.emplace_back(e);
  return out;
}

const jclass_t* classOf(const Event* e) {
  // Returns null for every event that is not a class event, so callers can assert on the result.
  return e->getClassKind() == Event::KIND_CLASS ? static_cast<const ClassEvent*>(e)->classData : nullptr;
}

class MethodLevelNativesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The frame is pushed first so every local reference made later, including those held by Java,
    // is released in TearDown. The tables and class sequence are reset and the queue drained
    // before Java is built, so each test sees only its own events.
    ASSERT_EQ(jnitest::env()->PushLocalFrame(256), 0);  // the test's own references
    FakeJvmpi::install();
    installThreadDataSink(&sinkReady, &sinkManage);
    ThreadData::resetQueueLimitForTest();
    ASSERT_TRUE(ThreadMgr::getInstance()->start());
    ProbeMgr::setProbeDisabledForTest(false);
    gUseMethodLocks.store(false);
    gClassUnloadCleanup.store(150);
    gMethodHashWaitInterval.store(0);
    initMethodTableLock();
    initClassTableLock();
    initClassSequenceLock();
    ASSERT_TRUE(createMethodTable());
    ASSERT_TRUE(createClassTable());
    resetClassSequence();
    drain();
    java_.reset(new Java());
  }
  void TearDown() override {
    // Drains queued events before the tables and thread manager are removed, so nothing from this
    // test reaches the next one.
    drain();
    deleteClassTable();
    deleteMethodTable();
    ProbeMgr::setProbeDisabledForTest(true);
    ThreadMgr::destroyInstanceForTest();
    installThreadDataSink(nullptr, nullptr);
    FakeJvmpi::uninstall();
    jnitest::env()->PopLocalFrame(nullptr);
  }
  // The handle the thread manager gave the calling thread; the events it records carry this
  // handle.
  int32_t myHandle() { return gThreadMgr->getThreadHandle(jnitest::env()); }
  Java& java() { return *java_; }
  std::unique_ptr<Java> java_ = nullptr;
};

}  // namespace

TEST_F(MethodLevelNativesTest, ClassIsAnnouncedBeforeItsMethodEvents) {
  // Two methods, one with a negative id; both ids go through methodIdFromJava.
  java().initializeClass("app.Traced", {7, -8}, {"run", "stop"}, {"()V", "(I)V"});
  java().method(true, 7);
  java().method(false, 7);
  EventList events = drain();
  // Expects exactly one class announcement, then the start and end of method 7, in that order.
  ASSERT_EQ(events.size(), 3u);

  const jclass_t* announced = classOf(events[0].get());
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(events[0]->getSubType(), Event::LOAD);
  EXPECT_EQ(events[0]->getThreadId(), myHandle());
  EXPECT_STREQ(announced->class_name, "app.Traced");  // unchanged: no separator translation
  // delete_flag 1, together with the pointer check below, shows the event carries its own copy.
  EXPECT_EQ(announced->delete_flag, 1);
  EXPECT_EQ(announced->sequenceID, getCurrentClassSequence());
  ASSERT_EQ(announced->num_methods, 2);
  EXPECT_EQ(announced->methods[1].method_id, methodIdFromJava(-8));
  EXPECT_STREQ(announced->methods[1].method_signature, "(I)V");

  jclass_t* entry = getClassForName("app.Traced");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry, announced) << "the event holds a copy, never the table entry";
  jmethod_t* stop = getMethod(methodIdFromJava(-8));
  ASSERT_NE(stop, nullptr);
  EXPECT_STREQ(stop->method_name, "stop");

  for (int i : {1, 2}) {
    ASSERT_EQ(events[i]->getClassKind(), Event::KIND_METHOD);
    auto* m = static_cast<MethodEvent*>(events[i].get());
    EXPECT_EQ(m->getSubType(), i == 1 ? Event::START : Event::END);
    EXPECT_EQ(m->method_id, methodIdFromJava(7));
    EXPECT_EQ(m->getThreadId(), myHandle());
    EXPECT_GT(m->timeSec_, 0u);
  }
}

TEST_F(MethodLevelNativesTest, InconsistentArgumentsRegisterNothing) {
  // The first call has three signatures for two names, and the second a null class name. Both are
  // refused outright, leaving the class table empty, the sequence at 0 and the queue empty.
  java().initializeClass("app.Lengths", {1, 2}, {"a", "b"}, {"()V", "()V", "()V"});
  java().initializeClass(nullptr, {1}, {"a"}, {"()V"});
  EXPECT_EQ(getClassForName("app.Lengths"), nullptr);
  EXPECT_EQ(getCurrentClassSequence(), 0u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(MethodLevelNativesTest, UnloadCarriesACopyAndTheEntryLeavesTheLookups) {
  java().initializeClass("app.Gone", {24}, {"run"}, {"()V"});
  jclass_t* entry = getClassForName("app.Gone");
  ASSERT_NE(entry, nullptr);
  java().unloadClass("app.Gone");
  // Unloading a class never announced queues nothing, which is why only the load and one unload
  // remain.
  java().unloadClass("app.NeverSeen");
  EXPECT_EQ(getClassForName("app.Gone"), nullptr);
  EXPECT_EQ(getMethod(methodIdFromJava(24)), nullptr);

  EventList events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->getSubType(), Event::UNLOAD);
  const jclass_t* unloaded = classOf(events[1].get());
  ASSERT_NE(unloaded, nullptr);
  EXPECT_NE(unloaded, entry);
  EXPECT_EQ(unloaded->delete_flag, 1);
  EXPECT_STREQ(unloaded->class_name, "app.Gone");
  ASSERT_EQ(unloaded->num_methods, 1);
  EXPECT_EQ(unloaded->methods[0].method_id, methodIdFromJava(24));
  events.clear();  // each event frees its own copy; the table frees the entry
}

TEST_F(MethodLevelNativesTest, RefusedAdmissionRecordsNothing) {
  // With the probe disabled every entry point is refused. Nothing reaches the class table, and
  // anything queued is only a DROPPED marker.
  ProbeMgr::setProbeDisabledForTest(true);
  java().initializeClass("app.Refused", {3}, {"run"}, {"()V"});
  java().method(true, 3);
  EXPECT_FALSE(java().l3(0, 3));
  EXPECT_FALSE(java().lockEvent(START_LOCK_ACQUISITION, 0));
  java().heapEvent(true);
  java().ejb(true);
  EXPECT_EQ(getClassForName("app.Refused"), nullptr);
  EventList events = drain();
  for (auto& e : events) EXPECT_EQ(e->getType(), Event::DROPPED) << e->getType();

  // The class announcements of the runtime are not subject to admission.
  EXPECT_TRUE(java().sendClass(9, "app.Announced", {1}, {"m"}, {"()V"}));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(MethodLevelNativesTest, RuntimeMethodAndClassEvents) {
  EXPECT_TRUE(java().l3(0, 64));
  EXPECT_TRUE(java().l3(5, 64));  // any non-zero kind is an exit
  // A null signature arrives in the event as a single space. The second call has one name for two
  // ids and is refused without queueing, so four events remain.
  EXPECT_TRUE(java().sendClass(17, "app.Rt", {1, 2}, {"a", "b"}, {"()V", nullptr}));
  EXPECT_FALSE(java().sendClass(18, "app.Rt", {1, 2}, {"a"}, {"()V", "()V"}));
  EXPECT_TRUE(java().sendUnload(17, "app.Rt", {1, 2}));
  EXPECT_EQ(getCurrentClassSequence(), 0u) << "the Java side numbers these classes";

  EventList events = drain();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->getSubType(), Event::START);
  EXPECT_EQ(events[1]->getSubType(), Event::END);
  EXPECT_EQ(static_cast<MethodEvent*>(events[1].get())->method_id, methodIdFromJava(64));

  const jclass_t* load = classOf(events[2].get());
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(events[2]->getSubType(), Event::LOAD);
  EXPECT_EQ(load->sequenceID, 17u);
  EXPECT_EQ(load->delete_flag, 1);
  ASSERT_EQ(load->num_methods, 2);
  EXPECT_STREQ(load->methods[1].method_signature, " ");
  EXPECT_FALSE(load->registered);

  const jclass_t* unload = classOf(events[3].get());
  ASSERT_NE(unload, nullptr);
  EXPECT_EQ(events[3]->getSubType(), Event::UNLOAD);
  EXPECT_EQ(unload->sequenceID, 17u);
  // The unload event's wire class id is the Java-side sequence 17; its methods carry ids but no
  // names.
  EXPECT_EQ(wireId(unload->class_id), 17u);
  ASSERT_EQ(unload->num_methods, 2);
  EXPECT_EQ(unload->methods[0].method_name, nullptr);
  EXPECT_EQ(unload->methods[1].method_id, methodIdFromJava(2));
}

// Load and unload class events with more method ids than a class can have
// (65,535) are refused with a log line before they are queued; a class at the
// limit still goes through.
TEST_F(MethodLevelNativesTest, ClassEventsWithMoreMethodsThanAClassCanHaveAreRefused) {
  // Load events pass null names and signatures for every id. The ids run from 1 to the count, so
  // all are distinct.
  struct Case {
    size_t methods;
    bool unload;
    bool queued;
  } cases[] = {{65535, false, true}, {65536, false, false}, {200000, false, false},
               {65535, true, true},  {65536, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.methods) + (c.unload ? " unload" : " load"));
    std::vector<jint> ids(c.methods);
    for (size_t i = 0; i < c.methods; ++i) ids[i] = static_cast<jint>(i + 1);
    std::vector<const char*> none(c.methods, nullptr);
    // The refusal is logged on stdout, which is captured to check the message.
    testing::internal::CaptureStdout();
    bool ok = c.unload ? java().sendUnload(30, "app.Huge", ids) : java().sendClass(30, "app.Huge", ids, none, none);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.queued);
    EventList events = drain();
    ASSERT_EQ(events.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      const jclass_t* cls = classOf(events[0].get());
      ASSERT_NE(cls, nullptr);
      EXPECT_EQ(cls->num_methods, static_cast<int>(c.methods));
    } else {
      EXPECT_NE(out.find("Class event for app.Huge with " + std::to_string(c.methods) +
                         " methods refused: a class has at most 65535"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(MethodLevelNativesTest, LockEventsAndOwnerHandles) {
  // Kind 7 is refused: the call returns false and nothing is queued.
  EXPECT_FALSE(java().lockEvent(7, 0));
  EXPECT_TRUE(drain().empty());
  // Lock events with any owner handle must not add threads, so the count is taken first.
  const int threadsBefore = gThreadMgr->getThreadCount();
  // An owner handle no thread has: looked up, never created.
  EXPECT_TRUE(java().lockEvent(START_LOCK_CONTENTION, 0x12345));
  EXPECT_TRUE(java().lockEvent(END_LOCK_CONTENTION, 0x12345));
  // The caller's own handle.
  EXPECT_TRUE(java().lockEvent(START_LOCK_CONTENTION, myHandle()));
  EXPECT_EQ(gThreadMgr->getThreadCount(), threadsBefore);
  EXPECT_EQ(gThreadMgr->resolveHandle(0x12345), nullptr);
}

TEST_F(MethodLevelNativesTest, EjbRequestsReachTheQueue) {
  java().ejb(true);
  java().heapEvent(true);
  java().heapEvent(false);
  java().ejb(false);
  EventList events = drain();
  // At least the two EJB events must be present; the heap events lie between them, and the loop
  // counts exactly two.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()->getType(), Event::EJB);
  EXPECT_EQ(events.front()->getSubType(), Event::START);
  EXPECT_EQ(events.back()->getType(), Event::EJB);
  EXPECT_EQ(events.back()->getSubType(), Event::END);
  int heap = 0;
  for (auto& e : events) heap += e->getType() == Event::HEAP;
  EXPECT_EQ(heap, 2);
}

// --- the hook's callback into the real instrumenter -------------------------------

namespace {

// The counter is a static AtomicInteger field, read through its get method.
int javaCounter(JNIEnv* e, const char* field) {
  jclass cls = jnitest::findClass(e, "com/orvela/bcm/bootstrap/BcmBootstrap");
  jfieldID f = e->GetStaticFieldID(cls, field, "Ljava/util/concurrent/atomic/AtomicInteger;");
  jobject counter = e->GetStaticObjectField(cls, f);
  jclass ai = e->GetObjectClass(counter);
  jint v = e->CallIntMethod(counter, e->GetMethodID(ai, "get", "()I"));
  jnitest::checkNoException(e);
  return v;
}

std::string lastClassName(JNIEnv* e) {
  jclass cls = jnitest::findClass(e, "com/orvela/bcm/bootstrap/BcmBootstrap");
  auto s = static_cast<jstring>(e->GetStaticObjectField(cls, e->GetStaticFieldID(cls, "lastClassName", "Ljava/lang/String;")));
  // Returns "<null>" when the field was never set.
  return s == nullptr ? "<null>" : jnitest::toStdString(e, s);
}

bool hookClass(JNIEnv* env, const std::string& name) {
  // Builds a minimal class under the given internal name, with one public method run()V whose code
  // is a single return (opcode 0xB1).
  classtest::ClassBuilder b;
  b.method(0x0001, "run", "()V", {0xB1}, 1, 1);
  classtest::Bytes bytes = b.build(name);
  JVMPI_Event ev;
  // Zeroed so new_class_data and the other unused fields start out null.
  memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.env_id = env;
  ev.u.class_load_hook.class_data = bytes.data();
  ev.u.class_load_hook.class_data_len = static_cast<jint>(bytes.size());
  ev.u.class_load_hook.malloc_f = [](unsigned int n) { return malloc(n); };
  notifyClassLoadHookEvent(&ev);
  // True when the hook leaves new_class_data pointing at the original bytes, that is, when the
  // class comes through unchanged.
  return ev.u.class_load_hook.new_class_data == bytes.data();
}

}  // namespace

TEST(ClassLoadHookJni, CallbackReachesBcmBootstrapAfterTheBootClass) {
  JNIEnv* e = jnitest::env();
  ASSERT_EQ(e->PushLocalFrame(64), 0);
  ASSERT_TRUE(initConfig());
  // The hook state is reset first. The JVM-init-done event then makes the hook look up the
  // instrumenter, which must be found before any class is hooked.
  resetClassLoadHookForTest(e);
  JVMPI_Event done;
  memset(&done, 0, sizeof done);
  done.event_type = JVMPI_EVENT_JVM_INIT_DONE;
  done.env_id = e;
  notifyJVMInitDone(&done);
  ASSERT_TRUE(isInstrumenterAvailable()) << "BcmBootstrap.instrumentClassFromJVMPI([BLjava/lang/String;)[B";

  const int before = javaCounter(e, "hookCalls");
  // A class hooked before weblogic/Server is not passed to the instrumenter. That class and the
  // later eligible ones are, with the name handed over in dotted form.
  EXPECT_TRUE(hookClass(e, "app/BeforeBoot"));
  EXPECT_EQ(javaCounter(e, "hookCalls"), before);
  EXPECT_TRUE(hookClass(e, "weblogic/Server"));
  EXPECT_EQ(javaCounter(e, "hookCalls"), before + 1);
  EXPECT_TRUE(hookClass(e, "app/Eligible"));  // the stock instrumenter answers null: unchanged
  EXPECT_EQ(javaCounter(e, "hookCalls"), before + 2);
  EXPECT_EQ(lastClassName(e), "app.Eligible");
  // This class is not passed, so the counter stays at two.
  EXPECT_TRUE(hookClass(e, "org/acme/Excluded"));
  EXPECT_EQ(javaCounter(e, "hookCalls"), before + 2);

  // An exception already pending on the loading thread is left alone.
  e->ThrowNew(jnitest::findClass(e, "java/lang/IllegalStateException"), "pending");
  EXPECT_TRUE(hookClass(e, "app/WhilePending"));
  EXPECT_TRUE(e->ExceptionCheck());
  e->ExceptionClear();
  // The counter does not move: with an exception pending, the class is not passed to the
  // instrumenter, and the exception is still pending afterwards.
  EXPECT_EQ(javaCounter(e, "hookCalls"), before + 2);

  // Reset again so the hook state does not carry into later tests.
  resetClassLoadHookForTest(e);
  freeConfig();
  e->PopLocalFrame(nullptr);
}

// A class announced while the memory limit is reached is still registered: its
// method events are recorded as soon as memory has recovered, not lost for the
// rest of the run. The method events refused meanwhile are counted as drops.
TEST_F(MethodLevelNativesTest, ClassRegisteredAtTheMemoryLimitRecordsOnceMemoryRecovers) {
  // The call results show the check with 2^40 reports the limit as reached, and the later check
  // with 0 reports it cleared.
  MemoryMonitor* mon = MemoryMonitor::getInstance();
  mon->start();
  ASSERT_TRUE(mon->checkForULimit(1ULL << 40));
  java().initializeClass("app.AtLimit", {5}, {"run"}, {"()V"});
  EXPECT_NE(getClassForName("app.AtLimit"), nullptr);
  java().method(true, 5);
  ThreadData* td = gThreadMgr->getThreadDataIfPresent(jnitest::env());
  ASSERT_NE(td, nullptr);
  // The refused start is counted per drop kind, and takeRefused copies the counts out.
  int64_t refused[kDropKinds] = {};
  td->takeRefused(refused);
  EXPECT_EQ(refused[static_cast<int>(DropKind::MethStart)], 1);
  // Clears whatever was queued while the limit held, before memory recovers.
  drain();

  ASSERT_FALSE(mon->checkForULimit(0));
  java().method(true, 5);
  java().method(false, 5);
  int methods = 0;
  for (auto& e : drain()) methods += e->getType() == Event::METHOD ? 1 : 0;
  EXPECT_EQ(methods, 2);
  // The monitor is a singleton; destroying it keeps its limit state out of later tests.
  MemoryMonitor::destroy();
}
