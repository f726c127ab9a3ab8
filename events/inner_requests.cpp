// Inner requests (JMS, JCA, JNDI, Mail, MQ) through one table, and the
// correlated MQ pair.
#include "events/event_utils.h"

#include <cstring>
#include <type_traits>

#include "base/probe_log.h"
#include "events/event_pool.h"
#include "events/gps_token_utils.h"
#include "events/record_building.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/thread_data.h"

namespace orv {

using namespace recording;

// ---------------------------------------------------------------------------------------
// Inner requests

namespace {

// One inner request kind: its event class, whether the nested-request rule
// applies to it, and the event fields its Java texts land in, in call order.
template <typename E, size_t N>
struct InnerKind {
  // Passed as the second argument to innerBegin and innerEnd; true for JMS, JCA and JNDI, false
  // for Mail and MQ.
  bool nestedKind;
  // Pointers to E's char* fields: recordInner stores the i-th Java text in the i-th field, so this
  // order must match the order of the texts in each begin/end call.
  char* E::*texts[N];
};

// beginJMSRequest's serverName, queueOrTopicName and selector arguments land in these three
// fields, in that order.
constexpr InnerKind<JMSEvent, 3> kJMS{true, {&JMSEvent::serverName, &JMSEvent::queueOrTopicName, &JMSEvent::selector}};
constexpr InnerKind<JCAEvent, 1> kJCA{true, {&JCAEvent::eisName}};
constexpr InnerKind<JNDIEvent, 2> kJNDI{true, {&JNDIEvent::providerURL, &JNDIEvent::lookupName}};
constexpr InnerKind<MailEvent, 2> kMail{false, {&MailEvent::serverURL, &MailEvent::subject}};
constexpr InnerKind<MQEvent, 2> kMQ{false, {&MQEvent::queueName, &MQEvent::queueMgrName}};

// Records the start or end of an inner request of the given kind; action is
// stored for the kinds that carry one (JMS, MQ).
template <typename E, size_t N>
void recordInner(JNIEnv* env, const InnerKind<E, N>& kind, Event::EventSubType st, const jstring (&texts)[N],
                 jint action = 0) {
  // Any subtype other than START is handled as an end.
  bool isEnd = st != Event::START;
  // The returned Step says whether to record at all and carries the thread data and depth the
  // record gets.
  Step s = isEnd ? innerEnd(env, kind.nestedKind) : innerBegin(env, kind.nestedKind);
  if (!s.record) return;
  // Every text is read before the event is allocated, so the block can be sized for all of them at
  // once.
  TextIn in[N];
  size_t room = 0;
  for (size_t i = 0; i < N; ++i) {
    in[i].fromJavaOrEmpty(env, texts[i], kWholeText);
    // fromJavaOrEmpty always yields a given text, so a null string still needs one byte: "ab" and
    // a null string together give room 3 + 1 = 4.
    room += in[i].room();
  }
  E* e = makeEvent<E>(room, st);
  if (e == nullptr) {
    // An end whose record cannot be made still lowers the depth, so a failed allocation does not
    // leave the thread's depth raised.
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  // Compiled only for the event classes that have an action field; for JCA, JNDI and Mail the
  // action argument is dropped.
  if constexpr (std::is_same_v<E, JMSEvent> || std::is_same_v<E, MQEvent>) e->action = action;
  e->depth = s.depth;
  // Each text goes into the event block when there is room for it, and otherwise into its own
  // array.
  for (size_t i = 0; i < N; ++i) e->*kind.texts[i] = in[i].place(e);
  queueInner(env, s, e, isEnd);
}

}  // namespace

void EventUtils::beginJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                                 jstring selector) {
  recordInner(env, kJMS, Event::START, {serverName, queueOrTopicName, selector}, action);
}
void EventUtils::endJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                               jstring selector) {
  recordInner(env, kJMS, Event::END, {serverName, queueOrTopicName, selector}, action);
}
void EventUtils::beginJCARequest(JNIEnv* env, jstring eisName) { recordInner(env, kJCA, Event::START, {eisName}); }
void EventUtils::endJCARequest(JNIEnv* env, jstring eisName) { recordInner(env, kJCA, Event::END, {eisName}); }
void EventUtils::beginJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName) {
  recordInner(env, kJNDI, Event::START, {providerURL, lookupName});
}
void EventUtils::endJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName) {
  recordInner(env, kJNDI, Event::END, {providerURL, lookupName});
}
void EventUtils::beginJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject) {
  recordInner(env, kMail, Event::START, {serverURL, subject});
}
void EventUtils::endJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject) {
  recordInner(env, kMail, Event::END, {serverURL, subject});
}
void EventUtils::beginMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action) {
  recordInner(env, kMQ, Event::START, {queueName, queueMgrName}, action);
}
void EventUtils::endMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action) {
  recordInner(env, kMQ, Event::END, {queueName, queueMgrName}, action);
}

// The caller's token array is owned here: it is either handed to the start event or deleted. The
// third parameter is unused.
void EventUtils::processGpsMQRequest(JNIEnv* env, jstring queueName, jstring, jint action, jbyte* token,
                                     jint length) {
  ThreadData* td = ownData(env);
  // A thread that has data but no open request records nothing. Null data still records both
  // events, at depth 0.
  if (td != nullptr && td->getServletDepth() == 0) {
    delete[] token;
    return;
  }
  // The start and end records share the depth raised here.
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  TextIn queue;
  queue.fromJavaOrEmpty(env, queueName, kWholeText);
  GPSMQEvent* start = makeEvent<GPSMQEvent>(queue.room(), Event::START);
  if (start != nullptr) {
    cpuThenWall(start);
    start->depth = depth;
    start->queueName = queue.place(start);
    // The event takes the array; clearing token turns the delete[] below into a no-op. When no
    // start event could be made, that delete[] frees the array instead.
    start->adoptToken(token, length);
    token = nullptr;
    start->action = action;
    // A 24-byte token adds 24 to the event's size.
    if (length > 0) start->size_ += length;  // the token bytes are an array of their own
    bindThread(start, env, td);
    appendRequestEvent(env, td, start);
  }
  delete[] token;
  // The end record carries no text and no token, so it needs no extra room.
  GPSMQEvent* end = makeEvent<GPSMQEvent>(0, Event::END);
  if (end != nullptr) {
    cpuThenWall(end);
    end->depth = depth;
    end->action = action;
    bindThread(end, env, td);
    appendRequestEvent(env, td, end);
  }
  // Undoes the raise above whether or not either record was made.
  lowerDepth(td);
}

}  // namespace orv
