// Heap snapshot cost: reading a level-2 dump into the class table, sorting it and
// writing the summary, per million live objects. Two variants:
//   Reader        - class data supplied directly (the reading alone);
//   ThroughDouble - the whole command through the profiler-interface double: the
//                   dump request, the capture hooks and one class-load request per
//                   class, as in the probe.
// The dump is synthetic and shaped like a server heap: 800 classes, instances of
// 16-48 bytes, one object array and one primitive array in ten objects.
// Counters: dump bytes, summary bytes, class-load requests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/heap_dump.h"
#include "tests/diag/dump_builder.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

constexpr uintptr_t kClasses = 800;

std::string nameOf(uintptr_t cls) { return "com/example/app/model/Entity" + std::to_string(cls); }

std::vector<unsigned char> makeDump(int64_t objects) {
  heapdumptest::DumpBuilder d;
  d.bytes.reserve(static_cast<size_t>(objects) * 48);
  for (uintptr_t c = 1; c <= kClasses; ++c) d.classDump(c * 8, 1, 0, {4, sizeof(jobjectID)});
  for (int64_t i = 0; i < objects; ++i) {
    uintptr_t id = 0x100000 + static_cast<uintptr_t>(i);
    if (i % 10 == 8) {
      d.objectArray(id, 4, 8);
    } else if (i % 10 == 9) {
      d.primitiveArray(id, 16, JVMPI_CHAR, 2);
    } else {
      uintptr_t cls = (static_cast<uintptr_t>(i) * 2654435761u) % kClasses + 1;
      d.instance(id, cls * 8, static_cast<uint32_t>(16 + 8 * (cls % 5)));
    }
  }
  return d.bytes;
}

bool directClassData(jobjectID id, ClassLoadRecord& rec) {
  uintptr_t cls = reinterpret_cast<uintptr_t>(id) / 8;
  std::snprintf(rec.class_name, sizeof rec.class_name, "%s", nameOf(cls).c_str());
  rec.num_interfaces = 1;
  rec.num_static_fields = 2;
  rec.static_types = new unsigned char[2]{JVMPI_INT, JVMPI_CLASS};
  rec.class_id = id;
  return true;
}

void BM_Reader(benchmark::State& state) {
  std::vector<unsigned char> dump = makeDump(state.range(0));
  size_t summaryBytes = 0;
  for (auto _ : state) {
    HeapSnapshot snap(directClassData);
    snap.read(reinterpret_cast<const char*>(dump.data()), reinterpret_cast<const char*>(dump.data() + dump.size()));
    snap.sortClassTable();
    char* text = snap.createClassSummaryString();
    summaryBytes = text != nullptr ? std::strlen(text) : 0;
    std::free(text);
  }
  state.counters["dump_bytes"] = static_cast<double>(dump.size());
  state.counters["summary_bytes"] = static_cast<double>(summaryBytes);
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reader)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ThroughDouble(benchmark::State& state) {
  FakeJvmpi::install()->NotifyEvent = heapdumptest::heapDispatcher;
  for (uintptr_t c = 1; c <= kClasses; ++c) {
    FakeJvmpi::ScriptedClass sc;
    sc.name = nameOf(c);
    sc.numInterfaces = 1;
    sc.statics = {{"a", "I"}, {"b", "Ljava/lang/Object;"}};
    FakeJvmpi::scriptClass(reinterpret_cast<jobjectID>(c * 8), sc);
  }
  FakeJvmpi::scriptHeapDump(makeDump(state.range(0)));
  size_t summaryBytes = 0;
  for (auto _ : state) {
    char* text = nullptr;
    takeHeapSnapshot(&text);
    summaryBytes = text != nullptr ? std::strlen(text) : 0;
    std::free(text);
  }
  state.counters["summary_bytes"] = static_cast<double>(summaryBytes);
  state.counters["requests_per_snapshot"] =
      static_cast<double>(FakeJvmpi::callCount("RequestEvent")) / static_cast<double>(state.iterations());
  FakeJvmpi::uninstall();
}
BENCHMARK(BM_ThroughDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
