// A monitored thread's stack trace, as ThreadManager.getStackTrace answers it: the
// dump code in diag/ resolves the thread and names its frames through the source
// core/ installs when the library loads (the thread registry and the method
// table lie above diag/).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "diag/thread_dump.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"
#include "tests/support/jni_harness.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::RecordingSink;

namespace {

jmethodID mid(uintptr_t v) { return reinterpret_cast<jmethodID>(v); }

std::string slot(JNIEnv* e, jobjectArray a, jsize i) {
  auto* s = static_cast<jstring>(e->GetObjectArrayElement(a, i));
  if (s == nullptr) return "<null>";
  std::string out = jnitest::toStdString(e, s);
  e->DeleteLocalRef(s);
  return out;
}

class StackTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    RecordingSink::reset();
    installThreadDataSink(&RecordingSink::isReady, &RecordingSink::manage);
    gUseMethodLocks.store(false);
    initMethodTableLock();
    initClassTableLock();
    initClassSequenceLock();
    ASSERT_TRUE(createMethodTable());
    ASSERT_TRUE(createClassTable());
    // No thread queue takes the class's LOAD event here.
    setClassEventSinkForTest([](JNIEnv*, auto* clone, int) {
      delete clone;
      return true;
    });
    ProbeMgr::setProbeDisabledForTest(false);
  }
  void TearDown() override {
    ProbeMgr::setProbeDisabledForTest(true);
    setClassEventSinkForTest(nullptr);
    deleteClassTable();
    deleteMethodTable();
    ThreadMgr::destroyInstanceForTest();
    MemoryMonitor::destroy();
    installThreadDataSink(nullptr, nullptr);
    FakeJvmpi::uninstall();
  }
};

}  // namespace

TEST_F(StackTraceTest, FramesAreNamedThroughTheMethodTableUpToTheFirstUnknownMethod) {
  std::string name = "com/acme/Shop", m0 = "checkout", m1 = "pay", sig = "()V";
  std::vector<JVMPI_Method> methods(2);
  methods[0].method_name = const_cast<char*>(m0.c_str());
  methods[0].method_signature = const_cast<char*>(sig.c_str());
  methods[0].method_id = mid(0x80000000);
  methods[1].method_name = const_cast<char*>(m1.c_str());
  methods[1].method_signature = const_cast<char*>(sig.c_str());
  methods[1].method_id = mid(0x80000008);
  JVMPI_Event load{};
  load.event_type = JVMPI_EVENT_CLASS_LOAD;
  load.u.class_load.class_name = name.c_str();
  load.u.class_load.num_methods = 2;
  load.u.class_load.methods = methods.data();
  load.u.class_load.class_id = reinterpret_cast<jobjectID>(uintptr_t{0x1000});
  ASSERT_NE(registerClassFromEvent(&load), nullptr);

  JNIEnv* e = jnitest::env();
  ThreadMgr* mgr = ThreadMgr::getInstance();
  mgr->start();
  ThreadData* td = mgr->getThreadData(e);
  ASSERT_NE(td, nullptr);
  const int32_t handle = td->getHandle();
  // Innermost first; the third method is in no table and names no class.
  FakeJvmpi::scriptCallTrace(e, {{0, mid(0x80000008)}, {0, mid(0x80000000)}, {0, mid(0x80000100)}});

  jobjectArray trace = getStackTrace(e, handle, 4);
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(e->GetArrayLength(trace), 12);
  const char* want[] = {"com/acme/Shop", "pay", "()V", "com/acme/Shop", "checkout", "()V"};
  for (jsize i = 0; i < 12; ++i) EXPECT_EQ(slot(e, trace, i), i < 6 ? want[i] : "<null>") << "slot " << i;
  e->DeleteLocalRef(trace);

  // A handle no thread has, and a disabled probe: no trace at all.
  EXPECT_EQ(getStackTrace(e, handle + 1000, 4), nullptr);
  ProbeMgr::setProbeDisabledForTest(true);
  EXPECT_EQ(getStackTrace(e, handle, 4), nullptr);
  EXPECT_TRUE(mgr->deleteThreadData(td));
}
