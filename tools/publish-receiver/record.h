// One decoded record of the probe-to-publish-server byte stream, and its fields.
//
// A record is what the probe writes between its code byte (or, for the init
// record, its 32-bit marker) and its 0x7F7F terminator. The decoder keeps every
// wire field, in wire order, under a stable name (the event member it carries):
// see record_layouts.cpp for the names of each record kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::receiver {

// Wire type of one field. Byte/Short are unsigned; Int and Long are two's
// complement; Id is a 32-bit identity (method or class handle) shown unsigned;
// String is a 16-bit length plus bytes (or absent); Bytes is a raw byte run
// (correlation token, GPS-MQ token).
enum class FieldType : uint8_t { Byte, Short, Int, Id, Long, String, Bytes };

const char* fieldTypeName(FieldType t);

struct Field {
  std::string name;
  FieldType type = FieldType::Byte;
  uint64_t value = 0;    // numeric fields: the wire bits, zero-extended
  std::string bytes;     // String and Bytes fields: the raw bytes
  bool present = true;   // false for an absent string (the probe wrote nothing)

  // Numeric value with the field's signedness: Int sign-extends 32 bits,
  // Long is a signed 64-bit value, the others are unsigned.
  int64_t asInt() const;
};

// Record kinds that are not in the probe's code table: the init records are
// told apart by position, and code 0 inside a packet is an event whose subtype
// matched no row of its class (three body shapes are possible).
constexpr int kInitRecordCode = 100;        // DC2PS_INIT_RECORD
constexpr int kInitJ2eeRecordCode = 101;    // DC2PS_INIT_J2EE_RECORD
constexpr int kInitStandaloneRecordCode = 107;  // DC2PS_INIT_STANDALONE_RECORD
constexpr int kHeaderRecordCode = 0;        // DC2PS_HEADER_RECORD
constexpr uint16_t kTerminator = 0x7F7F;
constexpr uint32_t kInitMarker = 2000;

struct Record {
  uint64_t offset = 0;    // byte offset of the record's first byte in its stream
  uint32_t size = 0;      // bytes the record took on the wire, terminator included
  int code = -1;          // record code byte (100/101/107 for init records)
  std::string kind;       // e.g. "DC2PS_SERVLET_REQUEST_END_RECORD"
  uint64_t packet = 0;    // 0: the init packet; n >= 1: the n-th packet header and its records
  bool hasThread = false; // the record carries a 32-bit thread handle
  int32_t threadHandle = 0;
  std::vector<Field> fields;

  bool isInit() const { return code == kInitRecordCode || code == kInitJ2eeRecordCode ||
                               code == kInitStandaloneRecordCode; }
  bool isPacketHeader() const { return kind == "DC2PS_HEADER_RECORD"; }
  bool isEvent() const { return !isInit() && !isPacketHeader(); }

  // Field lookup by name; null when the record has no such field.
  const Field* field(std::string_view name) const;
  bool has(std::string_view name) const { return field(name) != nullptr; }
  // True when the field exists and is an absent string.
  bool isAbsent(std::string_view name) const;
  // Numeric value (see Field::asInt), or `dflt` when there is no such field.
  int64_t getInt(std::string_view name, int64_t dflt = 0) const;
  // Raw wire bits of a numeric field, or `dflt`.
  uint64_t getUnsigned(std::string_view name, uint64_t dflt = 0) const;
  // Bytes of a String or Bytes field; "" when absent or missing.
  std::string getString(std::string_view name) const;
  std::string getBytes(std::string_view name) const { return getString(name); }
};

// The name of a record code of the data-record table (codes 0-125), or "" when
// the code is not in the table.
const char* dataRecordName(int code);

}  // namespace orv::receiver
