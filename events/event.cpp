#include "events/event.h"

#include "events/wire_buffer.h"

Event::Event(EventType type, EventSubType subType, int size)
    : size_(size), type_(type), subType_(subType), kind_(KIND_EVENT) {}

Event::Event(EventType type, EventSubType subType, int size, ClassKind kind)
    : size_(size), type_(type), subType_(subType), kind_(kind) {}

Event::~Event() = default;

bool Event::isDroppable() const {
  return type_ != CLASS && type_ != SAMPLING && type_ != DROPPED;
}

void setEventText(char*& field, const char* src) {
  char* copy = boundedCopy(src);
  delete[] field;
  field = copy;
}

void adoptEventText(char*& field, char* owned) {
  if (owned == field) {
    boundInPlace(field);
    return;
  }
  delete[] field;
  field = boundInPlace(owned);
}
