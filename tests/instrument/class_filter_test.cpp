// The class filter: the probe's own classes, the internal include list, and the
// include/exclude lists, including their replacement while other threads filter.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "instrument/class_filter.h"

using namespace orv;

namespace {

class ClassFilterTest : public ::testing::Test {
 protected:
  void TearDown() override { releaseClassFilterLists(); }

  static void setLists(std::vector<const char*> inc, std::vector<const char*> exc) {
    ASSERT_TRUE(setIncludeExcludeLists(inc.data(), inc.size(), exc.data(), exc.size()));
  }
};

struct FilterCase {
  const char* name;
  int expect;
};

void expectAll(const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    EXPECT_EQ(isClassFiltered(c.name), c.expect) << (c.name ? c.name : "(null)");
  }
}

TEST_F(ClassFilterTest, WithoutListsOnlyOwnAndInternalClassesAreSpecial) {
  expectAll({
      {nullptr, 0},
      {"", 0},
      {"com/orvela/", 1},
      {"com/orvela/x", 1},
      {"com/orvela/probe/ProbeController", 1},
      {"com/orvelax", 0},
      {"com/orvela", 0},
      {"java/lang/String", 0},
      {"com/vor/ws/runtime/Server", 2},
      {"com/vor/ejs/cm/proxy/OrvelaStatementProxy", 2},
      {"com/vor/ejs/cm/proxy/OrvelaPreparedStatementProxy", 2},
      {"com/vor/ejs/cm/proxy/OrvelaCallableStatementProxy", 2},
      // Internal names count only on an exact match.
      {"com/vor/ws/runtime/ServerImpl", 0},
      {"com/vor/ws/runtime/Serve", 0},
      {"com/vor/ejs/cm/proxy/OrvelaStatementProxy$1", 0},
  });
}

TEST_F(ClassFilterTest, IncludeAndExcludePrefixesIgnoreTheWildcardMark) {
  setLists({"com/acme/*"}, {"com/acme/*", "org/other/*", "*"});
  expectAll({
      {"com/acme/Foo", 0},           // include wins over exclude
      {"com/acme/sub/Bar", 0},
      {"com/acmex/Foo", 1},          // "com/acme/" not matched; "*" excludes all
      {"org/other/Thing", 1},
      {"com/orvela/Own", 1},         // own classes stay filtered even if included
      {"com/vor/ws/runtime/Server", 2},
      {nullptr, 0},
  });
}

TEST_F(ClassFilterTest, ExcludeOnly) {
  setLists({}, {"org/skip/*"});
  expectAll({{"org/skip/A", 1}, {"org/skipper/A", 0}, {"org/keep/A", 0}});
}

TEST_F(ClassFilterTest, IncludeOverridesExcludeOfAWiderPrefix) {
  setLists({"com/acme/keep/*"}, {"com/acme/*"});
  expectAll({{"com/acme/keep/A", 0}, {"com/acme/drop/A", 1}});
}

TEST_F(ClassFilterTest, NullElementEndsItsListAndEmptyEntriesMatchNothing) {
  setLists({}, {"org/a/*", nullptr, "org/b/*"});
  expectAll({{"org/a/X", 1}, {"org/b/X", 0}});
  setLists({""}, {""});
  expectAll({{"org/a/X", 0}, {"", 0}});
}

TEST_F(ClassFilterTest, NullArraysGiveEmptyLists) {
  setLists({}, {"org/a/*"});
  ASSERT_TRUE(setIncludeExcludeLists(nullptr, 3, nullptr, 5));
  ASSERT_NE(gIncludeList.load(), nullptr);
  EXPECT_EQ(gIncludeList.load()[0], nullptr);
  EXPECT_EQ(gExcludeList.load()[0], nullptr);
  expectAll({{"org/a/X", 0}});
}

TEST_F(ClassFilterTest, ListsAreCopies) {
  std::string entry = "org/a/*";
  const char* exc[] = {entry.c_str()};
  ASSERT_TRUE(setIncludeExcludeLists(nullptr, 0, exc, 1));
  entry = "zzzzzzz";
  expectAll({{"org/a/X", 1}});
}

TEST(IsPrimitiveTest, ExactMatchesOfTheList) {
  struct {
    const char* name;
    int expect;
  } cases[] = {{"void", 1}, {"byte", 1},  {"long", 1},   {"short", 1}, {"char", 1},
               {"boolean", 1}, {"int", 1}, {"float", 1}, {"double", 1}, {"Int", 0},
               {"integer", 0}, {"in", 0},  {"", 0},      {"[I", 0},    {nullptr, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_primitive(kPrimitiveList, c.name), c.expect) << (c.name ? c.name : "(null)");
  }
  EXPECT_EQ(is_primitive(nullptr, "int"), 0);
  const char* empty[] = {nullptr};
  EXPECT_EQ(is_primitive(empty, "int"), 0);
}

// Readers filter continuously while the lists are replaced many times. Under
// AddressSanitizer a reader walking a freed array would fail the run; every answer
// must also be one that some published pair of lists gives.
TEST_F(ClassFilterTest, ReplacingListsWhileOthersFilter) {
  setLists({"com/acme/*"}, {"org/always/*"});
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int a = isClassFiltered("com/acme/Foo");   // 0 or 1 depending on the lists
        int b = isClassFiltered("org/always/Ex");  // excluded by every pair
        int c = isClassFiltered("com/orvela/x");
        if ((a != 0 && a != 1) || b != 1 || c != 1) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    std::string inc = (i % 2) ? "com/acme/*" : "com/other/*";
    std::vector<std::string> exc = {"org/always/*", "com/acme/*", "pad/" + std::to_string(i) + "/*"};
    const char* incs[] = {inc.c_str()};
    const char* excs[] = {exc[0].c_str(), exc[1].c_str(), exc[2].c_str()};
    ASSERT_TRUE(setIncludeExcludeLists(incs, 1, excs, 3));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// Replaced arrays are freed once no filter can hold them: many replacements
// without readers keep nothing retired (they used to stay until process end);
// a reader that holds the current arrays across replacements keeps exactly
// those alive and readable, and they go with the next replacement after it left.
TEST_F(ClassFilterTest, ReplacedListsAreReclaimedOnceNoReaderHoldsThem) {
  for (int i = 0; i < 1000; ++i) {
    std::string inc = "com/acme" + std::to_string(i) + "/*";
    const char* incs[] = {inc.c_str()};
    const char* excs[] = {"org/skip/*"};
    ASSERT_TRUE(setIncludeExcludeLists(incs, 1, excs, 1));
  }
  EXPECT_EQ(retiredClassFilterListCount(), 0u);

  std::atomic<int> stage{0};
  std::thread reader([&] {
    ClassFilterReader reading;
    char** held = gIncludeList.load();
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    // Still the arrays of before the replacements, intact (ASan: not freed).
    EXPECT_STREQ(held[0], "com/acme999/*");
    stage.store(3);
  });
  while (stage.load() != 1) std::this_thread::yield();
  setLists({"com/next/*"}, {});  // waits a bounded time for the reader, then keeps the arrays
  setLists({"com/last/*"}, {});
  EXPECT_GT(retiredClassFilterListCount(), 0u);
  stage.store(2);
  reader.join();
  setLists({"com/after/*"}, {});
  EXPECT_EQ(retiredClassFilterListCount(), 0u);
  EXPECT_EQ(isClassFiltered("com/after/X"), 0);
}

}  // namespace
