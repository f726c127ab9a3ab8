// Outer requests: servlet (HTTP) and EJB records with their nesting rules.
#include "events/event_utils.h"

#include "base/hot_path.h"
#include "events/record_building.h"
#include "events/recording_scope.h"
#include "events/thread_data.h"
#include "com_orvela_probe_ThreadManager.h"

namespace orv {

using namespace recording;

namespace {

// A request name equal to this text resets the thread's servlet depth to 0 instead of lowering it
// by one.
const char kCancelRequest[] = "JSP_CANCEL_REQUEST";

}  // namespace

// ---------------------------------------------------------------------------------------
// Outer requests

void EventUtils::beginBeanRequest(JNIEnv* env, jclass, jstring a, jstring b, jstring c) {
  // Without thread data the depth stays 0 and the event is still sent.
  ThreadData* td = ownData(env);
  int depth = 0;
  if (td != nullptr) {
    // Under the nested rule, a begin inside an open request only raises the nested count and sends
    // nothing. For example, at servlet depth 1 a bean begin makes the nested count 1 with no
    // event, and its matching end brings it back to 0, also with no event.
    if (nestedRuleHolds() && td->getServletDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
      return;
    }
    depth = td->incrementServletDepth();
  }
  sendRequest(env, td, RequestInfo{Event::EJB, Event::START, depth}, b, a, c);
}

void EventUtils::endBeanRequest(JNIEnv* env, jclass, jstring a, jstring b, jstring c) {
  ThreadData* td = ownData(env);
  int depth = 0;
  if (td != nullptr) {
    // A pending nested end is consumed before any depth is lowered, so it sends nothing.
    if (td->getServletDepth() >= 1 && nestedRuleHolds() && td->getNestedRequestDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() - 1);
      return;
    }
    // END reports the depth read before lowering it.
    depth = td->getServletDepth();
    lowerDepth(td);  // before completion, so the token release sees the new depth
  }
  sendRequest(env, td, RequestInfo{Event::EJB, Event::END, depth}, b, a, c);
}

// ---------------------------------------------------------------------------------------
// com.orvela.probe.ThreadManager: the servlet natives

extern "C" {

extern "C" ORV_HOT_PATH JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(JNIEnv* env, jclass, jobject,
                                                                                  jstring name, jstring application,
                                                                                  jstring url, jstring userName) {
  RecordingScope inFlight;
  // admit yields false when recording is refused; even when admitted, td may be null.
  admission::Admitted admitted = admission::admit(env, Event::SERVLET, Event::START);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  int depth = 0;
  if (td != nullptr) {
    // Same nesting rule as beginBeanRequest: an inner start only counts and returns.
    if (EventUtils::nestedRuleHolds() && td->getServletDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
      return;
    }
    depth = td->incrementServletDepth();
  }
  EventUtils::sendRequest(env, td, {Event::SERVLET, Event::START, depth, userName, true}, name, application, url);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_errorNativeHttpRequest(JNIEnv* env, jclass, jstring name,
                                                                                  jstring application,
                                                                                  jstring url) {
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::SERVLET, Event::ERRORS);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  // An error closes one level, or every level for a cancel, without consulting the nested count.
  if (td != nullptr && td->getServletDepth() >= 1) {
    // A cancelled JSP abandons the whole nesting of the thread.
    if (EventUtils::javaTextEquals(env, name, kCancelRequest))
      td->setServletDepth(0);
    else
      td->decrementServletDepth();
  }
  // Reports the depth just closed: depth 2 drops to 1 and 2 is sent. Without thread data the depth
  // is 1.
  int depth = (td != nullptr ? td->getServletDepth() : 0) + 1;
  EventUtils::sendRequest(env, td, {Event::SERVLET, Event::ERRORS, depth}, name, application, url);
}

extern "C" ORV_HOT_PATH JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(JNIEnv* env, jclass,
                                                                                   jstring name) {
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::SERVLET, Event::END);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  if (td != nullptr && td->getServletDepth() >= 1) {
    // Nested starts are consumed first; only with none pending is the servlet depth lowered.
    if (EventUtils::nestedRuleHolds() && td->getNestedRequestDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() - 1);
      return;
    }
    if (EventUtils::javaTextEquals(env, name, kCancelRequest))
      td->setServletDepth(0);
    else
      td->decrementServletDepth();
  }
  int depth = (td != nullptr ? td->getServletDepth() : 0) + 1;
  // END sends no texts; the name serves only for the cancel check.
  EventUtils::sendRequestTexts(env, td, {Event::SERVLET, Event::END, depth}, nullptr, nullptr, nullptr);
}

}  // extern "C"

}  // namespace orv
