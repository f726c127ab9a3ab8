// Heap snapshot: dumps built by hand, read through the profiler-interface double
// (class data by class-load requests) or with class data supplied directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/heap_dump.h"
#include "tests/diag/dump_builder.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

using heapdumptest::cid;
using heapdumptest::DumpBuilder;
using heapdumptest::heapDispatcher;

namespace {

// Builds the class data the profiler double answers a class-load request with: the name, the
// interface count and one static field per signature, named f0, f1 and so on in order.
FakeJvmpi::ScriptedClass scripted(const char* name, jint interfaces, std::vector<const char*> staticSigs = {}) {
  FakeJvmpi::ScriptedClass c;
  c.name = name;
  c.numInterfaces = interfaces;
  int i = 0;
  for (const char* s : staticSigs) c.statics.push_back({"f" + std::to_string(i++), s});
  return c;
}

// Installs the profiler-interface double with heapDispatcher as its event handler. Requested heap
// dumps therefore reach processHeapDump, and class loads on the dumping thread reach
// captureClassLoad. TearDown removes the double.
class HeapSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeJvmpi::install()->NotifyEvent = heapDispatcher; }
  void TearDown() override { FakeJvmpi::uninstall(); }

  static std::string snapshot() {
    char* summary = nullptr;
    EXPECT_EQ(takeHeapSnapshot(&summary), 0);
    std::string s = summary != nullptr ? summary : "<none>";
    std::free(summary);
    return s;
  }
};

// The two array rows that end every summary. With no arrays in the dump, both have zero size,
// count and shares.
const char kZeroArrays[] = "primitive[],0,0.0,0,0.0\nobject[],0,0.0,0,0.0\n";

TEST_F(HeapSnapshotTest, ThreeInstancesOfOneClass) {
  FakeJvmpi::scriptClass(cid(0x100), scripted("com/acme/Foo", 0));
  DumpBuilder d;
  d.instance(0x1001, 0x100, 16).instance(0x1002, 0x100, 16).instance(0x1003, 0x100, 16);
  FakeJvmpi::scriptHeapDump(d.bytes);
  // The first line is total bytes and total objects: three 16-byte instances give 48 bytes and 3
  // objects, all of them in the one row.
  EXPECT_EQ(snapshot(), std::string("48,3\ncom/acme/Foo,48,100.0,3,100.0\n") + kZeroArrays);
}

TEST_F(HeapSnapshotTest, EmptyDumpGivesZeroSharesNotDivisionByZero) {
  FakeJvmpi::scriptHeapDump({});
  EXPECT_EQ(snapshot(), std::string("0,0\n") + kZeroArrays);
}

TEST_F(HeapSnapshotTest, MixedDumpCountsEveryRecordKindAndSortsBySize) {
  // Two loaders' classes of the same name share one row; class records with
  // interfaces, constant-pool entries and statics of every type are skipped exactly.
  FakeJvmpi::scriptClass(cid(0x100), scripted("com/acme/Order", 1, {"I", "J", "Ljava/lang/Object;"}));
  FakeJvmpi::scriptClass(cid(0x200), scripted("com/acme/Order", 0));
  FakeJvmpi::scriptClass(cid(0x300), scripted("com/acme/Line", 2, {"Z", "C", "S", "B", "F", "D", "[I"}));
  // The id width, 4 or 8 bytes depending on the platform, sizes static object fields and
  // object-array elements.
  const size_t ptr = sizeof(jobjectID);
  DumpBuilder d;
  d.allRoots(0x5000);
  d.classDump(0x100, 1, 2, {4, 8, ptr});
  // The Order row collects 3 × 24 = 72 bytes from two class ids that share one name.
  d.instance(0x1001, 0x100, 24).instance(0x1002, 0x100, 24).instance(0x1003, 0x200, 24);
  d.classDump(0x200, 0, 0, {});
  d.u1(0x99);  // an unknown tag byte stands alone
  d.classDump(0x300, 2, 0, {1, 2, 2, 1, 4, 8, ptr});
  for (uintptr_t i = 0; i < 5; ++i) d.instance(0x2001 + i, 0x300, 16);
  d.objectArray(0x3001, 3, 0x100);
  d.primitiveArray(0x3002, 10, JVMPI_LONG, 8);  // a long[10]: 80 bytes
  d.primitiveArray(0x3003, 5, JVMPI_CHAR, 2);
  FakeJvmpi::scriptHeapDump(d.bytes);

  std::string objArray = std::to_string(3 * ptr);
  // 72 for Order, 5 × 16 = 80 for Line, 80 + 5 × 2 = 90 for the two primitive arrays, plus three
  // ids for the object array. With 8-byte ids that is 266 bytes over 3 + 5 + 2 + 1 = 11 objects.
  std::string total = std::to_string(72 + 80 + 90 + 3 * ptr);
  std::string got = snapshot();
  // The full text is only checked with 8-byte ids, where 72/266 gives 27.1 % and 3/11 gives 27.3
  // %. The class rows rise by size (72, 80), and the two array rows follow in fixed order.
  if (ptr == 8) {
    EXPECT_EQ(got,
              "266,11\n"
              "com/acme/Order,72,27.1,3,27.3\n"
              "com/acme/Line,80,30.1,5,45.5\n"
              "primitive[],90,33.8,2,18.2\n"
              "object[],24,9.0,1,9.1\n");
  }
  // On every platform the first line must still give the total size and the object count.
  EXPECT_EQ(got.substr(0, got.find('\n')), total + ",11");
  // One class-load request per class, one heap-dump request.
  EXPECT_EQ(FakeJvmpi::callCount("RequestEvent"), 4);
}

TEST_F(HeapSnapshotTest, ClassWithoutAnsweredLoadIsNeverCountedUnderAnotherName) {
  // 0x200 gets no event at all; 0x300's request is answered with another class's
  // data. Neither may reuse the record of the class asked for before.
  FakeJvmpi::scriptClass(cid(0x100), scripted("com/acme/Known", 0));
  // The hook returns true when it has handled a request itself. Returning false lets the double
  // answer as scripted.
  FakeJvmpi::onRequest([](jint type, void* arg) {
    if (type != JVMPI_EVENT_CLASS_LOAD) return false;
    if (arg == cid(0x200)) return true;  // "success" without delivering anything
    if (arg == cid(0x300)) {
      JVMPI_Event ev;
      std::memset(&ev, 0, sizeof ev);
      ev.event_type = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;
      ev.u.class_load.class_name = "com/acme/Impostor";
      ev.u.class_load.class_id = cid(0x100);
      FakeJvmpi::deliver(&ev);
      return true;
    }
    return false;
  });
  DumpBuilder d;
  d.instance(1, 0x100, 8).instance(2, 0x200, 8).instance(3, 0x300, 8).instance(4, 0x100, 8);
  FakeJvmpi::scriptHeapDump(d.bytes);
  // Only the two 0x100 instances are listed (16 bytes, 2 objects). The totals still count all four
  // (32 bytes), so the row holds 50 % of each.
  EXPECT_EQ(snapshot(), std::string("32,4\ncom/acme/Known,16,50.0,2,50.0\n") + kZeroArrays);
}

TEST_F(HeapSnapshotTest, WithoutProfilerInterfaceNothingIsProduced) {
  FakeJvmpi::uninstall();
  // Pre-set to a non-null value, so the check proves that the call wrote null and did not simply
  // leave the pointer alone.
  char* summary = reinterpret_cast<char*>(1);
  EXPECT_EQ(takeHeapSnapshot(&summary), 0);
  EXPECT_EQ(summary, nullptr);
}

TEST_F(HeapSnapshotTest, ConcurrentCallersAreSerialised) {
  FakeJvmpi::scriptClass(cid(0x100), scripted("com/acme/Foo", 0));
  DumpBuilder d;
  d.instance(1, 0x100, 16).instance(2, 0x100, 16);
  FakeJvmpi::scriptHeapDump(d.bytes);
  // Static so that the captureless hook lambda can reach them.
  static std::atomic<int> inFlight{0};
  static std::atomic<int> overlaps{0};
  FakeJvmpi::onRequest([](jint type, void*) {
    if (type == JVMPI_EVENT_HEAP_DUMP) {
      // Any heap-dump request that begins while another is inside its 20 ms sleep counts as an
      // overlap.
      if (inFlight.fetch_add(1) != 0) overlaps++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inFlight--;
    }
    return false;  // then deliver as scripted
  });
  // Four threads each take a snapshot. Every result must equal what a single caller gets.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      char* s = nullptr;
      takeHeapSnapshot(&s);
      results[i] = s != nullptr ? s : "<none>";
      std::free(s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (const auto& r : results) EXPECT_EQ(r, std::string("32,2\ncom/acme/Foo,32,100.0,2,100.0\n") + kZeroArrays);
}

// --- the reader alone, with class data supplied directly --------------------------

struct ClassInfo {
  std::string name;
  int interfaces;
  // One JVMPI type code per static field. The number of codes is the static-field count the source
  // reports.
  std::vector<unsigned char> statics;
};

// Fills rec from the map for a known class id and returns false for any other id. static_types is
// one byte longer than the field count, so a class with no statics still gets an array.
HeapSnapshot::ClassDataSource sourceOf(const std::map<uintptr_t, ClassInfo>& classes) {
  return [classes](jobjectID id, ClassLoadRecord& rec) {
    auto it = classes.find(reinterpret_cast<uintptr_t>(id));
    if (it == classes.end()) return false;
    std::snprintf(rec.class_name, sizeof rec.class_name, "%s", it->second.name.c_str());
    rec.num_interfaces = it->second.interfaces;
    rec.num_static_fields = static_cast<int>(it->second.statics.size());
    rec.static_types = new unsigned char[it->second.statics.size() + 1];
    if (!it->second.statics.empty()) std::memcpy(rec.static_types, it->second.statics.data(), it->second.statics.size());
    rec.class_id = id;
    return true;
  };
}

// Reads exactly the given bytes from a heap block of that very size, so that any
// read past the end is caught by the address sanitizer.
bool readExact(HeapSnapshot& s, const std::vector<unsigned char>& bytes, size_t len) {
  // A zero-length read still needs a valid pointer, so one byte is allocated while the end pointer
  // equals the start.
  std::unique_ptr<char[]> buf(new char[len == 0 ? 1 : len]);
  if (len > 0) std::memcpy(buf.get(), bytes.data(), len);
  return s.read(buf.get(), buf.get() + len);
}

// Reads every prefix of one dump. Prefixes ending on a record boundary must read whole. Cuts
// inside a record must stop with "past the end", and must never count more objects than the whole
// dump.
TEST(HeapReader, EveryTruncationStopsAtTheLastWholeRecordWithoutReadingPastTheEnd) {
  std::map<uintptr_t, ClassInfo> classes{{0x100, {"A", 1, {JVMPI_INT, JVMPI_CLASS}}}};
  DumpBuilder d;
  std::vector<size_t> marks{0};
  d.allRoots(7);
  marks.push_back(d.bytes.size());  // the roots are one block of whole records here
  d.classDump(0x100, 1, 1, {4, sizeof(jobjectID)});
  marks.push_back(d.bytes.size());
  d.instance(1, 0x100, 12);
  marks.push_back(d.bytes.size());
  d.objectArray(2, 2, 0x100);
  marks.push_back(d.bytes.size());
  d.primitiveArray(3, 3, JVMPI_INT, 4);
  marks.push_back(d.bytes.size());
  HeapSnapshot s(sourceOf(classes));
  ASSERT_TRUE(readExact(s, d.bytes, d.bytes.size()));
  const HeapCounters full = s.counters();
  EXPECT_EQ(full.TotalObjectCount, 3u);
  // 12 bytes for the instance, two ids for the object array, and 3 × 4 = 12 bytes for the int
  // array.
  EXPECT_EQ(full.TotalObjectSize, 12u + 2 * sizeof(jobjectID) + 12u);
  for (size_t len = 0; len < d.bytes.size(); ++len) {
    bool whole = readExact(s, d.bytes, len);
    bool atMark = false;
    for (size_t m : marks) atMark = atMark || m == len;
    if (atMark) {
      EXPECT_TRUE(whole) << len;
    } else if (len > marks[1]) {  // inside the roots block a cut can fall on a record boundary
      EXPECT_FALSE(whole) << len;
      EXPECT_NE(s.stopReason().find("past the end"), std::string::npos) << len;
    }
    EXPECT_LE(s.counters().TotalObjectCount, full.TotalObjectCount);
  }
}

TEST(HeapReader, GarbageNeverReadsPastTheEnd) {
  // Only class id 0 has data, so random records that name any other class end the reading early.
  std::map<uintptr_t, ClassInfo> classes{{0, {"Zero", 3, {JVMPI_LONG}}}};
  HeapSnapshot s(sourceOf(classes));
  uint32_t x = 12345;
  for (int round = 0; round < 300; ++round) {
    // Buffer lengths cycle from 0 to 96 bytes.
    std::vector<unsigned char> bytes(static_cast<size_t>(round % 97));
    for (auto& b : bytes) {
      // A linear congruential generator with a fixed seed, so every run feeds the reader the same
      // bytes.
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
      if (b % 5 == 0) b = static_cast<unsigned char>(0x20 + b % 4);  // plenty of real tags
    }
    // The result is ignored. The test passes when the address sanitizer sees no read outside the
    // buffer.
    readExact(s, bytes, bytes.size());
  }
}

TEST(HeapReader, ClassRecordWithoutClassDataEndsTheReading) {
  std::map<uintptr_t, ClassInfo> classes{{0x100, {"A", 0, {}}}};
  DumpBuilder d;
  d.instance(1, 0x100, 8).instance(2, 0x300, 8);  // 0x300: counted, not listed
  d.classDump(0x300, 0, 0, {});
  d.instance(3, 0x100, 8);  // after the stop: not counted
  HeapSnapshot s(sourceOf(classes));
  EXPECT_FALSE(readExact(s, d.bytes, d.bytes.size()));
  EXPECT_NE(s.stopReason().find("class data missing"), std::string::npos);
  // Both instances before the class record are counted. The one after it is not.
  EXPECT_EQ(s.counters().InstanceCount, 2u);
  ASSERT_EQ(s.classCount(), 1);
  EXPECT_EQ(s.entry(0).count, 1u);
  char* text = s.createClassSummaryString();
  ASSERT_NE(text, nullptr);
  // A's single 8-byte instance out of 16 counted bytes and 2 objects gives 50 % of each.
  EXPECT_EQ(std::string(text), std::string("16,2\nA,8,50.0,1,50.0\n") + kZeroArrays);
  std::free(text);
}

TEST(HeapReader, PrimitiveArrayOfUnknownTypeEndsTheReading) {
  for (unsigned type : {0u, 2u, 3u, 12u, 255u}) {
    DumpBuilder d;
    d.primitiveArray(1, 2, JVMPI_BYTE, 1);
    // Sixty-four zero bytes follow the bad record, so the reader cannot run out of input before it
    // rejects the type.
    d.u1(JVMPI_GC_PRIM_ARRAY_DUMP).id(2).u4(4).u1(type).zeros(64);
    d.primitiveArray(3, 2, JVMPI_BYTE, 1);
    HeapSnapshot s(sourceOf({}));
    // Each of these codes must be rejected as an unknown element type, so only the first byte
    // array is counted.
    EXPECT_FALSE(readExact(s, d.bytes, d.bytes.size())) << type;
    EXPECT_NE(s.stopReason().find("unknown element type"), std::string::npos) << type;
    EXPECT_EQ(s.counters().PrimitiveArrayCount, 1u) << type;
  }
}

TEST(HeapReader, PrimitiveArraySizesByElementType) {
  const struct {
    unsigned type;
    uint64_t bytes;  // for 10 elements
  } cases[] = {{JVMPI_BOOLEAN, 10}, {JVMPI_BYTE, 10},   {JVMPI_CHAR, 20}, {JVMPI_SHORT, 20},
               {JVMPI_FLOAT, 40},   {JVMPI_INT, 40},    {JVMPI_DOUBLE, 80}, {JVMPI_LONG, 80}};
  for (const auto& c : cases) {
    DumpBuilder d;
    // The element size is the expected byte total divided by the 10 elements.
    d.primitiveArray(1, 10, c.type, c.bytes / 10);
    HeapSnapshot s(sourceOf({}));
    EXPECT_TRUE(readExact(s, d.bytes, d.bytes.size())) << c.type;
    EXPECT_EQ(s.counters().PrimitiveArraySize, c.bytes) << c.type;
  }
}

TEST(HeapReader, ClassTableHoldsAtMostItsCapacityButTotalsCountEverything) {
  std::map<uintptr_t, ClassInfo> classes;
  DumpBuilder d;
  // One class more than the table holds, each with one 4-byte instance.
  for (uintptr_t i = 1; i <= kClassTableCapacity + 1; ++i) {
    classes[i] = ClassInfo{"C" + std::to_string(i), 0, {}};
    d.instance(0x100000 + i, i, 4);
  }
  HeapSnapshot s(sourceOf(classes));
  EXPECT_TRUE(readExact(s, d.bytes, d.bytes.size()));
  EXPECT_EQ(s.classCount(), kClassTableCapacity);
  // The class that did not fit has no row, yet its instance still appears in the totals.
  EXPECT_EQ(s.findClassEntryByName(("C" + std::to_string(kClassTableCapacity + 1)).c_str()), -1);
  EXPECT_EQ(s.counters().InstanceCount, static_cast<uint64_t>(kClassTableCapacity + 1));
}

TEST(HeapReader, SortIsAscendingBySize) {
  std::map<uintptr_t, ClassInfo> classes{{1, {"Big", 0, {}}}, {2, {"Small", 0, {}}}, {3, {"Mid", 0, {}}}};
  DumpBuilder d;
  // Big has 300 bytes, Small 1 and Mid 2 × 40 = 80, for a total of 381.
  d.instance(10, 1, 300).instance(11, 2, 1).instance(12, 3, 40).instance(13, 3, 40);
  HeapSnapshot s(sourceOf(classes));
  ASSERT_TRUE(readExact(s, d.bytes, d.bytes.size()));
  s.sortClassTable();
  ASSERT_EQ(s.classCount(), 3);
  EXPECT_STREQ(s.entry(0).className, "Small");
  EXPECT_STREQ(s.entry(1).className, "Mid");
  EXPECT_STREQ(s.entry(2).className, "Big");
  EXPECT_EQ(s.getTotalSize(), 381u);
  // After sorting, Mid sits at index 1, and a lookup by id finds it there.
  EXPECT_EQ(s.findClassEntry(cid(3)), 1);
}

// Each expected value is the heap limit times 1.6, rounded down. For example, 512 MiB is 536870912
// × 1.6 = 858993459.2, giving 858993459. Without a usable -Xmx the limit is 134217728 bytes, and
// 134217728 × 1.6 = 214748364.8 gives 214748364.
TEST(HeapEnvironment, TestSizeIsOnePointSixTimesTheMaximumHeap) {
  const struct {
    std::vector<const char*> args;
    uint64_t bytes;
  } cases[] = {
      {{"java", "-Xmx512m", "Main"}, 858993459ull},
      {{"java", "Main"}, 214748364ull},
      {{"java", "-Xmx0"}, 214748364ull},
      {{"java", "-Xmx"}, 214748364ull},
      {{"java", "-Xmx4g"}, 6871947673ull},
      {{"java", "-Xmx4G"}, 6871947673ull},
      {{"java", "-Xmx2048k"}, 3355443ull},
      {{"java", "-Xmx1T"}, 1759218604441ull},
      {{"java", "-Xmx268435456"}, 429496729ull},  // no unit: bytes, as the JVM reads it
      {{"java", "-Xmx64m", "-Xmx1g"}, 1717986918ull},  // the last one wins
      {{"java", "-Xmx99999999999999999999999t"}, UINT64_MAX},
      {{"java", "-Xmx20000000t"}, UINT64_MAX},
  };
  // Limits whose product exceeds 64 bits saturate at UINT64_MAX instead of wrapping. For example,
  // 20000000 × 2^40 is larger than 2^64.
  for (const auto& c : cases) {
    // heapTestBytes takes an argv-style array, so the const strings are cast to char* const*.
    EXPECT_EQ(heapTestBytes(static_cast<int>(c.args.size()), const_cast<char* const*>(c.args.data())), c.bytes)
        << c.args.back();
  }
  // No arguments at all give the same default as a missing -Xmx.
  EXPECT_EQ(heapTestBytes(0, nullptr), 214748364ull);
}

// testHeapEnvironment must return 0 when the default test heap is checked on this machine.
TEST(HeapEnvironment, DefaultHeapCanBeAfforded) { EXPECT_EQ(testHeapEnvironment(), 0); }

}  // namespace
