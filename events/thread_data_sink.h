// The hand-over point between the thread registry and the event-agent manager.
//
// Every ThreadData the registry creates for an application thread is handed to
// the event-agent manager, which assigns it to one event agent; that agent drains
// the thread's queue and finally deletes the object. The registry must not depend
// on the agent pool's classes, so the manager installs two plain functions here
// when it starts and removes them (installThreadDataSink(nullptr, nullptr)) when
// it stops:
//   ready()   - true while the manager accepts threads (EventAgentMgr::isReady);
//   manage(td)- assign td to an agent; false when no agent could take it.
// With no sink installed the registry behaves as if the manager were not ready:
// it creates no per-thread data ("EventMgr not ready, returning null").
#ifndef ORV_EVENTS_THREAD_DATA_SINK_H
#define ORV_EVENTS_THREAD_DATA_SINK_H

namespace orv {

class ThreadData;

using ThreadDataReadyFn = bool (*)();
using ThreadDataManageFn = bool (*)(ThreadData* td);

// Installs (or, with a null, removes) the sink; both functions or neither.
void installThreadDataSink(ThreadDataReadyFn ready, ThreadDataManageFn manage);

// True when a sink is installed and its ready() answers true.
bool threadDataSinkReady();

// Hands td to the installed sink; false when there is none or it refuses.
bool threadDataSinkManage(ThreadData* td);

}  // namespace orv

#endif  // ORV_EVENTS_THREAD_DATA_SINK_H
