#include "publish/packet_builder.h"

PacketBuilder::PacketBuilder(char* data, size_t capacity)
    : buf_(data, capacity), usable_(data != nullptr && capacity >= static_cast<size_t>(kPacketHeaderSize)) {
  reset();
}

void PacketBuilder::reset() {
  buf_.reset();
  count_ = 0;
  // The header is written at finish(); until then its bytes are only reserved.
  if (usable_) ProtocolVisitor::addPacketHeaderRecord(0, buf_.cursor());
}

ProtocolVisitor::EncodeResult PacketBuilder::add(Event* e) {
  if (!usable_) return {ProtocolVisitor::EncodeStatus::NoRoom, e ? ProtocolVisitor::encodedSize(*e) : 0};
  ProtocolVisitor::EncodeResult r = ProtocolVisitor::encode(e, buf_);
  if (r.status == ProtocolVisitor::EncodeStatus::Written) ++count_;
  return r;
}

size_t PacketBuilder::finish() {
  if (!usable_) return 0;
  ProtocolVisitor::patchPacketHeaderCount(buf_.data(), count_);
  return buf_.size();
}
