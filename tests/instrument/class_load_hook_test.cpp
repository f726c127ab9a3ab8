// The class-load hook over synthetic class files, with the profiler-interface
// double and a stand-in for the Java instrumenter: what is handed back to the JVM,
// when the callback runs, how the per-thread callback state behaves, the callback
// result combined with a define-method rewrite, and turning the hook off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "instrument/class_file_reader.h"
#include "instrument/class_load_hook.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"
#include "tests/instrument/class_builder.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

using classtest::Bytes;
using classtest::ClassBuilder;

namespace {

// The define method takes String, byte[], int and int and returns Class. The loader classes below
// declare it, and configureLoader writes it into the configuration line.
const char kDefineDescriptor[] = "(Ljava/lang/String;[BII)Ljava/lang/Class;";

// --- allocation function of the event ------------------------------------------
std::mutex gAllocMutex;
// The mutex guards this set because CallbackStateIsPerThread runs hooks on a second thread.
std::set<void*> gAllocated;  // buffers handed out by trackingMalloc
// While this is true, trackingMalloc returns null, which makes the event's allocation function
// fail.
std::atomic<bool> gFailMalloc{false};

// trackingMalloc plays the event's malloc_f. A size of 0 is raised to 1 so every success gives a
// real pointer that is recorded for fromMallocF and releaseAllocations.
void* trackingMalloc(unsigned int size) {
  if (gFailMalloc.load()) return nullptr;
  void* p = malloc(size == 0 ? 1 : size);
  std::lock_guard<std::mutex> hold(gAllocMutex);
  gAllocated.insert(p);
  return p;
}

// fromMallocF reports whether a result buffer came from the event's allocation function rather
// than from the JVM's buffer or other memory.
bool fromMallocF(void* p) {
  std::lock_guard<std::mutex> hold(gAllocMutex);
  return gAllocated.count(p) != 0;
}

// Buffers handed back by the hook have no JVM to take them, so TearDown frees every one that was
// recorded.
void releaseAllocations() {
  std::lock_guard<std::mutex> hold(gAllocMutex);
  for (void* p : gAllocated) free(p);
  gAllocated.clear();
}

// --- one hook event ------------------------------------------------------------
struct HookOutcome {
  // True when new_class_data is the very input buffer and new_class_data_len equals its size.
  bool unchanged;  // the JVM's own buffer handed back
  bool viaMallocF;
  Bytes bytes;     // what the JVM would define
};

// The event is zeroed before its fields are set, so only the class data, its length and malloc_f
// carry values. Afterwards the copy must still equal the input, because the hook may never write
// into the JVM's buffer.
HookOutcome hook(const Bytes& input) {
  Bytes copy = input;  // the JVM's buffer
  JVMPI_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.u.class_load_hook.class_data = copy.data();
  ev.u.class_load_hook.class_data_len = static_cast<jint>(copy.size());
  ev.u.class_load_hook.malloc_f = trackingMalloc;
  notifyClassLoadHookEvent(&ev);
  HookOutcome out;
  unsigned char* data = ev.u.class_load_hook.new_class_data;
  out.unchanged = data == copy.data() && ev.u.class_load_hook.new_class_data_len == static_cast<jint>(copy.size());
  out.viaMallocF = fromMallocF(data);
  out.bytes.assign(data, data + ev.u.class_load_hook.new_class_data_len);
  EXPECT_EQ(copy, input) << "the JVM's buffer was written";
  return out;
}

// A plain class of the given name and version.
Bytes plainClass(const std::string& name, uint16_t major = 48, uint16_t minor = 0, const std::string& marker = "") {
  // The defaults give version 48.0, which the version gate accepts. The optional marker constant
  // goes ahead of the method's constants.
  ClassBuilder b;
  if (!marker.empty()) b.utf8(marker);
  b.method(0x0001, "run", "()V", {0xB1}, 1, 1);
  return b.build(name, 0x0021, major, minor);
}

// A loader-like class: a private define method and a public method calling it.
Bytes loaderClass(const std::string& name, const std::string& marker = "", int fillerConstants = 0) {
  // The fillerConstants Integer constants come first so that the pool count can be pushed to an
  // exact value. The body of load ends with 0xB7, the invokespecial opcode of the emitter test,
  // followed by the methodref index high byte first, then 0xB0, the areturn opcode.
  ClassBuilder b;
  for (int i = 0; i < fillerConstants; ++i) b.integer(static_cast<uint32_t>(i));
  uint16_t ref = b.methodref(name, "defineClass0", kDefineDescriptor);
  b.utf8("Exceptions");
  b.cls("java/lang/ClassFormatError");
  if (!marker.empty()) b.utf8(marker);
  b.method(0x0102, "defineClass0", kDefineDescriptor, {});
  b.method(0x0001, "load", kDefineDescriptor,
           {0x2A, 0x2B, 0x2C, 0x1D, 0x15, 0x04, 0xB7, uint8_t(ref >> 8), uint8_t(ref), 0xB0}, 5, 5);
  return b.build(name);
}

// Searches for the needle as a byte run anywhere in the class data.
bool contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// --- the stand-in instrumenter ---------------------------------------------------
std::mutex gSeenMutex;
// Tests count instrumenter calls by comparing seen().size() before and after a hook.
std::vector<std::string> gSeen;  // dotted names handed to the instrumenter
// What the stand-in answers: called with the name; the default returns the class
// with a marker constant added in front (so it still parses), or nothing.
std::function<Bytes(const std::string&, const unsigned char*, int)> gAnswer;

unsigned char* standIn(JNIEnv*, const unsigned char* data, int length, const char* dottedName, int* newLength) {
  {
    // The lock is released before gAnswer runs, so an answer that calls hook again can record its
    // own name without deadlock.
    std::lock_guard<std::mutex> hold(gSeenMutex);
    gSeen.emplace_back(dottedName);
  }
  // A null return means no replacement, and newLength is set only when bytes are returned. The
  // answer is copied into plain malloc memory, not trackingMalloc, so the hook's own result can be
  // told apart.
  if (!gAnswer) return nullptr;
  Bytes answer = gAnswer(dottedName, data, length);
  if (answer.empty()) return nullptr;
  auto* p = static_cast<unsigned char*>(malloc(answer.size()));
  memcpy(p, answer.data(), answer.size());
  *newLength = static_cast<int>(answer.size());
  return p;
}

// seen returns a copy taken under the lock, so callers can compare it without holding the mutex.
std::vector<std::string> seen() {
  std::lock_guard<std::mutex> hold(gSeenMutex);
  return gSeen;
}

std::string captureOut(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// SetUp installs the profiler-interface double with the class-load hook enabled, fresh
// configuration, reset hook state, cleared answers and calls, and standIn as the instrumenter.
// TearDown undoes these steps and frees the tracked buffers.
class ClassLoadHookTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    FakeJvmpi::table()->EnableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, nullptr);
    ASSERT_TRUE(initConfig());
    resetClassLoadHookForTest(nullptr);
    gFailMalloc = false;
    gAnswer = nullptr;
    {
      std::lock_guard<std::mutex> hold(gSeenMutex);
      gSeen.clear();
    }
    setHookInstrumenterForTest(standIn);
  }
  void TearDown() override {
    setHookInstrumenterForTest(nullptr);
    resetClassLoadHookForTest(nullptr);
    freeConfig();
    releaseAllocations();
    FakeJvmpi::uninstall();
  }
  void activate() {
    // Hooking a class with this boot class name must switch instrumentation on, and the test
    // asserts it.
    captureOut([] { hook(plainClass("com/vor/vurivu/vuzeruzev/instr/controller/BootIC")); });
    ASSERT_TRUE(isInstrumentationActive());
  }
  // configureLoader writes a classLoader property line that gives the dotted name twice, the
  // method name, the descriptor and the fields 0:1:2:3:4. parseConfig takes a mutable buffer,
  // which is why &props[0] is passed.
  void configureLoader(const std::string& slashName) {
    std::string dotted = slashName;
    for (char& c : dotted) c = c == '/' ? '.' : c;
    std::string props = "com.vor.vurivu.vovi.jvmpi.classLoader=" + dotted + ":" + dotted + ":defineClass0:" +
                        kDefineDescriptor + ":0:1:2:3:4\n";
    ASSERT_TRUE(parseConfig(&props[0]));
  }
};

}  // namespace

TEST_F(ClassLoadHookTest, ClassesPassUnchangedWhenNothingApplies) {
  activate();
  const size_t callsBefore = seen().size();
  Bytes badMagic = plainClass("app/A");
  badMagic[0] = 0xCA;
  badMagic[1] = 0xFE;
  badMagic[2] = 0xD0;
  badMagic[3] = 0x0D;
  const Bytes whole = plainClass("app/E");
  Bytes corrupt = plainClass("app/B");
  // Bytes 8 and 9 hold the pool count, so byte 10 is the tag of the first constant.
  corrupt[10] = 2;  // first constant's tag: 2 is no constant
  struct Case {
    const char* what;
    Bytes bytes;
    const char* log;
  } cases[] = {
      {"version 49", plainClass("app/C", 49), ""},
      {"version 48.1", plainClass("app/D", 48, 1), ""},
      {"bad magic", badMagic, "Bad class file magic CAFED00D"},
      {"corrupt pool", corrupt, "Class file corrupt"},
      {"truncated", Bytes(whole.begin(), whole.begin() + 20), "Class file corrupt"},
      {"excluded org", plainClass("org/x/Y"), ""},
      {"excluded javax", plainClass("javax/x/Y"), ""},
      {"excluded java", plainClass("java/util/Y"), ""},
      {"excluded product", plainClass("com/orvela/Y"), ""},
  };
  for (const Case& c : cases) {
    HookOutcome out;
    const std::string log = captureOut([&] { out = hook(c.bytes); });
    EXPECT_TRUE(out.unchanged) << c.what;
    if (c.log[0] != '\0') {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    }
  }
  // None of the refused or excluded classes may reach the instrumenter.
  EXPECT_EQ(seen().size(), callsBefore);
}

TEST_F(ClassLoadHookTest, CallbackRouteStartsWithTheBootClass) {
  gAnswer = [](const std::string&, const unsigned char* d, int n) {
    Bytes b(d, d + n);
    // The trailing byte is not valid class structure, so if it comes back, the hook handed the
    // answer on without reparsing it.
    b.push_back(0x42);  // trailing byte: a replacement the JVM must receive as it is
    return b;
  };
  HookOutcome before = hook(plainClass("app/Early"));
  EXPECT_TRUE(before.unchanged);
  EXPECT_TRUE(seen().empty());

  activate();
  // The boot class itself is already past the activation point.
  EXPECT_EQ(seen(), std::vector<std::string>({"com.vor.vurivu.vuzeruzev.instr.controller.BootIC"}));
  const Bytes late = plainClass("app/Late");
  HookOutcome after = hook(late);
  EXPECT_FALSE(after.unchanged);
  EXPECT_TRUE(after.viaMallocF);
  ASSERT_EQ(after.bytes.size(), late.size() + 1);
  EXPECT_EQ(after.bytes.back(), 0x42);
  EXPECT_EQ(seen().back(), "app.Late");
}

TEST_F(ClassLoadHookTest, BootClassNames) {
  EXPECT_TRUE(isBootClassName("com.vor.ws.bootstrap.WSLauncher"));
  EXPECT_TRUE(isBootClassName("weblogic/Server"));
  EXPECT_TRUE(isBootClassName("com/vor/vurivu/vuzeruzev/instr/controller/BootIC"));
  // Only exact names count: a longer name or a bare prefix is refused, in either dotted or slashed
  // form.
  EXPECT_FALSE(isBootClassName("weblogic.Server2"));
  EXPECT_FALSE(isBootClassName("weblogic"));
  EXPECT_FALSE(isBootClassName(nullptr));
}

TEST_F(ClassLoadHookTest, NullAnswerAndFailedAllocationKeepTheClass) {
  activate();
  EXPECT_TRUE(hook(plainClass("app/NoAnswer")).unchanged);

  // Here the instrumenter does answer, but the allocation function fails. The original class must
  // be kept, and the failure must be logged.
  gAnswer = [](const std::string&, const unsigned char* d, int n) { return Bytes(d, d + n); };
  gFailMalloc = true;
  HookOutcome out;
  const std::string log = captureOut([&] { out = hook(plainClass("app/NoMemory")); });
  EXPECT_TRUE(out.unchanged);
  EXPECT_NE(log.find("malloc_f failed"), std::string::npos) << log;
}

TEST_F(ClassLoadHookTest, CallbackStateIsPerThread) {
  activate();
  std::atomic<int> nestedSeen{-1};
  std::atomic<int> otherThreadSeen{-1};
  // On the same thread, a hook run inside the callback skips the instrumenter, so nestedSeen is 0.
  // Another thread is unaffected and makes one call. Hooking app/Twice during its own callback
  // makes the outer result be dropped, even though the answer changes the class.
  gAnswer = [&](const std::string& name, const unsigned char* d, int n) {
    if (name == "app.Outer") {
      // Same thread: a class the instrumenter loads itself skips the callback.
      const size_t before = seen().size();
      hook(plainClass("app/Helper"));
      nestedSeen = static_cast<int>(seen().size() - before);
      // Another thread is not held up by this callback.
      std::thread other([&] {
        const size_t b2 = seen().size();
        hook(plainClass("app/OtherThread"));
        otherThreadSeen = static_cast<int>(seen().size() - b2);
      });
      other.join();
    }
    if (name == "app.Twice") hook(plainClass("app/Twice"));  // the same class again, during its own callback
    Bytes b(d, d + n);
    b.push_back(0x01);
    return b;
  };
  HookOutcome outer = hook(plainClass("app/Outer"));
  EXPECT_FALSE(outer.unchanged);
  EXPECT_EQ(nestedSeen.load(), 0);
  EXPECT_EQ(otherThreadSeen.load(), 1);

  HookOutcome twice = hook(plainClass("app/Twice"));
  EXPECT_TRUE(twice.unchanged) << "the callback's result is dropped";
  // The state is clean again afterwards.
  EXPECT_FALSE(hook(plainClass("app/After")).unchanged);
}

// The define-method rewrite works on the instrumenter's answer, so the output holds both the
// marker and the renamed wrapper method. It has three methods: the two original ones plus one
// added.
TEST_F(ClassLoadHookTest, CallbackResultIsWhatTheDefineMethodRewriteWorksOn) {
  configureLoader("app/Loader");
  activate();
  gAnswer = [](const std::string& name, const unsigned char*, int) {
    return name == "app.Loader" ? loaderClass("app/Loader", "added-by-instrumenter") : Bytes();
  };
  HookOutcome out;
  captureOut([&] { out = hook(loaderClass("app/Loader")); });
  EXPECT_TRUE(isClassLoaderInstrumented());
  ASSERT_FALSE(out.unchanged);
  EXPECT_TRUE(out.viaMallocF);
  EXPECT_TRUE(contains(out.bytes, "added-by-instrumenter"));
  EXPECT_TRUE(contains(out.bytes, "orvprobe$defineClass0"));
  ClassFileView view;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(out.bytes.data(), out.bytes.size(), &view));
  EXPECT_EQ(view.methodsCount, 3);
  releaseClassFileView(&view);

  // The class loader is wrapped: the callback route is over.
  const size_t calls = seen().size();
  EXPECT_TRUE(hook(plainClass("app/AfterWrap")).unchanged);
  EXPECT_EQ(seen().size(), calls);
}

// Neither garbage nor a version-50 class can be rewritten. The answer is still handed back as it
// is, and the loader does not count as instrumented.
TEST_F(ClassLoadHookTest, UnusableCallbackResultIsKeptButNotRewritten) {
  configureLoader("app/Loader");
  activate();
  struct Case {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"garbage", Bytes{1, 2, 3, 4, 5}},
      {"version 50", [] {
         Bytes b = loaderClass("app/Loader");
         // Bytes 6 and 7 hold the major version, so this sets the major version to 50.
         b[7] = 50;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    gAnswer = [&](const std::string&, const unsigned char*, int) { return c.answer; };
    HookOutcome out;
    captureOut([&] { out = hook(loaderClass("app/Loader")); });
    EXPECT_EQ(out.bytes, c.answer) << c.what;
    EXPECT_FALSE(isClassLoaderInstrumented()) << c.what;
  }
}

// Nothing is activated here, so the instrumenter is never called. Each configured entry is
// rewritten only once. Once the proxy is done as well, the hook is disabled in the double, and the
// turning-off message appears exactly once.
TEST_F(ClassLoadHookTest, WrapperRouteWithoutCallbackAndTurningTheHookOff) {
  configureLoader("app/Loader");
  std::string proxy = std::string("com.vor.vurivu.vovi.jvmpi.proxy=app.Proxy:app.Proxy:defineClass0:") +
                      kDefineDescriptor + ":0:1:2:3:4\n";
  ASSERT_TRUE(parseConfig(&proxy[0]));
  const Bytes loader = loaderClass("app/Loader");
  HookOutcome first;
  std::string log = captureOut([&] { first = hook(loader); });
  EXPECT_NE(log.find("Instrumenting class app/Loader"), std::string::npos) << log;
  ASSERT_FALSE(first.unchanged);
  EXPECT_TRUE(first.viaMallocF);
  EXPECT_TRUE(contains(first.bytes, "orvprobe$defineClass0"));
  EXPECT_TRUE(isClassLoaderInstrumented());
  EXPECT_FALSE(isProxyInstrumented());
  EXPECT_TRUE(FakeJvmpi::isEnabled(JVMPI_EVENT_CLASS_LOAD_HOOK));
  // Only once per entry.
  captureOut([&] { EXPECT_TRUE(hook(loader).unchanged); });

  HookOutcome proxyOut;
  log = captureOut([&] { proxyOut = hook(loaderClass("app/Proxy")); });
  EXPECT_FALSE(proxyOut.unchanged);
  EXPECT_TRUE(isProxyInstrumented());
  EXPECT_FALSE(FakeJvmpi::isEnabled(JVMPI_EVENT_CLASS_LOAD_HOOK));
  size_t at = log.find("InstrumentJNI: turning off JVMPI ClassLoadHook \n");
  EXPECT_NE(at, std::string::npos) << log;
  // Searching from just past the first match shows that the message is not repeated.
  EXPECT_EQ(log.find("InstrumentJNI", at + 1), std::string::npos);
  EXPECT_TRUE(seen().empty());
}

// With instrumentDefineClass set to false, the loader passes unchanged because the instrumenter
// has no answer. The callback route still reaches later classes.
TEST_F(ClassLoadHookTest, WrapperRouteOffLeavesTheCallbackRouteOn) {
  configureLoader("app/Loader");
  std::string off = "com.vor.vurivu.vovi.jvmpi.instrumentDefineClass=false\n";
  ASSERT_TRUE(parseConfig(&off[0]));
  activate();
  HookOutcome out = hook(loaderClass("app/Loader"));
  EXPECT_TRUE(out.unchanged);
  EXPECT_FALSE(isClassLoaderInstrumented());
  hook(plainClass("app/Next"));
  EXPECT_EQ(seen().back(), "app.Next");
}

TEST_F(ClassLoadHookTest, PoolWithoutRoomForTheNewConstantsIsLeftUnchanged) {
  configureLoader("app/Full");
  // base is the pool count of the loader without fillers. Adding count-base Integer fillers raises
  // the count to exactly 65525 or 65526, and 65535 is the largest value two bytes can hold.
  const unsigned base = classtest::rd2(loaderClass("app/Full").data() + 8);  // constant_pool_count
  // Ten constants are added: 65525 is the largest count that still fits.
  for (unsigned count : {65525u, 65526u}) {
    // Each entry is rewritten only once, so the state is reset before every count is tried.
    resetClassLoadHookForTest(nullptr);
    const Bytes cls = loaderClass("app/Full", "", static_cast<int>(count - base));
    ASSERT_EQ(classtest::rd2(cls.data() + 8), count);
    HookOutcome out;
    captureOut([&] { out = hook(cls); });
    const bool fits = count == 65525u;
    EXPECT_EQ(!out.unchanged, fits) << count;
    EXPECT_EQ(isClassLoaderInstrumented(), fits) << count;
    if (fits) {
      EXPECT_EQ(classtest::rd2(out.bytes.data() + 8), 65535u);
    }
  }
}
