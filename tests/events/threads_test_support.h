// Shared fixture pieces for the thread-registry tests: a registry started under
// the profiler-interface double with a recording stand-in for the event-agent
// manager, fake JNIEnv values, and log capture.
#ifndef ORV_TESTS_EVENTS_THREADS_TEST_SUPPORT_H
#define ORV_TESTS_EVENTS_THREADS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/probe_log.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace threadstest {

// A JNIEnv* value that no real thread has; never dereferenced.
inline JNIEnv* fakeEnv(uintptr_t v) { return reinterpret_cast<JNIEnv*>(v); }

// Stand-in for the event-agent manager: remembers every ThreadData handed over.
struct RecordingSink {
  static std::atomic<bool> ready;
  static std::atomic<bool> refuse;
  static std::mutex mu;
  static std::vector<ThreadData*> managed;

  static bool isReady() { return ready.load(); }
  static bool manage(ThreadData* td) {
    if (refuse.load()) return false;
    std::lock_guard<std::mutex> hold(mu);
    managed.push_back(td);
    return true;
  }
  static void reset() {
    ready = true;
    refuse = false;
    std::lock_guard<std::mutex> hold(mu);
    managed.clear();
  }
  static size_t count() {
    std::lock_guard<std::mutex> hold(mu);
    return managed.size();
  }
};

// A started registry with the interface double and a ready sink.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    RecordingSink::reset();
    installThreadDataSink(&RecordingSink::isReady, &RecordingSink::manage);
    ThreadData::resetQueueLimitForTest();
    mgr_ = ThreadMgr::getInstance();
    mgr_->start();
  }
  void TearDown() override {
    ThreadMgr::destroyInstanceForTest();
    installThreadDataSink(nullptr, nullptr);
    FakeJvmpi::uninstall();
  }

  ThreadMgr* mgr_ = nullptr;
};

// Captures what the native log writes to standard output while alive.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

}  // namespace threadstest

#endif  // ORV_TESTS_EVENTS_THREADS_TEST_SUPPORT_H
