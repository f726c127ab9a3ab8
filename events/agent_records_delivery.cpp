// The special queue: process-wide records handed to the event agents.
#include "events/event_utils.h"

#include <atomic>

#include "base/probe_log.h"
#include "events/agent_hooks.h"
#include "events/event_pool.h"
#include "events/record_building.h"

namespace orv {

using namespace recording;

namespace {

std::atomic<EventUtils::SpecialQueueSink> gSpecialSink{nullptr};

}  // namespace

namespace recording {

// The event agents' special queue: the one place that hands events to the
// event-agent manager. Without a manager the record cannot be published.
void deliverToEventAgents(Event* e) {
  if (queueSpecialEvent(e)) return;  // takes ownership in every outcome
  ProbeLog::_logDebug("Special event queue not available, event discarded");
  releaseEvent(e);
}

}  // namespace recording

void EventUtils::setSpecialQueueSinkForTest(SpecialQueueSink sink) {
  gSpecialSink.store(sink, std::memory_order_release);
}

void EventUtils::appendToSpecialQueue(Event* event) {
  if (event == nullptr) return;
  SpecialQueueSink sink = gSpecialSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(event);
    return;
  }
  deliverToEventAgents(event);
}

}  // namespace orv
