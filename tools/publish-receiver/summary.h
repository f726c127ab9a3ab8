// Running totals over every connection a receiver has served: connections,
// bytes, packets, records per kind and per thread handle, errors, and the sums
// of the six counters carried by dropped-event records.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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
  const std::map<int32_t, uint64_t>& perThread() const { return perThread_; }
  const DropTotals& dropped() const { return dropped_; }

  // Several lines, each starting with "summary ".
  std::string formatText() const;
  // An aligned table for people: totals, records per kind and per thread, drops.
  std::string formatTable() const;
  // One JSON object:
  // {"summary":{"connections":2,"open_connections":0,"failed_connections":0,"bytes":..,
  //  "packets":..,"records":..,"event_records":..,"errors":..,"per_kind":{"KIND":n,..},
  //  "per_thread":{"7":n,..},"dropped":{"dropRecStartCnt":..,..}}}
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
  DropTotals dropped_;
};

}  // namespace orv::receiver
