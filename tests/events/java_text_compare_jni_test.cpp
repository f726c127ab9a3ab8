// Comparing a Java string with a C text (the HTTP cancel name check) on real
// strings: unit counts that match while the bytes do not, characters outside
// ASCII on either side, an embedded NUL, empty and long texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_utils.h"
#include "tests/support/jni_harness.h"

using namespace orv;

namespace {

std::vector<jchar> units(const std::u16string& s) { return std::vector<jchar>(s.begin(), s.end()); }

TEST(JavaTextCompareJniTest, EqualOnlyForTheSameCharacters) {
  const std::string longText(700, 'x');
  const std::u16string longUnits(700, u'x');
  std::u16string longOther(700, u'x');
  longOther[699] = u'y';
  struct Case {
    const char* label;
    std::u16string java;
    std::string text;
    bool equal;
  } cases[] = {
      {"same ascii", u"JSP_CANCEL_REQUEST", "JSP_CANCEL_REQUEST", true},
      {"shorter", u"JSP_CANCEL", "JSP_CANCEL_REQUEST", false},
      {"longer", u"JSP_CANCEL_REQUEST_", "JSP_CANCEL_REQUEST", false},
      {"same count, last differs", u"JSP_CANCEL_REQUESX", "JSP_CANCEL_REQUEST", false},
      {"same count, first differs", u"xSP_CANCEL_REQUEST", "JSP_CANCEL_REQUEST", false},
      {"same count, a non-ascii unit", u"JSP_CANCEL_REQUES\u00d4", "JSP_CANCEL_REQUEST", false},
      // 0x54 ('T') plus 0x100: equal only if units were cut to bytes.
      {"unit equal to a byte modulo 256", u"JSP_CANCEL_REQUES\u0154", "JSP_CANCEL_REQUEST", false},
      {"embedded NUL", std::u16string(u"AB\0C", 4), "AB", false},
      {"embedded NUL, same count", std::u16string(u"A\0", 2), "AB", false},
      {"empty both", u"", "", true},
      {"empty java", u"", "A", false},
      {"empty text", u"A", "", false},
      {"non-ascii text, same", u"caf\u00e9", "caf\xc3\xa9", true},
      {"non-ascii text, other", u"cafe", "caf\xc3\xa9", false},
      {"long, same", longUnits, longText, true},
      {"long, last differs", longOther, longText, false},
  };
  JNIEnv* env = jnitest::env();
  for (const Case& c : cases) {
    std::vector<jchar> u = units(c.java);
    jstring s = env->NewString(u.data(), static_cast<jsize>(u.size()));
    ASSERT_NE(s, nullptr) << c.label;
    EXPECT_EQ(EventUtils::javaTextEquals(env, s, c.text.c_str()), c.equal) << c.label;
    EXPECT_FALSE(env->ExceptionCheck()) << c.label;
    env->DeleteLocalRef(s);
  }
}

TEST(JavaTextCompareJniTest, NullOnEitherSideIsNotEqual) {
  JNIEnv* env = jnitest::env();
  jstring s = env->NewStringUTF("A");
  EXPECT_FALSE(EventUtils::javaTextEquals(env, nullptr, "A"));
  EXPECT_FALSE(EventUtils::javaTextEquals(env, s, nullptr));
  EXPECT_FALSE(EventUtils::javaTextEquals(nullptr, s, "A"));
  env->DeleteLocalRef(s);
}

}  // namespace
