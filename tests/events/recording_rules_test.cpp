// Request recording without Java strings: nesting rules, SQL levels, correlation
// tokens, heap and lock records, admission, the thread-status natives and the
// process-wide records. Runs with fake JNIEnv values (only null strings are
// passed, which never reach the JNI functions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events/gps_token_utils.h"
#include "events/lock_heap_events.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/system_events.h"
#include "tests/events/recording_support.h"
#include "com_orvela_probe_ProbeUtils.h"
#include "com_orvela_probe_ThreadManager.h"
#include "com_orvela_weblogic_OrvelaJMSHandler.h"
#include "oracle_jdbc_driver_OracleStatement.h"
#include "weblogic_ejb20_internal_BaseEJBObject.h"

using namespace orv;

using rectest::drain;
using rectest::Events;
using rectest::fakeEnv;
using rectest::RecordingTest;
using rectest::SpecialQueue;

namespace {

// Two distinct fake environments, so the registry keeps a separate ThreadData for each; kOther
// acts as a second thread, such as the lock owner in the contention test.
JNIEnv* const kEnv = fakeEnv(0x7f1000001000);
JNIEnv* const kOther = fakeEnv(0x7f1000002000);

// Opens an HTTP request through the native with every Java argument null; in these tests it raises
// servlet depth from 0 to 1 and queues a SERVLET START.
void httpStart(JNIEnv* env) {
  Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(env, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr);
}
// Closes the HTTP request; after httpStart it queues a SERVLET END and brings servlet depth back
// to 0.
void httpFinish(JNIEnv* env) { Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(env, nullptr, nullptr); }

// The depth sits on different subclasses under different field names, so the kind picks the cast;
// kinds without a depth give -1, which then fails the comparison in expectSeen instead of reading
// a wrong field.
int depthOf(const Event& e) {
  switch (e.getClassKind()) {
    case Event::KIND_REQUEST:
    case Event::KIND_GPS:
      return static_cast<const RequestEvent&>(e).servletDepth;
    case Event::KIND_SQL:
      return static_cast<const SQLEvent&>(e).servletDepth;
    case Event::KIND_JMS:
      return static_cast<const JMSEvent&>(e).depth;
    case Event::KIND_JCA:
      return static_cast<const JCAEvent&>(e).depth;
    case Event::KIND_HEAP:
      return static_cast<const HeapEvent&>(e).depth;
    case Event::KIND_LOCK:
    case Event::KIND_LOCK_CONTENTION:
      return static_cast<const LockEvent&>(e).depth;
    default:
      return -1;
  }
}

// One event reduced to the three values the ordering checks compare.
struct Seen {
  Event::EventType type;
  Event::EventSubType sub;
  int depth;
};

// Keeps queue order, so index i of the result matches drained event i.
std::vector<Seen> summarize(const Events& evs) {
  std::vector<Seen> out;
  for (const auto& e : evs) out.push_back({e->getType(), e->getSubType(), depthOf(*e)});
  return out;
}

// The size is asserted first so the per-index loop never reads past either vector; each mismatch
// reports its index.
void expectSeen(const Events& evs, const std::vector<Seen>& want) {
  std::vector<Seen> got = summarize(evs);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << "event " << i;
    EXPECT_EQ(got[i].sub, want[i].sub) << "event " << i;
    EXPECT_EQ(got[i].depth, want[i].depth) << "event " << i;
  }
}

// The token generator's locks are process-wide; they are first used here,
// before any test installs the interface double, so they stay plain mutexes
// instead of monitors of a double that later goes away.
class TokenLocksFirst : public ::testing::Environment {
 public:
  // Runs once before the first test, so the token generator's locks are created while no interface
  // double is installed.
  void SetUp() override { GPSTokenUtils::resetForTest(); }
};
// A namespace-scope initializer registers the environment before gtest runs any test; gtest takes
// ownership of the object.
const ::testing::Environment* const kTokenLocksFirst = ::testing::AddGlobalTestEnvironment(new TokenLocksFirst);

// Going through unsigned char keeps a byte such as 0x80 from sign-extending when shifted. Example:
// bytes 80 00 00 01 give 0x80000001.
uint32_t bigEndian(const jbyte* b) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

// HTTP start, EJB begin, EJB end, HTTP finish with the nested rule on and off.
TEST_F(RecordingTest, NestedRuleDecidesWhatAnInnerOuterRequestRecords) {
  // With the rule on, the EJB pair inside the servlet is suppressed and only counted, so nested
  // depth is 1 after the begin; with it off, the pair records at depth 2 and the counter stays 0.
  struct Case {
    bool rule;
    std::vector<Seen> events;
    int nestedAfterBegin;
  } cases[] = {
      {true, {{Event::SERVLET, Event::START, 1}, {Event::SERVLET, Event::END, 1}}, 1},
      {false,
       {{Event::SERVLET, Event::START, 1},
        {Event::EJB, Event::START, 2},
        {Event::EJB, Event::END, 2},
        {Event::SERVLET, Event::END, 1}},
       0},
  };
  // Each case steps to a new env, so it gets a fresh ThreadData with zero depths and an empty
  // queue instead of the previous case's state.
  uintptr_t envValue = 0x7f2000000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule ? "nested rule on" : "nested rule off");
    setNestedRule(c.rule);
    JNIEnv* env = fakeEnv(envValue += 0x1000);
    ThreadData* td = mgr_->getThreadData(env);
    ASSERT_NE(td, nullptr);
    httpStart(env);
    EventUtils::beginBeanRequest(env, nullptr, nullptr, nullptr, nullptr);
    // Checked between begin and end because after the end the counter is 0 in both cases.
    EXPECT_EQ(td->getNestedRequestDepth(), c.nestedAfterBegin);
    EventUtils::endBeanRequest(env, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(td->getNestedRequestDepth(), 0);
    httpFinish(env);
    EXPECT_EQ(td->getServletDepth(), 0);
    Events evs = drain(td);
    expectSeen(evs, c.events);
    // Every record carries the handle and env of the thread that made it.
    for (const auto& e : evs) {
      EXPECT_EQ(e->getThreadId(), td->getHandle());
      EXPECT_EQ(e->env_, env);
    }
  }
}

TEST_F(RecordingTest, JmsIsRecordedOnlyInsideARequest) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  // Outside any request: nothing, no counter moves.
  EventUtils::beginJMSRequest(kEnv, Event::JMS_SEND, nullptr, nullptr, nullptr);
  EventUtils::endJMSRequest(kEnv, Event::JMS_SEND, nullptr, nullptr, nullptr);
  // Outside a request both calls are ignored, and neither depth moves, so the end does not push
  // anything below zero.
  EXPECT_TRUE(drain(td).empty());
  EXPECT_EQ(td->getServletDepth(), 0);
  EXPECT_EQ(td->getNestedRequestDepth(), 0);

  // Inside a request without the nested rule: a pair at depth 2.
  httpStart(kEnv);
  EventUtils::beginJMSRequest(kEnv, Event::JMS_PUBLISH, nullptr, nullptr, nullptr);
  // With the rule off, the JMS begin raises servlet depth like any inner request, and the end
  // lowers it again.
  EXPECT_EQ(td->getServletDepth(), 2);
  EventUtils::endJMSRequest(kEnv, Event::JMS_PUBLISH, nullptr, nullptr, nullptr);
  EXPECT_EQ(td->getServletDepth(), 1);
  // Inside a request under the nested rule: suppressed and counted.
  setNestedRule(true);
  EventUtils::beginJMSRequest(kEnv, Event::JMS_SEND, nullptr, nullptr, nullptr);
  EXPECT_EQ(td->getNestedRequestDepth(), 1);
  // Under the rule the servlet depth stays at 1; only the nested counter moves.
  EXPECT_EQ(td->getServletDepth(), 1);
  EventUtils::endJMSRequest(kEnv, Event::JMS_SEND, nullptr, nullptr, nullptr);
  EXPECT_EQ(td->getNestedRequestDepth(), 0);
  httpFinish(kEnv);
  // Only the unsuppressed pair appears between the servlet start and end.
  expectSeen(drain(td), {{Event::SERVLET, Event::START, 1},
                         {Event::JMS, Event::START, 2},
                         {Event::JMS, Event::END, 2},
                         {Event::SERVLET, Event::END, 1}});
}

TEST_F(RecordingTest, StatementSqlInsideDataSourceSqlRecordsNothing) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  // The data-source level opens first; the statement-level pair nested inside it records nothing,
  // so these four calls yield one SQL pair.
  EventUtils::beginSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EventUtils::beginJDBCSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EventUtils::endJDBCSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EventUtils::endSQLRequest(kEnv, nullptr, nullptr, nullptr);
  // The matched pair leaves the data-source depth at 0, so the next statement-level call is not
  // hidden.
  EXPECT_EQ(td->getDataSrcSQLDepth(), 0);
  // Outside: the statement level records its own pair (also outside a servlet).
  EventUtils::beginJDBCSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EventUtils::endJDBCSQLRequest(kEnv, nullptr, nullptr, nullptr);
  // An unmatched data-source end does not leave a negative depth that would
  // hide later statements.
  EventUtils::endSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EXPECT_EQ(td->getDataSrcSQLDepth(), 0);
  // Called after the unmatched end; it still records its own SQL START at depth 1.
  Java_oracle_jdbc_driver_OracleStatement_beginSQLRequest(kEnv, nullptr, nullptr, nullptr);
  Events evs = drain(td);
  // In order: the data-source pair, the stand-alone statement pair, the unmatched end (recorded
  // with depth 0) and the statement native's start.
  expectSeen(evs, {{Event::SQL, Event::START, 1},
                   {Event::SQL, Event::END, 1},
                   {Event::SQL, Event::START, 1},
                   {Event::SQL, Event::END, 1},
                   {Event::SQL, Event::END, 0},
                   {Event::SQL, Event::START, 1}});
  // Null texts are stored as "", never as null.
  const SQLEvent& first = static_cast<const SQLEvent&>(*evs[0]);
  // Both pointers are checked first because EXPECT_STREQ on a null would not test the empty-text
  // rule.
  ASSERT_NE(first.sql, nullptr);
  ASSERT_NE(first.data_source_name, nullptr);
  EXPECT_STREQ(first.sql, "");
  EXPECT_STREQ(first.data_source_name, "");
}

TEST_F(RecordingTest, InvokeCreatesTheTokenAndTheOutermostEndReleasesIt) {
  // Clears generator state so the token sequence starts from a known point.
  GPSTokenUtils::resetForTest();
  // Invokes only create tokens once GPS is set up; the assert stops the test if setup fails.
  ASSERT_TRUE(GPSTokenUtils::setUpGps("1"));
  GPSTokenUtils::getToken();  // the next token, 0x80000001, has zero bytes inside
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  ::testing::internal::CaptureStderr();
  // The outermost invoke takes the next token and stores it on the thread; stderr is captured
  // around the invokes and discarded.
  Java_com_orvela_probe_ProbeUtils_startNativeGpsInvokeRequest(kEnv, nullptr);
  ASSERT_NE(td->getGpsToken(), nullptr);
  // The token is held as raw bytes; bigEndian rebuilds the 32-bit value to compare with the
  // generator's.
  uint32_t held = bigEndian(td->getGpsToken());
  EXPECT_EQ(held, 0x80000001u);
  // A nested invoke keeps the token and carries it.
  Java_com_orvela_probe_ProbeUtils_startNativeGpsInvokeRequest(kEnv, nullptr);
  Java_com_orvela_probe_ProbeUtils_endNativeGpsInvokeRequest(kEnv, nullptr);
  // After the inner end the token is still held, because the outer invoke is still open.
  ASSERT_NE(td->getGpsToken(), nullptr);
  // The outermost end releases the token, which the next check confirms as null.
  Java_com_orvela_probe_ProbeUtils_endNativeGpsInvokeRequest(kEnv, nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(td->getGpsToken(), nullptr);
  EXPECT_EQ(td->getServletDepth(), 0);
  Events evs = drain(td);
  // The invokes nest like requests: START at depths 1 and 2, then ENDs in reverse.
  expectSeen(evs, {{Event::GPS, Event::START, 1},
                   {Event::GPS, Event::START, 2},
                   {Event::GPS, Event::END, 2},
                   {Event::GPS, Event::END, 1}});
  // The inner invoke records the same token as the outer one.
  EXPECT_EQ(static_cast<const GPSEvent&>(*evs[0]).token, 0x80000001u);
  EXPECT_EQ(static_cast<const GPSEvent&>(*evs[1]).token, 0x80000001u);
  // The wire carries all four token bytes, zeros included.
  Events first;
  // Moves the first event into its own list; evs[0] is not used afterward.
  first.push_back(std::move(evs[0]));
  // The round trip through the wire format makes the check see what a reader of the stream
  // receives.
  auto recs = rectest::encodeAndDecode(first);
  ASSERT_EQ(recs.size(), 1u);
  // The expected string is built with an explicit length of 4, since a plain literal would stop at
  // the first zero byte.
  EXPECT_EQ(recs[0].getBytes("token"), std::string("\x80\x00\x00\x01", 4));
  // Resets again so later tests do not inherit this GPS setup.
  GPSTokenUtils::resetForTest();
}

TEST_F(RecordingTest, HeapBeginCarriesLineZeroAndTheJavaMethodId) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  EventUtils::beginHeapAllocation(kEnv, 5, 77, nullptr);  // outside a request: nothing
  EXPECT_TRUE(drain(td).empty());
  httpStart(kEnv);
  EventUtils::beginHeapAllocation(kEnv, -2, 77, nullptr);
  EventUtils::endHeapAllocation(kEnv, -2, 77, nullptr);
  Events evs = drain(td);
  expectSeen(evs, {{Event::SERVLET, Event::START, 1}, {Event::HEAP, Event::START, 2}, {Event::HEAP, Event::END, 2}});
  const HeapEvent& h = static_cast<const HeapEvent&>(*evs[1]);
  EXPECT_EQ(h.line_number, 0);
  // A jint of -2 is 0xFFFFFFFE as 32 unsigned bits.
  EXPECT_EQ(wireId(h.method_id), 0xFFFFFFFEu);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.method_id), uintptr_t{0xFFFFFFFEu});  // zero-extended, not sign-extended
  // The heap pair leaves depth at the servlet's 1; no finish is called.
  EXPECT_EQ(td->getServletDepth(), 1);
}

TEST_F(RecordingTest, LockContentionOwnerIsResolvedByHandle) {
  ThreadData* self = mgr_->getThreadData(kEnv);
  ThreadData* owner = mgr_->getThreadData(kOther);
  ASSERT_NE(self, nullptr);
  ASSERT_NE(owner, nullptr);
  // Both threads are put inside a request at depth 1, and their SERVLET STARTs are drained so only
  // contention records remain.
  httpStart(kEnv);
  httpStart(kOther);
  drain(self);
  drain(owner);
  // Counted so the end of the loop can show that no entry was made for any owner handle.
  int threadsBefore = mgr_->getThreadCount();

  // onBehalf says the records land on the owner's queue instead of the caller's; cpuZero says the
  // unknown-owner path records CPU time 0.
  struct Case {
    const char* what;
    jint ownerHandle;
    bool onBehalf;
    bool cpuZero;
  } cases[] = {
      {"owner 0: own record", 0, false, false},
      {"own handle", self->getHandle(), false, false},
      {"unknown owner: own record with CPU 0", 0x7ffffff0, false, true},
      {"negative owner: own record with CPU 0", -5, false, true},
      {"another thread: on its behalf", owner->getHandle(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Method id 11 and owning method id 12, as the checks below read them back; the owner handle
    // is the last argument.
    EventUtils::beginLockContention(kEnv, 11, nullptr, 1, nullptr, nullptr, 12, c.ownerHandle);
    EventUtils::endLockContention(kEnv, 11, nullptr, 1, nullptr, nullptr, 12, c.ownerHandle);
    // The records land on one queue only; the other must stay empty.
    ThreadData* target = c.onBehalf ? owner : self;
    Events evs = drain(target);
    EXPECT_TRUE(drain(c.onBehalf ? self : owner).empty());
    expectSeen(evs, {{Event::LOCK_CONTENTION, Event::START, 2}, {Event::LOCK_CONTENTION, Event::END, 2}});
    EXPECT_EQ(target->getServletDepth(), 1);
    for (const auto& e : evs) {
      EXPECT_EQ(e->getThreadId(), target->getHandle());
      // env_ is the target thread's, so a record made for the owner carries the owner's env, not
      // the caller's.
      EXPECT_EQ(e->env_, target->getThreadId());
      if (c.cpuZero || c.onBehalf) {
        // Unknown owner: CPU 0. On behalf of a thread that never recorded a
        // contention itself: its stored CPU time, 0.
        EXPECT_EQ(e->cpuTime_, 0);
      } else {
        // The caller's own record carries the CPU time stored on its ThreadData.
        EXPECT_EQ(self->getCpuTime(), evs.back()->cpuTime_);
      }
    }
    // Guarded because a failed expectation above does not stop the loop, and evs may be empty.
    if (!evs.empty()) {
      const LockContentionEvent& lc = static_cast<const LockContentionEvent&>(*evs[0]);
      EXPECT_EQ(wireId(lc.method_id), 11u);
      EXPECT_EQ(wireId(lc.owning_method_id), 12u);
    }
  }
  EXPECT_EQ(mgr_->getThreadCount(), threadsBefore);  // no entry was created for an owner id

  // An owner that has ended is treated as unknown.
  int32_t ownerHandle = owner->getHandle();
  // The owner's entry still exists but is marked ended, so resolution must reject it rather than
  // just fail to find it.
  owner->resetOnThreadEnd();
  // Only a begin is needed; the single record lands on the caller with CPU 0.
  EventUtils::beginLockContention(kEnv, 11, nullptr, 1, nullptr, nullptr, 12, ownerHandle);
  Events evs = drain(self);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->getThreadId(), self->getHandle());
  EXPECT_EQ(evs[0]->cpuTime_, 0);
  EXPECT_TRUE(mgr_->deleteThreadData(owner));  // as its event agent does once drained
}

TEST_F(RecordingTest, AdmissionRefusalRecordsNothing) {
  using Call = void (*)(JNIEnv*);
  // Each native is wrapped to take only the env, so one loop can call all nine.
  const Call natives[] = {
      [](JNIEnv* e) { httpStart(e); },
      [](JNIEnv* e) { httpFinish(e); },
      [](JNIEnv* e) { Java_com_orvela_probe_ThreadManager_errorNativeHttpRequest(e, nullptr, nullptr, nullptr, nullptr); },
      [](JNIEnv* e) { Java_com_orvela_probe_ThreadManager_issueTraceRequest(e, nullptr); },
      [](JNIEnv* e) { Java_com_orvela_probe_ProbeUtils_beginNativeSQLRequest(e, nullptr, nullptr, nullptr); },
      [](JNIEnv* e) { Java_com_orvela_probe_ProbeUtils_beginNativeJCARequest(e, nullptr, nullptr); },
      [](JNIEnv* e) { Java_com_orvela_probe_ProbeUtils_startNativeGpsInvokeRequest(e, nullptr); },
      [](JNIEnv* e) { Java_oracle_jdbc_driver_OracleStatement_beginSQLRequest(e, nullptr, nullptr, nullptr); },
      [](JNIEnv* e) {
        Java_weblogic_ejb20_internal_BaseEJBObject_startBeanRequest(e, nullptr, nullptr, nullptr, nullptr);
      },
  };
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  td->setServletDepth(1);  // inner kinds would record too

  // Probe disabled.
  ProbeMgr::setProbeDisabledForTest(true);
  // With the probe disabled every call is refused: no record, and the preset depth of 1 is
  // untouched.
  for (Call c : natives) c(kEnv);
  EXPECT_TRUE(drain(td).empty());
  EXPECT_EQ(td->getServletDepth(), 1);
  ProbeMgr::setProbeDisabledForTest(false);

  // Memory limit reached: only the monitor's own drop marker is queued.
  MemoryMonitor* mon = MemoryMonitor::getInstance();
  // start followed by a limit check with a usage of 1<<40 puts the monitor past its limit; the
  // assert confirms this before anything relies on it.
  mon->start();
  mon->checkForULimit(uint64_t{1} << 40);
  ASSERT_TRUE(MemoryMonitor::isULimitReached());
  for (Call c : natives) c(kEnv);
  Events evs = drain(td);
  // The one event is the monitor's own DROPPED marker; none of the nine natives adds one or
  // changes the depth.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->getType(), Event::DROPPED);
  EXPECT_EQ(td->getServletDepth(), 1);
  mon->start();  // back to admission
  // Destroys the monitor instance once admission is restored.
  MemoryMonitor::destroy();
}

TEST_F(RecordingTest, FinishAtDepthZeroRecordsEndWithDepthOne) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  // A finish with no start leaves the depth at 0 rather than -1, yet still queues an END, which is
  // recorded with depth 1.
  httpFinish(kEnv);
  EXPECT_EQ(td->getServletDepth(), 0);
  expectSeen(drain(td), {{Event::SERVLET, Event::END, 1}});
}

TEST_F(RecordingTest, JmsActionMappingDiffersBetweenTheTwoEntryPoints) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  // Depth 1 makes the JMS begins record; it is reset after each case because only begins are
  // called, and each raises it.
  td->setServletDepth(1);
  struct Case {
    bool probeHook;
    jint given;
    jint recorded;
  } cases[] = {
      {true, 7, Event::JMS_SEND},       {true, 1, Event::JMS_RECEIVE},   {true, 2, Event::JMS_BROWSE},
      {true, 3, Event::JMS_SEND},       {true, 4, Event::JMS_PUBLISH},   {false, 7, Event::JMS_RECEIVE},
      {false, 0, Event::JMS_RECEIVE},   {false, 3, Event::JMS_SEND},     {false, 4, Event::JMS_PUBLISH},
  };
  // The two entry points map codes differently: given 7 is recorded as JMS_SEND through the probe
  // hook but JMS_RECEIVE through the handler, while 3 and 4 agree.
  for (const Case& c : cases) {
    // The action is the third argument for the probe hook and the last for the handler.
    if (c.probeHook)
      Java_com_orvela_probe_ProbeUtils_beginNativeJMSRequest(kEnv, nullptr, c.given, nullptr, nullptr, nullptr);
    else
      Java_com_orvela_weblogic_OrvelaJMSHandler_beginJMSRequest(kEnv, nullptr, nullptr, nullptr, nullptr, c.given);
    Events evs = drain(td);
    ASSERT_EQ(evs.size(), 1u);
    // The stream output names the entry point and code of a failing case.
    EXPECT_EQ(static_cast<const JMSEvent&>(*evs[0]).action, c.recorded) << c.probeHook << " " << c.given;
    td->setServletDepth(1);
  }
}

TEST_F(RecordingTest, StatusNativesResolveHandlesAndNeverCreate) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  jint h = td->getHandle();
  int count = mgr_->getThreadCount();

  // Unknown ids: -1, nothing changes, nothing is created.
  for (jint unknown : {0, -1, h + 1000, 0x7fffffff}) {
    // For an unknown id, get returns -1 and set does nothing; 32768 is the value that suspends a
    // known thread in the cases below.
    EXPECT_EQ(Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(kEnv, nullptr, unknown), -1) << unknown;
    Java_com_orvela_probe_ThreadManager_setThreadStatus(kEnv, nullptr, unknown, 32768);
  }
  // The unchanged count shows that neither native registered a thread for an id.
  EXPECT_EQ(mgr_->getThreadCount(), count);
  EXPECT_FALSE(td->isSuspended());

  // The VM is asked with the thread's own env (the double answers per env).
  struct Case {
    jint vmStatus;
    jint setStatus;  // 0: none
    jint expected;
  } cases[] = {
      {JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED, 0, 0x4000 + 1},
      {JVMPI_THREAD_MONITOR_WAIT, 0, 2},
      {JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_SUSPENDED, 0, 0x8000 + 3},
      {JVMPI_THREAD_RUNNABLE, 32768, 0x8000 + 1},
      {JVMPI_THREAD_RUNNABLE, 8192, 1},
      {9, 0, 0},
      {JVMPI_THREAD_RUNNABLE, 4, 4},
  };
  // Traced from the table: runnable gives 1, monitor wait 2, condvar wait 3 and an unmapped VM
  // value 0; interrupted adds 0x4000, and suspended (from the VM or from set 32768) adds 0x8000
  // until set 8192 clears it.
  for (const Case& c : cases) {
    FakeJvmpi::scriptThreadStatus(kEnv, c.vmStatus);
    // The set comes before the read so each case sees its own change on top of the scripted VM
    // answer.
    if (c.setStatus != 0) Java_com_orvela_probe_ThreadManager_setThreadStatus(kEnv, nullptr, h, c.setStatus);
    EXPECT_EQ(Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(kEnv, nullptr, h), c.expected)
        << c.vmStatus << "/" << c.setStatus;
  }
  // After the last case, set 4, the thread is cancelled; the earlier 8192 left it not suspended.
  EXPECT_TRUE(td->isCancelled());
  EXPECT_FALSE(td->isSuspended());

  // No profiler interface: -1.
  FakeJvmpi::uninstall();
  // Without the profiler interface even a known handle returns -1.
  EXPECT_EQ(Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(kEnv, nullptr, h), -1);
  // Reinstalled so later tests find the interface in place.
  FakeJvmpi::install();
}

TEST_F(RecordingTest, EndedThreadReportsFourAndIgnoresStatusChanges) {
  ThreadData* td = mgr_->getThreadData(kOther);
  ASSERT_NE(td, nullptr);
  jint h = td->getHandle();
  // Marked ended but still registered, so its handle still resolves.
  td->resetOnThreadEnd();
  // The call comes from a different env with the ended thread's handle; the change is ignored.
  Java_com_orvela_probe_ThreadManager_setThreadStatus(kEnv, nullptr, h, 32768);
  EXPECT_FALSE(td->isSuspended());
  // An ended thread reports 4 whatever the VM would say.
  EXPECT_EQ(Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(kEnv, nullptr, h), 4);
  EXPECT_TRUE(mgr_->deleteThreadData(td));  // as its event agent does once drained
  // Once the entry is deleted the handle no longer resolves, so the result becomes -1.
  EXPECT_EQ(Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(kEnv, nullptr, h), -1);
}

TEST_F(RecordingTest, GetEnvReturnsTheCallersHandle) {
  // getEnv registers the caller if needed; getThreadDataIfPresent then confirms the entry exists
  // without making one.
  jint h = Java_com_orvela_probe_ThreadManager_getEnv(kEnv, nullptr);
  ThreadData* td = mgr_->getThreadDataIfPresent(kEnv);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(h, td->getHandle());
  EXPECT_GT(h, 0);
  // The handle resolves back to the same entry, so handles and entries map one to one here.
  EXPECT_EQ(mgr_->resolveHandle(h), td);
}

TEST_F(RecordingTest, ProcessWideRecordsGoToTheSpecialQueue) {
  ThreadData* td = mgr_->getThreadData(kEnv);
  ASSERT_NE(td, nullptr);
  // GC records go to the shared special queue, not the calling thread's queue.
  EventUtils::appendGCStartEvent(kEnv);
  EventUtils::appendGCEndEvent(kEnv, 10, 20, 30);
  EventUtils::appendGCStartEvent(kOther);  // a thread the registry does not know: no entry made
  EXPECT_EQ(mgr_->getThreadDataIfPresent(kOther), nullptr);
  EXPECT_TRUE(drain(td).empty());
  // The three GC records come out in call order.
  Events evs = SpecialQueue::drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->getType(), Event::GC);
  EXPECT_EQ(evs[0]->getThreadId(), td->getHandle());
  const GCEvent& end = static_cast<const GCEvent&>(*evs[1]);
  EXPECT_EQ(end.getSubType(), Event::END);
  EXPECT_EQ(end.used_objects, 10);
  EXPECT_EQ(end.used_object_space, 20);
  EXPECT_EQ(end.total_object_space, 30);
  EXPECT_NE(end.timeSec_, 0u);
  // The record from the unregistered thread carries thread id 0.
  EXPECT_EQ(evs[2]->getThreadId(), 0);

  // Sampling rates: four ints, on the caller's own queue.
  const jint rates[4] = {1, 2, 3, 4};
  // The last argument is stored as useDefault; sampling records go to the caller's own queue.
  EventUtils::appendSamplingRateEvent(kEnv, rates, 1);
  Events own = drain(td);
  ASSERT_EQ(own.size(), 1u);
  const SamplingEvent& s = static_cast<const SamplingEvent&>(*own[0]);
  EXPECT_EQ(s.probeLevels[0], 1);
  EXPECT_EQ(s.probeLevels[3], 4);
  EXPECT_EQ(s.useDefault, 1);
  EXPECT_EQ(s.getThreadId(), td->getHandle());
}

TEST_F(RecordingTest, WithoutThreadDataNothingIsQueuedAndNothingLeaks) {
  // The event agents are not ready: the registry makes no entry and every
  // record is discarded (the ASan run checks the events are freed).
  installThreadDataSink(nullptr, nullptr);
  httpStart(kEnv);
  EventUtils::beginJMSRequest(kEnv, Event::JMS_SEND, nullptr, nullptr, nullptr);
  EventUtils::beginSQLRequest(kEnv, nullptr, nullptr, nullptr);
  EventUtils::beginLockContention(kEnv, 1, nullptr, 0, nullptr, nullptr, 2, 12345);
  EventUtils::appendExceptionEvent(kEnv, nullptr, nullptr, nullptr, nullptr);
  // No entry was made for the env along any of the paths.
  EXPECT_EQ(mgr_->getThreadCount(), 0);
}

// Every inner request kind inside a request: a start and an end of its own type,
// the depth raised and lowered around them; under the nested rule the JMS, JCA
// and JNDI kinds are suppressed and counted, Mail and MQ still recorded.
TEST_F(RecordingTest, EveryInnerKindRecordsItsPairAndFollowsItsNestingRule) {
  // nestedKind marks the kinds the nested rule suppresses; begin and end are plain function
  // pointers, so the lambdas must not capture.
  struct Kind {
    const char* what;
    Event::EventType type;
    bool nestedKind;
    void (*begin)(JNIEnv*);
    void (*end)(JNIEnv*);
    int action;  // -1: the kind carries none
  } kinds[] = {
      {"jms", Event::JMS, true,
       [](JNIEnv* env) { EventUtils::beginJMSRequest(env, Event::JMS_PUBLISH, nullptr, nullptr, nullptr); },
       [](JNIEnv* env) { EventUtils::endJMSRequest(env, Event::JMS_PUBLISH, nullptr, nullptr, nullptr); },
       Event::JMS_PUBLISH},
      {"jca", Event::JCA, true, [](JNIEnv* env) { EventUtils::beginJCARequest(env, nullptr); },
       [](JNIEnv* env) { EventUtils::endJCARequest(env, nullptr); }, -1},
      {"jndi", Event::JNDI, true, [](JNIEnv* env) { EventUtils::beginJNDIRequest(env, nullptr, nullptr); },
       [](JNIEnv* env) { EventUtils::endJNDIRequest(env, nullptr, nullptr); }, -1},
      {"mail", Event::MAIL, false, [](JNIEnv* env) { EventUtils::beginJavaMailRequest(env, nullptr, nullptr); },
       [](JNIEnv* env) { EventUtils::endJavaMailRequest(env, nullptr, nullptr); }, -1},
      {"mq", Event::MQ, false, [](JNIEnv* env) { EventUtils::beginMQRequest(env, nullptr, nullptr, MQ_PUT); },
       [](JNIEnv* env) { EventUtils::endMQRequest(env, nullptr, nullptr, MQ_PUT); }, MQ_PUT},
  };
  // Each kind and rule pair gets a fresh env, and with it a fresh thread with empty state.
  uintptr_t envValue = 0x7f3000000000;
  for (const Kind& k : kinds) {
    for (bool rule : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (rule ? " nested rule on" : " nested rule off"));
      setNestedRule(rule);
      JNIEnv* env = fakeEnv(envValue += 0x1000);
      ThreadData* td = mgr_->getThreadData(env);
      ASSERT_NE(td, nullptr);
      httpStart(env);
      k.begin(env);
      // Only JMS, JCA and JNDI are suppressed, and only with the rule on. Example: jms with the
      // rule on gives depth 1 and nested 1; mail with the rule on gives depth 2 and nested 0.
      bool suppressed = rule && k.nestedKind;
      EXPECT_EQ(td->getServletDepth(), suppressed ? 1 : 2);
      EXPECT_EQ(td->getNestedRequestDepth(), suppressed ? 1 : 0);
      k.end(env);
      EXPECT_EQ(td->getServletDepth(), 1);
      EXPECT_EQ(td->getNestedRequestDepth(), 0);
      httpFinish(env);
      Events evs = drain(td);
      std::vector<Seen> got = summarize(evs);
      // Only type and subtype are compared here; depths are checked through the counters above.
      std::vector<std::pair<Event::EventType, Event::EventSubType>> want = {{Event::SERVLET, Event::START}};
      if (!suppressed) {
        want.push_back({k.type, Event::START});
        want.push_back({k.type, Event::END});
      }
      want.push_back({Event::SERVLET, Event::END});
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].first) << "event " << i;
        EXPECT_EQ(got[i].sub, want[i].second) << "event " << i;
      }
      // Only JMS and MQ carry an action, and the cast is chosen by type.
      if (!suppressed && k.action >= 0) {
        for (size_t i = 1; i <= 2; ++i) {
          // evs[1] and evs[2] are the inner start and end, right after the servlet start at
          // evs[0].
          int action = k.type == Event::JMS ? static_cast<const JMSEvent&>(*evs[i]).action
                                            : static_cast<const MQEvent&>(*evs[i]).action;
          EXPECT_EQ(action, k.action) << "event " << i;
        }
      }
      if (!suppressed) {
        for (size_t i = 1; i <= 2; ++i) {
          EXPECT_EQ(evs[i]->getThreadId(), td->getHandle());
          // Each inner record is stamped with its thread's handle and a nonzero time.
          EXPECT_NE(evs[i]->timeSec_, 0u);
        }
      }
    }
  }
}
