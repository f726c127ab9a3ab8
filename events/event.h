// Event: one timestamped observation made on an application thread, queued in the
// thread's ThreadData and turned into one wire record by an event agent.
//
// Ownership: every text inside an event is an owned array-new copy released by the
// event's destructor; appending an event to a queue hands the event over. Texts
// are bounded to kMaxWireText (65,535) bytes when they are stored (see the text
// setters of the subclasses and events/wire_buffer.h), so every record's size is
// known before it is written.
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

#include <cstdint>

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

  EventType getType() const { return type_; }
  EventSubType getSubType() const { return subType_; }
  ClassKind getClassKind() const { return kind_; }

  // False for CLASS, SAMPLING and DROPPED events: those are never discarded.
  bool isDroppable() const;

  void setThread(JNIEnv* env, int32_t tid) {
    env_ = env;
    tid_ = tid;
  }
  void setThreadId(int32_t tid) { tid_ = tid; }
  int32_t getThreadId() const { return tid_; }

  Event* queueNext_ = nullptr;  // link of the thread's event queue (EventQueue); first, where it adds no padding
  JNIEnv* env_ = nullptr;   // recording thread, in-process only
  int32_t tid_ = 0;         // recording thread's registry handle: the id on the wire
  jlong cpuTime_ = 0;       // thread CPU time in nanoseconds
  unsigned timeSec_ = 0;    // wall clock, seconds (32 bits, as the wire carries it)
  unsigned timeUSec_ = 0;   // wall clock, microseconds
  // Estimated memory footprint in bytes, for the memory accounting. Wider than a
  // short so a large text cannot turn it negative; never sent.
  int size_ = 0;

 protected:
  Event(EventType type, EventSubType subType, int size, ClassKind kind);

 private:
  EventType type_;
  EventSubType subType_;
  ClassKind kind_;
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

// Replaces an owned text field with a bounded copy of `src` (null stays null).
void setEventText(char*& field, const char* src);
// Replaces an owned text field with `owned` (array-new, or null), which the field
// takes over; the text is cut in place to the wire bound.
void adoptEventText(char*& field, char* owned);

#endif  // ORV_EVENTS_EVENT_H
