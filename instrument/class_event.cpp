/*
 * Builds class events and gives each one a class-table entry copy that it owns, so the event and
 * the table entry live independently.
 */
#include "instrument/class_event.h"

#include "base/probe_log.h"
#include "events/memory_monitor.h"
#include "instrument/class_table.h"

namespace orv {

ClassEvent::ClassEvent(EventSubType subType) : Event(CLASS, subType, MemoryMonitor::CLASS, KIND_CLASS) {}

ClassEvent::ClassEvent(EventSubType subType, jclass_t* clone)
    : Event(CLASS, subType, MemoryMonitor::CLASS, KIND_CLASS) {
  adoptClassData(clone);
}

ClassEvent::~ClassEvent() {
  if (classData && classData->delete_flag) delete classData;
}

bool ClassEvent::adoptClassData(jclass_t* entry) {
  // The old data is freed only when the event owns it and it is not the very entry being adopted
  // again.
  if (classData && classData != entry && classData->delete_flag) delete classData;
  classData = nullptr;
  if (!entry) return true;
  if (entry->delete_flag) {
    classData = entry;
    return true;
  }
  classData = entry->clone();
  if (!classData) {
    ProbeLog::_logWarn("Class event without class data: no memory for the copy of the class entry");
    return false;
  }
  // The flag makes the destructor and any later adoptClassData free this copy.
  classData->delete_flag = 1;
  return true;
}

}  // namespace orv
