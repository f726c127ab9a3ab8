// Round trip: every record kind written by the probe's encoder is read back by
// the receiver's decoder, and every field matches the event it came from.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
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
#include "tools/publish-receiver/record_layouts.h"
#include "tools/publish-receiver/stream_parser.h"

using namespace orv;

namespace orv::receiver {
namespace {

// SetUp makes this the probe level; every record with a probeLevel field must decode to it.
constexpr int kLevel = 3;
// The thread id that stamped() gives events; a decoded thread field or thread handle must equal
// it.
constexpr int32_t kThread = 4711;

// One expected field of a decoded record. A number is compared through Record::getInt, and text is
// compared byte for byte, embedded NULs included.
struct Expect {
  std::string name;
  bool isText;
  int64_t num;
  std::string text;
};
// The name is the field name in the receiver's layout; N expects a number and T expects text.
Expect N(const std::string& n, int64_t v) { return {n, false, v, {}}; }
Expect T(const std::string& n, const std::string& t) { return {n, true, 0, t}; }

// One record case. make builds a fresh event on every call, since the stream test calls it a
// second time. code and kind are what the decoder must report. expect lists only the fields
// checked, not every field of the record.
struct Row {
  std::string label;
  std::function<std::unique_ptr<Event>()> make;
  int code;
  std::string kind;
  std::vector<Expect> expect;
};

// Gives the event fixed thread, second, microsecond and CPU-time values. 999999 is the largest
// microsecond value, and 5000000000 is above 2^32, so the CPU time only matches if all 64 bits
// come through.
template <class E>
std::unique_ptr<E> stamped(std::unique_ptr<E> e) {
  e->setThreadId(kThread);
  e->timeSec_ = 1700000001u;
  e->timeUSec_ = 999999u;
  e->cpuTime_ = 5000000000LL;
  return e;
}

// The fields that every timed record shares: the thread, a depth under the record's own field name
// (servletDepth or depth), and the three stamped time values.
std::vector<Expect> timed(const char* depthName, int depth) {
  return {N("thread", kThread), N(depthName, depth), N("timeSec", 1700000001), N("timeUSec", 999999),
          N("cpuTime", 5000000000LL)};
}

// a is taken by value, so the caller's vector is left as it was and the joined copy is returned.
std::vector<Expect> with(std::vector<Expect> a, const std::vector<Expect>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Carries a plain number as a jmethodID. Values such as 0x80000008 have bit 31 set and are
// expected back as positive 64-bit numbers, so a sign-extended decode would fail the check.
jmethodID mid(uint32_t v) { return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(v)); }

// Builds a request event of the given type with the four texts, servletDepth 2 and the stamped
// values; a type not listed returns null, which the round-trip test rejects.
std::unique_ptr<Event> request(Event::EventType type, Event::EventSubType sub, const char* req, const char* app,
                               const char* url, const char* user) {
  std::unique_ptr<RequestEvent> e;
  switch (type) {
    case Event::SERVLET: e = std::make_unique<ServletEvent>(sub); break;
    case Event::EJB: e = std::make_unique<EJBEvent>(sub); break;
    case Event::PORTAL_PAGE: e = std::make_unique<PortalPageEvent>(sub); break;
    case Event::PORTAL_PORTLET: e = std::make_unique<PortalPortletEvent>(sub); break;
    case Event::DOVERBFOR: e = std::make_unique<DoVerbForEvent>(sub); break;
    case Event::POLLFOREVENTS: e = std::make_unique<PollForEvent>(sub); break;
    case Event::TRACE: e = std::make_unique<TraceEvent>(sub); break;
    default: return nullptr;
  }
  e->setRequestName(req);
  e->setApplicationName(app);
  e->setUrl(url);
  e->setUserName(user);
  e->servletDepth = 2;
  return stamped(std::move(e));
}

// A three-method class, com/acme/Widget, with class id 0x1234. The event is given live.clone()
// rather than live, which is destroyed when the function returns.
std::unique_ptr<Event> classEvent(Event::EventSubType sub) {
  jclass_t live("com/acme/Widget", 3);
  const char* names[] = {"<init>", "run", "size"};
  const char* sigs[] = {"()V", "(Ljava/lang/String;)V", "()I"};
  // For i = 0, 1, 2 the ids come out as 0x80000008, 0x80000010 and 0x80000018, eight apart.
  for (int i = 0; i < 3; ++i) live.methods[i].initialize(names[i], sigs[i], mid(0x80000008u + 8u * i), &live);
  live.class_id = reinterpret_cast<jobjectID>(static_cast<uintptr_t>(0x1234u));
  auto e = std::make_unique<ClassEvent>(sub, live.clone());
  return e;
}

// The case table. Each row holds the label shown in failures, the event factory, the expected code
// and kind, and the fields to check.
std::vector<Row> rows() {
  std::vector<Row> r;
  // The SQL start case captures this; it has spaces, * and ? in it, and must arrive unchanged.
  const char* longText = "select * from orders where id = ?";
  // Request and application names that differ from the url give nameFlag 1, and all four texts are
  // sent.
  r.push_back({"servlet start", [] { return request(Event::SERVLET, Event::START, "checkout", "shop", "/shop/co?x=1", "alice"); },
               4, "DC2PS_SERVLET_REQUEST_START_RECORD",
               with(timed("servletDepth", 2), {N("nameFlag", 1), T("request_name", "checkout"),
                                               T("application_name", "shop"), T("url", "/shop/co?x=1"),
                                               T("userName", "alice"), N("probeLevel", kLevel)})});
  // When both names equal the url, nameFlag is 0 and both names arrive empty; only the url is sent
  // as text.
  r.push_back({"servlet start, names equal the url", [] { return request(Event::SERVLET, Event::START, "/u", "/u", "/u", ""); },
               4, "DC2PS_SERVLET_REQUEST_START_RECORD",
               {N("nameFlag", 0), T("request_name", ""), T("application_name", ""), T("url", "/u"), T("userName", "")}});
  r.push_back({"servlet end", [] { return request(Event::SERVLET, Event::END, "a", "b", "c", "d"); }, 5,
               "DC2PS_SERVLET_REQUEST_END_RECORD", with(timed("servletDepth", 2), {N("probeLevel", kLevel)})});
  // The error record is checked only for the timed fields; no probeLevel is listed for it.
  r.push_back({"servlet error", [] { return request(Event::SERVLET, Event::ERRORS, "a", "b", "c", "d"); }, 50,
               "DC2PS_SERVLET_REQUEST_ERROR_RECORD", timed("servletDepth", 2)});
  // The EJB url is cut at '?', so "a?b" arrives as "a". The names equal the uncut text, which
  // still gives nameFlag 0.
  r.push_back({"EJB start, url cut", [] { return request(Event::EJB, Event::START, "a?b", "a?b", "a?b", ""); }, 6,
               "DC2PS_EJB_REQUEST_START_RECORD", {N("nameFlag", 0), T("url", "a")}});
  r.push_back({"EJB end", [] { return request(Event::EJB, Event::END, "", "", "", ""); }, 7,
               "DC2PS_EJB_REQUEST_END_RECORD", timed("servletDepth", 2)});
  // An EJB subtype with no record of its own is written as the generic unmatched record, code 0,
  // with its depth under the field name depth.
  r.push_back({"EJB other subtype", [] { return request(Event::EJB, Event::ERRORS, "", "", "", ""); }, 0,
               "UNMATCHED_SUBTYPE_RECORD", timed("depth", 2)});
  // A trace record is checked for time, request name and probe level only; its subtype is NOSTYPE.
  r.push_back({"trace", [] { return request(Event::TRACE, Event::NOSTYPE, "traced", "", "", ""); }, 8,
               "DC2PS_TRACE_REQUEST_RECORD",
               {N("timeSec", 1700000001), N("timeUSec", 999999), T("request_name", "traced"), N("probeLevel", kLevel)}});
  // The init-capture sub = sub copies the structured binding into the lambda, because structured
  // bindings cannot be captured before C++20.
  for (auto [sub, code, kind] : {std::tuple{Event::START, 65, "DC2PS_PORTAL_PAGE_START_RECORD"},
                                 std::tuple{Event::END, 66, "DC2PS_PORTAL_PAGE_END_RECORD"}}) {
    // Only the page start carries the four texts; the page end carries the timed fields.
    r.push_back({"portal page", [sub = sub] { return request(Event::PORTAL_PAGE, sub, "r", "a", "u", "x"); }, code,
                 kind, sub == Event::START ? std::vector<Expect>{T("request_name", "r"), T("application_name", "a"),
                                                                 T("url", "u"), T("userName", "x")}
                                           : timed("servletDepth", 2)});
  }
  r.push_back({"portlet start", [] { return request(Event::PORTAL_PORTLET, Event::START, "r", "a", "u", "x"); }, 67,
               "DC2PS_PORTAL_PORTLET_START_RECORD", {T("userName", "x"), N("probeLevel", kLevel)}});
  r.push_back({"portlet end", [] { return request(Event::PORTAL_PORTLET, Event::END, "r", "a", "u", "x"); }, 68,
               "DC2PS_PORTAL_PORTLET_END_RECORD", timed("servletDepth", 2)});
  // For DoVerbFor the url keeps its query, "u?1", unlike the EJB case.
  r.push_back({"DoVerbFor start", [] { return request(Event::DOVERBFOR, Event::START, "verb", "adp", "u?1", ""); },
               112, "DC2PS_DOVERBFOR_REQUEST_START_RECORD",
               {N("nameFlag", 1), T("request_name", "verb"), T("application_name", "adp"), T("url", "u?1")}});
  r.push_back({"DoVerbFor end", [] { return request(Event::DOVERBFOR, Event::END, "", "", "", ""); }, 113,
               "DC2PS_DOVERBFOR_REQUEST_END_RECORD", timed("servletDepth", 2)});
  r.push_back({"PollFor start", [] { return request(Event::POLLFOREVENTS, Event::START, "p", "p", "p", ""); }, 114,
               "DC2PS_POLLFOREVENTS_REQUEST_START_RECORD", {N("nameFlag", 0), T("url", "p")}});
  r.push_back({"PollFor end", [] { return request(Event::POLLFOREVENTS, Event::END, "", "", "", ""); }, 115,
               "DC2PS_POLLFOREVENTS_REQUEST_END_RECORD", timed("servletDepth", 2)});
  // Class load is checked by name, method count, and the id, name and signature of the first and
  // last method.
  r.push_back({"class load", [] { return classEvent(Event::LOAD); }, 1, "DC2PS_CLASS_LOAD_RECORD",
               {T("class_name", "com/acme/Widget"), N("num_methods", 3), N("method_id[0]", 0x80000008LL),
                T("method_name[0]", "<init>"), T("method_signature[0]", "()V"), N("method_id[2]", 0x80000018LL),
                T("method_name[2]", "size"), T("method_signature[2]", "()I")}});
  // Unload carries the class id and all three method ids, but no names.
  r.push_back({"class unload", [] { return classEvent(Event::UNLOAD); }, 12, "DC2PS_CLASS_UNLOAD_RECORD",
               {N("class_id", 0x1234), N("num_methods", 3), N("method_id[0]", 0x80000008LL),
                N("method_id[1]", 0x80000010LL), N("method_id[2]", 0x80000018LL)}});
  // Method entry (code 2) and exit (code 3) carry the same fields, with no depth.
  for (auto [sub, code] : {std::pair{Event::START, 2}, std::pair{Event::END, 3}}) {
    r.push_back({"method",
                 [sub = sub] {
                   auto e = stamped(std::make_unique<MethodEvent>(sub));
                   e->method_id = mid(0x80000040u);
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, code == 2 ? "DC2PS_METHOD_ENTRY_RECORD" : "DC2PS_METHOD_EXIT_RECORD",
                 {N("thread", kThread), N("method_id", 0x80000040LL), N("timeSec", 1700000001),
                  N("timeUSec", 999999), N("cpuTime", 5000000000LL)}});
  }
  // SQL start sets servletDepth 1 on the event; SQL end leaves it at 0, which is what
  // timed("servletDepth", 0) expects.
  r.push_back({"SQL start",
               [longText] {
                 auto e = stamped(std::make_unique<SQLEvent>(Event::START));
                 e->servletDepth = 1;
                 e->setDataSourceName("jdbc/orders");
                 e->setSql(longText);
                 return std::unique_ptr<Event>(std::move(e));
               },
               9, "DC2PS_SQL_START_RECORD",
               with(timed("servletDepth", 1),
                    {N("probeLevel", kLevel), T("data_source_name", "jdbc/orders"), T("sql", longText)})});
  r.push_back({"SQL end", [] { return std::unique_ptr<Event>(stamped(std::make_unique<SQLEvent>(Event::END))); }, 10,
               "DC2PS_SQL_END_RECORD", with(timed("servletDepth", 0), {N("probeLevel", kLevel)})});
  // GC start is checked for thread and seconds only. GC end carries the counts, whose space values
  // 1<<34 and (1<<35)+1 need 64 bits, and the +1 shows that the low bit survives too.
  for (auto [sub, code] : {std::pair{Event::START, 13}, std::pair{Event::END, 14}}) {
    r.push_back({"GC",
                 [sub = sub] {
                   auto e = stamped(std::make_unique<GCEvent>(sub));
                   e->used_objects = 123;
                   e->used_object_space = 1LL << 34;
                   e->total_object_space = (1LL << 35) + 1;
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, code == 13 ? "DC2PS_GC_START_RECORD" : "DC2PS_GC_END_RECORD",
                 code == 13 ? std::vector<Expect>{N("thread", kThread), N("timeSec", 1700000001)}
                            : std::vector<Expect>{N("used_objects", 123), N("used_object_space", 1LL << 34),
                                                  N("total_object_space", (1LL << 35) + 1)}});
  }
  // One JMS case: subtype, action number, expected code and kind, and whether the server and queue
  // texts and the selector must decode.
  struct JmsRow { Event::EventSubType sub; int action; int code; const char* kind; bool body; bool selector; };
  // Actions 1 to 4 give the receive, browse, send and publish records, codes 25 to 32 in start/end
  // pairs, and only the receive and browse starts carry the selector. Action 9 has no record of
  // its own: its start is still written with the server and queue texts, and its end as the
  // generic unmatched record.
  for (const JmsRow& j : {JmsRow{Event::START, 1, 25, "DC2PS_JMS_RECEIVE_START_RECORD", true, true},
                          JmsRow{Event::END, 1, 26, "DC2PS_JMS_RECEIVE_END_RECORD", false, false},
                          JmsRow{Event::START, 2, 27, "DC2PS_JMS_BROWSE_START_RECORD", true, true},
                          JmsRow{Event::END, 2, 28, "DC2PS_JMS_BROWSE_END_RECORD", false, false},
                          JmsRow{Event::START, 3, 29, "DC2PS_JMS_SEND_START_RECORD", true, false},
                          JmsRow{Event::END, 3, 30, "DC2PS_JMS_SEND_END_RECORD", false, false},
                          JmsRow{Event::START, 4, 31, "DC2PS_JMS_PUBLISH_START_RECORD", true, false},
                          JmsRow{Event::END, 4, 32, "DC2PS_JMS_PUBLISH_END_RECORD", false, false},
                          JmsRow{Event::START, 9, 0, "UNMATCHED_SUBTYPE_JMS_START_RECORD", true, false},
                          JmsRow{Event::END, 9, 0, "UNMATCHED_SUBTYPE_RECORD", false, false}}) {
    // The event always gets all three texts; the row's flags say which of them must decode.
    std::vector<Expect> e = timed("depth", 3);
    if (j.body) {
      e.push_back(T("serverName", "jms1"));
      e.push_back(T("queueOrTopicName", "orders"));
    }
    if (j.selector) e.push_back(T("selector", "x > 1"));
    r.push_back({"JMS action " + std::to_string(j.action),
                 [j] {
                   auto ev = stamped(std::make_unique<JMSEvent>(j.sub));
                   ev->depth = 3;
                   ev->action = j.action;
                   ev->setServerName("jms1");
                   ev->setQueueOrTopicName("orders");
                   ev->setSelector("x > 1");
                   return std::unique_ptr<Event>(std::move(ev));
                 },
                 j.code, j.kind, e});
  }
  // JCA start carries eisName and probeLevel after the timed fields; JCA end keeps depth 0.
  r.push_back({"JCA start",
               [] {
                 auto e = stamped(std::make_unique<JCAEvent>(Event::START));
                 e->depth = 1;
                 e->setEisName("eis");
                 return std::unique_ptr<Event>(std::move(e));
               },
               37, "DC2PS_JCA_START_RECORD", with(timed("depth", 1), {T("eisName", "eis"), N("probeLevel", kLevel)})});
  r.push_back({"JCA end", [] { return std::unique_ptr<Event>(stamped(std::make_unique<JCAEvent>(Event::END))); }, 38,
               "DC2PS_JCA_END_RECORD", timed("depth", 0)});
  // JNDI start is checked for probe level and the two texts, not for the timed fields.
  r.push_back({"JNDI start",
               [] {
                 auto e = stamped(std::make_unique<JNDIEvent>(Event::START));
                 e->setProviderURL("ldap://x");
                 e->setLookupName("java:comp/env");
                 return std::unique_ptr<Event>(std::move(e));
               },
               33, "DC2PS_JNDI_START_RECORD",
               {N("probeLevel", kLevel), T("providerURL", "ldap://x"), T("lookupName", "java:comp/env")}});
  r.push_back({"JNDI end", [] { return std::unique_ptr<Event>(stamped(std::make_unique<JNDIEvent>(Event::END))); }, 34,
               "DC2PS_JNDI_END_RECORD", timed("depth", 0)});
  // Mail start is checked for its server URL and subject; mail end for the timed fields with depth
  // 0.
  r.push_back({"mail start",
               [] {
                 auto e = stamped(std::make_unique<MailEvent>(Event::START));
                 e->setServerURL("smtp://m");
                 e->setSubject("hello");
                 return std::unique_ptr<Event>(std::move(e));
               },
               35, "DC2PS_JAVA_MAIL_START_RECORD", {T("serverURL", "smtp://m"), T("subject", "hello")}});
  r.push_back({"mail end", [] { return std::unique_ptr<Event>(stamped(std::make_unique<MailEvent>(Event::END))); }, 36,
               "DC2PS_JAVA_MAIL_END_RECORD", timed("depth", 0)});
  // Unstamped. setRates supplies four probe levels, of which the first and last are checked along
  // with useDefault.
  r.push_back({"sampling",
               [] {
                 auto e = std::make_unique<SamplingEvent>(Event::NOSTYPE);
                 const jint rates[4] = {1, 2, 3, 4};
                 e->setRates(rates);
                 e->useDefault = 1;
                 return std::unique_ptr<Event>(std::move(e));
               },
               39, "DC2PS_SAMPLING_RATE_RECORD",
               {N("probeLevels[0]", 1), N("probeLevels[3]", 4), N("useDefault", 1)}});
  // The six drop counters get 1 to 6, so two swapped fields would decode under the wrong names.
  r.push_back({"dropped",
               [] {
                 auto e = stamped(std::make_unique<DroppedEvent>(Event::NOSTYPE));
                 e->dropRecStartCnt = 1;
                 e->dropRecEndCnt = 2;
                 e->dropMethStartCnt = 3;
                 e->dropMethEndCnt = 4;
                 e->dropSQLStartCnt = 5;
                 e->dropSQLEndCnt = 6;
                 return std::unique_ptr<Event>(std::move(e));
               },
               11, "DC2PS_DROPPED_RECORD",
               {N("thread", kThread), N("dropRecStartCnt", 1), N("dropRecEndCnt", 2), N("dropMethStartCnt", 3),
                N("dropMethEndCnt", 4), N("dropSQLStartCnt", 5), N("dropSQLEndCnt", 6)}});
  // Unstamped; snapShotTime needs more than 32 bits and must arrive whole.
  r.push_back({"CTG",
               [] {
                 auto e = std::make_unique<CTGEvent>(Event::NOSTYPE);
                 e->setGatewayName("gw");
                 e->setServerName("cics");
                 e->setProgName("PROG1");
                 e->snapShotTime = 1700000000000LL;
                 e->count = 9;
                 e->avgTimeTaken = 77;
                 return std::unique_ptr<Event>(std::move(e));
               },
               40, "DC2PS_CTG_REQUEST_RECORD",
               {T("gatewayName", "gw"), T("serverName", "cics"), T("progName", "PROG1"),
                N("snapShotTime", 1700000000000LL), N("count", 9), N("avgTimeTaken", 77)}});
  // adoptArrays hands the event three new[] arrays of length 2. The record lists them per index as
  // ctype[i], count[i] and avgTimeTaken[i], after arrLength 2.
  r.push_back({"MQI",
               [] {
                 auto e = std::make_unique<MQIEvent>(Event::NOSTYPE);
                 e->setMgrName("QM1");
                 e->setQueueName("Q.IN");
                 e->snapShotTime = 5;
                 e->adoptArrays(new jbyte[2]{1, 2}, new jint[2]{10, 20}, new jlong[2]{100, 200}, 2);
                 return std::unique_ptr<Event>(std::move(e));
               },
               41, "DC2PS_MQI_REQUEST_RECORD",
               {T("mgrName", "QM1"), T("queueName", "Q.IN"), N("snapShotTime", 5), N("arrLength", 2),
                N("ctype[0]", 1), N("count[0]", 10), N("avgTimeTaken[0]", 100), N("ctype[1]", 2),
                N("count[1]", 20), N("avgTimeTaken[1]", 200)}});
  r.push_back({"PS status",
               [] {
                 auto e = std::make_unique<PSStatusEvent>(Event::NOSTYPE);
                 e->setStatus("PS_UP");
                 return std::unique_ptr<Event>(std::move(e));
               },
               44, "DC2PS_PSSTATUS_RECORD", {T("status", "PS_UP")}});
  // The stack trace keeps its trailing newline, which the byte-for-byte text check covers.
  r.push_back({"exception",
               [] {
                 auto e = std::make_unique<ExceptionEvent>(Event::NOSTYPE);
                 e->setException("java.io.IOException");
                 e->setClassName("a.B");
                 e->setMethodName("m");
                 e->setStacktrace("at a.B.m(B.java:1)\n");
                 return std::unique_ptr<Event>(std::move(e));
               },
               45, "DC2PS_EXCEPTION_RECORD",
               {T("exception", "java.io.IOException"), T("class_name", "a.B"), T("method_name", "m"),
                T("stacktrace", "at a.B.m(B.java:1)\n")}});
  // Three aggregate types share one event class and differ only in their code and kind.
  for (auto [type, code, kind] :
       {std::tuple{Event::PORTAL_GATEWAY_SERVLET, 46, "DC2PS_PORTAL_GATEWAY_SERVLET_RECORD"},
        std::tuple{Event::PORTAL_MODEL_BUILDING, 47, "DC2PS_PORTAL_MODEL_BUILDING_RECORD"},
        std::tuple{Event::PORTAL_PAGE_LOADING, 48, "DC2PS_PORTAL_PAGE_LOADING_RECORD"}}) {
    r.push_back({"portal aggregate",
                 [type = type] {
                   auto e = std::make_unique<PortalAggregateDataEvent>(type, Event::NOSTYPE);
                   e->count = 4;
                   e->avgTimeTaken = 40;
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, kind, {N("count", 4), N("avgTimeTaken", 40)}});
  }
  // Auth and access-control records share one event class as well, with count 5 and average time
  // 50.
  for (auto [type, code, kind] : {std::tuple{Event::PORTAL_AUTH, 61, "DC2PS_PORTAL_AUTH_RECORD"},
                                  std::tuple{Event::PORTAL_AC, 62, "DC2PS_PORTAL_AC_RECORD"}}) {
    r.push_back({"portal auth/ac",
                 [type = type] {
                   auto e = std::make_unique<PortalAuthAcEvent>(type, Event::NOSTYPE);
                   e->count = 5;
                   e->avgTimeTaken = 50;
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, kind, {N("count", 5), N("avgTimeTaken", 50)}});
  }
  // Ten different values, so each count and average-time field can only match under its own name.
  r.push_back({"credential vault",
               [] {
                 auto e = std::make_unique<PortalCredentialVaultEvent>(Event::NOSTYPE);
                 e->getCredentialCount = 1;
                 e->getCredentialAvgTime = 10;
                 e->setCredentialBinaryCount = 2;
                 e->setCredentialBinaryAvgTime = 20;
                 e->setCredentialUserPasswordCount = 3;
                 e->setCredentialUserPasswordAvgTime = 30;
                 e->createSlotCount = 4;
                 e->createSlotAvgTime = 40;
                 e->deleteSlotCount = 5;
                 e->deleteSlotAvgTime = 50;
                 return std::unique_ptr<Event>(std::move(e));
               },
               63, "DC2PS_PORTAL_CREDENTIALVAULT_RECORD",
               {N("getCredentialCount", 1), N("getCredentialAvgTime", 10), N("setCredentialBinaryCount", 2),
                N("setCredentialBinaryAvgTime", 20), N("setCredentialUserPasswordCount", 3),
                N("setCredentialUserPasswordAvgTime", 30), N("createSlotCount", 4), N("createSlotAvgTime", 40),
                N("deleteSlotCount", 5), N("deleteSlotAvgTime", 50)}});
  r.push_back({"content access",
               [] {
                 auto e = std::make_unique<PortalContentAccessEvent>(Event::NOSTYPE);
                 e->getInputStreamCount = 1;
                 e->getInputStreamAvgTime = 10;
                 e->getMarkupCount = 2;
                 e->getMarkupAvgTime = 20;
                 e->getURLCount = 3;
                 e->getURLAvgTime = 30;
                 e->includeCount = 4;
                 e->includeAvgTime = 40;
                 return std::unique_ptr<Event>(std::move(e));
               },
               64, "DC2PS_PORTAL_CONTENTACCESS_RECORD",
               {N("getInputStreamCount", 1), N("getInputStreamAvgTime", 10), N("getMarkupCount", 2),
                N("getMarkupAvgTime", 20), N("getURLCount", 3), N("getURLAvgTime", 30), N("includeCount", 4),
                N("includeAvgTime", 40)}});
  // The token 0x00A1B2C3 goes out as four bytes, most significant first: 00 A1 B2 C3. The expected
  // text is built with an explicit length of 4, so the leading NUL byte is compared too.
  r.push_back({"GPS invoke start: the token, most significant byte first",
               [] {
                 auto g = stamped(std::make_unique<GPSEvent>(Event::START));
                 g->servletDepth = 2;
                 g->setToken(0x00A1B2C3u);
                 return std::unique_ptr<Event>(std::move(g));
               },
               51, "DC2PS_GPS_REQUEST_INVOKE_START_RECORD",
               with(timed("servletDepth", 2), {N("tokenLength", 4), T("token", std::string("\x00\xA1\xB2\xC3", 4)),
                                               N("probeLevel", kLevel)})});
  // On the receive side the request name is the token text, zero-filled to the four-byte token
  // length, so "ab" arrives as a, b, 0, 0.
  r.push_back({"GPS receive start: token text, zero-filled",
               [] {
                 auto g = stamped(std::make_unique<GPSEvent>(Event::CONNECT));
                 g->setRequestName("ab");
                 return std::unique_ptr<Event>(std::move(g));
               },
               53, "DC2PS_GPS_REQUEST_RECEIVE_START_RECORD",
               {N("tokenLength", 4), T("token", std::string("ab\0\0", 4))}});
  // The GPS ends are checked for thread and probe level; ERRORS has no GPS record and is written
  // as the generic unmatched record.
  for (auto [sub, code, kind] : {std::tuple{Event::END, 52, "DC2PS_GPS_REQUEST_INVOKE_END_RECORD"},
                                 std::tuple{Event::COMPLETE, 54, "DC2PS_GPS_REQUEST_RECEIVE_END_RECORD"},
                                 std::tuple{Event::ERRORS, 0, "UNMATCHED_SUBTYPE_RECORD"}}) {
    r.push_back({"GPS end",
                 [sub = sub] { return std::unique_ptr<Event>(stamped(std::make_unique<GPSEvent>(sub))); }, code, kind,
                 {N("thread", kThread), N("probeLevel", kLevel)}});
  }
  // getReceive is 1 only for MQ_GET_RECEIVE on the get start; MQ_GET_BROWSE shares code 57 with 0.
  // MQ_PUT1 uses the put end record. MQ_OPEN has no record and is written as the unmatched GPS-MQ
  // start, body included.
  struct GpsMqRow { Event::EventSubType sub; int action; int code; const char* kind; bool body; int getReceive; };
  for (const GpsMqRow& g : {GpsMqRow{Event::START, MQ_PUT, 55, "DC2PS_GPS_PUT_START_RECORD", true, 0},
                            GpsMqRow{Event::END, MQ_PUT1, 56, "DC2PS_GPS_PUT_END_RECORD", false, 0},
                            GpsMqRow{Event::START, MQ_GET_RECEIVE, 57, "DC2PS_GPS_GET_START_RECORD", true, 1},
                            GpsMqRow{Event::START, MQ_GET_BROWSE, 57, "DC2PS_GPS_GET_START_RECORD", true, 0},
                            GpsMqRow{Event::END, MQ_GET_RECEIVE, 58, "DC2PS_GPS_GET_END_RECORD", false, 0},
                            GpsMqRow{Event::START, MQ_OPEN, 0, "UNMATCHED_SUBTYPE_GPSMQ_START_RECORD", true, 0}}) {
    // probeLevel is expected in every GPS-MQ record; the queue, token and getReceive fields only
    // where the row has a body.
    std::vector<Expect> e = timed("depth", 1);
    if (g.body) {
      e.push_back(T("queueName", "Q.OUT"));
      e.push_back(N("arrLength", 3));
      e.push_back(T("gpsToken", "xyz"));
      e.push_back(N("getReceive", g.getReceive));
    }
    e.push_back(N("probeLevel", kLevel));
    r.push_back({"GPS-MQ action " + std::to_string(g.action),
                 [g] {
                   auto ev = stamped(std::make_unique<GPSMQEvent>(g.sub));
                   ev->depth = 1;
                   ev->action = g.action;
                   ev->setQueueName("Q.OUT");
                   // adoptToken gives the event a three-byte token, which decodes as arrLength 3
                   // and gpsToken "xyz".
                   ev->adoptToken(new jbyte[3]{'x', 'y', 'z'}, 3);
                   return std::unique_ptr<Event>(std::move(ev));
                 },
                 g.code, g.kind, e});
  }
  // MQ start is checked for the two queue names and action 7, MQ end for depth, action 7 and probe
  // level; both events use MQ_GET_RECEIVE.
  for (auto [sub, code] : {std::pair{Event::START, 110}, std::pair{Event::END, 111}}) {
    r.push_back({"MQ",
                 [sub = sub] {
                   auto e = stamped(std::make_unique<MQEvent>(sub));
                   e->depth = 2;
                   e->action = MQ_GET_RECEIVE;
                   e->setQueueName("Q");
                   e->setQueueMgrName("QM");
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, code == 110 ? "DC2PS_MQ_START_RECORD" : "DC2PS_MQ_END_RECORD",
                 code == 110 ? std::vector<Expect>{T("queueName", "Q"), T("queueMgrName", "QM"), N("action", 7)}
                             : std::vector<Expect>{N("depth", 2), N("action", 7), N("probeLevel", kLevel)}});
  }
  // Heap allocation start carries the method id, the allocated class name and the line number;
  // heap end keeps depth 0.
  r.push_back({"heap start",
               [] {
                 auto e = stamped(std::make_unique<HeapEvent>(Event::START));
                 e->depth = 1;
                 e->method_id = mid(0x80000100u);
                 e->setInstantiatedClassName("java/util/HashMap");
                 e->line_number = 42;
                 return std::unique_ptr<Event>(std::move(e));
               },
               124, "DC2PS_HEAP_ALLOCATION_START_RECORD",
               {N("method_id", 0x80000100LL), T("instantiated_class_name", "java/util/HashMap"),
                N("line_number", 42), N("probeLevel", kLevel)}});
  r.push_back({"heap end", [] { return std::unique_ptr<Event>(stamped(std::make_unique<HeapEvent>(Event::END))); },
               125, "DC2PS_HEAP_ALLOCATION_END_RECORD", timed("depth", 0)});
  // Lock acquisition start carries the method id and class name; the end carries only the timed
  // fields, with depth 0.
  for (auto [start, code, kind] : {std::tuple{true, 118, "DC2PS_LOCK_ACQUIRE_START_RECORD"},
                                   std::tuple{false, 119, "DC2PS_LOCK_ACQUIRE_END_RECORD"}}) {
    r.push_back({"lock acquisition",
                 [start = start] {
                   auto e = stamped(std::make_unique<LockAcquisitionEvent>(start ? Event::START : Event::END));
                   e->method_id = mid(0x200u);
                   e->setClassName("Mon");
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, kind,
                 start ? std::vector<Expect>{N("method_id", 0x200), T("className", "Mon")} : timed("depth", 0)});
  }
  // Lock release follows the same pattern, with its own codes 122 and 123.
  for (auto [start, code, kind] : {std::tuple{true, 122, "DC2PS_LOCK_RELEASE_START_RECORD"},
                                   std::tuple{false, 123, "DC2PS_LOCK_RELEASE_END_RECORD"}}) {
    r.push_back({"lock release",
                 [start = start] {
                   auto e = stamped(std::make_unique<LockReleaseEvent>(start ? Event::START : Event::END));
                   e->method_id = mid(0x300u);
                   e->setClassName("Mon2");
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, kind,
                 start ? std::vector<Expect>{N("method_id", 0x300), T("className", "Mon2")} : timed("depth", 0)});
  }
  // Contention start also names the lock's owner: request type, request and application names, and
  // a method id with bit 31 set. The end keeps depth 4.
  for (auto [start, code, kind] : {std::tuple{true, 120, "DC2PS_LOCK_CONTEND_START_RECORD"},
                                   std::tuple{false, 121, "DC2PS_LOCK_CONTEND_END_RECORD"}}) {
    r.push_back({"lock contention",
                 [start = start] {
                   auto e = stamped(std::make_unique<LockContentionEvent>(start ? Event::START : Event::END));
                   e->depth = 4;
                   e->method_id = mid(0x400u);
                   e->setClassName("Mon3");
                   e->owningRequestType = 6;
                   e->setOwningRequestName("owner");
                   e->setOwningApplicationName("ownerApp");
                   e->owning_method_id = mid(0x80000500u);
                   return std::unique_ptr<Event>(std::move(e));
                 },
                 code, kind,
                 start ? std::vector<Expect>{N("depth", 4), N("method_id", 0x400), T("className", "Mon3"),
                                             N("owningRequestType", 6), T("owningRequestName", "owner"),
                                             T("owningApplicationName", "ownerApp"),
                                             N("owning_method_id", 0x80000500LL), N("probeLevel", kLevel)}
                       : timed("depth", 4)});
  }
  return r;
}

// Every test runs at probe level kLevel with a token saver that does nothing; TearDown clears the
// saver again.
class EncoderRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeMgr::setProbeLevelForTest(kLevel);
    RecordEncoder::setTokenSaver([](uint32_t) {});
  }
  void TearDown() override { RecordEncoder::setTokenSaver(nullptr); }
};

// Checks code and kind, then each listed field. Text must be present and equal byte for byte, and
// numbers go through getInt. A missing field ends the check of this record, since ASSERT returns
// from the function.
void checkRecord(const Record& rec, const Row& row) {
  EXPECT_EQ(rec.code, row.code);
  EXPECT_EQ(rec.kind, row.kind);
  for (const Expect& e : row.expect) {
    SCOPED_TRACE(e.name);
    const Field* f = rec.field(e.name);
    ASSERT_NE(f, nullptr) << "field missing";
    if (e.isText) {
      EXPECT_TRUE(f->present);
      EXPECT_EQ(f->bytes, e.text);
    } else {
      EXPECT_EQ(rec.getInt(e.name), e.num);
    }
  }
}

TEST_F(EncoderRoundTrip, EveryRecordKindDecodesToItsEvent) {
  // Each record is encoded alone into this 64 KiB buffer, starting at its first byte, because
  // every row gets a fresh WireBuffer.
  std::vector<char> buf(1 << 16);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label + " (code " + std::to_string(row.code) + ")");
    std::unique_ptr<Event> e = row.make();
    ASSERT_NE(e, nullptr);
    WireBuffer out(buf.data(), buf.size());
    RecordEncoder::EncodeResult res = RecordEncoder::encode(e.get(), out);
    ASSERT_EQ(res.status, RecordEncoder::EncodeStatus::Written);
    ASSERT_EQ(res.bytes, out.size());
    // The byte count that encode reports, its encodedSize() prediction, the buffer's size and the
    // decoder's consumed length must all agree.
    EXPECT_EQ(RecordEncoder::encodedSize(*e), out.size());
    Record rec;
    DecodeResult d = decodeRecord(RecordSlot::Event, reinterpret_cast<const uint8_t*>(out.data()), out.size(), rec,
                                  {}, true);
    ASSERT_EQ(d.status, DecodeStatus::Ok) << d.error << " at record byte " << d.errorPos;
    EXPECT_EQ(d.size, out.size()) << "decoder and encoder disagree on the record's length";
    // hasThread and a field named thread must agree, and when they are present the handle is the
    // stamped id.
    EXPECT_EQ(rec.hasThread, rec.has("thread"));
    if (rec.hasThread) {
      EXPECT_EQ(rec.threadHandle, kThread);
    }
    checkRecord(rec, row);
  }
}

// The same records as one connection: init packet, then packets whose headers
// count exactly the records written.
TEST_F(EncoderRoundTrip, WholeConnectionStreamParses) {
  // One MiB holds the init packet and every record of the table in a single stream.
  std::vector<char> buf(1 << 20);
  WireBuffer out(buf.data(), buf.size());
  J2EEInitInfo info;
  info.major = 6;
  info.minor = 0;
  info.third = 2;
  info.componentId = "component";
  info.nodeName = "node";
  info.serverName = "server";
  info.adminPort = 9060;
  ASSERT_GT(RecordEncoder::writeInitPacket(out, 1700000000123ULL, 3, info), 0u);
  const std::vector<Row> all = rows();
  // Seven records per packet, with the remainder in the last packet: 30 rows would give four
  // packets of 7 and one of 2.
  const size_t perPacket = 7;
  for (size_t first = 0; first < all.size(); first += perPacket) {
    char* header = out.position();
    // The header is first written with count 0 and patched once the records are written. Only
    // Written results are counted, so the header matches the records that follow it.
    RecordEncoder::addPacketHeaderRecord(0, out.cursor());
    int count = 0;
    for (size_t i = first; i < all.size() && i < first + perPacket; ++i) {
      std::unique_ptr<Event> e = all[i].make();
      if (RecordEncoder::encode(e.get(), out).status == RecordEncoder::EncodeStatus::Written) ++count;
    }
    RecordEncoder::patchPacketHeaderCount(header, count);
  }
  // The whole stream is fed in one call; finish must then report a clean end, and consumed() must
  // cover every byte.
  StreamParser p;
  std::vector<Record> recs;
  ASSERT_EQ(p.feed(reinterpret_cast<const uint8_t*>(out.data()), out.size(), recs), ParseStatus::Ok)
      << p.error().message << " at " << p.error().offset;
  ASSERT_EQ(p.finish(recs), ParseStatus::Ok) << p.error().message << " at " << p.error().offset;
  EXPECT_EQ(p.consumed(), out.size());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, "DC2PS_INIT_RECORD");
  EXPECT_EQ(recs[0].getInt("timeMillis"), 1700000000123LL);
  EXPECT_EQ(recs[1].kind, "DC2PS_INIT_J2EE_RECORD");
  EXPECT_EQ(recs[1].getInt("majorVersion"), 6);
  EXPECT_EQ(recs[1].getInt("thirdVersion"), 2);
  // info sets no cluster name, so the J2EE record carries the placeholder text.
  EXPECT_EQ(recs[1].getString("clusterName"), "<NO CLUSTER NAME>");
  EXPECT_EQ(recs[1].getString("appServerName"), "server");
  EXPECT_EQ(recs[1].getInt("adminPort"), 9060);
  size_t events = 0;
  // Every row must come back as exactly one event record, across all the packets.
  for (const Record& r : recs) events += r.isEvent() ? 1 : 0;
  EXPECT_EQ(events, all.size());
}

}  // namespace
}  // namespace orv::receiver
