/*
 * Builds a per-request performance report from decoded probe records. addRecord routes each record
 * by its code to init, drop, span-start or span-end handling, and keeps per-connection, per-thread
 * stacks of open spans that are matched by kind and depth. When a thread's outermost span closes,
 * its wall time, CPU time and time split by kind go into a request row keyed by node/server pair
 * and request name. SQL spans feed per-statement rows, and completed requests and drop counts also
 * go into time buckets whose width doubles to stay under a bucket limit. formatText and formatHtml
 * only read this state; connectionEnded must be called for each closed connection so that its open
 * spans are settled and its thread slots are released.
 */
#include "tools/publish-receiver/request_report.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "tools/publish-receiver/record_format.h"

namespace orv::receiver {

namespace {

// How one event code takes part in span tracking. A known code opens (start) or closes a span of
// `kind`; `error` marks an end record that fails its span but leaves it open for the end record
// that follows.
struct Role {
  bool known = false;
  bool start = false;
  bool error = false;  // an end that marks its span as failed
  SpanKind kind = SpanKind::Servlet;
};

// Codes outside this table, such as 8 (trace), 13/14 (GC) or 39 (sampling rates), get the default
// Role with known false, and addRecord ignores them. 50 is the only error end, and it belongs to
// servlets.
Role roleOf(int code) {
  auto S = [](SpanKind k) { return Role{true, true, false, k}; };
  auto E = [](SpanKind k) { return Role{true, false, false, k}; };
  switch (code) {
    case 4: return S(SpanKind::Servlet);
    case 5: return E(SpanKind::Servlet);
    case 50: return Role{true, false, true, SpanKind::Servlet};
    case 6: return S(SpanKind::Ejb);
    case 7: return E(SpanKind::Ejb);
    case 65: return S(SpanKind::PortalPage);
    case 66: return E(SpanKind::PortalPage);
    case 67: return S(SpanKind::Portlet);
    case 68: return E(SpanKind::Portlet);
    case 112: return S(SpanKind::DoVerbFor);
    case 113: return E(SpanKind::DoVerbFor);
    case 114: return S(SpanKind::PollFor);
    case 115: return E(SpanKind::PollFor);
    case 9: return S(SpanKind::Sql);
    case 10: return E(SpanKind::Sql);
    case 33: return S(SpanKind::Jndi);
    case 34: return E(SpanKind::Jndi);
    case 25: case 27: case 29: case 31: return S(SpanKind::Jms);
    case 26: case 28: case 30: case 32: return E(SpanKind::Jms);
    case 37: return S(SpanKind::Jca);
    case 38: return E(SpanKind::Jca);
    case 35: return S(SpanKind::Mail);
    case 36: return E(SpanKind::Mail);
    case 110: return S(SpanKind::Mq);
    case 111: return E(SpanKind::Mq);
    case 55: case 57: return S(SpanKind::MqCorrelated);
    case 56: case 58: return E(SpanKind::MqCorrelated);
    case 51: return S(SpanKind::CorrelatedCall);
    case 52: return E(SpanKind::CorrelatedCall);
    case 53: return S(SpanKind::CorrelatedReceive);
    case 54: return E(SpanKind::CorrelatedReceive);
    case 118: case 120: case 122: return S(SpanKind::Lock);
    case 119: case 121: case 123: return E(SpanKind::Lock);
    case 124: return S(SpanKind::Heap);
    case 125: return E(SpanKind::Heap);
    default: return Role{};
  }
}

// The row index key: the pair's index, then the request key.
std::string rowId(size_t source, const std::string& key) { return std::to_string(source) + '\x1f' + key; }

// Integer division rounded toward negative infinity, where C++ '/' truncates toward zero:
// floorDiv(-1, 1000000) is -1 while -1 / 1000000 is 0. This puts stamps before the epoch into the
// right second and bucket. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut(const std::string& s, size_t n) {
  // A string already within n bytes is returned whole, with no scan.
  if (s.size() <= n) return s;
  // Steps back from byte n while it is a UTF-8 continuation byte (10xxxxxx), so the cut falls
  // before the lead byte of the split sequence. E.g. for "ab" + a two-byte sequence at bytes 2-3 +
  // "c" and n = 3, s[3] is a continuation byte, end becomes 2 and the result is "ab".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Runs of white space become one blank; leading and trailing blanks go.
std::string collapseSpace(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // `space` is set only once something is in `out`, so leading white space is dropped. A
      // trailing run sets it, but no later character writes its blank. E.g. "  a \t b  " becomes
      // "a b".
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

// Text safe to show: valid UTF-8 kept, other bytes and control characters as '?'.
std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are kept, except control bytes below 0x20 and DEL, which become '?'.
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // Non-ASCII: a sequence that utf8SequenceLength accepts is copied whole. Any other byte
    // becomes one '?', and the scan moves on by one byte, so one bad byte never swallows the bytes
    // after it.
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// Characters shown, counting a UTF-8 sequence as one.
size_t shownLength(const std::string& s) {
  // Counts the bytes that are not continuation bytes. This equals the shown characters only for
  // text that has passed through printable(); callers pass printable text or fixed labels.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `s` (printable) padded or cut to `width` shown characters.
std::string column(const std::string& s, size_t width) {
  // Short text is padded with blanks to exactly `width` characters. Longer text keeps width - 3
  // characters plus "...", so it is also `width` wide: width 5 on "abcdefg" gives "ab...". The
  // loop breaks only at a lead byte, so continuation bytes stay with their lead. width must be at
  // least 3; callers pass 40, 72 or 120.
  if (shownLength(s) <= width) return s + std::string(width - shownLength(s), ' ');
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (n == width - 3) break;
      ++n;
    }
    out += s[i];
  }
  return out + "...";
}

// Microseconds as milliseconds with about three significant digits: 1234 gives "1.23", 45678 gives
// "45.7", 123456 gives "123".
std::string ms(uint64_t us) {
  char buf[32];
  const double v = static_cast<double>(us) / 1000.0;
  if (v < 10)
    std::snprintf(buf, sizeof buf, "%.2f", v);
  else if (v < 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// A share in [0, 1] as a whole percentage: 0.456 gives "46%".
std::string pct(double share) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", share * 100.0);
  return buf;
}

// printf-style formatting of one double. `f` must take exactly one double argument, and the result
// is cut at 63 characters.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// printable() runs first, so control bytes and invalid UTF-8 are already '?'. All five characters
// escaped here let the result go into element text and into quoted attributes alike.
std::string html(const std::string& s) {
  std::string out;
  for (char c : printable(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shares of a request row's wall time, largest first: (label, share).
std::vector<std::pair<std::string, double>> shares(const RequestReport::RequestStats& r) {
  // Shares are of the sum of the row's request wall times. kindUs holds each call's own time, so
  // own code plus all kinds adds up to the whole when every call inside closed in time order. The
  // own-code entry goes first and the kinds follow in enum order, and stable_sort keeps that order
  // among equal shares. A row with no wall time gets no shares.
  std::vector<std::pair<std::string, double>> out;
  const double total = static_cast<double>(r.wallUs.sum());
  if (total <= 0) return out;
  out.emplace_back(RequestReport::kOwnCode, static_cast<double>(r.ownUs) / total);
  for (int k = 0; k < kSpanKinds; ++k)
    if (r.kindUs[k] > 0) out.emplace_back(spanKindName(static_cast<SpanKind>(k)), static_cast<double>(r.kindUs[k]) / total);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string shareText(const RequestReport::RequestStats& r) {
  std::string out;
  int shown = 0;
  for (const auto& [name, share] : shares(r)) {
    // At most three entries are shown. The list stops at the first share under 0.5 %, which would
    // print as "0%"; since the shares are sorted largest first, every later one is smaller too.
    if (shown == 3 || share < 0.005) break;
    // Blanks go only between entries, e.g. "<own-code label> 62% SQL 30% JNDI 5%".
    if (shown++ > 0) out += ' ';
    out += name + ' ' + pct(share);
  }
  return out;
}

// A stamp in microseconds since the epoch as UTC ISO-8601, to the millisecond.
std::string isoUtc(int64_t us) {
  // Floor division keeps stamps before the epoch right: us = -1 gives second -1 and millisecond
  // floorDiv(-1, 1000) - (-1) * 1000 = -1 + 1000 = 999, so the result is 1969-12-31T23:59:59.999Z.
  const time_t sec = static_cast<time_t>(floorDiv(us, 1000000));
  struct tm tm {};
  // gmtime_r fails for a second it cannot represent; such a stamp prints as "?".
  if (gmtime_r(&sec, &tm) == nullptr) return "?";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(floorDiv(us, 1000) - floorDiv(us, 1000000) * 1000));
  return buf;
}

// Connections with no init record share the pair whose node and server are both empty (see
// sourceOf), and that pair gets this fixed label.
std::string sourceLabel(const RequestReport::Source& s) {
  if (s.node.empty() && s.server.empty()) return "(no init record)";
  return "node " + printable(s.node) + " / server " + printable(s.server);
}

// Sources with completed requests, most requests first; the count of all such sources.
std::vector<size_t> sourcesByRequests(const RequestReport& r, size_t& withRequests) {
  // Adds each listed row's completed-request count to its source. Sources with none are left out,
  // and sources with equal counts keep their index order.
  std::vector<std::pair<size_t, uint64_t>> n(r.sources().size());
  for (size_t i = 0; i < n.size(); ++i) n[i].first = i;
  for (const auto* row : r.requestRows()) n[row->source].second += row->wallUs.count();
  std::stable_sort(n.begin(), n.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<size_t> out;
  for (const auto& [i, c] : n)
    if (c > 0) out.push_back(i);
  withRequests = out.size();
  return out;
}

// One line or sentence each: what the data covers.
std::vector<std::string> coverage(const RequestReport& r, size_t top) {
  std::vector<std::string> out;
  const auto& src = r.sources();
  // One pair from at most one connection fits on one line, with its server version. Otherwise the
  // pair count comes first, then up to `top` pairs in the order they were first seen, then a count
  // of the pairs left out.
  if (src.size() == 1 && r.connections() <= 1) {
    std::string l = "from " + sourceLabel(src[0]);
    if (!src[0].serverVersion.empty()) l += " (application server " + src[0].serverVersion + ")";
    out.push_back(l);
  } else if (!src.empty()) {
    out.push_back("from " + std::to_string(src.size()) + " node/server pair(s) over " +
                  std::to_string(r.connections()) + " connection(s): more than one probe sent");
    for (size_t i = 0; i < src.size() && i < top; ++i)
      out.push_back("  " + sourceLabel(src[i]) + ": " + std::to_string(src[i].connections) + " connection(s)" +
                    (src[i].serverVersion.empty() ? std::string() : ", application server " + src[i].serverVersion));
    if (src.size() > top) out.push_back("  " + std::to_string(src.size() - top) + " more pair(s) not listed");
  }
  // The stream carries no probe version (the init records give the
  // application server's only), so none is shown.
  if (r.lastStampUs() != 0 || r.firstStampUs() != 0)
    out.push_back("data from " + isoUtc(r.firstStampUs()) + " to " + isoUtc(r.lastStampUs()) +
                  " (first and last record stamp, UTC)");
  else
    out.push_back("no stamped records");
  return out;
}

// ", over S s (R/s)"; a rate over less than a second would mislead, so none is given then.
std::string overSpan(double secs, uint64_t requests, const char* unit) {
  // No span (no stamps, or all stamps equal) adds nothing. E.g. secs 120 and 600 requests give ",
  // over 120.0 s (5.0/s)" when unit is "/s".
  if (secs <= 0) return "";
  if (secs < 1) return ", over " + fmt("%.3f", secs) + " s";
  return ", over " + fmt("%.1f", secs) + " s (" + fmt("%.1f", static_cast<double>(requests) / secs) + unit + ")";
}

// The URL says more than the request key when the key is not kind + URL.
bool urlAdds(const RequestReport::Slow& s) {
  // False when the key ends with the URL, as happens when requestKey fell back to the URL: key
  // "servlet /shop/cart" with URL "/shop/cart" adds nothing, while a named key "servlet Checkout"
  // with that URL adds it. The size test comes first, so compare never gets an offset past the
  // key's start.
  return !s.url.empty() && (s.key.size() < s.url.size() ||
                            s.key.compare(s.key.size() - s.url.size(), s.url.size(), s.url) != 0);
}

// Request rows with errors, most errors first.
std::vector<const RequestReport::RequestStats*> errorRows(const RequestReport& r) {
  // Takes rows from requestRows, so only rows with completed requests appear, and rows with equal
  // error counts keep the total-time order.
  std::vector<const RequestReport::RequestStats*> out;
  for (const auto* row : r.requestRows())
    if (row->errors > 0) out.push_back(row);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->errors > b->errors; });
  return out;
}

// A kind is shown if any of its spans closed or it has a mismatch count. outsideRequests is not
// checked because closeSpan raises it only after adding to wallUs.
bool kindUsed(const RequestReport::KindCounts& c) {
  return c.wallUs.count() > 0 || c.unmatchedEnds > 0 || c.leftOpen > 0 || c.abandoned > 0;
}

// One colour per span kind, indexed by the SpanKind value. The 17 entries match the 17 kinds that
// spanKindName names.
const char* kKindColors[kSpanKinds] = {"#4e79a7", "#59a14f", "#9c755f", "#bab0ac", "#76b7b2", "#86bcb6",
                                      "#e15759", "#f28e2b", "#edc948", "#b07aa1", "#ff9da7", "#8cd17d",
                                      "#499894", "#d37295", "#fabfd2", "#79706e", "#d4a6c8"};
// Colour of the own-code part of the time-split bars and of its legend swatch.
constexpr const char* kOwnColor = "#a0cbe8";

}  // namespace

// splitBar maps these labels back to colours, so each label must stay distinct from the others and
// from kOwnCode. Count and any value outside the enum give "?".
const char* spanKindName(SpanKind k) {
  switch (k) {
    case SpanKind::Servlet: return "servlet";
    case SpanKind::Ejb: return "EJB";
    case SpanKind::PortalPage: return "portal page";
    case SpanKind::Portlet: return "portlet";
    case SpanKind::DoVerbFor: return "DoVerbFor";
    case SpanKind::PollFor: return "PollFor";
    case SpanKind::Sql: return "SQL";
    case SpanKind::Jndi: return "JNDI";
    case SpanKind::Jms: return "JMS";
    case SpanKind::Jca: return "JCA";
    case SpanKind::Mail: return "mail";
    case SpanKind::Mq: return "MQ";
    case SpanKind::MqCorrelated: return "MQ correlated";
    case SpanKind::CorrelatedCall: return "correlated call";
    case SpanKind::CorrelatedReceive: return "correlated receive";
    case SpanKind::Lock: return "lock";
    case SpanKind::Heap: return "heap";
    case SpanKind::Count: break;
  }
  return "?";
}

void RequestReport::addRecord(uint64_t conn, const Record& rec) {
  // The plain init record only counts a connection. The node/server pair comes from the J2EE or
  // standalone init record that follows it.
  if (rec.code == kInitRecordCode && rec.isInit()) {
    ++connections_;
    return;
  }
  // Init codes are acted on only when isInit() also holds; any other record with these codes is
  // dropped here.
  if (rec.code == kInitJ2eeRecordCode || rec.code == kInitStandaloneRecordCode) {
    if (rec.isInit()) onInit(conns_[conn], rec);
    return;
  }
  if (!rec.isEvent()) return;
  ConnState& c = conns_[conn];
  // A stamped event moves the stream's first and last stamps, and the connection's last second,
  // which onDrop uses to place drop records that carry no stamp.
  if (rec.has("timeSec")) {
    const int64_t sec = rec.getInt("timeSec");
    // The product is computed in 64 bits, so a 32-bit timeSec times 1000000 cannot overflow.
    const int64_t us = sec * 1000000 + rec.getInt("timeUSec");
    c.lastSec = sec;
    if (us < firstUs_) firstUs_ = us;
    if (us > lastUs_) lastUs_ = us;
  }
  if (rec.code == 11) {
    onDrop(c, rec);
    return;
  }
  const Role role = roleOf(rec.code);
  // Starts and ends with no thread handle cannot be placed on any thread's stack, so they are
  // skipped.
  if (!role.known || !rec.hasThread) return;
  if (role.start)
    onStart(c, rec, role.kind);
  else
    onEnd(c, rec, role.kind, role.error);
}

// Open spans of the finished connection are settled top first through dropTop: failed spans close
// at their error stamp, and the rest count as left open. Each thread gives back its slot in
// openThreads_. An unknown connection is ignored.
void RequestReport::connectionEnded(uint64_t conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  for (auto& [thread, t] : it->second.threads) {
    while (!t.stack.empty()) dropTop(t);
    --openThreads_;
  }
  conns_.erase(it);
}

// Node and server names are collapsed and cut like request names, so names that differ only in
// white space share a pair. A later init on the same connection moves it to the new pair.
void RequestReport::onInit(ConnState& c, const Record& rec) {
  const size_t i = findOrAddSource(cut(collapseSpace(rec.getString("nodeName")), limits_.maxTextBytes),
                                   cut(collapseSpace(rec.getString("appServerName")), limits_.maxTextBytes));
  Source& s = sources_[i];
  ++s.connections;
  // The first init of a pair sets its server version as "major.minor.third". The shared overflow
  // pair gets none, because its connections come from different pairs.
  if (s.serverVersion.empty() && s.node != kOtherKey)
    s.serverVersion = std::to_string(rec.getInt("majorVersion")) + "." + std::to_string(rec.getInt("minorVersion")) +
                      "." + std::to_string(rec.getInt("thirdVersion"));
  c.source = static_cast<int32_t>(i);
}

// Linear search over the pairs; their number stays at most maxKeys plus the one overflow pair.
size_t RequestReport::findOrAddSource(const std::string& node, const std::string& server) {
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].node == node && sources_[i].server == server) return i;
  // Pairs beyond the key limit share one "(other)" pair.
  const bool other = sources_.size() >= limits_.maxKeys;
  // Once maxKeys pairs exist, every new pair maps to a single pair whose node and server are both
  // kOtherKey. That pair is created the first time it is needed.
  if (other)
    for (size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i].node == kOtherKey && sources_[i].server == kOtherKey) return i;
  Source s;
  s.node = other ? kOtherKey : node;
  s.server = other ? kOtherKey : server;
  sources_.push_back(std::move(s));
  return sources_.size() - 1;
}

// A connection with no init record seen yet joins the pair with empty node and server. This pair
// is created on first use, counts toward maxKeys, and is cached in c.source.
size_t RequestReport::sourceOf(ConnState& c) {
  if (c.source < 0) c.source = static_cast<int32_t>(findOrAddSource("", ""));
  return static_cast<size_t>(c.source);
}

// Keeps slowest_ sorted by duration, longest first, with at most kSlowest entries. A request no
// longer than the last entry of a full list returns before any copy. upper_bound with `d >
// x.wallUs` finds the first shorter entry, so the new one goes after older entries of equal
// duration: durations 9,5,5 plus a new 5 give 9,5,5,5, and a trim removes the newest of the equal
// ones.
void RequestReport::noteSlow(const Open& o, uint64_t dur, int64_t endUs, bool error) {
  if (slowest_.size() == kSlowest && dur <= slowest_.back().wallUs) return;
  const RequestStats& r = rows_[static_cast<size_t>(o.key)];
  Slow s;
  s.wallUs = dur;
  s.endUs = endUs;
  s.key = r.key;
  s.url = o.url;
  s.source = r.source;
  s.error = error;
  auto at = std::upper_bound(slowest_.begin(), slowest_.end(), dur,
                             [](uint64_t d, const Slow& x) { return d > x.wallUs; });
  slowest_.insert(at, std::move(s));
  if (slowest_.size() > kSlowest) slowest_.pop_back();
}

// Walks every stack of every thread of every connection on each call; the count is not cached.
uint64_t RequestReport::openSpans() const {
  uint64_t n = 0;
  for (const auto& [id, c] : conns_)
    for (const auto& [thread, t] : c.threads) n += t.stack.size();
  return n;
}

// The stack must not be empty. A failed span (error record seen, end record not) closes at its
// error stamp and CPU time as an error. Any other top span counts as left open for its kind and is
// discarded with no duration and no effect on its parent.
void RequestReport::dropTop(ThreadState& t) {
  Open& o = t.stack.back();
  if (o.failed) {
    closeSpan(t, o.errorUs, o.errorCpuNs, true, o.cancelled);
    return;
  }
  ++kinds_[static_cast<size_t>(o.kind)].leftOpen;
  t.stack.pop_back();
}

namespace {
// Servlet-family records carry servletDepth and other calls carry depth; a record with neither
// gives 0. Only the low byte is used, matching Open::depth.
int depthOf(const Record& rec) {
  const Field* f = rec.field("servletDepth");
  if (f == nullptr) f = rec.field("depth");
  return f == nullptr ? 0 : static_cast<int>(f->value & 0xFF);
}
// Every span record read here has a timed header, so both fields come from the record.
int64_t microsOf(const Record& rec) { return rec.getInt("timeSec") * 1000000 + rec.getInt("timeUSec"); }
}  // namespace

void RequestReport::onStart(ConnState& c, const Record& rec, SpanKind k) {
  auto it = c.threads.find(rec.threadHandle);
  if (it == c.threads.end()) {
    // A new thread is tracked only while fewer than maxOpenThreads threads are open across all
    // connections. A start refused here counts as untracked, and its end then usually counts as an
    // end without start.
    if (openThreads_ >= limits_.maxOpenThreads) {
      ++untracked_;
      return;
    }
    it = c.threads.emplace(rec.threadHandle, ThreadState()).first;
    ++openThreads_;
  }
  ThreadState& t = it->second;
  // Depth orders the stack: spans lower on the stack hold smaller depths than the ones above them.
  int depth = depthOf(rec);
  // A correlated receive start carries depth 0 although it opens a level on its
  // thread: it takes the level above the spans open there.
  if (k == SpanKind::CorrelatedReceive && depth == 0) depth = t.stack.empty() ? 1 : t.stack.back().depth + 1;
  // Spans open at this depth or deeper never got their ends.
  while (!t.stack.empty() && t.stack.back().depth >= depth) dropTop(t);
  // Example: the stack holds a servlet at depth 1 and an SQL call at depth 2 whose end never came.
  // A new SQL start at depth 2 drops the old SQL as left open and pushes itself above the servlet.
  Open o;
  o.kind = k;
  o.depth = static_cast<uint8_t>(depth & 0xFF);
  o.startUs = microsOf(rec);
  // The start's cpuTime is stored; closeSpan subtracts it from the end's value.
  o.cpuNs = rec.getInt("cpuTime");
  // SQL spans always get a statement row, nested or not. Request kinds get a request row only as
  // the outermost span of their thread, so a nested servlet or EJB adds to the outer request's
  // split instead. The URL is kept without query, path parameters or fragment for the
  // slowest-requests list.
  if (k == SpanKind::Sql)
    o.key = sqlKey(rec);
  else if (t.stack.empty() && opensRequest(k)) {
    o.key = requestKey(c, rec, k);
    std::string url = rec.getString("url");
    const size_t q = url.find_first_of("?;#");
    if (q != std::string::npos) url.resize(q);
    o.url = cut(collapseSpace(url), limits_.maxTextBytes);
  }
  t.stack.push_back(std::move(o));
}

void RequestReport::onEnd(ConnState& c, const Record& rec, SpanKind k, bool error) {
  KindCounts& kc = kinds_[static_cast<size_t>(k)];
  auto it = c.threads.find(rec.threadHandle);
  if (it == c.threads.end()) {
    ++kc.unmatchedEnds;
    return;
  }
  ThreadState& t = it->second;
  const int depth = depthOf(rec);
  size_t at = t.stack.size();
  // Searches from the top down for the nearest open span of the same kind and depth. E.g. with
  // servlet@1, EJB@2, SQL@3 open, an EJB end at depth 2 matches index 1 and abandons the SQL above
  // it.
  for (size_t i = t.stack.size(); i-- > 0;) {
    if (t.stack[i].kind == k && t.stack[i].depth == depth) {
      at = i;
      break;
    }
  }
  // A second error record for a span already failed has no start of its own.
  if (at == t.stack.size() || (error && t.stack[at].failed)) {
    ++kc.unmatchedEnds;
    return;
  }
  // Spans above the match never got their ends. They count as abandoned, add nothing to their
  // parent's child time, and make the matched span end with calls open.
  bool cancelled = at + 1 < t.stack.size();
  while (t.stack.size() > at + 1) {
    ++kinds_[static_cast<size_t>(t.stack.back().kind)].abandoned;
    t.stack.pop_back();
  }
  Open& o = t.stack.back();
  if (error) {
    // The end record normally follows; until then the span stays open.
    o.failed = true;
    o.cancelled = cancelled;
    o.errorUs = microsOf(rec);
    o.errorCpuNs = rec.getInt("cpuTime");
    return;
  }
  // A span that an error record failed earlier closes as an error here. Its cancelled flag carries
  // over from the error record's own abandonment.
  closeSpan(t, microsOf(rec), rec.getInt("cpuTime"), o.failed, cancelled || o.cancelled);
  // A thread with nothing open is forgotten, which frees its slot under maxOpenThreads.
  if (t.stack.empty()) {
    c.threads.erase(it);
    --openThreads_;
  }
}

void RequestReport::closeSpan(ThreadState& t, int64_t endUs, int64_t endCpuNs, bool error, bool cancelled) {
  Open o = std::move(t.stack.back());
  t.stack.pop_back();
  // A duration is 0 when the end stamp is not after the start. Own time is the duration minus the
  // closed children's durations: a 100 ms servlet with 30 ms and 20 ms SQL children has 50 ms own.
  const uint64_t dur = endUs > o.startUs ? static_cast<uint64_t>(endUs - o.startUs) : 0;
  const uint64_t own = dur > o.childUs ? dur - o.childUs : 0;
  kinds_[static_cast<size_t>(o.kind)].wallUs.add(dur);
  if (o.kind == SpanKind::Sql && o.key >= 0) sqls_[static_cast<size_t>(o.key)].wallUs.add(dur);
  // A nested span adds its whole duration to its parent's child time and its own time to the
  // outermost span's per-kind split. However deep a call sits, its time therefore lands on the
  // request that holds it.
  if (!t.stack.empty()) {
    t.stack.back().childUs += dur;
    t.stack.front().kindUs[static_cast<size_t>(o.kind)] += own;
    return;
  }
  // An outermost span that is not a request kind, or has no request key, counts as a call outside
  // requests.
  if (!opensRequest(o.kind) || o.key < 0) {
    ++kinds_[static_cast<size_t>(o.kind)].outsideRequests;
    return;
  }
  RequestStats& r = rows_[static_cast<size_t>(o.key)];
  r.wallUs.add(dur);
  // CPU per request is the end's cpuTime minus the start's, and 0 when the counter did not
  // advance.
  r.cpuNs += endCpuNs > o.cpuNs ? static_cast<uint64_t>(endCpuNs - o.cpuNs) : 0;
  for (int k = 0; k < kSpanKinds; ++k) r.kindUs[k] += o.kindUs[k];
  r.ownUs += own;
  // requests_ and errors_ count completed outermost request spans, including failed spans that
  // dropTop closed.
  ++requests_;
  if (error) {
    ++r.errors;
    ++errors_;
  }
  if (cancelled) {
    ++r.endedWithCallsOpen;
    ++endedWithCallsOpen_;
  }
  noteSlow(o, dur, endUs, error);
  // The request counts in the bucket of the second its end falls in, so the rate chart is by end
  // time.
  if (Bucket* b = bucketAt(floorDiv(endUs, 1000000))) {
    ++b->requests;
    if (error) ++b->errors;
  }
}

void RequestReport::onDrop(ConnState& c, const Record& rec) {
  DropCounts d;
  d.recStart = rec.getInt("dropRecStartCnt");
  d.recEnd = rec.getInt("dropRecEndCnt");
  d.methStart = rec.getInt("dropMethStartCnt");
  d.methEnd = rec.getInt("dropMethEndCnt");
  d.sqlStart = rec.getInt("dropSQLStartCnt");
  d.sqlEnd = rec.getInt("dropSQLEndCnt");
  auto addTo = [&d](DropCounts& t) {
    t.recStart += d.recStart;
    t.recEnd += d.recEnd;
    t.methStart += d.methStart;
    t.methEnd += d.methEnd;
    t.sqlStart += d.sqlStart;
    t.sqlEnd += d.sqlEnd;
    ++t.records;
  };
  addTo(drops_);
  int32_t thread = rec.threadHandle;
  // Per-thread drop counts are kept for at most maxKeys threads. Drops on further threads are
  // pooled under INT32_MIN, which the report shows as kOtherKey.
  if (dropThreads_.count(thread) == 0 && dropThreads_.size() >= limits_.maxKeys) thread = INT32_MIN;
  addTo(dropThreads_[thread]);
  // A drop summary has no stamp of its own: it stands at the latest stamp of
  // its connection, or of the whole stream before its connection had one.
  int64_t sec = c.lastSec != INT64_MIN ? c.lastSec : (lastUs_ != INT64_MIN ? floorDiv(lastUs_, 1000000) : INT64_MIN);
  // With no stamp anywhere yet, the drop counts only in the totals and the per-thread table, not
  // in any bucket.
  if (sec == INT64_MIN) return;
  if (Bucket* b = bucketAt(sec)) {
    // Record starts and ends go to the "other" series; method and SQL drops get their own series.
    b->dropOther += d.recStart + d.recEnd;
    b->dropMethods += d.methStart + d.methEnd;
    b->dropSql += d.sqlStart + d.sqlEnd;
  }
}

int32_t RequestReport::requestKey(ConnState& c, const Record& rec, SpanKind k) {
  std::string name;
  // A nameFlag of 0 says the request name is not to be used; a record without the field counts as
  // flag 1 through the default passed here.
  if (rec.getInt("nameFlag", 1) != 0) name = rec.getString("request_name");
  if (name.empty()) {
    // The URL without its query or path parameters (which may carry session ids).
    name = rec.getString("url");
    size_t q = name.find_first_of("?;#");
    if (q != std::string::npos) name.resize(q);
  }
  name = cut(collapseSpace(name), limits_.maxTextBytes);
  // The key is the kind label plus the name, e.g. "servlet /shop/cart", or the label alone when
  // name and URL are both empty.
  std::string key = name.empty() ? std::string(spanKindName(k)) : std::string(spanKindName(k)) + " " + name;
  const size_t source = sourceOf(c);
  // Rows are looked up per source, so the same request from two node/server pairs makes two rows.
  auto it = rowIndex_.find(rowId(source, key));
  if (it != rowIndex_.end()) return it->second;
  // Once maxKeys rows exist, new names go to the source's kOtherKey row, which is created once per
  // source. The row keeps the kind of whichever request created it.
  if (rows_.size() >= limits_.maxKeys) {
    key = kOtherKey;
    it = rowIndex_.find(rowId(source, key));
    if (it != rowIndex_.end()) return it->second;
  }
  RequestStats r;
  r.key = key;
  r.kind = k;
  r.source = source;
  rows_.push_back(std::move(r));
  const int32_t idx = static_cast<int32_t>(rows_.size() - 1);
  rowIndex_.emplace(rowId(source, key), idx);
  return idx;
}

// A statement whose text is absent, or has no sql field, is grouped under "(no text)". Texts are
// collapsed and cut, so statements that differ only in white space or beyond maxTextBytes share a
// row. SQL rows are not split by source, and past maxKeys new texts go to one kOtherKey row.
int32_t RequestReport::sqlKey(const Record& rec) {
  std::string text = rec.isAbsent("sql") || !rec.has("sql") ? std::string("(no text)")
                                                             : cut(collapseSpace(rec.getString("sql")), limits_.maxTextBytes);
  auto it = sqlIndex_.find(text);
  if (it != sqlIndex_.end()) return it->second;
  if (sqls_.size() >= limits_.maxKeys) {
    text = kOtherKey;
    it = sqlIndex_.find(text);
    if (it != sqlIndex_.end()) return it->second;
  }
  SqlStats s;
  s.text = text;
  sqls_.push_back(std::move(s));
  const int32_t idx = static_cast<int32_t>(sqls_.size() - 1);
  sqlIndex_.emplace(text, idx);
  return idx;
}

// The first call anchors origin_ at a multiple of width_. The range to cover runs from the lower
// of sec and origin_ to the higher of sec and the last covered second. The width doubles, and the
// origin is realigned to a multiple of each new width, until (hi - o) / w is below kMaxBuckets.
// E.g. with a limit of 4, width 1 and seconds 0-3 held, sec 5 fails at w = 1 (5 >= 4) and fits at
// w = 2, o = 0, so buckets pair up and sec 5 lands in bucket 2.
RequestReport::Bucket* RequestReport::bucketAt(int64_t sec) {
  if (buckets_.empty()) {
    origin_ = floorDiv(sec, width_) * width_;
    buckets_.resize(1);
  }
  const int64_t lo = std::min(sec, origin_);
  const int64_t hi = std::max(sec, origin_ + static_cast<int64_t>(buckets_.size()) * width_ - 1);
  int64_t w = width_;
  int64_t o = floorDiv(lo, w) * w;
  while ((hi - o) / w >= static_cast<int64_t>(kMaxBuckets)) {
    w *= 2;
    o = floorDiv(lo, w) * w;
  }
  // The width never shrinks, and the origin only moves back, so rebucket never has to split a
  // bucket.
  if (o != origin_ || w != width_) rebucket(o, w);
  const size_t i = static_cast<size_t>((sec - origin_) / width_);
  if (i >= buckets_.size()) buckets_.resize(i + 1);
  return &buckets_[i];
}

// newOrigin is at or before origin_, and newWidth is width_ times a power of two with both origins
// aligned to it. Each old bucket therefore lies wholly inside new bucket (start - newOrigin) /
// newWidth, and its counts are added there.
void RequestReport::rebucket(int64_t newOrigin, int64_t newWidth) {
  std::vector<Bucket> nb;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    const int64_t start = origin_ + static_cast<int64_t>(i) * width_;
    const size_t j = static_cast<size_t>((start - newOrigin) / newWidth);
    if (j >= nb.size()) nb.resize(j + 1);
    Bucket& d = nb[j];
    const Bucket& s = buckets_[i];
    d.requests += s.requests;
    d.errors += s.errors;
    d.dropOther += s.dropOther;
    d.dropMethods += s.dropMethods;
    d.dropSql += s.dropSql;
  }
  buckets_ = std::move(nb);
  origin_ = newOrigin;
  width_ = newWidth;
}

// Zero when no stamp was seen (lastUs_ still INT64_MIN) or when all stamps are equal; the reports
// then print no rate.
double RequestReport::spanSeconds() const {
  if (lastUs_ == INT64_MIN || lastUs_ <= firstUs_) return 0;
  return static_cast<double>(lastUs_ - firstUs_) / 1e6;
}

// Leaves out rows with no completed request, such as rows made for starts whose ends never came.
// The rest are sorted by total wall time, largest first. The pointers point into rows_, so they
// are valid only until rows_ grows.
std::vector<const RequestReport::RequestStats*> RequestReport::requestRows() const {
  std::vector<const RequestStats*> out;
  for (const RequestStats& r : rows_)
    if (r.wallUs.count() > 0) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(),
                   [](const RequestStats* a, const RequestStats* b) { return a->wallUs.sum() > b->wallUs.sum(); });
  return out;
}

// Filters the sorted list, so a source's rows keep the total-time order.
std::vector<const RequestReport::RequestStats*> RequestReport::requestRows(size_t source) const {
  std::vector<const RequestStats*> out;
  for (const RequestStats* r : requestRows())
    if (r->source == source) out.push_back(r);
  return out;
}

// Same ordering as requestRows, over SQL statements that have a completed span.
std::vector<const RequestReport::SqlStats*> RequestReport::sqlRows() const {
  std::vector<const SqlStats*> out;
  for (const SqlStats& s : sqls_)
    if (s.wallUs.count() > 0) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(),
                   [](const SqlStats* a, const SqlStats* b) { return a->wallUs.sum() > b->wallUs.sum(); });
  return out;
}

// The key must be the full key built by requestKey, including the kind label. A row with no
// completed request is still found.
const RequestReport::RequestStats* RequestReport::findRequest(const std::string& key, size_t source) const {
  auto it = rowIndex_.find(rowId(source, key));
  return it == rowIndex_.end() ? nullptr : &rows_[static_cast<size_t>(it->second)];
}

const RequestReport::SqlStats* RequestReport::findSql(const std::string& text) const {
  auto it = sqlIndex_.find(text);
  return it == sqlIndex_.end() ? nullptr : &sqls_[static_cast<size_t>(it->second)];
}

std::string RequestReport::formatText(size_t top) const {
  std::string out;
  char line[512];
  const double secs = spanSeconds();
  out += "request report: " + std::to_string(requests_) + " requests, " + std::to_string(errors_) + " errors, " +
         std::to_string(endedWithCallsOpen_) + " ended with calls open";
  out += overSpan(secs, requests_, "/s");
  out += "\n";
  for (const std::string& l : coverage(*this, top)) out += l + "\n";
  out += "times in ms; percentiles within 0.4 %; time split: share of the requests' wall time by kind\n";

  // `line` holds 512 bytes, so snprintf cuts a longer row. Every row that requestRows gives has a
  // count of at least 1, so the CPU-per-request division never divides by 0.
  auto requestTable = [&](const std::vector<const RequestStats*>& rows, const std::string& title) {
    std::snprintf(line, sizeof line, "\nrequests by total time%s (top %zu of %zu)\n", title.c_str(),
                  std::min(top, rows.size()), rows.size());
    out += line;
    std::snprintf(line, sizeof line, "%s %7s %5s %8s %8s %8s %8s %8s  %s\n", column("request", 40).c_str(), "count",
                  "err", "p50", "p95", "p99", "max", "cpu/req", "time split");
    out += line;
    for (size_t i = 0; i < rows.size() && i < top; ++i) {
      const RequestStats& r = *rows[i];
      const uint64_t n = r.wallUs.count();
      // cpuNs / 1000 / n is CPU microseconds per request for ms(): 6000000 over 3 requests gives
      // 2000, printed as "2.00".
      std::snprintf(line, sizeof line, "%s %7llu %5llu %8s %8s %8s %8s %8s  %s\n",
                    column(printable(r.key), 40).c_str(), static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(r.errors), ms(r.wallUs.percentile(50)).c_str(),
                    ms(r.wallUs.percentile(95)).c_str(), ms(r.wallUs.percentile(99)).c_str(),
                    ms(r.wallUs.max()).c_str(), ms(r.cpuNs / 1000 / n).c_str(), shareText(r).c_str());
      out += line;
    }
  };
  size_t withRequests = 0;
  const auto bySource = sourcesByRequests(*this, withRequests);
  // With no completed request, no table is printed. One pair or none gives one table over all
  // rows; otherwise there is one table per pair, with the pairs that have the most requests first,
  // up to `top` pairs.
  if (requests_ == 0) {
    out += "\nno request completed\n";
  } else if (sources_.size() <= 1) {
    requestTable(requestRows(), "");
  } else {
    for (size_t i = 0; i < bySource.size() && i < top; ++i)
      requestTable(requestRows(bySource[i]), ", " + sourceLabel(sources_[bySource[i]]));
    if (withRequests > top) out += std::to_string(withRequests - top) + " more node/server pair(s) not shown\n";
  }

  // Lists every entry of slowest_, up to kSlowest, not `top`. A description longer than 120 shown
  // characters is cut to that width.
  if (!slowest_.empty()) {
    out += "\nslowest requests\n";
    std::snprintf(line, sizeof line, "%8s  %-24s %s\n", "ms", "ended (UTC)", "request, URL");
    out += line;
    for (const Slow& sl : slowest_) {
      std::string what = printable(sl.key);
      if (urlAdds(sl)) what += ", URL " + printable(sl.url);
      if (sl.error) what += " (error)";
      if (sources_.size() > 1) what += " [" + sourceLabel(sources_[sl.source]) + "]";
      std::snprintf(line, sizeof line, "%8s  %-24s %s\n", ms(sl.wallUs).c_str(), isoUtc(sl.endUs).c_str(),
                    shownLength(what) > 120 ? column(what, 120).c_str() : what.c_str());
      out += line;
    }
  }

  const auto failing = errorRows(*this);
  if (!failing.empty()) {
    std::snprintf(line, sizeof line, "\nrequests with errors (top %zu of %zu)\n", std::min(top, failing.size()),
                  failing.size());
    out += line;
    std::snprintf(line, sizeof line, "%7s %7s  %s\n", "errors", "of", "request");
    out += line;
    for (size_t i = 0; i < failing.size() && i < top; ++i) {
      std::string what = printable(failing[i]->key);
      if (sources_.size() > 1) what += " [" + sourceLabel(sources_[failing[i]->source]) + "]";
      std::snprintf(line, sizeof line, "%7llu %7llu  %s\n", static_cast<unsigned long long>(failing[i]->errors),
                    static_cast<unsigned long long>(failing[i]->wallUs.count()),
                    shownLength(what) > 120 ? column(what, 120).c_str() : what.c_str());
      out += line;
    }
  }

  // The row loop below sits outside this if, but with no SQL rows it prints nothing.
  const auto sqls = sqlRows();
  if (!sqls.empty()) {
    std::snprintf(line, sizeof line, "\nSQL by total time (top %zu of %zu)\n", std::min(top, sqls.size()), sqls.size());
    out += line;
    std::snprintf(line, sizeof line, "%s %7s %9s %8s\n", column("sql", 72).c_str(), "count", "total", "p95");
    out += line;
  }
  for (size_t i = 0; i < sqls.size() && i < top; ++i) {
    const SqlStats& s = *sqls[i];
    std::snprintf(line, sizeof line, "%s %7llu %9s %8s\n", column(printable(s.text), 72).c_str(),
                  static_cast<unsigned long long>(s.wallUs.count()), ms(s.wallUs.sum()).c_str(),
                  ms(s.wallUs.percentile(95)).c_str());
    out += line;
  }

  // The header is printed before the first used kind only, so a report with no span activity has
  // no kind table.
  bool kindHeader = false;
  for (int k = 0; k < kSpanKinds; ++k) {
    const KindCounts& c = kinds_[k];
    if (!kindUsed(c)) continue;
    if (!kindHeader) {
      kindHeader = true;
      out += "\ncalls by kind\n";
      std::snprintf(line, sizeof line, "%-20s %8s %9s %8s %10s %9s %9s %9s\n", "kind", "count", "total", "p95",
                    "end-no-start", "left-open", "abandoned", "outside");
      out += line;
    }
    std::snprintf(line, sizeof line, "%-20s %8llu %9s %8s %10llu %9llu %9llu %9llu\n",
                  spanKindName(static_cast<SpanKind>(k)), static_cast<unsigned long long>(c.wallUs.count()),
                  ms(c.wallUs.sum()).c_str(), ms(c.wallUs.percentile(95)).c_str(),
                  static_cast<unsigned long long>(c.unmatchedEnds), static_cast<unsigned long long>(c.leftOpen),
                  static_cast<unsigned long long>(c.abandoned), static_cast<unsigned long long>(c.outsideRequests));
    out += line;
  }
  // Spans still open (connections not yet ended) and starts refused by the thread limit are shown
  // only when there are any.
  const uint64_t open = openSpans();
  if (open > 0 || untracked_ > 0)
    out += "open now: " + std::to_string(open) + " spans; starts not tracked (thread limit): " +
           std::to_string(untracked_) + "\n";
  // With no dropped events, the report ends here after giving the number of drop records.
  if (drops_.total() == 0) {
    out += "\ndropped events: none (" + std::to_string(drops_.records) + " drop records)\n";
    return out;
  }
  out += "\ndropped events: " + std::to_string(drops_.total()) + " in " + std::to_string(drops_.records) +
         " drop records (other starts " + std::to_string(drops_.recStart) + ", other ends " +
         std::to_string(drops_.recEnd) + ", method starts " + std::to_string(drops_.methStart) + ", method ends " +
         std::to_string(drops_.methEnd) + ", SQL starts " + std::to_string(drops_.sqlStart) + ", SQL ends " +
         std::to_string(drops_.sqlEnd) + ")\n";
  // dropRecStartCnt/dropRecEndCnt count every start and end that is neither a
  // method nor an SQL one (GC records too), not requests alone.
  out += "other: start and end records that are neither method nor SQL records (requests, calls, GC, ...)\n";
  if (drops_.total() > 0) {
    // Threads are sorted by dropped-event total, largest first, and the first `top` are printed.
    // The pooled INT32_MIN entry prints as kOtherKey.
    std::vector<std::pair<int32_t, int64_t>> threads;
    for (const auto& [t, d] : dropThreads_) threads.emplace_back(t, d.total());
    std::stable_sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out += "dropped events by thread:";
    for (size_t i = 0; i < threads.size() && i < top; ++i)
      out += " " + (threads[i].first == INT32_MIN ? std::string(kOtherKey) : std::to_string(threads[i].first)) + "=" +
             std::to_string(threads[i].second);
    out += "\n";
  }
  return out;
}

namespace {

// One line of a chart: legend name, stroke colour, and one value per time bucket.
struct Series {
  std::string name;
  const char* color;
  std::vector<double> values;
};

// A line chart of equally spaced values, x in seconds from the start.
std::string svgChart(const std::string& id, const std::string& title, const std::string& unit,
                     const std::vector<Series>& series, int64_t bucketSeconds) {
  // Fixed 760 by 220 canvas. L, R, T and B are the margins around the plot area, left for axis
  // labels, the title and the legend.
  const int W = 760, H = 220, L = 60, R = 16, T = 28, B = 36;
  const int pw = W - L - R, ph = H - T - B;
  size_t n = 0;
  double maxV = 0;
  for (const Series& s : series) {
    n = std::max(n, s.values.size());
    for (double v : s.values) maxV = std::max(maxV, v);
  }
  // A round top for the y axis, so the four grid steps are round too.
  if (maxV <= 0) maxV = 1;
  // Rounds the top up to 1, 2, 4, 5, 8 or 10 times the power of ten at or below the maximum: 37
  // has decade 10 and becomes 40, and 0.3 has decade 0.1 and becomes 0.4. The small tolerance
  // keeps an exact 40 at 40 despite rounding in pow and log10.
  const double decade = std::pow(10.0, std::floor(std::log10(maxV)));
  for (double m : {1.0, 2.0, 4.0, 5.0, 8.0, 10.0}) {
    if (m * decade >= maxV * (1 - 1e-9)) {
      maxV = m * decade;
      break;
    }
  }
  std::string out = "<svg id=\"" + id + "\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(W) + "\" height=\"" + std::to_string(H) + "\" viewBox=\"0 0 " + std::to_string(W) +
                    " " + std::to_string(H) + "\" role=\"img\">\n";
  out += "<title>" + html(title) + "</title>\n";
  out += "<text x=\"" + std::to_string(L) + "\" y=\"18\" class=\"ct\">" + html(title) + "</text>\n";
  out += "<rect x=\"" + std::to_string(L) + "\" y=\"" + std::to_string(T) + "\" width=\"" + std::to_string(pw) +
         "\" height=\"" + std::to_string(ph) + "\" fill=\"#fafafa\" stroke=\"#ccc\"/>\n";
  // Five grid lines at 0, 1/4, 1/2, 3/4 and all of the top. The labels use fewer decimals as the
  // top grows: "%.0f" from 100 upward.
  for (int g = 0; g <= 4; ++g) {
    const double v = maxV * g / 4;
    const double y = T + ph - ph * g / 4.0;
    out += "<line x1=\"" + std::to_string(L) + "\" x2=\"" + std::to_string(L + pw) + "\" y1=\"" + fmt("%.1f", y) +
           "\" y2=\"" + fmt("%.1f", y) + "\" stroke=\"#e4e4e4\"/>";
    out += "<text x=\"" + std::to_string(L - 6) + "\" y=\"" + fmt("%.1f", y + 4) + "\" class=\"ax\" text-anchor=\"end\">" +
           fmt(maxV >= 100 ? "%.0f" : maxV >= 10 ? "%.1f" : "%.2f", v) + "</text>\n";
  }
  // The x axis spans n buckets of bucketSeconds each and is labelled in seconds from the first
  // bucket. The max with 1 keeps an empty chart's span at one bucket.
  const double span = static_cast<double>(std::max<size_t>(n, 1)) * static_cast<double>(bucketSeconds);
  for (int g = 0; g <= 4; ++g) {
    const double x = L + pw * g / 4.0;
    out += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + std::to_string(T + ph + 16) +
           "\" class=\"ax\" text-anchor=\"middle\">" + fmt("%.0f", span * g / 4) + " s</text>\n";
  }
  out += "<text x=\"14\" y=\"" + std::to_string(T + ph / 2) + "\" class=\"ax\" transform=\"rotate(-90 14 " +
         std::to_string(T + ph / 2) + ")\" text-anchor=\"middle\">" + html(unit) + "</text>\n";
  int legendX = L + 8;
  for (const Series& s : series) {
    std::string pts;
    for (size_t i = 0; i < s.values.size(); ++i) {
      // Each value stands at the middle of its bucket.
      const double x = L + pw * (static_cast<double>(i) + 0.5) / static_cast<double>(std::max<size_t>(n, 1));
      // SVG y grows downward, so a value is measured up from the plot's bottom edge at T + ph.
      const double y = T + ph - ph * s.values[i] / maxV;
      pts += fmt("%.1f", x) + "," + fmt("%.1f", y) + " ";
      // A line through one point draws nothing: a single bucket gets a dot.
      if (s.values.size() == 1)
        out += "<circle class=\"point\" cx=\"" + fmt("%.1f", x) + "\" cy=\"" + fmt("%.1f", y) + "\" r=\"4\" fill=\"" +
               s.color + "\"><title>" + html(s.name) + "</title></circle>\n";
    }
    out += "<polyline class=\"series\" fill=\"none\" stroke=\"" + std::string(s.color) +
           "\" stroke-width=\"2\" points=\"" + pts + "\"><title>" + html(s.name) + "</title></polyline>\n";
    out += "<rect x=\"" + std::to_string(legendX) + "\" y=\"" + std::to_string(T + 6) + "\" width=\"10\" height=\"10\" fill=\"" +
           s.color + "\"/><text x=\"" + std::to_string(legendX + 14) + "\" y=\"" + std::to_string(T + 15) +
           "\" class=\"ax\">" + html(s.name) + "</text>\n";
    // Legend entries advance by about 7 pixels per byte of the name, plus room for the swatch and
    // a gap.
    legendX += 24 + static_cast<int>(s.name.size()) * 7;
  }
  out += "<text x=\"" + std::to_string(L + pw) + "\" y=\"" + std::to_string(H - 4) +
         "\" class=\"ax\" text-anchor=\"end\">bucket " + std::to_string(bucketSeconds) + " s</text>\n";
  out += "</svg>\n";
  return out;
}

// A horizontal stacked bar of a request row's time split.
std::string splitBar(const RequestReport::RequestStats& r) {
  // Bars are 160 pixels wide, stacked left to right in share order. A label that matches a kind
  // name takes that kind's colour; the own-code entry matches none and keeps kOwnColor.
  const int W = 160, H = 12;
  std::string out = "<svg class=\"split\" width=\"" + std::to_string(W) + "\" height=\"" + std::to_string(H) + "\">";
  double x = 0;
  for (const auto& [name, share] : shares(r)) {
    const double w = share * W;
    if (w <= 0) continue;
    const char* color = kOwnColor;
    for (int k = 0; k < kSpanKinds; ++k)
      if (name == spanKindName(static_cast<SpanKind>(k))) color = kKindColors[k];
    out += "<rect x=\"" + fmt("%.1f", x) + "\" y=\"0\" width=\"" + fmt("%.1f", w) + "\" height=\"" + std::to_string(H) +
           "\" fill=\"" + color + "\"><title>" + html(name) + " " + pct(share) + "</title></rect>";
    x += w;
  }
  return out + "</svg>";
}

}  // namespace

// Writes one self-contained HTML page: inline CSS, coverage and totals, SVG charts of rates and
// drops, then the same tables as formatText. Texts that come from the stream pass through html()
// before they are written.
std::string RequestReport::formatHtml(size_t top) const {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Request report</title>\n";
  out += "<style>\n"
         "body{font-family:sans-serif;margin:24px;color:#222;max-width:1100px}\n"
         "h1{font-size:22px}h2{font-size:17px;margin-top:28px}\n"
         "table{border-collapse:collapse;font-size:13px}\n"
         "th,td{padding:3px 8px;border-bottom:1px solid #e0e0e0;text-align:right;vertical-align:middle}\n"
         "th{background:#f2f2f2}td.t,th.t{text-align:left;max-width:420px;overflow-wrap:anywhere}\n"
         ".ct{font-size:14px;font-weight:bold}.ax{font-size:11px;fill:#555}\n"
         ".note{color:#666;font-size:12px}.bad{color:#b00}\n"
         "</style>\n</head>\n<body>\n<h1>Request report</h1>\n";
  const double secs = spanSeconds();
  out += "<p id=\"coverage\">";
  {
    const auto lines = coverage(*this, top);
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "<br>\n" : "") + html(lines[i]);
  }
  out += "</p>\n";
  out += "<p id=\"totals\">" + std::to_string(requests_) + " requests, " + std::to_string(errors_) + " errors, " +
         std::to_string(endedWithCallsOpen_) + " ended with calls open";
  if (secs > 0)
    out += overSpan(secs, requests_, " requests/s");
  out += "; " + std::to_string(drops_.total()) + " events dropped.</p>\n";

  // Requests and errors per bucket are divided by the bucket width to give per-second rates; drops
  // stay raw counts per bucket.
  std::vector<Series> rate(2), drop(3);
  rate[0] = {"requests/s", "#4e79a7", {}};
  rate[1] = {"errors/s", "#e15759", {}};
  drop[0] = {"other start/end events", "#e15759", {}};
  drop[1] = {"method events", "#f28e2b", {}};
  drop[2] = {"SQL events", "#76b7b2", {}};
  const double w = static_cast<double>(width_);
  for (const Bucket& b : buckets_) {
    rate[0].values.push_back(static_cast<double>(b.requests) / w);
    rate[1].values.push_back(static_cast<double>(b.errors) / w);
    drop[0].values.push_back(static_cast<double>(b.dropOther));
    drop[1].values.push_back(static_cast<double>(b.dropMethods));
    drop[2].values.push_back(static_cast<double>(b.dropSql));
  }
  // A chart whose series are all zero tells nothing: it is left out.
  auto anyValue = [](const std::vector<Series>& series) {
    for (const Series& x : series)
      for (double v : x.values)
        if (v != 0) return true;
    return false;
  };
  const bool showRate = anyValue(rate), showDrops = anyValue(drop);
  if (showRate || showDrops) out += "<h2>Over time</h2>\n";
  if (showRate) out += svgChart("chart-requests", "Requests per second (by end time)", "requests/s", rate, width_);
  if (showDrops) out += svgChart("chart-drops", "Dropped events per bucket", "events", drop, width_);

  const auto rows = requestRows();
  auto requestTable = [&](const std::vector<const RequestStats*>& part, const std::string& id) {
    // A column of zeros only is left out.
    const bool openCol = endedWithCallsOpen_ > 0;
    out += "<table id=\"" + id + "\" class=\"requests\">\n<tr><th class=\"t\">request</th><th>count</th>"
           "<th>errors</th>" + std::string(openCol ? "<th>ended with calls open</th>" : "") +
           "<th>p50</th><th>p95</th><th>p99</th><th>max</th><th>CPU/req</th><th class=\"t\">time split</th></tr>\n";
    for (size_t i = 0; i < part.size() && i < top; ++i) {
      const RequestStats& r = *part[i];
      const uint64_t n = r.wallUs.count();
      // The ended-with-calls-open cell is written only when its header is, so the cells stay under
      // their headers. n is at least 1 for rows from requestRows, so the CPU division never
      // divides by 0.
      out += "<tr><td class=\"t\">" + html(r.key) + "</td><td>" + std::to_string(n) + "</td><td" +
             (r.errors ? " class=\"bad\"" : "") + ">" + std::to_string(r.errors) + "</td><td>" +
             (openCol ? std::to_string(r.endedWithCallsOpen) + "</td><td>" : std::string()) +
             ms(r.wallUs.percentile(50)) + "</td><td>" +
             ms(r.wallUs.percentile(95)) + "</td><td>" + ms(r.wallUs.percentile(99)) + "</td><td>" +
             ms(r.wallUs.max()) + "</td><td>" + ms(r.cpuNs / 1000 / n) + "</td><td class=\"t\">" + splitBar(r) +
             " " + html(shareText(r)) + "</td></tr>\n";
    }
    out += "</table>\n";
  };
  out += "<h2>Requests by total time</h2>\n";
  if (rows.empty()) {
    out += "<p id=\"requests\">No request completed.</p>\n";
  } else {
    out += "<p class=\"note\">" +
           (sources_.size() <= 1 ? "Top " + std::to_string(std::min(top, rows.size())) + " of " +
                                       std::to_string(rows.size()) + " request names. "
                                 : std::string("One table per node/server pair, most requests first. ")) +
           "Times in ms; percentiles within 0.4 % (log-linear histograms). Ended with calls open: "
           "the request ended while calls inside it were still open (they are counted as abandoned below). Time "
           "split: the share of the requests' wall time spent in each kind of call (each call's own time, without "
           "the calls inside it); own code is the rest.</p>\n";
    if (sources_.size() <= 1) {
      requestTable(rows, "requests");
    } else {
      size_t withRequests = 0;
      const auto bySource = sourcesByRequests(*this, withRequests);
      for (size_t i = 0; i < bySource.size() && i < top; ++i) {
        const auto part = requestRows(bySource[i]);
        out += "<h3>" + html(sourceLabel(sources_[bySource[i]])) + " (top " +
               std::to_string(std::min(top, part.size())) + " of " + std::to_string(part.size()) + ")</h3>\n";
        requestTable(part, "requests-" + std::to_string(bySource[i]));
      }
      if (withRequests > top)
        out += "<p class=\"note\">" + std::to_string(withRequests - top) + " more node/server pair(s) not shown.</p>\n";
    }
    // The colours of the time-split bars, for the kinds the shown rows use.
    out += "<p class=\"note\"><svg width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"" +
           std::string(kOwnColor) + "\"/></svg> " + std::string(kOwnCode);
    // A kind enters the legend when it has time in the first `top` rows of the overall list, even
    // when the tables are split per pair.
    for (int k = 0; k < kSpanKinds; ++k) {
      bool used = false;
      for (size_t i = 0; i < rows.size() && i < top; ++i) used = used || rows[i]->kindUs[k] > 0;
      if (used)
        out += " &nbsp; <svg width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"" +
               std::string(kKindColors[k]) + "\"/></svg> " + spanKindName(static_cast<SpanKind>(k));
    }
    out += "</p>\n";
  }
  if (!slowest_.empty()) {
    // The URL column appears only if some slow request's URL adds to its key; the other rows leave
    // that cell empty.
    bool urlCol = false;
    for (const Slow& sl : slowest_) urlCol = urlCol || urlAdds(sl);
    out += "<h2>Slowest requests</h2>\n<table id=\"slowest\">\n<tr><th>ms</th><th class=\"t\">ended (UTC)</th>"
           "<th class=\"t\">request</th>" + std::string(urlCol ? "<th class=\"t\">URL</th>" : "");
    if (sources_.size() > 1) out += "<th class=\"t\">node/server</th>";
    out += "</tr>\n";
    for (const Slow& sl : slowest_) {
      out += "<tr><td" + std::string(sl.error ? " class=\"bad\"" : "") + ">" + ms(sl.wallUs) + "</td><td class=\"t\">" +
             isoUtc(sl.endUs) + "</td><td class=\"t\">" + html(sl.key) + (sl.error ? " (error)" : "") +
             "</td>";
      if (urlCol) out += "<td class=\"t\">" + (urlAdds(sl) ? html(sl.url) : std::string()) + "</td>";
      if (sources_.size() > 1) out += "<td class=\"t\">" + html(sourceLabel(sources_[sl.source])) + "</td>";
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
  const auto failing = errorRows(*this);
  // Rows are ordered by error count, and the "of" column gives the row's completed requests.
  if (!failing.empty()) {
    out += "<h2>Requests with errors</h2>\n<p class=\"note\">Top " + std::to_string(std::min(top, failing.size())) +
           " of " + std::to_string(failing.size()) + " request names with errors.</p>\n<table id=\"errors\">\n"
           "<tr><th>errors</th><th>of</th><th class=\"t\">request</th>";
    if (sources_.size() > 1) out += "<th class=\"t\">node/server</th>";
    out += "</tr>\n";
    for (size_t i = 0; i < failing.size() && i < top; ++i) {
      out += "<tr><td class=\"bad\">" + std::to_string(failing[i]->errors) + "</td><td>" +
             std::to_string(failing[i]->wallUs.count()) + "</td><td class=\"t\">" + html(failing[i]->key) + "</td>";
      if (sources_.size() > 1) out += "<td class=\"t\">" + html(sourceLabel(sources_[failing[i]->source])) + "</td>";
      out += "</tr>\n";
    }
    out += "</table>\n";
  }

  const auto sqls = sqlRows();
  if (!sqls.empty()) {
    out += "<h2>SQL by total time</h2>\n<p class=\"note\">Top " + std::to_string(std::min(top, sqls.size())) + " of " +
           std::to_string(sqls.size()) + " statements (texts cut to " + std::to_string(limits_.maxTextBytes) +
           " bytes).</p>\n<table id=\"sql\">\n<tr><th class=\"t\">sql</th><th>count</th><th>total ms</th>"
           "<th>p95 ms</th><th>max ms</th></tr>\n";
    for (size_t i = 0; i < sqls.size() && i < top; ++i) {
      const SqlStats& s = *sqls[i];
      out += "<tr><td class=\"t\">" + html(s.text) + "</td><td>" + std::to_string(s.wallUs.count()) + "</td><td>" +
             ms(s.wallUs.sum()) + "</td><td>" + ms(s.wallUs.percentile(95)) + "</td><td>" + ms(s.wallUs.max()) +
             "</td></tr>\n";
    }
    out += "</table>\n";
  }

  // The table appears only if some kind has activity, and only used kinds get rows.
  bool anyKind = false;
  for (int k = 0; k < kSpanKinds; ++k) anyKind = anyKind || kindUsed(kinds_[k]);
  if (anyKind) {
    out += "<h2>Calls by kind</h2>\n<table id=\"kinds\">\n<tr><th class=\"t\">kind</th><th>count</th><th>total ms</th>"
           "<th>p95 ms</th><th>ends without start</th><th>starts left open</th><th>abandoned</th>"
           "<th>outside requests</th></tr>\n";
    for (int k = 0; k < kSpanKinds; ++k) {
      const KindCounts& c = kinds_[k];
      if (!kindUsed(c)) continue;
      out += "<tr><td class=\"t\">" + std::string(spanKindName(static_cast<SpanKind>(k))) + "</td><td>" +
             std::to_string(c.wallUs.count()) + "</td><td>" + ms(c.wallUs.sum()) + "</td><td>" +
             ms(c.wallUs.percentile(95)) + "</td><td>" + std::to_string(c.unmatchedEnds) + "</td><td>" +
             std::to_string(c.leftOpen) + "</td><td>" + std::to_string(c.abandoned) + "</td><td>" +
             std::to_string(c.outsideRequests) + "</td></tr>\n";
    }
    out += "</table>\n<p class=\"note\">Ends without start: no open start of that kind and depth on the thread. "
           "Starts left open: never ended before another start took their depth or the stream ended. Abandoned: open "
           "inside a request that ended (the request is counted as ended with calls open). Outside requests: calls "
           "with no request open around them.</p>\n";
  }

  // The page also ends here, so this early return must close body and html itself.
  if (drops_.total() == 0) {
    out += "<h2>Dropped events</h2>\n<p id=\"drops\">None (" + std::to_string(drops_.records) +
           " drop records).</p>\n</body>\n</html>\n";
    return out;
  }

  out += "<h2>Dropped events</h2>\n<table id=\"drops\">\n<tr><th class=\"t\">thread</th><th>drop records</th>"
         "<th>other starts</th><th>other ends</th><th>method starts</th><th>method ends</th><th>SQL starts</th>"
         "<th>SQL ends</th></tr>\n";
  // `name` is written without escaping; it is always a thread number, kOtherKey or "all threads".
  auto dropRow = [&out](const std::string& name, const DropCounts& d) {
    out += "<tr><td class=\"t\">" + name + "</td><td>" + std::to_string(d.records) + "</td><td>" +
           std::to_string(d.recStart) + "</td><td>" + std::to_string(d.recEnd) + "</td><td>" +
           std::to_string(d.methStart) + "</td><td>" + std::to_string(d.methEnd) + "</td><td>" +
           std::to_string(d.sqlStart) + "</td><td>" + std::to_string(d.sqlEnd) + "</td></tr>\n";
  };
  std::vector<std::pair<int32_t, const DropCounts*>> threads;
  for (const auto& [t, d] : dropThreads_) threads.emplace_back(t, &d);
  std::stable_sort(threads.begin(), threads.end(),
                   [](const auto& a, const auto& b) { return a.second->total() > b.second->total(); });
  for (size_t i = 0; i < threads.size() && i < top; ++i)
    dropRow(threads[i].first == INT32_MIN ? std::string(kOtherKey) : std::to_string(threads[i].first),
            *threads[i].second);
  // The last row gives the totals over all threads, including threads beyond `top` and the pooled
  // ones.
  dropRow("all threads", drops_);
  out += "</table>\n<p class=\"note\">Other starts and ends: dropped start and end records that are neither "
         "method nor SQL records: requests, the calls inside them, GC and the rest (the drop record's "
         "dropRecStartCnt and dropRecEndCnt).</p>\n</body>\n</html>\n";
  return out;
}

}  // namespace orv::receiver
