/*
 * Builds and destroys the heap and lock events. Each constructor passes Event its type, its
 * subtype, a MemoryMonitor size constant and a class kind. Contention events use their own kind,
 * while acquisition and release take KIND_LOCK through the three-argument LockEvent constructor.
 * Each destructor frees its own text fields with freeText.
 */
#include "events/lock_heap_events.h"

#include "events/memory_monitor.h"

namespace orv {

HeapEvent::HeapEvent(EventSubType subType) : Event(HEAP, subType, MemoryMonitor::HEAP, KIND_HEAP) {}
HeapEvent::~HeapEvent() { freeText(instantiated_class_name); }

LockEvent::LockEvent(EventType type, EventSubType subType, int size) : Event(type, subType, size, KIND_LOCK) {}
LockEvent::LockEvent(EventType type, EventSubType subType, int size, ClassKind kind)
    : Event(type, subType, size, kind) {}
LockEvent::~LockEvent() { freeText(className); }

LockAcquisitionEvent::LockAcquisitionEvent(EventSubType subType)
    : LockEvent(LOCK_ACQUISITION, subType, MemoryMonitor::LOCK_ACQUISITION) {}

LockReleaseEvent::LockReleaseEvent(EventSubType subType)
    : LockEvent(LOCK_RELEASE, subType, MemoryMonitor::LOCK_RELEASE) {}

LockContentionEvent::LockContentionEvent(EventSubType subType)
    : LockEvent(LOCK_CONTENTION, subType, MemoryMonitor::LOCK_CONTENTION, KIND_LOCK_CONTENTION) {}
// Only the owner fields are freed here; the LockEvent destructor, which runs afterwards, frees
// className.
LockContentionEvent::~LockContentionEvent() {
  freeText(owningRequestName);
  freeText(owningApplicationName);
}

}  // namespace orv
