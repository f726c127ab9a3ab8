#include "events/agent_hooks.h"

#include <atomic>

namespace {
std::atomic<SpecialEventQueueFn> g_specialQueue{nullptr};
std::atomic<PendingNetworkBytesFn> g_pendingBytes{nullptr};
}  // namespace

void installSpecialEventQueue(SpecialEventQueueFn fn) { g_specialQueue.store(fn); }
void installPendingNetworkBytes(PendingNetworkBytesFn fn) { g_pendingBytes.store(fn); }

bool queueSpecialEvent(Event* e) {
  SpecialEventQueueFn fn = g_specialQueue.load();
  return fn != nullptr && fn(e);
}

uint64_t pendingNetworkBytes() {
  PendingNetworkBytesFn fn = g_pendingBytes.load();
  return fn != nullptr ? fn() : 0;
}
