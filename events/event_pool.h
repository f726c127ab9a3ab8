// EventPool: the blocks events live in, one per event with its texts inline.
//
// Each recording thread takes blocks from a pool of its own (no lock, no atomic
// read-modify-write on the way): free lists by size class, refilled from a
// lock-free stack onto which releasing threads (the event agents) push the blocks
// they are done with, a batch at a time. A pool keeps at most kLimitBytes; what a
// release or a refill finds above that goes back to the allocator. Blocks larger
// than the largest class come from and go back to the allocator directly.
//
// Lifetime: a pool belongs to its thread until the thread exits (a thread-exit
// hook closes it: its free blocks go back to the allocator). Blocks still queued
// or held by an agent then keep the pool object alive: it counts the blocks it
// handed out against those that came back, and whoever brings the count to zero
// after the close (the exiting thread, or the releaser of the last block) deletes
// it. Blocks released after the close go straight to the allocator. So a block
// never returns to a dead pool, whatever happens to the thread's ThreadData.
//
// Releases are batched per releasing thread: releaseEvent collects blocks and
// hands them to their pool when the batch is full, when the next block belongs to
// another pool, or at flushReleasedEvents() (the agents call it after each pass).
#ifndef ORV_EVENTS_EVENT_POOL_H
#define ORV_EVENTS_EVENT_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "events/event.h"

namespace orv {

struct EventBlock {
  void* mem = nullptr;
  EventPool* pool = nullptr;  // null: an allocator block, freed on release
  uint32_t bytes = 0;         // usable bytes
  uint8_t cls = 0;            // size class (0: none)
};

class EventPool {
 public:
  // Free bytes one pool may keep.
  static constexpr size_t kLimitBytes = 64 * 1024;
  // Blocks up to this size are pooled.
  static constexpr size_t kMaxPooledBytes = 4088;
  static constexpr int kClasses = 32;
  // Blocks a releasing thread collects before it hands them over.
  static constexpr uint32_t kBatchBlocks = 128;

  // A block of at least n bytes for the calling thread (mem null when no memory is left).
  static EventBlock take(size_t n) noexcept;
  // Gives back a block taken with take() (any thread), through the calling
  // thread's batch.
  static void give(void* mem, EventPool* pool, uint8_t cls) noexcept;
  // Hands the calling thread's batch of released blocks to their pool.
  static void flush() noexcept;

  // Usable bytes of size class c (1..kClasses), and the class for n bytes (0 when
  // n is above kMaxPooledBytes).
  static size_t classBytes(int c);
  static int classFor(size_t n);

  // --- observation (tests, benchmarks) -----------------------------------------
  // Pool objects alive in the process (open ones and closed ones still waiting
  // for blocks).
  static long livePools();
  // Free bytes the calling thread's pool holds (its lists and the blocks given
  // back to it); 0 when it has none.
  static size_t localFreeBytes();

  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  struct ThreadState;  // per thread: its pool and its batch of released blocks
  struct FreeBlock {
    FreeBlock* next;
    uint8_t cls;
  };

 private:

  EventPool();
  ~EventPool();

  EventBlock takeOwned(int cls) noexcept;  // owner thread
  void refill() noexcept;                  // owner thread
  void close() noexcept;                   // owner thread, at its exit
  // Takes back n blocks (head..tail, bytes in all) from a releasing thread.
  void takeBack(FreeBlock* head, FreeBlock* tail, uint32_t n, size_t bytes) noexcept;
  // n blocks are home (or freed); the last one after the close deletes the pool.
  void settle(int64_t n) noexcept;
  static void freeChain(FreeBlock* b) noexcept;
  static ThreadState& state() noexcept;
  static bool hook(ThreadState& s) noexcept;
  static void threadExit(void* state) noexcept;

  // Owner thread only.
  FreeBlock* lists_[kClasses + 1] = {};
  size_t local_ = 0;
  int64_t issued_ = 0;
  bool closed_ = false;

  // Read by releasers: the owner's local_ as last published.
  std::atomic<size_t> localShown_{0};
  alignas(64) std::atomic<FreeBlock*> returned_{nullptr};
  std::atomic<size_t> returnedBytes_{0};
  std::atomic<int64_t> balance_{0};  // returns subtract; the close adds issued_
  std::atomic<bool> closing_{false};
};

// Makes an E (constructed with args) in one block with room for textBytes bytes
// of inline texts after it, from the calling thread's pool; size_ is the block's
// allocator bytes. Null when no memory is left.
template <class E, class... A>
E* makeEvent(size_t textBytes, A&&... args) noexcept {
  EventBlock b = EventPool::take(sizeof(E) + textBytes);
  if (b.mem == nullptr) return nullptr;
  E* e = new (b.mem) E(std::forward<A>(args)...);
  e->bindBlock(b, sizeof(E));
  return e;
}

// The one way events are released: destroys e and gives its block back (batched,
// see above). Null is ignored.
void releaseEvent(Event* e) noexcept;
// Hands the calling thread's released blocks to their pools now.
void flushReleasedEvents() noexcept;

}  // namespace orv

#endif  // ORV_EVENTS_EVENT_POOL_H
