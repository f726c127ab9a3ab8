// PacketBuilder: assembles one event packet in a caller's buffer - the packet
// header followed by event records - so that the header's record count is
// exactly the number of records written. Events that write nothing (server-name
// events, MQ events of other subtypes) are not counted; a record that does not fit
// the room left is not written at all, and the caller closes the packet and puts
// the event into the next one.
//
//   PacketBuilder pb(buf, size);
//   for each event: switch (pb.add(e).status) { Written/Empty: delete e;
//                                              NoRoom: keep e for the next packet; ... }
//   size_t n = pb.finish();   // header written with the count; n bytes to send
#ifndef ORV_PUBLISH_PACKET_BUILDER_H
#define ORV_PUBLISH_PACKET_BUILDER_H

#include <cstddef>

#include "events/wire_buffer.h"
#include "publish/record_encoder.h"

namespace orv {

class PacketBuilder {
 public:
  // Reserves the 7-byte header at the start of data; a capacity below that leaves
  // the builder unusable (usable() false, every add NoRoom).
  PacketBuilder(char* data, size_t capacity);

  bool usable() const { return usable_; }
  // Encodes e after the records already written; counts it when it was written.
  RecordEncoder::EncodeResult add(Event* e);
  // Room left for records.
  size_t room() const { return buf_.room(); }
  int count() const { return count_; }
  // Bytes of the packet so far, header included.
  size_t size() const { return buf_.size(); }
  // Writes the header with the count; returns the packet's size (0 when unusable).
  size_t finish();
  // Forgets every record; the header is reserved again.
  void reset();

 private:
  WireBuffer buf_;
  int count_ = 0;
  bool usable_;
};

}  // namespace orv

#endif  // ORV_PUBLISH_PACKET_BUILDER_H
