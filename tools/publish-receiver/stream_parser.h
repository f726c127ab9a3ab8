// Incremental parser of one probe connection's byte stream, as a publish
// server reads it.
//
// Usage (the receiver library `orv_receiver_core`, namespace orv::receiver):
//
//   #include "tools/publish-receiver/stream_parser.h"
//   StreamParser p;                        // stream opens with the init packet
//   std::vector<Record> recs;
//   if (p.feed(bytes, n, recs) == ParseStatus::Error) ... p.error().offset, p.error().message
//   ...feed more chunks, split anywhere...
//   p.finish(recs);                        // at end of stream: a cut record or a
//                                          // packet short of records is an error
//
// Stream shapes (StreamStart):
//   InitPacket   - init record (17 bytes), then the J2EE init record (101) or the
//                  standalone init record (107), then packets: a packet header
//                  (code 0, record count, 0x7F7F) followed by exactly that many
//                  event records. At a packet boundary a re-sent init packet is
//                  accepted too. This is what a probe connection carries.
//   Packets      - packets only (no init packet).
//   BareRecords  - event records only, no headers (e.g. the output of single
//                  encoder calls); code 0 is then always an event record.
//
// Each Record (record.h) has: offset (first byte in the stream), size (bytes,
// terminator included), code, kind (e.g. "DC2PS_SQL_START_RECORD"; init records
// "DC2PS_INIT_RECORD"/"DC2PS_INIT_J2EE_RECORD"/"DC2PS_INIT_STANDALONE_RECORD";
// header "DC2PS_HEADER_RECORD"; code 0 inside a packet
// "UNMATCHED_SUBTYPE_RECORD" or, with a start body, "UNMATCHED_SUBTYPE_JMS_START_RECORD" /
// "UNMATCHED_SUBTYPE_GPSMQ_START_RECORD"), packet (0 for init records, n for the
// n-th packet), hasThread/threadHandle, and the wire fields in order, read with
// getInt/getUnsigned/getString/getBytes/isAbsent by name. Field names are the
// event members: "thread" (the 32-bit thread handle), "servletDepth"/"depth",
// "timeSec", "timeUSec", "cpuTime", "probeLevel", "nameFlag", "request_name",
// "application_name", "url", "userName", ... arrays as "method_id[0]",
// "method_name[0]", "ctype[2]", "probeLevels[3]". See record_layouts.cpp.
//
// A text the probe left out (null text: no bytes at all) is a String field with
// present == false; this can be recognised only in a record's closing run of
// texts (see record_layouts.h).
//
// After an error the parser stays in error: feed and finish return Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish-receiver/record.h"
#include "tools/publish-receiver/record_layouts.h"

namespace orv::receiver {

enum class ParseStatus { Ok, Error };

enum class StreamStart { InitPacket, Packets, BareRecords };

struct ParseError {
  uint64_t offset = 0;  // stream offset of the byte where the fault was found
  uint64_t recordOffset = 0;  // stream offset of the record that holds it
  std::string message;
};

struct ParserOptions {
  StreamStart start = StreamStart::InitPacket;
  size_t maxRecordBytes = 16u << 20;
};

class StreamParser {
 public:
  explicit StreamParser(bool expectInitPacket = true);
  explicit StreamParser(const ParserOptions& options);

  // Parses as far as the bytes go and appends every complete record to `out`.
  // A record split across calls is kept (bounded by maxRecordBytes) until the
  // rest arrives; the array entries of a long record already read are kept
  // with it, so each byte is decoded about once however the stream is cut.
  ParseStatus feed(const uint8_t* data, size_t n, std::vector<Record>& out);

  // End of stream: parses what is pending as the last bytes there will be.
  // Bytes of a cut record, a packet with fewer records than its header
  // announced, or an init packet cut short are errors. An empty stream is fine.
  ParseStatus finish(std::vector<Record>& out);

  bool failed() const { return failed_; }
  const ParseError& error() const { return error_; }
  // Bytes taken by complete records so far.
  uint64_t consumed() const { return consumed_; }
  // Bytes fed so far.
  uint64_t received() const { return consumed_ + (buf_.size() - pos_); }
  // Bytes the decoder has looked at so far (about received() when nothing is
  // read twice; a record with a text the probe may have left out can be read
  // a few more times).
  uint64_t bytesExamined() const { return examined_; }
  // Packet headers read so far.
  uint64_t packets() const { return packets_; }
  // Records still expected in the current packet.
  int64_t recordsLeftInPacket() const { return left_; }

 private:
  enum class State { ExpectInit, ExpectSecondInit, Boundary, InPacket, Bare };

  ParseStatus run(std::vector<Record>& out, bool atEof);
  RecordSlot slot() const;
  void setError(uint64_t offset, uint64_t recordOffset, std::string message);

  ParserOptions opts_;
  State state_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;          // first unparsed byte in buf_
  size_t needHint_ = 0;     // bytes of the pending record needed before retrying
  DecodeProgress progress_; // how far the pending record's array got
  uint64_t examined_ = 0;
  uint64_t consumed_ = 0;
  uint64_t packets_ = 0;
  int64_t left_ = 0;        // records left in the current packet
  int64_t packetCount_ = 0; // the current packet's announced count
  bool failed_ = false;
  bool finished_ = false;
  ParseError error_;
};

}  // namespace orv::receiver
