/*
 * Tests HeapDumpWriter by writing records and reading them back through dumptest::parseDump, which
 * fails on any byte it cannot walk exactly. Other cases check the raw layout of one record, the
 * tables that map signature characters to type codes and value sizes, the refusal of bad primitive
 * types, truncation back to a mark, and growth and release of the buffer. The `shapes` callback
 * must describe each class the same way the matching classDump call writes it, or the parse stops
 * at that class record.
 */
#include "platform/heap_dump_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/dump_parser.h"

using orvplatform::HeapDumpWriter;

namespace {

// kObj is above 32 bits, so an id the writer narrowed to 32 bits would not read back as the value
// written.
constexpr uint64_t kClassA = 0x40000000, kClassB = 0x40000008, kObj = (uint64_t{1} << 32) + 7;

// Answers parseDump for the two classes written here: kClassA's shape matches its classDump call
// (two interfaces, five statics), kClassB has neither, and any other id makes the parse fail.
bool shapes(uint64_t id, dumptest::ClassShapeInfo* s) {
  if (id == kClassA) {
    s->numInterfaces = 2;
    s->staticTypes = {JVMPI_INT, JVMPI_CLASS, JVMPI_BOOLEAN, JVMPI_LONG, JVMPI_CHAR};
    return true;
  }
  if (id == kClassB) return true;
  return false;
}

TEST(HeapDumpWriter, EveryRecordKindReadsBackExactly) {
  HeapDumpWriter w;
  w.rootWithRef(JVMPI_GC_ROOT_JNI_GLOBAL, kObj, 0);
  w.rootWithDepth(JVMPI_GC_ROOT_JAVA_FRAME, kObj + 1, 0, 3);
  w.rootWithDepth(JVMPI_GC_ROOT_JNI_LOCAL, kObj + 2, 0, 1);
  w.root(JVMPI_GC_ROOT_STICKY_CLASS, kClassA);
  w.rootWithRef(JVMPI_GC_ROOT_THREAD_BLOCK, kObj + 3, 0);
  w.root(JVMPI_GC_ROOT_MONITOR_USED, kObj + 4);
  w.root(JVMPI_GC_ROOT_UNKNOWN, kObj + 5);
  const uint64_t ifaces[] = {kClassB, kClassB};
  const jint statics[] = {JVMPI_INT, JVMPI_CLASS, JVMPI_BOOLEAN, JVMPI_LONG, JVMPI_CHAR};
  w.classDump(kClassA, kClassB, 24, ifaces, 2, statics, 5);
  w.classDump(kClassB, 0, 16, nullptr, 0, nullptr, 0);
  w.instanceDump(kObj, kClassA, 24);
  w.instanceDump(kObj + 1, kClassA, 24);
  w.instanceDump(kObj + 2, kClassB, 16);
  w.objectArrayDump(kObj + 3, 5, kClassA);
  const jlong longs[] = {1, -2, 3};
  ASSERT_TRUE(w.primitiveArrayDump(kObj + 4, 3, JVMPI_LONG, longs));
  // A zero-length array with null data must still be accepted and counted.
  ASSERT_TRUE(w.primitiveArrayDump(kObj + 5, 0, JVMPI_BYTE, nullptr));
  ASSERT_TRUE(w.ok());

  dumptest::DumpSummary s;
  ASSERT_TRUE(dumptest::parseDump(w.data(), w.data() + w.size(), shapes, &s)) << s.error;
  EXPECT_EQ(s.roots, 7u);
  EXPECT_EQ(s.classes, 2u);
  EXPECT_EQ(s.instances, 3u);
  EXPECT_EQ(s.instancesByClass[kClassA], 2u);
  // Two instances of kClassA at 24 bytes each give 48.
  EXPECT_EQ(s.bytesByClass[kClassA], 48u);
  EXPECT_EQ(s.instancesByClass[kClassB], 1u);
  EXPECT_EQ(s.objectArrays, 1u);
  EXPECT_EQ(s.primitiveArrays, 2u);
  // Three jlong elements at 8 bytes each give 24 raw bytes, compared byte for byte against the
  // source array.
  ASSERT_EQ(s.primitiveArrayData[kObj + 4].second.size(), 24u);
  EXPECT_EQ(std::memcmp(s.primitiveArrayData[kObj + 4].second.data(), longs, 24), 0);
  EXPECT_EQ(s.rootList[3], std::make_pair(int{JVMPI_GC_ROOT_STICKY_CLASS}, kClassA));
}

TEST(HeapDumpWriter, IdsArePointerWideAndCountsBigEndian) {
  HeapDumpWriter w;
  // 0x0A0B0C0D & 0xFF is 0x0D, so the body is 13 bytes.
  w.instanceDump(0x0102030405060708ULL, kClassA, 0x0A0B0C0D & 0xFF);
  // One tag byte, two ids, a 4-byte count and 13 body bytes; with 8-byte ids that is 34.
  ASSERT_EQ(w.size(), 1 + 2 * sizeof(jobjectID) + 4 + 0x0D);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(w.data());
  EXPECT_EQ(p[0], JVMPI_GC_INSTANCE_DUMP);
  uintptr_t id;
  // Ids are copied in host byte order, so memcpy reads the value back unchanged.
  std::memcpy(&id, p + 1, sizeof id);
  EXPECT_EQ(id, static_cast<uintptr_t>(0x0102030405060708ULL));
  const unsigned char* n = p + 1 + 2 * sizeof(jobjectID);
  // The count is big-endian: 13 is written as 00 00 00 0D.
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[3], 0x0D);
}

TEST(HeapDumpWriter, ValueSizesAndTypeCodes) {
  struct Case {
    char sig;
    jint type;
    size_t size;
  } cases[] = {{'L', JVMPI_CLASS, sizeof(void*)}, {'[', JVMPI_CLASS, sizeof(void*)}, {'Z', JVMPI_BOOLEAN, 1},
               {'B', JVMPI_BYTE, 1},  {'C', JVMPI_CHAR, 2},  {'S', JVMPI_SHORT, 2},
               {'I', JVMPI_INT, 4},   {'F', JVMPI_FLOAT, 4}, {'J', JVMPI_LONG, 8},
               {'D', JVMPI_DOUBLE, 8}, {'V', 0, 0},          {'x', 0, 0}};
  // 'V' and an unknown character both map to type 0, whose size is 0.
  for (const Case& c : cases) {
    EXPECT_EQ(HeapDumpWriter::typeOfSignature(c.sig), c.type) << c.sig;
    EXPECT_EQ(HeapDumpWriter::valueSize(c.type), c.size) << c.sig;
  }
  EXPECT_EQ(HeapDumpWriter::typeOfJvmtiPrimitive('I'), JVMPI_INT);
  EXPECT_EQ(HeapDumpWriter::typeOfJvmtiPrimitive('Z'), JVMPI_BOOLEAN);
  EXPECT_EQ(HeapDumpWriter::typeOfJvmtiPrimitive('L'), 0);
}

TEST(HeapDumpWriter, RefusesBadPrimitiveTypeAndTruncatesToAMark) {
  HeapDumpWriter w;
  w.instanceDump(kObj, kClassA, 8);
  size_t mark = w.size();
  EXPECT_FALSE(w.primitiveArrayDump(kObj + 1, 4, JVMPI_CLASS, nullptr));
  EXPECT_FALSE(w.primitiveArrayDump(kObj + 1, 4, 99, nullptr));
  EXPECT_EQ(w.size(), mark);
  w.objectArrayDump(kObj + 2, 1000, kClassA);
  // Cutting back to the mark drops the whole 1000-element array record, so the parse sees the
  // instance alone.
  w.truncate(mark);
  EXPECT_EQ(w.size(), mark);
  dumptest::DumpSummary s;
  ASSERT_TRUE(dumptest::parseDump(w.data(), w.data() + w.size(), shapes, &s)) << s.error;
  EXPECT_EQ(s.instances, 1u);
  EXPECT_EQ(s.objectArrays, 0u);
}

TEST(HeapDumpWriter, GrowsAcrossManyRecordsAndHandsOverMallocMemory) {
  HeapDumpWriter w;
  for (uint64_t i = 0; i < 100000; ++i) w.instanceDump(kObj + i, kClassB, 16);
  HeapDumpWriter tail;
  tail.classDump(kClassB, 0, 16, nullptr, 0, nullptr, 0);
  w.append(tail);
  ASSERT_TRUE(w.ok());
  size_t len = 0;
  char* buf = w.release(&len);
  EXPECT_EQ(w.size(), 0u);
  dumptest::DumpSummary s;
  ASSERT_TRUE(dumptest::parseDump(buf, buf + len, shapes, &s)) << s.error;
  EXPECT_EQ(s.instances, 100000u);
  EXPECT_EQ(s.instanceBytes, 1600000u);
  // The class record appended last from `tail` must still parse after all the instance records.
  EXPECT_EQ(s.classes, 1u);
  std::free(buf);
}

}  // namespace
