// The two clock reads every recorded event pays for: the wall clock and the
// calling thread's CPU time.
#include <benchmark/benchmark.h>

#include "diag/clocks.h"

using namespace orv;

static void BM_GetCurrentTime(benchmark::State& state) {
  unsigned sec = 0, usec = 0;
  for (auto _ : state) {
    getCurrentTime(&sec, &usec);
    benchmark::DoNotOptimize(sec);
    benchmark::DoNotOptimize(usec);
  }
}
BENCHMARK(BM_GetCurrentTime);

static void BM_GetCurrentThreadCpuTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getCurrentThreadCpuTime());
}
BENCHMARK(BM_GetCurrentThreadCpuTime);
BENCHMARK(BM_GetCurrentThreadCpuTime)->Threads(2);

BENCHMARK_MAIN();
