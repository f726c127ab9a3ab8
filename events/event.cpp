/*
 * Builds events and routes their memory. The destructor leaves the block's pool and size class in
 * a thread-local, and the class's operator delete then reads it to give the block back to that
 * pool, or to the allocator when the pool is null. Texts go inline in the block's tail while room
 * lasts, else into array-new copies, and freeText tells the two apart by address.
 */
#include "events/event.h"

#include <cstdlib>
#include <cstring>

#include "base/hot_path.h"
#include "events/event_pool.h"
#include "events/wire_buffer.h"

namespace orv {

namespace {

// What ~Event leaves for the operator delete that follows it in a delete
// expression (the object is gone by then): the pool its block goes back to.
struct Dying {
  EventPool* pool;
  uint8_t cls;
};
thread_local Dying t_dying{nullptr, 0};

}  // namespace

ORV_HOT_PATH Event::Event(EventType type, EventSubType subType, int size)
    : size_(size), type_(static_cast<uint8_t>(type)), subType_(static_cast<uint8_t>(subType)), kind_(KIND_EVENT) {}

ORV_HOT_PATH Event::Event(EventType type, EventSubType subType, int size, ClassKind kind)
    : size_(size), type_(static_cast<uint8_t>(type)), subType_(static_cast<uint8_t>(subType)), kind_(kind) {}

Event::~Event() { t_dying = Dying{pool_, blockClass_}; }

void* Event::operator new(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* Event::operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n); }

void Event::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Dying d = t_dying;
  // Cleared so the recorded pool serves this one delete only.
  t_dying.pool = nullptr;
  EventPool::give(p, d.pool, d.cls);
}

// Runs only when a constructor throws after the nothrow new, whose memory came straight from
// malloc.
void Event::operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

bool Event::isDroppable() const {
  return type_ != CLASS && type_ != SAMPLING && type_ != DROPPED;
}

ORV_HOT_PATH void Event::bindBlock(const EventBlock& b, size_t objectSize) {
  pool_ = b.pool;
  blockClass_ = b.cls;
  // Inline room begins right after the object: a 96-byte object in a 120-byte block leaves offsets
  // 96 to 119 for texts.
  tailPos_ = static_cast<uint32_t>(objectSize);
  tailEnd_ = b.bytes;
  size_ = static_cast<int>(b.bytes);
}

ORV_HOT_PATH char* Event::storeText(const char* bytes, size_t len) {
  char* out = inlineRoom(len + 1);
  // No inline room left: fall back to an owned copy, which freeText later deletes.
  if (out == nullptr) out = new (std::nothrow) char[len + 1];
  if (out == nullptr) return nullptr;
  if (len != 0) memcpy(out, bytes, len);
  out[len] = '\0';
  return out;
}

void Event::setText(char*& field, const char* src) {
  char* copy = nullptr;
  if (src != nullptr) {
    // No further than one byte past the bound: enough to know whether to cut.
    size_t len = strnlen(src, wire::kMaxWireText + 1);
    copy = storeText(src, wire::utf8BoundedLength(src, len));
  }
  // The copy is made before the old text is freed, so src may point into the field itself.
  freeText(field);
  field = copy;
}

void Event::adoptText(char*& field, char* owned) {
  // Adopting the field's own text: freeing it first would free the text being adopted.
  if (owned == field) {
    boundInPlace(field);
    return;
  }
  freeText(field);
  field = boundInPlace(owned);
}

void Event::freeText(char*& field) {
  if (field != nullptr && !holdsInline(field)) delete[] field;
  field = nullptr;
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

}  // namespace orv
