// The request-recording natives called from Java with real strings and arrays:
// binding of every declaration, text bounds, the HTTP cancel rule, MQI and GPS-MQ
// array checks, correlation tokens, thread lookup by name, and a table-driven
// round trip of each recorded event through the thread queue, the wire encoder
// and the publish receiver's parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "instrument/method_level_natives.h"
#include "events/wire_buffer.h"
#include "tests/events/recording_support.h"
#include "tests/support/jni_harness.h"

using namespace orv;

using orv::receiver::Record;
using rectest::drain;
using rectest::Events;
using rectest::RecordingTest;

namespace {

// Calls a static void method of `cls` with the given descriptor.
template <typename... A>
void callStatic(const char* cls, const char* name, const char* sig, A... args) {
  JNIEnv* e = jnitest::env();
  jclass c = jnitest::findClass(e, cls);
  // A fatal assertion here returns only from this helper, so the calling test goes on after a
  // failed lookup; the failure is still recorded against the test.
  ASSERT_NE(c, nullptr) << cls;
  jmethodID m = e->GetStaticMethodID(c, name, sig);
  ASSERT_NE(m, nullptr) << cls << "." << name << sig;
  e->CallStaticVoidMethod(c, m, args...);
  // Any Java exception left pending by the native, such as UnsatisfiedLinkError from an unbound
  // declaration, is reported here rather than carried into the next JNI call.
  jnitest::checkNoException(e);
  // Each call creates one class reference, so releasing it here keeps a long table-driven loop
  // from piling up local references.
  e->DeleteLocalRef(c);
}

// Works like callStatic but returns the int result. It signals a missing class or method with -999
// because fatal assertions can only be used in functions returning void.
template <typename... A>
jint callStaticInt(const char* cls, const char* name, const char* sig, A... args) {
  JNIEnv* e = jnitest::env();
  jclass c = jnitest::findClass(e, cls);
  if (c == nullptr) return -999;
  jmethodID m = e->GetStaticMethodID(c, name, sig);
  // A failed GetStaticMethodID leaves NoSuchMethodError pending, so it is handed to
  // checkNoException before returning the sentinel.
  if (m == nullptr) {
    jnitest::checkNoException(e);
    return -999;
  }
  jint r = e->CallStaticIntMethod(c, m, args...);
  jnitest::checkNoException(e);
  e->DeleteLocalRef(c);
  return r;
}

// Calls the no-argument getNativeGpsToken of cls and copies the Java byte array into a vector. A
// null array comes back as an empty vector, which no expected token in the tests equals.
std::vector<unsigned char> callToken(const char* cls) {
  JNIEnv* e = jnitest::env();
  jclass c = jnitest::findClass(e, cls);
  jmethodID m = e->GetStaticMethodID(c, "getNativeGpsToken", "()[B");
  // EXPECT rather than ASSERT because this helper returns a value; the early return below keeps
  // the null method from being called.
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  jbyteArray a = static_cast<jbyteArray>(e->CallStaticObjectMethod(c, m));
  jnitest::checkNoException(e);
  std::vector<unsigned char> out;
  if (a != nullptr) {
    jsize n = e->GetArrayLength(a);
    out.resize(static_cast<size_t>(n));
    // jbyte is signed and unsigned char is not, but both are one byte, so the region is copied bit
    // for bit into the vector's storage.
    e->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(out.data()));
    e->DeleteLocalRef(a);
  }
  e->DeleteLocalRef(c);
  return out;
}

// Local references that live until the end of a test.
class Strings {
 public:
  // Releases every string and array handed out by this holder, in the order they were made. The
  // fixture owns one, so they live until the test's fixture is destroyed.
  ~Strings() {
    JNIEnv* e = jnitest::env();
    for (jobject o : refs_) e->DeleteLocalRef(o);
  }
  // NewStringUTF reads modified UTF-8. The two-byte sequences the tests use are the same in
  // standard UTF-8, so the Java string holds the intended characters.
  jstring operator()(const std::string& s) {
    jstring j = jnitest::env()->NewStringUTF(s.c_str());
    refs_.push_back(j);
    return j;
  }
  // Registers any local reference, such as a new primitive array, for release at destruction and
  // passes it back with its own type, so creation and registration fit in one expression.
  template <class A>
  A keep(A a) {
    refs_.push_back(a);
    return a;
  }

 private:
  std::vector<jobject> refs_;
};

// Gives each test the ThreadData of the test's own thread. The natives called from this thread
// record into that same object, which drain then empties.
class RecordingJniTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    env_ = jnitest::env();
    // Looked up through the same JNIEnv the natives receive, so td_ is the queue their events land
    // in.
    td_ = mgr_->getThreadData(env_);
    ASSERT_NE(td_, nullptr);
  }
  void TearDown() override {
    // Destroys the monitor before the base teardown so that limits and a started state set by
    // startMonitor do not carry into the next test.
    MemoryMonitor::destroy();
    RecordingTest::TearDown();
  }
  // A started monitor with the given URL and SQL limits.
  static void startMonitor(const char* urlLimit, const char* sqlLimit) {
    // The limits are set as properties before start, so the monitor is expected to read them when
    // it starts. For example, a URL limit of 300 yields texts of at most 299 bytes in the tests
    // below.
    PropertyMgr* p = PropertyMgr::getInstance();
    p->putProperty("internal.url.limit", urlLimit);
    p->putProperty("internal.sql.limit", sqlLimit);
    MemoryMonitor::getInstance()->start();
  }

  // JNIEnv of the test thread, used for direct native calls and array creation.
  JNIEnv* env_ = nullptr;
  // Queue and per-thread state of the test thread. It is replaced when a test recreates the thread
  // manager.
  ThreadData* td_ = nullptr;
  // Holds every Java string and array a test creates until the test ends.
  Strings str_;
};

}  // namespace

// Every native of this area resolves from its Java declaration.
TEST_F(RecordingJniTest, EveryDeclarationBindsToAnExport) {
  // One Java static method: its class in slash form, its name and its JNI signature.
  struct Decl {
    const char* cls;
    const char* name;
    const char* sig;
  } decls[] = {
      {"com/orvela/probe/ProbeUtils", "beginNativeSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "beginNativeJCARequest", "(Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeJCARequest", "(Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "beginNativeJMSRequest",
       "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeJMSRequest",
       "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "beginNativeMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "beginNativeJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "beginNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I)V"},
      {"com/orvela/probe/ProbeUtils", "endNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I[BZ)V"},
      {"com/orvela/probe/ProbeUtils", "nativeSendException",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "sendNativeCTGRecord",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;JIJ)V"},
      {"com/orvela/probe/ProbeUtils", "sendNativeMQIRecord", "(Ljava/lang/String;Ljava/lang/String;J[B[I[JI)V"},
      {"com/orvela/probe/ProbeUtils", "startNativeGpsInvokeRequest", "()V"},
      {"com/orvela/probe/ProbeUtils", "endNativeGpsInvokeRequest", "()V"},
      {"com/orvela/probe/ProbeUtils", "startNativeGpsReceiveRequest", "(Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "completeNativeGpsReceiveRequest", "(Ljava/lang/String;)V"},
      {"com/orvela/probe/ProbeUtils", "getNativeGpsToken", "()[B"},
      {"com/orvela/command/CommandAgent", "startNativeGpsInvokeRequest", "()V"},
      {"com/orvela/command/CommandAgent", "endNativeGpsInvokeRequest", "()V"},
      {"com/orvela/command/CommandAgent", "startNativeGpsReceiveRequest", "(Ljava/lang/String;)V"},
      {"com/orvela/command/CommandAgent", "completeNativeGpsReceiveRequest", "(Ljava/lang/String;)V"},
      {"com/orvela/command/CommandAgent", "getNativeGpsToken", "()[B"},
      {"com/orvela/command/CommandAgent", "getThreadId", "(Ljava/lang/String;Ljava/lang/String;)I"},
      {"com/orvela/probe/ThreadManager", "startNativeHttpRequest",
       "(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ThreadManager", "errorNativeHttpRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/probe/ThreadManager", "finishNativeHttpRequest", "(Ljava/lang/String;)V"},
      {"com/orvela/probe/ThreadManager", "issueTraceRequest", "()V"},
      {"com/orvela/probe/ThreadManager", "getEnv", "()I"},
      {"com/orvela/probe/ThreadManager", "getNativeThreadStatus", "(I)I"},
      {"com/orvela/probe/ThreadManager", "setThreadStatus", "(II)V"},
      {"com/orvela/probe/ProbeController", "setupGps", "(Ljava/lang/String;)V"},
      {"oracle/jdbc/driver/OracleStatement", "beginSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"oracle/jdbc/driver/OracleStatement", "endSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/wl61/oci/OrvelaStatement", "beginSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/wl61/oci/OrvelaStatement", "endSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/jdbc/OrvelaStatement", "beginSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/jdbc/OrvelaStatement", "endSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaJDBCHandler", "beginJDBCRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaJDBCHandler", "endJDBCRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"weblogic/ejb20/internal/BaseEJBObject", "startBeanRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"weblogic/ejb20/internal/BaseEJBObject", "finishBeanRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaMailHandler", "beginMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaMailHandler", "endMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaJNDIHandler", "beginJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaJNDIHandler", "endJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V"},
      {"com/orvela/weblogic/OrvelaJMSHandler", "beginJMSRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V"},
      {"com/orvela/weblogic/OrvelaJMSHandler", "endJMSRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V"},
  };
  // With the probe disabled every recording native returns at once; the call
  // itself proves the binding (an unbound native throws UnsatisfiedLinkError).
  ProbeMgr::setProbeDisabledForTest(true);
  // The probe is disabled for the whole loop. A class or method that cannot be found stops the
  // test at once, before the probe is re-enabled.
  JNIEnv* e = env_;
  for (const Decl& d : decls) {
    SCOPED_TRACE(std::string(d.cls) + "." + d.name);
    jclass c = jnitest::findClass(e, d.cls);
    ASSERT_NE(c, nullptr);
    jmethodID m = e->GetStaticMethodID(c, d.name, d.sig);
    ASSERT_NE(m, nullptr);
    std::string sig = d.sig;
    // Only these four signature shapes are actually called, with null strings as arguments. For
    // every other row the loop checks only that the declaration exists with that signature.
    if (sig == "()V") {
      e->CallStaticVoidMethod(c, m);
    } else if (sig == "(Ljava/lang/String;)V") {
      e->CallStaticVoidMethod(c, m, static_cast<jstring>(nullptr));
    } else if (sig == "(Ljava/lang/String;Ljava/lang/String;)V") {
      e->CallStaticVoidMethod(c, m, static_cast<jstring>(nullptr), static_cast<jstring>(nullptr));
    } else if (sig == "()[B") {
      jobject r = e->CallStaticObjectMethod(c, m);
      // A returned array is released at once, because nothing in the test reads it.
      if (r != nullptr) e->DeleteLocalRef(r);
    }
    jnitest::checkNoException(e);
    e->DeleteLocalRef(c);
  }
  // Re-enabled before draining, so the empty queue shows that the calls made while disabled queued
  // nothing.
  ProbeMgr::setProbeDisabledForTest(false);
  EXPECT_TRUE(drain(td_).empty());
}

// At the memory limit a recording native records nothing and counts the event
// it would have recorded as dropped for the thread, in the counter of its kind
// (or as one without a counter); so its drop summary can report it.
TEST_F(RecordingJniTest, NativesRefusedAtTheMemoryLimitCountTheirEventByKind) {
  // One refused call and the drop counter it must raise. The last rows have no class and are
  // dispatched on their kind to the method-event and lock-event natives.
  struct Case {
    const char* cls;  // null: a native called directly (below)
    const char* name;
    const char* sig;
    DropKind kind;
  } cases[] = {
      {"com/orvela/probe/ProbeUtils", "beginNativeSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::SqlStart},
      {"com/orvela/probe/ProbeUtils", "endNativeSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::SqlEnd},
      {"com/orvela/probe/ProbeUtils", "beginNativeJCARequest", "(Ljava/lang/String;)V", DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeJCARequest", "(Ljava/lang/String;)V", DropKind::ReqEnd},
      {"com/orvela/probe/ProbeUtils", "beginNativeJMSRequest",
       "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeJMSRequest",
       "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqEnd},
      {"com/orvela/probe/ProbeUtils", "beginNativeMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeMailRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::ReqEnd},
      {"com/orvela/probe/ProbeUtils", "beginNativeJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeJNDIRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::ReqEnd},
      {"com/orvela/probe/ProbeUtils", "beginNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I)V",
       DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I[BZ)V",
       DropKind::ReqEnd},
      {"com/orvela/probe/ProbeUtils", "nativeSendException",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::Other},
      {"com/orvela/probe/ProbeUtils", "startNativeGpsInvokeRequest", "()V", DropKind::ReqStart},
      {"com/orvela/probe/ProbeUtils", "endNativeGpsInvokeRequest", "()V", DropKind::ReqEnd},
      {"com/orvela/command/CommandAgent", "startNativeGpsReceiveRequest", "(Ljava/lang/String;)V", DropKind::Other},
      {"com/orvela/probe/ThreadManager", "startNativeHttpRequest",
       "(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::ReqStart},
      {"com/orvela/probe/ThreadManager", "errorNativeHttpRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::Other},
      {"com/orvela/probe/ThreadManager", "finishNativeHttpRequest", "(Ljava/lang/String;)V", DropKind::ReqEnd},
      {"com/orvela/probe/ThreadManager", "beginNativeEJBRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqStart},
      {"com/orvela/probe/ThreadManager", "endNativeEJBRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqEnd},
      {"oracle/jdbc/driver/OracleStatement", "beginSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::SqlStart},
      {"com/orvela/weblogic/OrvelaJDBCHandler", "endJDBCRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
       DropKind::SqlEnd},
      {"weblogic/ejb20/internal/BaseEJBObject", "startBeanRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqStart},
      {"weblogic/ejb20/internal/BaseEJBObject", "finishBeanRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", DropKind::ReqEnd},
      {"com/orvela/weblogic/OrvelaJMSHandler", "endJMSRequest",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V", DropKind::ReqEnd},
      {nullptr, "method entry", "", DropKind::MethStart},
      {nullptr, "method exit", "", DropKind::MethEnd},
      {nullptr, "lock contention end", "", DropKind::ReqEnd},
  };
  // Any started monitor will do here; the limits chosen do not matter because nothing gets far
  // enough to be cut.
  startMonitor("1000", "5000");
  // Reports a usage of 1 << 40 bytes (1 TiB), far above any setting here, and requires the monitor
  // to answer true, so every native below runs refused.
  ASSERT_TRUE(MemoryMonitor::getInstance()->checkForULimit(uint64_t{1} << 40));
  JNIEnv* e = env_;
  // Eight values cover the widest signature in the table, which has five parameters. The call only
  // passes if the native refuses before reading an argument, since the strings are null.
  jvalue none[8] = {};  // null references and zeros: a refused native reads no argument
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls != nullptr ? c.cls : "") + " " + c.name);
    if (c.cls != nullptr) {
      jclass cls = jnitest::findClass(e, c.cls);
      ASSERT_NE(cls, nullptr);
      jmethodID m = e->GetStaticMethodID(cls, c.name, c.sig);
      ASSERT_NE(m, nullptr);
      // The A form takes a jvalue array, so one call site serves every signature in the table.
      e->CallStaticVoidMethodA(cls, m, none);
      jnitest::checkNoException(e);
      e->DeleteLocalRef(cls);
    } else if (c.kind == DropKind::MethStart || c.kind == DropKind::MethEnd) {
      // The method-event export is called directly with action 0 for entry and 1 for exit.
      // JNI_FALSE is the refusal the row expects.
      EXPECT_EQ(Java_com_orvela_probe_l3trace_BcmRuntime_appendL3Event(e, nullptr, c.kind == DropKind::MethStart ? 0 : 1,
                                                                        7),
                JNI_FALSE);
    } else {
      // The lock-event export is given only the end-of-contention type, with null strings and
      // zeros. Refusal is again shown by JNI_FALSE.
      EXPECT_EQ(Java_com_orvela_probe_lock_LockAnalysisRuntime_appendEvent(e, nullptr, END_LOCK_CONTENTION, nullptr, 7,
                                                                           0, nullptr, nullptr, 0, 0),
                JNI_FALSE);
    }
    // The counts are taken after every call, and each row expects exactly 1 in its own kind.
    // Several rows share ReqStart and ReqEnd, so takeRefused must hand over and clear the
    // counters; otherwise the second such row would see 2.
    int64_t counts[kDropKinds] = {};
    td_->takeRefused(counts);
    for (int k = 0; k < kDropKinds; ++k) EXPECT_EQ(counts[k], k == static_cast<int>(c.kind) ? 1 : 0) << "kind " << k;
  }
  // Nothing recorded but the memory-limit episode's marker.
  Events evs = drain(td_);
  // About thirty refused calls leave a single DROPPED event, so the episode is marked once rather
  // than once per refusal.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->getType(), Event::DROPPED);
}

TEST_F(RecordingJniTest, RequestTextsAreCutToTheUrlLimitMinusOne) {
  // A URL limit of 300 keeps 299 bytes of a request text; an SQL limit of 50 keeps 49 bytes of the
  // statement.
  startMonitor("300", "50");
  // 400 bytes, over the URL limit, used for every HTTP text and as the data source name.
  std::string longName(400, 'n');
  std::string longSql(80, 's');
  // 298 plus a two-byte character makes 300 bytes. A cut at 299 would fall inside the character,
  // so the character is dropped whole and 298 bytes remain.
  std::string utf8Name = std::string(298, 'u') + "\xC3\xA9";  // a two-byte character across the cut
  // Name, application and URL are each cut on their own. The user name is short and is kept as
  // given.
  callStatic("com/orvela/probe/ThreadManager", "startNativeHttpRequest",
             "(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
             static_cast<jobject>(nullptr), str_(longName), str_(longName), str_(longName), str_("user"));
  callStatic("com/orvela/jdbc/OrvelaStatement", "beginSQLRequest", "(Ljava/lang/String;Ljava/lang/String;)V",
             str_(longSql), str_(longName));
  // The bean request is recorded through EventUtils directly. Its request name is cut by the same
  // URL limit.
  EventUtils::beginBeanRequest(env_, nullptr, nullptr, str_(utf8Name), nullptr);
  Events evs = drain(td_);
  ASSERT_EQ(evs.size(), 3u);
  const RequestEvent& s = static_cast<const RequestEvent&>(*evs[0]);
  EXPECT_EQ(std::string(s.request_name), longName.substr(0, 299));
  EXPECT_EQ(std::string(s.application_name), longName.substr(0, 299));
  EXPECT_EQ(std::string(s.url), longName.substr(0, 299));
  EXPECT_STREQ(s.userName, "user");
  const SQLEvent& q = static_cast<const SQLEvent&>(*evs[1]);
  EXPECT_EQ(std::string(q.sql), longSql.substr(0, 49));
  // The data source name has no limit of its own at this size, so all 400 bytes arrive.
  EXPECT_EQ(std::string(q.data_source_name), longName);  // copied whole
  const RequestEvent& b = static_cast<const RequestEvent&>(*evs[2]);
  EXPECT_EQ(std::string(b.request_name), std::string(298, 'u'));  // no half character
}

// Texts longer than the stack buffer take the other two ways into an event: read
// whole straight into its block, or cut from the VM's copy. Either way the bytes
// are those of the VM's modified UTF-8, inline in the event's one block.
TEST_F(RecordingJniTest, LongJavaTextsAreReadIntoTheEventsBlock) {
  // Same limits as the previous test, but every text here is longer than the stack buffer, which
  // moves reading onto the other paths.
  startMonitor("300", "50");
  std::string wide;
  // Each é is one UTF-16 unit and two bytes of modified UTF-8, so the Java string has 600 units
  // and its encoded form has 1,200 bytes.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";  // 600 units, 1,200 bytes, read whole
  std::string longSql(2000, 's');                    // cut to the SQL limit
  // 70,000 bytes passes the wire bound, so even an unlimited field is cut, to wire::kMaxWireText
  // bytes.
  std::string huge(70000, 'h');                      // cut to the wire bound
  const char* sig = "(Ljava/lang/String;Ljava/lang/String;)V";
  callStatic("com/orvela/jdbc/OrvelaStatement", "beginSQLRequest", sig, str_(longSql), str_(wide));
  // The roles are swapped: the wide text is now the SQL and is cut, and the huge one is the data
  // source name.
  callStatic("com/orvela/jdbc/OrvelaStatement", "beginSQLRequest", sig, str_(wide), str_(huge));
  Events evs = drain(td_);
  ASSERT_EQ(evs.size(), 2u);
  const SQLEvent& a = static_cast<const SQLEvent&>(*evs[0]);
  EXPECT_EQ(std::string(a.sql), longSql.substr(0, 49));
  EXPECT_EQ(std::string(a.data_source_name), wide);
  const SQLEvent& b = static_cast<const SQLEvent&>(*evs[1]);
  // The cut at 49 bytes lands on the first byte of the 25th é, so only 24 whole characters (48
  // bytes) stay.
  EXPECT_EQ(std::string(b.sql), wide.substr(0, 48));  // 24 whole characters of 49 bytes
  EXPECT_EQ(std::string(b.data_source_name), huge.substr(0, wire::kMaxWireText));
  for (const SQLEvent* e : {&a, &b}) {
    // holdsInline is asked for both texts of both events, so every one of the three reading paths
    // must leave its bytes inside the event's own block.
    EXPECT_TRUE(e->holdsInline(e->sql));
    EXPECT_TRUE(e->holdsInline(e->data_source_name));
  }
}

TEST_F(RecordingJniTest, HttpCancelAbandonsTheWholeNesting) {
  // Three servlet requests are open. The first error uses the exact cancel name and drops the
  // depth straight to 0.
  td_->setServletDepth(3);
  callStatic("com/orvela/probe/ThreadManager", "errorNativeHttpRequest",
             "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", str_("JSP_CANCEL_REQUEST"), str_("app"),
             str_("/u"));
  // The first error event itself records depth 1, as the checks after draining show.
  EXPECT_EQ(td_->getServletDepth(), 0);
  td_->setServletDepth(3);
  // The name carries one extra trailing letter, so it is not the cancel. It is recorded at depth 3
  // and lowers the depth by one, to 2; the match is exact, not a prefix.
  callStatic("com/orvela/probe/ThreadManager", "errorNativeHttpRequest",
             "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", str_("JSP_CANCEL_REQUESTS"), str_("app"),
             str_("/u"));
  EXPECT_EQ(td_->getServletDepth(), 2);
  // A finish carrying the exact cancel name also abandons all nesting, from 2 to 0, and records
  // depth 1.
  callStatic("com/orvela/probe/ThreadManager", "finishNativeHttpRequest", "(Ljava/lang/String;)V",
             str_("JSP_CANCEL_REQUEST"));
  EXPECT_EQ(td_->getServletDepth(), 0);
  Events evs = drain(td_);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->getSubType(), Event::ERRORS);
  EXPECT_EQ(static_cast<const RequestEvent&>(*evs[0]).servletDepth, 1);
  EXPECT_STREQ(static_cast<const RequestEvent&>(*evs[0]).request_name, "JSP_CANCEL_REQUEST");
  EXPECT_EQ(static_cast<const RequestEvent&>(*evs[1]).servletDepth, 3);
  EXPECT_EQ(evs[2]->getSubType(), Event::END);
  EXPECT_EQ(static_cast<const RequestEvent&>(*evs[2]).servletDepth, 1);
}

TEST_F(RecordingJniTest, MqiArraysShorterThanTheLengthAreRefused) {
  // One call of sendNativeMQIRecord: the lengths of the three Java arrays, the arrLength argument,
  // whether the ctype array is replaced by null, and whether an event must result.
  struct Case {
    const char* what;
    int ctypeLen, countLen, avgLen, arrLength;
    bool nullArray;
    bool recorded;
  } cases[] = {
      {"all of length 3", 3, 3, 3, 3, false, true},
      {"longer count and average arrays", 3, 5, 4, 3, false, true},
      {"ctype shorter", 2, 3, 3, 3, false, false},
      {"ctype longer", 4, 4, 4, 3, false, false},
      {"count shorter", 3, 2, 3, 3, false, false},
      {"average shorter", 3, 3, 2, 3, false, false},
      {"length 0", 0, 0, 0, 0, false, false},
      {"null array", 3, 3, 3, 3, true, false},
  };
  JNIEnv* e = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A zero length makes an empty array, which the length-0 row relies on.
    jbyteArray ct = str_.keep(e->NewByteArray(c.ctypeLen));
    jintArray cn = str_.keep(e->NewIntArray(c.countLen));
    jlongArray av = str_.keep(e->NewLongArray(c.avgLen));
    // Fills index i with i + 1, 10(i + 1) and 100(i + 1), so index 2 of an accepted record must
    // read 3, 30 and 300.
    std::vector<jbyte> b(c.ctypeLen);
    std::vector<jint> n(c.countLen);
    std::vector<jlong> a(c.avgLen);
    for (int i = 0; i < c.ctypeLen; ++i) b[i] = static_cast<jbyte>(i + 1);
    for (int i = 0; i < c.countLen; ++i) n[i] = 10 * (i + 1);
    for (int i = 0; i < c.avgLen; ++i) a[i] = 100 * (i + 1);
    e->SetByteArrayRegion(ct, 0, c.ctypeLen, b.data());
    e->SetIntArrayRegion(cn, 0, c.countLen, n.data());
    e->SetLongArrayRegion(av, 0, c.avgLen, a.data());
    // Rows show that the ctype array must have exactly arrLength entries, that longer count and
    // average arrays are accepted, that shorter ones are not, and that a zero length is refused.
    callStatic("com/orvela/probe/ProbeUtils", "sendNativeMQIRecord", "(Ljava/lang/String;Ljava/lang/String;J[B[I[JI)V",
               str_("mgr"), str_("queue"), static_cast<jlong>(77), c.nullArray ? nullptr : ct, cn, av,
               static_cast<jint>(c.arrLength));
    Events evs = drain(td_);
    ASSERT_EQ(evs.size(), c.recorded ? 1u : 0u);
    // A refused call leaves nothing in the queue, so there is nothing more to compare.
    if (!c.recorded) continue;
    const MQIEvent& m = static_cast<const MQIEvent&>(*evs[0]);
    ASSERT_EQ(m.arrLength, 3);
    EXPECT_EQ(m.ctype[2], 3);
    EXPECT_EQ(m.count[2], 30);
    EXPECT_EQ(m.avgTimeTaken[2], 300);
    // The size counted is the MQI base plus 3 for "mgr" and 5 for "queue". The arrays add nothing
    // to it.
    EXPECT_EQ(m.size_, MemoryMonitor::MQI + 3 + 5);
  }
}

TEST_F(RecordingJniTest, MqEndWithTokenAddsTheCorrelatedPair) {
  JNIEnv* e = env_;
  const char* sig = "(Ljava/lang/String;Ljava/lang/String;I[BZ)V";
  struct Case {
    const char* what;
    int tokenLen;
    jboolean hasToken;
    size_t events;
  } cases[] = {
      {"no token", 24, JNI_FALSE, 1},
      {"24-byte token", 24, JNI_TRUE, 3},
      {"65,535-byte token", 65535, JNI_TRUE, 3},
      {"token over 65,535 bytes refused", 65536, JNI_TRUE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from one open request, so the final check shows the MQ pair and the GPS pair
    // leave the depth unchanged.
    td_->setServletDepth(1);
    jbyteArray tok = str_.keep(e->NewByteArray(c.tokenLen));
    std::vector<jbyte> bytes(c.tokenLen);
    // i % 7 puts a zero byte every seven bytes, so the token must be copied by its length and not
    // as a C string.
    for (int i = 0; i < c.tokenLen; ++i) bytes[i] = static_cast<jbyte>(i % 7);  // zeros included
    e->SetByteArrayRegion(tok, 0, c.tokenLen, bytes.data());
    callStatic("com/orvela/probe/ProbeUtils", "beginNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I)V",
               str_("QM"), str_("Q1"), static_cast<jint>(MQ_GET_RECEIVE));
    callStatic("com/orvela/probe/ProbeUtils", "endNativeMQRequest", sig, str_("QM"), str_("Q1"),
               static_cast<jint>(MQ_GET_RECEIVE), tok, c.hasToken);
    Events evs = drain(td_);
    // The MQ begin comes first. The end follows, then, when a token is accepted, a GPS-MQ start
    // and end.
    ASSERT_EQ(evs.size(), c.events + 1);  // the MQ begin first
    EXPECT_EQ(evs[1]->getType(), Event::MQ);
    EXPECT_EQ(evs[1]->getSubType(), Event::END);
    if (c.events == 3) {
      const GPSMQEvent& s = static_cast<const GPSMQEvent&>(*evs[2]);
      EXPECT_EQ(s.getSubType(), Event::START);
      // The comparison uses arrLength bytes, so the whole token, zero bytes included, must match
      // byte for byte.
      EXPECT_EQ(s.arrLength, c.tokenLen);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.gpsToken), s.arrLength),
                std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      EXPECT_STREQ(s.queueName, "Q1");
      EXPECT_EQ(evs[3]->getSubType(), Event::END);
      // The GPS start and end share a depth, so they pair up as one nested call.
      EXPECT_EQ(static_cast<const GPSMQEvent&>(*evs[3]).depth, s.depth);
    }
    EXPECT_EQ(td_->getServletDepth(), 1);
  }
}

TEST_F(RecordingJniTest, TokenOfTheThreadAsFourBytes) {
  // No data for the thread at all: zeros.
  ThreadMgr::destroyInstanceForTest();
  // mgr_ is replaced; td_ still points into the old manager until it is looked up again below.
  mgr_ = ThreadMgr::getInstance();
  mgr_->start();
  // (a debug line of the probe log, which writes to standard output while it has no file)
  const int level = ProbeLog::getLogLevel();
  ProbeLog::setLogLevel(ProbeLog::kDebug);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(callToken("com/orvela/probe/ProbeUtils"), std::vector<unsigned char>(4, 0));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("null tmp in get passport visa"), std::string::npos);
  ProbeLog::setLogLevel(level);
  // The token call above does not keep the test from getting thread data from the new manager
  // afterwards.
  td_ = mgr_->getThreadData(env_);
  ASSERT_NE(td_, nullptr);

  // A received token shorter than four bytes comes back zero-filled; a longer
  // one as its first four bytes.
  struct Case {
    // Text passed to the receive start, and the four bytes both token natives must return while it
    // is open.
    const char* token;
    std::vector<unsigned char> expected;
  } cases[] = {
      {"ab", {'a', 'b', 0, 0}},
      {"", {0, 0, 0, 0}},
      {"wxyz-more", {'w', 'x', 'y', 'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    callStatic("com/orvela/command/CommandAgent", "startNativeGpsReceiveRequest", "(Ljava/lang/String;)V",
               str_(c.token));
    EXPECT_EQ(callToken("com/orvela/command/CommandAgent"), c.expected);
    // Both classes' exports read the same per-thread token.
    EXPECT_EQ(callToken("com/orvela/probe/ProbeUtils"), c.expected);
    callStatic("com/orvela/command/CommandAgent", "completeNativeGpsReceiveRequest", "(Ljava/lang/String;)V",
               str_("done"));
    EXPECT_EQ(td_->getGpsToken(), nullptr);  // released with the outermost end
  }
  // A receive start without a token is discarded (the depth pair still matches).
  callStatic("com/orvela/probe/ProbeUtils", "startNativeGpsReceiveRequest", "(Ljava/lang/String;)V",
             static_cast<jstring>(nullptr));
  // The start with a null token queues nothing, but this complete is queued and becomes the
  // seventh event.
  callStatic("com/orvela/probe/ProbeUtils", "completeNativeGpsReceiveRequest", "(Ljava/lang/String;)V",
             static_cast<jstring>(nullptr));
  Events evs = drain(td_);
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_EQ(evs[6]->getSubType(), Event::COMPLETE);
  // Every receive start was balanced by a complete, so the depth is back to 0.
  EXPECT_EQ(td_->getServletDepth(), 0);
}

TEST_F(RecordingJniTest, ThreadIdByNamesIsAHandle) {
  // Sets the names that getThreadId matches: thread name first, group name second.
  ASSERT_TRUE(td_->setThreadName("worker-1"));
  ASSERT_TRUE(td_->setGroupName("main"));
  const char* sig = "(Ljava/lang/String;Ljava/lang/String;)I";
  EXPECT_EQ(callStaticInt("com/orvela/command/CommandAgent", "getThreadId", sig, str_("worker-1"), str_("main")),
            td_->getHandle());
  // Swapped names match no thread and give 0, as does a null thread name below.
  EXPECT_EQ(callStaticInt("com/orvela/command/CommandAgent", "getThreadId", sig, str_("main"), str_("worker-1")), 0);
  EXPECT_EQ(callStaticInt("com/orvela/command/CommandAgent", "getThreadId", sig, static_cast<jstring>(nullptr),
                          str_("main")),
            0);
  // getEnv returns the handle of the calling thread, the same one getThreadId found by name.
  EXPECT_EQ(callStaticInt("com/orvela/probe/ThreadManager", "getEnv", "()I"), td_->getHandle());
}

// One recorded event of each kind, through the queue, the encoder and the
// receiver's parser.
TEST_F(RecordingJniTest, RecordedEventsDecodeToTheirFields) {
  startMonitor("1000", "5000");
  // Each case starts at depth 1 and the loop resets it afterwards, so every start is expected at
  // depth 2 and every end at 1.
  td_->setServletDepth(1);
  // Thread handle every decoded record that carries a thread field must show.
  const int32_t h = td_->getHandle();
  struct Case {
    // One case: a call that records one event, the record kind expected from the decoder (empty
    // means not checked), text fields, and numeric fields.
    const char* what;
    std::function<void()> record;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, int64_t>> numbers;
  };
  // The lambdas capture these references; they only run in the loop below, while the fixture's
  // holder and env are still alive.
  Strings& s = str_;
  JNIEnv* env = env_;
  std::vector<Case> cases = {
      {"servlet start",
       [&] {
         // The object argument is null; the texts come back under their field names and the depth
         // rises from 1 to 2.
         callStatic("com/orvela/probe/ThreadManager", "startNativeHttpRequest",
                    "(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                    static_cast<jobject>(nullptr), s("index.jsp"), s("shop"), s("/shop/index.jsp"), s("alice"));
       },
       "DC2PS_SERVLET_REQUEST_START_RECORD",
       {{"request_name", "index.jsp"}, {"application_name", "shop"}, {"url", "/shop/index.jsp"}, {"userName", "alice"}},
       {{"servletDepth", 2}}},
      {"servlet end",
       [&] { callStatic("com/orvela/probe/ThreadManager", "finishNativeHttpRequest", "(Ljava/lang/String;)V", s("x")); },
       "DC2PS_SERVLET_REQUEST_END_RECORD",
       {},
       {{"servletDepth", 1}}},
      {"ejb start", [&] { EventUtils::beginBeanRequest(env, nullptr, s("app"), s("Bean.call"), s("/ejb?x=1")); },
       "DC2PS_EJB_REQUEST_START_RECORD", {{"request_name", "Bean.call"}, {"application_name", "app"}},
       {{"servletDepth", 2}}},
      {"ejb end", [&] { EventUtils::endBeanRequest(env, nullptr, s("app"), s("Bean.call"), s("/ejb")); },
       "DC2PS_EJB_REQUEST_END_RECORD", {}, {{"servletDepth", 1}}},
      {"sql start",
       [&] {
         // Recorded as an SQL start although it enters through the JDBC handler; the first
         // argument becomes sql and the second data_source_name.
         callStatic("com/orvela/weblogic/OrvelaJDBCHandler", "beginJDBCRequest",
                    "(Ljava/lang/String;Ljava/lang/String;)V", s("select 1"), s("jdbc/ds"));
       },
       "DC2PS_SQL_START_RECORD", {{"data_source_name", "jdbc/ds"}, {"sql", "select 1"}}, {{"servletDepth", 2}}},
      {"sql end",
       [&] {
         callStatic("com/orvela/weblogic/OrvelaJDBCHandler", "endJDBCRequest",
                    "(Ljava/lang/String;Ljava/lang/String;)V", s("select 1"), s("jdbc/ds"));
       },
       "DC2PS_SQL_END_RECORD", {}, {{"servletDepth", 1}}},
      {"jms start",
       [&] {
         callStatic("com/orvela/weblogic/OrvelaJMSHandler", "beginJMSRequest",
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V", s("srv"), s("orders"), s("a=1"),
                    static_cast<jint>(1));
       },
       "", {{"serverName", "srv"}, {"queueOrTopicName", "orders"}, {"selector", "a=1"}}, {{"depth", 2}}},
      {"jca start",
       [&] { callStatic("com/orvela/probe/ProbeUtils", "beginNativeJCARequest", "(Ljava/lang/String;)V", s("eis")); },
       "", {{"eisName", "eis"}}, {{"depth", 2}}},
      {"jndi start",
       [&] {
         // The arguments reach the event swapped: the first is the lookup name and the second the
         // provider URL.
         callStatic("com/orvela/weblogic/OrvelaJNDIHandler", "beginJNDIRequest",
                    "(Ljava/lang/String;Ljava/lang/String;)V", s("java:comp/env"), s("t3://h:7001"));
       },
       "", {{"providerURL", "t3://h:7001"}, {"lookupName", "java:comp/env"}}, {{"depth", 2}}},
      {"mail start",
       [&] {
         // Subject comes first and server URL second, opposite to the order of the expected
         // fields.
         callStatic("com/orvela/weblogic/OrvelaMailHandler", "beginMailRequest",
                    "(Ljava/lang/String;Ljava/lang/String;)V", s("Hello"), s("smtp://m"));
       },
       "", {{"serverURL", "smtp://m"}, {"subject", "Hello"}}, {{"depth", 2}}},
      {"mq start",
       [&] {
         callStatic("com/orvela/probe/ProbeUtils", "beginNativeMQRequest", "(Ljava/lang/String;Ljava/lang/String;I)V",
                    s("QM1"), s("Q1"), static_cast<jint>(MQ_PUT));
       },
       "", {{"queueName", "Q1"}, {"queueMgrName", "QM1"}}, {{"depth", 2}, {"action", MQ_PUT}}},
      {"heap start", [&] { EventUtils::beginHeapAllocation(env, 42, 9, s("java/lang/Object")); }, "",
       {{"instantiated_class_name", "java/lang/Object"}}, {{"depth", 2}, {"method_id", 42}, {"line_number", 0}}},
      {"lock acquisition start", [&] { EventUtils::beginLockAcquisition(env, 43, s("Lk")); }, "",
       {{"className", "Lk"}}, {{"depth", 2}, {"method_id", 43}}},
      {"lock contention start",
       [&] { EventUtils::beginLockContention(env, 44, s("Lc"), 4, s("req"), s("app"), 45, 0); }, "",
       {{"className", "Lc"}, {"owningRequestName", "req"}, {"owningApplicationName", "app"}},
       {{"depth", 2}, {"method_id", 44}, {"owningRequestType", 4}, {"owning_method_id", 45}}},
      {"exception",
       [&] {
         callStatic("com/orvela/probe/ProbeUtils", "nativeSendException",
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", s("NPE"), s("C"),
                    s("m"), s("at C.m"));
       },
       "", {{"exception", "NPE"}, {"class_name", "C"}, {"method_name", "m"}, {"stacktrace", "at C.m"}}, {}},
      {"ctg",
       [&] {
         // The snapshot time, 123,456,789,012, is above 2^31, so it checks that the field survives
         // as a 64-bit value through encoding and decoding.
         callStatic("com/orvela/probe/ProbeUtils", "sendNativeCTGRecord",
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;JIJ)V", s("gw"), s("cics"), s("PROG"),
                    static_cast<jlong>(123456789012LL), static_cast<jint>(7), static_cast<jlong>(99));
       },
       "", {{"gatewayName", "gw"}, {"serverName", "cics"}, {"progName", "PROG"}},
       {{"snapShotTime", 123456789012LL}, {"count", 7}, {"avgTimeTaken", 99}}},
      {"trace", [&] { callStatic("com/orvela/probe/ThreadManager", "issueTraceRequest", "()V"); }, "",
       {{"request_name", "system_trace"}}, {}},
      {"sampling",
       [&] {
         // Four probe levels; the decoder is asked for the first and last, and the 1 passed after
         // them comes back as useDefault.
         const jint rates[4] = {5, 6, 7, 8};
         EventUtils::appendSamplingRateEvent(env, rates, 1);
       },
       "", {}, {{"probeLevels[0]", 5}, {"probeLevels[3]", 8}, {"useDefault", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.record();
    Events evs = drain(td_);
    ASSERT_EQ(evs.size(), 1u);
    // Encodes the drained events into the wire form and parses them back, one record per event.
    std::vector<Record> recs = rectest::encodeAndDecode(evs);
    ASSERT_EQ(recs.size(), 1u);
    const Record& r = recs[0];
    if (!c.kind.empty()) {
      EXPECT_EQ(r.kind, c.kind);
    }
    // Only records that carry a thread field are compared with the handle.
    if (r.hasThread) {
      EXPECT_EQ(r.threadHandle, h);
    }
    for (const auto& t : c.texts) EXPECT_EQ(r.getString(t.first), t.second) << t.first;
    // A default of -12345 makes a field the decoder lacks fail, rather than passing as zero.
    for (const auto& n : c.numbers) EXPECT_EQ(r.getInt(n.first, -12345), n.second) << n.first;
    // Puts the depth back to 1 whatever the case did, so the next case sees the same start.
    td_->setServletDepth(1);
  }
}
