/*
 * Hosts one in-process JVM for the JNI tests and gives them small JNI helpers. main() builds the
 * JVM options from the compiled-in class path, -Xrs, -Xmx512m and any words in ORV_TEST_JVM_OPTS,
 * creates the JVM, and keeps a global reference to the system class loader and its loadClass
 * method. It then loads the probe library through orvtest/NativeLoader, and only after that runs
 * the tests. The helpers read the JVM pointer and loader that main() stores in this file's
 * globals, so they work only once main() has created the JVM; env() returns null before then. Any
 * failure during set-up ends the process with status 2 before a test runs.
 */
#include "tests/support/jni_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace jnitest {
namespace {
// Set once by JNI_CreateJavaVM in main() and never reset; every helper reaches the JVM through it.
JavaVM* gVm = nullptr;
jobject gLoader = nullptr;  // the system class loader, global ref
// ClassLoader.loadClass(String). findClass() calls it on gLoader when FindClass fails; it stays
// null until main() looks it up.
jmethodID gLoadClass = nullptr;
}  // namespace

JavaVM* vm() { return gVm; }

JNIEnv* env() {
  JNIEnv* e = nullptr;
  if (gVm == nullptr) return nullptr;
  // GetEnv succeeds when the thread is already attached, as the main thread and threads inside
  // runAttached are. Any other thread is attached as a daemon, so it never holds up a wait for
  // non-daemon threads, and it stays attached afterwards.
  if (gVm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_8) == JNI_OK) return e;
  if (gVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return nullptr;
  return e;
}

void runAttached(const char* name, const std::function<void(JNIEnv*)>& fn) {
  // The lambda captures name and fn by reference. The join() below keeps both alive while the
  // thread runs, which also makes runAttached block its caller until fn returns.
  std::thread t([&] {
    JNIEnv* e = nullptr;
    // The attach name becomes the Java thread's name; a null group leaves the choice of thread
    // group to the JVM.
    JavaVMAttachArgs a{JNI_VERSION_1_8, const_cast<char*>(name), nullptr};
    if (gVm->AttachCurrentThread(reinterpret_cast<void**>(&e), &a) != JNI_OK) {
      // When attaching fails, the test is marked failed, fn is never called, and runAttached still
      // returns normally.
      ADD_FAILURE() << "could not attach thread " << name;
      return;
    }
    fn(e);
    gVm->DetachCurrentThread();
  });
  t.join();
}

bool checkNoException(JNIEnv* e) {
  // ExceptionDescribe prints the pending exception and its stack trace to stderr. Clearing it
  // afterwards lets later JNI calls in the same test run, because most JNI functions must not be
  // called while an exception is pending.
  if (!e->ExceptionCheck()) return true;
  e->ExceptionDescribe();
  e->ExceptionClear();
  ADD_FAILURE() << "unexpected Java exception (described above)";
  return false;
}

jclass findClass(JNIEnv* e, const char* name) {
  // FindClass from a native thread with no Java frames uses the system loader.
  jclass c = e->FindClass(name);
  // A failed FindClass leaves a pending exception, which is cleared first. Once main() has stored
  // the loader, the class is then asked of loadClass under its dotted name: "orvtest/NativeLoader"
  // becomes "orvtest.NativeLoader". An exception from loadClass is cleared too, so on failure the
  // caller gets null with nothing pending.
  if (c == nullptr) {
    e->ExceptionClear();
    if (gLoader != nullptr) {
      std::string dotted(name);
      for (auto& ch : dotted)
        if (ch == '/') ch = '.';
      jstring n = e->NewStringUTF(dotted.c_str());
      // The Class comes back as a local reference, which belongs to the caller's frame.
      c = static_cast<jclass>(e->CallObjectMethod(gLoader, gLoadClass, n));
      e->DeleteLocalRef(n);
      if (e->ExceptionCheck()) {
        e->ExceptionClear();
        c = nullptr;
      }
    }
  }
  return c;
}

std::string toStdString(JNIEnv* e, jstring s) {
  // A null jstring gives an empty string, the same result as an empty Java string.
  if (s == nullptr) return std::string();
  const char* c = e->GetStringUTFChars(s, nullptr);
  // GetStringUTFChars returns modified UTF-8 and returns null only when it cannot allocate; in
  // that case the result is empty and nothing is released.
  std::string r(c ? c : "");
  if (c) e->ReleaseStringUTFChars(s, c);
  return r;
}

jobjectArray stringArray(JNIEnv* e, const std::vector<const char*>& items) {
  jclass stringClass = e->FindClass("java/lang/String");
  // NewObjectArray fills every slot with null, so items that are skipped below stay null entries.
  jobjectArray array = e->NewObjectArray(static_cast<jsize>(items.size()), stringClass, nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == nullptr) continue;
    jstring s = e->NewStringUTF(items[i]);
    e->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // Each element's local reference is freed inside the loop, so a long item list does not fill
    // the local reference table; the array itself stays a local reference of the caller.
    e->DeleteLocalRef(s);
  }
  e->DeleteLocalRef(stringClass);
  return array;
}

void setSystemProperty(const char* key, const std::string& value) {
  // Because it goes through env(), this can run on any thread; a thread not yet attached is
  // attached as a daemon.
  JNIEnv* e = env();
  jclass sys = findClass(e, "java/lang/System");
  jmethodID m = e->GetStaticMethodID(sys, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
  jstring jk = e->NewStringUTF(key);
  jstring jv = e->NewStringUTF(value.c_str());
  // setProperty returns the previous value or null; a pending exception is turned into a test
  // failure by checkNoException.
  jobject old = e->CallStaticObjectMethod(sys, m, jk, jv);
  checkNoException(e);
  if (old != nullptr) e->DeleteLocalRef(old);
  e->DeleteLocalRef(jk);
  e->DeleteLocalRef(jv);
  e->DeleteLocalRef(sys);
}

// ORV_PROBE_LIB is a compile-time definition, and it is the same path that main() hands to
// NativeLoader.load.
const char* probeLibraryPath() { return ORV_PROBE_LIB; }

}  // namespace jnitest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  // The options are the class path, -Xrs and the heap cap, then ORV_TEST_JVM_OPTS split on
  // whitespace: "-Xint  -verbose:gc" adds two options.
  std::vector<std::string> opts;
  opts.push_back(std::string("-Djava.class.path=") + ORV_TEST_JAVA_CP);
  opts.push_back("-Xrs");  // leave the process's signals to the test binary
  opts.push_back("-Xmx512m");
  if (const char* extra = getenv("ORV_TEST_JVM_OPTS")) {
    std::istringstream in(extra);
    std::string o;
    while (in >> o) opts.push_back(o);
  }
  // Each optionString points into opts, which lives to the end of main(), past JNI_CreateJavaVM.
  std::vector<JavaVMOption> jopts(opts.size());
  for (size_t i = 0; i < opts.size(); ++i) {
    jopts[i].optionString = const_cast<char*>(opts[i].c_str());
    jopts[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(jopts.size());
  args.options = jopts.data();
  // Because ignoreUnrecognized is false, a misspelt option in ORV_TEST_JVM_OPTS makes
  // JNI_CreateJavaVM fail, and main() returns 2.
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* e = nullptr;
  if (JNI_CreateJavaVM(&jnitest::gVm, reinterpret_cast<void**>(&e), &args) != JNI_OK) {
    fprintf(stderr, "jni harness: could not create the JVM\n");
    return 2;
  }
  // The loader and loadClass are cached before the first findClass() call below, so findClass can
  // already fall back to them while looking up NativeLoader.
  jclass cl = e->FindClass("java/lang/ClassLoader");
  jmethodID getSys = e->GetStaticMethodID(cl, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jobject loader = e->CallStaticObjectMethod(cl, getSys);
  jnitest::gLoader = e->NewGlobalRef(loader);
  jnitest::gLoadClass = e->GetMethodID(cl, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");

  jclass nl = jnitest::findClass(e, "orvtest/NativeLoader");
  jmethodID load = nl ? e->GetStaticMethodID(nl, "load", "(Ljava/lang/String;)V") : nullptr;
  // A missing NativeLoader class or load(String) method ends the run before any test.
  if (load == nullptr) {
    fprintf(stderr, "jni harness: orvtest/NativeLoader missing from %s\n", ORV_TEST_JAVA_CP);
    return 2;
  }
  jstring path = e->NewStringUTF(ORV_PROBE_LIB);
  e->CallStaticVoidMethod(nl, load, path);
  // An exception thrown by load is printed with its stack trace, and the run ends with status 2.
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    fprintf(stderr, "jni harness: could not load %s\n", ORV_PROBE_LIB);
    return 2;
  }
  e->DeleteLocalRef(path);

  int rc = RUN_ALL_TESTS();
  // DestroyJavaVM waits for non-daemon threads; tests leave none behind.
  jnitest::gVm->DetachCurrentThread();
  // The JVM is never destroyed; returning from main ends the process with the tests' result.
  return rc;
}
