// In-process JVM for the JNI tests. The harness's main() creates one JVM with the
// project's Java classes and the Java test classes on its class path, loads
// liborvprobe.so into it, then runs every GoogleTest test. Set ORV_TEST_JVM_OPTS
// to pass extra JVM options (space separated).
#ifndef ORV_TESTS_SUPPORT_JNI_HARNESS_H
#define ORV_TESTS_SUPPORT_JNI_HARNESS_H

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

namespace jnitest {

JavaVM* vm();
// The calling thread's JNIEnv, attaching the thread (as a daemon) when needed.
JNIEnv* env();
// Runs fn on a new native thread attached to the JVM (named `name`), detaching it
// before the thread ends. Use this, not a bare std::thread, for threads that call JNI.
void runAttached(const char* name, const std::function<void(JNIEnv*)>& fn);
// Fails the current test when a Java exception is pending (and clears it).
bool checkNoException(JNIEnv* e);
// Finds a class by its slash-separated name through the app class loader.
jclass findClass(JNIEnv* e, const char* name);
std::string toStdString(JNIEnv* e, jstring s);
// A local-reference String[] of the items; null items stay null entries.
jobjectArray stringArray(JNIEnv* e, const std::vector<const char*>& items);
// System.setProperty(key, value): how the tests hand settings to the probe.
void setSystemProperty(const char* key, const std::string& value);
// Path of the probe library loaded into the JVM.
const char* probeLibraryPath();

}  // namespace jnitest

#endif  // ORV_TESTS_SUPPORT_JNI_HARNESS_H
