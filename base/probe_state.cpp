#include "base/probe_state.h"

#include <atomic>

#include "base/hot_path.h"

namespace orv {

namespace {
std::atomic<int> gLevel{2};
std::atomic<bool> gDisabled{true};
std::atomic<bool> gEventPoolReady{false};
std::atomic<bool> gNetworkPoolReady{false};

void rederive() {
  // A dead pool must not leave recording running with no consumer.
  gDisabled.store(!(gEventPoolReady.load() && gNetworkPoolReady.load()));
}
}  // namespace

ORV_HOT_PATH int ProbeState::level() { return gLevel.load(std::memory_order_relaxed); }
void ProbeState::setLevel(int level) { gLevel.store(level); }

ORV_HOT_PATH bool ProbeState::isDisabled() { return gDisabled.load(std::memory_order_acquire); }
void ProbeState::setDisabled(bool disabled) { gDisabled.store(disabled); }

void ProbeState::setEventPoolReady(bool ready) {
  if (gEventPoolReady.exchange(ready) == ready) return;
  rederive();
}

void ProbeState::setNetworkPoolReady(bool ready) {
  if (gNetworkPoolReady.exchange(ready) == ready) return;
  rederive();
}

bool ProbeState::isEventPoolReady() { return gEventPoolReady.load(); }
bool ProbeState::isNetworkPoolReady() { return gNetworkPoolReady.load(); }

}  // namespace orv
