// Event-agent packet assembly: events per second drained from thread queues
// into packets (encoding, drop accounting and memory release included), for
// several packet sizes. The network hand-over is not part of this figure.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/property_mgr.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "publish/event_agent.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

// The sink hands thread data to this agent. ready() reports false until the agent exists, and
// after the benchmark it is null again.
EventAgent* gAgent = nullptr;
bool ready() { return gAgent != nullptr; }
bool manage(ThreadData* td) { return gAgent->manageThreadData(td); }

// Rotates through four kinds by i % 4: servlet start (with texts), SQL start, SQL end, servlet
// end. Every four events therefore form an SQL pair nested in a servlet pair.
Event* request(int i, JNIEnv* env, int32_t h) {
  Event* e;
  switch (i % 4) {
    case 0: {
      auto* s = new ServletEvent(Event::START);
      s->setRequestName("/shop/cart");
      s->setApplicationName("shop");
      s->setUrl("http://localhost/shop/cart?id=42");
      e = s;
      break;
    }
    case 1: {
      auto* s = new SQLEvent(Event::START);
      s->setSql("select * from cart where id = ?");
      s->setDataSourceName("jdbc/shop");
      e = s;
      break;
    }
    case 2:
      e = new SQLEvent(Event::END);
      break;
    default:
      e = new ServletEvent(Event::END);
      break;
  }
  e->setThread(env, h);
  return e;
}

void BM_PacketAssembly(benchmark::State& state) {
  FakeJvmpi::install();
  PropertyMgr* p = PropertyMgr::getInstance();
  // A limit of 100,000 is well above the 2,000 events each thread queues per iteration, and each
  // iteration drains them all.
  p->putProperty("internal.probe.event.queue.size.limit", "100000");
  // The packet size comes from the benchmark argument (16, 256 or 5000).
  p->putProperty("internal.probe.event.packet.size", std::to_string(state.range(0)).c_str());
  // Called after the property is set, so the thread data takes the new queue limit.
  ThreadData::resetQueueLimitForTest();
  installThreadDataSink(&ready, &manage);
  ThreadMgr* mgr = ThreadMgr::getInstance();
  mgr->start();
  gAgent = new EventAgent(0);
  // The agent's env 0x9000 differs from the four recording threads' envs 0x100 to 0x400.
  gAgent->setRunningForTest(reinterpret_cast<JNIEnv*>(0x9000), true);
  std::vector<ThreadData*> threads;
  for (uintptr_t t = 1; t <= 4; ++t) threads.push_back(mgr->getThreadData(reinterpret_cast<JNIEnv*>(t * 0x100)));
  constexpr int kPerThread = 2000;
  int64_t events = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // Queue filling is kept out of the timing; only the draining by prepare2send is measured.
    state.PauseTiming();
    for (ThreadData* td : threads) {
      for (int i = 0; i < kPerThread; ++i) td->appendEvent(request(i, td->getThreadId(), td->getHandle()));
    }
    state.ResumeTiming();
    // prepare2send is called until it returns 0, and its returned sizes are summed as the bytes
    // processed.
    for (size_t n = gAgent->prepare2send(); n > 0; n = gAgent->prepare2send()) bytes += n;
    // 2,000 events × 4 threads gives 8,000 events per iteration.
    events += kPerThread * static_cast<int64_t>(threads.size());
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The agent is deleted before the thread manager and the sink are torn down, and gAgent is reset
  // so ready() reports false.
  delete gAgent;
  gAgent = nullptr;
  ThreadMgr::destroyInstanceForTest();
  installThreadDataSink(nullptr, nullptr);
  FakeJvmpi::uninstall();
}
BENCHMARK(BM_PacketAssembly)->Arg(16)->Arg(256)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
