// Hot paths of the runtime foundation: queue append/pop, registry lookups and a
// log call that the level filters out.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/orv_hash_table.h"
#include "base/orv_list.h"
#include "base/orvela_base.h"
#include "base/probe_log.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

void* fake(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

// One locked append and one locked pop: what a recording native and its event
// agent each pay per event.
void BM_LockedListAppendPop(benchmark::State& state) {
  if (state.range(0) != 0) FakeJvmpi::install();
  {
    OrvList<void*> queue(true);
    uintptr_t n = 1;
    for (auto _ : state) {
      queue.append(fake(n++));
      benchmark::DoNotOptimize(queue.pop());
    }
  }
  FakeJvmpi::uninstall();
}
BENCHMARK(BM_LockedListAppendPop)->Arg(0)->Arg(1)->ArgNames({"rawMonitor"});

void BM_RegistryGet(benchmark::State& state) {
  OrvHashTable<void*, void*> table(64, true);
  for (uintptr_t i = 1; i <= 200; ++i) table.put(fake(i * 4099), fake(i));
  uintptr_t i = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.get(fake(i * 4099)));
    i = i == 200 ? 1 : i + 1;
  }
}
BENCHMARK(BM_RegistryGet);

// A debug line at INFO level: only the level test runs.
void BM_FilteredLogCalls(benchmark::State& state) {
  OrvelaBase obj("Bench");
  for (auto _ : state) {
    obj._logDebug(ORV_HERE, "never formatted");
    ProbeLog::_logV(1, "PROBE_DEBUG", "never formatted");
  }
}
BENCHMARK(BM_FilteredLogCalls);

}  // namespace

BENCHMARK_MAIN();
