// The include/exclude lists built from real Java string arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/class_filter.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

// Collects entries up to the null terminator. A null list gives an empty vector.
std::vector<std::string> listContents(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// Releasing the lists after each test keeps one test's filter state out of the next.
class ClassFilterJniTest : public ::testing::Test {
 protected:
  void TearDown() override { releaseClassFilterLists(); }
};

TEST_F(ClassFilterJniTest, JavaArraysBecomeTheLists) {
  JNIEnv* e = jnitest::env();
  jobjectArray inc = jnitest::stringArray(e, {"com/acme/*"});
  jobjectArray exc = jnitest::stringArray(e, {"com/acme/*", "org/skip/*"});
  ASSERT_TRUE(setIncludeExcludeLists(e, inc, exc));
  EXPECT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(listContents(gIncludeList.load()), std::vector<std::string>{"com/acme/*"});
  EXPECT_EQ(listContents(gExcludeList.load()), (std::vector<std::string>{"com/acme/*", "org/skip/*"}));
  EXPECT_EQ(isClassFiltered("com/acme/Foo"), 0);
  EXPECT_EQ(isClassFiltered("org/skip/Bar"), 1);
  e->DeleteLocalRef(inc);
  e->DeleteLocalRef(exc);
}

TEST_F(ClassFilterJniTest, NullArraysAndNullElements) {
  JNIEnv* e = jnitest::env();
  ASSERT_TRUE(setIncludeExcludeLists(e, nullptr, nullptr));
  ASSERT_NE(gIncludeList.load(), nullptr);
  EXPECT_EQ(gIncludeList.load()[0], nullptr);
  EXPECT_EQ(gExcludeList.load()[0], nullptr);

  jobjectArray exc = jnitest::stringArray(e, {"org/a/*", nullptr, "org/b/*"});
  ASSERT_TRUE(setIncludeExcludeLists(e, nullptr, exc));
  EXPECT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(isClassFiltered("org/a/X"), 1);
  EXPECT_EQ(isClassFiltered("org/b/X"), 0);  // the null element ends the list
  e->DeleteLocalRef(exc);
}

// The call runs inside a local frame sized for 16 references while it reads 2000 elements.
// Afterwards no exception may be pending, and all 2000 entries must have been copied, the last one
// included.
TEST_F(ClassFilterJniTest, LargeArrayLeavesNoLocalReferencesBehind) {
  JNIEnv* e = jnitest::env();
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("pkg" + std::to_string(i) + "/*");
  std::vector<const char*> items;
  for (auto& n : names) items.push_back(n.c_str());
  jobjectArray exc = jnitest::stringArray(e, items);
  ASSERT_EQ(e->PushLocalFrame(16), 0);
  ASSERT_TRUE(setIncludeExcludeLists(e, nullptr, exc));
  e->PopLocalFrame(nullptr);
  EXPECT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(isClassFiltered("pkg1999/A"), 1);
  EXPECT_EQ(listContents(gExcludeList.load()).size(), 2000u);
  e->DeleteLocalRef(exc);
}

}  // namespace
