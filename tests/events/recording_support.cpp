/*
 * Builds the shared fixture and helpers for the recording tests. drain moves a thread's queued
 * events into owning pointers. encodeAndDecode round-trips events through the record encoder and
 * the receiver's stream parser. RecordingTest::SetUp installs the profiler-interface double, the
 * accepting sink, the probe switches and the special-queue capture, then starts the registry.
 * TearDown destroys the registry first and undoes the rest in roughly reverse order.
 */
#include "tests/events/recording_support.h"

#include "base/property_mgr.h"
#include "events/wire_buffer.h"
#include "publish/record_encoder.h"
#include "tools/publish-receiver/stream_parser.h"

using namespace orv;

namespace rectest {

// The mutex guards events, because take may be called from several threads at once.
std::mutex SpecialQueue::mu;
std::vector<std::unique_ptr<Event>> SpecialQueue::events;

Events drain(ThreadData* td) {
  Events out;
  // A null thread, or one without a queue, yields an empty list rather than a failure.
  if (td == nullptr || td->getEvtQueue() == nullptr) return out;
  while (Event* e = td->getEvtQueue()->pop()) out.emplace_back(e);
  return out;
}

std::vector<orv::receiver::Record> encodeAndDecode(const Events& events) {
  std::vector<char> bytes;
  for (const auto& e : events) {
    size_t n = RecordEncoder::encodedSize(*e);
    // Sixteen spare bytes mean an encoder that writes more than encodedSize reported still reports
    // Written, so the mismatch is caught by the byte-count check below rather than by NoRoom.
    std::vector<char> buf(n + 16);
    WireBuffer wb(buf.data(), buf.size());
    RecordEncoder::EncodeResult r = RecordEncoder::encode(e.get(), wb);
    EXPECT_NE(r.status, RecordEncoder::EncodeStatus::NoWriter) << "type " << e->getType();
    EXPECT_NE(r.status, RecordEncoder::EncodeStatus::NoRoom) << "type " << e->getType();
    // Any status other than Written adds no bytes, so that event yields no record.
    if (r.status == RecordEncoder::EncodeStatus::Written) {
      EXPECT_EQ(r.bytes, n) << "type " << e->getType();
      bytes.insert(bytes.end(), buf.data(), buf.data() + r.bytes);
    }
  }
  orv::receiver::ParserOptions opts;
  // The bytes are bare records with no stream header, and the parser is told so here.
  opts.start = orv::receiver::StreamStart::BareRecords;
  orv::receiver::StreamParser parser(opts);
  std::vector<orv::receiver::Record> recs;
  orv::receiver::ParseStatus st =
      parser.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), recs);
  // finish runs only after a clean feed, so the reported error is the first one.
  if (st == orv::receiver::ParseStatus::Ok) st = parser.finish(recs);
  EXPECT_EQ(st, orv::receiver::ParseStatus::Ok) << parser.error().message << " at " << parser.error().offset;
  return recs;
}

void RecordingTest::SetUp() {
  FakeJvmpi::install();
  installThreadDataSink(&AcceptingSink::ready, &AcceptingSink::manage);
  ThreadData::resetQueueLimitForTest();
  ProbeMgr::setProbeDisabledForTest(false);
  setNestedRule(false);
  SpecialQueue::drain();
  EventUtils::setSpecialQueueSinkForTest(&SpecialQueue::take);
  mgr_ = ThreadMgr::getInstance();
  mgr_->start();
}

void RecordingTest::TearDown() {
  ThreadMgr::destroyInstanceForTest();
  EventUtils::setSpecialQueueSinkForTest(nullptr);
  SpecialQueue::drain();
  installThreadDataSink(nullptr, nullptr);
  setNestedRule(false);
  FakeJvmpi::uninstall();
}

void RecordingTest::setNestedRule(bool on) {
  // The rule is on at level 1 with nested requests disabled; turning it off means level 2 with the
  // flag cleared.
  ProbeMgr::setProbeLevelForTest(on ? 1 : 2);
  gDisableNestedRequests.store(on);
}

}  // namespace rectest
