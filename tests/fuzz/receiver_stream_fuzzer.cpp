// Random bytes through the publish receiver's stream decoder: it must never
// crash or read out of bounds, and feeding the same bytes in different chunks
// must give the same records and the same error. A record decoded in growing
// prefixes, resuming where the last call stopped, must come out the same as in
// one call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish-receiver/record_format.h"
#include "tools/publish-receiver/stream_parser.h"
#include "tools/publish-receiver/summary.h"

using namespace orv::receiver;

namespace {

// What one pass over the input yields; the whole pass and the chunked pass must produce equal
// outcomes.
struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  uint64_t errorOffset = 0;
  std::string errorMessage;
};

// Feeds the input split at the cut points, then the rest, then finish. A cut behind the current
// position or past the end is skipped; for example, cuts {3, 9} on 20 bytes feed 0–3, 3–9 and
// 9–20. Both text forms of every record are collected for comparison.
Outcome parse(const ParserOptions& opts, const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  Outcome o;
  StreamParser p(opts);
  std::vector<Record> recs;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut < at || cut > size) continue;
    p.feed(data + at, cut - at, recs);
    at = cut;
  }
  p.feed(data + at, size - at, recs);
  p.finish(recs);
  Summary s;
  uint64_t next = 0;
  for (const Record& r : recs) {
    // Records must tile the input from offset 0 with no gap or overlap, and none may be empty.
    if (r.offset != next || r.size == 0) __builtin_trap();
    next = r.offset + r.size;
    o.lines.push_back(formatRecordJson(1, r));
    o.lines.push_back(formatRecordText(1, r));
    s.addRecord(r);
  }
  // The parser may count as consumed only the bytes up to the end of the last record it returned.
  if (next > size || p.consumed() != next) __builtin_trap();
  (void)s.formatJson();
  (void)s.formatText();
  o.failed = p.failed();
  if (o.failed) {
    o.errorOffset = p.error().offset;
    o.errorMessage = p.error().message;
    // An error position must lie within the input, with the end itself allowed.
    if (o.errorOffset > size) __builtin_trap();
    (void)formatErrorJson(1, p.error());
  }
  return o;
}

// Compares kind, code, size and each field's name, type, value, bytes and presence, in order; the
// record offset is not compared.
bool sameFields(const Record& a, const Record& b) {
  if (a.kind != b.kind || a.code != b.code || a.size != b.size || a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const Field &x = a.fields[i], &y = b.fields[i];
    if (x.name != y.name || x.type != y.type || x.value != y.value || x.bytes != y.bytes || x.present != y.present)
      return false;
  }
  return true;
}

// Decodes one slot from prefixes growing by step, passing the same progress each time so the
// decoder resumes; it stops when the status is no longer NeedMore or the whole input is given. For
// size 10 and step 4, k is 4, 8 and then 10. The result must match a single call without progress
// on the same final prefix, and the resumed calls must not report more bytes examined than that
// single call.
void resumedEqualsWhole(RecordSlot slot, const uint8_t* data, size_t size, size_t step) {
  DecodeLimits limits;
  limits.maxRecordBytes = 4096;
  DecodeProgress progress;
  Record rec;
  DecodeResult r;
  size_t k = 0;
  do {
    k = k + step < size ? k + step : size;
    r = decodeRecord(slot, data, k, rec, limits, false, &progress);
  } while (r.status == DecodeStatus::NeedMore && k < size);
  Record once;
  const DecodeResult w = decodeRecord(slot, data, k, once, limits, false);
  if (r.status != w.status || r.size != w.size || r.error != w.error || r.errorPos != w.errorPos) __builtin_trap();
  if (r.status == DecodeStatus::Ok && !sameFields(rec, once)) __builtin_trap();
  if (r.examined > w.examined) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ParserOptions opts;
  // The first byte picks one of three start modes and the second picks a step of 1 to 16; both are
  // removed before parsing.
  opts.start = static_cast<StreamStart>(data[0] % 3);
  opts.maxRecordBytes = 4096;
  const unsigned step = 1 + data[1] % 16;
  data += 2;
  size -= 2;

  const Outcome whole = parse(opts, data, size, {});
  std::vector<size_t> cuts;
  // Cut gaps vary with the position: for step 3, the cuts are 3, 9, 14, 17 and so on.
  for (size_t c = step; c < size; c += step + (c % 7)) cuts.push_back(c);
  const Outcome chunked = parse(opts, data, size, cuts);
  if (whole.lines != chunked.lines || whole.failed != chunked.failed || whole.errorOffset != chunked.errorOffset ||
      whole.errorMessage != chunked.errorMessage)
    __builtin_trap();

  // Every slot on its own, waiting and at the end.
  for (RecordSlot slot : {RecordSlot::Init, RecordSlot::SecondInit, RecordSlot::PacketHeader,
                          RecordSlot::PacketBoundary, RecordSlot::Event}) {
    for (bool atEof : {false, true}) {
      Record rec;
      DecodeLimits limits;
      limits.maxRecordBytes = 4096;
      DecodeResult r = decodeRecord(slot, data, size, rec, limits, atEof);
      // An Ok result must claim between 1 and size bytes. NeedMore is allowed only when not at end
      // of input, and it must ask for more than is there.
      if (r.status == DecodeStatus::Ok && (r.size == 0 || r.size > size)) __builtin_trap();
      if (r.status == DecodeStatus::NeedMore && (atEof || r.size <= size)) __builtin_trap();
    }
    resumedEqualsWhole(slot, data, size, step);
  }
  return 0;
}
