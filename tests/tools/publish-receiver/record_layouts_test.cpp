// Every record kind of the wire protocol, built byte by byte from the layout
// tables, must decode to the right code, kind, size and fields.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/tools/publish-receiver/wire_builder.h"
#include "tools/publish-receiver/record_layouts.h"

namespace orv::receiver {
namespace {

using test::Wire;

// One expected field: a number, a text, an absent text, or raw bytes (hex).
struct Expect {
  // Which check checkFields applies: Num compares a number, Text a present string, Absent a null
  // text and Raw a byte string.
  enum How { Num, Text, Absent, Raw } how;
  // The field name as the decoded Record lists it, indexed names like "method_id[0]" included;
  // checkFields also passes it to SCOPED_TRACE so a failure names the field.
  std::string name;
  int64_t num = 0;
  // The expected string for Text, and the expected bytes for Raw, which may hold zero bytes and so
  // are built with an explicit length.
  std::string text;
};
// Builders keep the case tables short; each fills only the member its Expect::How uses.
Expect N(const std::string& n, int64_t v) { return {Expect::Num, n, v, {}}; }
Expect T(const std::string& n, const std::string& t) { return {Expect::Text, n, 0, t}; }
Expect A(const std::string& n) { return {Expect::Absent, n, 0, {}}; }
// The bytes go in as a std::string so a token such as "\x00\x01\x7F\xFF" keeps its leading zero
// byte.
Expect R(const std::string& n, const std::string& bytes) { return {Expect::Raw, n, 0, bytes}; }

// One hand-built record and what decoding it must give; allCases fills the event cases, and
// AbsentClosingTexts reuses the type so it can call checkFields.
struct Case {
  std::string label;
  // The complete encoded record, terminator included; the main test also decodes it one byte
  // short.
  Wire wire;
  int code;
  std::string kind;
  size_t fixedSize;   // size the layout tables state for this record; 0 when it depends on texts
  int32_t thread;     // expected thread handle, or -1 when the record carries none
  std::vector<Expect> expect;
};

// Distinct nonzero values, so a field read from the wrong offset shows up as a mismatch; kCpu is
// written as a 64-bit number.
constexpr int32_t kThread = 7;
constexpr unsigned kDepth = 2;
constexpr unsigned kLevel = 3;
constexpr int32_t kSec = 1700000000;
constexpr int32_t kUSec = 250000;
constexpr int64_t kCpu = 123456789;

// Fields of the timed header in wire order: code byte, thread (4), depth byte, seconds (4),
// microseconds (4), CPU time (8), which makes 22 bytes. The -1 for "code" is never compared,
// because checkFields matches that field against Case::code.
std::vector<Expect> timedFields(const char* depthName) {
  return {N("code", -1), N("thread", kThread), N(depthName, kDepth), N("timeSec", kSec), N("timeUSec", kUSec),
          N("cpuTime", kCpu)};
}

// A record of timed header, probe level and terminator: 25 bytes.
Case timedOnlyCase(int code, const char* kind, const char* depthName) {
  // 25 bytes = 22 of timed header + 1 probe-level byte + 2 of terminator. The depth field's name
  // differs by record family, so the caller passes it.
  Case c{std::string(kind) + " (timed header only)", Wire().timed(code, kThread, kDepth).u8(kLevel).term(), code,
         kind, 25, kThread, timedFields(depthName)};
  c.expect.push_back(N("probeLevel", kLevel));
  return c;
}

// Takes the first list by value and appends the second, so one call builds the timed-header fields
// plus a record's own tail.
std::vector<Expect> plus(std::vector<Expect> a, const std::vector<Expect>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> allCases() {
  std::vector<Case> cs;
  const std::vector<Expect> tail = {N("probeLevel", kLevel)};

  // A method id written from 0x80000008 is expected back as 0x80000008LL, not as a negative
  // number: method ids decode as unsigned 32-bit values. Each text is a 2-byte length followed by
  // its bytes.
  cs.push_back({"class load with two methods",
                Wire().u8(1).i32(42).str("com.acme.Foo").i32(2)
                    .i32(static_cast<int32_t>(0x80000008u)).str("run").str("()V")
                    .i32(17).str("get").str("(I)I").term(),
                1, "DC2PS_CLASS_LOAD_RECORD", 0, -1,
                {N("sequenceID", 42), T("class_name", "com.acme.Foo"), N("num_methods", 2),
                 N("method_id[0]", 0x80000008LL), T("method_name[0]", "run"), T("method_signature[0]", "()V"),
                 N("method_id[1]", 17), T("method_name[1]", "get"), T("method_signature[1]", "(I)I")}});
  // Codes 2 and 3 share one layout without the depth byte: 1 + 4 thread + 4 method id + 4 + 4 time
  // + 8 CPU + 2 terminator = 27.
  for (int code : {2, 3}) {
    cs.push_back({"method event", Wire().u8(code).i32(kThread).i32(static_cast<int32_t>(0x80000010u)).i32(kSec)
                                      .i32(kUSec).i64(kCpu).term(),
                  code, code == 2 ? "DC2PS_METHOD_ENTRY_RECORD" : "DC2PS_METHOD_EXIT_RECORD", 27, kThread,
                  {N("thread", kThread), N("method_id", 0x80000010LL), N("timeSec", kSec), N("timeUSec", kUSec),
                   N("cpuTime", kCpu)}});
  }
  // Name flag 1: request and application names follow as texts before the URL and user name.
  cs.push_back({"servlet start with names",
                Wire().timed(4, kThread, kDepth).u8(1).str("req").str("app").str("/shop?id=1").str("bob")
                    .u8(kLevel).term(),
                4, "DC2PS_SERVLET_REQUEST_START_RECORD", 0, kThread,
                plus(timedFields("servletDepth"),
                     {N("nameFlag", 1), T("request_name", "req"), T("application_name", "app"),
                      T("url", "/shop?id=1"), T("userName", "bob"), N("probeLevel", kLevel)})});
  // With flag 0 the two name texts are still on the wire, each as a zero length (u16(0)), and
  // decode as present empty strings, not as absent ones.
  cs.push_back({"servlet start, names equal to the url: flag 0 and two empty texts",
                Wire().timed(4, kThread, kDepth).u8(0).u16(0).u16(0).str("/a").str("").u8(kLevel).term(),
                4, "DC2PS_SERVLET_REQUEST_START_RECORD", 0, kThread,
                {N("nameFlag", 0), T("request_name", ""), T("application_name", ""), T("url", "/a"),
                 T("userName", "")}});
  // End and error records of servlets carry only the timed header and probe level, which is why
  // timedOnlyCase can build them.
  cs.push_back(timedOnlyCase(5, "DC2PS_SERVLET_REQUEST_END_RECORD", "servletDepth"));
  cs.push_back(timedOnlyCase(50, "DC2PS_SERVLET_REQUEST_ERROR_RECORD", "servletDepth"));
  // EJB start uses the servlet start layout, flag byte and two empty names included, but has no
  // user name before the probe level.
  cs.push_back({"EJB start: url cut at '?'",
                Wire().timed(6, kThread, kDepth).u8(0).u16(0).u16(0).str("a").u8(kLevel).term(), 6,
                "DC2PS_EJB_REQUEST_START_RECORD", 0, kThread,
                {N("nameFlag", 0), T("request_name", ""), T("application_name", ""), T("url", "a"),
                 N("probeLevel", kLevel)}});
  cs.push_back(timedOnlyCase(7, "DC2PS_EJB_REQUEST_END_RECORD", "servletDepth"));
  // 14 + 8: 1 code + 4 + 4 time + 2 length + 8 bytes of "trace-me" + 1 probe level + 2 terminator.
  // No thread handle, so -1.
  cs.push_back({"trace", Wire().u8(8).i32(kSec).i32(kUSec).str("trace-me").u8(kLevel).term(), 8,
                "DC2PS_TRACE_REQUEST_RECORD", 14 + 8, -1,
                {N("timeSec", kSec), N("timeUSec", kUSec), T("request_name", "trace-me"), N("probeLevel", kLevel)}});
  // Unlike the servlet family, the probe-level byte comes before the texts here, so the texts
  // close the record.
  cs.push_back({"SQL start: probe level before the texts",
                Wire().timed(9, kThread, kDepth).u8(kLevel).str("jdbc/ds").str("select 1").term(), 9,
                "DC2PS_SQL_START_RECORD", 0, kThread,
                plus(timedFields("servletDepth"),
                     {N("probeLevel", kLevel), T("data_source_name", "jdbc/ds"), T("sql", "select 1")})});
  cs.push_back(timedOnlyCase(10, "DC2PS_SQL_END_RECORD", "servletDepth"));
  // 1 + 4 thread + six 4-byte counts + 2 terminator = 31.
  cs.push_back({"dropped events", Wire().u8(11).i32(kThread).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).term(), 11,
                "DC2PS_DROPPED_RECORD", 31, kThread,
                {N("thread", kThread), N("dropRecStartCnt", 1), N("dropRecEndCnt", 2), N("dropMethStartCnt", 3),
                 N("dropMethEndCnt", 4), N("dropSQLStartCnt", 5), N("dropSQLEndCnt", 6)}});
  // num_methods counts the 4-byte method ids that follow: 1 + 4 + 4 + 4 + 3 × 4 + 2 = 27.
  // 0xFFFFFFF0 again decodes as unsigned.
  cs.push_back({"class unload with three methods",
                Wire().u8(12).i32(42).i32(0x1234).i32(3).i32(100).i32(101).i32(static_cast<int32_t>(0xFFFFFFF0u))
                    .term(),
                12, "DC2PS_CLASS_UNLOAD_RECORD", 27, -1,
                {N("sequenceID", 42), N("class_id", 0x1234), N("num_methods", 3), N("method_id[0]", 100),
                 N("method_id[1]", 101), N("method_id[2]", 0xFFFFFFF0LL)}});
  // 1 + 4 + 4 + 4 + 2 = 15; the GC records have no depth or CPU fields.
  cs.push_back({"GC start", Wire().u8(13).i32(kThread).i32(kSec).i32(kUSec).term(), 13, "DC2PS_GC_START_RECORD", 15,
                kThread, {N("thread", kThread), N("timeSec", kSec), N("timeUSec", kUSec)}});
  // 1 + 12 + three 8-byte values + 2 = 39; 1 << 33 checks that all 64 bits are read, and -1 that
  // these longs decode as signed.
  cs.push_back({"GC finish",
                Wire().u8(14).i32(kThread).i32(kSec).i32(kUSec).i64(1000).i64(1LL << 33).i64(-1).term(), 14,
                "DC2PS_GC_END_RECORD", 39, kThread,
                {N("used_objects", 1000), N("used_object_space", 1LL << 33), N("total_object_space", -1)}});
  // Indexed by code - 25; odd codes are starts and even codes are ends.
  const char* jmsKinds[] = {"DC2PS_JMS_RECEIVE_START_RECORD", "DC2PS_JMS_RECEIVE_END_RECORD",
                            "DC2PS_JMS_BROWSE_START_RECORD",  "DC2PS_JMS_BROWSE_END_RECORD",
                            "DC2PS_JMS_SEND_START_RECORD",    "DC2PS_JMS_SEND_END_RECORD",
                            "DC2PS_JMS_PUBLISH_START_RECORD", "DC2PS_JMS_PUBLISH_END_RECORD"};
  for (int code = 25; code <= 32; ++code) {
    const char* kind = jmsKinds[code - 25];
    // An even JMS code is an end record: timed header, probe level and terminator only.
    if (code % 2 == 0) {
      cs.push_back(timedOnlyCase(code, kind, "depth"));
      continue;
    }
    // Only receive start (25) and browse start (27) carry a third text, the selector; send and
    // publish starts have two.
    const bool selector = code == 25 || code == 27;
    Wire w;
    w.timed(code, kThread, kDepth).str("jms-server").str("queue/A");
    if (selector) w.str("prio > 3");
    w.u8(kLevel).term();
    std::vector<Expect> e = plus(timedFields("depth"), {T("serverName", "jms-server"), T("queueOrTopicName", "queue/A")});
    if (selector) e.push_back(T("selector", "prio > 3"));
    e.push_back(N("probeLevel", kLevel));
    // Text lengths vary, so the fixed size is 0 and only the builder's own size is checked.
    cs.push_back({selector ? "JMS start with selector" : "JMS start without selector", w, code, kind, 0, kThread, e});
  }
  // JNDI and mail starts share one shape and differ only in code, kind and the names of their two
  // texts.
  struct TwoText { int code; const char* kind; const char* a; const char* b; };
  for (const TwoText& t : {TwoText{33, "DC2PS_JNDI_START_RECORD", "providerURL", "lookupName"},
                           TwoText{35, "DC2PS_JAVA_MAIL_START_RECORD", "serverURL", "subject"}}) {
    // Probe level before the texts, as in SQL start, so both texts close the record.
    cs.push_back({"probe level before the texts",
                  Wire().timed(t.code, kThread, kDepth).u8(kLevel).str("first").str("second").term(), t.code, t.kind,
                  0, kThread,
                  plus(timedFields("depth"), {N("probeLevel", kLevel), T(t.a, "first"), T(t.b, "second")})});
  }
  cs.push_back(timedOnlyCase(34, "DC2PS_JNDI_END_RECORD", "depth"));
  cs.push_back(timedOnlyCase(36, "DC2PS_JAVA_MAIL_END_RECORD", "depth"));
  // The single text comes before the probe level, so eisName is not a closing text here.
  cs.push_back({"JCA start", Wire().timed(37, kThread, kDepth).str("eis-1").u8(kLevel).term(), 37,
                "DC2PS_JCA_START_RECORD", 0, kThread,
                plus(timedFields("depth"), {T("eisName", "eis-1"), N("probeLevel", kLevel)})});
  cs.push_back(timedOnlyCase(38, "DC2PS_JCA_END_RECORD", "depth"));
  // 1 + four 4-byte levels + 1 + 2 = 20. The -4 decodes as -4: these ints are signed, unlike
  // method ids.
  cs.push_back({"sampling rates", Wire().u8(39).i32(1).i32(2).i32(3).i32(-4).u8(1).term(), 39,
                "DC2PS_SAMPLING_RATE_RECORD", 20, -1,
                {N("probeLevels[0]", 1), N("probeLevels[1]", 2), N("probeLevels[2]", 3), N("probeLevels[3]", -4),
                 N("useDefault", 1)}});
  // 23 + 4 + 5 + 6: the texts take 2 + 2, 2 + 3 and 2 + 4 bytes, and the rest is 1 + 8 + 4 + 8 + 2
  // = 23.
  cs.push_back({"CTG statistics", Wire().u8(40).str("gw").str("srv").str("prog").i64(99).i32(5).i64(300).term(), 40,
                "DC2PS_CTG_REQUEST_RECORD", 23 + 4 + 5 + 6, -1,
                {T("gatewayName", "gw"), T("serverName", "srv"), T("progName", "prog"), N("snapShotTime", 99),
                 N("count", 5), N("avgTimeTaken", 300)}});
  // Each of the arrLength entries is 1 + 4 + 8 = 13 bytes; 15 is 1 + 8 + 4 + 2, and 5 and 3 are
  // the two texts with their lengths.
  cs.push_back({"MQI statistics with two entries",
                Wire().u8(41).str("mgr").str("q").i64(77).i32(2).u8(1).i32(5).i64(100).u8(2).i32(6).i64(200).term(),
                41, "DC2PS_MQI_REQUEST_RECORD", 15 + 5 + 3 + 13 * 2, -1,
                {T("mgrName", "mgr"), T("queueName", "q"), N("snapShotTime", 77), N("arrLength", 2), N("ctype[0]", 1),
                 N("count[0]", 5), N("avgTimeTaken[0]", 100), N("ctype[1]", 2), N("count[1]", 6),
                 N("avgTimeTaken[1]", 200)}});
  // 1 code + 2 length + 2 bytes of "UP" + 2 terminator = 7.
  cs.push_back({"publish-server status", Wire().u8(44).str("UP").term(), 44, "DC2PS_PSSTATUS_RECORD", 5 + 2, -1,
                {T("status", "UP")}});
  // Four texts and nothing else; the stack trace keeps its newline and tab bytes as they are.
  cs.push_back({"exception",
                Wire().u8(45).str("java.lang.X").str("C").str("m").str("at C.m\n\tat D.n").term(), 45,
                "DC2PS_EXCEPTION_RECORD", 0, -1,
                {T("exception", "java.lang.X"), T("class_name", "C"), T("method_name", "m"),
                 T("stacktrace", "at C.m\n\tat D.n")}});
  // The portal counters below share one layout: 4-byte count, 8-byte average and terminator, 1 + 4
  // + 8 + 2 = 15.
  struct Pair { int code; const char* kind; };
  for (const Pair& p : {Pair{46, "DC2PS_PORTAL_GATEWAY_SERVLET_RECORD"}, Pair{47, "DC2PS_PORTAL_MODEL_BUILDING_RECORD"},
                        Pair{48, "DC2PS_PORTAL_PAGE_LOADING_RECORD"}, Pair{61, "DC2PS_PORTAL_AUTH_RECORD"},
                        Pair{62, "DC2PS_PORTAL_AC_RECORD"}}) {
    cs.push_back({"count and average", Wire().u8(p.code).i32(12).i64(3400).term(), p.code, p.kind, 15, -1,
                  {N("count", 12), N("avgTimeTaken", 3400)}});
  }
  // Five count/average pairs of 4 + 8 bytes: 1 + 5 × 12 + 2 = 63.
  cs.push_back({"credential vault: five pairs",
                Wire().u8(63).i32(1).i64(10).i32(2).i64(20).i32(3).i64(30).i32(4).i64(40).i32(5).i64(50).term(), 63,
                "DC2PS_PORTAL_CREDENTIALVAULT_RECORD", 63, -1,
                {N("getCredentialCount", 1), N("getCredentialAvgTime", 10), N("setCredentialBinaryCount", 2),
                 N("setCredentialBinaryAvgTime", 20), N("setCredentialUserPasswordCount", 3),
                 N("setCredentialUserPasswordAvgTime", 30), N("createSlotCount", 4), N("createSlotAvgTime", 40),
                 N("deleteSlotCount", 5), N("deleteSlotAvgTime", 50)}});
  // Four pairs: 1 + 4 × 12 + 2 = 51.
  cs.push_back({"content access: four pairs",
                Wire().u8(64).i32(1).i64(10).i32(2).i64(20).i32(3).i64(30).i32(4).i64(40).term(), 64,
                "DC2PS_PORTAL_CONTENTACCESS_RECORD", 51, -1,
                {N("getInputStreamCount", 1), N("getInputStreamAvgTime", 10), N("getMarkupCount", 2),
                 N("getMarkupAvgTime", 20), N("getURLCount", 3), N("getURLAvgTime", 30), N("includeCount", 4),
                 N("includeAvgTime", 40)}});
  // Invoke start and receive start carry a 2-byte token length and the token itself, which the
  // decoder accepts only at 4 bytes (see LayoutErrorsNameTheFault): 22 + 2 + 4 + 1 + 2 = 31.
  for (const Pair& p : {Pair{51, "DC2PS_GPS_REQUEST_INVOKE_START_RECORD"},
                        Pair{53, "DC2PS_GPS_REQUEST_RECEIVE_START_RECORD"}}) {
    // The token holds 0x00 and 0x7F bytes, so it must come back as Bytes and not be cut at a zero
    // byte.
    cs.push_back({"correlation start with its 4-byte token",
                  Wire().timed(p.code, kThread, kDepth).u16(4).raw(std::string("\x00\x01\x7F\xFF", 4)).u8(kLevel).term(),
                  p.code, p.kind, 31, kThread,
                  plus(timedFields("servletDepth"),
                       {N("tokenLength", 4), R("token", std::string("\x00\x01\x7F\xFF", 4)), N("probeLevel", kLevel)})});
  }
  cs.push_back(timedOnlyCase(52, "DC2PS_GPS_REQUEST_INVOKE_END_RECORD", "servletDepth"));
  cs.push_back(timedOnlyCase(54, "DC2PS_GPS_REQUEST_RECEIVE_END_RECORD", "servletDepth"));
  // The GPS-MQ token length is free here; getReceive 0 is the put form.
  cs.push_back({"GPS-MQ put start",
                Wire().timed(55, kThread, kDepth).str("Q1").u16(3).raw("abc").u8(0).u8(kLevel).term(), 55,
                "DC2PS_GPS_PUT_START_RECORD", 0, kThread,
                plus(timedFields("depth"), {T("queueName", "Q1"), N("arrLength", 3), R("gpsToken", "abc"),
                                            N("getReceive", 0), N("probeLevel", kLevel)})});
  // A zero-length token still yields a Bytes field, holding the empty string; getReceive 1 marks
  // the get form.
  cs.push_back({"GPS-MQ get start (receive)",
                Wire().timed(57, kThread, kDepth).str("Q2").u16(0).u8(1).u8(kLevel).term(), 57,
                "DC2PS_GPS_GET_START_RECORD", 0, kThread,
                {T("queueName", "Q2"), N("arrLength", 0), R("gpsToken", ""), N("getReceive", 1)}});
  cs.push_back(timedOnlyCase(56, "DC2PS_GPS_PUT_END_RECORD", "depth"));
  cs.push_back(timedOnlyCase(58, "DC2PS_GPS_GET_END_RECORD", "depth"));
  for (const Pair& p : {Pair{65, "DC2PS_PORTAL_PAGE_START_RECORD"}, Pair{67, "DC2PS_PORTAL_PORTLET_START_RECORD"}}) {
    cs.push_back({"portal start: four texts",
                  Wire().timed(p.code, kThread, kDepth).str("r").str("a").str("u").str("user").u8(kLevel).term(),
                  p.code, p.kind, 0, kThread,
                  plus(timedFields("servletDepth"), {T("request_name", "r"), T("application_name", "a"), T("url", "u"),
                                                     T("userName", "user"), N("probeLevel", kLevel)})});
  }
  cs.push_back(timedOnlyCase(66, "DC2PS_PORTAL_PAGE_END_RECORD", "servletDepth"));
  cs.push_back(timedOnlyCase(68, "DC2PS_PORTAL_PORTLET_END_RECORD", "servletDepth"));
  // Two texts and a 1-byte action before the probe level.
  cs.push_back({"MQ start", Wire().timed(110, kThread, kDepth).str("Q").str("QM").u8(7).u8(kLevel).term(), 110,
                "DC2PS_MQ_START_RECORD", 0, kThread,
                plus(timedFields("depth"),
                     {T("queueName", "Q"), T("queueMgrName", "QM"), N("action", 7), N("probeLevel", kLevel)})});
  // 22 + 1 action + 1 probe level + 2 terminator = 26, so the size is fixed.
  cs.push_back({"MQ end: action byte, 26 bytes", Wire().timed(111, kThread, kDepth).u8(10).u8(kLevel).term(), 111,
                "DC2PS_MQ_END_RECORD", 26, kThread,
                plus(timedFields("depth"), {N("action", 10), N("probeLevel", kLevel)})});
  // Same name-flag block and URL as servlet start, but no user name.
  for (const Pair& p : {Pair{112, "DC2PS_DOVERBFOR_REQUEST_START_RECORD"},
                        Pair{114, "DC2PS_POLLFOREVENTS_REQUEST_START_RECORD"}}) {
    cs.push_back({"name block and url",
                  Wire().timed(p.code, kThread, kDepth).u8(1).str("verb").str("adapter").str("u?x").u8(kLevel).term(),
                  p.code, p.kind, 0, kThread,
                  plus(timedFields("servletDepth"), {N("nameFlag", 1), T("request_name", "verb"),
                                                     T("application_name", "adapter"), T("url", "u?x"),
                                                     N("probeLevel", kLevel)})});
  }
  cs.push_back(timedOnlyCase(113, "DC2PS_DOVERBFOR_REQUEST_END_RECORD", "servletDepth"));
  cs.push_back(timedOnlyCase(115, "DC2PS_POLLFOREVENTS_REQUEST_END_RECORD", "servletDepth"));
  for (const Pair& p : {Pair{118, "DC2PS_LOCK_ACQUIRE_START_RECORD"}, Pair{122, "DC2PS_LOCK_RELEASE_START_RECORD"}}) {
    // Lock acquire and release starts share the layout: 4-byte method id, class name, probe level.
    cs.push_back({"lock start", Wire().timed(p.code, kThread, kDepth).i32(0x55).str("java.lang.Object").u8(kLevel).term(),
                  p.code, p.kind, 0, kThread,
                  plus(timedFields("depth"),
                       {N("method_id", 0x55), T("className", "java.lang.Object"), N("probeLevel", kLevel)})});
  }
  // Contention start adds a request-type byte, two texts naming the holder and the holder's method
  // id, which again decodes as unsigned.
  cs.push_back({"lock contention start",
                Wire().timed(120, kThread, kDepth).i32(0x55).str("Lock").u8(4).str("owner-req").str("owner-app")
                    .i32(static_cast<int32_t>(0x80000020u)).u8(kLevel).term(),
                120, "DC2PS_LOCK_CONTEND_START_RECORD", 0, kThread,
                plus(timedFields("depth"),
                     {N("method_id", 0x55), T("className", "Lock"), N("owningRequestType", 4),
                      T("owningRequestName", "owner-req"), T("owningApplicationName", "owner-app"),
                      N("owning_method_id", 0x80000020LL), N("probeLevel", kLevel)})});
  // The line number follows the class name text and comes before the probe level.
  cs.push_back({"heap allocation start",
                Wire().timed(124, kThread, kDepth).i32(0x66).str("byte[]").i32(321).u8(kLevel).term(), 124,
                "DC2PS_HEAP_ALLOCATION_START_RECORD", 0, kThread,
                plus(timedFields("depth"), {N("method_id", 0x66), T("instantiated_class_name", "byte[]"),
                                            N("line_number", 321), N("probeLevel", kLevel)})});
  cs.push_back(timedOnlyCase(119, "DC2PS_LOCK_ACQUIRE_END_RECORD", "depth"));
  cs.push_back(timedOnlyCase(121, "DC2PS_LOCK_CONTEND_END_RECORD", "depth"));
  cs.push_back(timedOnlyCase(123, "DC2PS_LOCK_RELEASE_END_RECORD", "depth"));
  cs.push_back(timedOnlyCase(125, "DC2PS_HEAP_ALLOCATION_END_RECORD", "depth"));
  // Code 0 inside a packet: an event whose subtype matched no row of its class.
  cs.push_back(timedOnlyCase(0, "UNMATCHED_SUBTYPE_RECORD", "depth"));
  // The same code 0 is expected to decode to another kind when two texts follow the timed header.
  cs.push_back({"code 0: JMS start with an action outside 1-4",
                Wire().timed(0, kThread, kDepth).str("srv").str("topic").u8(kLevel).term(), 0,
                "UNMATCHED_SUBTYPE_JMS_START_RECORD", 0, kThread,
                {T("serverName", "srv"), T("queueOrTopicName", "topic"), N("probeLevel", kLevel)}});
  // And to a third kind when a queue name, a token length and a token follow; the expected kind
  // differs only by the bytes after the header.
  cs.push_back({"code 0: GPS-MQ start with another action",
                Wire().timed(0, kThread, kDepth).str("Q").u16(2).raw("tk").u8(0).u8(kLevel).term(), 0,
                "UNMATCHED_SUBTYPE_GPSMQ_START_RECORD", 0, kThread,
                {T("queueName", "Q"), N("arrLength", 2), R("gpsToken", "tk"), N("getReceive", 0)}});
  return cs;
}

// Looks up every expected field by name in the decoded record; a missing field stops this case
// only, and SCOPED_TRACE names it.
void checkFields(const Record& rec, const Case& c) {
  for (const Expect& e : c.expect) {
    SCOPED_TRACE(e.name);
    const Field* f = rec.field(e.name);
    ASSERT_NE(f, nullptr) << "missing field";
    switch (e.how) {
      case Expect::Num:
        // The "code" field is compared raw with the case's code, which is why timedFields can give
        // it a dummy -1.
        if (e.name == "code") {
          EXPECT_EQ(f->value, static_cast<uint64_t>(c.code));
        } else {
          // Other numbers go through getInt, so the test checks sign handling (-1, -4) as well as
          // the bytes read.
          EXPECT_EQ(rec.getInt(e.name), e.num);
        }
        break;
      // A Text must be a present String field: an absent text would pass a plain value compare
      // against "".
      case Expect::Text:
        EXPECT_EQ(f->type, FieldType::String);
        EXPECT_TRUE(f->present);
        EXPECT_EQ(rec.getString(e.name), e.text);
        break;
      case Expect::Absent:
        EXPECT_TRUE(rec.isAbsent(e.name));
        break;
      // Raw fields compare byte for byte, embedded zero bytes included.
      case Expect::Raw:
        EXPECT_EQ(f->type, FieldType::Bytes);
        EXPECT_EQ(rec.getBytes(e.name), e.text);
        break;
    }
  }
}

// Each case is decoded whole and then one byte short, once in mid-stream and once as the end of
// the stream.
TEST(RecordLayouts, EveryEventRecordKindDecodesFromHandBuiltBytes) {
  for (const Case& c : allCases()) {
    SCOPED_TRACE(c.label + " code " + std::to_string(c.code));
    // Sizes the layout tables state are checked against the builder first, so a wrong builder call
    // fails here and not as a puzzling decode error.
    if (c.fixedSize != 0) {
      ASSERT_EQ(c.wire.size(), c.fixedSize) << "builder disagrees with the stated size";
    }
    // A fresh Record per case, so fields from an earlier case cannot satisfy a lookup.
    Record rec;
    // Not at the end of the stream: every one of these completes without waiting.
    DecodeResult r = decodeRecord(RecordSlot::Event, c.wire.data(), c.wire.size(), rec);
    ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
    EXPECT_EQ(r.size, c.wire.size());
    EXPECT_EQ(rec.size, c.wire.size());
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.kind, c.kind);
    // hasThread must be false exactly for the cases with thread -1, such as class load, trace or
    // the statistics records.
    EXPECT_EQ(rec.hasThread, c.thread >= 0);
    if (c.thread >= 0) {
      EXPECT_EQ(rec.threadHandle, c.thread);
    }
    checkFields(rec, c);
    // One byte short never completes, and is an error at the end of the stream.
    Record partial;
    // Cutting off the last byte removes half the terminator, so the decoder cannot finish the
    // record.
    DecodeResult p = decodeRecord(RecordSlot::Event, c.wire.data(), c.wire.size() - 1, partial);
    EXPECT_EQ(p.status, DecodeStatus::NeedMore);
    // The sixth argument marks the bytes as the end of the stream; with no more to come, a short
    // record is an error instead of NeedMore.
    DecodeResult pe = decodeRecord(RecordSlot::Event, c.wire.data(), c.wire.size() - 1, partial, {}, true);
    EXPECT_EQ(pe.status, DecodeStatus::Error);
  }
}

// The two records that open a connection, and the header at the start of each packet, each decoded
// in its own slot.
TEST(RecordLayouts, InitRecordsAndPacketHeader) {
  // The 64-bit time is chosen above 2^32 so that both halves of timeMillis must be read.
  Wire init = Wire().init(0x100000002LL);
  // The first seven bytes are compared against a fixed table to pin the builder's output before
  // the decoder reads it.
  ASSERT_EQ(init.size(), 17u);
  const uint8_t expectStart[] = {0x00, 0x00, 0x07, 0xD0, 0x64, 0x03, 0x01};
  ASSERT_TRUE(std::equal(expectStart, expectStart + 7, init.data()));
  Record rec;
  DecodeResult r = decodeRecord(RecordSlot::Init, init.data(), init.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(r.size, 17u);
  EXPECT_EQ(rec.code, 100);
  EXPECT_EQ(rec.kind, "DC2PS_INIT_RECORD");
  EXPECT_EQ(rec.getInt("marker"), 2000);
  EXPECT_EQ(rec.getInt("platform"), 3);
  EXPECT_EQ(rec.getInt("initFlag"), 1);
  EXPECT_EQ(rec.getInt("timeMillis"), 0x100000002LL);

  // j2eeInit takes no cluster name; the decoded record must still carry the "<NO CLUSTER NAME>"
  // text checked below.
  Wire j2ee = Wire().j2eeInit("comp", "node", "srv", 7001);
  // 4 + 4 + 3 are the lengths of "comp", "node" and "srv".
  ASSERT_EQ(j2ee.size(), 36u + 4 + 4 + 3);
  // rec is reused: each decode must refill it, so a stale kind or field would fail the checks.
  r = decodeRecord(RecordSlot::SecondInit, j2ee.data(), j2ee.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(rec.kind, "DC2PS_INIT_J2EE_RECORD");
  EXPECT_EQ(rec.getInt("serverType"), 201);
  EXPECT_EQ(rec.getInt("majorVersion"), 5);
  EXPECT_EQ(rec.getInt("minorVersion"), 1);
  EXPECT_EQ(rec.getInt("thirdVersion"), 0);
  EXPECT_EQ(rec.getString("componentId"), "comp");
  EXPECT_EQ(rec.getString("clusterName"), "<NO CLUSTER NAME>");
  EXPECT_EQ(rec.getString("nodeName"), "node");
  EXPECT_EQ(rec.getString("appServerName"), "srv");
  EXPECT_EQ(rec.getInt("adminPort"), 7001);

  // The standalone form also fills the SecondInit slot: code 107, server type 204, three version
  // bytes, three texts and a 4-byte port.
  Wire standalone = Wire().u8(107).u8(204).u8(1).u8(1).u8(1).str("comp").str("app").str("node").i32(9).term();
  r = decodeRecord(RecordSlot::SecondInit, standalone.data(), standalone.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(rec.kind, "DC2PS_INIT_STANDALONE_RECORD");
  EXPECT_EQ(rec.getInt("serverType"), 204);
  EXPECT_EQ(rec.getString("appServerName"), "app");
  EXPECT_EQ(rec.getString("nodeName"), "node");
  EXPECT_EQ(rec.getInt("adminPort"), 9);

  // Header for a packet of 12 records, whose bytes are checked before decoding.
  Wire header = Wire().header(12);
  const uint8_t expectHeader[] = {0x00, 0x00, 0x00, 0x00, 0x0C, 0x7F, 0x7F};
  ASSERT_TRUE(std::equal(expectHeader, expectHeader + 7, header.data()));
  r = decodeRecord(RecordSlot::PacketHeader, header.data(), header.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(rec.kind, "DC2PS_HEADER_RECORD");
  EXPECT_EQ(rec.getInt("recordCount"), 12);
}

// PacketBoundary accepts either a re-sent init record or a packet header and must pick by content.
TEST(RecordLayouts, PacketBoundaryTellsReSentInitFromHeader) {
  Record rec;
  Wire init = Wire().init();
  // init() is called without a time, so only the kind is checked.
  DecodeResult r = decodeRecord(RecordSlot::PacketBoundary, init.data(), init.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(rec.kind, "DC2PS_INIT_RECORD");
  // A header whose count happens to be 0x0007D064 starts with the same five bytes.
  Wire header = Wire().header(0x0007D064);
  // Deciding needs bytes past the fifth; decoding this header as an init record would give the
  // wrong kind.
  r = decodeRecord(RecordSlot::PacketBoundary, header.data(), header.size(), rec);
  ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
  EXPECT_EQ(rec.kind, "DC2PS_HEADER_RECORD");
  EXPECT_EQ(rec.getInt("recordCount"), 0x0007D064);
}

// A null text writes nothing; in a record's closing run of texts the terminator
// shows where the run ends, and the missing texts are the last ones.
TEST(RecordLayouts, AbsentClosingTexts) {
  // No code or size is stated here, as these records are shorter than any full layout.
  struct AbsentCase {
    std::string label;
    Wire wire;
    std::vector<Expect> expect;
  };
  // Each wire stops where the null texts would have been written; only texts in the closing run
  // are left out, and the probe level still comes before them where the layout puts it there.
  std::vector<AbsentCase> cases = {
      {"SQL start whose sql is null", Wire().timed(9, kThread, kDepth).u8(kLevel).str("jdbc/ds").term(),
       {T("data_source_name", "jdbc/ds"), A("sql")}},
      {"SQL start with both texts null", Wire().timed(9, kThread, kDepth).u8(kLevel).term(),
       {A("data_source_name"), A("sql")}},
      {"exception with two of four texts", Wire().u8(45).str("E").str("C").term(),
       {T("exception", "E"), T("class_name", "C"), A("method_name"), A("stacktrace")}},
      {"status null", Wire().u8(44).term(), {A("status")}},
      {"JCA start with null eisName", Wire().timed(37, kThread, kDepth).u8(kLevel).term(),
       {A("eisName"), N("probeLevel", kLevel)}},
      {"servlet start with null user name",
       Wire().timed(4, kThread, kDepth).u8(0).u16(0).u16(0).str("/u").u8(kLevel).term(),
       {T("url", "/u"), A("userName"), N("probeLevel", kLevel)}},
      {"trace with null name", Wire().u8(8).i32(1).i32(2).u8(kLevel).term(),
       {A("request_name"), N("probeLevel", kLevel)}},
  };
  for (const AbsentCase& c : cases) {
    SCOPED_TRACE(c.label);
    Record rec;
    // As the last bytes of a stream the shorter reading is taken at once.
    DecodeResult r = decodeRecord(RecordSlot::Event, c.wire.data(), c.wire.size(), rec, {}, true);
    ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
    EXPECT_EQ(r.size, c.wire.size());
    // The decoded code and kind go in as expected values, so checkFields' "code" branch compares
    // the record with itself; thread -1 is not used by checkFields.
    Case asCase{c.label, c.wire, rec.code, rec.kind, 0, -1, c.expect};
    checkFields(rec, asCase);
  }
}

// Every error names the fault in its text and reports in errorPos the offset where the bad bytes
// start.
TEST(RecordLayouts, LayoutErrorsNameTheFault) {
  struct BadCase {
    std::string label;
    RecordSlot slot;
    Wire wire;
    std::string message;   // part of the error text
    // Offset of the faulty bytes within the record, counted from its code byte.
    size_t errorPos;
  };
  // Offsets: 13 = 1 + 3 × 4 before the terminator; 9 = 1 + 4 + 4 before num_methods; 8 = 1 + 4 +
  // (2 + 1) for the text "C"; 15 = 1 + (2 + 1) + (2 + 1) + 8 before arrLength; 22 is just past the
  // timed header.
  std::vector<BadCase> cases = {
      {"bad terminator", RecordSlot::Event, Wire().u8(13).i32(1).i32(2).i32(3).u16(0x7F7E), "bad terminator 0x7F7E",
       13},
      {"unknown code", RecordSlot::Event, Wire().u8(200).i32(0), "unknown record code 200", 0},
      {"code defined but never written", RecordSlot::Event, Wire().u8(15).i32(0),
       "record code 15 (DC2PS_GPS_REQUEST_START_RECORD) has no layout", 0},
      {"negative method count", RecordSlot::Event, Wire().u8(12).i32(1).i32(2).i32(-1), "num_methods is negative", 9},
      {"impossible method count", RecordSlot::Event, Wire().u8(1).i32(1).str("C").i32(0x7FFFFFFF),
       "impossible num_methods 2147483647", 8},
      {"impossible MQI count", RecordSlot::Event, Wire().u8(41).str("m").str("q").i64(0).i32(0x40000000),
       "impossible arrLength", 15},
      {"name flag neither 0 nor 1", RecordSlot::Event,
       Wire().timed(4, 1, 0).u8(2).u16(0).u16(0).str("").str("").u8(0).term(), "name flag 2", 22},
      {"correlation token not 4 bytes", RecordSlot::Event, Wire().timed(51, 1, 0).u16(3).raw("abc").u8(0).term(),
       "correlation token length 3", 22},
      {"init marker missing", RecordSlot::Init, Wire().header(1), "does not open with the init record", 0},
      {"J2EE init record missing", RecordSlot::SecondInit, Wire().header(1),
       "where the J2EE init record (code 101) must follow", 0},
      {"negative packet count", RecordSlot::PacketHeader, Wire().header(-5), "negative record count", 1},
      {"event where a header is due", RecordSlot::PacketHeader, Wire().timed(5, 1, 0).u8(0).term(),
       "record code 5 (DC2PS_SERVLET_REQUEST_END_RECORD) where a packet header", 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    Record rec;
    // No end-of-stream flag: all these faults are expected to show without waiting for more bytes.
    DecodeResult r = decodeRecord(c.slot, c.wire.data(), c.wire.size(), rec);
    ASSERT_EQ(r.status, DecodeStatus::Error);
    // The message is matched as a substring, so extra context in the error text does not break the
    // check.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(r.errorPos, c.errorPos) << r.error;
  }
}

// The length of a text is known before its bytes arrive, so an oversized record can be refused
// early.
TEST(RecordLayouts, RecordLongerThanTheLimitIsAnError) {
  DecodeLimits limits;
  limits.maxRecordBytes = 64;
  // 1 code + 2 length + 100 bytes + 2 terminator = 105 bytes, beyond the 64 allowed.
  Wire w = Wire().u8(44).str(std::string(100, 'x')).term();
  Record rec;
  // Only 10 bytes are passed: the decoder must report the limit at once instead of NeedMore.
  DecodeResult r = decodeRecord(RecordSlot::Event, w.data(), 10, rec, limits);  // only the start has arrived
  ASSERT_EQ(r.status, DecodeStatus::Error);
  EXPECT_NE(r.error.find("limit of 64 bytes"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace orv::receiver
