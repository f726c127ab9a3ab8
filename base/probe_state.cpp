#include "base/probe_state.h"

#include <atomic>

namespace {
std::atomic<int> g_level{2};
std::atomic<bool> g_disabled{true};
std::atomic<bool> g_eventPoolReady{false};
std::atomic<bool> g_networkPoolReady{false};

void rederive() {
  // A dead pool must not leave recording running with no consumer.
  g_disabled.store(!(g_eventPoolReady.load() && g_networkPoolReady.load()));
}
}  // namespace

int ProbeState::level() { return g_level.load(std::memory_order_relaxed); }
void ProbeState::setLevel(int level) { g_level.store(level); }

bool ProbeState::isDisabled() { return g_disabled.load(std::memory_order_acquire); }
void ProbeState::setDisabled(bool disabled) { g_disabled.store(disabled); }

void ProbeState::setEventPoolReady(bool ready) {
  if (g_eventPoolReady.exchange(ready) == ready) return;
  rederive();
}

void ProbeState::setNetworkPoolReady(bool ready) {
  if (g_networkPoolReady.exchange(ready) == ready) return;
  rederive();
}

bool ProbeState::isEventPoolReady() { return g_eventPoolReady.load(); }
bool ProbeState::isNetworkPoolReady() { return g_networkPoolReady.load(); }
