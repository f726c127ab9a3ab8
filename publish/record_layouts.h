// The layout of every event record, written once as a template over a "sink":
// SizeSink adds up the bytes a record takes, WriteSink stores them at a cursor.
// Computing a record's size and writing it therefore walk the very same fields,
// so the size known before writing is exactly what gets written.
//
// Internal to the encoder (record_encoder.cpp, class_record.cpp).
#ifndef ORV_PUBLISH_RECORD_LAYOUTS_H
#define ORV_PUBLISH_RECORD_LAYOUTS_H

#include <cstring>

#include "events/event.h"
#include "events/lock_heap_events.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "events/wire_buffer.h"
#include "instrument/class_event.h"
#include "publish/wire_codes.h"

namespace orv {

// The record helpers are forced inline into layoutEvent so that the sink's
// cursor can live in a register: byte stores through a char* may alias anything
// in memory, so a cursor kept in memory would be reloaded after every store.
#define ORV_WIRE_INLINE inline __attribute__((always_inline))

namespace wire {

// Size and write of a class record (its method list lives in the class table's
// entry types); defined in class_record.cpp.
size_t classRecordSize(const ClassEvent& e);
void writeClassRecord(const ClassEvent& e, char*& p);

struct SizeSink {
  size_t n = 0;
  void byte(uint8_t) { n += 1; }
  void u16(uint16_t) { n += 2; }
  void u32(uint32_t) { n += 4; }
  void u64(uint64_t) { n += 8; }
  void str(const char* s) { n += stringSize(s); }
  // A string of exactly `len` bytes (len already within the bound).
  void strN(const char*, size_t len) { n += 2 + len; }
  void raw(const void*, size_t len) { n += len; }
  void end() { n += 2; }
  void classRecord(const ClassEvent& e) { n += classRecordSize(e); }
};

struct WriteSink {
  char* p;
  void byte(uint8_t v) { putByte(p, v); }
  void u16(uint16_t v) { putShort(p, v); }
  void u32(uint32_t v) { putInt(p, v); }
  void u64(uint64_t v) { putLong(p, v); }
  void str(const char* s) { putString(p, s); }
  void strN(const char* s, size_t len) { putUTF(p, s, len); }
  void raw(const void* d, size_t len) { putRaw(p, d, len); }
  void end() { putShort(p, kTerminator); }
  void classRecord(const ClassEvent& e) { writeClassRecord(e, p); }
};

// WriteSink for a cursor known to have room for the record plus kBlockCopySlack
// bytes: texts are copied in one pass (putStringRoomy).
constexpr size_t kBlockCopySlack = 48;
struct RoomyWriteSink : WriteSink {
  void str(const char* s) { p = putStringRoomy(p, s); }
};

// Writes while checking the room before every field. Once a field does not fit,
// nothing more is written and `overflow` is set: the cursor the caller holds has
// not moved, so the record counts as not written (the bytes already stored lie in
// the free part of the buffer). One pass for the common case where it fits.
struct CheckedWriteSink {
  char* p;
  char* limit;
  bool overflow = false;
  // Once set, overflow stays set; later fields that happen to fit may still be
  // stored, but the record as a whole is refused.
  bool need(size_t n) {
    if (static_cast<size_t>(limit - p) < n) {
      overflow = true;
      return false;
    }
    return true;
  }
  void byte(uint8_t v) {
    if (need(1)) putByte(p, v);
  }
  void u16(uint16_t v) {
    if (need(2)) putShort(p, v);
  }
  void u32(uint32_t v) {
    if (need(4)) putInt(p, v);
  }
  void u64(uint64_t v) {
    if (need(8)) putLong(p, v);
  }
  void str(const char* s) {
    if (!s) return;
    size_t n = textLength(s);
    if (need(2 + n)) putUTF(p, s, n);
  }
  void strN(const char* s, size_t len) {
    if (need(2 + len)) putUTF(p, s, len);
  }
  void raw(const void* d, size_t len) {
    if (need(len)) putRaw(p, d, len);
  }
  void end() {
    if (need(2)) putShort(p, kTerminator);
  }
  void classRecord(const ClassEvent& e) {
    if (need(classRecordSize(e))) writeClassRecord(e, p);
  }
};

// Largest record of every type whose size has a fixed bound: at most four texts
// of at most 65,535 bytes each (the GPS-MQ token counts as one) plus fixed fields
// well under 128 bytes. Class and MQI records have no such bound (method lists and
// call-type arrays).
constexpr size_t kMaxBoundedRecordSize = 4 * (2 + kMaxWireText) + 128;
inline bool hasBoundedSize(const Event& e) {
  return e.getType() != Event::CLASS && e.getType() != Event::MQI;
}

// --- building blocks -------------------------------------------------------------

// Timed header: code, thread handle, depth byte, seconds, microseconds, CPU time.
template <class S>
ORV_WIRE_INLINE void timedHeader(S& s, uint8_t code, const Event& e, int depth) {
  s.byte(code);
  s.u32(static_cast<uint32_t>(e.tid_));
  s.byte(static_cast<uint8_t>(depth));
  s.u32(e.timeSec_);
  s.u32(e.timeUSec_);
  s.u64(static_cast<uint64_t>(e.cpuTime_));
}

// Probe level and terminator.
template <class S>
ORV_WIRE_INLINE void tail(S& s, uint8_t level) {
  s.byte(level);
  s.end();
}

inline const char* orEmpty(const char* s) { return s ? s : ""; }

// Name block: the names are sent only when one of them differs from the URL
// (`url` as it stands before any cut). Missing texts count as "".
template <class S>
ORV_WIRE_INLINE void nameBlock(S& s, const RequestEvent& e) {
  const char* url = orEmpty(e.url);
  const char* rn = orEmpty(e.request_name);
  const char* an = orEmpty(e.application_name);
  bool differ = strcmp(rn, url) != 0 || strcmp(an, url) != 0;
  s.byte(differ ? 1 : 0);
  if (differ) {
    s.str(rn);
    s.str(an);
  } else {
    s.u16(0);
    s.u16(0);
  }
}

inline uint8_t startEndCode(Event::EventSubType st, uint8_t start, uint8_t end, uint8_t other) {
  return st == Event::START ? start : st == Event::END ? end : other;
}

// --- records with the timed header ------------------------------------------------

// Servlet 4/5/50, EJB 6/7/0, DoVerbFor 112/113/0, PollFor 114/115/0.
template <class S>
ORV_WIRE_INLINE void servletRecord(S& s, const RequestEvent& e, uint8_t level) {
  uint8_t code = startEndCode(e.getSubType(), DC2PS_SERVLET_REQUEST_START_RECORD,
                              DC2PS_SERVLET_REQUEST_END_RECORD, DC2PS_SERVLET_REQUEST_ERROR_RECORD);
  timedHeader(s, code, e, e.servletDepth);
  if (code == DC2PS_SERVLET_REQUEST_START_RECORD) {
    nameBlock(s, e);
    s.str(e.url);
    s.str(e.userName);
  }
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void ejbRecord(S& s, const RequestEvent& e, uint8_t level) {
  uint8_t code = startEndCode(e.getSubType(), DC2PS_EJB_REQUEST_START_RECORD, DC2PS_EJB_REQUEST_END_RECORD, 0);
  timedHeader(s, code, e, e.servletDepth);
  if (code == DC2PS_EJB_REQUEST_START_RECORD) {
    nameBlock(s, e);
    // The URL without its query: the text before the first '?'.
    if (e.url) s.strN(e.url, utf8BoundedLength(e.url, strcspn(e.url, "?")));
  }
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void verbRecord(S& s, const RequestEvent& e, uint8_t level, uint8_t startCode, uint8_t endCode) {
  uint8_t code = startEndCode(e.getSubType(), startCode, endCode, 0);
  timedHeader(s, code, e, e.servletDepth);
  if (code == startCode) {
    nameBlock(s, e);
    s.str(e.url);
  }
  tail(s, level);
}

// Portal page 65/66/0, portlet 67/68/0.
template <class S>
ORV_WIRE_INLINE void portalRecord(S& s, const RequestEvent& e, uint8_t level, uint8_t startCode, uint8_t endCode) {
  uint8_t code = startEndCode(e.getSubType(), startCode, endCode, 0);
  timedHeader(s, code, e, e.servletDepth);
  if (code == startCode) {
    s.str(e.request_name);
    s.str(e.application_name);
    s.str(e.url);
    s.str(e.userName);
  }
  tail(s, level);
}

inline uint8_t gpsCode(Event::EventSubType st) {
  switch (st) {
    case Event::START: return DC2PS_GPS_REQUEST_INVOKE_START_RECORD;
    case Event::END: return DC2PS_GPS_REQUEST_INVOKE_END_RECORD;
    case Event::CONNECT: return DC2PS_GPS_REQUEST_RECEIVE_START_RECORD;
    case Event::COMPLETE: return DC2PS_GPS_REQUEST_RECEIVE_END_RECORD;
    default: return 0;
  }
}

// The four token bytes of a correlated call: for an invoke start the token value,
// most significant byte first and whatever the bytes are; otherwise the first
// bytes of the received token text, zero-filled.
inline void gpsTokenBytes(const GPSEvent& e, uint8_t code, unsigned char out[4]) {
  if (code == DC2PS_GPS_REQUEST_INVOKE_START_RECORD && e.hasToken()) {
    out[0] = static_cast<unsigned char>(e.token >> 24);
    out[1] = static_cast<unsigned char>(e.token >> 16);
    out[2] = static_cast<unsigned char>(e.token >> 8);
    out[3] = static_cast<unsigned char>(e.token);
    return;
  }
  memset(out, 0, 4);
  if (e.request_name) memcpy(out, e.request_name, strnlen(e.request_name, 4));
}

template <class S>
ORV_WIRE_INLINE void gpsRecord(S& s, const GPSEvent& e, uint8_t level) {
  uint8_t code = gpsCode(e.getSubType());
  timedHeader(s, code, e, e.servletDepth);
  if (code == DC2PS_GPS_REQUEST_INVOKE_START_RECORD || code == DC2PS_GPS_REQUEST_RECEIVE_START_RECORD) {
    unsigned char token[4];
    gpsTokenBytes(e, code, token);
    s.u16(4);
    s.raw(token, 4);
  }
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void jcaRecord(S& s, const JCAEvent& e, uint8_t level) {
  bool start = e.getSubType() == Event::START;
  timedHeader(s, start ? DC2PS_JCA_START_RECORD : DC2PS_JCA_END_RECORD, e, e.depth);
  if (start) s.str(e.eisName);
  tail(s, level);
}

inline uint8_t jmsCode(const JMSEvent& e) {
  if (e.action < Event::JMS_RECEIVE || e.action > Event::JMS_PUBLISH) return 0;
  // 25/26 receive, 27/28 browse, 29/30 send, 31/32 publish.
  return static_cast<uint8_t>(DC2PS_JMS_RECEIVE_START_RECORD + 2 * (e.action - 1) +
                              (e.getSubType() == Event::START ? 0 : 1));
}

template <class S>
ORV_WIRE_INLINE void jmsRecord(S& s, const JMSEvent& e, uint8_t level) {
  timedHeader(s, jmsCode(e), e, e.depth);
  if (e.getSubType() == Event::START) {
    s.str(e.serverName);
    s.str(e.queueOrTopicName);
    if (e.action == Event::JMS_RECEIVE || e.action == Event::JMS_BROWSE) s.str(e.selector);
  }
  tail(s, level);
}

// START 110, END 111; other subtypes write nothing.
template <class S>
ORV_WIRE_INLINE void mqRecord(S& s, const MQEvent& e, uint8_t level) {
  Event::EventSubType st = e.getSubType();
  if (st != Event::START && st != Event::END) return;
  timedHeader(s, st == Event::START ? DC2PS_MQ_START_RECORD : DC2PS_MQ_END_RECORD, e, e.depth);
  if (st == Event::START) {
    s.str(e.queueName);
    s.str(e.queueMgrName);
  }
  s.byte(static_cast<uint8_t>(e.action));
  tail(s, level);
}

inline uint8_t gpsmqCode(const GPSMQEvent& e) {
  bool start = e.getSubType() == Event::START;
  if (e.action == MQ_PUT || e.action == MQ_PUT1) return start ? DC2PS_GPS_PUT_START_RECORD : DC2PS_GPS_PUT_END_RECORD;
  if (e.action == MQ_GET_RECEIVE || e.action == MQ_GET_BROWSE)
    return start ? DC2PS_GPS_GET_START_RECORD : DC2PS_GPS_GET_END_RECORD;
  return 0;
}

// Token bytes actually sent: what the 16-bit length field can describe.
inline size_t gpsmqTokenLength(const GPSMQEvent& e) {
  if (!e.gpsToken || e.arrLength <= 0) return 0;
  return e.arrLength > 65535 ? 65535 : static_cast<size_t>(e.arrLength);
}

template <class S>
ORV_WIRE_INLINE void gpsmqRecord(S& s, const GPSMQEvent& e, uint8_t level) {
  timedHeader(s, gpsmqCode(e), e, e.depth);
  if (e.getSubType() == Event::START) {
    s.str(e.queueName);
    size_t n = gpsmqTokenLength(e);
    s.u16(static_cast<uint16_t>(n));
    s.raw(e.gpsToken, n);
    s.byte(e.action == MQ_GET_RECEIVE ? 1 : 0);
  }
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void heapRecord(S& s, const HeapEvent& e, uint8_t level) {
  bool start = e.getSubType() == Event::START;
  timedHeader(s, start ? DC2PS_HEAP_ALLOCATION_START_RECORD : DC2PS_HEAP_ALLOCATION_END_RECORD, e, e.depth);
  if (start) {
    s.u32(wireId(e.method_id));
    s.str(e.instantiated_class_name);
    s.u32(static_cast<uint32_t>(e.line_number));
  }
  tail(s, level);
}

// Lock acquisition 118/119, release 122/123.
template <class S>
ORV_WIRE_INLINE void lockRecord(S& s, const LockEvent& e, uint8_t level, uint8_t startCode, uint8_t endCode) {
  bool start = e.getSubType() == Event::START;
  timedHeader(s, start ? startCode : endCode, e, e.depth);
  if (start) {
    s.u32(wireId(e.method_id));
    s.str(e.className);
  }
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void lockContentionRecord(S& s, const LockContentionEvent& e, uint8_t level) {
  bool start = e.getSubType() == Event::START;
  timedHeader(s, start ? DC2PS_LOCK_CONTEND_START_RECORD : DC2PS_LOCK_CONTEND_END_RECORD, e, e.depth);
  if (start) {
    s.u32(wireId(e.method_id));
    s.str(e.className);
    s.byte(static_cast<uint8_t>(e.owningRequestType));
    s.str(e.owningRequestName);
    s.str(e.owningApplicationName);
    s.u32(wireId(e.owning_method_id));
  }
  tail(s, level);
}

// SQL 9/10, JNDI 33/34, Mail 35/36: the probe level comes before the start body.
template <class S>
ORV_WIRE_INLINE void levelFirstRecord(S& s, const Event& e, int depth, uint8_t level, uint8_t startCode, uint8_t endCode,
                             const char* a, const char* b) {
  bool start = e.getSubType() == Event::START;
  timedHeader(s, start ? startCode : endCode, e, depth);
  s.byte(level);
  if (start) {
    s.str(a);
    s.str(b);
  }
  s.end();
}

// --- records without the timed header ---------------------------------------------

template <class S>
ORV_WIRE_INLINE void methodRecord(S& s, const MethodEvent& e) {
  s.byte(e.getSubType() == Event::START ? DC2PS_METHOD_ENTRY_RECORD : DC2PS_METHOD_EXIT_RECORD);
  s.u32(static_cast<uint32_t>(e.tid_));
  s.u32(wireId(e.method_id));
  s.u32(e.timeSec_);
  s.u32(e.timeUSec_);
  s.u64(static_cast<uint64_t>(e.cpuTime_));
  s.end();
}

template <class S>
ORV_WIRE_INLINE void gcRecord(S& s, const GCEvent& e) {
  bool start = e.getSubType() == Event::START;
  s.byte(start ? DC2PS_GC_START_RECORD : DC2PS_GC_END_RECORD);
  s.u32(static_cast<uint32_t>(e.tid_));
  s.u32(e.timeSec_);
  s.u32(e.timeUSec_);
  if (!start) {
    s.u64(static_cast<uint64_t>(e.used_objects));
    s.u64(static_cast<uint64_t>(e.used_object_space));
    s.u64(static_cast<uint64_t>(e.total_object_space));
  }
  s.end();
}

template <class S>
ORV_WIRE_INLINE void traceRecord(S& s, const RequestEvent& e, uint8_t level) {
  s.byte(DC2PS_TRACE_REQUEST_RECORD);
  s.u32(e.timeSec_);
  s.u32(e.timeUSec_);
  s.str(e.request_name);
  tail(s, level);
}

template <class S>
ORV_WIRE_INLINE void droppedRecord(S& s, const DroppedEvent& e) {
  s.byte(DC2PS_DROPPED_RECORD);
  s.u32(static_cast<uint32_t>(e.tid_));
  s.u32(static_cast<uint32_t>(e.dropRecStartCnt));
  s.u32(static_cast<uint32_t>(e.dropRecEndCnt));
  s.u32(static_cast<uint32_t>(e.dropMethStartCnt));
  s.u32(static_cast<uint32_t>(e.dropMethEndCnt));
  s.u32(static_cast<uint32_t>(e.dropSQLStartCnt));
  s.u32(static_cast<uint32_t>(e.dropSQLEndCnt));
  s.end();
}

template <class S>
ORV_WIRE_INLINE void samplingRecord(S& s, const SamplingEvent& e) {
  s.byte(DC2PS_SAMPLING_RATE_RECORD);
  for (int i = 0; i < 4; ++i) s.u32(static_cast<uint32_t>(e.probeLevels[i]));
  s.byte(e.useDefault == 1 ? 1 : 0);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void exceptionRecord(S& s, const ExceptionEvent& e) {
  s.byte(DC2PS_EXCEPTION_RECORD);
  s.str(e.exception);
  s.str(e.class_name);
  s.str(e.method_name);
  s.str(e.stacktrace);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void ctgRecord(S& s, const CTGEvent& e) {
  s.byte(DC2PS_CTG_REQUEST_RECORD);
  s.str(e.gatewayName);
  s.str(e.serverName);
  s.str(e.progName);
  s.u64(static_cast<uint64_t>(e.snapShotTime));
  s.u32(static_cast<uint32_t>(e.count));
  s.u64(static_cast<uint64_t>(e.avgTimeTaken));
  s.end();
}

// Entries actually present: none for a negative length or a missing array.
inline int mqiEntries(const MQIEvent& e) {
  return (e.arrLength > 0 && e.ctype && e.count && e.avgTimeTaken) ? e.arrLength : 0;
}

template <class S>
ORV_WIRE_INLINE void mqiRecord(S& s, const MQIEvent& e) {
  s.byte(DC2PS_MQI_REQUEST_RECORD);
  s.str(e.mgrName);
  s.str(e.queueName);
  s.u64(static_cast<uint64_t>(e.snapShotTime));
  int n = mqiEntries(e);
  s.u32(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    s.byte(static_cast<uint8_t>(e.ctype[i]));
    s.u32(static_cast<uint32_t>(e.count[i]));
    s.u64(static_cast<uint64_t>(e.avgTimeTaken[i]));
  }
  s.end();
}

template <class S>
ORV_WIRE_INLINE void countAvg(S& s, jint count, jlong avg) {
  s.u32(static_cast<uint32_t>(count));
  s.u64(static_cast<uint64_t>(avg));
}

template <class S>
ORV_WIRE_INLINE void portalAuthAcRecord(S& s, const PortalAuthAcEvent& e) {
  s.byte(e.getType() == Event::PORTAL_AUTH ? DC2PS_PORTAL_AUTH_RECORD : DC2PS_PORTAL_AC_RECORD);
  countAvg(s, e.count, e.avgTimeTaken);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void portalAggregateRecord(S& s, const PortalAggregateDataEvent& e) {
  uint8_t code = e.getType() == Event::PORTAL_GATEWAY_SERVLET  ? DC2PS_PORTAL_GATEWAY_SERVLET_RECORD
                 : e.getType() == Event::PORTAL_MODEL_BUILDING ? DC2PS_PORTAL_MODEL_BUILDING_RECORD
                                                               : DC2PS_PORTAL_PAGE_LOADING_RECORD;
  s.byte(code);
  countAvg(s, e.count, e.avgTimeTaken);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void credentialVaultRecord(S& s, const PortalCredentialVaultEvent& e) {
  s.byte(DC2PS_PORTAL_CREDENTIALVAULT_RECORD);
  countAvg(s, e.getCredentialCount, e.getCredentialAvgTime);
  countAvg(s, e.setCredentialBinaryCount, e.setCredentialBinaryAvgTime);
  countAvg(s, e.setCredentialUserPasswordCount, e.setCredentialUserPasswordAvgTime);
  countAvg(s, e.createSlotCount, e.createSlotAvgTime);
  countAvg(s, e.deleteSlotCount, e.deleteSlotAvgTime);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void contentAccessRecord(S& s, const PortalContentAccessEvent& e) {
  s.byte(DC2PS_PORTAL_CONTENTACCESS_RECORD);
  countAvg(s, e.getInputStreamCount, e.getInputStreamAvgTime);
  countAvg(s, e.getMarkupCount, e.getMarkupAvgTime);
  countAvg(s, e.getURLCount, e.getURLAvgTime);
  countAvg(s, e.includeCount, e.includeAvgTime);
  s.end();
}

template <class S>
ORV_WIRE_INLINE void psStatusRecord(S& s, const PSStatusEvent& e) {
  s.byte(DC2PS_PSSTATUS_RECORD);
  s.str(e.status_);
  s.end();
}

// --- dispatch ------------------------------------------------------------------------

inline bool isRequestKind(Event::ClassKind k) {
  return k == Event::KIND_REQUEST || k == Event::KIND_GPS || k == Event::KIND_MQ || k == Event::KIND_GPSMQ;
}

enum class Dispatch { Handled, NoWriter, WrongClass };

// Lays out the record of `e` by its type. NoWriter: REQUEST and codes above 36;
// WrongClass: the object is not of a class the type's writer can read.
template <class S>
ORV_WIRE_INLINE Dispatch layoutEventImpl(S& s, const Event& e, uint8_t level) {
  const Event::ClassKind k = e.getClassKind();
#define ORV_NEED(cond) \
  if (!(cond)) return Dispatch::WrongClass
  switch (e.getType()) {
    case Event::SERVERNAME:
      return Dispatch::Handled;  // writes nothing
    case Event::CLASS:
      ORV_NEED(k == Event::KIND_CLASS);
      s.classRecord(static_cast<const ClassEvent&>(e));
      return Dispatch::Handled;
    case Event::METHOD:
      ORV_NEED(k == Event::KIND_METHOD);
      methodRecord(s, static_cast<const MethodEvent&>(e));
      return Dispatch::Handled;
    case Event::SERVLET:
      ORV_NEED(isRequestKind(k));
      servletRecord(s, static_cast<const RequestEvent&>(e), level);
      return Dispatch::Handled;
    case Event::EJB:
      ORV_NEED(isRequestKind(k));
      ejbRecord(s, static_cast<const RequestEvent&>(e), level);
      return Dispatch::Handled;
    case Event::TRACE:
      ORV_NEED(isRequestKind(k));
      traceRecord(s, static_cast<const RequestEvent&>(e), level);
      return Dispatch::Handled;
    case Event::SQL: {
      ORV_NEED(k == Event::KIND_SQL);
      const SQLEvent& q = static_cast<const SQLEvent&>(e);
      levelFirstRecord(s, q, q.servletDepth, level, DC2PS_SQL_START_RECORD, DC2PS_SQL_END_RECORD,
                       q.data_source_name, q.sql);
      return Dispatch::Handled;
    }
    case Event::GC:
      ORV_NEED(k == Event::KIND_GC);
      gcRecord(s, static_cast<const GCEvent&>(e));
      return Dispatch::Handled;
    case Event::JMS:
      ORV_NEED(k == Event::KIND_JMS);
      jmsRecord(s, static_cast<const JMSEvent&>(e), level);
      return Dispatch::Handled;
    case Event::JCA:
      ORV_NEED(k == Event::KIND_JCA);
      jcaRecord(s, static_cast<const JCAEvent&>(e), level);
      return Dispatch::Handled;
    case Event::JNDI: {
      ORV_NEED(k == Event::KIND_JNDI);
      const JNDIEvent& j = static_cast<const JNDIEvent&>(e);
      levelFirstRecord(s, j, j.depth, level, DC2PS_JNDI_START_RECORD, DC2PS_JNDI_END_RECORD, j.providerURL,
                       j.lookupName);
      return Dispatch::Handled;
    }
    case Event::MAIL: {
      ORV_NEED(k == Event::KIND_MAIL);
      const MailEvent& m = static_cast<const MailEvent&>(e);
      levelFirstRecord(s, m, m.depth, level, DC2PS_JAVA_MAIL_START_RECORD, DC2PS_JAVA_MAIL_END_RECORD,
                       m.serverURL, m.subject);
      return Dispatch::Handled;
    }
    case Event::SAMPLING:
      ORV_NEED(k == Event::KIND_SAMPLING);
      samplingRecord(s, static_cast<const SamplingEvent&>(e));
      return Dispatch::Handled;
    case Event::GPS:
      ORV_NEED(k == Event::KIND_GPS);
      gpsRecord(s, static_cast<const GPSEvent&>(e), level);
      return Dispatch::Handled;
    case Event::DROPPED:
      ORV_NEED(k == Event::KIND_DROPPED);
      droppedRecord(s, static_cast<const DroppedEvent&>(e));
      return Dispatch::Handled;
    case Event::CTG:
      ORV_NEED(k == Event::KIND_CTG);
      ctgRecord(s, static_cast<const CTGEvent&>(e));
      return Dispatch::Handled;
    case Event::MQI:
      ORV_NEED(k == Event::KIND_MQI);
      mqiRecord(s, static_cast<const MQIEvent&>(e));
      return Dispatch::Handled;
    case Event::PORTAL_AUTH:
    case Event::PORTAL_AC:
      ORV_NEED(k == Event::KIND_PORTAL_AUTH_AC);
      portalAuthAcRecord(s, static_cast<const PortalAuthAcEvent&>(e));
      return Dispatch::Handled;
    case Event::PORTAL_CREDENTIALVAULT:
      ORV_NEED(k == Event::KIND_PORTAL_CREDENTIALVAULT);
      credentialVaultRecord(s, static_cast<const PortalCredentialVaultEvent&>(e));
      return Dispatch::Handled;
    case Event::PORTAL_CONTENTACCESS:
      ORV_NEED(k == Event::KIND_PORTAL_CONTENTACCESS);
      contentAccessRecord(s, static_cast<const PortalContentAccessEvent&>(e));
      return Dispatch::Handled;
    case Event::PORTAL_PAGE:
      ORV_NEED(isRequestKind(k));
      portalRecord(s, static_cast<const RequestEvent&>(e), level, DC2PS_PORTAL_PAGE_START_RECORD,
                   DC2PS_PORTAL_PAGE_END_RECORD);
      return Dispatch::Handled;
    case Event::PORTAL_PORTLET:
      ORV_NEED(isRequestKind(k));
      portalRecord(s, static_cast<const RequestEvent&>(e), level, DC2PS_PORTAL_PORTLET_START_RECORD,
                   DC2PS_PORTAL_PORTLET_END_RECORD);
      return Dispatch::Handled;
    case Event::PSSTATUS:
      ORV_NEED(k == Event::KIND_PSSTATUS);
      psStatusRecord(s, static_cast<const PSStatusEvent&>(e));
      return Dispatch::Handled;
    case Event::EXCEPTION:
      ORV_NEED(k == Event::KIND_EXCEPTION);
      exceptionRecord(s, static_cast<const ExceptionEvent&>(e));
      return Dispatch::Handled;
    case Event::MQ:
      ORV_NEED(k == Event::KIND_MQ);
      mqRecord(s, static_cast<const MQEvent&>(e), level);
      return Dispatch::Handled;
    case Event::GPSMQ:
      ORV_NEED(k == Event::KIND_GPSMQ);
      gpsmqRecord(s, static_cast<const GPSMQEvent&>(e), level);
      return Dispatch::Handled;
    case Event::DOVERBFOR:
      ORV_NEED(isRequestKind(k));
      verbRecord(s, static_cast<const RequestEvent&>(e), level, DC2PS_DOVERBFOR_REQUEST_START_RECORD,
                 DC2PS_DOVERBFOR_REQUEST_END_RECORD);
      return Dispatch::Handled;
    case Event::POLLFOREVENTS:
      ORV_NEED(isRequestKind(k));
      verbRecord(s, static_cast<const RequestEvent&>(e), level, DC2PS_POLLFOREVENTS_REQUEST_START_RECORD,
                 DC2PS_POLLFOREVENTS_REQUEST_END_RECORD);
      return Dispatch::Handled;
    case Event::HEAP:
      ORV_NEED(k == Event::KIND_HEAP);
      heapRecord(s, static_cast<const HeapEvent&>(e), level);
      return Dispatch::Handled;
    case Event::LOCK_ACQUISITION:
      ORV_NEED(k == Event::KIND_LOCK || k == Event::KIND_LOCK_CONTENTION);
      lockRecord(s, static_cast<const LockEvent&>(e), level, DC2PS_LOCK_ACQUIRE_START_RECORD,
                 DC2PS_LOCK_ACQUIRE_END_RECORD);
      return Dispatch::Handled;
    case Event::LOCK_CONTENTION:
      ORV_NEED(k == Event::KIND_LOCK_CONTENTION);
      lockContentionRecord(s, static_cast<const LockContentionEvent&>(e), level);
      return Dispatch::Handled;
    case Event::LOCK_RELEASE:
      ORV_NEED(k == Event::KIND_LOCK || k == Event::KIND_LOCK_CONTENTION);
      lockRecord(s, static_cast<const LockEvent&>(e), level, DC2PS_LOCK_RELEASE_START_RECORD,
                 DC2PS_LOCK_RELEASE_END_RECORD);
      return Dispatch::Handled;
    case Event::PORTAL_GATEWAY_SERVLET:
    case Event::PORTAL_MODEL_BUILDING:
    case Event::PORTAL_PAGE_LOADING:
      ORV_NEED(k == Event::KIND_PORTAL_AGGREGATE);
      portalAggregateRecord(s, static_cast<const PortalAggregateDataEvent&>(e));
      return Dispatch::Handled;
    case Event::REQUEST:
    default:
      return Dispatch::NoWriter;
  }
#undef ORV_NEED
}

template <class S>
inline Dispatch layoutEvent(S& s, const Event& e, uint8_t level) {
  S local = s;  // a copy whose address never escapes
  Dispatch d = layoutEventImpl(local, e, level);
  s = local;
  return d;
}

}  // namespace wire

#undef ORV_WIRE_INLINE

}  // namespace orv

#endif  // ORV_PUBLISH_RECORD_LAYOUTS_H
