// RecordingScope: marks a recording native (or event callback) in progress, from
// before its admission check until it returns. The probe's stop disables the
// probe first and then waits until no recording is in progress before it frees
// what recordings use; a recording that starts after the disable is refused by
// its admission check. One atomic add and one subtract per call.
#ifndef ORV_EVENTS_RECORDING_SCOPE_H
#define ORV_EVENTS_RECORDING_SCOPE_H

#include <atomic>

namespace orv {

class RecordingScope {
 public:
  // Sequentially consistent, so that of a recording entering and a stop
  // disabling the probe at the same time, at least one sees the other: either
  // the admission check sees the probe disabled, or the stop sees the count.
  RecordingScope() { inFlight_.fetch_add(1, std::memory_order_seq_cst); }
  ~RecordingScope() { inFlight_.fetch_sub(1, std::memory_order_release); }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

  static int inFlight() { return inFlight_.load(std::memory_order_seq_cst); }

 private:
  static inline std::atomic<int> inFlight_{0};
};

}  // namespace orv

#endif  // ORV_EVENTS_RECORDING_SCOPE_H
