// The request report: what the stream says about the application's requests.
//
// Start and end records are paired per connection and thread handle, by kind
// and depth (a start carries the thread's depth after it opened, its end the
// same depth), into spans. A span opened while no other is open on its thread
// is a request when its kind is an outer kind (servlet, EJB, portal page,
// portlet, DoVerbFor, PollFor) or a correlated receive (a call coming in from
// another server); the spans opened inside it are its inner calls
// (SQL, JNDI, JMS, JCA, mail, MQ, correlated calls, locks, heap, and nested
// outer kinds). Nothing is guessed:
//  - an end with no open start of its kind and depth is counted as unmatched;
//  - a start found open when a new start takes its depth, or when its
//    connection's stream ends, is counted as left open;
//  - a request that ends while calls inside it are still open is counted as
//    ended with calls open (what the probe leaves when it abandons a thread's
//    nesting) and those calls are counted as abandoned. This is not a count of
//    cancelled requests: a request cancelled from outside usually still ends
//    with nothing open inside it;
//  - a servlet error record marks its servlet as failed; the servlet's end
//    record, which the probe writes after it at the same depth, ends it. When
//    no end follows (a new start takes the depth, or the stream ends), the
//    error record's stamp is the servlet's end.
//
// Each connection's J2EE init record names its node and server: request rows
// are kept per node/server pair, so streams from several probes stay apart.
// Per request key (kind and name, or the URL without its query) the report
// keeps count, errors, ended with calls open, wall time (log-linear histogram, see
// latency_histogram.h), CPU time and the wall time spent in each kind: every
// span's own time (its wall time less that of the spans inside it) goes to its
// kind, the request's own time to "own code". SQL texts keep count, total and a
// histogram. Dropped-event summaries are counted per thread and placed in time
// at the latest stamp seen on their connection.
//
// Memory is bounded however long the stream: at most maxKeys request keys and
// maxKeys SQL texts (later keys go to one "(other)" row, one per node/server
// pair), maxKeys node/server pairs (later ones share one "(other)" pair), texts cut to
// maxTextBytes before they become keys, time series of at most kMaxBuckets
// buckets (the bucket width doubles when the stream outlasts them), and at
// most maxOpenThreads threads with open spans (starts beyond are counted as
// untracked).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/publish-receiver/latency_histogram.h"
#include "tools/publish-receiver/record.h"

namespace orv::receiver {

// Kinds of span. The outer kinds come first.
enum class SpanKind : uint8_t {
  Servlet, Ejb, PortalPage, Portlet, DoVerbFor, PollFor,
  Sql, Jndi, Jms, Jca, Mail, Mq, MqCorrelated, CorrelatedCall, CorrelatedReceive, Lock, Heap,
  Count
};
constexpr int kSpanKinds = static_cast<int>(SpanKind::Count);
const char* spanKindName(SpanKind k);
inline bool isOuterKind(SpanKind k) { return k <= SpanKind::PollFor; }
// Kinds whose span is a request when nothing else is open on its thread: the
// outer kinds, and a correlated receive (a call coming in from another server).
inline bool opensRequest(SpanKind k) { return isOuterKind(k) || k == SpanKind::CorrelatedReceive; }

struct ReportLimits {
  size_t maxKeys = 500;         // distinct request keys, and distinct SQL texts
  size_t maxTextBytes = 200;    // texts are cut to this many bytes before they become keys
  size_t maxOpenThreads = 100000;  // threads with open spans, over all connections
};

class RequestReport {
 public:
  static constexpr size_t kMaxBuckets = 240;  // time-series buckets
  static constexpr const char* kOtherKey = "(other)";
  static constexpr const char* kOwnCode = "own code";
  static constexpr size_t kSlowest = 10;  // slowest requests kept

  explicit RequestReport(ReportLimits limits = ReportLimits()) : limits_(limits) {}

  // One decoded record of connection `conn`, in stream order.
  void addRecord(uint64_t conn, const Record& rec);
  // The connection's stream ended: its open spans are counted as left open.
  void connectionEnded(uint64_t conn);

  struct RequestStats {
    std::string key;
    SpanKind kind = SpanKind::Servlet;
    size_t source = 0;                           // index into sources()
    uint64_t errors = 0;
    uint64_t endedWithCallsOpen = 0;
    LatencyHistogram wallUs;
    uint64_t cpuNs = 0;                          // summed over the requests
    std::array<uint64_t, kSpanKinds> kindUs{};   // own time of inner spans, by kind
    uint64_t ownUs = 0;                          // the requests' own time
  };
  struct SqlStats {
    std::string text;
    LatencyHistogram wallUs;
  };
  struct KindCounts {
    LatencyHistogram wallUs;     // closed spans of this kind (wall time)
    uint64_t unmatchedEnds = 0;  // ends without an open start
    uint64_t leftOpen = 0;       // starts never ended (new start at their depth, or stream end)
    uint64_t abandoned = 0;      // open inside a request that ended
    uint64_t outsideRequests = 0;  // closed spans of an inner kind with no request around them
  };
  struct Bucket {
    uint64_t requests = 0;
    uint64_t errors = 0;
    int64_t dropOther = 0;     // dropRecStartCnt + dropRecEndCnt: starts/ends neither method nor SQL (GC too)
    int64_t dropMethods = 0;   // dropMethStartCnt + dropMethEndCnt
    int64_t dropSql = 0;       // dropSQLStartCnt + dropSQLEndCnt
  };
  struct DropCounts {
    int64_t recStart = 0, recEnd = 0, methStart = 0, methEnd = 0, sqlStart = 0, sqlEnd = 0;
    uint64_t records = 0;
    int64_t total() const { return recStart + recEnd + methStart + methEnd + sqlStart + sqlEnd; }
  };

  // A node/server pair that sent, from its J2EE (or standalone) init record.
  // Records of a connection with no init record go to a pair with empty names;
  // pairs beyond maxKeys share one "(other)" pair.
  struct Source {
    std::string node, server;
    std::string serverVersion;  // the application server's, "major.minor.third"
    uint64_t connections = 0;
  };
  // One of the slowest requests.
  struct Slow {
    uint64_t wallUs = 0;
    int64_t endUs = 0;
    std::string key, url;  // url without its query
    size_t source = 0;
    bool error = false;
  };

  // Totals.
  uint64_t requests() const { return requests_; }
  uint64_t errors() const { return errors_; }
  uint64_t endedWithCallsOpen() const { return endedWithCallsOpen_; }
  // Streams that opened with an init record.
  uint64_t connections() const { return connections_; }
  const std::vector<Source>& sources() const { return sources_; }
  // More than one probe sent: several connections or several node/server pairs.
  bool severalProbes() const { return connections_ > 1 || sources_.size() > 1; }
  // The slowest requests, slowest first (at most kSlowest).
  const std::vector<Slow>& slowest() const { return slowest_; }
  // Earliest and latest record stamps (microseconds since the epoch), or 0 and 0 before any.
  int64_t firstStampUs() const { return lastUs_ == INT64_MIN ? 0 : firstUs_; }
  int64_t lastStampUs() const { return lastUs_ == INT64_MIN ? 0 : lastUs_; }
  uint64_t untrackedStarts() const { return untracked_; }
  // Spans open right now (streams not ended yet).
  uint64_t openSpans() const;
  const KindCounts& kind(SpanKind k) const { return kinds_[static_cast<size_t>(k)]; }
  const DropCounts& drops() const { return drops_; }
  // Drop counts per thread handle (at most maxKeys threads; the rest under INT32_MIN).
  const std::map<int32_t, DropCounts>& dropsPerThread() const { return dropThreads_; }

  // Rows sorted by total wall time, largest first (the "(other)" row sorts like
  // any row); all pairs, or those of one source.
  std::vector<const RequestStats*> requestRows() const;
  std::vector<const RequestStats*> requestRows(size_t source) const;
  std::vector<const SqlStats*> sqlRows() const;
  const RequestStats* findRequest(const std::string& key, size_t source = 0) const;
  const SqlStats* findSql(const std::string& text) const;

  // Time series: bucket i covers [seriesStart() + i*bucketSeconds(), + bucketSeconds()).
  int64_t seriesStart() const { return origin_; }
  int64_t bucketSeconds() const { return width_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }
  // Wall-clock seconds between the first and the last stamp seen.
  double spanSeconds() const;

  // A table for a terminal: what the data covers, totals, the `top` request rows
  // (per node/server pair when several sent), the slowest requests, the `top`
  // SQL texts, inner calls by kind, unmatched counts and drops. Tables with
  // nothing to show are left out.
  std::string formatText(size_t top) const;
  // One self-contained HTML page (inline CSS and SVG, no script, nothing fetched).
  std::string formatHtml(size_t top) const;

 private:
  struct Open {
    SpanKind kind;
    uint8_t depth;
    int64_t startUs;
    int64_t cpuNs;
    uint64_t childUs = 0;
    int32_t key = -1;  // request row (outer root) or SQL row (SQL span)
    bool failed = false;  // an error record came: it ends at errorUs unless its end record follows
    bool cancelled = false;  // ended with calls open
    int64_t errorUs = 0;
    int64_t errorCpuNs = 0;
    std::array<uint64_t, kSpanKinds> kindUs{};  // root only
    std::string url;  // root only: the URL without its query
  };
  struct ThreadState {
    std::vector<Open> stack;
  };
  struct ConnState {
    std::unordered_map<int32_t, ThreadState> threads;
    int64_t lastSec = INT64_MIN;
    int32_t source = -1;  // index into sources_, once known
  };

  void onStart(ConnState& c, const Record& rec, SpanKind k);
  void onEnd(ConnState& c, const Record& rec, SpanKind k, bool error);
  void onDrop(ConnState& c, const Record& rec);
  // Closes the span on top of the thread's stack.
  void closeSpan(ThreadState& t, int64_t endUs, int64_t endCpuNs, bool error, bool cancelled);
  // Pops the top span of a thread whose end will not come: a failed span ends
  // at its error record, any other is counted as left open.
  void dropTop(ThreadState& t);
  int32_t requestKey(ConnState& c, const Record& rec, SpanKind k);
  void onInit(ConnState& c, const Record& rec);
  size_t sourceOf(ConnState& c);
  size_t findOrAddSource(const std::string& node, const std::string& server);
  void noteSlow(const Open& o, uint64_t dur, int64_t endUs, bool error);
  int32_t sqlKey(const Record& rec);
  Bucket* bucketAt(int64_t sec);
  void rebucket(int64_t newOrigin, int64_t newWidth);

  ReportLimits limits_;
  std::unordered_map<uint64_t, ConnState> conns_;
  size_t openThreads_ = 0;
  std::vector<RequestStats> rows_;
  std::unordered_map<std::string, int32_t> rowIndex_;
  std::vector<SqlStats> sqls_;
  std::unordered_map<std::string, int32_t> sqlIndex_;
  std::array<KindCounts, kSpanKinds> kinds_;
  uint64_t requests_ = 0, errors_ = 0, endedWithCallsOpen_ = 0, untracked_ = 0;
  uint64_t connections_ = 0;
  std::vector<Source> sources_;
  std::vector<Slow> slowest_;
  DropCounts drops_;
  std::map<int32_t, DropCounts> dropThreads_;
  int64_t firstUs_ = INT64_MAX, lastUs_ = INT64_MIN;  // earliest and latest stamp seen
  int64_t origin_ = 0, width_ = 1;
  std::vector<Bucket> buckets_;
};

}  // namespace orv::receiver
