// The request report over synthetic streams written with the probe's own
// encoder: spans whose durations, CPU times, nesting and losses are known give
// exactly the expected counts, shares and unmatched counts, and percentiles
// within the histogram's stated precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/system_events.h"
#include "publish/record_encoder.h"
#include "tools/publish-receiver/latency_histogram.h"
#include "tools/publish-receiver/request_report.h"
#include "tools/publish-receiver/stream_parser.h"

using namespace orv;

namespace orv::receiver {
namespace {

constexpr int64_t kBaseUs = 1700000000LL * 1000000;

// ---------------------------------------------------------------------------
// The histogram.

TEST(LatencyHistogram, BucketsCoverEveryValueAndStayNarrow) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{257}, uint64_t{511},
                     uint64_t{512}, uint64_t{1000}, uint64_t{65535}, uint64_t{65536}, uint64_t{123456789},
                     (uint64_t{1} << 40) - 1, uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(v);
    const size_t i = LatencyHistogram::index(v);
    const uint64_t lo = LatencyHistogram::lowest(i), w = LatencyHistogram::width(i);
    EXPECT_LE(lo, v);
    EXPECT_LE(v - lo, w - 1);
    if (v < 256) {
      EXPECT_EQ(w, 1u);
    } else {
      EXPECT_LE(w * 128, lo) << "bucket wider than 1/128 of its lower bound";
    }
    EXPECT_LT(i, 7424u);
  }
  // Neighbouring buckets meet without gaps.
  for (size_t i = 250; i < 2000; ++i)
    ASSERT_EQ(LatencyHistogram::lowest(i) + LatencyHistogram::width(i), LatencyHistogram::lowest(i + 1)) << i;
}

TEST(LatencyHistogram, PercentilesWithinStatedPrecision) {
  // Values spread over seven decades, in a scrambled order.
  std::vector<uint64_t> values;
  uint64_t x = 12345;
  for (int i = 0; i < 5000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const double decade = static_cast<double>((x >> 33) % 7000) / 1000.0;
    values.push_back(static_cast<uint64_t>(std::pow(10.0, decade)));
  }
  LatencyHistogram h;
  for (uint64_t v : values) h.add(v);
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(h.count(), values.size());
  EXPECT_EQ(h.max(), sorted.back());
  EXPECT_EQ(h.min(), sorted.front());
  for (double p : {0.1, 1.0, 25.0, 50.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
    SCOPED_TRACE(p);
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    const double exact = static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]);
    EXPECT_NEAR(static_cast<double>(h.percentile(p)), exact, exact * 0.004 + 0.5);
  }
  // Small values are exact.
  LatencyHistogram small;
  for (uint64_t v = 1; v <= 200; ++v) small.add(v);
  EXPECT_EQ(small.percentile(50), 100u);
  EXPECT_EQ(small.percentile(99), 198u);
  EXPECT_EQ(LatencyHistogram().percentile(50), 0u);
}

// ---------------------------------------------------------------------------
// Streams from the encoder.

// Writes events through the probe's encoder: the init packet, then packets of
// up to 16 records.
class Stream {
 public:
  explicit Stream(const char* node = "node", const char* server = "server")
      : buf_(1 << 22), out_(buf_.data(), buf_.size()) {
    J2EEInitInfo info;
    info.major = 8;
    info.minor = 5;
    info.third = 2;
    info.componentId = "component";
    info.nodeName = node;
    info.serverName = server;
    RecordEncoder::writeInitPacket(out_, static_cast<uint64_t>(kBaseUs / 1000), 3, info);
  }
  ~Stream() { flush(); }

  void add(std::unique_ptr<Event> e) {
    pending_.push_back(std::move(e));
    if (pending_.size() == 16) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    char* header = out_.position();
    RecordEncoder::addPacketHeaderRecord(0, out_.cursor());
    int n = 0;
    for (auto& e : pending_)
      if (RecordEncoder::encode(e.get(), out_).status == RecordEncoder::EncodeStatus::Written) ++n;
    RecordEncoder::patchPacketHeaderCount(header, n);
    pending_.clear();
  }
  const uint8_t* data() { return reinterpret_cast<const uint8_t*>(out_.data()); }
  size_t size() {
    flush();
    return out_.size();
  }

 private:
  std::vector<char> buf_;
  WireBuffer out_;
  std::vector<std::unique_ptr<Event>> pending_;
};

template <class E>
std::unique_ptr<E> at(std::unique_ptr<E> e, int32_t thread, int64_t us, int64_t cpuNs) {
  e->setThreadId(thread);
  e->timeSec_ = static_cast<unsigned>(us / 1000000);
  e->timeUSec_ = static_cast<unsigned>(us % 1000000);
  e->cpuTime_ = cpuNs;
  return e;
}

// The recording helpers take times in microseconds from kBaseUs.
std::unique_ptr<Event> servlet(Event::EventSubType sub, int32_t thread, int depth, int64_t t, int64_t cpu,
                               const char* url = "", const char* name = nullptr) {
  auto e = at(std::make_unique<ServletEvent>(sub), thread, kBaseUs + t, cpu);
  e->setUrl(url);
  e->setRequestName(name != nullptr ? name : url);
  e->setApplicationName(name != nullptr ? "app" : url);
  e->setUserName("");
  e->servletDepth = depth;
  return e;
}
std::unique_ptr<Event> ejb(Event::EventSubType sub, int32_t thread, int depth, int64_t t) {
  auto e = at(std::make_unique<EJBEvent>(sub), thread, kBaseUs + t, 0);
  e->setUrl("PayBean");
  e->setRequestName("PayBean");
  e->setApplicationName("PayBean");
  e->servletDepth = depth;
  return e;
}
std::unique_ptr<Event> sql(Event::EventSubType sub, int32_t thread, int depth, int64_t t, const char* text = nullptr) {
  auto e = at(std::make_unique<SQLEvent>(sub), thread, kBaseUs + t, 0);
  if (sub == Event::START) {
    e->setDataSourceName("jdbc/shop");
    e->setSql(text);
  }
  e->servletDepth = depth;
  return e;
}
std::unique_ptr<Event> jndi(Event::EventSubType sub, int32_t thread, int depth, int64_t t) {
  auto e = at(std::make_unique<JNDIEvent>(sub), thread, kBaseUs + t, 0);
  if (sub == Event::START) {
    e->setProviderURL("iiop://x");
    e->setLookupName("java:comp/env/jdbc/shop");
  }
  e->depth = depth;
  return e;
}
std::unique_ptr<Event> dropped(int32_t thread, int recStart, int recEnd, int sqlStart) {
  auto e = std::make_unique<DroppedEvent>(Event::NOSTYPE);
  e->setThreadId(thread);
  e->dropRecStartCnt = recStart;
  e->dropRecEndCnt = recEnd;
  e->dropSQLStartCnt = sqlStart;
  return e;
}

class RequestReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeMgr::setProbeLevelForTest(2);
    RecordEncoder::setTokenSaver([](uint32_t) {});
  }
  void TearDown() override { RecordEncoder::setTokenSaver(nullptr); }

  // Parses `n` bytes as connection `conn` into `report`; the parser's final status.
  static ParseStatus feed(RequestReport& report, uint64_t conn, const uint8_t* data, size_t n) {
    StreamParser p;
    std::vector<Record> recs;
    ParseStatus st = p.feed(data, n, recs);
    if (st == ParseStatus::Ok) st = p.finish(recs);
    for (const Record& r : recs) report.addRecord(conn, r);
    report.connectionEnded(conn);
    return st;
  }
  static void feed(RequestReport& report, Stream& s) {
    ASSERT_EQ(feed(report, 1, s.data(), s.size()), ParseStatus::Ok);
  }
};

const char* kCartSql = "select * from cart\n   where id = ?";
const char* kCartSqlShown = "select * from cart where id = ?";

// Thread 1: 100 cart requests of 1..100 ms, each with 400 us of SQL and 100 us
// of JNDI and 0.5 ms of CPU; every tenth ends with an error record.
// Thread 2: 20 pay requests of 5 ms, each with an EJB of 3 ms that holds 2 ms of SQL.
void knownSpans(Stream& s) {
  for (int i = 0; i < 100; ++i) {
    const int64_t t0 = i * 200000LL, dur = (i + 1) * 1000LL, cpu0 = i * 10000000LL;
    s.add(servlet(Event::START, 1, 1, t0, cpu0, "/shop/cart?id=42;jsessionid=SECRET"));
    s.add(sql(Event::START, 1, 2, t0 + 10, kCartSql));
    s.add(sql(Event::END, 1, 2, t0 + 410));
    s.add(jndi(Event::START, 1, 2, t0 + 500));
    s.add(jndi(Event::END, 1, 2, t0 + 600));
    s.add(servlet(i % 10 == 9 ? Event::ERRORS : Event::END, 1, 1, t0 + dur, cpu0 + 500000));
  }
  for (int i = 0; i < 20; ++i) {
    const int64_t t0 = 50000 + i * 1000000LL;
    s.add(servlet(Event::START, 2, 1, t0, 0, "/shop/pay", "pay"));
    s.add(ejb(Event::START, 2, 2, t0 + 1000));
    s.add(sql(Event::START, 2, 3, t0 + 1500, "update pay set done = 1"));
    s.add(sql(Event::END, 2, 3, t0 + 3500));
    s.add(ejb(Event::END, 2, 2, t0 + 4000));
    s.add(servlet(Event::END, 2, 1, t0 + 5000, 2000000));
  }
}

TEST_F(RequestReportTest, KnownSpansGiveExactCountsSharesAndPercentiles) {
  Stream s;
  knownSpans(s);
  RequestReport report;
  feed(report, s);

  EXPECT_EQ(report.requests(), 120u);
  EXPECT_EQ(report.errors(), 10u);
  EXPECT_EQ(report.endedWithCallsOpen(), 0u);
  EXPECT_EQ(report.openSpans(), 0u);

  // The query and path parameters are not part of the key.
  const auto* cart = report.findRequest("servlet /shop/cart");
  ASSERT_NE(cart, nullptr);
  EXPECT_EQ(cart->wallUs.count(), 100u);
  EXPECT_EQ(cart->errors, 10u);
  EXPECT_EQ(cart->wallUs.sum(), 5050u * 1000);
  EXPECT_EQ(cart->wallUs.max(), 100000u);
  for (auto [p, exact] : {std::pair{50.0, 50000.0}, {95.0, 95000.0}, {99.0, 99000.0}, {1.0, 1000.0}})
    EXPECT_NEAR(static_cast<double>(cart->wallUs.percentile(p)), exact, exact * 0.004) << "p" << p;
  EXPECT_EQ(cart->cpuNs, 100u * 500000);
  EXPECT_EQ(cart->kindUs[static_cast<size_t>(SpanKind::Sql)], 100u * 400);
  EXPECT_EQ(cart->kindUs[static_cast<size_t>(SpanKind::Jndi)], 100u * 100);
  EXPECT_EQ(cart->ownUs, 5050u * 1000 - 100 * 500);

  // The name, not the URL, keys a request that carries one; nested time goes
  // to the innermost kind.
  const auto* pay = report.findRequest("servlet pay");
  ASSERT_NE(pay, nullptr);
  EXPECT_EQ(pay->wallUs.count(), 20u);
  EXPECT_EQ(pay->errors, 0u);
  EXPECT_EQ(pay->cpuNs, 20u * 2000000);
  EXPECT_EQ(pay->kindUs[static_cast<size_t>(SpanKind::Sql)], 20u * 2000);
  EXPECT_EQ(pay->kindUs[static_cast<size_t>(SpanKind::Ejb)], 20u * 1000);
  EXPECT_EQ(pay->ownUs, 20u * 2000);

  // Rows by total time: cart (5.05 s) before pay (0.1 s).
  auto rows = report.requestRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], cart);

  const auto* cartSql = report.findSql(kCartSqlShown);
  ASSERT_NE(cartSql, nullptr);
  EXPECT_EQ(cartSql->wallUs.count(), 100u);
  EXPECT_EQ(cartSql->wallUs.sum(), 40000u);
  EXPECT_EQ(cartSql->wallUs.percentile(95), 400u);
  ASSERT_NE(report.findSql("update pay set done = 1"), nullptr);
  EXPECT_EQ(report.findSql("update pay set done = 1")->wallUs.sum(), 40000u);

  EXPECT_EQ(report.kind(SpanKind::Sql).wallUs.count(), 120u);
  EXPECT_EQ(report.kind(SpanKind::Jndi).wallUs.count(), 100u);
  EXPECT_EQ(report.kind(SpanKind::Ejb).wallUs.count(), 20u);
  for (int k = 0; k < kSpanKinds; ++k) {
    SCOPED_TRACE(spanKindName(static_cast<SpanKind>(k)));
    const auto& c = report.kind(static_cast<SpanKind>(k));
    EXPECT_EQ(c.unmatchedEnds + c.leftOpen + c.abandoned + c.outsideRequests, 0u);
  }

  // Requests per second: the 120 requests over 20 one-second buckets.
  EXPECT_EQ(report.bucketSeconds(), 1);
  uint64_t inBuckets = 0, errorsInBuckets = 0;
  for (const auto& b : report.buckets()) {
    inBuckets += b.requests;
    errorsInBuckets += b.errors;
  }
  EXPECT_EQ(inBuckets, 120u);
  EXPECT_EQ(errorsInBuckets, 10u);
  EXPECT_EQ(report.buckets().size(), 20u);
  EXPECT_EQ(report.buckets()[0].requests, 5u + 1);  // cart 0-4, pay 0

  const std::string text = report.formatText(10);
  EXPECT_NE(text.find("120 requests, 10 errors, 0 ended with calls open"), std::string::npos) << text;
  EXPECT_NE(text.find("servlet /shop/cart"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("own code 99% SQL 1%"), std::string::npos) << text;
  EXPECT_NE(text.find("own code 40% SQL 40% EJB 20%"), std::string::npos) << text;
}

// Losses, one table row each: the records on threads 10.., what the report must count.
TEST_F(RequestReportTest, EndsWithoutStartsStartsLeftOpenAndRequestsEndedWithCallsOpen) {
  Stream s;
  // An SQL end and a servlet end with nothing open.
  s.add(sql(Event::END, 10, 2, 0));
  s.add(servlet(Event::END, 10, 1, 10, 0));
  // An SQL start whose end was lost, then a second SQL at the same depth.
  s.add(servlet(Event::START, 11, 1, 0, 0, "/a"));
  s.add(sql(Event::START, 11, 2, 10, "select 1"));
  s.add(sql(Event::START, 11, 2, 20, "select 1"));
  s.add(sql(Event::END, 11, 2, 30));
  s.add(servlet(Event::END, 11, 1, 100, 0));
  // A request that ends (its error record at depth 1) while SQL and JNDI are open.
  s.add(servlet(Event::START, 12, 1, 0, 0, "/b"));
  s.add(sql(Event::START, 12, 2, 10, "select 2"));
  s.add(jndi(Event::START, 12, 3, 20));
  s.add(servlet(Event::ERRORS, 12, 1, 200, 0));
  // An error record, then the end record the probe writes after it: one
  // failed request that lasts until the end record.
  s.add(servlet(Event::START, 15, 1, 0, 0, "/e"));
  s.add(servlet(Event::ERRORS, 15, 1, 100, 0));
  s.add(servlet(Event::END, 15, 1, 300, 0));
  // A JNDI call with no request around it.
  s.add(jndi(Event::START, 13, 1, 0));
  s.add(jndi(Event::END, 13, 1, 50));
  // A servlet start that never ends before the stream does.
  s.add(servlet(Event::START, 14, 1, 0, 0, "/c"));
  s.add(jndi(Event::START, 14, 2, 10));
  RequestReport report;
  feed(report, s);

  EXPECT_EQ(report.requests(), 3u);  // /a, /b and /e
  EXPECT_EQ(report.errors(), 2u);
  ASSERT_NE(report.findRequest("servlet /e"), nullptr);
  EXPECT_EQ(report.findRequest("servlet /e")->errors, 1u);
  EXPECT_EQ(report.findRequest("servlet /e")->wallUs.max(), 300u);
  EXPECT_EQ(report.endedWithCallsOpen(), 1u);
  ASSERT_NE(report.findRequest("servlet /b"), nullptr);
  EXPECT_EQ(report.findRequest("servlet /b")->endedWithCallsOpen, 1u);
  EXPECT_EQ(report.findRequest("servlet /b")->errors, 1u);
  EXPECT_EQ(report.findRequest("servlet /a")->kindUs[static_cast<size_t>(SpanKind::Sql)], 10u);
  EXPECT_EQ(report.openSpans(), 0u);

  struct Want {
    SpanKind kind;
    uint64_t closed, unmatchedEnds, leftOpen, abandoned, outside;
  };
  for (const Want& w : {Want{SpanKind::Servlet, 3, 1, 1, 0, 0}, Want{SpanKind::Sql, 1, 1, 1, 1, 0},
                        Want{SpanKind::Jndi, 1, 0, 1, 1, 1}}) {
    SCOPED_TRACE(spanKindName(w.kind));
    const auto& c = report.kind(w.kind);
    EXPECT_EQ(c.wallUs.count(), w.closed);
    EXPECT_EQ(c.unmatchedEnds, w.unmatchedEnds);
    EXPECT_EQ(c.leftOpen, w.leftOpen);
    EXPECT_EQ(c.abandoned, w.abandoned);
    EXPECT_EQ(c.outsideRequests, w.outside);
  }
}

TEST_F(RequestReportTest, StreamCutInTheMiddleOfARequest) {
  Stream s;
  s.add(servlet(Event::START, 1, 1, 0, 0, "/done"));
  s.add(servlet(Event::END, 1, 1, 1000, 0));
  s.add(servlet(Event::START, 1, 1, 2000, 0, "/cut"));
  s.add(sql(Event::START, 1, 2, 2100, "select cut"));
  s.add(sql(Event::END, 1, 2, 2200));
  s.add(sql(Event::START, 1, 2, 2300, "select never ended"));
  s.add(servlet(Event::END, 1, 1, 3000, 0));
  const size_t whole = s.size();
  // Cut 10 bytes into the final servlet end record (25 bytes).
  const size_t cutAt = whole - 25 + 10;
  RequestReport report;
  EXPECT_EQ(RequestReportTest::feed(report, 1, s.data(), cutAt), ParseStatus::Error);
  EXPECT_EQ(report.requests(), 1u);
  EXPECT_EQ(report.kind(SpanKind::Servlet).leftOpen, 1u);
  EXPECT_EQ(report.kind(SpanKind::Sql).leftOpen, 1u);
  EXPECT_EQ(report.kind(SpanKind::Sql).wallUs.count(), 1u);
  EXPECT_EQ(report.openSpans(), 0u);

  // While the connection is still open, its spans are open, not lost.
  RequestReport live;
  StreamParser p;
  std::vector<Record> recs;
  ASSERT_EQ(p.feed(s.data(), cutAt, recs), ParseStatus::Ok);
  for (const Record& r : recs) live.addRecord(7, r);
  EXPECT_EQ(live.openSpans(), 2u);
  EXPECT_EQ(live.kind(SpanKind::Servlet).leftOpen, 0u);
  EXPECT_NE(live.formatText(5).find("open now: 2 spans"), std::string::npos);
}

TEST_F(RequestReportTest, DropSummariesByThreadAndTime) {
  Stream s;
  s.add(servlet(Event::START, 1, 1, 0, 0, "/x"));
  s.add(servlet(Event::END, 1, 1, 1000, 0));
  s.add(dropped(1, 3, 4, 0));
  s.add(servlet(Event::START, 2, 1, 5000000, 0, "/x"));
  s.add(servlet(Event::END, 2, 1, 5001000, 0));
  s.add(dropped(2, 0, 1, 7));
  s.add(dropped(1, 1, 0, 0));
  RequestReport report;
  feed(report, s);
  EXPECT_EQ(report.drops().records, 3u);
  EXPECT_EQ(report.drops().recStart, 4);
  EXPECT_EQ(report.drops().recEnd, 5);
  EXPECT_EQ(report.drops().sqlStart, 7);
  EXPECT_EQ(report.drops().total(), 16);
  ASSERT_EQ(report.dropsPerThread().size(), 2u);
  EXPECT_EQ(report.dropsPerThread().at(1).total(), 8);
  EXPECT_EQ(report.dropsPerThread().at(1).records, 2u);
  EXPECT_EQ(report.dropsPerThread().at(2).total(), 8);
  // Each summary stands at the latest stamp before it: second 0, then second 5.
  const auto& b = report.buckets();
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0].dropOther, 7);
  EXPECT_EQ(b[5].dropOther, 2);
  EXPECT_EQ(b[5].dropSql, 7);
  const std::string text = report.formatText(5);
  EXPECT_NE(text.find("dropped events: 16 in 3 drop records"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped events by thread: 1=8 2=8"), std::string::npos) << text;
  // dropRecStartCnt/dropRecEndCnt count every start and end that is neither
  // method nor SQL (GC included): they are labelled for that, not as requests.
  EXPECT_NE(text.find("(other starts 4, other ends 5, method starts"), std::string::npos) << text;
  const std::string page = report.formatHtml(5);
  EXPECT_NE(page.find("<th>other starts</th><th>other ends</th>"), std::string::npos);
  EXPECT_NE(page.find("other start/end events"), std::string::npos);
  for (const std::string& out : {text, page})
    for (const char* wrong : {"request starts", "request ends", "request events"})
      EXPECT_EQ(out.find(wrong), std::string::npos) << wrong;
}

TEST_F(RequestReportTest, MemoryStaysBounded) {
  ReportLimits limits;
  limits.maxKeys = 3;
  limits.maxTextBytes = 12;
  limits.maxOpenThreads = 2;
  RequestReport report(limits);
  Stream s;
  // Five URLs: three rows, the other two under "(other)"; texts cut to 12 bytes.
  const char* urls[] = {"/one", "/two", "/three-is-a-long-url", "/four", "/five"};
  for (int i = 0; i < 5; ++i) {
    s.add(servlet(Event::START, 1, 1, i * 1000, 0, urls[i]));
    s.add(sql(Event::START, 1, 2, i * 1000 + 1, i == 4 ? "select the fifth" : "select one and the same"));
    s.add(sql(Event::END, 1, 2, i * 1000 + 2));
    s.add(servlet(Event::END, 1, 1, i * 1000 + 10, 0));
  }
  // Three threads open at once: the third is not tracked.
  for (int32_t t = 20; t < 23; ++t) s.add(servlet(Event::START, t, 1, 9000, 0, "/open"));
  feed(report, s);
  EXPECT_EQ(report.requestRows().size(), 4u);
  ASSERT_NE(report.findRequest(RequestReport::kOtherKey), nullptr);
  EXPECT_EQ(report.findRequest(RequestReport::kOtherKey)->wallUs.count(), 2u);
  EXPECT_NE(report.findRequest("servlet /three-is-a-"), nullptr) << "the key is cut to 12 bytes of the name";
  EXPECT_NE(report.findSql("select one a"), nullptr);
  EXPECT_NE(report.findSql("select the f"), nullptr);
  EXPECT_EQ(report.untrackedStarts(), 1u);
  EXPECT_EQ(report.kind(SpanKind::Servlet).leftOpen, 2u);

  // Five node/server pairs: three kept, the other two under one "(other)" pair.
  RequestReport pairs(limits);
  const char* nodes[] = {"n1", "n2", "n3", "n4", "n5"};
  for (size_t i = 0; i < 5; ++i) {
    Stream p(nodes[i], "s");
    p.add(servlet(Event::START, 1, 1, 0, 0, "/one"));
    p.add(servlet(Event::END, 1, 1, 10, 0));
    ASSERT_EQ(feed(pairs, i + 1, p.data(), p.size()), ParseStatus::Ok);
  }
  ASSERT_EQ(pairs.sources().size(), 4u);
  EXPECT_EQ(pairs.sources()[2].node, "n3");
  EXPECT_EQ(pairs.sources()[2].connections, 1u);
  EXPECT_EQ(pairs.sources()[3].node, RequestReport::kOtherKey);
  EXPECT_EQ(pairs.sources()[3].connections, 2u);
  // The three rows allowed are taken: the "(other)" pair's requests go to its "(other)" row.
  ASSERT_NE(pairs.findRequest(RequestReport::kOtherKey, 3), nullptr);
  EXPECT_EQ(pairs.findRequest(RequestReport::kOtherKey, 3)->wallUs.count(), 2u);
  EXPECT_EQ(pairs.requestRows().size(), 4u);
  EXPECT_EQ(pairs.connections(), 5u);

  // A long stream: time buckets widen instead of growing past their limit.
  RequestReport longRun;
  Stream l;
  for (int i = 0; i < 1000; ++i) {
    l.add(servlet(Event::START, 1, 1, i * 10000000LL, 0, "/tick"));
    l.add(servlet(Event::END, 1, 1, i * 10000000LL + 5, 0));
  }
  feed(longRun, l);
  EXPECT_LE(longRun.buckets().size(), RequestReport::kMaxBuckets);
  EXPECT_EQ(longRun.bucketSeconds(), 64);
  uint64_t total = 0;
  for (const auto& b : longRun.buckets()) total += b.requests;
  EXPECT_EQ(total, 1000u);
}

TEST_F(RequestReportTest, CorrelatedReceiveStartWithoutDepthPairsWithItsEnd) {
  Stream s;
  s.add(servlet(Event::START, 1, 1, 0, 0, "/in"));
  auto connect = at(std::make_unique<GPSEvent>(Event::CONNECT), 1, kBaseUs + 100, 0);
  connect->setRequestName("abcd");
  connect->servletDepth = 0;  // the receive start carries no depth
  s.add(std::move(connect));
  auto complete = at(std::make_unique<GPSEvent>(Event::COMPLETE), 1, kBaseUs + 400, 0);
  complete->servletDepth = 2;
  s.add(std::move(complete));
  s.add(servlet(Event::END, 1, 1, 1000, 0));
  // With nothing open around it, a correlated receive is a request coming in.
  auto inStart = at(std::make_unique<GPSEvent>(Event::CONNECT), 2, kBaseUs + 2000, 0);
  inStart->setRequestName("wxyz");
  inStart->servletDepth = 0;
  s.add(std::move(inStart));
  s.add(sql(Event::START, 2, 2, 2100, "select in"));
  s.add(sql(Event::END, 2, 2, 2200));
  auto inEnd = at(std::make_unique<GPSEvent>(Event::COMPLETE), 2, kBaseUs + 2500, 0);
  inEnd->servletDepth = 1;
  s.add(std::move(inEnd));
  RequestReport report;
  feed(report, s);
  const auto& c = report.kind(SpanKind::CorrelatedReceive);
  EXPECT_EQ(c.wallUs.count(), 2u);
  EXPECT_EQ(c.unmatchedEnds + c.leftOpen + c.outsideRequests, 0u);
  EXPECT_EQ(report.requests(), 2u);
  ASSERT_NE(report.findRequest("correlated receive"), nullptr);
  EXPECT_EQ(report.findRequest("correlated receive")->wallUs.max(), 500u);
  EXPECT_EQ(report.findRequest("correlated receive")->kindUs[static_cast<size_t>(SpanKind::Sql)], 100u);
  EXPECT_EQ(report.findRequest("servlet /in")->kindUs[static_cast<size_t>(SpanKind::CorrelatedReceive)], 300u);
}

TEST_F(RequestReportTest, HtmlIsSelfContainedAndEscapesStreamTexts) {
  Stream s;
  knownSpans(s);
  s.add(servlet(Event::START, 3, 1, 0, 0, "/x<script>alert(1)</script>\"&'"));
  s.add(sql(Event::START, 3, 2, 1, "select '<b>' from \xff\xfe bad"));
  s.add(sql(Event::END, 3, 2, 2));
  s.add(servlet(Event::END, 3, 1, 10, 0));
  s.add(dropped(3, 1, 1, 1));
  RequestReport report;
  feed(report, s);
  const std::string page = report.formatHtml(50);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<svg id=\"chart-requests\""), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"chart-drops\""), std::string::npos);
  EXPECT_NE(page.find("<polyline"), std::string::npos);
  for (const char* external : {"<script", "src=", "href=", "@import", "url(", "<link"})
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  EXPECT_NE(page.find("/x&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;"), std::string::npos);
  EXPECT_NE(page.find("select &#39;&lt;b&gt;&#39; from ?? bad"), std::string::npos);
  EXPECT_EQ(page.find("SECRET"), std::string::npos);
}

// What the data covers: the node and server of the init record, the
// application server's version, and the first and last record stamps in UTC.
TEST_F(RequestReportTest, ReportSaysWhatItCovers) {
  Stream s("shopnode", "shopserver");
  s.add(servlet(Event::START, 1, 1, 0, 0, "/a"));
  s.add(servlet(Event::END, 1, 1, 1000, 0));
  s.add(servlet(Event::START, 1, 1, 2500000, 0, "/a"));
  s.add(servlet(Event::END, 1, 1, 2500250, 0));
  RequestReport report;
  feed(report, s);
  EXPECT_EQ(report.connections(), 1u);
  ASSERT_EQ(report.sources().size(), 1u);
  EXPECT_EQ(report.sources()[0].node, "shopnode");
  EXPECT_EQ(report.sources()[0].server, "shopserver");
  EXPECT_EQ(report.sources()[0].serverVersion, "8.5.2");
  EXPECT_FALSE(report.severalProbes());
  EXPECT_EQ(report.firstStampUs(), kBaseUs);
  EXPECT_EQ(report.lastStampUs(), kBaseUs + 2500250);
  const std::string text = report.formatText(10), page = report.formatHtml(10);
  for (const std::string& out : {text, page}) {
    EXPECT_NE(out.find("from node shopnode / server shopserver (application server 8.5.2)"), std::string::npos) << out;
    // 1700000000 s after the epoch is 2023-11-14T22:13:20Z.
    EXPECT_NE(out.find("data from 2023-11-14T22:13:20.000Z to 2023-11-14T22:13:22.500Z"), std::string::npos) << out;
    EXPECT_EQ(out.find("more than one probe"), std::string::npos);
  }
  // Names from the stream are escaped in the page.
  Stream odd("<n&>", "s");
  odd.add(servlet(Event::START, 1, 1, 0, 0, "/a"));
  odd.add(servlet(Event::END, 1, 1, 10, 0));
  RequestReport oddReport;
  feed(oddReport, odd);
  EXPECT_NE(oddReport.formatHtml(10).find("node &lt;n&amp;&gt; / server s"), std::string::npos);
}

// Several probes: request rows are kept per node/server pair and the request
// table is split by pair (at most `top` pairs shown); two connections from one
// pair are noted but need no split.
TEST_F(RequestReportTest, SeveralProbesSplitTheRequestTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> conns;  // node, server per connection
    size_t top;
    size_t pairs;
    bool split;
    bool moreNotShown;
  };
  const std::vector<Case> cases = {
      {"one probe", {{"n1", "s1"}}, 10, 1, false, false},
      {"two connections, one pair", {{"n1", "s1"}, {"n1", "s1"}}, 10, 1, false, false},
      {"two probes", {{"n1", "s1"}, {"n2", "s2"}}, 10, 2, true, false},
      {"three probes, two shown", {{"n1", "s1"}, {"n2", "s2"}, {"n3", "s3"}}, 2, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReport report;
    for (size_t i = 0; i < c.conns.size(); ++i) {
      Stream s(c.conns[i].first, c.conns[i].second);
      // Connection i sends i + 1 cart requests: the pairs sort by request count.
      for (size_t j = 0; j <= i; ++j) {
        s.add(servlet(Event::START, 1, 1, static_cast<int64_t>(j) * 1000, 0, "/shop/cart"));
        s.add(servlet(Event::END, 1, 1, static_cast<int64_t>(j) * 1000 + 100, 0));
      }
      ASSERT_EQ(feed(report, i + 1, s.data(), s.size()), ParseStatus::Ok);
    }
    EXPECT_EQ(report.connections(), c.conns.size());
    ASSERT_EQ(report.sources().size(), c.pairs);
    EXPECT_EQ(report.severalProbes(), c.conns.size() > 1);
    const std::string text = report.formatText(c.top), page = report.formatHtml(c.top);
    EXPECT_EQ(text.find("more than one probe sent") != std::string::npos, c.conns.size() > 1) << text;
    if (!c.split) {
      const auto* cart = report.findRequest("servlet /shop/cart");
      ASSERT_NE(cart, nullptr);
      EXPECT_EQ(cart->wallUs.count(), c.conns.size() * (c.conns.size() + 1) / 2);
      EXPECT_NE(page.find("<table id=\"requests\""), std::string::npos);
      EXPECT_EQ(text.find("requests by total time, node"), std::string::npos) << text;
      continue;
    }
    for (size_t i = 0; i < c.pairs; ++i) {
      SCOPED_TRACE(i);
      const auto* cart = report.findRequest("servlet /shop/cart", i);
      ASSERT_NE(cart, nullptr);
      EXPECT_EQ(cart->wallUs.count(), i + 1);
      const std::string label = std::string("node ") + c.conns[i].first + " / server " + c.conns[i].second;
      // The pairs with the most requests come first; those beyond `top` are not shown.
      const bool shown = c.pairs - i <= c.top;
      EXPECT_EQ(text.find("requests by total time, " + label) != std::string::npos, shown) << text;
      EXPECT_EQ(page.find("<table id=\"requests-" + std::to_string(i) + "\"") != std::string::npos, shown);
    }
    EXPECT_EQ(text.find("more node/server pair(s) not shown") != std::string::npos, c.moreNotShown) << text;
  }
}

// A chart or table whose values are all zero is left out of both outputs.
TEST_F(RequestReportTest, AllZeroChartsAndTablesAreLeftOut) {
  struct Case {
    const char* name;
    bool requests, sql, drops;
  };
  for (const Case& c : {Case{"nothing at all", false, false, false}, Case{"requests only", true, false, false},
                        Case{"requests and SQL", true, true, false}, Case{"requests, SQL, drops", true, true, true},
                        Case{"a drop record of zeros", true, false, false}}) {
    SCOPED_TRACE(c.name);
    Stream s;
    if (c.requests) {
      s.add(servlet(Event::START, 1, 1, 0, 0, "/a"));
      if (c.sql) {
        s.add(sql(Event::START, 1, 2, 10, "select 1"));
        s.add(sql(Event::END, 1, 2, 20));
      }
      s.add(servlet(Event::END, 1, 1, 100, 0));
    }
    if (c.drops) s.add(dropped(1, 2, 0, 0));
    if (std::string(c.name) == "a drop record of zeros") s.add(dropped(1, 0, 0, 0));
    RequestReport report;
    feed(report, s);
    const std::string text = report.formatText(10), page = report.formatHtml(10);
    EXPECT_EQ(page.find("id=\"chart-requests\"") != std::string::npos, c.requests);
    EXPECT_EQ(page.find("<table id=\"requests\"") != std::string::npos, c.requests);
    EXPECT_EQ(page.find("No request completed.") != std::string::npos, !c.requests);
    EXPECT_EQ(text.find("no request completed") != std::string::npos, !c.requests) << text;
    EXPECT_EQ(page.find("<table id=\"kinds\"") != std::string::npos, c.requests);
    EXPECT_EQ(text.find("calls by kind") != std::string::npos, c.requests) << text;
    EXPECT_EQ(page.find("<table id=\"sql\"") != std::string::npos, c.sql);
    EXPECT_EQ(text.find("SQL by total time") != std::string::npos, c.sql) << text;
    EXPECT_EQ(page.find("id=\"chart-drops\"") != std::string::npos, c.drops);
    EXPECT_EQ(page.find("<table id=\"drops\"") != std::string::npos, c.drops);
    EXPECT_EQ(text.find("dropped events: none") != std::string::npos, !c.drops) << text;
    EXPECT_EQ(page.find("<h2>Over time</h2>") != std::string::npos, c.requests || c.drops);
  }
}

// A stream shorter than a second gets no rate (one request in 1 ms is not
// 1000 requests/s), and a chart of one bucket shows its values as dots (a
// line through one point draws nothing).
TEST_F(RequestReportTest, ShortStreamsGiveNoRateAndOneBucketShowsDots) {
  struct Case {
    const char* name;
    int64_t secondStartUs;
    const char* text;   // in the first line of the text report
    bool dots;
  };
  for (const Case& c : {Case{"1 ms", -1, "1 requests, 0 errors, 0 ended with calls open, over 0.001 s\n", true},
                        Case{"2.5 s", 2500000, "2 requests, 0 errors, 0 ended with calls open, over 2.5 s (0.8/s)\n",
                             false}}) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.add(servlet(Event::START, 1, 1, 0, 0, "/a"));
    s.add(servlet(Event::END, 1, 1, 1000, 0));
    if (c.secondStartUs >= 0) {
      s.add(servlet(Event::START, 1, 1, c.secondStartUs, 0, "/a"));
      s.add(servlet(Event::END, 1, 1, c.secondStartUs + 1000, 0));
    }
    RequestReport report;
    feed(report, s);
    const std::string text = report.formatText(10), page = report.formatHtml(10);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(page.find("<circle class=\"point\"") != std::string::npos, c.dots);
  }
}

// The slowest requests, with their URLs (without the query), slowest first,
// and the request names with errors, most errors first.
TEST_F(RequestReportTest, SlowestRequestsAndRequestsWithErrors) {
  Stream s;
  knownSpans(s);
  RequestReport report;
  feed(report, s);
  const auto& slow = report.slowest();
  ASSERT_EQ(slow.size(), RequestReport::kSlowest);
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slow[i].wallUs, (100 - i) * 1000u);
    EXPECT_EQ(slow[i].key, "servlet /shop/cart");
    EXPECT_EQ(slow[i].url, "/shop/cart");
    EXPECT_EQ(slow[i].error, i == 0) << "every tenth cart request fails: the 100 ms one";
  }
  const std::string text = report.formatText(10), page = report.formatHtml(10);
  EXPECT_NE(text.find("slowest requests"), std::string::npos) << text;
  // The URL is not repeated when the key already is the URL.
  EXPECT_NE(text.find("     100  2023-11-14T22:13:39.900Z servlet /shop/cart (error)\n"), std::string::npos) << text;
  EXPECT_NE(page.find("<table id=\"slowest\">"), std::string::npos);
  // Columns of zeros or blanks only are left out: no request ended with calls
  // open, no URL says more than its key.
  EXPECT_EQ(page.find("<th>ended with calls open</th>"), std::string::npos);
  EXPECT_EQ(page.find("<th class=\"t\">URL</th>"), std::string::npos);
  EXPECT_NE(text.find("requests with errors (top 1 of 1)\n errors      of  request\n"
                      "     10     100  servlet /shop/cart\n"),
            std::string::npos)
      << text;
  EXPECT_NE(page.find("<table id=\"errors\">"), std::string::npos);
  for (const std::string& out : {text, page}) EXPECT_EQ(out.find("SECRET"), std::string::npos);

  // A named request shows its URL beside its name; only ten are kept.
  Stream named;
  for (int i = 0; i < 30; ++i) {
    named.add(servlet(Event::START, 1, 1, i * 100000LL, 0, "/shop/pay?card=1234", "pay"));
    named.add(servlet(Event::END, 1, 1, i * 100000LL + 1000 + i, 0));
  }
  RequestReport payReport;
  feed(payReport, named);
  ASSERT_EQ(payReport.slowest().size(), RequestReport::kSlowest);
  EXPECT_EQ(payReport.slowest().front().wallUs, 1029u);
  EXPECT_EQ(payReport.slowest().back().wallUs, 1020u);
  const std::string payText = payReport.formatText(10), payPage = payReport.formatHtml(10);
  EXPECT_NE(payText.find("servlet pay, URL /shop/pay\n"), std::string::npos) << payText;
  EXPECT_NE(payPage.find("<td class=\"t\">servlet pay</td><td class=\"t\">/shop/pay</td>"), std::string::npos);
  EXPECT_NE(payPage.find("<th class=\"t\">URL</th>"), std::string::npos);
  for (const std::string& out : {payText, payPage}) {
    EXPECT_EQ(out.find("card="), std::string::npos);
    EXPECT_EQ(out.find("requests with errors"), std::string::npos) << "no errors, no table";
    EXPECT_EQ(out.find("Requests with errors"), std::string::npos);
  }
}

// What the report counts when a request ends with calls still open is not
// the demo's cancelled request (a request cancelled from outside ends with
// nothing open): neither output calls it "cancelled".
TEST_F(RequestReportTest, RequestsEndedWithCallsOpenAreNotCalledCancelled) {
  Stream s;
  s.add(servlet(Event::START, 12, 1, 0, 0, "/b"));
  s.add(sql(Event::START, 12, 2, 10, "select 2"));
  s.add(servlet(Event::END, 12, 1, 200, 0));
  RequestReport report;
  feed(report, s);
  EXPECT_EQ(report.endedWithCallsOpen(), 1u);
  const std::string text = report.formatText(10), page = report.formatHtml(10);
  EXPECT_NE(text.find("1 requests, 0 errors, 1 ended with calls open"), std::string::npos) << text;
  EXPECT_NE(page.find("<th>ended with calls open</th>"), std::string::npos);
  for (const std::string& out : {text, page}) EXPECT_EQ(out.find("cancel"), std::string::npos) << out;
}

// Arbitrary start and end records (any kind, thread, depth and stamp, in any
// order) never break the report's books: every start ends up closed, left open,
// abandoned or untracked, and memory stays within its limits.
TEST(RequestReportBooks, EveryStartIsAccountedForWhateverTheOrder) {
  const int codes[] = {4, 5, 50, 6, 7, 65, 66, 67, 68, 112, 113, 114, 115, 9, 10, 33, 34, 25, 26, 27, 28, 29, 30,
                       31, 32, 37, 38, 35, 36, 110, 111, 55, 56, 57, 58, 51, 52, 53, 54, 118, 119, 120, 121, 122,
                       123, 124, 125, 11, 2, 3, 13};
  const std::vector<int> starts = {4, 6, 65, 67, 112, 114, 9, 33, 25, 27, 29, 31, 37, 35, 110, 55, 57, 51, 53,
                                   118, 120, 122, 124};
  ReportLimits limits;
  limits.maxKeys = 20;
  limits.maxOpenThreads = 40;
  RequestReport report(limits);
  uint64_t x = 99;
  auto next = [&x](uint64_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % n;
  };
  uint64_t startRecords = 0;
  for (int i = 0; i < 200000; ++i) {
    Record r;
    r.code = codes[next(sizeof codes / sizeof codes[0])];
    r.kind = dataRecordName(r.code);
    r.hasThread = true;
    r.threadHandle = static_cast<int32_t>(next(60)) - 5;
    auto num = [&r](const char* name, FieldType t, uint64_t v) {
      Field f;
      f.name = name;
      f.type = t;
      f.value = v;
      r.fields.push_back(f);
    };
    num("thread", FieldType::Int, static_cast<uint32_t>(r.threadHandle));
    num("depth", FieldType::Byte, next(4) == 0 ? next(256) : next(5));
    num("timeSec", FieldType::Int, static_cast<uint32_t>(next(3) == 0 ? next(UINT32_MAX) : 1700000000 + next(100)));
    num("timeUSec", FieldType::Int, next(1000000));
    num("cpuTime", FieldType::Long, next(1u << 30));
    Field text;
    text.name = next(2) ? "url" : "sql";
    text.type = FieldType::String;
    text.bytes = std::string(next(300), static_cast<char>('a' + next(3)));
    r.fields.push_back(text);
    if (std::find(starts.begin(), starts.end(), r.code) != starts.end()) ++startRecords;
    const uint64_t conn = 1 + next(3);
    report.addRecord(conn, r);
    if (next(5000) == 0) report.connectionEnded(conn);
    ASSERT_LE(report.requestRows().size(), limits.maxKeys + 1);
    ASSERT_LE(report.sqlRows().size(), limits.maxKeys + 1);
  }
  for (uint64_t conn = 1; conn <= 3; ++conn) report.connectionEnded(conn);
  EXPECT_EQ(report.openSpans(), 0u);
  uint64_t accounted = report.untrackedStarts();
  for (int k = 0; k < kSpanKinds; ++k) {
    const auto& c = report.kind(static_cast<SpanKind>(k));
    accounted += c.wallUs.count() + c.leftOpen + c.abandoned;
  }
  EXPECT_EQ(accounted, startRecords);
  EXPECT_LE(report.buckets().size(), RequestReport::kMaxBuckets);
  EXPECT_LE(report.dropsPerThread().size(), limits.maxKeys + 1);
  EXPECT_FALSE(report.formatText(10).empty());
  EXPECT_FALSE(report.formatHtml(10).empty());
}

}  // namespace
}  // namespace orv::receiver
