#include "base/probe_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orv {
namespace {

// Spins first, so that both threads usually meet within nanoseconds, and yields
// once the other thread is clearly not running (two cores, shared with builds).
void pause(int spins) {
  if (spins > 2000) std::this_thread::yield();
}

// Back to "stopped, no pool ready" between tests.
void reset() {
  ProbeState::setDisabled(true);
  ProbeState::setEventPoolReady(false);
  ProbeState::setNetworkPoolReady(false);
}

// Both pools becoming ready at the same moment must always enable the probe: a
// state derived from flags read before the other pool's update could be stored
// last and leave the probe disabled for good.
TEST(ProbeState, PoolsReadyAtTheSameMomentAlwaysEnable) {
  constexpr int kRounds = 10000;
  std::atomic<int> round{0};
  std::atomic<int> arrived{0};
  std::atomic<bool> stop{false};
  std::thread network([&] {
    for (int r = 1; r <= kRounds && !stop.load(); ++r) {
      for (int spins = 0; round.load(std::memory_order_acquire) != r && !stop.load(); ++spins) pause(spins);
      ProbeState::setNetworkPoolReady(true);
      arrived.fetch_add(1);
    }
  });
  int stuck = 0;
  for (int r = 1; r <= kRounds; ++r) {
    reset();
    ProbeState::beginStart();
    arrived.store(0);
    round.store(r, std::memory_order_release);
    ProbeState::setEventPoolReady(true);
    for (int spins = 0; arrived.load() == 0; ++spins) pause(spins);
    if (ProbeState::isDisabled()) ++stuck;
  }
  stop.store(true);
  network.join();
  EXPECT_EQ(stuck, 0) << "of " << kRounds << " simultaneous starts";
  reset();
}

// A stop keeps the probe disabled even when a pool reports ready again while the
// stop is under way (a network agent reconnecting); only the next start enables.
TEST(ProbeState, StopHoldsUntilTheNextStart) {
  reset();
  ProbeState::beginStart();
  ProbeState::setEventPoolReady(true);
  EXPECT_TRUE(ProbeState::isDisabled());
  ProbeState::setNetworkPoolReady(true);
  EXPECT_FALSE(ProbeState::isDisabled());

  ProbeState::setDisabled(true);
  ProbeState::setNetworkPoolReady(false);
  ProbeState::setNetworkPoolReady(true);
  EXPECT_TRUE(ProbeState::isDisabled());

  ProbeState::beginStart();
  EXPECT_FALSE(ProbeState::isDisabled());
  ProbeState::setEventPoolReady(false);
  EXPECT_TRUE(ProbeState::isDisabled());
  EXPECT_TRUE(ProbeState::isNetworkPoolReady());
  EXPECT_FALSE(ProbeState::isEventPoolReady());
  reset();
}

}  // namespace
}  // namespace orv
