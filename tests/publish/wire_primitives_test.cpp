// Wire primitives, the string encodings and the text bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/wire_buffer.h"
#include "publish/record_encoder.h"

using namespace orv;

namespace {

std::vector<unsigned char> bytes(const char* b, const char* e) {
  return std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(b),
                                    reinterpret_cast<const unsigned char*>(e));
}

TEST(WirePrimitives, NumbersAreBigEndian) {
  char buf[32];
  char* p = buf;
  RecordEncoder::writeLong((1ULL << 32) + 2, &p);
  RecordEncoder::writeInt(2000, &p);
  RecordEncoder::writeShort(32639, &p);
  RecordEncoder::writeByte(0x1FF & 0xFF, &p);
  RecordEncoder::writeInt(static_cast<unsigned>(-2), &p);
  std::vector<unsigned char> want = {0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x00, 0x07, 0xD0, 0x7F, 0x7F, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(bytes(buf, p), want);
}

TEST(WirePrimitives, StringsAbsentEmptyAndText) {
  char buf[16];
  char* p = buf;
  RecordEncoder::writeString(nullptr, &p);
  EXPECT_EQ(p, buf);  // a null text leaves no trace
  RecordEncoder::writeString("", &p);
  EXPECT_EQ(p - buf, 2);
  RecordEncoder::writeString("abc", &p);
  EXPECT_EQ(bytes(buf, p), (std::vector<unsigned char>{0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(WirePrimitives, WriteUTFCopiesRawBytesIncludingZeros) {
  char buf[16];
  char* p = buf;
  const char token[4] = {0, 0, 1, 0};
  RecordEncoder::writeUTF(token, 4, &p);
  EXPECT_EQ(bytes(buf, p), (std::vector<unsigned char>{0, 4, 0, 0, 1, 0}));
}

// Cutting texts to the 16-bit length at a UTF-8 boundary.
struct CutCase {
  const char* name;
  std::string text;
  size_t max;
  size_t want;
};

TEST(WireText, Utf8BoundedLengthCutsAtCharacterBoundaries) {
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";     // 4 bytes
  std::vector<CutCase> cases = {
      {"fits", "abcdef", 6, 6},
      {"ascii cut", "abcdef", 4, 4},
      {"two-byte char straddles", "abc" + e_acute, 4, 3},
      {"two-byte char fits exactly", "abc" + e_acute + "x", 5, 5},
      {"three-byte straddles after 1", "ab" + euro, 3, 2},
      {"three-byte straddles after 2", "ab" + euro, 4, 2},
      {"four-byte straddles after 3", "a" + clef + "z", 4, 1},
      {"four-byte kept whole", "a" + clef + "z", 5, 5},
      {"garbage continuation bytes", std::string(10, '\x80'), 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::utf8BoundedLength(c.text.data(), c.text.size(), c.max), c.want) << c.name;
  }
}

TEST(WireText, BoundedCopyKeepsAtMost65535BytesAndWholeCharacters) {
  // 65,534 ASCII bytes then a 3-byte character: the character would end at 65,537.
  std::string big(65534, 'x');
  big += "\xE2\x82\xAC";
  big += "tail";
  char* c = boundedCopy(big.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(strlen(c), 65534u);
  delete[] c;

  std::string small = "short text";
  c = boundedCopy(small.c_str());
  EXPECT_EQ(std::string(c), small);
  delete[] c;
  EXPECT_EQ(boundedCopy(nullptr), nullptr);

  c = boundedCopy("abcdef", 3);
  EXPECT_STREQ(c, "abc");
  delete[] c;

  // A request-limit style bound: a bound above the wire bound is the wire bound.
  std::string huge(100000, 'y');
  c = boundedCopy(huge.c_str(), 200000);
  EXPECT_EQ(strlen(c), wire::kMaxWireText);
  delete[] c;

  c = boundedCopyBytes("ab\0cd", 5);  // raw bytes, the copy is terminated
  EXPECT_EQ(c[5], '\0');
  EXPECT_EQ(c[3], 'c');
  delete[] c;
}

TEST(WireText, BoundInPlaceCutsOwnedText) {
  std::string big(70000, 'z');
  char* owned = new char[big.size() + 1];
  memcpy(owned, big.c_str(), big.size() + 1);
  EXPECT_EQ(boundInPlace(owned), owned);
  EXPECT_EQ(strlen(owned), wire::kMaxWireText);
  delete[] owned;
  EXPECT_EQ(boundInPlace(nullptr), nullptr);
}

TEST(WireText, OversizeStringIsCutSoLengthFieldMatchesBytes) {
  // A text that bypassed the recording bound still yields a consistent string.
  std::string big(70000, 'q');
  std::vector<char> buf(80000);
  char* p = buf.data();
  wire::putString(p, big.c_str());
  EXPECT_EQ(wire::getShort(buf.data()), 65535);
  EXPECT_EQ(static_cast<size_t>(p - buf.data()), 2 + wire::kMaxWireText);
  EXPECT_EQ(wire::stringSize(big.c_str()), 2 + wire::kMaxWireText);
}

TEST(WireBuffer, TracksRoomAndRewind) {
  char data[10];
  WireBuffer b(data, sizeof data);
  EXPECT_EQ(b.room(), 10u);
  RecordEncoder::writeInt(7, b.cursor());
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.room(), 6u);
  EXPECT_TRUE(b.fits(6));
  EXPECT_FALSE(b.fits(7));
  char* mark = b.position();
  RecordEncoder::writeShort(1, b.cursor());
  b.rewind(mark);
  EXPECT_EQ(b.size(), 4u);
  b.reset();
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace

namespace {

// The one-pass copy used when the buffer has room to spare must write exactly
// what putString writes, for every alignment of the text and lengths around the
// 16-byte blocks and the 65,535-byte bound.
TEST(WireText, OnePassCopyMatchesPutString) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {65519u, 65534u, 65535u, 65536u, 65551u, 70000u}) lengths.push_back(n);
  std::vector<char> src(70000 + 64);
  std::vector<char> a(70000 + 64), b(70000 + 64);
  for (size_t off = 0; off < 16; ++off) {
    for (size_t n : lengths) {
      char* text = src.data() + ((16 - (reinterpret_cast<uintptr_t>(src.data()) & 15)) & 15) + off;
      for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + off) % 26);
      text[n] = '\0';
      text[n + 1] = 'X';  // bytes after the terminator must not be taken
      char* pa = a.data();
      wire::putString(pa, text);
      char* pb = wire::putStringRoomy(b.data(), text);
      ASSERT_EQ(pb - b.data(), pa - a.data()) << "off " << off << " len " << n;
      ASSERT_EQ(memcmp(a.data(), b.data(), static_cast<size_t>(pa - a.data())), 0) << "off " << off << " len " << n;
    }
  }
  char* p = a.data();
  EXPECT_EQ(wire::putStringRoomy(p, nullptr), p);
}

}  // namespace
