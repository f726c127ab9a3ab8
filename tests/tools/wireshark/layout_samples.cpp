/*
 * Builds sample probe records from a parsed layout, together with the fields a decoder should
 * recover from them. `samplesOf` parses a row and calls `buildSample` once per combination of
 * array size and number of absent closing texts. `buildSample` sets up a `Builder` (record code,
 * entry count, absent count, and which fields size raw runs) before calling `run`, which walks the
 * specs in order. For each spec, `run` appends big-endian bytes to `out` and the expected `Field`
 * to `fields`. Values come from a hash of the field's name, so they repeat across layouts and
 * samples.
 */
#include "tests/tools/wireshark/layout_samples.h"

#include <set>

namespace orv::dissector::test {
namespace {

using receiver::Field;
using receiver::FieldType;

// Starts from a fixed basis, then XORs in each byte and multiplies, wrapping modulo 2^32, so the
// result depends only on the name.
uint32_t nameHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

struct Builder {
  std::vector<uint8_t> out;
  std::vector<Field> fields;
  std::set<std::string> lengthSources;  // fields that give a raw run its length
  std::vector<std::pair<std::string, uint64_t>> values;
  int code = 0;
  int entries = 0;
  int absentLeft = 0;  // how many of the remaining closing texts are absent
  // Closing texts not yet visited; each 'O' spec decrements it, and it is compared with
  // `absentLeft`.
  int optionalLeft = 0;

  // Writes the low `k` bytes of `v`, most significant first, and drops any higher bytes. For
  // example, put(0x7F7F, 2) appends 7F 7F.
  void put(uint64_t v, int k) {
    for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Returns the first value recorded under the unsuffixed spec name. A name that has not been
  // emitted yet gives 0, so a raw run placed before its length source is empty.
  uint64_t valueOf(const std::string& name) const {
    for (const auto& [n, v] : values)
      if (n == name) return v;
    return 0;
  }

  // Masks the expected value to the written width so it matches the bytes; for example, width 2
  // with v=0x12345 writes 23 45 and expects 0x2345. Width 8 is special-cased because shifting 1 by
  // 64 bits is undefined.
  void numeric(const FieldSpec& f, const std::string& name, FieldType type, int width, uint64_t v) {
    put(v, width);
    Field fld;
    fld.name = name;
    fld.type = type;
    fld.value = width == 8 ? v : (v & ((uint64_t{1} << (8 * width)) - 1));
    fields.push_back(fld);
    values.emplace_back(f.name, fld.value);
  }

  void run(const std::vector<FieldSpec>& specs, const std::string& suffix) {
    for (const auto& f : specs) {
      const std::string name = f.name + suffix;
      const uint32_t h = nameHash(name);
      uint64_t v = 0;
      switch (f.type) {
        // Byte values fall in 1..200 and Short values in 1..60000. For Int, an odd hash negates
        // h%100000 in 32-bit two's complement, so 5 becomes 0xFFFFFFFB.
        case 'B': v = 1 + h % 200; break;
        case 'H': v = 1 + h % 60000; break;
        case 'I': case 'T': v = static_cast<uint32_t>(h % 2 ? -static_cast<int32_t>(h % 100000) : h % 100000); break;
        case 'D': v = 0x80000000u | (h & 0xFFFFF); break;
        case 'L': v = (uint64_t{h} << 20) | 0x5A5; break;
        default: break;
      }
      // The overrides apply in order, so a later one wins. Eq and Le pin the value to the bound.
      // Ge raises it only when it is below the bound read as signed 32 bits.
      if (f.check == FieldSpec::Check::Eq || f.check == FieldSpec::Check::Le) v = static_cast<uint64_t>(f.bound);
      if (f.check == FieldSpec::Check::Ge && static_cast<int64_t>(static_cast<int32_t>(v)) < f.bound)
        v = static_cast<uint64_t>(f.bound);
      // A field that sizes a raw run is forced to 3, so that run is 3 bytes long.
      if (lengthSources.count(f.name)) v = 3;
      if (f.name == "code" && suffix.empty() && f.check == FieldSpec::Check::None) v = static_cast<uint64_t>(code);
      // An array's count field must equal the number of entries emitted after it.
      if (f.isArray()) v = static_cast<uint64_t>(entries);
      switch (f.type) {
        case 'B': numeric(f, name, FieldType::Byte, 1, v); break;
        case 'H': numeric(f, name, FieldType::Short, 2, v); break;
        case 'I': case 'T': numeric(f, name, FieldType::Int, 4, v); break;
        case 'D': numeric(f, name, FieldType::Id, 4, v); break;
        case 'L': numeric(f, name, FieldType::Long, 8, v); break;
        case 'S':
        case 'O': {
          Field fld;
          fld.name = name;
          fld.type = FieldType::String;
          // With 3 closing texts and absent=1, the test is 3>1 (present), then 2>1 (present), then
          // 1>1 (absent), so the last `absent` texts drop out.
          if (f.type == 'O') {
            // The closing run: its last `absent` texts are left out.
            fld.present = optionalLeft > absentLeft;
            --optionalLeft;
          }
          // An absent text writes no bytes but still appears in the expected fields with `present`
          // false.
          if (fld.present) {
            fld.bytes = "t-" + name;
            put(fld.bytes.size(), 2);
            out.insert(out.end(), fld.bytes.begin(), fld.bytes.end());
          }
          fields.push_back(fld);
          break;
        }
        case 'R': {
          // A fixed length wins when `rawFixed` >= 0; otherwise the length comes from the value
          // recorded for `rawLengthFrom`. The bytes count up from 0xA0.
          size_t n = f.rawFixed >= 0 ? static_cast<size_t>(f.rawFixed) : static_cast<size_t>(valueOf(f.rawLengthFrom));
          Field fld;
          fld.name = name;
          fld.type = FieldType::Bytes;
          for (size_t i = 0; i < n; ++i) fld.bytes.push_back(static_cast<char>(0xA0 + i));
          out.insert(out.end(), fld.bytes.begin(), fld.bytes.end());
          fields.push_back(fld);
          break;
        }
        default: break;
      }
      // Entries follow their count field directly. The "[i]" suffix changes each entry's names,
      // and therefore its hashed values.
      if (f.isArray())
        for (int i = 0; i < entries; ++i) run(f.entries, "[" + std::to_string(i) + "]");
    }
  }
};

}  // namespace

// Counts only top-level 'O' specs.
int optionalTexts(const std::vector<FieldSpec>& fields) {
  int n = 0;
  for (const auto& f : fields) n += f.type == 'O';
  return n;
}

// All Builder state must be set before `run`. The 2-byte terminator goes after the last field.
Sample buildSample(const LayoutRow& row, const std::vector<FieldSpec>& fields, int entries, int absent) {
  Builder b;
  b.code = row.code;
  b.entries = entries;
  b.absentLeft = absent;
  b.optionalLeft = optionalTexts(fields);
  for (const auto& f : fields)
    if (!f.rawLengthFrom.empty()) b.lengthSources.insert(f.rawLengthFrom);
  b.run(fields, "");
  b.put(receiver::kTerminator, 2);
  Sample s;
  s.bytes = std::move(b.out);
  s.expected = std::move(b.fields);
  s.label = std::string(row.kind) + " (code " + std::to_string(row.code) + ", " + std::to_string(entries) +
            " entries, " + std::to_string(absent) + " absent)";
  return s;
}

// Returns an empty vector when the layout fails to parse; the error text is discarded. Otherwise
// it yields (optional texts + 1) samples per entry count.
std::vector<Sample> samplesOf(const LayoutRow& row) {
  std::vector<FieldSpec> fields;
  std::string error;
  std::vector<Sample> out;
  if (!parseLayout(row.fields, fields, error)) return out;
  bool hasArray = false;
  for (const auto& f : fields) hasArray = hasArray || f.isArray();
  for (int entries : {0, 2}) {
    // A layout with no top-level array gets only the 0-entries samples.
    if (entries > 0 && !hasArray) break;
    for (int absent = 0; absent <= optionalTexts(fields); ++absent) out.push_back(buildSample(row, fields, entries, absent));
  }
  return out;
}

receiver::RecordSlot receiverSlot(Slot s) {
  switch (s) {
    case Slot::Init: return receiver::RecordSlot::Init;
    case Slot::SecondInit: return receiver::RecordSlot::SecondInit;
    case Slot::Header: return receiver::RecordSlot::PacketHeader;
    case Slot::Event: return receiver::RecordSlot::Event;
  }
  // Reached only for a value outside the listed enumerators.
  return receiver::RecordSlot::Event;
}

}  // namespace orv::dissector::test
