/*
 * Keeps the two agent hooks as atomic function pointers, installable from any thread. Each call
 * loads its pointer once and falls back to false or 0 while nothing is installed.
 */
#include "events/agent_hooks.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<SpecialEventQueueFn> gSpecialQueue{nullptr};
std::atomic<PendingNetworkBytesFn> gPendingBytes{nullptr};
}  // namespace

void installSpecialEventQueue(SpecialEventQueueFn fn) { gSpecialQueue.store(fn); }
void installPendingNetworkBytes(PendingNetworkBytesFn fn) { gPendingBytes.store(fn); }

bool queueSpecialEvent(Event* e) {
  SpecialEventQueueFn fn = gSpecialQueue.load();
  // With nothing installed the event is not taken, so the caller still owns it.
  return fn != nullptr && fn(e);
}

uint64_t pendingNetworkBytes() {
  PendingNetworkBytesFn fn = gPendingBytes.load();
  return fn != nullptr ? fn() : 0;
}

}  // namespace orv
