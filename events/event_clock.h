#ifndef ORV_EVENTS_EVENT_CLOCK_H
#define ORV_EVENTS_EVENT_CLOCK_H

#include "diag/clocks.h"
#include "events/event.h"

namespace orv {

// The one clock-order rule for records: a start reads the wall clock before the
// thread CPU clock, an end reads CPU before wall, so the interval between a
// start and its end never includes the other record's clock reads.
namespace eventclock {

inline void stampStart(Event* e) {
  getCurrentTime(&e->timeSec_, &e->timeUSec_);
  e->cpuTime_ = getCurrentThreadCpuTime();
}

inline void stampEnd(Event* e) {
  e->cpuTime_ = getCurrentThreadCpuTime();
  getCurrentTime(&e->timeSec_, &e->timeUSec_);
}

inline void stamp(Event* e, bool isStart) {
  if (isStart)
    stampStart(e);
  else
    stampEnd(e);
}

inline void stampFor(Event* e, Event::EventSubType st) { stamp(e, st == Event::START); }

inline void stampWallOnly(Event* e) { getCurrentTime(&e->timeSec_, &e->timeUSec_); }

}  // namespace eventclock

}  // namespace orv

#endif  // ORV_EVENTS_EVENT_CLOCK_H
