// One-line renderings of decoded records and of parse errors: a readable text
// line, or one JSON object per line.
//
// JSON record line:
//   {"conn":1,"offset":17,"size":25,"code":5,"kind":"DC2PS_SERVLET_REQUEST_END_RECORD",
//    "packet":1,"thread":7,"fields":{"code":5,"thread":7,"servletDepth":1,...}}
// ("thread" at top level only when the record carries a thread handle).
// Numbers: byte/short/id unsigned, int/long signed. Strings are JSON strings
// (valid UTF-8 passes through; other bytes are written as \u00XX, one per byte);
// an absent string is null; raw byte runs are lowercase hex strings.
// JSON error line: {"conn":1,"offset":40,"record_offset":38,"error":"..."}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/publish-receiver/record.h"
#include "tools/publish-receiver/stream_parser.h"

namespace orv::receiver {

// JSON string literal (with quotes) for raw bytes.
std::string jsonString(std::string_view bytes);
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i);
// Lowercase hex of raw bytes.
std::string hexBytes(std::string_view bytes);

std::string formatRecordText(uint64_t conn, const Record& rec);
std::string formatRecordJson(uint64_t conn, const Record& rec);
std::string formatErrorText(uint64_t conn, const ParseError& err);
std::string formatErrorJson(uint64_t conn, const ParseError& err);

}  // namespace orv::receiver
