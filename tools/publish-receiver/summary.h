// Running totals over every connection a receiver has served: connections,
// bytes, packets, records per kind and per thread handle, errors, and the sums
// of the six counters carried by dropped-event records.
//
// Memory is bounded however long the stream: the first kMaxThreads thread
// handles get a row each, records of later ones go to one "(other)" row that
// says how many handles it holds (counted exactly up to kMaxFoldedCounted).
// Record kinds are bounded by the decoder's table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "tools/publish-receiver/record.h"

namespace orv::receiver {

struct DropTotals {
  int64_t recStart = 0;   // dropRecStartCnt
  int64_t recEnd = 0;     // dropRecEndCnt
  int64_t methStart = 0;  // dropMethStartCnt
  int64_t methEnd = 0;    // dropMethEndCnt
  int64_t sqlStart = 0;   // dropSQLStartCnt
  int64_t sqlEnd = 0;     // dropSQLEndCnt
};

class Summary {
 public:
  static constexpr size_t kMaxThreads = 500;
  static constexpr size_t kMaxFoldedCounted = 100000;
  static constexpr const char* kOtherKey = "(other)";

  void connectionOpened() { ++connections_; ++open_; }
  // `failed`: the connection was closed because of a parse error.
  void connectionClosed(bool failed);
  void addBytes(uint64_t n) { bytes_ += n; }
  void addRecord(const Record& rec);
  void addError() { ++errors_; }

  uint64_t connections() const { return connections_; }
  uint64_t openConnections() const { return open_; }
  uint64_t failedConnections() const { return failed_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t packets() const { return packets_; }
  uint64_t records() const { return records_; }
  uint64_t eventRecords() const { return events_; }
  uint64_t errors() const { return errors_; }
  const std::map<std::string, uint64_t>& perKind() const { return perKind_; }
  // Records per thread handle, for the first kMaxThreads handles seen.
  const std::map<int32_t, uint64_t>& perThread() const { return perThread_; }
  // Records of the handles beyond those, and how many handles they came from
  // (when otherThreadsExact() is false: at least that many).
  uint64_t otherThreadRecords() const { return otherRecords_; }
  uint64_t otherThreads() const { return folded_.size(); }
  bool otherThreadsExact() const { return !foldedCapped_; }
  const DropTotals& dropped() const { return dropped_; }

  // Several lines, each starting with "summary ".
  std::string formatText() const;
  // An aligned table for people: totals, records per kind and per thread, drops.
  std::string formatTable() const;
  // One JSON object:
  // {"summary":{"connections":2,"open_connections":0,"failed_connections":0,"bytes":..,
  //  "packets":..,"records":..,"event_records":..,"errors":..,"per_kind":{"KIND":n,..},
  //  "per_thread":{"7":n,..[,"(other)":n]},["other_threads":n,"other_threads_exact":true,]
  //  "dropped":{"dropRecStartCnt":..,..}}}
  std::string formatJson() const;

 private:
  uint64_t connections_ = 0;
  uint64_t open_ = 0;
  uint64_t failed_ = 0;
  uint64_t bytes_ = 0;
  uint64_t packets_ = 0;
  uint64_t records_ = 0;
  uint64_t events_ = 0;
  uint64_t errors_ = 0;
  std::map<std::string, uint64_t> perKind_;
  std::map<int32_t, uint64_t> perThread_;
  uint64_t otherRecords_ = 0;
  std::unordered_set<int32_t> folded_;  // handles in the "(other)" row, up to kMaxFoldedCounted
  bool foldedCapped_ = false;
  DropTotals dropped_;

  void addThreadRecord(int32_t thread);
  std::string otherThreadsText() const;
};

}  // namespace orv::receiver
