#include "base/probe_state.h"

#include <atomic>
#include <cstdint>

#include "base/hot_path.h"

namespace orv {

namespace {
std::atomic<int> gLevel{2};

// The whole run state in one word, so that the disabled bit is always derived
// from the pool flags it is stored with: two pools becoming ready at the same
// moment can no longer leave a "disabled" computed from a stale flag behind.
constexpr uint32_t kEventReady = 1U << 0;
constexpr uint32_t kNetworkReady = 1U << 1;
constexpr uint32_t kStopped = 1U << 2;  // a stop began; cleared by the next start
constexpr uint32_t kDisabled = 1U << 3;
// Off until the first start.
std::atomic<uint32_t> gState{kStopped | kDisabled};

uint32_t derived(uint32_t s) {
  // A dead pool must not leave recording running with no consumer, and nothing
  // is admitted again between a stop and the next start.
  bool enabled = (s & kEventReady) != 0 && (s & kNetworkReady) != 0 && (s & kStopped) == 0;
  return enabled ? (s & ~kDisabled) : (s | kDisabled);
}

// Applies change() to the word and re-derives the disabled bit in one step.
template <typename F>
void update(F change) {
  uint32_t old = gState.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = change(old);
  } while (!gState.compare_exchange_weak(old, next, std::memory_order_seq_cst, std::memory_order_relaxed));
}

void setFlag(uint32_t flag, bool on) {
  update([flag, on](uint32_t s) { return derived(on ? (s | flag) : (s & ~flag)); });
}
}  // namespace

ORV_HOT_PATH int ProbeState::level() { return gLevel.load(std::memory_order_relaxed); }
void ProbeState::setLevel(int level) { gLevel.store(level); }

ORV_HOT_PATH bool ProbeState::isDisabled() {
  return (gState.load(std::memory_order_acquire) & kDisabled) != 0;
}

ORV_HOT_PATH bool ProbeState::isStopped() { return (gState.load(std::memory_order_acquire) & kStopped) != 0; }

void ProbeState::setDisabled(bool disabled) {
  if (disabled) {
    update([](uint32_t s) { return s | kStopped | kDisabled; });
  } else {
    // Enables regardless of the pools (tests that record without agents); the
    // next pool change derives the state again.
    update([](uint32_t s) { return s & ~(kStopped | kDisabled); });
  }
}

void ProbeState::beginStart() { setFlag(kStopped, false); }

void ProbeState::setEventPoolReady(bool ready) { setFlag(kEventReady, ready); }
void ProbeState::setNetworkPoolReady(bool ready) { setFlag(kNetworkReady, ready); }

bool ProbeState::isEventPoolReady() { return (gState.load() & kEventReady) != 0; }
bool ProbeState::isNetworkPoolReady() { return (gState.load() & kNetworkReady) != 0; }

}  // namespace orv
