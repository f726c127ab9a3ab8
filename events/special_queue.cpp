// The special queue: process-wide records handed to the event agents.
#include "events/event_utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "diag/clocks.h"
#include "events/admission.h"
#include "events/agent_hooks.h"
#include "events/event_clock.h"
#include "events/event_pool.h"
#include "events/gps_token_utils.h"
#include "events/lock_heap_events.h"
#include "events/memory_monitor.h"
#include "events/method_id.h"
#include "events/method_switches.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "events/wire_buffer.h"
#include "events/record_building.h"

using namespace recording;

namespace {

std::atomic<EventUtils::SpecialQueueSink> g_specialSink{nullptr};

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
  g_specialSink.store(sink, std::memory_order_release);
}

void EventUtils::appendToSpecialQueue(Event* event) {
  if (event == nullptr) return;
  SpecialQueueSink sink = g_specialSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(event);
    return;
  }
  deliverToEventAgents(event);
}
