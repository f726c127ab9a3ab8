// The dissector's layout table against the publish receiver's decoder: every
// layout must read the same bytes into the same fields, every code the
// receiver decodes must have a layout (and no other), and the Lua file kept in
// the repository must be the one the table generates.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/tools/wireshark/layout_samples.h"
#include "tools/publish-receiver/record_layouts.h"
#include "tools/wireshark/dissector_layouts.h"

namespace orv::dissector {
namespace {

using orvtest::readFile;

using receiver::DecodeStatus;
using receiver::RecordSlot;

std::string generated() {
  std::string lua, error;
  const std::string tmpl = readFile(ORV_SOURCE_DIR "/tools/wireshark/dissector_template.lua");
  EXPECT_TRUE(generateLua(tmpl, lua, error)) << error;
  return lua;
}

// True when the receiver has a layout for `code` in `slot`: given only the code
// byte it asks for more bytes instead of refusing the record.
bool receiverKnows(RecordSlot slot, int code) {
  const uint8_t b = static_cast<uint8_t>(code);
  receiver::Record rec;
  return receiver::decodeRecord(slot, &b, 1, rec).status == DecodeStatus::NeedMore;
}

std::string describe(const receiver::Field& f) {
  std::string s = f.name + ":" + receiver::fieldTypeName(f.type) + "=";
  if (f.type == receiver::FieldType::String || f.type == receiver::FieldType::Bytes)
    s += f.present ? "'" + f.bytes + "'" : "<absent>";
  else
    s += std::to_string(f.value);
  return s;
}

TEST(DissectorLayouts, EveryLayoutParses) {
  for (const auto& row : layoutRows()) {
    std::vector<FieldSpec> fields;
    std::string error;
    EXPECT_TRUE(parseLayout(row.fields, fields, error)) << row.kind << ": " << error;
    ASSERT_FALSE(fields.empty()) << row.kind;
    EXPECT_EQ(fields[0].name, row.slot == Slot::Init ? "marker" : "code") << row.kind;
    EXPECT_STRNE(row.kind, "") << "code " << row.code << " has no kind name";
  }
}

TEST(DissectorLayouts, MalformedLayoutTextsAreRefused) {
  const char* bad[] = {
      "a",                  // no type
      "a:Q",                // unknown type
      "a:S=3",              // a text takes no check
      "a:B<3",              // '<' without '='
      "a:B*[b:B]",          // an array count must be an int
      "a:I*[",              // unclosed entries
      "a:I*[]",             // no entry fields
      "a:B]",               // stray bracket
      "r:R@n n:H",          // length field after the run
      "r:R@",               // no length field
      "a:Bx",               // junk after the type
  };
  for (const char* text : bad) {
    std::vector<FieldSpec> fields;
    std::string error;
    EXPECT_FALSE(parseLayout(text, fields, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::vector<FieldSpec> fields;
  std::string error;
  ASSERT_TRUE(parseLayout("n:H r:R@n c:I*[x:D y:S] k:B<=1 t:R4 m:I>=0", fields, error)) << error;
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1].rawLengthFrom, "n");
  EXPECT_EQ(fields[2].entries.size(), 2u);
  EXPECT_EQ(minEntryBytes(fields[2].entries), 6u);
  EXPECT_EQ(fields[3].check, FieldSpec::Check::Le);
  EXPECT_EQ(fields[4].rawFixed, 4);
  EXPECT_EQ(fields[5].check, FieldSpec::Check::Ge);
}

// Every layout, with arrays empty and full and with each number of closing
// texts left out, read by the receiver: same kind, size and fields. Where two
// layouts of one code write the same bytes (a JMS start without its texts is a
// bare timed record), the receiver's choice is the earlier layout, as in the
// dissector.
TEST(DissectorLayouts, EveryLayoutReadsTheSameAsTheReceiver) {
  std::map<std::pair<int, std::vector<uint8_t>>, std::string> firstKind;  // (slot, bytes) -> kind
  int checked = 0;
  for (const auto& row : layoutRows()) {
    const std::vector<test::Sample> samples = test::samplesOf(row);
    ASSERT_FALSE(samples.empty()) << row.kind;
    for (const auto& s : samples) {
      SCOPED_TRACE(s.label);
      auto key = std::make_pair(static_cast<int>(row.slot), s.bytes);
      const std::string kind = firstKind.emplace(key, row.kind).first->second;
      receiver::Record rec;
      receiver::DecodeResult r = receiver::decodeRecord(test::receiverSlot(row.slot), s.bytes.data(), s.bytes.size(),
                                                        rec, receiver::DecodeLimits(), true);
      ASSERT_EQ(r.status, DecodeStatus::Ok) << r.error;
      EXPECT_EQ(r.size, s.bytes.size());
      EXPECT_EQ(rec.code, row.code);
      EXPECT_EQ(rec.kind, kind);
      if (kind != row.kind) continue;
      std::string want, got;
      for (const auto& f : s.expected) want += describe(f) + " ";
      for (const auto& f : rec.fields) got += describe(f) + " ";
      EXPECT_EQ(got, want);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

// Codes both ways: a code the receiver decodes without a layout here, or a
// layout for a code the receiver refuses, is drift.
TEST(DissectorLayouts, LayoutsCoverExactlyTheCodesTheReceiverDecodes) {
  std::map<int, int> events, secondInits;
  for (const auto& row : layoutRows()) {
    if (row.slot == Slot::Event) ++events[row.code];
    if (row.slot == Slot::SecondInit) ++secondInits[row.code];
  }
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(receiverKnows(RecordSlot::Event, code), events.count(code) > 0) << "event record code " << code;
    EXPECT_EQ(receiverKnows(RecordSlot::SecondInit, code), secondInits.count(code) > 0)
        << "second init record code " << code;
  }
}

// The generated Lua has an entry for every code the receiver decodes, and the
// copy kept in the repository is the generated file.
TEST(DissectorLayouts, GeneratedLuaCoversEveryCodeAndMatchesTheKeptCopy) {
  const std::string lua = generated();
  ASSERT_FALSE(lua.empty());
  const size_t events = lua.find("local EVENT_LAYOUTS = {");
  ASSERT_NE(events, std::string::npos);
  for (int code = 0; code < 256; ++code) {
    if (!receiverKnows(RecordSlot::Event, code)) continue;
    const std::string entry = "\n  [" + std::to_string(code) + "] = {\n";
    EXPECT_NE(lua.find(entry, events), std::string::npos) << "no Lua layout for event record code " << code;
  }
  for (const auto& row : layoutRows()) {
    const std::string entry = "{kind=\"" + std::string(row.kind) + "\", code=" + std::to_string(row.code) + ",";
    EXPECT_NE(lua.find(entry), std::string::npos) << row.kind;
  }
  EXPECT_TRUE(lua == readFile(ORV_SOURCE_DIR "/tools/wireshark/orvprobe.lua"))
      << "tools/wireshark/orvprobe.lua is not what the layout table generates: copy "
         "build/tools/wireshark/orvprobe.lua over it";
}

TEST(DissectorLayouts, TemplateWithoutItsMarkerIsRefused) {
  std::string lua, error;
  EXPECT_FALSE(generateLua("local x = 1\n", lua, error));
  EXPECT_NE(error.find("--@LAYOUTS@"), std::string::npos);
}

}  // namespace
}  // namespace orv::dissector
