// The probe-system natives in a real JVM (in-process): initializeProbe on the
// real ProbeSystem class and on fixture classes that lack fields, the sampling
// rates, the clock and argument-vector natives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mod_file.h"
#include "core/probe_mgr.h"
#include "core/probe_system.h"
#include "instrument/method_table.h"
#include "publish/record_encoder.h"
#include "tests/support/jni_harness.h"
#include "com_orvela_probe_ProbeSystem.h"

using namespace orv;

namespace {

// A missing field records a test failure and yields -1, so the following expectations fail visibly
// instead of reading through a null field id.
jint staticInt(JNIEnv* e, jclass c, const char* name) {
  jfieldID f = e->GetStaticFieldID(c, name, "I");
  EXPECT_NE(f, nullptr) << name;
  return f != nullptr ? e->GetStaticIntField(c, f) : -1;
}

// "<missing>" and "<null>" keep an absent field and a null value apart from any real string; the
// local reference is deleted after copying.
std::string staticString(JNIEnv* e, jclass c, const char* name) {
  jfieldID f = e->GetStaticFieldID(c, name, "Ljava/lang/String;");
  EXPECT_NE(f, nullptr) << name;
  if (f == nullptr) return "<missing>";
  auto s = static_cast<jstring>(e->GetStaticObjectField(c, f));
  if (s == nullptr) return "<null>";
  std::string r = jnitest::toStdString(e, s);
  e->DeleteLocalRef(s);
  return r;
}

// Takes a pending exception and answers its class name ("" when none).
std::string takeException(JNIEnv* e) {
  jthrowable t = e->ExceptionOccurred();
  if (t == nullptr) return "";
  // The exception is cleared before the next JNI calls, since most JNI functions may not be called
  // while one is pending.
  e->ExceptionClear();
  jclass cls = e->GetObjectClass(t);
  jclass classClass = e->FindClass("java/lang/Class");
  jmethodID getName = e->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  // Class.getName answers the dotted binary name, such as "java.lang.NoSuchFieldError", which is
  // the form the table expects.
  auto name = static_cast<jstring>(e->CallObjectMethod(cls, getName));
  std::string r = jnitest::toStdString(e, name);
  e->DeleteLocalRef(name);
  e->DeleteLocalRef(classClass);
  e->DeleteLocalRef(cls);
  e->DeleteLocalRef(t);
  return r;
}

// The MOD file name, level 3 and a hash size of 7 are set beforehand. The later checks show the
// name and level copied into the class, and 7 replaced by the default because the Java field is 0.
TEST(InitializeProbe, FillsTheMachineFactsAndAppliesDefaults) {
  JNIEnv* e = jnitest::env();
  jclass ps = jnitest::findClass(e, "com/orvela/probe/ProbeSystem");
  ASSERT_NE(ps, nullptr);
  free(gModFileName);
  gModFileName = strdup("/tmp/orv-core-home/etc/am.mod");
  ProbeMgr::storeProbeLevel(3);
  gMethodHashSize = 7;

  ASSERT_EQ(Java_com_orvela_probe_ProbeSystem_initializeProbe(e, ps), JNI_TRUE);
  ASSERT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(staticInt(e, ps, "processId"), getpid());
  EXPECT_GE(staticInt(e, ps, "numberOfCPUs"), 1);
  EXPECT_GE(staticInt(e, ps, "numberOnline"), 1);
  jfieldID mem = e->GetStaticFieldID(ps, "totalMemory", "J");
  ASSERT_NE(mem, nullptr);
  // More than 1 << 24 bytes, that is 16 MiB, of total memory is expected.
  EXPECT_GT(e->GetStaticLongField(ps, mem), 1LL << 24);
  EXPECT_EQ(staticString(e, ps, "cpuType"), "i686");
  EXPECT_EQ(staticInt(e, ps, "probeLevel"), 3);
  EXPECT_EQ(staticString(e, ps, "MOD_FILE"), "/tmp/orv-core-home/etc/am.mod");
  // Numbers the Java side left at 0 take their defaults.
  EXPECT_EQ(gMethodHashSize, kDefaultMethodHashSize);
  EXPECT_EQ(gPublishingFrequencyMs, 2000);
  EXPECT_EQ(gEventPacketSize, 5000);
  EXPECT_EQ(gLimitPerEventQueue, 5000);
  EXPECT_EQ(gPsRetryFrequencyMs, 5000);
  EXPECT_EQ(gWakeupQueueLength, 500);
  EXPECT_NE(gJavaLangString, nullptr);
  EXPECT_TRUE(e->IsSameObject(gJavaLangString, e->FindClass("java/lang/String")));
  // Restores the level the other tests assume.
  ProbeMgr::storeProbeLevel(2);

  // A second call (the Java side may repeat it) succeeds again.
  EXPECT_EQ(Java_com_orvela_probe_ProbeSystem_initializeProbe(e, ps), JNI_TRUE);
  EXPECT_TRUE(jnitest::checkNoException(e));
  e->DeleteLocalRef(ps);
}

TEST(InitializeProbe, MissingFieldsFailWithTheLookupErrorPending) {
  JNIEnv* e = jnitest::env();
  struct Case {
    const char* cls;
    jboolean result;
    const char* exception;  // "" for none
  };
  // Each fixture lacks some field initializeProbe writes. It answers false with NoSuchFieldError
  // pending, except for the class missing only cpuType, which succeeds with nothing pending.
  const Case cases[] = {
      {"java/lang/Object", JNI_FALSE, "java.lang.NoSuchFieldError"},          // no configuration at all
      {"orvtest/core/ScalarConfig", JNI_FALSE, "java.lang.NoSuchFieldError"},  // no class fields
      {"orvtest/core/FullConfig", JNI_FALSE, "java.lang.NoSuchFieldError"},    // no machine facts
      {"orvtest/core/NoTotalMemory", JNI_FALSE, "java.lang.NoSuchFieldError"},
      {"orvtest/core/NoCpuType", JNI_TRUE, ""},  // the one optional field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    jclass cls = jnitest::findClass(e, c.cls);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(Java_com_orvela_probe_ProbeSystem_initializeProbe(e, cls), c.result);
    // takeException clears the pending error so the next case starts with none.
    EXPECT_EQ(takeException(e), c.exception);
    e->DeleteLocalRef(cls);
  }
  // The facts before the missing field were written.
  jclass partial = jnitest::findClass(e, "orvtest/core/NoTotalMemory");
  EXPECT_EQ(staticInt(e, partial, "processId"), getpid());
  EXPECT_GE(staticInt(e, partial, "cpuSpeed"), 0);
  e->DeleteLocalRef(partial);
}

TEST(SamplingRates, SixValuesStoreTheFirstFourOnlyWhileEnabled) {
  JNIEnv* e = jnitest::env();
  const jint six[] = {11, 12, 13, 14, 15, 16};
  jintArray arr = e->NewIntArray(6);
  e->SetIntArrayRegion(arr, 0, 6, six);
  // Presetting 2 shows whether a call stored anything.
  for (int i = 0; i < 4; ++i) gProbeSamplingRates[i] = 2;

  ProbeMgr::setProbeDisabledForTest(true);
  // Refused while disabled: neither the rates nor the boolean flag (passed true) are stored.
  Java_com_orvela_probe_ProbeSystem_setNativeSamplingRates(e, nullptr, arr, JNI_TRUE);
  EXPECT_EQ(gProbeSamplingRates[0], 2);  // refused while disabled
  EXPECT_FALSE(gProbeUseDefault);

  ProbeMgr::setProbeDisabledForTest(false);
  Java_com_orvela_probe_ProbeSystem_setNativeSamplingRates(e, nullptr, arr, JNI_TRUE);
  EXPECT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(gProbeSamplingRates[0], 11);
  EXPECT_EQ(gProbeSamplingRates[1], 12);
  EXPECT_EQ(gProbeSamplingRates[2], 13);
  EXPECT_EQ(gProbeSamplingRates[3], 14);
  // The boolean argument is stored as gProbeUseDefault.
  EXPECT_TRUE(gProbeUseDefault);

  // A shorter array replaces only its own values.
  const jint two[] = {7, 8};
  jintArray shortArr = e->NewIntArray(2);
  e->SetIntArrayRegion(shortArr, 0, 2, two);
  // Two values overwrite indexes 0 and 1 only; index 2 keeps 13 from the previous call, and the
  // flag follows the false passed here.
  Java_com_orvela_probe_ProbeSystem_setNativeSamplingRates(e, nullptr, shortArr, JNI_FALSE);
  EXPECT_TRUE(jnitest::checkNoException(e));
  EXPECT_EQ(gProbeSamplingRates[0], 7);
  EXPECT_EQ(gProbeSamplingRates[1], 8);
  EXPECT_EQ(gProbeSamplingRates[2], 13);
  EXPECT_FALSE(gProbeUseDefault);
  // Leaves the probe disabled for the tests that follow.
  ProbeMgr::setProbeDisabledForTest(true);
  e->DeleteLocalRef(arr);
  e->DeleteLocalRef(shortArr);
}

// 20000 calls, each answering only the microseconds within the current second, 0 to 999999.
TEST(ProbeSystemNatives, MicrosecondsStayBelowOneMillion) {
  for (int i = 0; i < 20000; ++i) {
    jlong us = Java_com_orvela_probe_ProbeSystem_nativeGetTimeMicroSeconds(nullptr, nullptr);
    ASSERT_GE(us, 0);
    ASSERT_LT(us, 1000000);
  }
}

TEST(ProbeSystemNatives, ArgumentVectorIsNullUntilKnownThenCopied) {
  JNIEnv* e = jnitest::env();
  // The real argument vector is saved and put back at the end so other tests see it unchanged.
  char** savedArgv = ProbeMgr::getArgv();
  int savedArgc = ProbeMgr::getArgc();
  ProbeMgr::setArgsForTest(nullptr, 0);
  // With no vector known, the native answers null and leaves no exception.
  EXPECT_EQ(Java_com_orvela_probe_ProbeSystem_getArgumentVector(e, nullptr), nullptr);
  EXPECT_TRUE(jnitest::checkNoException(e));

  char a0[] = "java", a1[] = "-agentpath:/x/liborvprobe.so", a2[] = "Main";
  char* argv[] = {a0, a1, a2, nullptr};
  // The count is 3, so the trailing null is not copied; the Java array holds exactly the three
  // strings in order.
  ProbeMgr::setArgsForTest(argv, 3);
  auto arr = Java_com_orvela_probe_ProbeSystem_getArgumentVector(e, nullptr);
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(e->GetArrayLength(arr), 3);
  for (int i = 0; i < 3; ++i) {
    auto s = static_cast<jstring>(e->GetObjectArrayElement(arr, i));
    EXPECT_EQ(jnitest::toStdString(e, s), argv[i]);
    e->DeleteLocalRef(s);
  }
  e->DeleteLocalRef(arr);
  ProbeMgr::setArgsForTest(savedArgv, savedArgc);
}

}  // namespace

// The J2EE init record names the server as ProbeSystem.getAppServerName()
// answers, not by the name the probe's files carry: a publish server may tell
// servers apart by it. A null answer is an empty name; the probe's own name is
// used only when the Java side cannot answer at all (no JNI environment here).
TEST(InitRecordServerName, IsTheJavaSideAnswer) {
  JNIEnv* e = jnitest::env();
  jclass ps = jnitest::findClass(e, "com/orvela/probe/ProbeSystem");
  ASSERT_NE(ps, nullptr);
  jfieldID f = e->GetStaticFieldID(ps, "appServerName", "Ljava/lang/String;");
  ASSERT_NE(f, nullptr);
  // The Java field's current value is saved and restored at the end, so other tests see it
  // unchanged.
  jobject saved = e->GetStaticObjectField(ps, f);
  ProbeMgr::setIdentityForTest("/tmp/orv-core-home", "filenode", "fileserver");
  // The lookup is installed only for this test and removed at the end.
  RecordEncoder::setAppServerNameLookup(&ProbeMgr::initRecordServerName);

  struct Case {
    const char* javaName;  // null: the Java field is null
    bool withEnv;
    const char* expected;
  } cases[] = {
      {"ManagedServer7", true, "ManagedServer7"},
      {"fileserver", true, "fileserver"},
      {nullptr, true, ""},
      {"ManagedServer7", false, "fileserver"},
  };
  for (const Case& c : cases) {
    jstring js = c.javaName != nullptr ? e->NewStringUTF(c.javaName) : nullptr;
    e->SetStaticObjectField(ps, f, js);
    J2EEInitInfo info;
    char nameBuf[256];
    RecordEncoder::gatherJ2EEInitInfo(c.withEnv ? e : nullptr, &info, nameBuf);
    ASSERT_NE(info.serverName, nullptr);
    EXPECT_STREQ(info.serverName, c.expected) << (c.javaName ? c.javaName : "(null)") << " env " << c.withEnv;
    EXPECT_STREQ(info.nodeName, "filenode");
    // Each case's string is freed here because the next case replaces the field's value.
    if (js != nullptr) e->DeleteLocalRef(js);
  }
  EXPECT_TRUE(jnitest::checkNoException(e));
  e->SetStaticObjectField(ps, f, saved);
  RecordEncoder::setAppServerNameLookup(nullptr);
}
