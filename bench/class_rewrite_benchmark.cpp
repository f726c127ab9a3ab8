// Cost of the class-load hook's class-file work per class: a modern class that is
// passed through at the version gate, a version-48 class that is parsed and found
// not to be a target, and a full define-method rewrite of a class-loader-like
// class of typical size (a few hundred constants, a few dozen methods).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/probe_log.h"
#include "instrument/class_file_reader.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"
#include "tests/instrument/class_builder.h"

using namespace orv;

namespace {

const char kLoaderDescriptor[] = "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;";

// A class of about 300 constants and 40 methods; `name` decides whether it is
// the configured target.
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

void BM_PassThroughModernClass(benchmark::State& state) {
  initConfig();
  const classtest::Bytes cls = typicalClass("com/acme/App", 61);
  for (auto _ : state) {
    DefineRewriteResult r = rewriteClassBytes(cls.data(), cls.size(), true, true);
    benchmark::DoNotOptimize(r.newClass);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cls.size()));
  freeConfig();
}
BENCHMARK(BM_PassThroughModernClass);

void BM_ParseVersion48NotATarget(benchmark::State& state) {
  initConfig();
  const classtest::Bytes cls = typicalClass("com/acme/App", 48);
  for (auto _ : state) {
    DefineRewriteResult r = rewriteClassBytes(cls.data(), cls.size(), true, true);
    benchmark::DoNotOptimize(r.newClass);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cls.size()));
  freeConfig();
}
BENCHMARK(BM_ParseVersion48NotATarget);

void BM_RewriteClassLoader(benchmark::State& state) {
  initConfig();
  ProbeLog::setLogLevel(-1);  // leave the per-class INFO line out of the figure
  const classtest::Bytes cls = typicalClass("java/lang/ClassLoader", 48);
  for (auto _ : state) {
    clearInstrumentedMarks();
    DefineRewriteResult r = rewriteClassBytes(cls.data(), cls.size(), true, true);
    if (r.newClass == nullptr) {
      state.SkipWithError("class was not rewritten");
      break;
    }
    freeClassData(r.newClass);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cls.size()));
  state.counters["class_bytes"] = static_cast<double>(cls.size());
  freeConfig();
}
BENCHMARK(BM_RewriteClassLoader);

}  // namespace

BENCHMARK_MAIN();
