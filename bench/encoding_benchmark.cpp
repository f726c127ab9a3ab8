// Encoding throughput of the wire encoder for a realistic record mix, beside a
// plain memcpy of the same bytes measured in the same run.
//
// The mix, per request: a servlet start (request name, application, URL of
// 40-200 bytes), one or two SQL statements (40-200 byte SQL text) with their end
// records, a few method entry/exit records, the servlet end; a GC start/end pair
// now and then.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/system_events.h"
#include "publish/packet_builder.h"
#include "publish/record_encoder.h"

using namespace orv;

namespace {

std::string text(std::mt19937& rng, const char* prefix) {
  std::uniform_int_distribution<int> len(40, 200);
  std::uniform_int_distribution<int> ch('a', 'z');
  std::string s = prefix;
  int n = len(rng);
  while (static_cast<int>(s.size()) < n) s.push_back(static_cast<char>(ch(rng)));
  return s;
}

template <class E>
E* stamped(E* e, int32_t tid, unsigned t) {
  e->setThreadId(tid);
  e->timeSec_ = 1700000000u + t / 1000;
  e->timeUSec_ = t % 1000000;
  e->cpuTime_ = 1000LL * t;
  return e;
}

struct Mix {
  std::vector<std::unique_ptr<Event>> events;
  size_t bytes = 0;
};

Mix buildMix(int requests) {
    Mix r;
    std::mt19937 rng(42);
    unsigned t = 0;
    for (int req = 0; req < requests; ++req) {
      int32_t tid = 1 + req % 16;
      auto* s = stamped(new ServletEvent(Event::START), tid, ++t);
      std::string url = text(rng, "/shop/");
      s->setUrl(url.c_str());
      s->setRequestName(text(rng, "/shop/").c_str());
      s->setApplicationName(text(rng, "ShopApp").c_str());
      s->setUserName("user");
      s->servletDepth = 1;
      r.events.emplace_back(s);
      for (int q = 0; q < 1 + req % 2; ++q) {
        auto* a = stamped(new SQLEvent(Event::START), tid, ++t);
        a->setDataSourceName("jdbc/ShopDS");
        a->setSql(text(rng, "select * from items where ").c_str());
        a->servletDepth = 2;
        r.events.emplace_back(a);
        auto* b = stamped(new SQLEvent(Event::END), tid, ++t);
        b->servletDepth = 2;
        r.events.emplace_back(b);
      }
      for (int k = 0; k < 2; ++k) {
        auto* me = stamped(new MethodEvent(k == 0 ? Event::START : Event::END), tid, ++t);
        me->method_id = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x80000000u + 8u * (req % 97)));
        r.events.emplace_back(me);
      }
      if (req % 50 == 0) {
        r.events.emplace_back(stamped(new GCEvent(Event::START), 0, ++t));
        auto* g = stamped(new GCEvent(Event::END), 0, ++t);
        g->used_objects = 123456;
        g->used_object_space = 1LL << 30;
        g->total_object_space = 1LL << 32;
        r.events.emplace_back(g);
      }
      auto* e = stamped(new ServletEvent(Event::END), tid, ++t);
      e->servletDepth = 1;
      r.events.emplace_back(e);
    }
    for (auto& e : r.events) r.bytes += RecordEncoder::encodedSize(*e);
    return r;
}

// Two mixes: 100 requests (about 70 KB of records, events and output stay in the
// core's caches) and 1000 requests (about 700 KB: events come from farther away,
// as they do for an agent draining queues that other threads filled).
Mix& mix(int requests) {
  static Mix small = buildMix(100);
  static Mix large = buildMix(1000);
  return requests <= 100 ? small : large;
}

void setCounters(benchmark::State& state, size_t bytesPerIter, size_t recordsPerIter) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIter));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerIter));
}

// The agent's path: encode() checks the room for each record. The buffer has the
// agent's 1 MiB of slack beyond the packet.
constexpr size_t kSlack = 1 << 20;

void BM_EncodeChecked(benchmark::State& state) {
  ProbeMgr::setProbeLevelForTest(3);
  Mix& m = mix(static_cast<int>(state.range(0)));
  std::vector<char> buf(m.bytes + kSlack);
  for (auto _ : state) {
    WireBuffer out(buf.data(), buf.size());
    for (auto& e : m.events) RecordEncoder::encode(e.get(), out);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, m.bytes, m.events.size());
}
BENCHMARK(BM_EncodeChecked)->Arg(100)->Arg(1000);

// A whole packet: header, records through PacketBuilder, count patched.
void BM_EncodePacket(benchmark::State& state) {
  ProbeMgr::setProbeLevelForTest(3);
  Mix& m = mix(static_cast<int>(state.range(0)));
  std::vector<char> buf(m.bytes + kSlack);
  for (auto _ : state) {
    PacketBuilder pb(buf.data(), buf.size());
    for (auto& e : m.events) pb.add(e.get());
    benchmark::DoNotOptimize(pb.finish());
    benchmark::ClobberMemory();
  }
  setCounters(state, m.bytes, m.events.size());
}
BENCHMARK(BM_EncodePacket)->Arg(100)->Arg(1000);

// The same with a buffer just large enough: every record takes the field-by-field
// room check.
void BM_EncodeCheckedTight(benchmark::State& state) {
  ProbeMgr::setProbeLevelForTest(3);
  Mix& m = mix(static_cast<int>(state.range(0)));
  std::vector<char> buf(m.bytes);
  for (auto _ : state) {
    WireBuffer out(buf.data(), buf.size());
    for (auto& e : m.events) RecordEncoder::encode(e.get(), out);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, m.bytes, m.events.size());
}
BENCHMARK(BM_EncodeCheckedTight)->Arg(100)->Arg(1000);

// memcpy of the same bytes, record by record (one copy per record) and in one go.
void BM_MemcpyPerRecord(benchmark::State& state) {
  Mix& m = mix(static_cast<int>(state.range(0)));
  std::vector<char> src(m.bytes + 64), dst(m.bytes + 64);
  std::vector<size_t> sizes;
  WireBuffer out(src.data(), src.size());
  for (auto& e : m.events) sizes.push_back(RecordEncoder::encode(e.get(), out).bytes);
  for (auto _ : state) {
    const char* s = src.data();
    char* d = dst.data();
    for (size_t n : sizes) {
      memcpy(d, s, n);
      d += n;
      s += n;
    }
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
  }
  setCounters(state, m.bytes, m.events.size());
}
BENCHMARK(BM_MemcpyPerRecord)->Arg(100)->Arg(1000);

void BM_MemcpyWhole(benchmark::State& state) {
  Mix& m = mix(static_cast<int>(state.range(0)));
  std::vector<char> src(m.bytes + 64, 'x'), dst(m.bytes + 64);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), m.bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, m.bytes, m.events.size());
}
BENCHMARK(BM_MemcpyWhole)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
