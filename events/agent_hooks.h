// What recording asks of the agent pools above it (publish/), through plain
// functions the pools install when their code is loaded, so that events/ needs
// nothing of their classes:
//   special queue  - hands an event that belongs to no thread's queue to the
//                    event agents' special queue (it owns the event in every
//                    outcome); false when there is no event-agent manager;
//   pending bytes  - the bytes waiting in the network agents, counted against
//                    the memory limit; 0 without a network-agent manager.
#ifndef ORV_EVENTS_AGENT_HOOKS_H
#define ORV_EVENTS_AGENT_HOOKS_H

#include <cstdint>

namespace orv {

class Event;

using SpecialEventQueueFn = bool (*)(Event* e);
using PendingNetworkBytesFn = uint64_t (*)();

void installSpecialEventQueue(SpecialEventQueueFn fn);
void installPendingNetworkBytes(PendingNetworkBytesFn fn);

// False (the event left to the caller) when nothing is installed or the
// installed queue has no manager behind it.
bool queueSpecialEvent(Event* e);
uint64_t pendingNetworkBytes();

}  // namespace orv

#endif  // ORV_EVENTS_AGENT_HOOKS_H
