/*
 * Builds one packet in the caller's buffer. reset reserves the header, add encodes each event and
 * counts only the records it writes, and finish writes that count into the reserved header.
 */
#include "publish/packet_builder.h"

namespace orv {

PacketBuilder::PacketBuilder(char* data, size_t capacity)
    : buf_(data, capacity), usable_(data != nullptr && capacity >= static_cast<size_t>(kPacketHeaderSize)) {
  reset();
}

void PacketBuilder::reset() {
  buf_.reset();
  count_ = 0;
  // The header is written at finish(); until then its bytes are only reserved.
  if (usable_) RecordEncoder::addPacketHeaderRecord(0, buf_.cursor());
}

RecordEncoder::EncodeResult PacketBuilder::add(Event* e) {
  // An unusable builder answers NoRoom with the event's full encoded size, just as a full buffer
  // would; a null event gets size 0.
  if (!usable_) return {RecordEncoder::EncodeStatus::NoRoom, e ? RecordEncoder::encodedSize(*e) : 0};
  RecordEncoder::EncodeResult r = RecordEncoder::encode(e, buf_);
  if (r.status == RecordEncoder::EncodeStatus::Written) ++count_;
  return r;
}

size_t PacketBuilder::finish() {
  if (!usable_) return 0;
  RecordEncoder::patchPacketHeaderCount(buf_.data(), count_);
  return buf_.size();
}

}  // namespace orv
