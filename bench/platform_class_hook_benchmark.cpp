// Cost the platform layer adds to every class load while the class-load hook is
// enabled and the consumer hands the class back unchanged: building the event,
// the call into NotifyEvent and the check of its answer. The consumer here only
// touches the first and last byte (a real consumer's own parsing is not the
// layer's cost).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/jvmti_jvmpi.h"

namespace {

volatile unsigned gSink;

void JNICALL unchangedConsumer(JVMPI_Event* ev) {
  if (ev->event_type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
    const auto& h = ev->u.class_load_hook;
    gSink = gSink + h.class_data[0] + h.class_data[h.class_data_len - 1];
  }
}

void BM_ClassLoadHookUnchanged(benchmark::State& state) {
  orvplatform::Layer& L = orvplatform::layer();
  L.table.NotifyEvent = unchangedConsumer;
  L.enabled.fetch_or(uint64_t{1} << JVMPI_EVENT_CLASS_LOAD_HOOK);
  std::vector<unsigned char> classFile(static_cast<size_t>(state.range(0)), 0xCA);
  for (auto _ : state) {
    jint newLen = 0;
    unsigned char* newData = nullptr;
    orvplatform::classFileLoadHook(nullptr, nullptr, nullptr, nullptr, "bench/Some", nullptr,
                                   static_cast<jint>(classFile.size()), classFile.data(), &newLen, &newData);
    benchmark::DoNotOptimize(newData);
  }
  state.SetLabel("per class");
}
BENCHMARK(BM_ClassLoadHookUnchanged)->Arg(1024)->Arg(16384);

void BM_ClassLoadHookDisabled(benchmark::State& state) {
  orvplatform::Layer& L = orvplatform::layer();
  L.table.NotifyEvent = unchangedConsumer;
  L.enabled.fetch_and(~(uint64_t{1} << JVMPI_EVENT_CLASS_LOAD_HOOK));
  std::vector<unsigned char> classFile(1024, 0xCA);
  for (auto _ : state) {
    jint newLen = 0;
    unsigned char* newData = nullptr;
    orvplatform::classFileLoadHook(nullptr, nullptr, nullptr, nullptr, "bench/Some", nullptr, 1024, classFile.data(),
                                   &newLen, &newData);
    benchmark::DoNotOptimize(newData);
  }
}
BENCHMARK(BM_ClassLoadHookDisabled);

void BM_MethodHandleLookupKnown(benchmark::State& state) {
  orvplatform::IdHandleTable t(orvplatform::kMethodHandleBase, 8, orvplatform::kMethodHandleLimit);
  for (uintptr_t k = 1; k <= 50000; ++k) t.intern(k << 4);
  uintptr_t k = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.intern(k << 4));
    k = k == 50000 ? 1 : k + 1;
  }
  state.SetLabel("method entry/exit id translation");
}
BENCHMARK(BM_MethodHandleLookupKnown);

}  // namespace

BENCHMARK_MAIN();
