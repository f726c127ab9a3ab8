// Event: one timestamped observation made on an application thread, queued in the
// thread's ThreadData and turned into one wire record by an event agent.
//
// Memory: an event made by makeEvent (events/event_pool.h) lives in one block from
// the recording thread's pool, its texts inline in the block's tail after the
// object; releaseEvent gives the block back. Plain new/delete still work (the
// allocator, no inline room). A text field holds null, a text inside the event's
// own block, or an owned array-new copy; the destructors free only the latter
// (freeText). Appending an event to a queue hands the event over. Texts are
// bounded to kMaxWireText (65,535) bytes when they are stored (the setters below
// and events/wire_buffer.h), so every record's size is known before it is written.
//
// Thread identity: `env_` is the recording thread's JNIEnv* and is used only
// inside the process. What goes out (the wire's thread id) is `tid_`, the 32-bit
// handle the thread registry gave the thread's ThreadData. Recording code sets
// both: setThread(env, tid) (or the two setters). An event whose tid_ was never set
// carries 0, which no registered thread has.
//
// Type dispatch goes through type_ (getType()), as the wire encoder's writers are
// chosen by it. Each concrete class also records which class it is (getClassKind())
// so the encoder can refuse an event whose type does not match the object behind
// it instead of reading fields the object does not have.
#ifndef ORV_EVENTS_EVENT_H
#define ORV_EVENTS_EVENT_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace orv {

class EventPool;
struct EventBlock;

class Event {
 public:
  enum EventType {
    SERVERNAME = 0,
    CLASS = 1,
    REQUEST = 2,
    METHOD = 3,
    SERVLET = 4,
    EJB = 5,
    TRACE = 6,
    SQL = 7,
    GC = 8,
    JMS = 9,
    JCA = 10,
    JNDI = 11,
    MAIL = 12,
    SAMPLING = 13,
    GPS = 14,
    DROPPED = 15,
    CTG = 16,
    MQI = 17,
    PORTAL_AUTH = 18,
    PORTAL_AC = 19,
    PORTAL_CREDENTIALVAULT = 20,
    PORTAL_CONTENTACCESS = 21,
    PORTAL_PAGE = 22,
    PORTAL_PORTLET = 23,
    PSSTATUS = 24,
    EXCEPTION = 25,
    MQ = 26,
    GPSMQ = 27,
    DOVERBFOR = 28,
    POLLFOREVENTS = 29,
    HEAP = 30,
    LOCK_ACQUISITION = 31,
    LOCK_CONTENTION = 32,
    LOCK_RELEASE = 33,
    PORTAL_GATEWAY_SERVLET = 34,
    PORTAL_MODEL_BUILDING = 35,
    PORTAL_PAGE_LOADING = 36
  };

  enum EventSubType {
    START = 0,
    END = 1,
    ERRORS = 2,
    LOAD = 3,
    UNLOAD = 4,
    CONNECT = 5,
    COMPLETE = 6,
    NOSTYPE = 7
  };

  enum JMS_ACTION { JMS_RECEIVE = 1, JMS_BROWSE = 2, JMS_SEND = 3, JMS_PUBLISH = 4 };

  // The concrete class of an event object (see the header comment).
  enum ClassKind : uint8_t {
    KIND_EVENT = 0,  // a bare Event: has no writer
    KIND_SERVERNAME,
    KIND_CLASS,
    KIND_METHOD,
    KIND_EXCEPTION,
    KIND_REQUEST,  // RequestEvent itself and the subclasses that add no fields
    KIND_GPS,
    KIND_MQ,
    KIND_GPSMQ,
    KIND_SQL,
    KIND_GC,
    KIND_JMS,
    KIND_JCA,
    KIND_JNDI,
    KIND_MAIL,
    KIND_SAMPLING,
    KIND_DROPPED,
    KIND_CTG,
    KIND_MQI,
    KIND_PORTAL_AUTH_AC,
    KIND_PORTAL_CREDENTIALVAULT,
    KIND_PORTAL_CONTENTACCESS,
    KIND_PORTAL_AGGREGATE,
    KIND_PSSTATUS,
    KIND_HEAP,
    KIND_LOCK,  // LockEvent, LockAcquisitionEvent, LockReleaseEvent
    KIND_LOCK_CONTENTION
  };

  // env_ null, tid_ 0, times zero, size_ = size.
  Event(EventType type, EventSubType subType, int size);
  virtual ~Event();

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Plain new/delete: a block of its own from the allocator. An event made in a
  // pool block (makeEvent) may be deleted too: its block goes back to its pool.
  static void* operator new(std::size_t n);
  static void* operator new(std::size_t n, const std::nothrow_t&) noexcept;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;
  static void operator delete(void*, void*) noexcept {}

  EventType getType() const { return static_cast<EventType>(type_); }
  EventSubType getSubType() const { return static_cast<EventSubType>(subType_); }
  ClassKind getClassKind() const { return kind_; }

  // False for CLASS, SAMPLING and DROPPED events: those are never discarded.
  bool isDroppable() const;

  void setThread(JNIEnv* env, int32_t tid) {
    env_ = env;
    tid_ = tid;
  }
  void setThreadId(int32_t tid) { tid_ = tid; }
  int32_t getThreadId() const { return tid_; }

  // --- texts ---------------------------------------------------------------------
  // Replaces a text field with a bounded copy of src (null stays null), inline
  // when the block has room left, else an owned array-new copy.
  void setText(char*& field, const char* src);
  // Replaces a text field with `owned` (array-new, or null), which the field takes
  // over; the text is cut in place to the wire bound.
  void adoptText(char*& field, char* owned);
  // Frees a field's owned copy (an inline text needs nothing) and nulls it.
  void freeText(char*& field);
  // A terminated copy of len bytes (the caller has bounded them), inline when
  // there is room; null only when no memory is left.
  char* storeText(const char* bytes, size_t len);
  // n bytes of the block's inline room, or null when fewer are left.
  char* inlineRoom(size_t n) {
    if (tailEnd_ - tailPos_ < n) return nullptr;
    char* p = reinterpret_cast<char*>(this) + tailPos_;
    tailPos_ += static_cast<uint32_t>(n);
    return p;
  }
  // Whether p points into this event's own block (an inline text).
  bool holdsInline(const char* p) const {
    const char* b = reinterpret_cast<const char*>(this);
    return p >= b && p < b + tailEnd_;
  }

  // --- block ------------------------------------------------------------------------
  // Allocator bytes of the event's block (texts inline included); 0 for an event
  // not made by makeEvent.
  uint32_t blockBytes() const { return tailEnd_; }
  EventPool* blockPool() const { return pool_; }
  uint8_t blockClass() const { return blockClass_; }
  // makeEvent only: the object was constructed at the start of block b, whose
  // bytes after objectSize are the inline room.
  void bindBlock(const EventBlock& b, size_t objectSize);

  // Fields in an order that leaves no padding inside the object.
  Event* queueNext_ = nullptr;  // link of the thread's event queue (EventQueue)
  JNIEnv* env_ = nullptr;   // recording thread, in-process only
  jlong cpuTime_ = 0;       // thread CPU time in nanoseconds
  int32_t tid_ = 0;         // recording thread's registry handle: the id on the wire
  unsigned timeSec_ = 0;    // wall clock, seconds (32 bits, as the wire carries it)
  unsigned timeUSec_ = 0;   // wall clock, microseconds
  // Memory footprint in bytes, for the memory accounting: the block's allocator
  // bytes for an event made by makeEvent, a per-class estimate otherwise. Wider
  // than a short so a large text cannot turn it negative; never sent.
  int size_ = 0;

 protected:
  Event(EventType type, EventSubType subType, int size, ClassKind kind);

 private:
  EventPool* pool_ = nullptr;  // the pool the block goes back to; null: the allocator
  uint32_t tailPos_ = 0;       // offset of the first free inline byte
  uint32_t tailEnd_ = 0;       // offset of the block's end (its usable bytes)
  uint8_t type_;
  uint8_t subType_;
  ClassKind kind_;
  uint8_t blockClass_ = 0;  // the pool's size class of the block
};

// Action codes carried by MQ records.
enum MQ_ACTION {
  MQ_BACK = 0,
  MQ_BEGIN = 1,
  MQ_CLOSE = 2,
  MQ_CMIT = 3,
  MQ_CONN = 4,
  MQ_CONNX = 5,
  MQ_DISC = 6,
  MQ_GET_RECEIVE = 7,
  MQ_INQ = 8,
  MQ_OPEN = 9,
  MQ_PUT = 10,
  MQ_PUT1 = 11,
  MQ_SET = 12,
  MQ_GET_BROWSE = 13
};

// Lock-event codes.
enum LockEventType {
  START_LOCK_ACQUISITION = 1,
  END_LOCK_ACQUISITION = 2,
  START_LOCK_CONTENTION = 3,
  END_LOCK_CONTENTION = 4,
  START_LOCK_RELEASE = 5,
  END_LOCK_RELEASE = 6
};

// The 32-bit id a pointer-typed id (jmethodID, jobjectID) carries on the wire.
// The platform layer hands out method and class ids that are 32-bit handles, and
// the Java side's int method ids are stored zero-extended (methodIdFromJava in
// events/method_id.h), so this conversion is exact for both.
template <class P>
inline uint32_t wireId(P id) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
}

// The same as Event::setText / adoptText for a field that holds no inline text
// (an event not made by makeEvent): always owned array-new copies.
void setEventText(char*& field, const char* src);
void adoptEventText(char*& field, char* owned);

}  // namespace orv

#endif  // ORV_EVENTS_EVENT_H
