// Sample records built from the dissector's layout table, with the fields the
// publish receiver must decode from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish-receiver/record.h"
#include "tools/publish-receiver/record_layouts.h"
#include "tools/wireshark/dissector_layouts.h"

namespace orv::dissector::test {

struct Sample {
  std::vector<uint8_t> bytes;             // the record, terminator included
  std::vector<receiver::Field> expected;  // the fields in wire order
  std::string label;                      // e.g. "DC2PS_SQL_START_RECORD, 1 absent"
};

// One record of `row`: every array has `entries` entries, and the last
// `absent` texts of the closing run are left out. Field values are fixed by
// the field's name (and entry index), so two layouts that share a field give
// it the same value.
Sample buildSample(const LayoutRow& row, const std::vector<FieldSpec>& fields, int entries, int absent);

// Texts of the closing run a layout has (the ones the probe may leave out).
int optionalTexts(const std::vector<FieldSpec>& fields);

// Every sample of a row: arrays of 0 and 2 entries, 0 to all closing texts absent.
std::vector<Sample> samplesOf(const LayoutRow& row);

receiver::RecordSlot receiverSlot(Slot s);

}  // namespace orv::dissector::test
