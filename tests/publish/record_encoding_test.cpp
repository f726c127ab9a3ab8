// Event records, init records and the packet header: every record kind and code,
// its size (known before writing and equal to what is written), and byte-exact
// checks of the framing rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/lock_heap_events.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "instrument/class_event.h"
#include "instrument/class_table.h"
#include "publish/record_encoder.h"
#include "publish/record_layouts.h"

using namespace orv;

namespace {

using Bytes = std::vector<unsigned char>;

// Checks the wire format that RecordEncoder writes for each event kind, and that
// RecordEncoder::encodedSize always agrees with the bytes encode() puts into a WireBuffer. A table
// of record cases feeds two loop tests, one for codes and sizes and one for all-or-nothing writing
// when room is short. Byte-exact tests then build expected records from the helpers timedHeader,
// str, kTail and kEnd, joined with operator+. The fixture fixes the probe level and collects every
// token the encoder offers through setTokenSaver. The init tests cover the packet header, the init
// record and the J2EE init data gathered from ProbeMgr.
constexpr int32_t kTid = 0x01020304;
constexpr int kLevel = 3;

// Collects every token the encoder passes to the saver hook, in call order. SetUp empties it, and
// the correlated-send test also clears it for each case.
std::vector<uint32_t> gSavedTokens;
void recordToken(uint32_t t) { gSavedTokens.push_back(t); }

// Every record test runs at probe level 3, which becomes the level byte of kTail. A token saver is
// installed for the test and removed afterwards, so later tests see no hook.
class WireRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeMgr::setProbeLevelForTest(kLevel);
    gSavedTokens.clear();
    RecordEncoder::setTokenSaver(&recordToken);
  }
  void TearDown() override { RecordEncoder::setTokenSaver(nullptr); }
};

// Gives an event the fixed thread id and times that timedHeader expects. timeSec_ and timeUSec_ go
// out as four big-endian bytes each and cpuTime_ as eight, so 0x10, 0x20 and 0x30 land in the last
// byte of each field.
template <class E>
E* stamp(E* e) {
  e->setThread(nullptr, kTid);
  e->timeSec_ = 0x10;
  e->timeUSec_ = 0x20;
  e->cpuTime_ = 0x30;
  return e;
}

// Encodes through encode() into a buffer of exactly the announced size.
Bytes encodeExact(Event* e) {
  // Gives WireBuffer exactly the announced size, so the write must fit with no spare room. It then
  // checks that both the returned byte count and the buffer fill equal that size. The vector has
  // one extra byte that the buffer is never allowed to reach.
  size_t n = RecordEncoder::encodedSize(*e);
  std::vector<char> buf(n + 1);
  WireBuffer out(buf.data(), n);
  RecordEncoder::EncodeResult r = RecordEncoder::encode(e, out);
  EXPECT_EQ(r.bytes, n);
  EXPECT_EQ(out.size(), n);
  return Bytes(buf.begin(), buf.begin() + static_cast<long>(out.size()));
}

// Encodes into a buffer with room for the largest record, where encode() writes
// without checking each field.
Bytes encodeRoomy(Event* e) {
  // The capacity is the largest bounded record plus the copy slack plus this record's own size.
  // That always leaves enough room for encode() to take its unchecked path, even for records with
  // oversize texts.
  std::vector<char> buf(wire::kMaxBoundedRecordSize + wire::kBlockCopySlack + RecordEncoder::encodedSize(*e));
  WireBuffer out(buf.data(), buf.size());
  RecordEncoder::EncodeStatus status = RecordEncoder::encode(e, out).status;
  // Handled: written, or a writer that emits nothing.
  EXPECT_TRUE(status == RecordEncoder::EncodeStatus::Written || status == RecordEncoder::EncodeStatus::Empty);
  return Bytes(buf.data(), buf.data() + out.size());
}

// Builds the 22-byte prefix of a timed record from the code byte, the big-endian kTid (01 02 03
// 04), the depth byte, four bytes of timeSec_, four of timeUSec_ and eight of cpuTime_, using the
// values stamp sets.
Bytes timedHeader(unsigned char code, unsigned char depth) {
  return {code, 0x01, 0x02, 0x03, 0x04, depth, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x30};
}
// Encodes a text as a two-byte big-endian length followed by its bytes, with no terminating zero.
// For example, "ds" becomes 00 02 'd' 's', and "" becomes 00 00.
Bytes str(const std::string& s) {
  Bytes b(2 + s.size());
  b[0] = static_cast<unsigned char>(s.size() >> 8);
  b[1] = static_cast<unsigned char>(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[2 + i] = static_cast<unsigned char>(s[i]);
  return b;
}
// Joins two byte strings. Taking a by value lets chains such as timedHeader(...) + str(...) +
// kTail build the expected record left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The probe level byte followed by the two-byte 0x7F 0x7F terminator, which ends every timed
// request-style record. kEnd is the terminator alone, for records that carry no level.
const Bytes kTail = {kLevel, 0x7F, 0x7F};
const Bytes kEnd = {0x7F, 0x7F};

// --- event factories --------------------------------------------------------------------

template <class E>
E* request(Event::EventSubType st, const char* name = "req", const char* app = "app",
           const char* url = "/app/x") {
  // Builds a request event with distinct request, application and URL texts, so the name-block
  // flag is 1 unless the caller passes equal names. servletDepth 2 is written as the header's
  // depth byte.
  E* e = stamp(new E(st));
  e->setRequestName(name);
  e->setApplicationName(app);
  e->setUrl(url);
  e->setUserName("u");
  e->servletDepth = 2;
  return e;
}

// The token 0x00000100 has a zero high byte, so the send records built from this helper test that
// zero bytes inside the token are still written.
GPSEvent* gps(Event::EventSubType st) {
  GPSEvent* g = request<GPSEvent>(st);
  g->setToken(0x00000100);
  return g;
}

// action selects the record code. Actions 1 to 4 map to codes 25 to 32 in start/end pairs, and any
// other action writes code 0 but keeps the body. depth 1 becomes the header depth byte.
JMSEvent* jms(Event::EventSubType st, int action) {
  JMSEvent* j = stamp(new JMSEvent(st));
  j->action = action;
  j->setServerName("s");
  j->setQueueOrTopicName("q");
  j->setSelector("sel");
  j->depth = 1;
  return j;
}

// The action is set to MQ_PUT so that the one-byte action field of the end record has a known
// value.
MQEvent* mq(Event::EventSubType st) {
  MQEvent* m = stamp(new MQEvent(st));
  m->setQueueName("q");
  m->setQueueMgrName("m");
  m->action = MQ_PUT;
  return m;
}

// The four token bytes include zeros, which checks that the token is written as raw bytes with an
// explicit length rather than cut at the first zero like a text.
GPSMQEvent* gpsmq(Event::EventSubType st, int action) {
  GPSMQEvent* g = stamp(new GPSMQEvent(st));
  g->setQueueName("q");
  g->adoptToken(new jbyte[4]{1, 0, 2, 0}, 4);
  g->action = action;
  return g;
}

// method id 77 is written as four big-endian bytes (00 00 00 4D), as IdsAreThirtyTwoBitHandles
// shows for the contention record.
template <class L>
L* lock(Event::EventSubType st) {
  L* l = stamp(new L(st));
  l->method_id = methodIdFromJava(77);
  l->setClassName("L");
  return l;
}

// Adds the owner fields that only the contention start record carries: a one-byte request type,
// two texts and a second method id. These bring the start record to 43 bytes, against 32 for
// acquisition and release.
LockContentionEvent* contention(Event::EventSubType st) {
  LockContentionEvent* l = lock<LockContentionEvent>(st);
  l->owningRequestType = 4;
  l->setOwningRequestName("r");
  l->setOwningApplicationName("a");
  l->owning_method_id = methodIdFromJava(78);
  return l;
}

// Passing nullptr as text gives the 29-byte variant, whose record ends right after the data source
// name.
SQLEvent* sql(Event::EventSubType st, const char* text = "select 1") {
  SQLEvent* q = stamp(new SQLEvent(st));
  q->setDataSourceName("ds");
  q->setSql(text);
  return q;
}

// JNDI and mail events have the same shape, two one-character texts, but different setters. The
// compile-time branch picks the pair each type has, so both start records come to 31 bytes.
template <class E>
E* twoText(Event::EventSubType st) {
  E* e = stamp(new E(st));
  if constexpr (std::is_same_v<E, JNDIEvent>) {
    e->setProviderURL("p");
    e->setLookupName("l");
  } else {
    e->setServerURL("p");
    e->setSubject("l");
  }
  return e;
}

// Builds a class with the methods m0, m1, ... whose ids start at 100, and sets the class id to
// 0x8000001, which the unload record carries as 08 00 00 01. Only the clone outlives the call,
// because live is a local.
jclass_t* classClone(int methods) {
  jclass_t live("a/B", methods);
  for (int i = 0; i < methods; ++i) {
    std::string mn = "m" + std::to_string(i);
    live.methods[i].initialize(mn.c_str(), "()V", methodIdFromJava(100 + i), &live);
  }
  live.class_id = reinterpret_cast<jobjectID>(static_cast<uintptr_t>(0x8000001u));
  return live.clone();
}

// --- the table of every record kind and code ----------------------------------------------

struct RecordCase {
  // Shown by SCOPED_TRACE, so a failure names the case it came from.
  const char* name;
  // Each call builds a fresh event, so each test owns the events it makes and no state carries
  // over between them.
  std::function<Event*()> make;
  int code;     // -1: the event writes nothing
  // This must equal both encodedSize and the written length. For example, servlet end is the
  // 22-byte timed header plus the 3-byte kTail, which is 25.
  size_t size;  // bytes of the record
};

// Subtypes a kind has no record code for get code 0 but still write their end-sized body. Every
// end case is 25 bytes: the timed header plus level and terminator. Start sizes add the kind's
// texts. For example, jms receive start is 22 + str("s") 3 + str("q") 3 + str("sel") 5 + 3 = 36.
std::vector<RecordCase> allRecords() {
  using E = Event;
  return {
      {"servlet start", [] { return request<ServletEvent>(E::START); }, 4, 47},
      {"servlet start, names equal url", [] { return request<ServletEvent>(E::START, "/u", "/u", "/u"); }, 4, 37},
      {"servlet end", [] { return request<ServletEvent>(E::END); }, 5, 25},
      {"servlet error", [] { return request<ServletEvent>(E::ERRORS); }, 50, 25},
      {"ejb start, url cut at ?", [] { return request<EJBEvent>(E::START, "a?b", "a?b", "a?b"); }, 6, 33},
      {"ejb end", [] { return request<EJBEvent>(E::END); }, 7, 25},
      {"ejb other", [] { return request<EJBEvent>(E::ERRORS); }, 0, 25},
      {"doverbfor start", [] { return request<DoVerbForEvent>(E::START); }, 112, 44},
      {"doverbfor end", [] { return request<DoVerbForEvent>(E::END); }, 113, 25},
      {"doverbfor other", [] { return request<DoVerbForEvent>(E::NOSTYPE); }, 0, 25},
      {"pollfor start", [] { return request<PollForEvent>(E::START); }, 114, 44},
      {"pollfor end", [] { return request<PollForEvent>(E::END); }, 115, 25},
      {"pollfor other", [] { return request<PollForEvent>(E::ERRORS); }, 0, 25},
      {"portal page start", [] { return request<PortalPageEvent>(E::START); }, 65, 46},
      {"portal page end", [] { return request<PortalPageEvent>(E::END); }, 66, 25},
      {"portal page other", [] { return request<PortalPageEvent>(E::ERRORS); }, 0, 25},
      {"portlet start", [] { return request<PortalPortletEvent>(E::START); }, 67, 46},
      {"portlet end", [] { return request<PortalPortletEvent>(E::END); }, 68, 25},
      {"portlet other", [] { return request<PortalPortletEvent>(E::NOSTYPE); }, 0, 25},
      {"gps invoke start", [] { return gps(E::START); }, 51, 31},
      {"gps invoke end", [] { return gps(E::END); }, 52, 25},
      {"gps receive start", [] { return gps(E::CONNECT); }, 53, 31},
      {"gps receive end", [] { return gps(E::COMPLETE); }, 54, 25},
      {"gps other", [] { return gps(E::ERRORS); }, 0, 25},
      {"jca start",
       [] {
         // The EIS name "eis" adds 5 bytes to the 25-byte end shape, giving 30.
         JCAEvent* j = stamp(new JCAEvent(E::START));
         j->setEisName("eis");
         return j;
       },
       37, 30},
      {"jca end", [] { return stamp(new JCAEvent(E::END)); }, 38, 25},
      {"jms receive start", [] { return jms(E::START, 1); }, 25, 36},
      {"jms receive end", [] { return jms(E::END, 1); }, 26, 25},
      {"jms browse start", [] { return jms(E::START, 2); }, 27, 36},
      {"jms browse end", [] { return jms(E::END, 2); }, 28, 25},
      {"jms send start (no selector)", [] { return jms(E::START, 3); }, 29, 31},
      {"jms send end", [] { return jms(E::END, 3); }, 30, 25},
      {"jms publish start", [] { return jms(E::START, 4); }, 31, 31},
      {"jms publish end", [] { return jms(E::END, 4); }, 32, 25},
      {"jms unknown action start keeps body", [] { return jms(E::START, 9); }, 0, 31},
      {"mq start", [] { return mq(E::START); }, 110, 32},
      {"mq end", [] { return mq(E::END); }, 111, 26},
      {"mq errors writes nothing", [] { return mq(E::ERRORS); }, -1, 0},
      {"gpsmq put start", [] { return gpsmq(E::START, MQ_PUT); }, 55, 35},
      {"gpsmq put1 end", [] { return gpsmq(E::END, MQ_PUT1); }, 56, 25},
      {"gpsmq get start", [] { return gpsmq(E::START, MQ_GET_RECEIVE); }, 57, 35},
      {"gpsmq browse end", [] { return gpsmq(E::END, MQ_GET_BROWSE); }, 58, 25},
      {"gpsmq other action start", [] { return gpsmq(E::START, MQ_INQ); }, 0, 35},
      {"heap start",
       [] {
         // Sets the method id, class name and line number carried by the 36-byte heap start
         // record.
         HeapEvent* h = stamp(new HeapEvent(E::START));
         h->method_id = methodIdFromJava(5);
         h->setInstantiatedClassName("C");
         h->line_number = 12;
         return h;
       },
       124, 36},
      {"heap end", [] { return stamp(new HeapEvent(E::END)); }, 125, 25},
      {"lock acquisition start", [] { return lock<LockAcquisitionEvent>(E::START); }, 118, 32},
      {"lock acquisition end", [] { return lock<LockAcquisitionEvent>(E::END); }, 119, 25},
      {"lock release start", [] { return lock<LockReleaseEvent>(E::START); }, 122, 32},
      {"lock release end", [] { return lock<LockReleaseEvent>(E::END); }, 123, 25},
      {"lock contention start", [] { return contention(E::START); }, 120, 43},
      {"lock contention end", [] { return contention(E::END); }, 121, 25},
      {"sql start", [] { return sql(E::START); }, 9, 39},
      {"sql start, null sql", [] { return sql(E::START, nullptr); }, 9, 29},
      {"sql end", [] { return sql(E::END); }, 10, 25},
      {"jndi start", [] { return twoText<JNDIEvent>(E::START); }, 33, 31},
      {"jndi end", [] { return twoText<JNDIEvent>(E::END); }, 34, 25},
      {"mail start", [] { return twoText<MailEvent>(E::START); }, 35, 31},
      {"mail end", [] { return twoText<MailEvent>(E::END); }, 36, 25},
      {"method entry", [] { return stamp(new MethodEvent(E::START)); }, 2, 27},
      {"method exit", [] { return stamp(new MethodEvent(E::END)); }, 3, 27},
      {"gc start", [] { return stamp(new GCEvent(E::START)); }, 13, 15},
      {"gc end", [] { return stamp(new GCEvent(E::END)); }, 14, 39},
      {"trace",
       [] {
         // A trace record is 15 bytes, matching the 15-byte gc start record.
         TraceEvent* t = stamp(new TraceEvent(E::NOSTYPE));
         t->setRequestName("t");
         return t;
       },
       8, 15},
      {"class load, two methods", [] { return new ClassEvent(E::LOAD, classClone(2)); }, 1, 42},
      {"class unload, three methods", [] { return new ClassEvent(E::UNLOAD, classClone(3)); }, 12, 27},
      {"class without data writes nothing", [] { return new ClassEvent(E::LOAD); }, -1, 0},
      {"dropped", [] { return stamp(new DroppedEvent(E::NOSTYPE)); }, 11, 31},
      {"sampling", [] { return new SamplingEvent(E::NOSTYPE); }, 39, 20},
      {"exception",
       [] {
         // Sets all four texts to one character each. The expected 15 bytes equal a code byte,
         // four length-prefixed one-byte texts and the terminator: 1 + 4·3 + 2.
         ExceptionEvent* x = new ExceptionEvent(E::NOSTYPE);
         x->setException("e");
         x->setClassName("c");
         x->setMethodName("m");
         x->setStacktrace("s");
         return x;
       },
       45, 15},
      {"ctg",
       [] {
         CTGEvent* c = new CTGEvent(E::NOSTYPE);
         c->setGatewayName("g");
         c->setServerName("s");
         c->setProgName("p");
         return c;
       },
       40, 32},
      {"mqi, two entries",
       [] {
         // With two entries the record is 1 + str("m") 3 + str("q") 3 + an 8-byte snapshot time +
         // a 4-byte count + 2·13 entry bytes + 2 = 47, as MqiEntriesFollowTheCount lays out.
         MQIEvent* m = new MQIEvent(E::NOSTYPE);
         m->setMgrName("m");
         m->setQueueName("q");
         m->adoptArrays(new jbyte[2]{1, 2}, new jint[2]{3, 4}, new jlong[2]{5, 6}, 2);
         return m;
       },
       41, 47},
      {"portal auth", [] { return new PortalAuthAcEvent(E::PORTAL_AUTH, E::NOSTYPE); }, 61, 15},
      {"portal ac", [] { return new PortalAuthAcEvent(E::PORTAL_AC, E::NOSTYPE); }, 62, 15},
      {"portal gateway servlet", [] { return new PortalAggregateDataEvent(E::PORTAL_GATEWAY_SERVLET, E::NOSTYPE); },
       46, 15},
      {"portal model building", [] { return new PortalAggregateDataEvent(E::PORTAL_MODEL_BUILDING, E::NOSTYPE); },
       47, 15},
      {"portal page loading", [] { return new PortalAggregateDataEvent(E::PORTAL_PAGE_LOADING, E::NOSTYPE); }, 48,
       15},
      {"portal credential vault", [] { return new PortalCredentialVaultEvent(E::NOSTYPE); }, 63, 63},
      {"portal content access", [] { return new PortalContentAccessEvent(E::NOSTYPE); }, 64, 51},
      {"ps status",
       [] {
         // The status text "up" is set, and the expected record is 7 bytes.
         PSStatusEvent* p = new PSStatusEvent(E::NOSTYPE);
         p->setStatus("up");
         return p;
       },
       44, 7},
      {"server name writes nothing", [] { return new ServerNameEvent(E::NOSTYPE); }, -1, 0},
  };
}

// For each case, checks that a writer exists, that the announced size matches the table, and that
// the exact-size path and the roomy path give identical bytes. Records that write something must
// start with their code and end with 0x7F 0x7F.
TEST_F(WireRecords, EveryKindHasItsCodeAndAnnouncedSize) {
  for (const RecordCase& c : allRecords()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e(c.make());
    ASSERT_TRUE(RecordEncoder::hasWriter(*e));
    EXPECT_EQ(RecordEncoder::encodedSize(*e), c.size);

    Bytes a = encodeExact(e.get());
    ASSERT_EQ(a.size(), c.size);
    Bytes b = encodeRoomy(e.get());
    EXPECT_EQ(a, b);  // both paths write the same bytes
    // Empty writers produce no bytes, so there is no first or last byte to check.
    if (c.code < 0) continue;
    EXPECT_EQ(a.front(), c.code);
    EXPECT_EQ(a[a.size() - 2], 0x7F);
    EXPECT_EQ(a.back(), 0x7F);
  }
}

TEST_F(WireRecords, RecordThatDoesNotFitIsNotWrittenAtAll) {
  for (const RecordCase& c : allRecords()) {
    if (c.size == 0) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e(c.make());
    // The vector holds the eight lead bytes plus the full record, so the exact buffer below fits
    // it.
    std::vector<char> buf(8 + c.size);
    // 8 bytes of an earlier record, then one byte less room than the record needs.
    WireBuffer tight(buf.data(), 8 + c.size - 1);
    // Writes eight bytes and moves the cursor past them, so encode() must measure room from the
    // cursor, not from the start of the buffer.
    RecordEncoder::writeLong(0, tight.cursor());
    RecordEncoder::EncodeResult r = RecordEncoder::encode(e.get(), tight);
    EXPECT_EQ(r.status, RecordEncoder::EncodeStatus::NoRoom);
    // Even when it refuses to write, encode() reports how many bytes the record needs.
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_EQ(tight.size(), 8u);  // the cursor did not move
    // Exactly enough room.
    WireBuffer exact(buf.data(), 8 + c.size);
    RecordEncoder::writeLong(0, exact.cursor());
    r = RecordEncoder::encode(e.get(), exact);
    EXPECT_EQ(r.status, RecordEncoder::EncodeStatus::Written);
    EXPECT_EQ(exact.size(), 8 + c.size);
  }
}

TEST_F(WireRecords, EmptyWritersAreReportedEmpty) {
  std::unique_ptr<Event> s(new ServerNameEvent(Event::NOSTYPE));
  std::unique_ptr<Event> m(mq(Event::ERRORS));
  char data[32];
  for (Event* e : {s.get(), m.get()}) {
    WireBuffer out(data, sizeof data);
    // Empty differs from NoRoom: the event was handled, so a caller can drop it, even though the
    // buffer is untouched.
    EXPECT_EQ(RecordEncoder::encode(e, out).status, RecordEncoder::EncodeStatus::Empty);
    EXPECT_EQ(out.size(), 0u);  // handled, yet no bytes
  }
}

// Stores the text directly, bypassing the setter, so the encoder's own cut is tested.
TEST_F(WireRecords, OversizeTextsKeepSizeAndBytesInStep) {
  // Texts that bypassed the recording bound: the record still matches its size.
  std::string big(70000, 'x');
  std::unique_ptr<ExceptionEvent> x(new ExceptionEvent(Event::NOSTYPE));
  // The 70000-byte stacktrace is longer than a two-byte length can express, so the encoder cuts it
  // to kMaxWireText and encodedSize makes the same cut.
  x->stacktrace = new char[big.size() + 1];
  memcpy(x->stacktrace, big.c_str(), big.size() + 1);
  EXPECT_EQ(RecordEncoder::encodedSize(*x), 3 + 2 + wire::kMaxWireText);
  EXPECT_EQ(encodeExact(x.get()).size(), 3 + 2 + wire::kMaxWireText);

  std::unique_ptr<GPSMQEvent> g(gpsmq(Event::START, MQ_PUT));
  // Replaces the held token array with 70000 zero bytes, so arrLength exceeds the two-byte length
  // field.
  delete[] g->gpsToken;
  g->gpsToken = new jbyte[70000]();
  g->arrLength = 70000;  // assigned directly, past what the length field can say
  Bytes b = encodeExact(g.get());
  // The token is cut to 65535 bytes. The record is the 22-byte header, str("q") (3 bytes), the
  // FFFF length, the 65535 token bytes, the trailing byte and kTail. The length field sits at
  // offsets 25 and 26, right after the header and the queue name.
  EXPECT_EQ(b.size(), 22 + 3 + 2 + 65535 + 1 + 3u);
  EXPECT_EQ(b[25], 0xFF);
  EXPECT_EQ(b[26], 0xFF);
}

// --- byte-exact records -----------------------------------------------------------------------

TEST_F(WireRecords, ServletEndIsTimedHeaderLevelTerminator) {
  // The end record is exactly the timed header with depth 2 followed by level and terminator, with
  // no texts.
  std::unique_ptr<Event> e(request<ServletEvent>(Event::END));
  EXPECT_EQ(encodeExact(e.get()), timedHeader(5, 2) + kTail);
}

// The level is read when the record is written, not when the event is made: it changes after the
// event exists and the record still shows the new value.
TEST_F(WireRecords, ProbeLevelIsReadWhenWriting) {
  std::unique_ptr<Event> e(request<ServletEvent>(Event::END));
  ProbeMgr::setProbeLevelForTest(0x102);  // low 8 bits
  Bytes b = encodeExact(e.get());
  // Offset 22 is the first byte after the timed header, where the level sits; 0x102 gives 0x02.
  EXPECT_EQ(b[22], 0x02);
}

// Request, application and URL are all "/u", so the flag byte is 0 and the names go out as two
// empty texts (00 00 00 00). The URL and the user name "u" follow.
TEST_F(WireRecords, NameBlockFlagZeroWritesTwoEmptyStrings) {
  std::unique_ptr<Event> e(request<ServletEvent>(Event::START, "/u", "/u", "/u"));
  Bytes want = timedHeader(4, 2) + Bytes{0, 0, 0, 0, 0} + str("/u") + str("u") + kTail;
  EXPECT_EQ(encodeExact(e.get()), want);
}

TEST_F(WireRecords, NameBlockFlagOneWritesTheNames) {
  std::unique_ptr<Event> e(request<ServletEvent>(Event::START, "/u", "other", "/u"));
  // A different application name is enough to set the flag to 1 and send the request name,
  // application name and URL in full.
  Bytes want = timedHeader(4, 2) + Bytes{1} + str("/u") + str("other") + str("/u") + str("u") + kTail;
  EXPECT_EQ(encodeExact(e.get()), want);
}

// With null names, the empty URL makes them all count as equal. The result is flag 0, two empty
// texts and str(""), with no user-name field because none was set.
TEST_F(WireRecords, NullNamesCountAsEmptyInTheNameBlock) {
  ServletEvent* s = stamp(new ServletEvent(Event::START));
  s->setUrl("");
  s->servletDepth = 2;
  std::unique_ptr<Event> e(s);
  // request and application name null, URL "": flag 0; user name absent.
  EXPECT_EQ(encodeExact(e.get()), (timedHeader(4, 2) + Bytes{0, 0, 0, 0, 0} + str("") + kTail));
}

TEST_F(WireRecords, EjbComparesUncutUrlAndSendsItCut) {
  std::unique_ptr<EJBEvent> e(request<EJBEvent>(Event::START, "a?b", "a?b", "a?b"));
  // The texts compare equal while still holding "a?b", giving flag 0. Only the URL sent is cut at
  // '?', leaving "a", and the EJB record has no user-name field.
  EXPECT_EQ(encodeExact(e.get()), (timedHeader(6, 2) + Bytes{0, 0, 0, 0, 0} + str("a") + kTail));
  EXPECT_STREQ(e->url, "a?b");  // the event itself is left as it was
}

// Each case gives a token and its four big-endian bytes, including ones with zero bytes in the
// middle or at the ends.
TEST_F(WireRecords, CorrelatedSendWritesAllFourTokenBytes) {
  struct Case {
    uint32_t token;
    Bytes bytes;
  } cases[] = {{0x00000000, {0, 0, 0, 0}},
               {0x00000100, {0, 0, 1, 0}},
               {0x12003400, {0x12, 0, 0x34, 0}},
               {0xC0000001, {0xC0, 0, 0, 1}}};
  for (const Case& c : cases) {
    gSavedTokens.clear();
    std::unique_ptr<GPSEvent> g(request<GPSEvent>(Event::START));
    g->setToken(c.token);
    // As the recording code stores it: the token bytes as a text, cut at a zero.
    delete[] g->request_name;
    g->request_name = new char[5]{static_cast<char>(c.token >> 24), static_cast<char>(c.token >> 16),
                                  static_cast<char>(c.token >> 8), static_cast<char>(c.token), 0};
    // The token field is a fixed length of 4 (00 04) followed by four bytes, so every send start
    // record is 22 + 6 + 3 = 31 bytes.
    Bytes want = timedHeader(51, 2) + Bytes{0, 4} + c.bytes + kTail;
    EXPECT_EQ(encodeExact(g.get()), want);
    ASSERT_EQ(gSavedTokens.size(), 1u);  // the high-water mark is offered the token
    EXPECT_EQ(gSavedTokens[0], c.token);
  }
}

TEST_F(WireRecords, CorrelatedReceiveSendsTheReceivedTokenText) {
  std::unique_ptr<GPSEvent> g(request<GPSEvent>(Event::CONNECT, "ab"));
  // The receive record writes the request name as the token: "ab" is padded with zeros to four
  // bytes, with the same 00 04 length.
  EXPECT_EQ(encodeExact(g.get()), (timedHeader(53, 2) + Bytes{0, 4, 'a', 'b', 0, 0} + kTail));
  EXPECT_TRUE(gSavedTokens.empty());  // a receive does not save the mark
  std::unique_ptr<GPSEvent> g2(request<GPSEvent>(Event::CONNECT, "wxyz!"));
  // A name longer than four bytes is cut to its first four.
  EXPECT_EQ(encodeExact(g2.get()), (timedHeader(53, 2) + Bytes{0, 4, 'w', 'x', 'y', 'z'} + kTail));
}

// Action JMS_SEND gives code 30 at END. The end record has only the header, with depth 1 from the
// jms helper, and kTail.
TEST_F(WireRecords, JmsEndSendHasCode30AndNoStrings) {
  std::unique_ptr<Event> e(jms(Event::END, Event::JMS_SEND));
  EXPECT_EQ(encodeExact(e.get()), timedHeader(30, 1) + kTail);
}

TEST_F(WireRecords, SqlWithNullTextEndsAfterTheDataSource) {
  std::unique_ptr<Event> e(sql(Event::START, nullptr));
  // The SQL start record has depth 0 and puts the level right after the header, before the data
  // source. A null SQL text leaves no field at all, not even an empty length, so the terminator
  // follows the name directly.
  Bytes want = timedHeader(9, 0) + Bytes{kLevel} + str("ds") + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);
}

// MQ_PUT sits between the header and kTail, making the end record 26 bytes instead of 25.
TEST_F(WireRecords, MqEndCarriesTheActionByte) {
  std::unique_ptr<Event> e(mq(Event::END));
  EXPECT_EQ(encodeExact(e.get()), (timedHeader(111, 0) + Bytes{MQ_PUT} + kTail));
}

TEST_F(WireRecords, GpsMqStartCarriesRawTokenBytes) {
  std::unique_ptr<Event> e(gpsmq(Event::START, MQ_GET_RECEIVE));
  // The queue name comes first, then the token length 4 and the raw bytes 1 0 2 0, zeros kept,
  // then one more byte before kTail.
  Bytes want = timedHeader(57, 0) + str("q") + Bytes{0, 4, 1, 0, 2, 0, 1} + kTail;
  EXPECT_EQ(encodeExact(e.get()), want);
}

TEST_F(WireRecords, IdsAreThirtyTwoBitHandles) {
  MethodEvent* m = stamp(new MethodEvent(Event::START));
  m->method_id = methodIdFromJava(-1);  // a Java int id, zero-extended when stored
  std::unique_ptr<Event> e(m);
  // The method record has no depth and no level byte. It is code, tid, a four-byte id, seconds,
  // microseconds and an eight-byte CPU time, then kEnd: 1 + 4 + 4 + 4 + 4 + 8 + 2 = 27.
  Bytes want = Bytes{2, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x10, 0, 0, 0, 0x20} +
               Bytes{0, 0, 0, 0, 0, 0, 0, 0x30} + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);

  LockContentionEvent* l = contention(Event::START);
  std::unique_ptr<Event> le(l);
  // Both method ids of the contention record are four bytes (77 and 78). The one-byte
  // owningRequestType 4 sits between the class name and the owner names.
  Bytes lw = timedHeader(120, 0) + Bytes{0, 0, 0, 77} + str("L") + Bytes{4} + str("r") + str("a") +
             Bytes{0, 0, 0, 78} + kTail;
  EXPECT_EQ(encodeExact(le.get()), lw);
}

TEST_F(WireRecords, GcEndCarriesThreeLongs) {
  GCEvent* g = stamp(new GCEvent(Event::END));
  g->used_objects = 1;
  g->used_object_space = 0x100000000LL;
  g->total_object_space = -1;
  std::unique_ptr<Event> e(g);
  // The gc record has no depth and no CPU time: code, tid, seconds and microseconds. Then
  // used_objects, used_object_space (0x100000000 shows the high word) and total_object_space -1,
  // as eight all-0xFF bytes.
  Bytes want = Bytes{14, 1, 2, 3, 4, 0, 0, 0, 0x10, 0, 0, 0, 0x20} + Bytes{0, 0, 0, 0, 0, 0, 0, 1} +
               Bytes{0, 0, 0, 1, 0, 0, 0, 0} + Bytes(8, 0xFF) + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);
}

TEST_F(WireRecords, SamplingSendsFourIntRates) {
  SamplingEvent* s = new SamplingEvent(Event::NOSTYPE);
  const jint rates[4] = {1, 2, 3, -1};
  s->setRates(rates);
  s->useDefault = 1;
  std::unique_ptr<Event> e(s);
  // The four rates are signed big-endian ints (-1 becomes FF FF FF FF), and the useDefault byte
  // sits at offset 17, after the code byte and 16 rate bytes.
  Bytes want = Bytes{39, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1} + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);
  s->useDefault = 2;  // only exactly 1 counts as "use default"
  EXPECT_EQ(encodeExact(e.get())[17], 0);
}

// The record carries the thread id and six four-byte counters in a fixed order. Only the first and
// the last counter are set here, so the four between them are zero.
TEST_F(WireRecords, DroppedCarriesThreadHandleAndCounters) {
  DroppedEvent* d = new DroppedEvent(Event::NOSTYPE);
  d->setThreadId(9);
  d->dropRecStartCnt = 1;
  d->dropSQLEndCnt = 6;
  std::unique_ptr<Event> e(d);
  Bytes want = Bytes{11, 0, 0, 0, 9, 0, 0, 0, 1} + Bytes(16, 0) + Bytes{0, 0, 0, 6} + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);
}

TEST_F(WireRecords, ClassRecordsListTheirMethods) {
  std::unique_ptr<Event> unload(new ClassEvent(Event::UNLOAD, classClone(3)));
  // The sequence id is read back from the clone rather than fixed, so the expected bytes follow
  // whatever value the class data holds.
  uint32_t seq = static_cast<ClassEvent*>(unload.get())->classData->sequenceID;
  Bytes seqBytes = {static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
                    static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
  // Unload sends code 12, the sequence id, the class id 0x08000001, the method count 3 and only
  // the method ids 100 to 102: 1 + 4 + 4 + 4 + 12 + 2 = 27.
  Bytes want = Bytes{12} + seqBytes + Bytes{0x08, 0, 0, 1} + Bytes{0, 0, 0, 3} + Bytes{0, 0, 0, 100} +
               Bytes{0, 0, 0, 101} + Bytes{0, 0, 0, 102} + kEnd;
  EXPECT_EQ(encodeExact(unload.get()), want);

  std::unique_ptr<Event> load(new ClassEvent(Event::LOAD, classClone(1)));
  seq = static_cast<ClassEvent*>(load.get())->classData->sequenceID;
  seqBytes = {static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
              static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
  // Load sends code 1, the sequence id, the class name, and then for each method its id, name and
  // signature. It has no class id field.
  Bytes lw = Bytes{1} + seqBytes + str("a/B") + Bytes{0, 0, 0, 1} + Bytes{0, 0, 0, 100} + str("m0") + str("()V") +
             kEnd;
  EXPECT_EQ(encodeExact(load.get()), lw);
}

TEST_F(WireRecords, MqiEntriesFollowTheCount) {
  MQIEvent* m = new MQIEvent(Event::NOSTYPE);
  m->setMgrName("m");
  m->setQueueName("q");
  m->snapShotTime = 5;
  m->adoptArrays(new jbyte[1]{7}, new jint[1]{8}, new jlong[1]{9}, 1);
  std::unique_ptr<Event> e(m);
  // Each entry follows the count as one byte, a four-byte int and an eight-byte long, 13 bytes in
  // all. The snapshot time is an eight-byte value before the count.
  Bytes want = Bytes{41} + str("m") + str("q") + Bytes{0, 0, 0, 0, 0, 0, 0, 5} + Bytes{0, 0, 0, 1} +
               Bytes{7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9} + kEnd;
  EXPECT_EQ(encodeExact(e.get()), want);
}

// --- packet header and init records ----------------------------------------------------------

TEST(WireInit, PacketHeaderCarriesTheCount) {
  char buf[8];
  char* p = buf;
  // The header is seven bytes: a zero byte, a four-byte big-endian count (12 shows as 0x0C) and
  // the terminator.
  RecordEncoder::addPacketHeaderRecord(12, &p);
  EXPECT_EQ(Bytes(buf, p), (Bytes{0, 0, 0, 0, 0x0C, 0x7F, 0x7F}));
  // patchPacketHeaderCount rewrites the count in place at bytes 1 to 4 and leaves the zero byte
  // and the terminator alone. This lets a count known only after the records are written be filled
  // in later.
  RecordEncoder::patchPacketHeaderCount(buf, 0x01020304);
  EXPECT_EQ(Bytes(buf, p), (Bytes{0, 1, 2, 3, 4, 0x7F, 0x7F}));
}

TEST(WireInit, InitRecordIs17Bytes) {
  char buf[32];
  char* p = buf;
  // Layout: five fixed bytes, then the platform byte passed in (3) and a 1, then the eight-byte
  // time 01..08 big-endian, then the terminator: 5 + 2 + 8 + 2 = 17.
  RecordEncoder::addInitRecord(&p, 0x0102030405060708ULL, 3);
  EXPECT_EQ(Bytes(buf, p), (Bytes{0, 0, 0x07, 0xD0, 0x64, 3, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x7F, 0x7F}));

  p = buf;
  RecordEncoder::addInitRecord(&p);  // the clock and the platform of this machine
  ASSERT_EQ(p - buf, 17);
  // On this machine, the default arguments give the same seven leading bytes as the explicit call,
  // with 3 as the platform byte.
  EXPECT_EQ(Bytes(buf, buf + 7), (Bytes{0, 0, 0x07, 0xD0, 0x64, 0x03, 0x01}));
  uint64_t ms = wire::getLong(buf + 7);
  EXPECT_GT(ms, 1600000000000ULL);  // after 2020: milliseconds, not seconds
}

TEST(WireInit, J2EEInitRecordLayout) {
  J2EEInitInfo info;
  info.major = 5;
  info.minor = 1;
  info.third = 300;  // low byte 44
  info.componentId = "cid";
  info.nodeName = "node";
  info.serverName = "srv";
  info.adminPort = 7001;
  // The empty record is 36 bytes. Each text adds its length to that: cid 3, node 4 and srv 3.
  EXPECT_EQ(RecordEncoder::j2eeInitRecordSize(info), 36u + 3 + 4 + 3);
  std::vector<char> buf(128);
  char* p = buf.data();
  RecordEncoder::addJ2EEInitRecord(&p, info);
  // Bytes 101 and 201 lead the record, followed by major, minor and the low byte of third. Then
  // come the component id, the fixed cluster text, node and server, and the admin port 7001 as 00
  // 00 1B 59.
  Bytes want = Bytes{101, 201, 5, 1, 44} + str("cid") + str("<NO CLUSTER NAME>") + str("node") + str("srv") +
               Bytes{0, 0, 0x1B, 0x59} + kEnd;
  EXPECT_EQ(Bytes(buf.data(), p), want);

  J2EEInitInfo empty;  // missing texts go out as ""
  p = buf.data();
  RecordEncoder::addJ2EEInitRecord(&p, empty);
  // 36 = 5 lead bytes + 2 + (2 + 17 for the cluster text) + 2 + 2 + 4 port bytes + 2 for kEnd.
  EXPECT_EQ(static_cast<size_t>(p - buf.data()), 36u);
  EXPECT_EQ(RecordEncoder::j2eeInitRecordSize(empty), 36u);
}

TEST(WireInit, StandaloneInitRecordLayout) {
  char buf[64];
  char* p = buf;
  RecordEncoder::addStandaloneInitRecord(&p, "c", "s", "n", 1);
  // Bytes 107 and 204 lead, followed by three 1 bytes. Then come the three texts and the last
  // argument as a four-byte int, with no cluster text.
  Bytes want = Bytes{107, 204, 1, 1, 1} + str("c") + str("s") + str("n") + Bytes{0, 0, 0, 1} + kEnd;
  EXPECT_EQ(Bytes(buf, p), want);
}

// A nonzero return marks the name lookup as failed, so gatherJ2EEInitInfo falls back to the server
// name from ProbeMgr.
int failingLookup(char*, int, JNIEnv*) { return 1; }
// Writes a server name into the caller's buffer, bounded by size, and returns 0 for success.
int workingLookup(char* buf, int size, JNIEnv*) {
  snprintf(buf, static_cast<size_t>(size), "%s", "cell/node/server1");
  return 0;
}

// Uses the real ProbeMgr singleton, so the test ends with ProbeMgr::destroy to leave no identity
// or version for later tests.
TEST(WireInit, J2EEInfoComesFromTheProbeManager) {
  ProbeMgr* mgr = ProbeMgr::getInstance();
  ProbeMgr::setIdentityForTest("/tmp", "nodeA", "serverA");
  mgr->setAppServerVersion("6.0.2.1");
  mgr->setComponentId("comp");
  mgr->setAdminServerPort(9060);
  JNIEnv* notUsed = reinterpret_cast<JNIEnv*>(static_cast<uintptr_t>(0x1000));

  J2EEInitInfo info;
  char name[256];
  RecordEncoder::setAppServerNameLookup(&failingLookup);
  RecordEncoder::gatherJ2EEInitInfo(notUsed, &info, name);
  EXPECT_EQ(info.major, 6);
  EXPECT_EQ(info.minor, 0);
  EXPECT_EQ(info.third, 2);
  EXPECT_STREQ(info.componentId, "comp");
  EXPECT_STREQ(info.nodeName, "nodeA");
  EXPECT_STREQ(info.serverName, "serverA");  // the lookup failed
  EXPECT_EQ(info.adminPort, 9060);

  mgr->setAppServerVersion("5.1");
  RecordEncoder::setAppServerNameLookup(&workingLookup);
  // "5.1" has no third part, so third becomes 0. The working lookup replaces the server name with
  // its text.
  RecordEncoder::gatherJ2EEInitInfo(notUsed, &info, name);
  EXPECT_EQ(info.major, 5);
  EXPECT_EQ(info.minor, 1);
  EXPECT_EQ(info.third, 0);
  EXPECT_STREQ(info.serverName, "cell/node/server1");

  // The init packet: init record then J2EE record, no header; all or nothing.
  std::vector<char> buf(256);
  // 20 bytes hold the 17-byte init record but not the J2EE record after it. So nothing is written
  // and 0 is returned, rather than half a packet.
  WireBuffer small(buf.data(), 20);
  EXPECT_EQ(RecordEncoder::writeInitPacket(small, notUsed), 0u);
  EXPECT_EQ(small.size(), 0u);
  WireBuffer out(buf.data(), buf.size());
  size_t n = RecordEncoder::writeInitPacket(out, notUsed);
  // 17 for the init record, 36 for the empty J2EE record, and the lengths of "comp" (4), "nodeA"
  // (5) and "cell/node/server1" (17).
  EXPECT_EQ(n, 17u + 36u + 4 + 5 + 17);
  // Offset 17 is the first byte after the init record, where the J2EE record's lead byte 101
  // starts, since there is no packet header.
  EXPECT_EQ(static_cast<unsigned char>(buf[17]), 101);

  RecordEncoder::setAppServerNameLookup(nullptr);
  ProbeMgr::destroy();
}

}  // namespace
