// The record layouts the Wireshark dissector reads the probe's stream with.
//
// Each layout is the record's wire fields in order, written as a short text
// (one token per field, terminator implied at the end):
//
//   name:B  byte          name:H  short         name:I  int (signed)
//   name:D  32-bit id     name:L  long          name:T  thread handle (int)
//   name:S  text: short length, then that many bytes
//   name:O  text of the record's closing run, which the probe may leave out
//           (a null text writes nothing); the texts left out are the last ones
//   name:R4        four raw bytes
//   name:R@other   raw bytes, as many as the earlier field `other` says
//   name:I*[ ... ] an int count, then that many entries of the bracketed fields
//
// A numeric field may carry one check: `=N` (must equal), `<=N`, `>=N`.
//
// The field names are the names the publish receiver gives the fields, and the
// kinds are the kind names it prints; tests/tools/wireshark checks every layout here
// against the receiver's decoder, so the dissector and the receiver read the
// same bytes the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::dissector {

// Where a record stands in the stream, which decides which layouts apply.
enum class Slot { Init, SecondInit, Header, Event };

struct LayoutRow {
  Slot slot;
  int code;
  const char* kind;
  const char* fields;
};

// Every layout; a code may have several (code 0 inside a packet: they are
// tried in this order, as the receiver does).
const std::vector<LayoutRow>& layoutRows();

// One parsed field of a layout.
struct FieldSpec {
  std::string name;
  char type = 'B';             // B H I D L T S O R
  enum class Check { None, Eq, Le, Ge } check = Check::None;
  int64_t bound = 0;
  int rawFixed = -1;           // R4: 4
  std::string rawLengthFrom;   // R@name: the field that holds the length
  std::vector<FieldSpec> entries;  // I*[...]: the fields of one entry
  bool isArray() const { return !entries.empty(); }
};

// Parses a layout text; on a malformed text returns false and says why.
bool parseLayout(const std::string& text, std::vector<FieldSpec>& out, std::string& error);

// Fewest bytes one entry of an array can take.
size_t minEntryBytes(const std::vector<FieldSpec>& entries);

// The dissector's Lua source: `templateText` with its "--@LAYOUTS@" line
// replaced by the layout tables, the field declarations and the code names.
// Returns false (and why) when a layout does not parse or the template has no
// such line.
bool generateLua(const std::string& templateText, std::string& lua, std::string& error);

}  // namespace orv::dissector
