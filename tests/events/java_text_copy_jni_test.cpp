// Java texts read for records are the VM's own modified UTF-8 bytes, whatever
// the mix of units: texts of every length around the eight-unit steps the
// one-byte units are copied in, with a unit of every other width (U+0000,
// two- and three-byte units, a lone surrogate half) at every place, compared
// with what GetStringUTFChars gives for the same string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_utils.h"
#include "events/java_text.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

std::string vmBytes(JNIEnv* env, jstring s) {
  const char* b = env->GetStringUTFChars(s, nullptr);
  std::string out = b != nullptr ? std::string(b, static_cast<size_t>(env->GetStringUTFLength(s))) : "<null>";
  if (b != nullptr) env->ReleaseStringUTFChars(s, b);
  return out;
}

TEST(JavaTextCopyJniTest, ShortTextsAreTheVmsModifiedUtf8) {
  JNIEnv* env = jnitest::env();
  const jchar odd[] = {0x0000, 0x007F, 0x0080, 0x07FF, 0x0800, 0xFFFF, 0xD800};
  const std::vector<size_t> lengths = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 24, 31, 33};
  int checked = 0;
  for (size_t n : lengths) {
    for (int w = -1; w < static_cast<int>(sizeof odd / sizeof odd[0]); ++w) {
      for (size_t at = 0; at < (w < 0 ? 1 : n); ++at) {
        std::vector<jchar> units(n);
        for (size_t i = 0; i < n; ++i) units[i] = static_cast<jchar>('a' + i % 26);
        if (w >= 0) units[at] = odd[w];
        jstring s = env->NewString(units.data(), static_cast<jsize>(n));
        ASSERT_NE(s, nullptr);
        std::string want = vmBytes(env, s);
        SCOPED_TRACE("length " + std::to_string(n) + ", unit " + std::to_string(w) + " at " + std::to_string(at));

        char* copy = EventUtils::copyJavaText(env, s, javatext::kWholeText, nullptr);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy), want);
        delete[] copy;

        javatext::TextIn in;
        in.fromJava(env, s, javatext::kWholeText);
        ASSERT_TRUE(in.given());
        ASSERT_NE(in.bytes(), nullptr);
        EXPECT_EQ(std::string(in.bytes(), in.length()), want);
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(s);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
