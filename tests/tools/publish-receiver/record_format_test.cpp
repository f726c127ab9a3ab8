// Text and JSON lines, and the summary totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/publish-receiver/wire_builder.h"
#include "tools/publish-receiver/record_format.h"
#include "tools/publish-receiver/stream_parser.h"
#include "tools/publish-receiver/summary.h"

namespace orv::receiver {
namespace {

using test::Wire;

// Decodes one wire record in the Event slot and returns it; a decode failure is reported through a
// non-fatal EXPECT, so the test keeps running with whatever the record holds.
Record decodeOne(const Wire& w) {
  Record rec;
  DecodeResult r = decodeRecord(RecordSlot::Event, w.data(), w.size(), rec, {}, true);
  EXPECT_EQ(r.status, DecodeStatus::Ok) << r.error;
  return rec;
}

TEST(RecordFormat, JsonStringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("nl\n tab\t nul\0 del\x7f", 18), "\"nl\\n tab\\t nul\\u0000 del\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // valid UTF-8 kept
      {"bad \xff \xc3 end", "\"bad \\u00ff \\u00c3 end\""},              // stray bytes escaped one by one
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},                      // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                                 // overlong form
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out);
}

TEST(RecordFormat, JsonLineHasEveryFieldByName) {
  // Method ids are passed in as signed 32-bit values and printed as unsigned. 0x80000008 appears
  // as 2147483656, and -1 appears as 4294967295 in owning_method_id.
  Record rec = decodeOne(Wire().timed(120, 7, 1, 5, 6, -2).i32(static_cast<int32_t>(0x80000008u)).str("L\"k")
                             .u8(4).str("r").str("a").i32(-1).u8(3).term());
  // The formatter prints offset and packet from these fields, so they are set to known values to
  // pin the expected line.
  rec.offset = 40;
  rec.packet = 2;
  EXPECT_EQ(formatRecordJson(3, rec),
            "{\"conn\":3,\"offset\":40,\"size\":45,\"code\":120,\"kind\":\"DC2PS_LOCK_CONTEND_START_RECORD\","
            "\"packet\":2,\"thread\":7,\"fields\":{\"code\":120,\"thread\":7,\"depth\":1,\"timeSec\":5,"
            "\"timeUSec\":6,\"cpuTime\":-2,\"method_id\":2147483656,\"className\":\"L\\\"k\","
            "\"owningRequestType\":4,\"owningRequestName\":\"r\",\"owningApplicationName\":\"a\","
            "\"owning_method_id\":4294967295,\"probeLevel\":3}}");
  // Absent texts are null; raw bytes are hex.
  Record sql = decodeOne(Wire().timed(9, 1, 0).u8(0).str("ds").term());
  EXPECT_NE(formatRecordJson(1, sql).find("\"data_source_name\":\"ds\",\"sql\":null}"), std::string::npos);
  // The u16 gives the byte count of the raw token. The explicit length keeps its leading NUL,
  // which is printed as lowercase hex "00".
  Record gps = decodeOne(Wire().timed(51, 1, 0).u16(4).raw(std::string("\x00\xab\x7f\x10", 4)).u8(0).term());
  EXPECT_NE(formatRecordJson(1, gps).find("\"token\":\"00ab7f10\""), std::string::npos);
}

TEST(RecordFormat, TextLine) {
  // In text lines, strings are quoted with the same escaping as JSON, a missing string prints as
  // <absent>, and packet defaults to 0 when it is not set.
  Record sql = decodeOne(Wire().timed(9, 1, 0, 10, 20, 30).u8(2).str("d\"s").term());
  sql.offset = 99;
  EXPECT_EQ(formatRecordText(4, sql),
            "conn=4 off=99 size=30 pkt=0 code=9 DC2PS_SQL_START_RECORD thread=1 servletDepth=0 timeSec=10 "
            "timeUSec=20 cpuTime=30 probeLevel=2 data_source_name=\"d\\\"s\" sql=<absent>");
  ParseError e;
  e.offset = 70;
  e.recordOffset = 60;
  e.message = "bad \"thing\"";
  // The text form prints the message as it is, quotes included, while the JSON form escapes them.
  EXPECT_EQ(formatErrorText(2, e), "conn=2 off=70 record_off=60 ERROR bad \"thing\"");
  EXPECT_EQ(formatErrorJson(2, e), "{\"conn\":2,\"offset\":70,\"record_offset\":60,\"error\":\"bad \\\"thing\\\"\"}");
}

TEST(Summary, CountsKindsThreadsPacketsAndDrops) {
  Wire w;
  w.init().j2eeInit().header(3);
  // The six values after the thread fill the six drop counters in order. The summary adds them up
  // across records, so this record plus the next give 1+10=11 for recStart and 6+60=66 for sqlEnd,
  // as the JSON at the end checks.
  w.u8(11).i32(9).i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).term();
  w.u8(11).i32(9).i32(10).i32(20).i32(30).i32(40).i32(50).i32(60).term();
  w.timed(5, 4, 0).u8(0).term();
  w.header(1).u8(39).i32(1).i32(1).i32(1).i32(1).u8(0).term();
  StreamParser p;
  std::vector<Record> recs;
  ASSERT_EQ(p.feed(w.data(), w.size(), recs), ParseStatus::Ok);
  Summary s;
  s.connectionOpened();
  s.addBytes(w.size());
  for (const Record& r : recs) s.addRecord(r);
  // Once the only connection is closed, the total stays at 1 while the open count falls back to 0.
  s.connectionClosed(false);
  EXPECT_EQ(s.connections(), 1u);
  EXPECT_EQ(s.openConnections(), 0u);
  EXPECT_EQ(s.records(), 8u);
  EXPECT_EQ(s.eventRecords(), 4u);
  EXPECT_EQ(s.packets(), 2u);
  EXPECT_EQ(s.bytes(), w.size());
  EXPECT_EQ(s.perKind().at("DC2PS_DROPPED_RECORD"), 2u);
  EXPECT_EQ(s.perThread().at(9), 2u);
  EXPECT_EQ(s.perThread().at(4), 1u);
  EXPECT_EQ(s.perThread().size(), 2u);
  EXPECT_EQ(s.dropped().recStart, 11);
  EXPECT_EQ(s.dropped().sqlEnd, 66);
  const std::string json = s.formatJson();
  EXPECT_NE(json.find("\"packets\":2"), std::string::npos) << json;
  // Thread keys come out in ascending numeric order, so 4 is printed before 9.
  EXPECT_NE(json.find("\"per_thread\":{\"4\":1,\"9\":2}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"dropped\":{\"dropRecStartCnt\":11,\"dropRecEndCnt\":22,\"dropMethStartCnt\":33,"
                      "\"dropMethEndCnt\":44,\"dropSQLStartCnt\":55,\"dropSQLEndCnt\":66}"),
            std::string::npos)
      << json;
  const std::string text = s.formatText();
  EXPECT_NE(text.find("summary kind DC2PS_SAMPLING_RATE_RECORD 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("summary thread 9 2\n"), std::string::npos) << text;
}

// Per-thread rows are bounded like the report's tables: the first 500 handles
// get a row, the records of the rest go to one "(other)" row that says how many
// handles it holds (exact up to its own bound, "more than" after it).
TEST(Summary, ThreadRowsAreBoundedAndTheRestFolded) {
  // The first case goes past the row bound by only 100 handles, so the folded-handle count stays
  // exact. The second goes 50 past the folded bound as well, so the count stops at
  // kMaxFoldedCounted and is reported as "more than".
  struct Case {
    uint64_t handles;
    bool exact;
  };
  for (const Case& c : {Case{Summary::kMaxThreads + 100, true},
                        Case{Summary::kMaxThreads + Summary::kMaxFoldedCounted + 50, false}}) {
    SCOPED_TRACE(c.handles);
    Summary s;
    Record r = decodeOne(Wire().timed(10, 0, 1).u8(2).term());
    // Two rounds give every handle two records. With kMaxThreads + 100 handles, 100 of them fold,
    // and their records make 200 "(other)" records.
    for (int round = 0; round < 2; ++round)
      for (uint64_t h = 0; h < c.handles; ++h) {
        // h*7+1 gives each h its own handle, and the first one seen is handle 1.
        r.threadHandle = static_cast<int32_t>(h * 7 + 1);
        s.addRecord(r);
      }
    const uint64_t folded = c.handles - Summary::kMaxThreads;
    ASSERT_EQ(s.perThread().size(), Summary::kMaxThreads);
    // Handle 1 is seen first, so it keeps its own row with both of its records.
    EXPECT_EQ(s.perThread().at(1), 2u);
    EXPECT_EQ(s.otherThreadRecords(), 2 * folded);
    EXPECT_EQ(s.otherThreadsExact(), c.exact);
    EXPECT_EQ(s.otherThreads(), c.exact ? folded : Summary::kMaxFoldedCounted);
    const std::string count = (c.exact ? "" : "more than ") + std::to_string(s.otherThreads());
    const std::string text = s.formatText();
    EXPECT_NE(text.find("summary thread (other) " + std::to_string(2 * folded) + " from " + count +
                        " more thread handles\n"),
              std::string::npos);
    // Keeping the text under 40 bytes per row on average checks that folded handles are not listed
    // one by one.
    EXPECT_LT(text.size(), 40 * Summary::kMaxThreads);
    const std::string json = s.formatJson();
    EXPECT_NE(json.find(",\"(other)\":" + std::to_string(2 * folded) + "},\"other_threads\":" +
                        std::to_string(s.otherThreads()) + ",\"other_threads_exact\":" + (c.exact ? "true" : "false") +
                        ",\"dropped\":"),
              std::string::npos);
    EXPECT_NE(s.formatTable().find("(other): " + count + " more thread handles"), std::string::npos);
  }
}

}  // namespace
}  // namespace orv::receiver
