// The event model: codes, droppability, ownership of texts and arrays, text
// bounds, and class events that never hold a live class-table entry.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "events/event.h"
#include "events/lock_heap_events.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "events/wire_buffer.h"
#include "instrument/class_event.h"
#include "instrument/class_table.h"
#include "publish/record_encoder.h"

using namespace orv;

namespace {

// Checks that a dropped-event marker starts with type code 15, all six drop counters at zero, no
// thread handle or id, a starting size of 60, and is never droppable.
TEST(EventModel, DroppedEventStartsZeroedAndIsKept) {
  DroppedEvent d(Event::NOSTYPE);
  EXPECT_EQ(d.getType(), 15);
  EXPECT_EQ(d.getSubType(), Event::NOSTYPE);
  EXPECT_FALSE(d.isDroppable());
  EXPECT_EQ(d.dropRecStartCnt + d.dropRecEndCnt + d.dropMethStartCnt + d.dropMethEndCnt + d.dropSQLStartCnt +
                d.dropSQLEndCnt,
            0);
  EXPECT_EQ(d.env_, nullptr);
  EXPECT_EQ(d.tid_, 0);
  EXPECT_EQ(d.size_, 60);
}

TEST(EventModel, OnlyClassSamplingAndDroppedAreKept) {
  // Walks every type code from 0 to 36 with a bare Event and expects only CLASS, SAMPLING and
  // DROPPED to refuse dropping, so adding a new kept type means changing this predicate too.
  for (int t = 0; t <= 36; ++t) {
    Event e(static_cast<Event::EventType>(t), Event::START, 0);
    bool kept = t == Event::CLASS || t == Event::SAMPLING || t == Event::DROPPED;
    EXPECT_EQ(e.isDroppable(), !kept) << "type " << t;
  }
}

TEST(EventModel, ConstructorsSetTypeAndStartingSize) {
  struct Case {
    std::unique_ptr<Event> e;
    Event::EventType type;
    int size;
  };
  // Each row pairs a subclass with the type its constructor must set and its starting size_; a
  // layout change in any event must update the size here.
  Case cases[] = {
      {std::make_unique<ServletEvent>(Event::START), Event::SERVLET, 56},
      {std::make_unique<GPSEvent>(Event::START), Event::GPS, 56},
      {std::make_unique<MQEvent>(Event::START), Event::MQ, 56},
      {std::make_unique<SQLEvent>(Event::START), Event::SQL, 48},
      {std::make_unique<GCEvent>(Event::START), Event::GC, 60},
      {std::make_unique<JMSEvent>(Event::START), Event::JMS, 56},
      {std::make_unique<JCAEvent>(Event::START), Event::JCA, 44},
      {std::make_unique<SamplingEvent>(Event::NOSTYPE), Event::SAMPLING, 56},
      {std::make_unique<CTGEvent>(Event::NOSTYPE), Event::CTG, 68},
      {std::make_unique<MQIEvent>(Event::NOSTYPE), Event::MQI, 68},
      {std::make_unique<PortalAuthAcEvent>(Event::PORTAL_AC, Event::NOSTYPE), Event::PORTAL_AC, 48},
      {std::make_unique<PortalCredentialVaultEvent>(Event::NOSTYPE), Event::PORTAL_CREDENTIALVAULT, 96},
      {std::make_unique<PortalContentAccessEvent>(Event::NOSTYPE), Event::PORTAL_CONTENTACCESS, 84},
      {std::make_unique<PSStatusEvent>(Event::NOSTYPE), Event::PSSTATUS, 40},
      {std::make_unique<HeapEvent>(Event::START), Event::HEAP, 52},
      {std::make_unique<LockContentionEvent>(Event::START), Event::LOCK_CONTENTION, 64},
      {std::make_unique<LockReleaseEvent>(Event::START), Event::LOCK_RELEASE, 48},
      {std::make_unique<ClassEvent>(Event::LOAD), Event::CLASS, 80},
      {std::make_unique<MethodEvent>(Event::START), Event::METHOD, 48},
      {std::make_unique<ExceptionEvent>(Event::NOSTYPE), Event::EXCEPTION, 52},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->getType(), c.type);
    EXPECT_EQ(c.e->size_, c.size) << "type " << c.type;
  }
}

TEST(EventModel, JmsActionDefaultsToSend) {
  JMSEvent j(Event::START);
  // The enum value is pinned to 3 as well as by name, so reordering the JMS actions fails this
  // test.
  EXPECT_EQ(j.action, Event::JMS_SEND);
  EXPECT_EQ(static_cast<int>(j.action), 3);
}

TEST(EventModel, ThreadHandleIsCarriedBesideTheEnv) {
  ServletEvent s(Event::START);
  // The handle is only stored and compared here.
  JNIEnv* fakeEnv = reinterpret_cast<JNIEnv*>(static_cast<uintptr_t>(0x7f35a0018f00ULL));
  s.setThread(fakeEnv, 42);
  EXPECT_EQ(s.env_, fakeEnv);
  EXPECT_EQ(s.getThreadId(), 42);
  s.setThreadId(7);
  EXPECT_EQ(s.tid_, 7);
}

TEST(EventModel, TextSettersStoreBoundedOwnedCopies) {
  std::string big(100000, 'a');
  ExceptionEvent e(Event::NOSTYPE);
  e.setStacktrace(big.c_str());
  ASSERT_NE(e.stacktrace, nullptr);
  // A 100,000-byte input is cut to exactly kMaxWireText bytes, and the event keeps its own copy
  // rather than the caller's pointer.
  EXPECT_EQ(strlen(e.stacktrace), wire::kMaxWireText);
  EXPECT_NE(e.stacktrace, big.c_str());
  e.setStacktrace("short");  // replaces (and frees) the earlier copy
  EXPECT_STREQ(e.stacktrace, "short");
  // A null text clears the field instead of copying.
  e.setStacktrace(nullptr);
  EXPECT_EQ(e.stacktrace, nullptr);

  ServletEvent s(Event::START);
  char* owned = new char[big.size() + 1];
  memcpy(owned, big.c_str(), big.size() + 1);
  // adoptEventText keeps the caller's buffer itself (same pointer) yet still shortens it in place
  // to the wire bound.
  adoptEventText(s.url, owned);
  EXPECT_EQ(s.url, owned);
  EXPECT_EQ(strlen(s.url), wire::kMaxWireText);
}

TEST(EventModel, SizeFieldHoldsLargeFootprints) {
  // The accounting may add a 65,535-byte text and more; the field must not wrap.
  PSStatusEvent p(Event::NOSTYPE);
  // Adding two 65,535-byte texts gives 40 + 131,070 = 131,110 bytes, well above SHRT_MAX (32,767),
  // so a 16-bit size_ would wrap here.
  p.size_ += 65535 + 65535;
  EXPECT_GT(p.size_, SHRT_MAX);
}

TEST(EventModel, MqiEventOwnsItsArrays) {
  // Leak-checked under AddressSanitizer: the destructor frees all three arrays.
  auto* m = new MQIEvent(Event::NOSTYPE);
  // The three arrays pass to the event with a shared length of 3, and deleting m must free them.
  m->adoptArrays(new jbyte[3]{1, 2, 3}, new jint[3]{4, 5, 6}, new jlong[3]{7, 8, 9}, 3);
  EXPECT_EQ(m->arrLength, 3);
  delete m;

  MQIEvent bad(Event::NOSTYPE);
  // If any array is null, or the length is negative, the event records zero entries rather than
  // trusting the count.
  bad.adoptArrays(new jbyte[2], nullptr, new jlong[2], 2);  // a missing array: no entries
  EXPECT_EQ(bad.arrLength, 0);
  MQIEvent neg(Event::NOSTYPE);
  neg.adoptArrays(new jbyte[1], new jint[1], new jlong[1], -5);
  EXPECT_EQ(neg.arrLength, 0);
}

TEST(EventModel, GpsMqTokenLengthFitsTheRecord) {
  GPSMQEvent g(Event::START);
  // A 70,000-byte token is clamped to 65,535, the most the record's length field carries; a
  // negative length or a null token both give zero.
  g.adoptToken(new jbyte[70000](), 70000);
  EXPECT_EQ(g.arrLength, 65535);
  g.adoptToken(new jbyte[4](), -1);
  EXPECT_EQ(g.arrLength, 0);
  g.adoptToken(nullptr, 4);
  EXPECT_EQ(g.arrLength, 0);
}

TEST(EventModel, SamplingRatesAreFourInts) {
  const jint rates[4] = {10, 20, 30, 40};
  SamplingEvent s(Event::NOSTYPE);
  s.setRates(rates);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.probeLevels[i], rates[i]);
  // A null rates pointer zeroes the probe levels instead of reading from it.
  s.setRates(nullptr);
  EXPECT_EQ(s.probeLevels[3], 0);
}

TEST(EventModel, EncoderRefusesRequestTypeAndNoBuffer) {
  RequestEvent r(Event::REQUEST, Event::START);
  char buf[64];
  WireBuffer out(buf, sizeof buf);
  // REQUEST has no encoder, so encode reports NoWriter and writes nothing into the buffer.
  EXPECT_EQ(RecordEncoder::encode(&r, out).status, RecordEncoder::EncodeStatus::NoWriter);
  EXPECT_EQ(out.size(), 0u);
  ServletEvent s(Event::END);
  WireBuffer none(nullptr, 0);
  // With a null, zero-capacity buffer any status but Written is accepted, as long as nothing is
  // written.
  EXPECT_NE(RecordEncoder::encode(&s, none).status, RecordEncoder::EncodeStatus::Written);
  EXPECT_EQ(none.size(), 0u);
  // Type 37 lies past the range the droppability test walks, and it has no writer either.
  Event beyond(static_cast<Event::EventType>(37), Event::START, 0);
  EXPECT_EQ(RecordEncoder::encode(&beyond, out).status, RecordEncoder::EncodeStatus::NoWriter);
  EXPECT_EQ(out.size(), 0u);
}

TEST(EventModel, TypeThatDoesNotMatchTheClassIsRefused) {
  // A portal statistics event given a request type must not be read as a request.
  PortalAuthAcEvent wrong(Event::SERVLET, Event::NOSTYPE);
  char buf[64];
  WireBuffer out(buf, sizeof buf);
  EXPECT_EQ(RecordEncoder::encode(&wrong, out).status, RecordEncoder::EncodeStatus::NoWriter);
  EXPECT_EQ(out.size(), 0u);
  // A bare Event has no fields to write.
  Event bare(Event::GC, Event::START, 0);
  EXPECT_EQ(RecordEncoder::encode(&bare, out).status, RecordEncoder::EncodeStatus::NoWriter);
}

// --- class events and the class table ------------------------------------------------

jclass_t* makeEntry(const char* name, int methods) {
  // Builds a table-style entry whose methods are named m0, m1, … with signature ()V and ids from
  // 100 + i, each pointing back to the entry.
  auto* c = new jclass_t(name, methods);
  for (int i = 0; i < methods; ++i) {
    std::string mn = "m" + std::to_string(i);
    c->methods[i].initialize(mn.c_str(), "()V", methodIdFromJava(100 + i), c);
  }
  return c;
}

TEST(ClassEventOwnership, CloneIsOwnedAndFreedWithTheEvent) {
  jclass_t* live = makeEntry("a/B", 2);
  // A clone carries delete_flag 1, which marks it as owned by whoever holds it.
  jclass_t* copy = live->clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->delete_flag, 1);
  auto* ev = new ClassEvent(Event::LOAD, copy);
  EXPECT_EQ(ev->classData, copy);
  // The event frees its class data only because the flag is 1.
  delete ev;  // frees the copy (leak-checked)
  delete live;
}

TEST(ClassEventOwnership, LiveEntryIsNeverKeptByTheEvent) {
  jclass_t* live = makeEntry("a/Live", 3);
  ASSERT_EQ(live->delete_flag, 0);
  auto* ev = new ClassEvent(Event::UNLOAD);
  // Given a live entry (flag 0), adoptClassData stores a deep copy instead, so the event never
  // points into the table.
  EXPECT_TRUE(ev->adoptClassData(live));
  ASSERT_NE(ev->classData, nullptr);
  EXPECT_NE(ev->classData, live);  // its own copy
  EXPECT_EQ(ev->classData->delete_flag, 1);
  EXPECT_EQ(ev->classData->num_methods, 3);
  // The table may free its entry while the event waits in a queue.
  delete live;
  EXPECT_STREQ(ev->classData->class_name, "a/Live");
  EXPECT_STREQ(ev->classData->methods[2].method_name, "m2");
  delete ev;
}

TEST(ClassEventOwnership, EntryWithDeleteFlagClearSurvivesTheEvent) {
  // Even when someone stores a live entry directly, the event leaves it alive.
  jclass_t* live = makeEntry("a/Kept", 1);
  auto* ev = new ClassEvent(Event::LOAD);
  // Assigning the field directly skips the copy, but because the flag is 0 the destructor must
  // leave the entry alone.
  ev->classData = live;
  delete ev;
  EXPECT_STREQ(live->class_name, "a/Kept");
  delete live;
}

}  // namespace
