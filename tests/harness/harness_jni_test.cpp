// The in-process JVM itself: created once, with the probe library loaded and the
// Java classes of the project on the class path.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/jni_harness.h"

TEST(JniHarnessTest, JvmIsUpWithTheProjectClasses) {
  JNIEnv* e = jnitest::env();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(jnitest::findClass(e, "com/orvela/probe/log/ProbeLogger"), nullptr);
  EXPECT_NE(jnitest::findClass(e, "orvtest/NativeLoader"), nullptr);
  EXPECT_TRUE(jnitest::checkNoException(e));
}

TEST(JniHarnessTest, OtherThreadsAttach) {
  JNIEnv* mine = jnitest::env();
  JNIEnv* theirs = nullptr;
  jnitest::runAttached("harness-other", [&](JNIEnv* e) { theirs = e; });
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
}
