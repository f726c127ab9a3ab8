// Request records: building, completion (texts, correlation token, depth) and
// queueing on the thread; the nested rule; the portal, DoVerbFor and PollFor kinds.
#include "events/event_utils.h"

#include <cstring>
#include <new>

#include "base/hot_path.h"
#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "events/event_pool.h"
#include "events/gps_token_utils.h"
#include "events/memory_monitor.h"
#include "events/method_switches.h"
#include "events/record_building.h"
#include "events/request_events.h"
#include "events/thread_data.h"
#include "events/wire_buffer.h"

namespace orv {

using namespace recording;

namespace {

// The request record of a type, in one block with room for its texts.
RequestEvent* makeRequest(Event::EventType type, Event::EventSubType st, size_t room, bool plain) {
  if (plain) return makeEvent<RequestEvent>(room, type, st);
  switch (type) {
    case Event::SERVLET:
      return makeEvent<ServletEvent>(room, st);
    case Event::EJB:
      return makeEvent<EJBEvent>(room, st);
    case Event::GPS:
      return makeEvent<GPSEvent>(room, st);
    case Event::TRACE:
      return makeEvent<TraceEvent>(room, st);
    case Event::PORTAL_PAGE:
      return makeEvent<PortalPageEvent>(room, st);
    case Event::PORTAL_PORTLET:
      return makeEvent<PortalPortletEvent>(room, st);
    case Event::DOVERBFOR:
      return makeEvent<DoVerbForEvent>(room, st);
    case Event::POLLFOREVENTS:
      return makeEvent<PollForEvent>(room, st);
    default:
      return makeEvent<RequestEvent>(room, type, st);
  }
}

// Whether the record written for (type, subtype) carries its texts. Servlet and
// EJB records carry them in their start records only; every other request record
// is treated as carrying them.
inline bool carriesTexts(Event::EventType type, Event::EventSubType st) {
  if (st == Event::START) return true;
  return type != Event::SERVLET && type != Event::EJB;
}

// The common tail of every request record (see sendRequest).
ORV_HOT_PATH void completeRequest(JNIEnv* env, ThreadData* td, const EventUtils::RequestInfo& req, RequestTexts& t) {
  if (td == nullptr) {
    ProbeLog::_logWarn("Internal Error: storage is NULL for Thread");
    return;
  }
  const Event::EventType type = req.type;
  const Event::EventSubType st = req.subType;
  const bool gps = type == Event::GPS && !req.plain;
  // A receive start without a token text records nothing.
  if (gps && st == Event::CONNECT && !t.name.given()) return;

  // A missing text becomes "" - only where the record carries texts: nothing
  // reads them from a record that writes none.
  const bool fill = carriesTexts(type, st);
  // An invoke start on a thread without a token makes one; its four bytes are
  // the record's name.
  const bool newToken = gps && st == Event::START && td->getGpsToken() == nullptr;
  auto roomOf = [fill](const TextIn& x) -> size_t { return x.given() ? x.room() : fill ? 1 : 0; };
  size_t room = roomOf(t.app) + roomOf(t.url) + roomOf(t.user);
  room += t.name.given() ? t.name.room() : newToken ? 5 : fill ? 1 : 0;
  RequestEvent* e = makeRequest(type, st, room, req.plain);
  if (e == nullptr) return;
  e->servletDepth = req.servletDepth;
  bindThread(e, env, td);
  e->cpuTime_ = 0;
  stampFor(e, st);

  bool tokenText = false;
  if (gps) {
    GPSEvent* g = static_cast<GPSEvent*>(e);
    if (st == Event::START) {
      const jbyte* held = td->getGpsToken();
      if (held == nullptr) {
        uint32_t token = GPSTokenUtils::getToken();
        probeLogf(ProbeLog::kDebug, "for gps token, got this token %d", static_cast<int>(token));
        jbyte* bytes = new (std::nothrow) jbyte[4];
        if (bytes != nullptr) {
          bytes[0] = static_cast<jbyte>(token >> 24);
          bytes[1] = static_cast<jbyte>(token >> 16);
          bytes[2] = static_cast<jbyte>(token >> 8);
          bytes[3] = static_cast<jbyte>(token);
          char* text = e->storeText(reinterpret_cast<const char*>(bytes), 4);
          if (text != nullptr) {
            e->request_name = text;
            tokenText = true;
          }
          td->setGpsToken(bytes);
          probeLogf(ProbeLog::kDebug, "Finished copying memcpy tokens");
        }
        g->setToken(token);
      } else {
        // A nested invoke carries the token the thread already holds.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(held);
        g->setToken((static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                    (static_cast<unsigned>(b[2]) << 8) | static_cast<unsigned>(b[3]));
      }
    } else if (st == Event::CONNECT) {
      // The received token text becomes the thread's token. It is kept whole and
      // held in at least four bytes (zero-filled), so a four-byte read of the
      // thread's token never leaves the array.
      size_t len = t.name.length();
      size_t room4 = len < 4 ? 4 : len;
      jbyte* tok = new (std::nothrow) jbyte[room4];
      if (tok != nullptr) {
        memset(tok, 0, room4);
        if (len != 0 && t.name.bytes() != nullptr) memcpy(tok, t.name.bytes(), len);
        td->setGpsToken(tok);
      }
    }
  }

  size_t bound = urlBound();
  if (t.name.given()) {
    t.name.cut(bound);
    e->request_name = t.name.place(e);
  } else if (!tokenText) {
    if (fill) e->request_name = e->storeText("", 0);
    debugLine("request name = null");
  }
  if (t.app.given()) {
    t.app.cut(bound);
    e->application_name = t.app.place(e);
  } else {
    if (fill) e->application_name = e->storeText("", 0);
    debugLine("application name = null");
  }
  if (t.url.given()) {
    t.url.cut(bound);
    e->url = t.url.place(e);
    if (!MemoryMonitor::avgURLCalculated()) MemoryMonitor::httpEJBRequest(static_cast<int>(t.url.length()) + 1);
  } else {
    if (fill) e->url = e->storeText("", 0);
    debugLine("url = null");
  }
  if (t.user.given()) {
    e->userName = t.user.place(e);
  } else if (fill) {
    e->userName = e->storeText("", 0);
  }

  // Request and SQL records keep the monitor's learned estimate (average text
  // length plus footprint) rather than their block's bytes: the memory limit's
  // refusals are tuned to it.
  e->size_ = MemoryMonitor::getRequestSize();

  EventUtils::appendRequestEvent(env, td, e);

  // A correlation token lives until the outermost request on the thread ends.
  if (td->getServletDepth() == 0 && td->getGpsToken() != nullptr) td->setGpsToken(nullptr);
}

// Reads the Java texts of a request record and completes it. Names are cut to
// the URL bound, except a received correlation token, which is read whole (it
// becomes the thread's token; the record's copy is cut).

void recordPortalLike(JNIEnv* env, ThreadData* td, Event::EventType type, Event::EventSubType st, jstring name,
                      jstring application, jstring url, jstring userName, bool readUser, bool plain) {
  EventUtils::RequestInfo req{type, st, td != nullptr ? td->getServletDepth() : 0, userName, readUser, plain};
  sendJavaRequest(env, td, req, name, application, url);
  if (st == Event::END) lowerDepth(td);
}

}  // namespace

namespace recording {

ORV_HOT_PATH void sendJavaRequest(JNIEnv* env, ThreadData* td, const EventUtils::RequestInfo& req, jstring name,
                     jstring application, jstring url) {
  RequestTexts t;
  if (td != nullptr) {
    size_t bound = urlBound();
    if (req.type == Event::GPS && !req.plain && req.subType == Event::CONNECT) {
      if (name != nullptr) {
        size_t len = kLengthUnknown;
        char* whole = env != nullptr ? copyText(env, name, kWholeText, &len) : emptyText();
        if (whole != nullptr) t.name.fromOwned(whole, len != kLengthUnknown ? len : strlen(whole));
      }
    } else {
      t.name.fromJava(env, name, bound);
    }
    t.app.fromJava(env, application, bound);
    t.url.fromJava(env, url, bound);
    if (req.readUser) t.user.fromJavaOrEmpty(env, req.userName, kWholeText);
  }
  completeRequest(env, td, req, t);
}

}  // namespace recording

ORV_HOT_PATH bool EventUtils::nestedRuleHolds() {
  return ProbeState::level() == 1 && gDisableNestedRequests.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Completion and queueing

ORV_HOT_PATH void EventUtils::sendRequest(JNIEnv* env, ThreadData* td, const RequestInfo& req, jstring name,
                             jstring application, jstring url) {
  sendJavaRequest(env, td, req, name, application, url);
}

ORV_HOT_PATH void EventUtils::sendRequestTexts(JNIEnv* env, ThreadData* td, const RequestInfo& req, const char* name,
                                  const char* application, const char* url) {
  RequestTexts t;
  t.name.fromC(name);
  t.app.fromC(application);
  t.url.fromC(url);
  completeRequest(env, td, req, t);
}

ORV_HOT_PATH void EventUtils::appendRequestEvent(JNIEnv* env, ThreadData* td, Event* event) {
  if (event == nullptr) return;
  if (td == nullptr) td = ownData(env);
  if (td == nullptr) {
    ProbeLog::_logWarn("ThreadData creation failed, check memory..");
    releaseEvent(event);
    return;
  }
  if (event->getThreadId() == 0) event->setThread(env, td->getHandle());
  td->appendEvent(event);
}

// ---------------------------------------------------------------------------------------
// Portal, DoVerbFor, PollFor

void EventUtils::appendPortalRequestEvent(JNIEnv* env, Event::EventType type, Event::EventSubType subType,
                                          jstring name, jstring application, jstring url, jstring userName) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  // Pages and portlets have their classes; any other type is a plain request record.
  bool plain = type != Event::PORTAL_PAGE && type != Event::PORTAL_PORTLET;
  recordPortalLike(env, td, type, subType, name, application, url, userName, true, plain);
}

void EventUtils::appendDoVerbForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                             jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  recordPortalLike(env, td, Event::DOVERBFOR, subType, name, application, url, nullptr, false, false);
}

void EventUtils::appendPollForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                           jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  recordPortalLike(env, td, Event::POLLFOREVENTS, subType, name, application, url, nullptr, false, false);
}

}  // namespace orv
