// Field-by-field decoding of one record of the probe-to-publish-server stream.
//
// Records carry no length: the decoder knows each record's layout from its
// code, reads it field by field and checks that the 0x7F7F terminator stands
// exactly where the layout ends. Where the probe may have left a text out (a
// null text writes nothing, not even a length), the decoder first reads every
// text of the record's closing run of texts as present; when that reading does
// not end on a terminator, it tries the run with its last text absent, then
// the last two, and so on (the texts left out are taken to be the last ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish-receiver/record.h"

namespace orv::receiver {

// Where in the stream a record stands, which decides how its first bytes read.
enum class RecordSlot {
  Init,            // the init record: int 2000, code 100, ...
  SecondInit,      // the J2EE init record (101) or the standalone init record (107)
  PacketHeader,    // a packet header (code 0)
  PacketBoundary,  // a packet header, or a re-sent init record
  Event,           // an event record inside a packet
};

enum class DecodeStatus { Ok, NeedMore, Error };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Error;
  // Ok: bytes the record took. NeedMore: the number of bytes (from the record's
  // start) that must be available before decoding can make progress.
  size_t size = 0;
  std::string error;     // Error: what is wrong
  size_t errorPos = 0;   // Error: position of the offending field, from the record's start
  size_t examined = 0;   // bytes the readings of this call looked at (skipped ones not counted)
};

// How far the decoding of a record with an array of entries (class load, class
// unload, MQI statistics) got before its bytes ran out: the fields up to its
// last whole entry. Handed back with the same record and more bytes, the next
// call goes on from there, so a record of many megabytes arriving in pieces is
// read once, not once per piece. The caller clears it whenever it moves on to
// another record.
struct DecodeProgress {
  bool valid = false;
  RecordSlot slot = RecordSlot::Event;
  int code = -1;
  size_t arrayStart = 0;      // record byte where the array's first entry starts
  size_t pos = 0;             // record byte after the last whole entry
  int64_t entries = 0;        // whole entries read
  std::vector<Field> fields;  // every field before `pos`

  void clear() {
    valid = false;
    fields.clear();
    fields.shrink_to_fit();
  }
};

struct DecodeLimits {
  size_t maxRecordBytes = 16u << 20;  // a record longer than this is an error
};

// Decodes the record that starts at data[0]. With atEof, the bytes given are all
// there will ever be: a reading that needs more bytes fails instead of waiting.
// `out` is overwritten; its offset is left 0 (the stream parser fills it).
// With `progress`, a record cut short inside its array leaves its progress
// there, and a call with progress from an earlier call on the same record's
// bytes resumes from it (the result is the same as without).
DecodeResult decodeRecord(RecordSlot slot, const uint8_t* data, size_t n, Record& out,
                          const DecodeLimits& limits = DecodeLimits(), bool atEof = false,
                          DecodeProgress* progress = nullptr);

}  // namespace orv::receiver
