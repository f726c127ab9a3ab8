// Shared pieces of the request-recording tests: a started registry under the
// profiler-interface double with a stand-in for the event-agent manager, the
// probe enabled at a chosen level, helpers to drain a thread's queue and to
// decode events with the publish receiver's parser.
#ifndef ORV_TESTS_EVENTS_RECORDING_SUPPORT_H
#define ORV_TESTS_EVENTS_RECORDING_SUPPORT_H

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/event.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "tests/support/fake_jvmpi.h"
#include "tools/publish-receiver/record.h"

using namespace orv;

namespace rectest {

// A JNIEnv* value no real thread has; never dereferenced (only null jstrings
// are passed with it).
inline JNIEnv* fakeEnv(uintptr_t v) { return reinterpret_cast<JNIEnv*>(v); }

// Stand-in for the event-agent manager: accepts every thread.
struct AcceptingSink {
  static bool ready() { return true; }
  static bool manage(ThreadData*) { return true; }
};

// Receives the events sent to the event agents' special queue.
struct SpecialQueue {
  static std::mutex mu;
  static std::vector<std::unique_ptr<Event>> events;
  static void take(Event* e) {
    std::lock_guard<std::mutex> hold(mu);
    events.emplace_back(e);
  }
  static std::vector<std::unique_ptr<Event>> drain() {
    std::lock_guard<std::mutex> hold(mu);
    return std::move(events);
  }
};

using Events = std::vector<std::unique_ptr<Event>>;

// Pops every queued event of td (oldest first).
Events drain(ThreadData* td);

// Encodes each event alone (RecordEncoder::encode) and decodes the bytes with
// the receiver's parser; one record per event that writes one. Fails the test
// when the parser reports an error.
std::vector<orv::receiver::Record> encodeAndDecode(const Events& events);

// A started registry, the probe enabled at level 2 with the nested rule off,
// admission open, the special queue captured.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Level and nested switch together: the nested rule holds at level 1 with
  // nested requests disabled.
  static void setNestedRule(bool on);

  ThreadMgr* mgr_ = nullptr;
};

}  // namespace rectest

#endif  // ORV_TESTS_EVENTS_RECORDING_SUPPORT_H
