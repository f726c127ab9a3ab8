// RecordingScope: marks a recording native (or event callback) in progress, from
// before its admission check until it returns. The probe's stop disables the
// probe first and then waits until no recording is in progress before it frees
// what recordings use; a recording that starts after the disable is refused by
// its admission check.
//
// Each thread counts its own recordings in a slot of its own (one cache line),
// written by that thread alone with plain stores: with one shared counter, two
// recording threads spent about 170 ns per request pair passing its line between
// cores, and each locked add or subtract costs as much as a cache miss.
// inFlight() adds the slots up. A slot is claimed on the thread's first recording
// and handed back when the thread exits; slots are never freed, so their number
// is bounded by the most threads that recorded at one time.
//
// Ordering: of a recording entering and a stop disabling the probe at the same
// time, at least one must see the other (either the admission check sees the
// probe disabled, or the stop sees the count). The entering thread's count store
// and its admission load are kept in order by the stop: inFlight() first makes
// every thread of the process pass a full memory barrier (membarrier), after
// which each count stored before it is visible and each admission check after it
// sees the disable. Where the kernel has no membarrier, entries pay the barrier
// themselves (a locked add).
#ifndef ORV_EVENTS_RECORDING_SCOPE_H
#define ORV_EVENTS_RECORDING_SCOPE_H

#include <pthread.h>

#include <atomic>

namespace orv {

class RecordingScope {
 public:
  RecordingScope() : slot_(ownSlot()) {
    if (slot_->shared || !gHeavyBarrier.load(std::memory_order_relaxed)) {
      slot_->count.fetch_add(1, std::memory_order_seq_cst);
    } else {
      slot_->count.store(slot_->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      // The compiler keeps the admission check after the store; the processor is
      // kept in order by the stop's barrier.
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  ~RecordingScope() {
    if (slot_->shared) {
      slot_->count.fetch_sub(1, std::memory_order_release);
    } else {
      slot_->count.store(slot_->count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
  }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

  // Recordings in progress in the whole process. Costly (it interrupts every
  // running thread of the process): for the stop's wait, not for hot paths.
  static int inFlight();
  // Slots made so far (observation for tests).
  static int slots();

  struct alignas(64) Slot {
    std::atomic<int> count{0};
    std::atomic<bool> taken{false};
    bool shared = false;  // counts for several threads: locked adds
    Slot* next = nullptr;
  };

 private:
  // The calling thread's slot, claimed on first use; never null (without memory
  // for a new slot the thread counts in a shared one).
  static Slot* ownSlot() noexcept;
  static Slot* claimSlot() noexcept;
  static void threadExit(void* slot) noexcept;
  static pthread_key_t* exitKey() noexcept;

  // Whether the stop's membarrier orders the entries (set once, at load).
  static std::atomic<bool> gHeavyBarrier;
  Slot* slot_;
};

}  // namespace orv

#endif  // ORV_EVENTS_RECORDING_SCOPE_H
