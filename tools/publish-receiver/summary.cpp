/*
 * Keeps the running totals behind Summary. addRecord counts each record by kind, packet header and
 * event. It passes records that carry a thread to the bounded per-thread table, and adds the six
 * drop counters of event records with code 11 to dropped_. The three formatters only render what
 * has accumulated. Each gives totals, per-kind rows sorted by kind name, per-thread rows sorted by
 * handle, an "(other)" row only when handles overflowed, and the drop sums.
 */
#include "tools/publish-receiver/summary.h"

#include <cstdio>

#include "tools/publish-receiver/record_format.h"

namespace orv::receiver {

namespace {
// Output labels for the drop sums, in the order dropValue returns them; addRecord reads fields of
// the same names.
const char* const kDropNames[6] = {"dropRecStartCnt",  "dropRecEndCnt",   "dropMethStartCnt",
                                   "dropMethEndCnt",   "dropSQLStartCnt", "dropSQLEndCnt"};

// Index access to DropTotals, so the formatters can loop over the six counters; any index from 5
// up gives sqlEnd.
int64_t dropValue(const DropTotals& d, int i) {
  switch (i) {
    case 0: return d.recStart;
    case 1: return d.recEnd;
    case 2: return d.methStart;
    case 3: return d.methEnd;
    case 4: return d.sqlStart;
    default: return d.sqlEnd;
  }
}
}  // namespace

void Summary::addThreadRecord(int32_t thread) {
  auto it = perThread_.find(thread);
  if (it != perThread_.end()) {
    ++it->second;
  } else if (perThread_.size() < kMaxThreads) {
    perThread_.emplace(thread, 1);
  } else {
    // Overflow records are always counted, but distinct handles only until folded_ holds
    // kMaxFoldedCounted. After that foldedCapped_ stops both lookups and growth, and the handle
    // count becomes a lower bound.
    ++otherRecords_;
    if (!foldedCapped_ && folded_.count(thread) == 0) {
      if (folded_.size() < kMaxFoldedCounted)
        folded_.insert(thread);
      else
        foldedCapped_ = true;
    }
  }
}

std::string Summary::otherThreadsText() const {
  // With 3 folded handles this gives "3 more thread handles"; once capped, "more than 100000 more
  // thread handles".
  return (foldedCapped_ ? "more than " : "") + std::to_string(folded_.size()) + " more thread handles";
}

void Summary::connectionClosed(bool failed) {
  // Guarded so an extra close cannot wrap the unsigned open count.
  if (open_ > 0) --open_;
  if (failed) ++failed_;
}

void Summary::addRecord(const Record& rec) {
  ++records_;
  ++perKind_[rec.kind];
  if (rec.isPacketHeader()) ++packets_;
  if (rec.isEvent()) ++events_;
  if (rec.hasThread) addThreadRecord(rec.threadHandle);
  // Only event records with code 11 carry the drop counters; each one is added as a signed value
  // across all connections.
  if (rec.code == 11 && rec.isEvent()) {
    dropped_.recStart += rec.getInt("dropRecStartCnt");
    dropped_.recEnd += rec.getInt("dropRecEndCnt");
    dropped_.methStart += rec.getInt("dropMethStartCnt");
    dropped_.methEnd += rec.getInt("dropMethEndCnt");
    dropped_.sqlStart += rec.getInt("dropSQLStartCnt");
    dropped_.sqlEnd += rec.getInt("dropSQLEndCnt");
  }
}

std::string Summary::formatText() const {
  std::string out;
  out += "summary connections=" + std::to_string(connections_) + " open=" + std::to_string(open_) +
         " failed=" + std::to_string(failed_) + " bytes=" + std::to_string(bytes_) +
         " packets=" + std::to_string(packets_) + " records=" + std::to_string(records_) +
         " event_records=" + std::to_string(events_) + " errors=" + std::to_string(errors_) + "\n";
  for (const auto& [kind, n] : perKind_) out += "summary kind " + kind + " " + std::to_string(n) + "\n";
  for (const auto& [thread, n] : perThread_)
    out += "summary thread " + std::to_string(thread) + " " + std::to_string(n) + "\n";
  if (otherRecords_ > 0)
    out += std::string("summary thread ") + kOtherKey + " " + std::to_string(otherRecords_) + " from " +
           otherThreadsText() + "\n";
  out += "summary dropped";
  for (int i = 0; i < 6; ++i) out += std::string(" ") + kDropNames[i] + "=" + std::to_string(dropValue(dropped_, i));
  out += "\n";
  return out;
}

std::string Summary::formatTable() const {
  char line[256];
  std::string out;
  // Labels are left-aligned in 44 columns (42 after the two-space indent of sub-rows) and values
  // right-aligned in 12, so rows line up.
  snprintf(line, sizeof line, "%-44s %12s\n", "connections", std::to_string(connections_).c_str());
  out += line;
  snprintf(line, sizeof line, "%-44s %12s\n", "bytes", std::to_string(bytes_).c_str());
  out += line;
  snprintf(line, sizeof line, "%-44s %12s\n", "packets", std::to_string(packets_).c_str());
  out += line;
  snprintf(line, sizeof line, "%-44s %12s\n", "records (event records)",
           (std::to_string(records_) + " (" + std::to_string(events_) + ")").c_str());
  out += line;
  snprintf(line, sizeof line, "%-44s %12s\n", "stream errors", std::to_string(errors_).c_str());
  out += line;
  out += "\nrecords per kind\n";
  for (const auto& [kind, n] : perKind_) {
    snprintf(line, sizeof line, "  %-42s %12s\n", kind.c_str(), std::to_string(n).c_str());
    out += line;
  }
  out += "\nrecords per thread handle\n";
  for (const auto& [thread, n] : perThread_) {
    snprintf(line, sizeof line, "  %-42s %12s\n", std::to_string(thread).c_str(), std::to_string(n).c_str());
    out += line;
  }
  if (otherRecords_ > 0) {
    const std::string label = std::string(kOtherKey) + ": " + otherThreadsText();
    snprintf(line, sizeof line, "  %-42s %12s\n", label.c_str(), std::to_string(otherRecords_).c_str());
    out += line;
  }
  out += "\ndropped events reported\n";
  for (int i = 0; i < 6; ++i) {
    snprintf(line, sizeof line, "  %-42s %12s\n", kDropNames[i], std::to_string(dropValue(dropped_, i)).c_str());
    out += line;
  }
  return out;
}

std::string Summary::formatJson() const {
  std::string out = "{\"summary\":{\"connections\":" + std::to_string(connections_) +
                    ",\"open_connections\":" + std::to_string(open_) +
                    ",\"failed_connections\":" + std::to_string(failed_) + ",\"bytes\":" + std::to_string(bytes_) +
                    ",\"packets\":" + std::to_string(packets_) + ",\"records\":" + std::to_string(records_) +
                    ",\"event_records\":" + std::to_string(events_) + ",\"errors\":" + std::to_string(errors_) +
                    ",\"per_kind\":{";
  bool first = true;
  for (const auto& [kind, n] : perKind_) {
    // first decides whether a comma is needed, since JSON allows no trailing comma.
    if (!first) out += ',';
    first = false;
    out += jsonString(kind) + ":" + std::to_string(n);
  }
  out += "},\"per_thread\":{";
  first = true;
  for (const auto& [thread, n] : perThread_) {
    if (!first) out += ',';
    first = false;
    // Handles are numbers, so they are quoted by hand to form JSON object keys; kind names go
    // through jsonString because they are text.
    out += "\"" + std::to_string(thread) + "\":" + std::to_string(n);
  }
  if (otherRecords_ > 0) {
    // The "(other)" key goes in the same per_thread object, with a comma only if a handle row came
    // before it.
    if (!first) out += ',';
    out += jsonString(kOtherKey) + ":" + std::to_string(otherRecords_);
  }
  out += "}";
  // other_threads_exact is false once folded_ hit its cap, which tells readers that other_threads
  // is a minimum.
  if (otherRecords_ > 0)
    out += ",\"other_threads\":" + std::to_string(folded_.size()) +
           ",\"other_threads_exact\":" + (foldedCapped_ ? "false" : "true");
  out += ",\"dropped\":{";
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ',';
    out += std::string("\"") + kDropNames[i] + "\":" + std::to_string(dropValue(dropped_, i));
  }
  // Closes dropped, then summary, then the outer object.
  out += "}}}";
  return out;
}

}  // namespace orv::receiver
