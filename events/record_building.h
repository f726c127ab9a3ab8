// Building blocks shared by the request and record files of events/: clocks,
// the thread binding, the inner-request nesting steps, the request texts and the
// hand-over to the event agents. Internal to the recording code.
#ifndef ORV_EVENTS_RECORD_BUILDING_H
#define ORV_EVENTS_RECORD_BUILDING_H

#include <jni.h>

#include "base/probe_log.h"
#include "events/admission.h"
#include "events/event.h"
#include "events/event_clock.h"
#include "events/event_utils.h"
#include "events/java_text.h"
#include "events/thread_data.h"

namespace orv {

namespace recording {

using namespace javatext;

inline void debugLine(const char* text) { ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG", text); }

// Clocks: events/event_clock.h (begin records: wall then CPU; end records: CPU then wall).
using eventclock::stampFor;
inline void wallThenCpu(Event* e) { eventclock::stampStart(e); }
inline void cpuThenWall(Event* e) { eventclock::stampEnd(e); }
inline void wallOnly(Event* e) { eventclock::stampWallOnly(e); }

// --- registry ---------------------------------------------------------------------------

using admission::ownData;

inline void bindThread(Event* e, JNIEnv* env, ThreadData* td) { e->setThread(env, td != nullptr ? td->getHandle() : 0); }

using admission::lowerDepth;

// Inner requests: recorded only inside an open request on the thread.
struct Step {
  ThreadData* td;
  int depth;
  bool record;
};

inline Step innerBegin(JNIEnv* env, bool nestedKind) {
  ThreadData* td = ownData(env);
  if (td == nullptr) return {nullptr, 0, true};
  if (td->getServletDepth() == 0) return {td, 0, false};
  if (nestedKind && EventUtils::nestedRuleHolds()) {
    td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
    return {td, 0, false};
  }
  return {td, td->incrementServletDepth(), true};
}

inline Step innerEnd(JNIEnv* env, bool nestedKind) {
  ThreadData* td = ownData(env);
  if (td == nullptr) return {nullptr, 0, true};
  if (td->getServletDepth() == 0) return {td, 0, false};
  if (nestedKind && EventUtils::nestedRuleHolds() && td->getNestedRequestDepth() > 0) {
    td->setNestedRequestDepth(td->getNestedRequestDepth() - 1);
    return {td, 0, false};
  }
  return {td, td->getServletDepth(), true};
}

// Queues an inner record built for step s; an end lowers the depth afterwards.
inline void queueInner(JNIEnv* env, const Step& s, Event* e, bool isEnd) {
  bindThread(e, env, s.td);
  EventUtils::appendRequestEvent(env, s.td, e);
  if (isEnd) lowerDepth(s.td);
}

// The event agents' special queue (see agent_records_delivery.cpp).
void deliverToEventAgents(Event* e);

// The texts of a request record, read before its block is allocated.
struct RequestTexts {
  TextIn name, app, url, user;
};

// A request record from Java texts (see request_records.cpp).
void sendJavaRequest(JNIEnv* env, ThreadData* td, const EventUtils::RequestInfo& req, jstring name,
                     jstring application, jstring url);

}  // namespace recording

}  // namespace orv

#endif  // ORV_EVENTS_RECORD_BUILDING_H
