/*
 * Tests IdHandleTable, which gives each nonzero wide key a 32-bit handle, counting up from a base
 * by a fixed stride. The cases check that handles are stable and resolve back to their key, that
 * values the table never issued resolve to 0, that the table grows and stops at its limit, and
 * that threads racing on the same keys agree on one handle each. The last case checks the
 * class-handle range helpers against method handles and small ints.
 */
#include "platform/id_handles.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using orvplatform::IdHandleTable;

namespace {

TEST(IdHandleTable, HandlesAreStableDistinctAndResolveBack) {
  IdHandleTable t(orvplatform::kMethodHandleBase, 8, orvplatform::kMethodHandleLimit);
  // 64-bit keys that share their low 32 bits must still get distinct handles.
  const uintptr_t a = 0x00007f35a0018f00ULL, b = 0x00007f36a0018f00ULL, c = 0x1000;
  uint32_t ha = t.intern(a), hb = t.intern(b), hc = t.intern(c);
  // Handles are issued in intern order: base, then base + 8, then base + 16.
  EXPECT_EQ(ha, 0x80000000u);
  EXPECT_EQ(hb, 0x80000008u);
  EXPECT_EQ(hc, 0x80000010u);
  // Interning a known key returns its old handle and adds no entry, so size stays 3.
  EXPECT_EQ(t.intern(a), ha);
  EXPECT_EQ(t.lookup(b), hb);
  EXPECT_EQ(t.resolve(ha), a);
  EXPECT_EQ(t.resolve(hb), b);
  EXPECT_EQ(t.resolve(hc), c);
  EXPECT_EQ(t.size(), 3u);
}

TEST(IdHandleTable, RejectsWhatIsNotOneOfItsHandles) {
  IdHandleTable t(orvplatform::kMethodHandleBase, 8, orvplatform::kMethodHandleLimit);
  uint32_t h = t.intern(0x5000);
  struct Case {
    uint32_t value;
    const char* why;
  } cases[] = {
      {0, "zero"},
      {12345, "a Java-side positive int id"},
      {h + 4, "misaligned"},
      {h + 8, "not handed out yet"},
      {0x40000000u, "a class handle"},
  };
  // resolve returns 0 for any value that is not an issued handle: 0, small ints, values off the
  // stride, the next handle not yet issued, and values in the class range.
  for (const Case& k : cases) EXPECT_EQ(t.resolve(k.value), 0u) << k.why;
  // Key 0 never gets a handle, and lookup of an unknown key returns 0 without interning it.
  EXPECT_EQ(t.intern(0), 0u);
  EXPECT_EQ(t.lookup(0x6000), 0u);
}

TEST(IdHandleTable, GrowsWellPastItsFirstCapacity) {
  IdHandleTable t(orvplatform::kClassHandleBase, 8, orvplatform::kClassHandleLimit);
  std::vector<uint32_t> hs;
  for (uintptr_t k = 1; k <= 20000; ++k) hs.push_back(t.intern(k * 0x10000));
  for (uintptr_t k = 1; k <= 20000; ++k) {
    ASSERT_EQ(t.lookup(k * 0x10000), hs[k - 1]);
    ASSERT_EQ(t.resolve(hs[k - 1]), k * 0x10000);
  }
}

TEST(IdHandleTable, StopsAtItsLimitWithoutReusingHandles) {
  // A limit of 3 allows three handles; the fourth key gets 0.
  IdHandleTable t(0x1000, 8, 3);
  EXPECT_NE(t.intern(1), 0u);
  EXPECT_NE(t.intern(2), 0u);
  EXPECT_NE(t.intern(3), 0u);
  EXPECT_EQ(t.intern(4), 0u);
  // The first key got the base itself, 0x1000.
  EXPECT_EQ(t.intern(1), 0x1000u);  // known keys still answer
}

TEST(IdHandleTable, ConcurrentInternAgreesOnOneHandlePerKey) {
  IdHandleTable t(orvplatform::kMethodHandleBase, 8, orvplatform::kMethodHandleLimit);
  constexpr int kThreads = 4, kKeys = 5000;
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kKeys));
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < kKeys; ++k) {
        // Even threads walk the keys upward and odd threads downward, so the threads meet on the
        // same keys from both ends.
        int key = (i % 2 == 0) ? k : kKeys - 1 - k;
        seen[i][key] = t.intern(static_cast<uintptr_t>(key + 1) << 20);
      }
    });
  }
  for (auto& th : ts) th.join();
  std::set<uint32_t> distinct;
  for (int k = 0; k < kKeys; ++k) {
    // Every thread must have received the same handle for each key.
    for (int i = 1; i < kThreads; ++i) ASSERT_EQ(seen[i][k], seen[0][k]);
    distinct.insert(seen[0][k]);
    ASSERT_EQ(t.resolve(seen[0][k]), static_cast<uintptr_t>(k + 1) << 20);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kKeys));
  // One entry per key means no race created a second handle.
  EXPECT_EQ(t.size(), static_cast<size_t>(kKeys));
}

TEST(ClassHandles, RangeIsDisjointFromMethodHandlesAndSmallInts) {
  EXPECT_TRUE(orvplatform::isClassHandle(0x40000000u));
  EXPECT_TRUE(orvplatform::isClassHandle(0x40000008u));
  // Class handles lie on the 8-byte stride from 0x40000000, so 0x40000004 is rejected.
  EXPECT_FALSE(orvplatform::isClassHandle(0x40000004u));
  EXPECT_FALSE(orvplatform::isClassHandle(0x80000000u));
  EXPECT_FALSE(orvplatform::isClassHandle(4096));
  EXPECT_FALSE(orvplatform::isClassHandle(uint64_t{1} << 32));
  // Index 77 must survive the round trip through a class handle.
  EXPECT_EQ(orvplatform::classIndexFromHandle(orvplatform::classHandleFromIndex(77)), 77u);
}

}  // namespace
