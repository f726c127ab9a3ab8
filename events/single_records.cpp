// Single-shot records: exception, CTG, MQI, sampling rates, drop marker, portal
// statistics, and the process-wide GC and status records.
#include "events/event_utils.h"

#include <cstring>

#include "base/probe_log.h"
#include "events/event_pool.h"
#include "events/memory_monitor.h"
#include "events/record_building.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"

namespace orv {

using namespace recording;

// ---------------------------------------------------------------------------------------
// Single-shot records

void EventUtils::appendExceptionEvent(JNIEnv* env, jstring exception, jstring className, jstring methodName,
                                      jstring stackTrace) {
  // Each text is read whole rather than cut to a bound; fromJavaOrEmpty is used for all four.
  TextIn ex, cls, method, trace;
  ex.fromJavaOrEmpty(env, exception, kWholeText);
  cls.fromJavaOrEmpty(env, className, kWholeText);
  method.fromJavaOrEmpty(env, methodName, kWholeText);
  trace.fromJavaOrEmpty(env, stackTrace, kWholeText);
  // roomFor sums the room of the four texts, so one block holds the record together with all of
  // its texts.
  ExceptionEvent* e = makeEvent<ExceptionEvent>(roomFor({&ex, &cls, &method, &trace}), Event::NOSTYPE);
  if (e == nullptr) return;
  // place copies each text into room inside the record's block; the order of these calls follows
  // the sum given to makeEvent.
  e->exception = ex.place(e);
  e->class_name = cls.place(e);
  e->method_name = method.place(e);
  e->stacktrace = trace.place(e);
  // With null thread data, appendRequestEvent looks up the caller's own data. It sets the record's
  // thread if none is set and queues the record there. If no data can be had, it releases the
  // record.
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendCTGEvent(JNIEnv* env, jstring gatewayName, jstring serverName, jstring progName,
                                jlong snapShotTime, jint count, jlong avgTimeTaken) {
  TextIn gateway, server, prog;
  gateway.fromJavaOrEmpty(env, gatewayName, kWholeText);
  server.fromJavaOrEmpty(env, serverName, kWholeText);
  prog.fromJavaOrEmpty(env, progName, kWholeText);
  // One block holds the record and all three texts; the count and time values are plain fields set
  // after the texts.
  CTGEvent* e = makeEvent<CTGEvent>(roomFor({&gateway, &server, &prog}), Event::NOSTYPE);
  if (e == nullptr) return;
  e->gatewayName = gateway.place(e);
  e->serverName = server.place(e);
  e->progName = prog.place(e);
  e->snapShotTime = snapShotTime;
  e->count = count;
  e->avgTimeTaken = avgTimeTaken;
  appendRequestEvent(env, nullptr, e);
}

// The three arrays are handed over by the caller and released with delete[], so they must come
// from new[].
void EventUtils::appendMQIEvent(JNIEnv* env, jstring mgrName, jstring queueName, jlong snapShotTime, jbyte* ctype,
                                jint* count, jlong* avgTimeTaken, jint arrLength) {
  TextIn mgr, queue;
  mgr.fromJavaOrEmpty(env, mgrName, kWholeText);
  queue.fromJavaOrEmpty(env, queueName, kWholeText);
  MQIEvent* e = makeEvent<MQIEvent>(roomFor({&mgr, &queue}), Event::NOSTYPE);
  // On a failed build the arrays are freed here, since no record exists to take them.
  if (e == nullptr) {
    delete[] ctype;
    delete[] count;
    delete[] avgTimeTaken;
    return;
  }
  // From here the record holds the arrays, so this function must not free them again.
  e->adoptArrays(ctype, count, avgTimeTaken, arrLength);
  e->mgrName = mgr.place(e);
  e->queueName = queue.place(e);
  e->snapShotTime = snapShotTime;
  // The per-class estimate with the texts: the three arrays are allocations of their own.
  e->size_ = MemoryMonitor::MQI + textLen(e->mgrName) + textLen(e->queueName);
  // The record is queued on the calling thread's data, found because null is passed.
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendSamplingRateEvent(JNIEnv* env, const jint* rates, jint useDefault) {
  // No texts, so the block gets zero extra room.
  SamplingEvent* e = makeEvent<SamplingEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  e->setRates(rates);
  e->useDefault = useDefault;
  // wallOnly is applied before queueing, as for the GC records.
  wallOnly(e);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendDroppedRecEvent(JNIEnv* env) {
  // A bare marker record: no texts, no fields set, queued at once.
  DroppedEvent* e = makeEvent<DroppedEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalAuthAcEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg) {
  // The record's type is supplied by the caller rather than fixed by the class, unlike the other
  // portal records below.
  PortalAuthAcEvent* e = makeEvent<PortalAuthAcEvent>(0, type, Event::NOSTYPE);
  if (e == nullptr) return;
  e->count = count;
  e->avgTimeTaken = avg;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalAggregateDataEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg) {
  PortalAggregateDataEvent* e = makeEvent<PortalAggregateDataEvent>(0, type, Event::NOSTYPE);
  if (e == nullptr) return;
  e->count = count;
  e->avgTimeTaken = avg;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalCredentialVaultEvent(JNIEnv* env, jint getCount, jlong getAvg, jint setBinaryCount,
                                                  jlong setBinaryAvg, jint setUserPasswordCount,
                                                  jlong setUserPasswordAvg, jint createSlotCount,
                                                  jlong createSlotAvg, jint deleteSlotCount, jlong deleteSlotAvg) {
  // Ten counts and average times, copied field by field; no texts, so the room is zero.
  PortalCredentialVaultEvent* e = makeEvent<PortalCredentialVaultEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  e->getCredentialCount = getCount;
  e->getCredentialAvgTime = getAvg;
  e->setCredentialBinaryCount = setBinaryCount;
  e->setCredentialBinaryAvgTime = setBinaryAvg;
  e->setCredentialUserPasswordCount = setUserPasswordCount;
  e->setCredentialUserPasswordAvgTime = setUserPasswordAvg;
  e->createSlotCount = createSlotCount;
  e->createSlotAvgTime = createSlotAvg;
  e->deleteSlotCount = deleteSlotCount;
  e->deleteSlotAvgTime = deleteSlotAvg;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalContentAccessEvent(JNIEnv* env, jint getInputStreamCount, jlong getInputStreamAvg,
                                                jint getMarkupCount, jlong getMarkupAvg, jint getURLCount,
                                                jlong getURLAvg, jint includeCount, jlong includeAvg) {
  // Eight counts and averages, copied field by field; the room is zero because there are no texts.
  PortalContentAccessEvent* e = makeEvent<PortalContentAccessEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  e->getInputStreamCount = getInputStreamCount;
  e->getInputStreamAvgTime = getInputStreamAvg;
  e->getMarkupCount = getMarkupCount;
  e->getMarkupAvgTime = getMarkupAvg;
  e->getURLCount = getURLCount;
  e->getURLAvgTime = getURLAvg;
  e->includeCount = includeCount;
  e->includeAvgTime = includeAvg;
  appendRequestEvent(env, nullptr, e);
}

// ---------------------------------------------------------------------------------------
// Process-wide records

namespace {

// The handle of a thread that already has data; GC callbacks may run on threads
// the registry does not know, which get no entry.
int32_t knownHandle(JNIEnv* env) {
  // Without a thread manager, or with no data for this thread, the handle is 0; no entry is made
  // for the thread.
  ThreadMgr* mgr = gThreadMgr;
  ThreadData* td = mgr != nullptr ? mgr->getThreadDataIfPresent(env) : nullptr;
  return td != nullptr ? td->getHandle() : 0;
}

}  // namespace

void EventUtils::appendGCStartEvent(JNIEnv* env) {
  // GC records go to the special queue instead of a thread's list, so they need no thread data at
  // all.
  GCEvent* e = makeEvent<GCEvent>(0, Event::START);
  if (e == nullptr) return;
  e->setThread(env, knownHandle(env));
  wallOnly(e);
  appendToSpecialQueue(e);
}

void EventUtils::appendGCEndEvent(JNIEnv* env, jlong usedObjects, jlong usedObjectSpace, jlong totalObjectSpace) {
  // Carries the heap figures given by the caller, then is queued like the start record.
  GCEvent* e = makeEvent<GCEvent>(0, Event::END);
  if (e == nullptr) return;
  e->setThread(env, knownHandle(env));
  e->used_objects = usedObjects;
  e->used_object_space = usedObjectSpace;
  e->total_object_space = totalObjectSpace;
  wallOnly(e);
  appendToSpecialQueue(e);
}

void EventUtils::appendPSStatusRecEvent(JNIEnv* env, jstring status) {
  TextIn text;
  text.fromJavaOrEmpty(env, status, kWholeText);
  // The block is sized for the single status text.
  PSStatusEvent* e = makeEvent<PSStatusEvent>(text.room(), Event::NOSTYPE);
  if (e == nullptr) return;
  e->status_ = text.place(e);
  // The status thread is a Java thread calling a native: its handle is its own.
  ThreadMgr* mgr = gThreadMgr;
  // The handle is 0 when the manager or env is null.
  e->setThread(env, mgr != nullptr && env != nullptr ? mgr->getThreadHandle(env) : 0);
  appendToSpecialQueue(e);
}

}  // namespace orv
