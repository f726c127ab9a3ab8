// Request events: the begin/end records of requests that carry a request name,
// an application name, a URL and a user name (servlets, EJBs, portal pages and
// portlets, DoVerbFor/PollFor, traces, correlated calls and MQ), plus the server
// name record that shares their fields.
//
// The text setters store bounded copies (wire::kMaxWireText bytes at most, cut at a
// UTF-8 boundary), inline in the event's block when it has room (see event.h); a
// caller that assigns a field directly must bound the text itself (boundedCopy /
// boundInPlace of events/wire_buffer.h) and give it an owned array-new copy or
// one from storeText.
#ifndef ORV_EVENTS_REQUEST_EVENTS_H
#define ORV_EVENTS_REQUEST_EVENTS_H

#include "events/event.h"

namespace orv {

// Fields shared by every request record. The subclasses that add no field
// (servlet, EJB, trace, portal page/portlet, DoVerbFor, PollFor) only fix the type.
class RequestEvent : public Event {
 public:
  RequestEvent(EventType type, EventSubType subType);
  ~RequestEvent() override;

  void setRequestName(const char* s) { setText(request_name, s); }
  void setApplicationName(const char* s) { setText(application_name, s); }
  void setUrl(const char* s) { setText(url, s); }
  void setUserName(const char* s) { setText(userName, s); }

  // First: it fits in the tail padding of Event.
  int servletDepth = 0;
  char* request_name = nullptr;
  char* application_name = nullptr;
  char* url = nullptr;
  char* userName = nullptr;

 protected:
  RequestEvent(EventType type, EventSubType subType, int size, ClassKind kind);
};

// Writes nothing on the wire.
class ServerNameEvent : public Event {
 public:
  explicit ServerNameEvent(EventSubType subType);
  ~ServerNameEvent() override;

  char* request_name = nullptr;
  char* application_name = nullptr;
  char* url = nullptr;
  char* userName = nullptr;
  int servletDepth = 0;
};

class ServletEvent : public RequestEvent {
 public:
  explicit ServletEvent(EventSubType subType) : RequestEvent(SERVLET, subType) {}
};

class EJBEvent : public RequestEvent {
 public:
  explicit EJBEvent(EventSubType subType) : RequestEvent(EJB, subType) {}
};

class TraceEvent : public RequestEvent {
 public:
  explicit TraceEvent(EventSubType subType) : RequestEvent(TRACE, subType) {}
};

class PortalPageEvent : public RequestEvent {
 public:
  explicit PortalPageEvent(EventSubType subType) : RequestEvent(PORTAL_PAGE, subType) {}
};

class PortalPortletEvent : public RequestEvent {
 public:
  explicit PortalPortletEvent(EventSubType subType) : RequestEvent(PORTAL_PORTLET, subType) {}
};

class DoVerbForEvent : public RequestEvent {
 public:
  explicit DoVerbForEvent(EventSubType subType) : RequestEvent(DOVERBFOR, subType) {}
};

class PollForEvent : public RequestEvent {
 public:
  explicit PollForEvent(EventSubType subType) : RequestEvent(POLLFOREVENTS, subType) {}
};

// A correlated call. For the invoke start (START, record 51) the record carries
// the 32-bit correlation token, most significant byte first, taken from `token`
// (all four bytes, zero bytes included) - set it with setToken(). For the receive
// start (CONNECT, record 53) it carries the first four bytes of request_name, the
// token text received from the Java side, zero-filled when shorter.
class GPSEvent : public RequestEvent {
 public:
  explicit GPSEvent(EventSubType subType);

  void setToken(unsigned t) {
    token = t;
    tokenSet_ = true;
  }
  // True when the record carries `token` (set through setToken, or non-zero).
  bool hasToken() const { return tokenSet_ || token != 0; }

  unsigned token = 0;

 private:
  bool tokenSet_ = false;
};

class MQEvent : public RequestEvent {
 public:
  explicit MQEvent(EventSubType subType);
  ~MQEvent() override;

  void setQueueName(const char* s) { setText(queueName, s); }
  void setQueueMgrName(const char* s) { setText(queueMgrName, s); }

  jint depth = 0;
  jint action = 0;  // an MQ_ACTION
  char* queueName = nullptr;
  char* queueMgrName = nullptr;
};

// A correlated MQ put or get. gpsToken holds arrLength raw bytes (array new).
class GPSMQEvent : public RequestEvent {
 public:
  explicit GPSMQEvent(EventSubType subType);
  ~GPSMQEvent() override;

  void setQueueName(const char* s) { setText(queueName, s); }
  // Takes over `bytes` (array new, `length` bytes). A length beyond what the
  // record's 16-bit length field can carry is cut to 65,535; a negative one or a
  // null array gives no token bytes.
  void adoptToken(jbyte* bytes, jint length);

  jint depth = 0;
  char* queueName = nullptr;
  jbyte* gpsToken = nullptr;
  jint action = 0;  // an MQ_ACTION
  jint arrLength = 0;
};

}  // namespace orv

#endif  // ORV_EVENTS_REQUEST_EVENTS_H
