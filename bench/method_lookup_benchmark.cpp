// Method-table lookups as method entry and exit do them: unlocked (the normal
// mode), locked (configured or during a sweep), and a miss; run with several
// threads to see the cost of the shared lookup accounting.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/method_switches.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"

using namespace orv;

namespace {

// 2,000 classes of 10 methods each, so the tables hold 20,000 method ids.
constexpr int kClasses = 2000;
constexpr int kMethodsPerClass = 10;

// Gives every (class, method) a distinct 8-byte-aligned id above 0x80000000, because cls * 10 + m
// is unique while m < 10. For example, class 3 and method 2 give 0x80000000 + 8 * 32 = 0x80000100.
jmethodID idOf(int cls, int m) {
  return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x80000000u + 8u * (cls * kMethodsPerClass + m)));
}

void buildTables() {
  // The tables are built only on the first call; later benchmarks and runs reuse them.
  static bool built = false;
  if (built) return;
  built = true;
  gMethodHashSize = kDefaultMethodHashSize;
  createMethodTable();
  createClassTable();
  initClassSequenceLock();
  for (int c = 0; c < kClasses; ++c) {
    std::string name = "bench/C" + std::to_string(c);
    auto* entry = new jclass_t(name.c_str(), kMethodsPerClass);
    for (int m = 0; m < kMethodsPerClass; ++m) entry->methods[m].initialize("run", "()V", idOf(c, m), entry);
    entry->doRegister();
  }
}

void BM_GetMethodUnlocked(benchmark::State& state) {
  buildTables();
  gUseMethodLocks.store(false);
  // Each thread starts at a different offset, so the threads spread over different ids. Class and
  // method advance together: i = 7919 gives class 1919 and method 9.
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getMethod(idOf(i % kClasses, i % kMethodsPerClass)));
    ++i;
  }
}
BENCHMARK(BM_GetMethodUnlocked)->Threads(1)->Threads(2)->Threads(4);

void BM_GetMethodLocked(benchmark::State& state) {
  buildTables();
  // Only thread 0 switches the locks on and off, so the flag is not changed by each thread.
  if (state.thread_index() == 0) gUseMethodLocks.store(true);
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getMethod(idOf(i % kClasses, i % kMethodsPerClass)));
    ++i;
  }
  if (state.thread_index() == 0) gUseMethodLocks.store(false);
}
BENCHMARK(BM_GetMethodLocked)->Threads(1)->Threads(4);

void BM_GetMethodMiss(benchmark::State& state) {
  buildTables();
  gUseMethodLocks.store(false);
  // The ids start at 0x10 and rise in 8-byte steps. They stay below the first table id
  // (0x80000000) for about 268 million iterations, so each lookup misses.
  uintptr_t v = 0x10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getMethod(reinterpret_cast<jmethodID>(v)));
    v += 8;
  }
}
BENCHMARK(BM_GetMethodMiss);

}  // namespace

BENCHMARK_MAIN();
