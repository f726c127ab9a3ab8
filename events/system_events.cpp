/*
 * Gives each system event its type, subtype, memory-monitor category and kind through the Event
 * constructor. The destructors free the texts the event owns.
 */
#include "events/system_events.h"

#include "events/memory_monitor.h"

namespace orv {

MethodEvent::MethodEvent(EventSubType subType) : Event(METHOD, subType, MemoryMonitor::METHOD, KIND_METHOD) {}
MethodEvent::~MethodEvent() { freeText(data); }

GCEvent::GCEvent(EventSubType subType) : Event(GC, subType, MemoryMonitor::GC, KIND_GC) {}

SamplingEvent::SamplingEvent(EventSubType subType)
    : Event(SAMPLING, subType, MemoryMonitor::SAMPLE, KIND_SAMPLING) {}

void SamplingEvent::setRates(const jint* rates) {
  // Each of the four rates is written, so a null pointer resets any earlier rates to zero rather
  // than keeping them. A non-null pointer must point to at least four ints.
  for (int i = 0; i < 4; ++i) probeLevels[i] = rates ? rates[i] : 0;
}

DroppedEvent::DroppedEvent(EventSubType subType) : Event(DROPPED, subType, MemoryMonitor::DROP, KIND_DROPPED) {}

PSStatusEvent::PSStatusEvent(EventSubType subType)
    : Event(PSSTATUS, subType, MemoryMonitor::PSSTATUS, KIND_PSSTATUS) {}
PSStatusEvent::~PSStatusEvent() { freeText(status_); }

ExceptionEvent::ExceptionEvent(EventSubType subType)
    : Event(EXCEPTION, subType, MemoryMonitor::EXCEPTION, KIND_EXCEPTION) {}
ExceptionEvent::~ExceptionEvent() {
  freeText(exception);
  freeText(class_name);
  freeText(method_name);
  freeText(stacktrace);
}

}  // namespace orv
