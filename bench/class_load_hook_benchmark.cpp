// Cost of one class-load-hook event per class, through the whole hook (class-file
// inspection, both routes, hand-back through the event's allocation function):
//  - a modern class passed through at the version gate;
//  - a version-48 class that is parsed and passed through (no route applies);
//  - a version-48 class through the callback route with an in-process stand-in
//    instrumenter that answers a copy (the hook's own overhead, without Java);
//  - a define-method rewrite of a class-loader-like class of typical size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/probe_log.h"
#include "instrument/class_load_hook.h"
#include "instrument/injector_config.h"
#include "tests/instrument/class_builder.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

const char kLoaderDescriptor[] = "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;";

// About 300 constants and 40 methods, calling defineClass0 of java/lang/ClassLoader.
classtest::Bytes typicalClass(const std::string& name, uint16_t major) {
  classtest::ClassBuilder b;
  const uint16_t ref = b.methodref("java/lang/ClassLoader", "defineClass0", kLoaderDescriptor);
  b.utf8("Exceptions");
  b.cls("java/lang/ClassFormatError");
  for (int i = 0; i < 60; ++i) {
    b.methodref("com/acme/Helper" + std::to_string(i % 7), "call" + std::to_string(i), "(Ljava/lang/String;I)V");
  }
  for (int i = 0; i < 10; ++i) b.field(0x0002, "field" + std::to_string(i), "Ljava/lang/Object;");
  classtest::Bytes code;
  for (int i = 0; i < 30; ++i) {
    code.push_back(0x2A);
    code.push_back(0xB7);
    code.push_back(static_cast<uint8_t>(ref >> 8));
    code.push_back(static_cast<uint8_t>(ref));
  }
  code.push_back(0xB1);
  b.method(0x0102, "defineClass0", kLoaderDescriptor, {});
  for (int i = 0; i < 40; ++i) b.method(0x0001, "method" + std::to_string(i), "()V", code);
  b.classAttribute("SourceFile", {0, 1});
  return b.build(name, 0x0021, major);
}

void* eventMalloc(unsigned int size) { return malloc(size); }

// One hook event; frees a replacement. True when the class was replaced.
bool hookOnce(classtest::Bytes& cls) {
  JVMPI_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.u.class_load_hook.class_data = cls.data();
  ev.u.class_load_hook.class_data_len = static_cast<jint>(cls.size());
  ev.u.class_load_hook.malloc_f = eventMalloc;
  notifyClassLoadHookEvent(&ev);
  const bool replaced = ev.u.class_load_hook.new_class_data != cls.data();
  if (replaced) free(ev.u.class_load_hook.new_class_data);
  return replaced;
}

unsigned char* copyingInstrumenter(JNIEnv*, const unsigned char* data, int length, const char*, int* newLength) {
  auto* p = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
  memcpy(p, data, static_cast<size_t>(length));
  *newLength = length;
  return p;
}

struct HookSetUp {
  HookSetUp() {
    FakeJvmpi::install();
    initConfig();
    resetClassLoadHookForTest(nullptr);
    ProbeLog::setLogLevel(-1);  // leave the per-class INFO line out of the figures
  }
  ~HookSetUp() {
    setHookInstrumenterForTest(nullptr);
    resetClassLoadHookForTest(nullptr);
    freeConfig();
    FakeJvmpi::uninstall();
  }
};

void report(benchmark::State& state, const classtest::Bytes& cls) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cls.size()));
  state.counters["class_bytes"] = static_cast<double>(cls.size());
}

void BM_HookPassThroughModernClass(benchmark::State& state) {
  HookSetUp setUp;
  classtest::Bytes cls = typicalClass("com/acme/App", 61);
  for (auto _ : state) benchmark::DoNotOptimize(hookOnce(cls));
  report(state, cls);
}
BENCHMARK(BM_HookPassThroughModernClass);

void BM_HookPassThroughVersion48(benchmark::State& state) {
  HookSetUp setUp;
  classtest::Bytes cls = typicalClass("com/acme/App", 48);
  for (auto _ : state) benchmark::DoNotOptimize(hookOnce(cls));
  report(state, cls);
}
BENCHMARK(BM_HookPassThroughVersion48);

void BM_HookCallbackRouteStandIn(benchmark::State& state) {
  HookSetUp setUp;
  setHookInstrumenterForTest(copyingInstrumenter);
  classtest::Bytes boot = typicalClass("weblogic/Server", 48);
  hookOnce(boot);
  classtest::Bytes cls = typicalClass("com/acme/App", 48);
  for (auto _ : state) {
    if (!hookOnce(cls)) {
      state.SkipWithError("class was not handed back");
      break;
    }
  }
  report(state, cls);
}
BENCHMARK(BM_HookCallbackRouteStandIn);

void BM_HookRewriteClassLoader(benchmark::State& state) {
  HookSetUp setUp;
  classtest::Bytes cls = typicalClass("java/lang/ClassLoader", 48);
  for (auto _ : state) {
    resetClassLoadHookForTest(nullptr);  // a fresh run: the loader entry is tried again
    if (!hookOnce(cls)) {
      state.SkipWithError("class was not rewritten");
      break;
    }
  }
  report(state, cls);
}
BENCHMARK(BM_HookRewriteClassLoader);

}  // namespace

BENCHMARK_MAIN();
