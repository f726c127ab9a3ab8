/*
 * Maps wide keys to compact 32-bit handles, using an open-addressing hash table for lookups
 * without a lock and a chunked array for the reverse direction. Readers load the current slot
 * table with acquire and probe it linearly. Only intern takes insertMutex_. It grows the table by
 * copying into one of double the size and retires the old table without freeing it, so a reader
 * still probing the old one stays valid until the destructor. The n-th key gets handle base +
 * stride * n, and resolve turns a handle back into n and reads the chunk array. count_ is
 * published last, after both the reverse entry and the hash entry.
 */
#include "platform/id_handles.h"

#include "platform/platform_log.h"

namespace orvplatform {

IdHandleTable::IdHandleTable(uint32_t base, uint32_t stride, uint32_t limit)
    : base_(base), stride_(stride), limit_(limit) {
  // The capacity must be a power of two, because mask is capacity - 1 and hashOf ANDs the mixed
  // key with it.
  slots_.store(newSlots(1024), std::memory_order_release);
  // Rounds up, so a limit of 5000 with 4096-entry chunks gives 2 chunks. The chunks themselves are
  // allocated lazily by intern.
  chunkCount_ = (static_cast<size_t>(limit) + kChunkSize - 1) / kChunkSize;
  chunks_ = new std::atomic<std::atomic<uintptr_t>*>[chunkCount_];
  for (size_t i = 0; i < chunkCount_; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

IdHandleTable::~IdHandleTable() {
  freeSlots(slots_.load());
  for (Slots* s : retired_) freeSlots(s);
  for (size_t i = 0; i < chunkCount_; ++i) delete[] chunks_[i].load();
  delete[] chunks_;
}

// Shift-xor-multiply mixing spreads keys that differ only in high bits or alignment bits before
// the mask picks a slot.
size_t IdHandleTable::hashOf(uintptr_t key, size_t mask) {
  uint64_t k = static_cast<uint64_t>(key);
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return static_cast<size_t>(k) & mask;
}

IdHandleTable::Slots* IdHandleTable::newSlots(size_t capacity) {
  Slots* s = new Slots;
  s->mask = capacity - 1;
  s->keys = new std::atomic<uintptr_t>[capacity];
  s->values = new std::atomic<uint32_t>[capacity];
  for (size_t i = 0; i < capacity; ++i) {
    s->keys[i].store(0, std::memory_order_relaxed);
    s->values[i].store(0, std::memory_order_relaxed);
  }
  return s;
}

void IdHandleTable::freeSlots(Slots* s) {
  if (s == nullptr) return;
  delete[] s->keys;
  delete[] s->values;
  delete s;
}

uint32_t IdHandleTable::find(const Slots* s, uintptr_t key) {
  // Key 0 marks an empty slot, which is why key 0 is never interned. The loop ends because intern
  // keeps the table at most half full, so an empty slot always exists.
  for (size_t i = hashOf(key, s->mask);; i = (i + 1) & s->mask) {
    uintptr_t k = s->keys[i].load(std::memory_order_acquire);
    if (k == key) return s->values[i].load(std::memory_order_relaxed);
    if (k == 0) return 0;
  }
}

// Only under insertMutex_. The value is stored before the key is published, so a
// reader that sees the key also sees its value.
void IdHandleTable::place(Slots* s, uintptr_t key, uint32_t value) {
  size_t i = hashOf(key, s->mask);
  while (s->keys[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & s->mask;
  s->values[i].store(value, std::memory_order_relaxed);
  s->keys[i].store(key, std::memory_order_release);
}

uint32_t IdHandleTable::lookup(uintptr_t key) const {
  if (key == 0) return 0;
  return find(slots_.load(std::memory_order_acquire), key);
}

uint32_t IdHandleTable::intern(uintptr_t key) {
  if (key == 0) return 0;
  uint32_t h = lookup(key);
  if (h != 0) return h;
  std::lock_guard<std::mutex> g(insertMutex_);
  Slots* s = slots_.load(std::memory_order_relaxed);
  // Repeating the search under the lock also stops two threads racing on the same new key from
  // both assigning a handle.
  h = find(s, key);  // a reader on an older table may have missed it
  if (h != 0) return h;
  uint32_t n = count_.load(std::memory_order_relaxed);
  // Once limit handles exist, every new key maps to 0, while keys already interned keep working.
  if (n >= limit_) {
    if (!exhaustedLogged_) {
      exhaustedLogged_ = true;
      platformLog(kPlError, "handle space at 0x%08x is used up (%u handles); further ids map to 0", base_, n);
    }
    return 0;
  }
  // Keep the table at most half full.
  if ((static_cast<size_t>(n) + 1) * 2 > s->mask + 1) {
    Slots* bigger = newSlots((s->mask + 1) * 2);
    for (size_t i = 0; i <= s->mask; ++i) {
      uintptr_t k = s->keys[i].load(std::memory_order_relaxed);
      if (k != 0) place(bigger, k, s->values[i].load(std::memory_order_relaxed));
    }
    // The old table is kept rather than freed, because a lock-free lookup may still be reading it.
    retired_.push_back(s);
    slots_.store(bigger, std::memory_order_release);
    s = bigger;
  }
  size_t chunk = n >> kChunkBits;
  std::atomic<uintptr_t>* c = chunks_[chunk].load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new std::atomic<uintptr_t>[kChunkSize];
    for (size_t i = 0; i < kChunkSize; ++i) c[i].store(0, std::memory_order_relaxed);
    chunks_[chunk].store(c, std::memory_order_release);
  }
  // The reverse entry is stored before count_ advances, so resolve never accepts an n whose key is
  // not yet written.
  c[n & (kChunkSize - 1)].store(key, std::memory_order_release);
  // For base 0x80000000 and stride 8, n = 2 gives 0x80000010.
  h = base_ + stride_ * n;
  place(s, key, h);
  count_.store(n + 1, std::memory_order_release);
  return h;
}

uintptr_t IdHandleTable::resolve(uint32_t handle) const {
  // Checking against base first keeps the unsigned subtraction from wrapping. For example, with
  // base 0x40000000, handle 0x40000018 gives n = 3, and 0x40000004 is off-stride and gives 0.
  if (handle < base_ || (handle - base_) % stride_ != 0) return 0;
  uint32_t n = (handle - base_) / stride_;
  if (n >= count_.load(std::memory_order_acquire)) return 0;
  std::atomic<uintptr_t>* c = chunks_[n >> kChunkBits].load(std::memory_order_acquire);
  return c == nullptr ? 0 : c[n & (kChunkSize - 1)].load(std::memory_order_acquire);
}

}  // namespace orvplatform
