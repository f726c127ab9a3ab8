// Packets: the header counts exactly the records written; records that do not
// fit are left for the next packet.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "events/event.h"
#include "events/request_events.h"
#include "events/system_events.h"
#include "events/wire_buffer.h"
#include "publish/packet_builder.h"

using namespace orv;

namespace {

ServletEvent* servletEnd() {
  auto* s = new ServletEvent(Event::END);
  s->setThreadId(5);
  return s;
}

TEST(PacketBuilder, CountsOnlyRecordsThatWereWritten) {
  std::vector<std::unique_ptr<Event>> events;
  events.emplace_back(servletEnd());
  events.emplace_back(new ServerNameEvent(Event::NOSTYPE));  // writes nothing
  events.emplace_back(new MQEvent(Event::ERRORS));           // writes nothing
  events.emplace_back(new RequestEvent(Event::REQUEST, Event::START));  // no writer
  events.emplace_back(new DroppedEvent(Event::NOSTYPE));
  events.emplace_back(new GCEvent(Event::START));

  std::vector<char> buf(256);
  PacketBuilder pb(buf.data(), buf.size());
  using S = RecordEncoder::EncodeStatus;
  std::vector<S> got;
  for (auto& e : events) got.push_back(pb.add(e.get()).status);
  EXPECT_EQ(got, (std::vector<S>{S::Written, S::Empty, S::Empty, S::NoWriter, S::Written, S::Written}));
  EXPECT_EQ(pb.count(), 3);
  size_t n = pb.finish();
  EXPECT_EQ(n, 7u + 25 + 31 + 15);
  EXPECT_EQ(wire::getInt(buf.data() + 1), 3u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wire::getShort(buf.data() + 5), 0x7F7F);
  // The records follow the header in order.
  EXPECT_EQ(buf[7], 5);
  EXPECT_EQ(buf[7 + 25], 11);
  EXPECT_EQ(buf[7 + 25 + 31], 13);
}

TEST(PacketBuilder, RecordThatDoesNotFitClosesThePacket) {
  std::vector<char> buf(7 + 25 + 24);  // room for one servlet end, not two
  PacketBuilder pb(buf.data(), buf.size());
  std::unique_ptr<Event> a(servletEnd()), b(servletEnd());
  EXPECT_EQ(pb.add(a.get()).status, RecordEncoder::EncodeStatus::Written);
  RecordEncoder::EncodeResult r = pb.add(b.get());
  EXPECT_EQ(r.status, RecordEncoder::EncodeStatus::NoRoom);
  EXPECT_EQ(r.bytes, 25u);
  EXPECT_EQ(pb.finish(), 7u + 25);
  EXPECT_EQ(wire::getInt(buf.data() + 1), 1u);

  // The next packet takes the event that did not fit.
  pb.reset();
  EXPECT_EQ(pb.count(), 0);
  EXPECT_EQ(pb.add(b.get()).status, RecordEncoder::EncodeStatus::Written);
  EXPECT_EQ(pb.finish(), 7u + 25);
}

TEST(PacketBuilder, EmptyPacketIsJustTheHeader) {
  char buf[7];
  PacketBuilder pb(buf, sizeof buf);
  ASSERT_TRUE(pb.usable());
  EXPECT_EQ(pb.finish(), 7u);
  EXPECT_EQ(wire::getInt(buf + 1), 0u);

  char tiny[6];
  PacketBuilder none(tiny, sizeof tiny);
  EXPECT_FALSE(none.usable());
  std::unique_ptr<Event> e(servletEnd());
  EXPECT_EQ(none.add(e.get()).status, RecordEncoder::EncodeStatus::NoRoom);
  EXPECT_EQ(none.finish(), 0u);
}

}  // namespace
