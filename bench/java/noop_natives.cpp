// The natives of NoopNatives.java, built by run_java_benchmark.sh:
//  - start/finish: empty, with the servlet natives' argument lists: what the JNI
//    transitions alone cost;
//  - floorStart/floorFinish: the least any implementation of the servlet natives
//    must do and nothing more, in the natives' order: the start reads the four
//    texts through JNI (a length and a region each), then its wall and
//    thread-CPU clocks; the finish checks its name against the cancel marker (a
//    length), then reads its CPU and wall clocks. Nothing is recorded;
//  - ringStart/ringFinish: the floor keeping what it read (the texts and each
//    record's clocks) in a byte ring of the thread's own, published with a
//    release store, and nothing else a recording needs (no limits, accounting or
//    hand-over): a lower bound for any recording of the pair;
//  - readStart/readFinish: the same kept in a larger ring that a thread of this
//    library reads, as an agent reads what it is handed: every 5 ms (or
//    READ_PERIOD_US) it reads each ring up to what has been published and says
//    how far it got; before each record the owner checks that the record does not
//    overwrite what has not been read (it refuses the record when it would:
//    readRefused counts them). The reader's CPU is its own; what the owner pays
//    for sharing its lines with another core is the owner's. A lower bound for
//    any recording that hands its data to another thread.
#include <jni.h>

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bare_ring.h"

namespace {

volatile long gSink;

long readText(JNIEnv* env, jstring s) {
  if (s == nullptr) return 0;
  jchar units[512];
  jsize n = env->GetStringLength(s);
  if (n <= 0 || n > 512) return n;
  env->GetStringRegion(s, 0, n, units);
  return n + units[n - 1];
}

// The wall and thread-CPU clocks in the natives' order: a start reads the wall
// clock first, a finish the CPU clock.
struct Clocks {
  struct timeval wall;
  struct timespec cpu;
};

Clocks readClocks(bool cpuFirst) {
  Clocks c;
  if (cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
  gettimeofday(&c.wall, nullptr);
  if (!cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
  return c;
}

long wallAndCpu(bool cpuFirst) {
  Clocks c = readClocks(cpuFirst);
  return c.wall.tv_usec + c.cpu.tv_nsec;
}

using barering::Ring;

// A thread's ring, made at its first use (a library loaded at run time keeps
// large thread-locals out of static TLS).
thread_local Ring* tRing = nullptr;

Ring* threadRing() {
  if (tRing == nullptr) {
    tRing = new Ring;
    std::memset(tRing->bytes, 0, sizeof tRing->bytes);
  }
  return tRing;
}

void ringStamp(Ring* r, long kind, bool cpuFirst) {
  Clocks c = readClocks(cpuFirst);
  barering::putStamp(r, barering::Stamp{kind, c.cpu.tv_sec * 1000000000L + c.cpu.tv_nsec,
                                        static_cast<unsigned>(c.wall.tv_sec), static_cast<unsigned>(c.wall.tv_usec)});
}

// --- (f) the ring read by another thread -------------------------------------------

struct ReadRing {
  static constexpr size_t kBytes = 1 << 20;
  alignas(64) unsigned char bytes[kBytes];
  // The owner's.
  size_t head = 0;
  uint64_t total = 0;  // bytes appended in all, wrap padding included
  alignas(64) std::atomic<uint64_t> published{0};
  // The reader's (only it stores it).
  alignas(64) std::atomic<uint64_t> readTotal{0};
};

std::atomic<long> gReadRefused{0};
volatile uint64_t gReaderSink;

struct ReadRings {
  std::mutex lock;
  std::vector<ReadRing*> rings;
};
// Never destroyed: the reader runs until the process ends.
ReadRings* gReadRings = new ReadRings;

// The reader's period in microseconds: READ_PERIOD_US from the environment, 5,000
// by default (about how often the probe's agents come under this load: at the
// fill mark), 50..15,000 (the ring holds about 18 ms of one thread's records).
long readPeriodMicros() {
  const char* v = getenv("READ_PERIOD_US");
  if (v == nullptr) return 5000;
  long us = strtol(v, nullptr, 10);
  if (us >= 50 && us <= 15000) return us;
  fprintf(stderr, "READ_PERIOD_US=%s is outside 50..15000 us: the reader comes every 5000 us\n", v);
  return 5000;
}

void readerLoop() {
  const long us = readPeriodMicros();
  const struct timespec period = {us / 1000000, (us % 1000000) * 1000};
  for (;;) {
    {
      std::lock_guard<std::mutex> g(gReadRings->lock);
      for (ReadRing* r : gReadRings->rings) {
        const uint64_t upTo = r->published.load(std::memory_order_acquire);
        uint64_t sum = 0;
        for (uint64_t at = r->readTotal.load(std::memory_order_relaxed); at < upTo; at += 8) {
          uint64_t word;
          std::memcpy(&word, r->bytes + at % ReadRing::kBytes, sizeof word);
          sum += word;
        }
        gReaderSink = sum;
        r->readTotal.store(upTo, std::memory_order_release);
      }
    }
    nanosleep(&period, nullptr);
  }
}

thread_local ReadRing* tReadRing = nullptr;

ReadRing* threadReadRing() {
  if (tReadRing == nullptr) {
    tReadRing = new ReadRing;
    std::memset(tReadRing->bytes, 0, sizeof tReadRing->bytes);
    static std::once_flag started;
    std::call_once(started, [] { std::thread(readerLoop).detach(); });
    std::lock_guard<std::mutex> g(gReadRings->lock);
    gReadRings->rings.push_back(tReadRing);
  }
  return tReadRing;
}

// Room for n bytes (8-byte steps) that do not overwrite unread bytes; null when
// the reader is too far behind.
unsigned char* readSpace(ReadRing* r, size_t n) {
  n = (n + 7) & ~size_t{7};
  const bool wrap = r->head + n > ReadRing::kBytes;
  const size_t pad = wrap ? ReadRing::kBytes - r->head : 0;
  if (r->total + pad + n - r->readTotal.load(std::memory_order_acquire) > ReadRing::kBytes) {
    gReadRefused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (wrap) r->head = 0;
  unsigned char* p = r->bytes + r->head;
  r->head += n;
  r->total += pad + n;
  return p;
}

// One record: the texts' lengths first, then room for the whole record at once
// (one check against the reader), then the texts and the clocks, published.
void readRecord(ReadRing* r, JNIEnv* env, std::initializer_list<jstring> texts, long kind, bool cpuFirst) {
  // A text's room: its unit count and units, in 8-byte steps (none when skipped).
  auto room = [](jsize u) { return u > 0 ? (sizeof(jsize) + sizeof(jchar) * u + 7) & ~size_t{7} : 0; };
  jsize units[4] = {};
  size_t n = sizeof(barering::Stamp);
  size_t i = 0;
  for (jstring s : texts) {
    jsize u = s != nullptr ? env->GetStringLength(s) : 0;
    units[i] = u > 0 && u <= 512 ? u : 0;
    n += room(units[i++]);
  }
  unsigned char* p = readSpace(r, n);
  if (p == nullptr) return;
  i = 0;
  for (jstring s : texts) {
    jsize u = units[i++];
    if (u == 0) continue;
    std::memcpy(p, &u, sizeof u);
    env->GetStringRegion(s, 0, u, reinterpret_cast<jchar*>(p + sizeof u));
    p += room(u);
  }
  Clocks c = readClocks(cpuFirst);
  barering::Stamp st{kind, c.cpu.tv_sec * 1000000000L + c.cpu.tv_nsec, static_cast<unsigned>(c.wall.tv_sec),
                     static_cast<unsigned>(c.wall.tv_usec)};
  std::memcpy(p, &st, sizeof st);
  r->published.store(r->total, std::memory_order_release);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_NoopNatives_start(JNIEnv*, jclass, jobject, jstring, jstring, jstring, jstring) {}

JNIEXPORT void JNICALL Java_NoopNatives_finish(JNIEnv*, jclass, jstring) {}

JNIEXPORT void JNICALL Java_NoopNatives_floorStart(JNIEnv* env, jclass, jobject, jstring name, jstring app,
                                                   jstring url, jstring user) {
  long s = readText(env, name) + readText(env, app) + readText(env, url) + readText(env, user);
  gSink = s + wallAndCpu(false);
}

JNIEXPORT void JNICALL Java_NoopNatives_floorFinish(JNIEnv* env, jclass, jstring name) {
  long s = name != nullptr ? env->GetStringLength(name) : 0;
  gSink = s + wallAndCpu(true);
}

JNIEXPORT void JNICALL Java_NoopNatives_ringStart(JNIEnv* env, jclass, jobject, jstring name, jstring app,
                                                  jstring url, jstring user) {
  Ring* r = threadRing();
  for (jstring s : {name, app, url, user}) barering::putText(r, env, s);
  ringStamp(r, 1, false);
}

JNIEXPORT void JNICALL Java_NoopNatives_ringFinish(JNIEnv* env, jclass, jstring name) {
  Ring* r = threadRing();
  ringStamp(r, 2 + (name != nullptr ? env->GetStringLength(name) : 0), true);
}

JNIEXPORT void JNICALL Java_NoopNatives_readStart(JNIEnv* env, jclass, jobject, jstring name, jstring app,
                                                  jstring url, jstring user) {
  readRecord(threadReadRing(), env, {name, app, url, user}, 1, false);
}

JNIEXPORT void JNICALL Java_NoopNatives_readFinish(JNIEnv* env, jclass, jstring name) {
  readRecord(threadReadRing(), env, {}, 2 + (name != nullptr ? env->GetStringLength(name) : 0), true);
}

JNIEXPORT jlong JNICALL Java_NoopNatives_readRefused(JNIEnv*, jclass) {
  return gReadRefused.load(std::memory_order_relaxed);
}

}  // extern "C"
