// The stream parser reads a connection's bytes as a publish server must: init
// packet first, then packets whose header counts the records that follow, fed
// in chunks split anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/publish-receiver/wire_builder.h"
#include "tools/publish-receiver/record_format.h"
#include "tools/publish-receiver/stream_parser.h"

namespace orv::receiver {
namespace {

using test::Wire;

Wire servletStart(int32_t thread) {
  return Wire().timed(4, thread, 1).u8(1).str("req").str("app").str("/x").str("u").u8(2).term();
}
Wire sqlEnd(int32_t thread) { return Wire().timed(10, thread, 1).u8(2).term(); }
Wire dropped(int32_t thread, int n) {
  return Wire().u8(11).i32(thread).i32(n).i32(n + 1).i32(n + 2).i32(n + 3).i32(n + 4).i32(n + 5).term();
}

// A probe connection: init packet, a packet of three, a packet of two, an
// empty packet, a packet of one.
Wire sampleStream() {
  Wire w;
  w.init().j2eeInit();
  w.header(3).append(servletStart(7)).append(sqlEnd(7)).append(dropped(9, 1));
  w.header(2).append(Wire().u8(13).i32(1).i32(2).i32(3).term())
      .append(Wire().u8(12).i32(4).i32(5).i32(3).i32(6).i32(7).i32(8).term());
  w.header(0);
  w.header(1).append(Wire().u8(2).i32(7).i32(99).i32(1).i32(2).i64(3).term());
  return w;
}

std::vector<std::string> render(const std::vector<Record>& recs) {
  std::vector<std::string> out;
  for (const Record& r : recs) out.push_back(formatRecordJson(1, r));
  return out;
}

std::vector<Record> parseWhole(const Wire& w, StreamStart start = StreamStart::InitPacket) {
  ParserOptions o;
  o.start = start;
  StreamParser p(o);
  std::vector<Record> recs;
  EXPECT_EQ(p.feed(w.data(), w.size(), recs), ParseStatus::Ok) << p.error().message;
  EXPECT_EQ(p.finish(recs), ParseStatus::Ok) << p.error().message;
  return recs;
}

TEST(StreamParser, WholeConnectionStream) {
  Wire w = sampleStream();
  std::vector<Record> recs = parseWhole(w);
  const std::vector<std::string> kinds = {
      "DC2PS_INIT_RECORD", "DC2PS_INIT_J2EE_RECORD", "DC2PS_HEADER_RECORD", "DC2PS_SERVLET_REQUEST_START_RECORD",
      "DC2PS_SQL_END_RECORD", "DC2PS_DROPPED_RECORD", "DC2PS_HEADER_RECORD", "DC2PS_GC_START_RECORD",
      "DC2PS_CLASS_UNLOAD_RECORD", "DC2PS_HEADER_RECORD", "DC2PS_HEADER_RECORD", "DC2PS_METHOD_ENTRY_RECORD"};
  const std::vector<uint64_t> packets = {0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 4, 4};
  ASSERT_EQ(recs.size(), kinds.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].kind, kinds[i]);
    EXPECT_EQ(recs[i].packet, packets[i]);
    EXPECT_EQ(recs[i].offset, offset);
    offset += recs[i].size;
  }
  EXPECT_EQ(offset, w.size());
  EXPECT_EQ(recs[3].threadHandle, 7);
  EXPECT_EQ(recs[5].threadHandle, 9);
  EXPECT_EQ(recs[5].getInt("dropSQLEndCnt"), 6);
  EXPECT_EQ(recs[8].getUnsigned("method_id[2]"), 8u);
}

TEST(StreamParser, EverySplitPointGivesTheSameRecords) {
  Wire w = sampleStream();
  const std::vector<std::string> whole = render(parseWhole(w));
  for (size_t k = 0; k <= w.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    StreamParser p;
    std::vector<Record> recs;
    ASSERT_EQ(p.feed(w.data(), k, recs), ParseStatus::Ok) << p.error().message;
    ASSERT_EQ(p.feed(w.data() + k, w.size() - k, recs), ParseStatus::Ok) << p.error().message;
    ASSERT_EQ(p.finish(recs), ParseStatus::Ok) << p.error().message;
    ASSERT_EQ(render(recs), whole);
  }
  // And one byte at a time, with every record out as soon as its last byte is in.
  StreamParser p;
  std::vector<Record> recs;
  size_t complete = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    ASSERT_EQ(p.feed(w.data() + i, 1, recs), ParseStatus::Ok) << p.error().message;
    if (recs.size() > complete) {
      EXPECT_EQ(recs.back().offset + recs.back().size, i + 1);
      complete = recs.size();
    }
  }
  EXPECT_EQ(render(recs), whole);
}

TEST(StreamParser, StreamShapes) {
  // Packets only.
  Wire packets = Wire().header(1).append(sqlEnd(3));
  std::vector<Record> recs = parseWhole(packets, StreamStart::Packets);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].kind, "DC2PS_SQL_END_RECORD");
  // Bare records: code 0 is an event, not a header.
  Wire bare = Wire().timed(0, 5, 1).u8(2).term().append(sqlEnd(5));
  recs = parseWhole(bare, StreamStart::BareRecords);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, "UNMATCHED_SUBTYPE_RECORD");
  EXPECT_EQ(recs[0].threadHandle, 5);
  // A code-0 event inside a packet, then the next header.
  Wire coded0 = Wire().init().j2eeInit().header(1).append(Wire().timed(0, 5, 1).u8(2).term()).header(0);
  recs = parseWhole(coded0);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[3].kind, "UNMATCHED_SUBTYPE_RECORD");
  EXPECT_EQ(recs[4].kind, "DC2PS_HEADER_RECORD");
  // An empty connection is not an error.
  StreamParser empty;
  EXPECT_EQ(empty.finish(recs), ParseStatus::Ok);
  // A re-sent init packet between packets.
  Wire resent = Wire().init().j2eeInit().header(1).append(sqlEnd(1)).init().j2eeInit().header(1).append(sqlEnd(2));
  recs = parseWhole(resent);
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs[4].kind, "DC2PS_INIT_RECORD");
  EXPECT_EQ(recs[5].kind, "DC2PS_INIT_J2EE_RECORD");
  EXPECT_EQ(recs[7].packet, 2u);
}

struct StreamErrorCase {
  std::string label;
  Wire wire;
  uint64_t offset;       // where the fault is
  uint64_t recordOffset; // the record that holds it
  std::string message;
  bool atFinish;         // found only at the end of the stream
};

TEST(StreamParser, ErrorsCarryTheStreamOffset) {
  const size_t initLen = Wire().init().j2eeInit().size();
  const size_t servletLen = servletStart(7).size();
  std::vector<StreamErrorCase> cases = {
      {"bad terminator in the second record of a packet",
       Wire().init().j2eeInit().header(3).append(servletStart(7)).timed(10, 7, 1).u8(2).u16(0x7F00),
       initLen + 7 + servletLen + 23, initLen + 7 + servletLen, "bad terminator 0x7F00", false},
      {"unknown code inside a packet", Wire().init().j2eeInit().header(2).append(sqlEnd(1)).u8(99).i32(0),
       initLen + 7 + 25, initLen + 7 + 25, "unknown record code 99 (record 2 of 2 in packet 1)", false},
      {"more records than the header counted", Wire().init().j2eeInit().header(1).append(sqlEnd(1)).append(sqlEnd(1)),
       initLen + 32, initLen + 32, "where a packet header (code 0) is expected (after the 1 records of packet 1)",
       false},
      {"no init record", Wire().header(1).append(sqlEnd(1)), 0, 0, "does not open with the init record", false},
      {"no J2EE init record", Wire().init().header(1).append(sqlEnd(1)), 17, 17,
       "where the J2EE init record (code 101) must follow", false},
      {"stream cut inside a record", Wire().init().j2eeInit().header(1).timed(10, 7, 1), initLen + 7 + 22,
       initLen + 7, "stream ends inside a DC2PS_SQL_END_RECORD", true},
      {"stream cut between records of a packet", Wire().init().j2eeInit().header(3).append(sqlEnd(1)),
       initLen + 32, initLen + 32, "stream ends inside packet 1: 2 of its 3 records are missing", true},
      {"stream cut after the init record", Wire().init(), 17, 17, "before the J2EE init record", true},
      {"stream cut inside the init record", Wire().i32(2000).u8(100), 5, 0, "stream ends inside a DC2PS_INIT_RECORD",
       true},
  };
  for (const StreamErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    StreamParser p;
    std::vector<Record> recs;
    ParseStatus st = p.feed(c.wire.data(), c.wire.size(), recs);
    if (c.atFinish) {
      ASSERT_EQ(st, ParseStatus::Ok) << p.error().message;
      st = p.finish(recs);
    }
    ASSERT_EQ(st, ParseStatus::Error);
    EXPECT_TRUE(p.failed());
    EXPECT_EQ(p.error().offset, c.offset) << p.error().message;
    EXPECT_EQ(p.error().recordOffset, c.recordOffset) << p.error().message;
    EXPECT_NE(p.error().message.find(c.message), std::string::npos) << p.error().message;
    // The parser stays failed.
    const uint8_t more[] = {0, 0, 0, 0, 0, 0x7F, 0x7F};
    EXPECT_EQ(p.feed(more, sizeof more, recs), ParseStatus::Error);
    EXPECT_EQ(p.finish(recs), ParseStatus::Error);
  }
}

TEST(StreamParser, RecordLimitBoundsThePendingBytes) {
  ParserOptions o;
  o.maxRecordBytes = 1000;
  StreamParser p(o);
  Wire w = Wire().init().j2eeInit().header(1).u8(45).str(std::string(5000, 'x'));
  std::vector<Record> recs;
  EXPECT_EQ(p.feed(w.data(), w.size(), recs), ParseStatus::Error);
  EXPECT_NE(p.error().message.find("limit of 1000 bytes"), std::string::npos) << p.error().message;
}

// A null closing text (nothing written) is found once the bytes after it show
// that the full reading cannot end on a terminator, or at the end of the stream.
TEST(StreamParser, NullClosingTextIsResolvedByLaterBytesOrTheEnd) {
  Wire sqlNullText = Wire().timed(9, 4, 1).u8(2).str("jdbc/ds").term();
  {
    const int followers = 1400;  // 35,000 bytes: more than a text of length 0x7F7F would take
    Wire w = Wire().init().j2eeInit().header(followers + 1).append(sqlNullText);
    for (int i = 0; i < followers; ++i) w.append(sqlEnd(4));
    StreamParser p;
    std::vector<Record> recs;
    ASSERT_EQ(p.feed(w.data(), w.size(), recs), ParseStatus::Ok) << p.error().message;
    ASSERT_EQ(recs.size(), 3u + 1 + followers);  // all out before the end of the stream
    EXPECT_EQ(recs[3].getString("data_source_name"), "jdbc/ds");
    EXPECT_TRUE(recs[3].isAbsent("sql"));
    EXPECT_EQ(recs[4].offset, recs[3].offset + sqlNullText.size());
    EXPECT_EQ(p.finish(recs), ParseStatus::Ok);
  }
  {
    Wire w = Wire().init().j2eeInit().header(2).append(sqlNullText).append(sqlEnd(4));
    StreamParser p;
    std::vector<Record> recs;
    ASSERT_EQ(p.feed(w.data(), w.size(), recs), ParseStatus::Ok) << p.error().message;
    EXPECT_EQ(recs.size(), 3u);  // the SQL record waits: its full reading is not yet ruled out
    ASSERT_EQ(p.finish(recs), ParseStatus::Ok) << p.error().message;
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_TRUE(recs[3].isAbsent("sql"));
    EXPECT_EQ(recs[4].kind, "DC2PS_SQL_END_RECORD");
  }
}

// A record of several megabytes (a class with many methods) arriving in 64 KiB
// reads is decoded about once in all, not once from its start per read; it
// comes out whole, the same as from one feed, as soon as its last byte is in.
TEST(StreamParser, LongArrayRecordInPiecesIsReadOnce) {
  struct Case {
    const char* name;
    Wire record;
  };
  std::vector<Case> cases(3);
  cases[0].name = "class load";
  cases[0].record.u8(1).i32(1).str("com/example/Big").i32(30000);
  for (int i = 0; i < 30000; ++i)
    cases[0].record.i32(i).str("method" + std::to_string(i)).str("(Ljava/lang/String;I)V");
  cases[1].name = "class unload";
  cases[1].record.u8(12).i32(2).i32(77).i32(300000);
  for (int i = 0; i < 300000; ++i) cases[1].record.i32(i);
  cases[2].name = "MQI statistics";
  cases[2].record.u8(41).str("mgr").str("queue").i64(5).i32(90000);
  for (int i = 0; i < 90000; ++i) cases[2].record.u8(i % 7).i32(i).i64(i * 3);
  for (Case& c : cases) {
    c.record.term();
    SCOPED_TRACE(c.name);
    Wire w = Wire().init().j2eeInit().header(2).append(c.record).append(sqlEnd(3));
    ASSERT_GT(w.size(), 1000000u);
    const std::vector<Record> whole = parseWhole(w);
    ASSERT_EQ(whole.size(), 5u);
    StreamParser p;
    std::vector<Record> recs;
    const size_t piece = 65536;
    const size_t recordEnd = whole[3].offset + whole[3].size;
    for (size_t at = 0; at < w.size(); at += piece) {
      const size_t n = std::min(piece, w.size() - at);
      ASSERT_EQ(p.feed(w.data() + at, n, recs), ParseStatus::Ok) << p.error().message;
      EXPECT_EQ(recs.size() >= 4, at + n >= recordEnd) << at;
    }
    ASSERT_EQ(p.finish(recs), ParseStatus::Ok) << p.error().message;
    // Reading from the start on every piece would examine about
    // size * pieces / 2 bytes: some 9 times the stream here.
    EXPECT_LE(p.bytesExamined(), w.size() + w.size() / 10);
    EXPECT_GE(p.bytesExamined(), w.size() / 2);
    ASSERT_EQ(recs.size(), whole.size());
    EXPECT_EQ(recs[3].size, whole[3].size);
    ASSERT_EQ(recs[3].fields.size(), whole[3].fields.size());
    for (size_t i = 0; i < recs[3].fields.size(); ++i) {
      const Field &a = recs[3].fields[i], &b = whole[3].fields[i];
      ASSERT_TRUE(a.name == b.name && a.value == b.value && a.bytes == b.bytes) << i << " " << a.name;
    }
    EXPECT_EQ(render({recs[4]}), render({whole[4]}));
  }
}

// A long array record whose bytes go wrong after many pieces fails with the
// same error and offset as when it comes in one piece.
TEST(StreamParser, LongArrayRecordErrorAfterManyPieces) {
  Wire rec = Wire().u8(12).i32(2).i32(77).i32(100000);
  for (int i = 0; i < 100000; ++i) rec.i32(i);
  Wire w = Wire().init().j2eeInit().header(1).append(rec).u16(0x7F7E);
  StreamParser one;
  std::vector<Record> recs;
  ASSERT_EQ(one.feed(w.data(), w.size(), recs), ParseStatus::Error);
  StreamParser p;
  ParseStatus st = ParseStatus::Ok;
  for (size_t at = 0; at < w.size() && st == ParseStatus::Ok; at += 4099)
    st = p.feed(w.data() + at, std::min<size_t>(4099, w.size() - at), recs);
  ASSERT_EQ(st, ParseStatus::Error);
  EXPECT_EQ(p.error().offset, one.error().offset);
  EXPECT_EQ(p.error().recordOffset, one.error().recordOffset);
  EXPECT_EQ(p.error().message, one.error().message);
  EXPECT_EQ(p.error().offset, w.size() - 2);
}

}  // namespace
}  // namespace orv::receiver
