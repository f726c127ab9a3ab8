// The ThreadManager natives called from Java, with real JNIEnv values of real
// attached threads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "events/memory_monitor.h"
#include "tests/support/jni_harness.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::RecordingSink;

namespace {

// Calls a static ()Ljava/lang/String; method of ThreadManager; "<null>" for null.
std::string callStatus(const char* method) {
  // Looks up the class and method on every call and deletes its local references, so repeated
  // calls leak nothing. A missing class or method returns a marker string instead of aborting the
  // test.
  JNIEnv* e = jnitest::env();
  jclass cls = jnitest::findClass(e, "com/orvela/probe/ThreadManager");
  if (cls == nullptr) return "<no class>";
  jmethodID m = e->GetStaticMethodID(cls, method, "()Ljava/lang/String;");
  if (m == nullptr) {
    // A failed method lookup leaves an exception pending, so it is checked before returning.
    jnitest::checkNoException(e);
    return "<no method>";
  }
  jstring s = static_cast<jstring>(e->CallStaticObjectMethod(cls, m));
  jnitest::checkNoException(e);
  std::string out = s == nullptr ? "<null>" : jnitest::toStdString(e, s);
  if (s != nullptr) e->DeleteLocalRef(s);
  e->DeleteLocalRef(cls);
  return out;
}

// Builds the expected reply: each id is right-aligned in 10 characters and followed by ';', giving
// 11 characters per id. For example, 42 becomes "        42;".
std::string stoppedIdsText(const std::vector<int32_t>& ids) {
  std::string text;
  char buf[16];
  for (int32_t id : ids) {
    snprintf(buf, sizeof buf, "%10d;", id);
    text += buf;
  }
  return text;
}

class ThreadManagerNativesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    RecordingSink::reset();
    installThreadDataSink(&RecordingSink::isReady, &RecordingSink::manage);
  }
  void TearDown() override {
    ThreadMgr::destroyInstanceForTest();
    MemoryMonitor::destroy();
    installThreadDataSink(nullptr, nullptr);
    FakeJvmpi::uninstall();
  }
};

}  // namespace

TEST_F(ThreadManagerNativesTest, ProbeStatusShowsTheLastComputedTotal) {
  ThreadMgr::destroyInstanceForTest();  // no per-thread share in the total
  MemoryMonitor::destroy();
  // With neither registry nor monitor in place, the native answers null.
  EXPECT_EQ(callStatus("getNativeProbeStatus"), "<null>");
  MemoryMonitor* mon = MemoryMonitor::getInstance();
  mon->start();
  mon->checkForULimit(1000);
  EXPECT_EQ(callStatus("getNativeProbeStatus"), "Approximate Orvela Native Memory consumed(bytes): 4001000 \n");
}

TEST_F(ThreadManagerNativesTest, StoppedThreadIdsAreHandlesReadAndReset) {
  ThreadMgr::destroyInstanceForTest();
  // Without a registry there is no store to read, so the answer is null.
  EXPECT_EQ(callStatus("getNativeStoppedThreadIDs"), "<null>");
  ThreadMgr* mgr = ThreadMgr::getInstance();
  mgr->start();
  // A started registry with no stops also answers null, not an empty string.
  EXPECT_EQ(callStatus("getNativeStoppedThreadIDs"), "<null>");

  // Real threads with real envs, one after the other: the JVM may give a later
  // thread the env of an earlier one, which must still get a handle of its own.
  std::vector<int32_t> handles;
  std::vector<ThreadData*> ended;
  for (int i = 0; i < 12; ++i) {
    jnitest::runAttached("orv-thread-end", [&](JNIEnv* env) {
      ThreadData* td = mgr->getThreadData(env);
      ASSERT_NE(td, nullptr);
      EXPECT_EQ(mgr->getThreadHandle(env), td->getHandle());
      EXPECT_EQ(mgr->resolveHandleEnv(td->getHandle()), env);
      handles.push_back(td->getHandle());
      // Ending the thread records its handle in the stopped store. The object itself stays until
      // deleteThreadData is called.
      td->resetOnThreadEnd();
      ended.push_back(td);
    });
  }
  ASSERT_EQ(handles.size(), 12u);
  // The handles are unique even when envs were reused.
  EXPECT_EQ(std::set<int32_t>(handles.begin(), handles.end()).size(), handles.size());
  for (int32_t h : handles) EXPECT_GT(h, 0);

  std::string text = callStatus("getNativeStoppedThreadIDs");
  // The ids appear in the order the threads ended.
  EXPECT_EQ(text, stoppedIdsText(handles));
  // Twelve ids of 11 characters each give 132 characters.
  EXPECT_EQ(text.size(), 11u * handles.size());
  // Reading resets the store, so a second read answers null.
  EXPECT_EQ(callStatus("getNativeStoppedThreadIDs"), "<null>");
  // The ended objects are freed only after the store has been read.
  for (ThreadData* td : ended) EXPECT_TRUE(mgr->deleteThreadData(td));
}

TEST_F(ThreadManagerNativesTest, ThreeHundredAndOneStopsReportTheLastOne) {
  ThreadMgr* mgr = ThreadMgr::getInstance();
  mgr->start();
  // The 301st stop wraps to the first slot and restarts the count, so only 5301 is reported.
  for (int i = 1; i <= 301; ++i) mgr->setThreadStopped(5000 + i);
  EXPECT_EQ(callStatus("getNativeStoppedThreadIDs"), "      5301;");
  // After the read, 300 stops fill the store exactly without wrapping. The first value,
  // 2147483646, uses all 10 digits, so it has no padding, and the whole reply is 3300 characters.
  for (int i = 1; i <= 300; ++i) mgr->setThreadStopped(0x7FFFFFFF - i);
  std::string full = callStatus("getNativeStoppedThreadIDs");
  EXPECT_EQ(full.size(), 300u * 11u);
  EXPECT_EQ(full.substr(0, 11), "2147483646;");
}
