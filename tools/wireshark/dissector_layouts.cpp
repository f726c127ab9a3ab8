/*
 * Holds the probe's record layouts as short field texts and turns them into the Lua tables a
 * Wireshark dissector reads. layoutRows builds the table once. generateLua parses each row through
 * parseLayout, whose Parser produces a tree of FieldSpec entries. It then writes each tree with
 * emitFields, which asks one shared FieldRegistry for a Wireshark field key per field. The
 * registry collects the ProtoField declarations, and generateLua places them after the code-name
 * table and before the layout tables in the spliced template.
 */
#include "tools/wireshark/dissector_layouts.h"

#include <cstdio>
#include <map>
#include <set>

#include "tools/publish-receiver/record.h"

namespace orv::dissector {
namespace {

// Timed header after the code byte: thread, depth byte, wall time, CPU time.
#define TIMED(depth) "code:B thread:T " depth ":B timeSec:I timeUSec:I cpuTime:L "
// nameFlag is checked to be at most 1; the two names after it are length-prefixed texts (S), so
// they are always present on the wire.
#define NAME_BLOCK "nameFlag:B<=1 request_name:S application_name:S "

// Row order is kept into the output, which matters for the several code-0 Event rows, tried in the
// order listed here. Rows added through `add` come after the literal list.
std::vector<LayoutRow> buildRows() {
  std::vector<LayoutRow> rows = {
      {Slot::Init, 100, "DC2PS_INIT_RECORD", "marker:I=2000 code:B=100 platform:B initFlag:B timeMillis:L"},
      {Slot::SecondInit, 101, "DC2PS_INIT_J2EE_RECORD",
       "code:B=101 serverType:B majorVersion:B minorVersion:B thirdVersion:B componentId:S clusterName:S "
       "nodeName:S appServerName:S adminPort:I"},
      {Slot::SecondInit, 107, "DC2PS_INIT_STANDALONE_RECORD",
       "code:B=107 serverType:B majorVersion:B minorVersion:B thirdVersion:B componentId:S appServerName:S "
       "nodeName:S adminPort:I"},
      {Slot::Header, 0, "DC2PS_HEADER_RECORD", "code:B=0 recordCount:I>=0"},
      // Code 0 inside a packet: an event whose subtype or action matched no row.
      {Slot::Event, 0, "UNMATCHED_SUBTYPE_RECORD", TIMED("depth") "probeLevel:B"},
      {Slot::Event, 0, "UNMATCHED_SUBTYPE_JMS_START_RECORD",
       TIMED("depth") "serverName:O queueOrTopicName:O probeLevel:B"},
      {Slot::Event, 0, "UNMATCHED_SUBTYPE_GPSMQ_START_RECORD",
       TIMED("depth") "queueName:S arrLength:H gpsToken:R@arrLength getReceive:B probeLevel:B"},
      {Slot::Event, 1, nullptr,
       "code:B sequenceID:I class_name:S num_methods:I*[method_id:D method_name:S method_signature:S]"},
      {Slot::Event, 12, nullptr, "code:B sequenceID:I class_id:D num_methods:I*[method_id:D]"},
      {Slot::Event, 4, nullptr, TIMED("servletDepth") NAME_BLOCK "url:O userName:O probeLevel:B"},
      {Slot::Event, 8, nullptr, "code:B timeSec:I timeUSec:I request_name:O probeLevel:B"},
      {Slot::Event, 9, nullptr, TIMED("servletDepth") "probeLevel:B data_source_name:O sql:O"},
      {Slot::Event, 33, nullptr, TIMED("depth") "probeLevel:B providerURL:O lookupName:O"},
      {Slot::Event, 35, nullptr, TIMED("depth") "probeLevel:B serverURL:O subject:O"},
      {Slot::Event, 11, nullptr,
       "code:B thread:T dropRecStartCnt:I dropRecEndCnt:I dropMethStartCnt:I dropMethEndCnt:I "
       "dropSQLStartCnt:I dropSQLEndCnt:I"},
      {Slot::Event, 13, nullptr, "code:B thread:T timeSec:I timeUSec:I"},
      {Slot::Event, 14, nullptr,
       "code:B thread:T timeSec:I timeUSec:I used_objects:L used_object_space:L total_object_space:L"},
      {Slot::Event, 37, nullptr, TIMED("depth") "eisName:O probeLevel:B"},
      {Slot::Event, 39, nullptr,
       "code:B probeLevels[0]:I probeLevels[1]:I probeLevels[2]:I probeLevels[3]:I useDefault:B"},
      {Slot::Event, 40, nullptr,
       "code:B gatewayName:S serverName:S progName:S snapShotTime:L count:I avgTimeTaken:L"},
      {Slot::Event, 41, nullptr,
       "code:B mgrName:S queueName:S snapShotTime:L arrLength:I*[ctype:B count:I avgTimeTaken:L]"},
      {Slot::Event, 44, nullptr, "code:B status:O"},
      {Slot::Event, 45, nullptr, "code:B exception:O class_name:O method_name:O stacktrace:O"},
      {Slot::Event, 63, nullptr,
       "code:B getCredentialCount:I getCredentialAvgTime:L setCredentialBinaryCount:I "
       "setCredentialBinaryAvgTime:L setCredentialUserPasswordCount:I setCredentialUserPasswordAvgTime:L "
       "createSlotCount:I createSlotAvgTime:L deleteSlotCount:I deleteSlotAvgTime:L"},
      {Slot::Event, 64, nullptr,
       "code:B getInputStreamCount:I getInputStreamAvgTime:L getMarkupCount:I getMarkupAvgTime:L "
       "getURLCount:I getURLAvgTime:L includeCount:I includeAvgTime:L"},
      {Slot::Event, 110, nullptr, TIMED("depth") "queueName:S queueMgrName:S action:B probeLevel:B"},
      {Slot::Event, 111, nullptr, TIMED("depth") "action:B probeLevel:B"},
      {Slot::Event, 120, nullptr,
       TIMED("depth") "method_id:D className:S owningRequestType:B owningRequestName:S "
                      "owningApplicationName:S owning_method_id:D probeLevel:B"},
      {Slot::Event, 124, nullptr,
       TIMED("depth") "method_id:D instantiated_class_name:S line_number:I probeLevel:B"},
  };
  // Appends one Event row per code, all sharing the same field text pointer.
  auto add = [&rows](std::initializer_list<int> codes, const char* fields) {
    for (int c : codes) rows.push_back({Slot::Event, c, nullptr, fields});
  };
  add({2, 3}, "code:B thread:T method_id:D timeSec:I timeUSec:I cpuTime:L");
  add({6, 112, 114}, TIMED("servletDepth") NAME_BLOCK "url:O probeLevel:B");
  add({5, 7, 10, 50, 52, 54, 66, 68, 113, 115}, TIMED("servletDepth") "probeLevel:B");
  add({26, 28, 30, 32, 34, 36, 38, 56, 58, 119, 121, 123, 125}, TIMED("depth") "probeLevel:B");
  add({25, 27}, TIMED("depth") "serverName:O queueOrTopicName:O selector:O probeLevel:B");
  add({29, 31}, TIMED("depth") "serverName:O queueOrTopicName:O probeLevel:B");
  add({46, 47, 48, 61, 62}, "code:B count:I avgTimeTaken:L");
  add({51, 53}, TIMED("servletDepth") "tokenLength:H=4 token:R4 probeLevel:B");
  add({55, 57}, TIMED("depth") "queueName:S arrLength:H gpsToken:R@arrLength getReceive:B probeLevel:B");
  add({65, 67}, TIMED("servletDepth") "request_name:O application_name:O url:O userName:O probeLevel:B");
  add({118, 122}, TIMED("depth") "method_id:D className:O probeLevel:B");
  // Event rows take their kind name from the receiver's code table.
  for (auto& r : rows)
    if (r.kind == nullptr) r.kind = receiver::dataRecordName(r.code);
  // Rows listed with an explicit kind keep it; only the nullptr ones were filled from the
  // receiver.
  return rows;
}

#undef TIMED
#undef NAME_BLOCK

// Recursive-descent reader over one layout text, with a cursor into the text and the last error
// message. `fields` reads tokens until end of text or a closing bracket, and `field` reads one
// token, calling back into `fields` for an array's bracketed entries.
class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  // In bracket mode this consumes the closing ']' before returning; at top level a ']' is an
  // error. An empty or all-space text gives true with no fields.
  bool fields(std::vector<FieldSpec>& out, bool inBrackets) {
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) {
        if (inBrackets) return fail("missing ']'");
        return true;
      }
      if (s_[i_] == ']') {
        if (!inBrackets) return fail("']' without '['");
        ++i_;
        return true;
      }
      FieldSpec f;
      if (!field(f)) return false;
      out.push_back(std::move(f));
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Always returns false so callers can write `return fail(...)`; the message carries the cursor
  // position and the whole text.
  bool fail(const std::string& why) {
    error_ = why + " at character " + std::to_string(i_) + " of \"" + s_ + "\"";
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  // Reads an optional '-' and then decimal digits, so "-12" accumulates 12 and is then negated to
  // -12.
  bool number(int64_t& v) {
    size_t start = i_;
    bool neg = i_ < s_.size() && s_[i_] == '-';
    if (neg) ++i_;
    v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0');
    // With a sign, at least one digit must follow it, so a lone "-" fails.
    if (i_ == start + (neg ? 1 : 0)) return fail("number expected");
    if (neg) v = -v;
    return true;
  }
  // The name runs up to the next ':' anywhere ahead, which may lie in a later token.
  bool field(FieldSpec& f) {
    size_t colon = s_.find(':', i_);
    if (colon == std::string::npos || colon == i_) return fail("field name expected");
    f.name = s_.substr(i_, colon - i_);
    // A space in the name means the token had no type and the search ran into the next token, so
    // "x y:B" gives name "x y" and fails here.
    if (f.name.find(' ') != std::string::npos) return fail("field without a type");
    i_ = colon + 1;
    if (i_ >= s_.size()) return fail("type expected");
    f.type = s_[i_++];
    switch (f.type) {
      case 'B': case 'H': case 'I': case 'D': case 'L': case 'T': case 'S': case 'O': break;
      // Raw fields return from inside the switch, so they skip the check, array and end-of-token
      // steps below. "R@name" reads the name up to a space or ']', and "R4" reads a number.
      case 'R':
        if (i_ < s_.size() && s_[i_] == '@') {
          ++i_;
          size_t start = i_;
          while (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != ']') ++i_;
          f.rawLengthFrom = s_.substr(start, i_ - start);
          if (f.rawLengthFrom.empty()) return fail("length field name expected");
        } else {
          int64_t n = 0;
          if (!number(n)) return false;
          // A fixed raw length must lie in 0..65535.
          if (n < 0 || n > 65535) return fail("bad raw length");
          f.rawFixed = static_cast<int>(n);
        }
        return true;
      default:
        return fail(std::string("unknown type '") + f.type + "'");
    }
    // Only numeric types take a check. '<' and '>' must be followed by '=', so "recordCount:I>=0"
    // yields Ge with bound 0.
    if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == '<' || s_[i_] == '>')) {
      if (f.type == 'S' || f.type == 'O') return fail("a text takes no check");
      char c = s_[i_++];
      if (c == '=') {
        f.check = FieldSpec::Check::Eq;
      } else {
        if (i_ >= s_.size() || s_[i_] != '=') return fail("'=' expected");
        ++i_;
        f.check = c == '<' ? FieldSpec::Check::Le : FieldSpec::Check::Ge;
      }
      if (!number(f.bound)) return false;
    }
    if (i_ < s_.size() && s_[i_] == '*') {
      if (f.type != 'I') return fail("an array count must be an int");
      ++i_;
      if (i_ >= s_.size() || s_[i_] != '[') return fail("'[' expected");
      ++i_;
      if (!fields(f.entries, true)) return false;
      if (f.entries.empty()) return fail("an array needs entry fields");
    }
    // A token must end at a space, a ']' or the end of the text.
    if (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != ']') return fail("unexpected character");
    return true;
  }

  // Held by reference, so the text must outlive the Parser; parseLayout keeps it alive for the
  // call.
  const std::string& s_;
  size_t i_ = 0;
  std::string error_;
};

// Fewest bytes one field can take on the wire. S counts only its 2-byte length, O may be left out
// entirely, and R@name counts 0 since its length is known only when read. An array's count field
// counts 4, since the count may be zero.
size_t minBytes(const FieldSpec& f) {
  switch (f.type) {
    case 'B': return 1;
    case 'H': case 'S': return 2;
    case 'I': case 'D': case 'T': return 4;
    case 'L': return 8;
    case 'R': return f.rawFixed > 0 ? static_cast<size_t>(f.rawFixed) : 0;
    default: return 0;  // an optional text may take nothing
  }
}

// Field name without an array index: "probeLevels[2]" -> "probeLevels".
std::string baseName(const std::string& n) {
  size_t b = n.find('[');
  return b == std::string::npos ? n : n.substr(0, b);
}

// Wireshark field type and display base for a wire type.
struct PfKind {
  const char* ctor;
  const char* base;
};
// T shares int32 with I, D is shown in both decimal and hex, and the default covers S and O as
// strings.
PfKind pfKind(char t) {
  switch (t) {
    case 'B': return {"uint8", "base.DEC"};
    case 'H': return {"uint16", "base.DEC"};
    case 'I': case 'T': return {"int32", "base.DEC"};
    case 'D': return {"uint32", "base.DEC_HEX"};
    case 'L': return {"int64", "base.DEC"};
    case 'R': return {"bytes", nullptr};
    default: return {"string", nullptr};
  }
}

// Escapes only '"' and '\', so a"b becomes "a\"b"; all other bytes are copied as they are.
std::string luaString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Assigns every field name a Wireshark field; the same name with two wire
// types gets a second field with the type in its name.
class FieldRegistry {
 public:
  // The first wire type seen for a base name claims the plain key; later fields with that name
  // reuse it when they map to the same constructor, or get base_ctor otherwise. For example,
  // "count:I" first gives "count", and a later "count:B" gives "count_uint8". Each key is declared
  // once, in first-seen order. The returned reference points into the set and stays valid. The
  // "code" declaration names CODE_NAMES, so that table must come before it in the Lua.
  const std::string& keyFor(const FieldSpec& f) {
    const std::string base = baseName(f.name);
    const std::string ctor = pfKind(f.type).ctor;
    auto it = first_.find(base);
    std::string key = base;
    if (it == first_.end()) {
      first_[base] = ctor;
    } else if (it->second != ctor) {
      key = base + "_" + ctor;
    }
    auto [pos, inserted] = keys_.insert(key);
    if (inserted) {
      PfKind k = pfKind(f.type);
      std::string decl = "PF[" + luaString(key) + "] = ProtoField." + k.ctor + "(" + luaString("orvprobe." + key) +
                         ", " + luaString(base);
      if (key == "code") decl += ", base.DEC, CODE_NAMES";
      else if (k.base) decl += std::string(", ") + k.base;
      decl += ")\n";
      decls_ += decl;
    }
    return *pos;
  }
  const std::string& declarations() const { return decls_; }

 private:
  // Base name to the constructor of the first field seen with it.
  std::map<std::string, std::string> first_;
  // Keys already declared; decls_ holds their declaration lines in that order.
  std::set<std::string> keys_;
  std::string decls_;
};

void emitFields(const std::vector<FieldSpec>& fields, FieldRegistry& reg, std::string& out) {
  out += "{";
  for (const auto& f : fields) {
    out += "{n=" + luaString(f.name) + ", t=\"" + std::string(1, f.type) + "\", pf=" + luaString(reg.keyFor(f));
    switch (f.check) {
      case FieldSpec::Check::Eq: out += ", eq=" + std::to_string(f.bound); break;
      case FieldSpec::Check::Le: out += ", le=" + std::to_string(f.bound); break;
      case FieldSpec::Check::Ge: out += ", ge=" + std::to_string(f.bound); break;
      case FieldSpec::Check::None: break;
    }
    if (f.rawFixed >= 0) out += ", raw=" + std::to_string(f.rawFixed);
    if (!f.rawLengthFrom.empty()) out += ", rawfrom=" + luaString(f.rawLengthFrom);
    if (f.isArray()) {
      out += ", minentry=" + std::to_string(minEntryBytes(f.entries)) + ", entries=";
      emitFields(f.entries, reg, out);
    }
    out += "}, ";
  }
  out += "}";
}

}  // namespace

// Built on first call and kept for the program's life; function-local static initialisation runs
// once even with concurrent callers.
const std::vector<LayoutRow>& layoutRows() {
  static const std::vector<LayoutRow> rows = buildRows();
  return rows;
}

// `out` is cleared first; on a parse error it may hold the fields read before the failure.
bool parseLayout(const std::string& text, std::vector<FieldSpec>& out, std::string& error) {
  out.clear();
  Parser p(text);
  if (!p.fields(out, false)) {
    error = p.error();
    return false;
  }
  // A raw run's length field must come earlier in the same record.
  std::set<std::string> seen;
  // Only top-level fields are scanned here; names inside array entries are neither checked nor
  // added to `seen`. For example, "arrLength:H gpsToken:R@arrLength" passes because arrLength
  // comes first.
  for (const auto& f : out) {
    if (!f.rawLengthFrom.empty() && !seen.count(f.rawLengthFrom)) {
      error = "raw field " + f.name + " takes its length from " + f.rawLengthFrom + ", which does not come before it";
      return false;
    }
    seen.insert(f.name);
  }
  return true;
}

size_t minEntryBytes(const std::vector<FieldSpec>& entries) {
  size_t n = 0;
  for (const auto& f : entries) n += minBytes(f);
  // An entry made only of zero-minimum fields still counts as 1, so the result is never zero.
  return n == 0 ? 1 : n;
}

bool generateLua(const std::string& templateText, std::string& lua, std::string& error) {
  // The marker includes its newline, so the whole line is replaced.
  const std::string marker = "--@LAYOUTS@\n";
  size_t at = templateText.find(marker);
  if (at == std::string::npos) {
    error = "the template has no --@LAYOUTS@ line";
    return false;
  }
  FieldRegistry reg;
  std::string init, second, header, events;
  // std::map orders event groups by ascending code, while rows sharing a code keep their table
  // order.
  std::map<int, std::string> eventByCode;
  for (const auto& row : layoutRows()) {
    std::vector<FieldSpec> fields;
    if (!parseLayout(row.fields, fields, error)) {
      // The parse error is prefixed with the failing row's kind name.
      error = std::string(row.kind) + ": " + error;
      return false;
    }
    std::string entry = "{kind=" + luaString(row.kind) + ", code=" + std::to_string(row.code) + ", fields=";
    emitFields(fields, reg, entry);
    entry += "}";
    // Init rows form a list, SecondInit rows are keyed by code, the Header entry is written bare
    // as a single table, and Event rows are grouped per code.
    switch (row.slot) {
      case Slot::Init: init += "  " + entry + ",\n"; break;
      case Slot::SecondInit: second += "  [" + std::to_string(row.code) + "] = " + entry + ",\n"; break;
      case Slot::Header: header += entry; break;
      case Slot::Event: eventByCode[row.code] += "    " + entry + ",\n"; break;
    }
  }
  for (const auto& [code, entries] : eventByCode) events += "  [" + std::to_string(code) + "] = {\n" + entries + "  },\n";

  std::string names = "local CODE_NAMES = {\n";
  for (int c = 0; c < 256; ++c) {
    const char* n = receiver::dataRecordName(c);
    // Codes for which the receiver returns an empty name get no entry.
    if (*n) names += "  [" + std::to_string(c) + "] = " + luaString(n) + ",\n";
  }
  // Init and SecondInit kinds are appended after the receiver's names, under their own codes.
  for (const auto& row : layoutRows())
    if (row.slot == Slot::Init || row.slot == Slot::SecondInit)
      names += "  [" + std::to_string(row.code) + "] = " + luaString(row.kind) + ",\n";
  names += "}\n";

  std::string gen;
  gen += "-- Generated by gen_dissector from the layout table (tools/wireshark/dissector_layouts.cpp).\n";
  // CODE_NAMES goes first because the "code" field declaration refers to it.
  gen += names;
  // PF must exist before the declarations assign into it.
  gen += "local PF = {}\n";
  std::string tables;
  tables += "local INIT_LAYOUTS = {\n" + init + "}\n";
  tables += "local SECOND_INIT_LAYOUTS = {\n" + second + "}\n";
  tables += "local HEADER_LAYOUT = " + header + "\n";
  tables += "local EVENT_LAYOUTS = {\n" + events + "}\n";
  gen += reg.declarations();
  gen += tables;
  gen += "-- End of generated part.\n";
  // Text before and after the marker line is kept; only the marker line itself is replaced by the
  // generated block.
  lua = templateText.substr(0, at) + gen + templateText.substr(at + marker.size());
  return true;
}

}  // namespace orv::dissector
