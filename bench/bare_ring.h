// The bare ring of the recording benchmarks: a byte ring of the thread's own that
// keeps a servlet pair's texts (read straight from Java through JNI) and each
// record's clocks, published with a release store. It has nothing else a real
// recording needs: no limits or accounting, no event shape, no hand-over to
// another thread, no check that the ring has been read before it wraps. So
// whatever it costs above reading the texts and clocks, any design that keeps
// them for a later reader pays at least that. Header-only: the Java benchmark's
// small native library is built apart from the probe.
#ifndef ORV_BENCH_BARE_RING_H
#define ORV_BENCH_BARE_RING_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace barering {

struct Ring {
  static constexpr size_t kBytes = 64 * 1024;
  alignas(64) unsigned char bytes[kBytes];
  size_t head = 0;
  std::atomic<size_t> published{0};
};

// One record's clocks as the ring keeps them.
struct Stamp {
  long kind, cpu;
  unsigned sec, usec;
};

// n bytes at the ring's head (8-byte steps), wrapping to its start.
inline unsigned char* space(Ring* r, size_t n) {
  if (r->head + n > Ring::kBytes) r->head = 0;
  unsigned char* p = r->bytes + r->head;
  r->head += (n + 7) & ~size_t{7};
  return p;
}

// A Java text's UTF-16 units after their count; texts over 512 units are skipped.
inline void putText(Ring* r, JNIEnv* env, jstring s) {
  if (s == nullptr) return;
  jsize n = env->GetStringLength(s);
  if (n <= 0 || n > 512) return;
  unsigned char* p = space(r, sizeof(jsize) + sizeof(jchar) * n);
  std::memcpy(p, &n, sizeof n);
  env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(p + sizeof n));
}

// Stores a record's clocks and publishes everything up to them.
inline void putStamp(Ring* r, const Stamp& st) {
  std::memcpy(space(r, sizeof st), &st, sizeof st);
  r->published.store(r->head, std::memory_order_release);
}

}  // namespace barering

#endif  // ORV_BENCH_BARE_RING_H
