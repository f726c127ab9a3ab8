/*
 * Renders decoded records and parse errors as one text line or one JSON object each. The text form
 * quotes strings byte by byte, escaping anything that is not printable ASCII. The JSON form passes
 * valid UTF-8 sequences through unchanged and escapes every other byte. Bytes fields are hex in
 * both forms.
 */
#include "tools/publish-receiver/record_format.h"

#include <cstdio>

namespace orv::receiver {

// Returns the length of a valid multibyte UTF-8 sequence at `i`, or 0. Callers pass only `i` <
// size with a byte of at least 0x80. For example, E2 82 AC decodes to 0x20AC and returns 3, while
// ED A0 80 decodes to surrogate 0xD800 and returns 0.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  // Lead bytes C0 and C1 are excluded because they could only start overlong 2-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong 3- and 4-byte forms, code points above 0x10FFFF, and surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

namespace {

// Works per byte, so a multibyte UTF-8 character appears as several \x escapes.
void appendTextValue(std::string& out, std::string_view bytes) {
  // Readable quoted text: printable ASCII as is, everything else escaped.
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
}

std::string numberText(const Field& f) {
  if (f.type == FieldType::Int || f.type == FieldType::Long) return std::to_string(f.asInt());
  return std::to_string(f.value);
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len > 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    }
  }
  out += '"';
  return out;
}

// Writes two lowercase digits per byte; empty input gives an empty string.
std::string hexBytes(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

std::string formatRecordText(uint64_t conn, const Record& rec) {
  std::string out = "conn=" + std::to_string(conn) + " off=" + std::to_string(rec.offset) +
                    " size=" + std::to_string(rec.size) + " pkt=" + std::to_string(rec.packet) +
                    " code=" + std::to_string(rec.code) + " " + rec.kind;
  for (const Field& f : rec.fields) {
    // The code is already printed in the line's prefix, so the "code" field is skipped. The thread
    // handle is not printed in this form.
    if (f.name == "code") continue;
    out += ' ';
    out += f.name;
    out += '=';
    switch (f.type) {
      case FieldType::String:
        if (f.present)
          appendTextValue(out, f.bytes);
        else
          out += "<absent>";
        break;
      case FieldType::Bytes:
        out += "0x" + hexBytes(f.bytes);
        break;
      default:
        out += numberText(f);
    }
  }
  return out;
}

// Unlike the text form, this includes every field, the code among them. Absent strings become
// null, and the thread appears only when `hasThread` is set.
std::string formatRecordJson(uint64_t conn, const Record& rec) {
  std::string out = "{\"conn\":" + std::to_string(conn) + ",\"offset\":" + std::to_string(rec.offset) +
                    ",\"size\":" + std::to_string(rec.size) + ",\"code\":" + std::to_string(rec.code) +
                    ",\"kind\":" + jsonString(rec.kind) + ",\"packet\":" + std::to_string(rec.packet);
  if (rec.hasThread) out += ",\"thread\":" + std::to_string(rec.threadHandle);
  out += ",\"fields\":{";
  bool first = true;
  for (const Field& f : rec.fields) {
    if (!first) out += ',';
    first = false;
    out += jsonString(f.name);
    out += ':';
    switch (f.type) {
      case FieldType::String:
        out += f.present ? jsonString(f.bytes) : std::string("null");
        break;
      case FieldType::Bytes:
        out += '"' + hexBytes(f.bytes) + '"';
        break;
      default:
        out += numberText(f);
    }
  }
  out += "}}";
  return out;
}

// `offset` is where parsing failed; `record_off` is where the failing record began.
std::string formatErrorText(uint64_t conn, const ParseError& err) {
  return "conn=" + std::to_string(conn) + " off=" + std::to_string(err.offset) +
         " record_off=" + std::to_string(err.recordOffset) + " ERROR " + err.message;
}

std::string formatErrorJson(uint64_t conn, const ParseError& err) {
  return "{\"conn\":" + std::to_string(conn) + ",\"offset\":" + std::to_string(err.offset) +
         ",\"record_offset\":" + std::to_string(err.recordOffset) + ",\"error\":" + jsonString(err.message) + "}";
}

}  // namespace orv::receiver
