// OrvList, OrvHashTable and the small utilities behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/orv_hash_table.h"
#include "base/orv_list.h"
#include "base/utils.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

// Distinct fake element pointers; the containers never dereference them.
void* fake(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

// Drains the list's iterator into a vector in iteration order; iterator() hands back a heap object
// that this function deletes.
template <typename T>
std::vector<T> contents(OrvList<T>& list) {
  std::vector<T> out;
  OrvListIter<T>* it = list.iterator();
  while (it->hasNext()) out.push_back(it->next());
  delete it;
  return out;
}

// ---------------------------------------------------------------------------
// Utilities

TEST(UtilsTest, BucketCountIsTheNextBiggerPrime) {
  // The result is the smallest table prime strictly above the capacity (64 gives 67, 67 gives 71).
  // Once the capacity reaches the table's last prime, 1259, it comes back unchanged (1259 and
  // 2000). Zero, one and negatives give 2.
  struct Case {
    int capacity, expected;
  } cases[] = {{64, 67}, {67, 71}, {21, 23}, {11, 13}, {0, 2}, {1, 2}, {2, 3},
               {1249, 1259}, {1258, 1259}, {1259, 1259}, {2000, 2000}, {-7, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::getNextBiggerPrimeNumber(c.capacity), c.expected) << "capacity " << c.capacity;
  }
}

// The table must run from 2 to 1259 in strictly increasing order; each entry is checked for
// primality by trial division up to its square root.
TEST(UtilsTest, PrimeTableHoldsTheFirst205Primes) {
  EXPECT_EQ(Utils::listOfPrimes_[0], 2);
  EXPECT_EQ(Utils::listOfPrimes_[204], 1259);
  for (int i = 0; i < Utils::kNumPrimes; ++i) {
    int p = Utils::listOfPrimes_[i];
    if (i > 0) {
      EXPECT_LT(Utils::listOfPrimes_[i - 1], p);
    }
    for (int d = 2; d * d <= p; ++d) EXPECT_NE(p % d, 0) << p << " is not prime";
  }
}

// The copy is released with delete[], so cstrdup must allocate with new[]; a null input gives
// null, not an empty copy.
TEST(UtilsTest, CstrdupMakesAnOwnedCopyAndKeepsNull) {
  EXPECT_EQ(Utils::cstrdup(nullptr), nullptr);
  const char* text = "probe";
  char* copy = Utils::cstrdup(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  delete[] copy;
}

// A null string still yields a fresh new[] buffer holding "", which the caller owns.
TEST(UtilsTest, JavaStringOfNullIsANewEmptyString) {
  char* s = Utils::java2c_string(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  delete[] s;
}

// The index is (id >> 3) % size. 0x7f35 in the upper half makes the two ids differ only above bit
// 31, so a 32-bit truncation would send both to one chain. A size of 0 gives index 0. The
// one-argument form uses the global size, which is restored afterwards so later tests see the
// original value.
TEST(UtilsTest, MethodHashIndexUsesThePointersFullWidth) {
  // Two ids with the same low 32 bits land in different chains of a 67-chain table.
  uintptr_t low = 0x1000;
  uintptr_t high = (static_cast<uintptr_t>(0x7f35) << 32) | low;
  EXPECT_EQ(getMethHashIndex(low, 67), (low >> 3) % 67);
  EXPECT_EQ(getMethHashIndex(high, 67), (high >> 3) % 67);
  EXPECT_NE(getMethHashIndex(low, 67), getMethHashIndex(high, 67));
  EXPECT_EQ(getMethHashIndex(high, 0), 0u);
  unsigned saved = Utils::getMethodHashSize();
  Utils::setMethodHashSize(67);
  EXPECT_EQ(getMethHashIndex(high), getMethHashIndex(high, 67));
  Utils::setMethodHashSize(saved);
}

// ---------------------------------------------------------------------------
// OrvList

TEST(OrvListTest, NullElementIsRefusedAndEmptyPopGivesNull) {
  // Constructed with false; as LockingIsOnlyThereWhenAskedFor shows, such a list does no locking.
  OrvList<void*> list(false);
  EXPECT_FALSE(list.append(nullptr));
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_FALSE(list.remove(fake(1)));
  EXPECT_FALSE(list.remove(nullptr));
}

// Pop takes from the head in append order; after the last pop, a stale tail would make the next
// append disappear from iteration.
TEST(OrvListTest, PopIsFifoAndTheLastPopEmptiesHeadAndTail) {
  OrvList<void*> list(true);
  for (uintptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(list.append(fake(i)));
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(list.pop(), fake(1));
  EXPECT_EQ(list.pop(), fake(2));
  EXPECT_EQ(list.pop(), fake(3));
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.pop(), nullptr);
  // Head and tail were both reset: a new element is the only one.
  list.append(fake(4));
  EXPECT_EQ(contents(list), std::vector<void*>{fake(4)});
}

// Appending 9 after each removal checks that the tail pointer was updated. Removing the tail must
// move tail to 2, or 9 would be linked after the freed node.
TEST(OrvListTest, RemoveKeepsHeadTailAndSizeRight) {
  struct Case {
    const char* name;
    uintptr_t removed;
    std::vector<uintptr_t> expectedAfterAppend;  // after removing, append 9
  } cases[] = {
      {"head", 1, {2, 3, 9}},
      {"middle", 2, {1, 3, 9}},
      {"tail", 3, {1, 2, 9}},  // the append links after the new tail
  };
  for (const Case& c : cases) {
    OrvList<void*> list(false);
    for (uintptr_t i = 1; i <= 3; ++i) list.append(fake(i));
    EXPECT_TRUE(list.remove(fake(c.removed))) << c.name;
    EXPECT_EQ(list.size(), 2) << c.name;
    list.append(fake(9));
    std::vector<void*> expected;
    for (uintptr_t v : c.expectedAfterAppend) expected.push_back(fake(v));
    EXPECT_EQ(contents(list), expected) << c.name;
  }
  // Removing the only node must clear both head and tail.
  OrvList<void*> single(false);
  single.append(fake(1));
  EXPECT_TRUE(single.remove(fake(1)));
  EXPECT_EQ(single.pop(), nullptr);
  single.append(fake(2));
  EXPECT_EQ(contents(single), std::vector<void*>{fake(2)});
}

// The second constructor argument switches to text comparison. The two arrays hold equal text at
// different addresses, so only the text-mode list removes by sameText.
TEST(OrvListTest, StringModeComparesTextPointerModeComparesIdentity) {
  char a[] = "alpha";
  char sameText[] = "alpha";
  OrvList<char*> byText(false, true);
  byText.append(a);
  EXPECT_TRUE(byText.remove(sameText));
  EXPECT_EQ(byText.size(), 0);

  OrvList<char*> byPointer(false);
  byPointer.append(a);
  EXPECT_FALSE(byPointer.remove(sameText));
  EXPECT_TRUE(byPointer.remove(a));
}

// An empty source, a null source and the target itself each leave the target untouched.
TEST(OrvListTest, PrependAllMovesTheWholeChainInFront) {
  {  // from an empty list: nothing changes
    OrvList<void*> target(true), source(true);
    target.append(fake(1));
    target.prependAll(&source);
    target.prependAll(nullptr);
    target.prependAll(&target);
    EXPECT_EQ(contents(target), std::vector<void*>{fake(1)});
    EXPECT_EQ(target.size(), 1);
  }
  {  // into an empty list: the target's tail becomes the source's tail
    // The source ends up empty. The target's tail must become the source's last node, or the
    // append of 3 would be lost.
    OrvList<void*> target(true), source(true);
    source.append(fake(1));
    source.append(fake(2));
    target.prependAll(&source);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.pop(), nullptr);
    target.append(fake(3));
    EXPECT_EQ(contents(target), (std::vector<void*>{fake(1), fake(2), fake(3)}));
    EXPECT_EQ(target.size(), 3);
  }
  {  // both non-empty
    OrvList<void*> target(false), source(false);
    target.append(fake(3));
    source.append(fake(1));
    source.append(fake(2));
    target.prependAll(&source);
    EXPECT_EQ(contents(target), (std::vector<void*>{fake(1), fake(2), fake(3)}));
    EXPECT_EQ(target.size(), 3);
    // prependAll must reset the source's head and tail, not just its count.
    source.append(fake(7));  // the emptied source is usable again
    EXPECT_EQ(contents(source), std::vector<void*>{fake(7)});
  }
}

// clear must reset head, tail and count together, so the list works again after 100 nodes are
// freed.
TEST(OrvListTest, ClearFreesNodesAndLeavesAUsableList) {
  OrvList<void*> list(true);
  for (uintptr_t i = 1; i <= 100; ++i) list.append(fake(i));
  list.clear();
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.pop(), nullptr);
  list.append(fake(5));
  EXPECT_EQ(list.pop(), fake(5));
}

// Without locking, every lock call reports false; with locking, preInitLocks and both lock calls
// report true.
TEST(OrvListTest, LockingIsOnlyThereWhenAskedFor) {
  OrvList<void*> unlocked(false);
  EXPECT_FALSE(unlocked.enterLock());
  EXPECT_FALSE(unlocked.exitLock());
  EXPECT_FALSE(unlocked.preInitLocks());
  OrvList<void*> locked(true);
  EXPECT_TRUE(locked.preInitLocks());
  EXPECT_TRUE(locked.enterLock());
  EXPECT_TRUE(locked.exitLock());
}

// Producers append while a consumer pops; nothing is lost or duplicated, with
// the raw-monitor lock and with the mutex fallback.
class OrvListConcurrencyTest : public ::testing::TestWithParam<bool> {
 protected:
  // true installs the fake JVMPI so the list locks with a raw monitor; false leaves none
  // installed, which exercises the mutex fallback. TearDown uninstalls in both cases.
  void SetUp() override {
    if (GetParam()) FakeJvmpi::install();
  }
  void TearDown() override { FakeJvmpi::uninstall(); }
};

// Four producers each append 5000 distinct ids while one consumer pops, yielding on null, until it
// holds all 20000. Every id must then have been seen exactly once and the list must be empty.
TEST_P(OrvListConcurrencyTest, ConcurrentAppendAndPopLoseNothing) {
  OrvList<void*> queue(true);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<int> producersLeft{kProducers};
  // Sized 20001 so an id indexes its own slot directly; slot 0 is never used.
  std::vector<int> seen(kProducers * kPerProducer + 1, 0);
  std::thread consumer([&] {
    int got = 0;
    while (got < kProducers * kPerProducer) {
      void* e = queue.pop();
      if (e == nullptr) {
        std::this_thread::yield();
        continue;
      }
      // fake(n) is n * 16, so dividing by 16 recovers the id.
      ++seen[reinterpret_cast<uintptr_t>(e) / 16];
      ++got;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p appends ids 1 + p*5000 through (p+1)*5000; the ranges are disjoint, so any
      // duplicate shows up as a count of 2.
      for (int i = 0; i < kPerProducer; ++i) queue.append(fake(1 + p * kPerProducer + i));
      --producersLeft;
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(queue.size(), 0);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "element " << i;
}

// Single-element batches are prepended 2000 times while another thread appends 2000 ids from
// 100000 up. Both the size counter and the walked chain length must reach 4000, so no link or
// count is lost when head and tail change together.
TEST_P(OrvListConcurrencyTest, PrependAllUnderConcurrentAppendsKeepsEveryElement) {
  OrvList<void*> target(true);
  constexpr int kRounds = 2000;
  std::thread appender([&] {
    for (int i = 0; i < kRounds; ++i) target.append(fake(100000 + i));
  });
  for (int i = 0; i < kRounds; ++i) {
    OrvList<void*> batch(true);
    batch.append(fake(1 + i));
    target.prependAll(&batch);
  }
  appender.join();
  EXPECT_EQ(target.size(), 2 * kRounds);
  EXPECT_EQ(static_cast<int>(contents(target).size()), 2 * kRounds);
}

// Names the two instances after the lock in use.
INSTANTIATE_TEST_SUITE_P(LockKinds, OrvListConcurrencyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("RawMonitor") : std::string("MutexFallback");
                         });

// ---------------------------------------------------------------------------
// OrvHashTable

TEST(OrvHashTableTest, StringKeysCompareByContent) {
  // A capacity of 21 gives 23 buckets; the third argument true makes keys compare by text.
  OrvHashTable<char*, char*> table(21, false, true);
  EXPECT_EQ(table.bucketCount(), 23);
  char key1[] = "a.b";
  char key2[] = "a.b";
  char v1[] = "one";
  char v2[] = "two";
  EXPECT_EQ(table.hash(key1), table.hash(key2));
  EXPECT_TRUE(table.put(key1, v1));
  // A put whose key has equal text still reports true: it swaps the value and keeps the first key
  // pointer, as getKeys shows.
  EXPECT_TRUE(table.put(key2, v2));  // equal text: replaces the value
  EXPECT_EQ(table.size(), 1);
  EXPECT_EQ(table.get(key1), v2);
  char** keys = table.getKeys();
  EXPECT_EQ(keys[0], key1);  // the first key pointer stays
  EXPECT_EQ(keys[1], nullptr);
  delete[] keys;
}

// old is preset to v2 to prove that the first put writes null into it. stored tells whether put
// kept the new key pointer, false on replacement. remove hands back the stored key and value so
// the caller can release them.
TEST(OrvHashTableTest, PutReportsTheReplacedValueAndWhetherTheKeyWasStored) {
  OrvHashTable<char*, char*> table(21, false, true);
  char key1[] = "k";
  char key2[] = "k";
  char v1[] = "1";
  char v2[] = "2";
  char* old = v2;
  bool stored = false;
  EXPECT_TRUE(table.put(key1, v1, &old, &stored));
  EXPECT_EQ(old, nullptr);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(table.put(key2, v2, &old, &stored));
  EXPECT_EQ(old, v1);
  EXPECT_FALSE(stored);
  char* storedKey = nullptr;
  char* storedVal = nullptr;
  EXPECT_TRUE(table.remove(key2, &storedKey, &storedVal));
  EXPECT_EQ(storedKey, key1);
  EXPECT_EQ(storedVal, v2);
}

TEST(OrvHashTableTest, ElfHashMatchesTheReference) {
  OrvHashTable<char*, char*> table(21, false, true);
  // h("abc") = ((('a' << 4) + 'b') << 4) + 'c' = 26499; 26499 mod 23 = 3.
  char abc[] = "abc";
  EXPECT_EQ(table.hash(abc), 3);
  // Bytes of 128 and more count as negative (signed characters): 0xE9 is -23,
  // h = 0xFFFFFFE9, its top nibble folds back in, giving 0x0FFFFF19.
  char high[] = "\xE9";
  EXPECT_EQ(table.hash(high), static_cast<int>(0x0FFFFF19u % 23u));
}

// Every operation treats a null key as absent; put refuses it and the count stays 0.
TEST(OrvHashTableTest, NullKeysAreRefused) {
  OrvHashTable<void*, void*> table(11, false);
  EXPECT_FALSE(table.put(nullptr, fake(1)));
  EXPECT_EQ(table.get(nullptr), nullptr);
  EXPECT_FALSE(table.contains(nullptr));
  EXPECT_FALSE(table.remove(nullptr));
  EXPECT_EQ(table.lookup_bucket(nullptr, 0), nullptr);
  EXPECT_EQ(table.size(), 0);
}

// getKeys and getVals return new[] arrays holding one null terminator after the entries. An empty
// table therefore gives a single null slot, and capacity 64 gives 67 buckets.
TEST(OrvHashTableTest, EmptyTableGivesAOneSlotNullArray) {
  OrvHashTable<void*, void*> table(64, true);
  EXPECT_EQ(table.bucketCount(), 67);
  void** keys = table.getKeys();
  void** vals = table.getVals();
  EXPECT_EQ(keys[0], nullptr);
  EXPECT_EQ(vals[0], nullptr);
  delete[] keys;
  delete[] vals;
}

// low and high share their low 32 bits; both must stay separate entries, and removing one must not
// touch the other.
TEST(OrvHashTableTest, PointerKeysAreComparedAtFullWidth) {
  // Two environment pointers with the same low half must stay two entries.
  OrvHashTable<void*, void*> table(64, true);
  void* low = reinterpret_cast<void*>(static_cast<uintptr_t>(0x18f00));
  void* high = reinterpret_cast<void*>((static_cast<uintptr_t>(0x7f35) << 32) | 0x18f00);
  table.put(low, fake(1));
  table.put(high, fake(2));
  EXPECT_EQ(table.size(), 2);
  EXPECT_EQ(table.get(low), fake(1));
  EXPECT_EQ(table.get(high), fake(2));
  EXPECT_TRUE(table.remove(low));
  EXPECT_FALSE(table.contains(low));
  EXPECT_TRUE(table.contains(high));
}

// Fifty keys in 11 buckets force chains. vals[i] must belong to keys[i]: fake(i) was stored with
// fake(1000 + i), and the key divided by 16 gives i. Slot 50 is the terminator, and clear leaves
// the table usable.
TEST(OrvHashTableTest, KeysAndValuesComeBackAsPairsAndClearEmpties) {
  OrvHashTable<void*, void*> table(11, false);
  for (uintptr_t i = 1; i <= 50; ++i) table.put(fake(i), fake(1000 + i));
  EXPECT_EQ(table.size(), 50);
  void** keys = table.getKeys();
  void** vals = table.getVals();
  std::set<void*> seen;
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(keys[i], nullptr);
    EXPECT_EQ(vals[i], fake(1000 + reinterpret_cast<uintptr_t>(keys[i]) / 16));
    seen.insert(keys[i]);
  }
  EXPECT_EQ(keys[50], nullptr);
  EXPECT_EQ(seen.size(), 50u);
  delete[] keys;
  delete[] vals;
  table.clear();
  EXPECT_EQ(table.size(), 0);
  EXPECT_FALSE(table.contains(fake(1)));
  table.put(fake(1), fake(2));
  EXPECT_EQ(table.size(), 1);
}

// Threads put and remove their own keys (so different buckets) at the same time.
// The entry count must stay exact; it feeds getKeys/getVals array sizes.
TEST(OrvHashTableTest, CountStaysRightUnderConcurrentPutsAndRemoves) {
  // Installed before the table is built and removed only after the inner scope destroys it, so the
  // table's locks live entirely under the fake.
  FakeJvmpi::install();
  {
    OrvHashTable<void*, void*> table(64, true);
    constexpr int kThreads = 4;
    constexpr int kKeys = 4000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // In rounds 0 and 1, each thread removes all of its keys. Round 2 removes only even
        // offsets 0..3998, leaving 2000 odd-offset keys per thread, 8000 in all.
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < kKeys; ++i) table.put(fake(1 + t * kKeys + i), fake(7));
          for (int i = 0; i < kKeys; i += 2) table.remove(fake(1 + t * kKeys + i));
          if (round < 2) {
            for (int i = 1; i < kKeys; i += 2) table.remove(fake(1 + t * kKeys + i));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(table.size(), kThreads * kKeys / 2);
    // Counts keys up to the null terminator; this must agree with size().
    void** keys = table.getKeys();
    int n = 0;
    while (keys[n] != nullptr) ++n;
    EXPECT_EQ(n, kThreads * kKeys / 2);
    delete[] keys;
  }
  FakeJvmpi::uninstall();
}

// getKeys while other threads remove: unfilled slots are null, never garbage, and
// every key handed back is one that was put.
TEST(OrvHashTableTest, GetKeysDuringRemovalsHandsBackOnlyRealKeysOrNull) {
  // Main calls getKeys 50 times while another thread removes all 20000 keys. Each key returned
  // must be a multiple of 16 whose id lies in 1..20000, and the table ends empty.
  OrvHashTable<void*, void*> table(64, true);
  constexpr int kKeys = 20000;
  for (int i = 1; i <= kKeys; ++i) table.put(fake(i), fake(1));
  std::thread remover([&] {
    for (int i = 1; i <= kKeys; ++i) table.remove(fake(i));
  });
  for (int round = 0; round < 50; ++round) {
    void** keys = table.getKeys();
    for (int i = 0; keys[i] != nullptr; ++i) {
      uintptr_t v = reinterpret_cast<uintptr_t>(keys[i]);
      ASSERT_EQ(v % 16, 0u);
      ASSERT_GE(v / 16, 1u);
      ASSERT_LE(v / 16, static_cast<uintptr_t>(kKeys));
    }
    delete[] keys;
  }
  remover.join();
  EXPECT_EQ(table.size(), 0);
}

}  // namespace
