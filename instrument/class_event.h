// ClassEvent: the announcement of a loaded class (subtype LOAD) or of an unloaded
// one (any other subtype) with its methods.
//
// A class event never refers to a live class-table entry: classData is always a
// clone (delete_flag 1) that the event owns and frees, so the table may free its
// entry at any time while the event waits in a queue.
#ifndef ORV_INSTRUMENT_CLASS_EVENT_H
#define ORV_INSTRUMENT_CLASS_EVENT_H

#include "events/event.h"

namespace orv {

struct jclass_t;

class ClassEvent : public Event {
 public:
  explicit ClassEvent(EventSubType subType);
  // The event with `clone` as its class data; see adoptClassData.
  ClassEvent(EventSubType subType, jclass_t* clone);
  // Frees classData when its delete_flag is set.
  ~ClassEvent() override;

  // Takes `entry` as the class data. A clone (delete_flag 1) is taken over as it
  // is. A live table entry (delete_flag 0) is never kept: the event stores its own
  // clone of it instead (the caller holds the class-table lock that keeps `entry`
  // alive during this call); if that copy cannot be made, classData stays null
  // and the event writes no record. False in that case.
  bool adoptClassData(jclass_t* entry);

  jclass_t* classData = nullptr;
};

}  // namespace orv

#endif  // ORV_INSTRUMENT_CLASS_EVENT_H
