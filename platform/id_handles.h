// 32-bit handles for VM identities.
//
// The probe keeps method and class ids as 32-bit numbers (they travel in 4-byte
// wire fields and Java ints), but a jmethodID or an object address is 64 bits wide.
// The layer therefore hands out handles: handle = base + stride * n for the n-th
// identity seen, and translates handles back where they re-enter the layer.
//
// IdHandleTable is insert-only: a jmethodID is never reused by the VM for another
// method, so a mapping never goes stale. Lookups of known keys take no lock (they
// are on the method entry/exit path); the first sight of a key takes a mutex.
#ifndef ORV_PLATFORM_ID_HANDLES_H
#define ORV_PLATFORM_ID_HANDLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvplatform {

// Method handles: 0x80000000 + 8n, disjoint from the Java side's own (positive
// int) method ids, and spread by (id >> 3) over hash buckets.
constexpr uint32_t kMethodHandleBase = 0x80000000u;
// Class handles: 0x40000000 + 8n.
constexpr uint32_t kClassHandleBase = 0x40000000u;
constexpr uint32_t kHandleStride = 8;
constexpr uint32_t kClassHandleLimit = (kMethodHandleBase - kClassHandleBase) / kHandleStride;
constexpr uint32_t kMethodHandleLimit = (0xFFFFFFF8u - kMethodHandleBase) / kHandleStride + 1;

inline bool isClassHandle(uint64_t h) {
  return h >= kClassHandleBase && h < kMethodHandleBase && (h - kClassHandleBase) % kHandleStride == 0;
}
inline uint32_t classHandleFromIndex(uint32_t n) { return kClassHandleBase + kHandleStride * n; }
inline uint32_t classIndexFromHandle(uint32_t h) { return (h - kClassHandleBase) / kHandleStride; }

class IdHandleTable {
 public:
  // Handles base + stride * n for n < limit. `limit` must leave base + stride * n
  // inside 32 bits.
  IdHandleTable(uint32_t base, uint32_t stride, uint32_t limit);
  ~IdHandleTable();
  IdHandleTable(const IdHandleTable&) = delete;
  IdHandleTable& operator=(const IdHandleTable&) = delete;

  // The handle of `key`, assigning the next one on first sight. 0 for key 0 or
  // when the handle space is used up (logged once).
  uint32_t intern(uintptr_t key);
  // The handle of `key` if it has one, else 0. Never blocks.
  uint32_t lookup(uintptr_t key) const;
  // The key behind `handle`, or 0 when the value is not a handle of this table.
  uintptr_t resolve(uint32_t handle) const;
  size_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Slots {
    size_t mask;
    std::atomic<uintptr_t>* keys;
    std::atomic<uint32_t>* values;
  };
  static constexpr size_t kChunkBits = 12;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;

  static size_t hashOf(uintptr_t key, size_t mask);
  static Slots* newSlots(size_t capacity);
  static void freeSlots(Slots* s);
  static uint32_t find(const Slots* s, uintptr_t key);
  static void place(Slots* s, uintptr_t key, uint32_t value);

  const uint32_t base_, stride_, limit_;
  std::atomic<Slots*> slots_;
  std::vector<Slots*> retired_;  // older tables; readers may still be on them
  std::mutex insertMutex_;
  std::atomic<uint32_t> count_{0};
  size_t chunkCount_;
  std::atomic<std::atomic<uintptr_t>*>* chunks_;  // reverse map, chunk by chunk
  bool exhaustedLogged_ = false;
};

}  // namespace orvplatform

#endif  // ORV_PLATFORM_ID_HANDLES_H
