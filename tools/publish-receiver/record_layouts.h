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
};

struct DecodeLimits {
  size_t maxRecordBytes = 16u << 20;  // a record longer than this is an error
};

// Decodes the record that starts at data[0]. With atEof, the bytes given are all
// there will ever be: a reading that needs more bytes fails instead of waiting.
// `out` is overwritten; its offset is left 0 (the stream parser fills it).
DecodeResult decodeRecord(RecordSlot slot, const uint8_t* data, size_t n, Record& out,
                          const DecodeLimits& limits = DecodeLimits(), bool atEof = false);

}  // namespace orv::receiver
