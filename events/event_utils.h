// EventUtils: request recording. One begin/end pair of static operations per kind
// of request, plus single-shot records. Each operation runs on the application
// thread that observed the request: it builds the event with its clocks and
// texts, keeps the thread's nesting counters in its ThreadData and hands the event
// to the thread's queue (process-wide records go to the event agents' special
// queue). The memory admission check is the callers' job (the JNI natives ask
// MemoryMonitor::reachedULimit first); nothing here checks it.
//
// Nesting: servletDepth_ counts the open requests on a thread. Outer requests
// (HTTP, EJB) open it; inner ones (JMS, JCA, JNDI, Mail, MQ, GPS-MQ, heap, lock)
// are recorded only inside an open request. The nested rule (probe level 1 and
// "internal.disable.nestedrequests" on) suppresses every request begun inside
// another one and counts the suppressed begins in nestedRequestDepth_, so their
// ends are suppressed too. Data-source SQL counts itself in dataSrcSQLDepth_ and
// hides the driver-level SQL of the same statement.
//
// Texts: a Java string becomes a copy of its (modified) UTF-8 bytes, read before
// the event is made and placed inline in the event's block (one allocation per
// event, see events/event_pool.h); a null string, or one whose characters cannot
// be read, becomes "". Request name,
// application and URL are cut to the URL limit minus one byte, SQL to the SQL
// limit minus one; every text is cut to 65,535 bytes at most, at a UTF-8
// character boundary.
//
// Thread ids: every event carries the 32-bit handle of the ThreadData whose queue
// it goes to. Method ids from Java are ints converted once (methodIdFromJava);
// the owner of a contended lock is a thread handle, resolved, never created.
#ifndef ORV_EVENTS_EVENT_UTILS_H
#define ORV_EVENTS_EVENT_UTILS_H

#include <jni.h>

#include <cstddef>

#include "events/event.h"

namespace orv {

class ThreadData;

class EventUtils {
 public:
  // --- completion of request events ----------------------------------------------
  // A request record: its type (which fixes its class), subtype and servlet
  // depth, and, when readUser is set, the Java user name it carries ("" for null).
  struct RequestInfo {
    Event::EventType type;
    Event::EventSubType subType;
    int servletDepth;
    jstring userName = nullptr;
    bool readUser = false;
    bool plain = false;  // a RequestEvent of that type, whatever class the type has
  };
  // Builds the record in one block with its texts inline, stamps it and queues
  // it on td. Without td nothing is recorded ("Internal Error: storage is NULL
  // for Thread"). GPS invoke starts create the thread's correlation token;
  // receive starts (CONNECT) with a null name are discarded, otherwise the name
  // becomes the thread's token. Releases the thread's token once no request is open.
  static void sendRequest(JNIEnv* env, ThreadData* td, const RequestInfo& req, jstring name, jstring application,
                          jstring url);
  // The same with C texts (null means "not given"); the texts are copied.
  static void sendRequestTexts(JNIEnv* env, ThreadData* td, const RequestInfo& req, const char* name,
                               const char* application, const char* url);
  // Queues event on td, else on the calling thread's data (found or created once
  // more); discards it ("ThreadData creation failed, check memory..") when there
  // is none. Takes ownership in every outcome. An event without a thread handle
  // gets the handle of the data it is queued on.
  static void appendRequestEvent(JNIEnv* env, ThreadData* td, Event* event);

  // --- outer requests ---------------------------------------------------------------
  // EJB call: request name b, application a, url c.
  static void beginBeanRequest(JNIEnv* env, jclass cls, jstring a, jstring b, jstring c);
  static void endBeanRequest(JNIEnv* env, jclass cls, jstring a, jstring b, jstring c);

  // --- SQL ---------------------------------------------------------------------------
  // Data-source level (counts in dataSrcSQLDepth_; nested rule applies).
  static void beginSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);
  static void endSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);
  // Driver statement level: nothing recorded while data-source SQL is open.
  static void beginJDBCSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);
  static void endJDBCSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);
  // The records themselves (no level checks).
  static void beginInternalSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);
  static void endInternalSQLRequest(JNIEnv* env, jobject obj, jstring sql, jstring dataSourceName);

  // --- inner requests ------------------------------------------------------------------
  static void beginJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                              jstring selector);
  static void endJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                            jstring selector);
  static void beginJCARequest(JNIEnv* env, jstring eisName);
  static void endJCARequest(JNIEnv* env, jstring eisName);
  static void beginJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName);
  static void endJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName);
  static void beginJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject);
  static void endJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject);
  static void beginMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action);
  static void endMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action);
  // A GPS-MQ START/END pair carrying `token` (array new, `length` bytes; taken
  // over in every outcome). queueMgrName is not recorded.
  static void processGpsMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action, jbyte* token,
                                  jint length);

  // --- heap and lock events (method ids are the Java side's int ids) ---------------
  // line_number stays 0 whatever `ignored` holds.
  static void beginHeapAllocation(JNIEnv* env, jint methodId, jint ignored, jstring className);
  static void endHeapAllocation(JNIEnv* env, jint methodId, jint ignored, jstring className);
  static void beginLockAcquisition(JNIEnv* env, jint methodId, jstring className);
  static void endLockAcquisition(JNIEnv* env, jint methodId, jstring className);
  static void beginLockRelease(JNIEnv* env, jint methodId, jstring className);
  static void endLockRelease(JNIEnv* env, jint methodId, jstring className);
  // ownerHandle: the thread handle of the monitor's owner. 0 or the caller's own
  // handle: the caller's record (CPU sampled and kept in its cpuTime_). Another
  // live registered thread: recorded on its behalf, in its queue, with its depth
  // and its last stored CPU time; it is only looked up and stays alive until the
  // event is queued. Unknown or ended owner: the caller's record with CPU 0.
  static void beginLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                  jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                  jint ownerHandle);
  static void endLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                jint ownerHandle);

  // --- portal, DoVerbFor, PollFor ----------------------------------------------------
  static void appendPortalRequestEvent(JNIEnv* env, Event::EventType type, Event::EventSubType subType,
                                       jstring name, jstring application, jstring url, jstring userName);
  static void appendDoVerbForRequestEvent(JNIEnv* env, Event::EventType type, Event::EventSubType subType,
                                          jstring name, jstring application, jstring url);
  static void appendPollForRequestEvent(JNIEnv* env, Event::EventType type, Event::EventSubType subType,
                                        jstring name, jstring application, jstring url);

  // --- single-shot records on the calling thread's queue -----------------------------
  static void appendExceptionEvent(JNIEnv* env, jstring exception, jstring className, jstring methodName,
                                   jstring stackTrace);
  static void appendCTGEvent(JNIEnv* env, jstring gatewayName, jstring serverName, jstring progName,
                             jlong snapShotTime, jint count, jlong avgTimeTaken);
  // Takes over the three arrays (array new, arrLength entries each).
  static void appendMQIEvent(JNIEnv* env, jstring mgrName, jstring queueName, jlong snapShotTime, jbyte* ctype,
                             jint* count, jlong* avgTimeTaken, jint arrLength);
  // rates: four ints (null: zeros).
  static void appendSamplingRateEvent(JNIEnv* env, const jint* rates, jint useDefault);
  static void appendDroppedRecEvent(JNIEnv* env);
  static void appendPortalAuthAcEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg);
  static void appendPortalAggregateDataEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg);
  static void appendPortalCredentialVaultEvent(JNIEnv* env, jint getCount, jlong getAvg, jint setBinaryCount,
                                               jlong setBinaryAvg, jint setUserPasswordCount,
                                               jlong setUserPasswordAvg, jint createSlotCount,
                                               jlong createSlotAvg, jint deleteSlotCount, jlong deleteSlotAvg);
  static void appendPortalContentAccessEvent(JNIEnv* env, jint getInputStreamCount, jlong getInputStreamAvg,
                                             jint getMarkupCount, jlong getMarkupAvg, jint getURLCount,
                                             jlong getURLAvg, jint includeCount, jlong includeAvg);

  // --- process-wide records (special queue of the event agents) -----------------------
  static void appendGCStartEvent(JNIEnv* env);
  static void appendGCEndEvent(JNIEnv* env, jlong usedObjects, jlong usedObjectSpace, jlong totalObjectSpace);
  static void appendPSStatusRecEvent(JNIEnv* env, jstring status);

  // --- helpers shared with the natives --------------------------------------------------
  // An owned (array new) copy of a Java string's UTF-8 bytes cut to at most
  // maxBytes bytes (and 65,535) at a character boundary; "" for null or
  // unreadable strings (never null unless memory is exhausted). *wasNull, when
  // given, tells whether the string was null.
  static char* copyJavaText(JNIEnv* env, jstring s, size_t maxBytes, bool* wasNull = nullptr);
  // Whether a Java string holds exactly `text` (false for null).
  static bool javaTextEquals(JNIEnv* env, jstring s, const char* text);
  // The nested rule: probe level 1 with nested requests disabled.
  static bool nestedRuleHolds();

  // Where process-wide records go. Normally the event agents' special queue; a
  // test may install its own receiver (null restores the default). The receiver
  // takes ownership of the event.
  using SpecialQueueSink = void (*)(Event* event);
  static void setSpecialQueueSinkForTest(SpecialQueueSink sink);
  static void appendToSpecialQueue(Event* event);
};

}  // namespace orv

#endif  // ORV_EVENTS_EVENT_UTILS_H
