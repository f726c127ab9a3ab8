// RecordingScope: marks a recording native (or event callback) in progress, from
// before its admission check until it returns. The probe's stop disables the
// probe first and then waits until no recording is in progress before it frees
// what recordings use; a recording that starts after the disable is refused by
// its admission check.
//
// Each thread counts its own recordings in a slot of its own (one cache line), so
// recording threads never write a line another thread writes: with one shared
// counter, two recording threads spent about 170 ns per request pair passing its
// line between cores. inFlight() adds the slots up. A slot is claimed on the
// thread's first recording and handed back when the thread exits; slots are
// never freed, so their number is bounded by the most threads that recorded at
// one time.
#ifndef ORV_EVENTS_RECORDING_SCOPE_H
#define ORV_EVENTS_RECORDING_SCOPE_H

#include <pthread.h>

#include <atomic>

namespace orv {

class RecordingScope {
 public:
  // Sequentially consistent, so that of a recording entering and a stop
  // disabling the probe at the same time, at least one sees the other: either
  // the admission check sees the probe disabled, or the stop sees the count.
  RecordingScope() : slot_(ownSlot()) { slot_->count.fetch_add(1, std::memory_order_seq_cst); }
  ~RecordingScope() { slot_->count.fetch_sub(1, std::memory_order_release); }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

  // Recordings in progress in the whole process.
  static int inFlight();
  // Slots made so far (observation for tests).
  static int slots();

  struct alignas(64) Slot {
    std::atomic<int> count{0};
    std::atomic<bool> taken{false};
    Slot* next = nullptr;
  };

 private:
  // The calling thread's slot, claimed on first use; never null (without memory
  // for a new slot the thread counts in a shared one).
  static Slot* ownSlot() noexcept;
  static Slot* claimSlot() noexcept;
  static void threadExit(void* slot) noexcept;
  static pthread_key_t* exitKey() noexcept;

  Slot* slot_;
};

}  // namespace orv

#endif  // ORV_EVENTS_RECORDING_SCOPE_H
