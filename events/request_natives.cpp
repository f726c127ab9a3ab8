// Request-recording natives of com.orvela.probe.ProbeUtils, com.orvela.command.
// CommandAgent and com.orvela.probe.ThreadManager, and the correlation set-up of
// com.orvela.probe.ProbeController.
//
// Every recording native first asks the memory monitor for admission (which also
// answers "no" while the probe is disabled) and records nothing when refused.
// The correlation records are built here and completed by
// EventUtils::sendRequest; the servlet natives are in outer_requests.cpp; the
// others are EventUtils operations.
//
// Thread ids exchanged with Java are the registry's 32-bit handles: getEnv and
// getThreadId return them, the status natives resolve them (never creating an
// entry) and hand the VM the thread's real JNIEnv.
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/hot_path.h"
#include "base/log_printf.h"
#include "base/probe_log.h"
#include "com_orvela_command_CommandAgent.h"
#include "com_orvela_probe_ProbeController.h"
#include "com_orvela_probe_ProbeUtils.h"
#include "com_orvela_probe_ThreadManager.h"
#include "events/admission.h"
#include "events/event_utils.h"
#include "events/gps_token_utils.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "events/request_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "events/wire_buffer.h"
#include "platform/jvmpi.h"
#include "platform/jvmpi_global.h"

namespace orv {

namespace {

using admission::lowerDepth;
using admission::refused;

// JMS action of the probe's own hook: receive, browse and publish as given,
// anything else is a send.
inline jint probeJmsAction(jint type) { return type == 1 || type == 2 || type == 4 ? type : Event::JMS_SEND; }

// --- correlation (shared by ProbeUtils and CommandAgent) ---------------------------------

void gpsInvokeStart(JNIEnv* env) {
  // The scope is built before the admission check, so the stop's wait counts this call as in
  // flight from before the check until it returns.
  RecordingScope inFlight;
  // Admission can succeed without a registry entry for the thread, so td is checked before every
  // depth change below.
  admission::Admitted admitted = admission::admit(env, Event::GPS, Event::START);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  // The start record carries the depth after raising it. A thread at depth 1 is raised to 2 and
  // records 2.
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  EventUtils::sendRequestTexts(env, td, {Event::GPS, Event::START, depth}, nullptr, nullptr, nullptr);
}

void gpsInvokeEnd(JNIEnv* env) {
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::GPS, Event::END);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  lowerDepth(td);
  // The depth is read after lowerDepth and then raised by one. When lowerDepth takes one level
  // off, the end carries the same depth as its start: a start that raised 1 to 2 ends with 2 and
  // leaves the thread at 1.
  int depth = (td != nullptr ? td->getServletDepth() : 0) + 1;
  EventUtils::sendRequestTexts(env, td, {Event::GPS, Event::END, depth}, nullptr, nullptr, nullptr);
}

void gpsReceiveStart(JNIEnv* env, jstring token) {
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::GPS, Event::CONNECT);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  // The thread's depth is raised as for the invoke start, but the CONNECT record is sent with
  // depth 0.
  if (td != nullptr) td->incrementServletDepth();
  // The received token text goes in as the request name, which is where the receive-start record
  // takes its four token bytes from.
  EventUtils::sendRequest(env, td, {Event::GPS, Event::CONNECT, 0}, token, nullptr, nullptr);
}

void gpsReceiveComplete(JNIEnv* env, jstring name) {
  RecordingScope inFlight;
  admission::Admitted admitted = admission::admit(env, Event::GPS, Event::COMPLETE);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  lowerDepth(td);
  // This uses the same depth rule as gpsInvokeEnd. The Java name is sent as the request name of
  // the COMPLETE record.
  int depth = (td != nullptr ? td->getServletDepth() : 0) + 1;
  EventUtils::sendRequest(env, td, {Event::GPS, Event::COMPLETE, depth}, name, nullptr, nullptr);
}

// The thread's correlation token as a byte[4] (zeros when it has none). No
// admission: the Java side asks for the token to pass it on.
jbyteArray gpsToken(JNIEnv* env) {
  // The array is made before the lookup. A JNI byte array starts zeroed, so a thread without an
  // entry or a token gets four zero bytes.
  jbyteArray out = env->NewByteArray(4);
  if (out == nullptr) {
    // The pending allocation error is cleared, so the Java caller sees a null result rather than
    // an exception.
    if (env->ExceptionCheck()) env->ExceptionClear();
    return nullptr;
  }
  ThreadMgr* mgr = gThreadMgr;
  ThreadData* td = mgr != nullptr ? mgr->getThreadDataIfPresent(env) : nullptr;
  // A thread whose entry is no longer alive also gets zeros, but only a missing entry is logged.
  if (td != nullptr && td->isAlive()) {
    // The thread's token is always held in at least four bytes (see
    // EventUtils::sendRequest), so the four-byte read stays inside it.
    const jbyte* token = td->getGpsToken();
    if (token != nullptr) env->SetByteArrayRegion(out, 0, 4, token);
  } else if (td == nullptr) {
    probeLogf(ProbeLog::kDebug, "null tmp in get passport visa");
  }
  return out;
}

// --- thread status -------------------------------------------------------------------------

jint threadStatus(jint threadId) {
  JVMPI_Interface* pi = currentJvmpi();
  ThreadMgr* mgr = gThreadMgr;
  // -1 means no answer. It is returned when the interface or the registry is missing, or when the
  // lambda did not run for this handle.
  if (pi == nullptr || mgr == nullptr) return -1;
  jint result = -1;
  // Under the registry's lock: the data (and the thread's env, which the thread's
  // end retires under the same lock) stay valid while the VM is asked.
  mgr->withThreadData(threadId, [&](ThreadData* td) {
    // An ended or cancelled thread reports 4 without asking the VM.
    if (!td->isAlive() || td->isCancelled()) {
      result = 4;
      return;
    }
    // Without a GetThreadStatus function the status is 0. That matches none of the three states
    // below, so only the registry's own suspended flag can show.
    jint status = pi->GetThreadStatus != nullptr ? pi->GetThreadStatus(td->getThreadId()) : 0;
    jint r = 0;
    // The suspended and interrupted bits are peeled off into r first, so the remaining value can
    // be compared as a plain state.
    if ((status & JVMPI_THREAD_SUSPENDED) != 0) {
      r |= JVMPI_THREAD_SUSPENDED;
      status &= ~JVMPI_THREAD_SUSPENDED;
    }
    if ((status & JVMPI_THREAD_INTERRUPTED) != 0) {
      r |= JVMPI_THREAD_INTERRUPTED;
      status &= ~JVMPI_THREAD_INTERRUPTED;
    }
    // Only the three known states are added back, and any other remainder is dropped. A runnable
    // thread that the VM reports suspended comes back as JVMPI_THREAD_SUSPENDED plus
    // JVMPI_THREAD_RUNNABLE.
    if (status == JVMPI_THREAD_RUNNABLE || status == JVMPI_THREAD_MONITOR_WAIT || status == JVMPI_THREAD_CONDVAR_WAIT)
      r += status;
    // A suspension set through setThreadStatus is merged in even when the VM does not report one.
    if (td->isSuspended()) r |= JVMPI_THREAD_SUSPENDED;
    result = r;
  });
  // The result is logged only when the lambda ran and set a result.
  if (result != -1) ProbeLog::_logV(ProbeLog::kDebug, "COMMAND_THREAD_STATUS", static_cast<int>(threadId),
                                    static_cast<int>(result));
  return result;
}

void setStatus(jint threadId, jint status) {
  ThreadMgr* mgr = gThreadMgr;
  if (mgr == nullptr) return;
  mgr->withThreadData(threadId, [status](ThreadData* td) {
    // An ended thread's flags are left as they are.
    if (!td->isAlive()) return;
    // 8192 clears the suspended flag and 32768 sets it. 4 marks the thread cancelled and clears
    // suspended, so threadStatus reports 4 from then on. Any other code is ignored.
    switch (status) {
      case 8192:
        td->setSuspended(false);
        break;
      case 32768:
        td->setSuspended(true);
        break;
      case 4:
        td->setCancelled(true);
        td->setSuspended(false);
        break;
      default:
        break;
    }
  });
}

// --- MQI -----------------------------------------------------------------------------------

// Copies the first n elements of a Java array into a new array; null on failure.
template <class T, class A>
T* copyArray(JNIEnv* env, A array, jint n, void (JNIEnv::*get)(A, jsize, jsize, T*)) {
  // n must not be negative and must not exceed the array's length; both callers check this first.
  // An n of 0 gives an empty, non-null buffer.
  T* out = new (std::nothrow) T[static_cast<size_t>(n)];
  if (out == nullptr) return nullptr;
  (env->*get)(array, 0, n, out);
  // A failed region copy leaves a Java exception pending. It is cleared and the buffer freed, so
  // the caller only sees null.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    delete[] out;
    return nullptr;
  }
  return out;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// com.orvela.probe.ProbeUtils

extern "C" ORV_HOT_PATH JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                              jstring dataSourceName) {
  // The begin and end natives that follow all have this shape: scope, refusal check, then one
  // EventUtils call that does the recording.
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::START)) return;
  EventUtils::beginSQLRequest(env, cls, sql, dataSourceName);
}

extern "C" ORV_HOT_PATH JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                            jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::END)) return;
  EventUtils::endSQLRequest(env, cls, sql, dataSourceName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeJCARequest(JNIEnv* env, jclass, jstring eisName) {
  RecordingScope inFlight;
  if (refused(env, Event::JCA, Event::START)) return;
  EventUtils::beginJCARequest(env, eisName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeJCARequest(JNIEnv* env, jclass, jstring eisName) {
  RecordingScope inFlight;
  if (refused(env, Event::JCA, Event::END)) return;
  EventUtils::endJCARequest(env, eisName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeJMSRequest(JNIEnv* env, jclass, jint type,
                                                                              jstring queueOrTopicName,
                                                                              jstring serverName, jstring selector) {
  RecordingScope inFlight;
  if (refused(env, Event::JMS, Event::START)) return;
  // EventUtils takes the server name before the queue or topic name, the reverse of the Java
  // order. A type of 0 or 3 is recorded as Event::JMS_SEND, while 1, 2 and 4 pass through.
  EventUtils::beginJMSRequest(env, probeJmsAction(type), serverName, queueOrTopicName, selector);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeJMSRequest(JNIEnv* env, jclass, jint type,
                                                                            jstring queueOrTopicName,
                                                                            jstring serverName, jstring selector) {
  RecordingScope inFlight;
  if (refused(env, Event::JMS, Event::END)) return;
  EventUtils::endJMSRequest(env, probeJmsAction(type), serverName, queueOrTopicName, selector);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeMailRequest(JNIEnv* env, jclass, jstring subject,
                                                                               jstring serverURL) {
  RecordingScope inFlight;
  if (refused(env, Event::MAIL, Event::START)) return;
  // The server URL goes before the subject, the reverse of the Java order. The JNDI natives below
  // likewise put the provider URL before the lookup name.
  EventUtils::beginJavaMailRequest(env, serverURL, subject);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeMailRequest(JNIEnv* env, jclass, jstring subject,
                                                                             jstring serverURL) {
  RecordingScope inFlight;
  if (refused(env, Event::MAIL, Event::END)) return;
  EventUtils::endJavaMailRequest(env, serverURL, subject);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeJNDIRequest(JNIEnv* env, jclass,
                                                                               jstring lookupName,
                                                                               jstring providerURL) {
  RecordingScope inFlight;
  if (refused(env, Event::JNDI, Event::START)) return;
  EventUtils::beginJNDIRequest(env, providerURL, lookupName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeJNDIRequest(JNIEnv* env, jclass, jstring lookupName,
                                                                             jstring providerURL) {
  RecordingScope inFlight;
  if (refused(env, Event::JNDI, Event::END)) return;
  EventUtils::endJNDIRequest(env, providerURL, lookupName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_beginNativeMQRequest(JNIEnv* env, jclass,
                                                                             jstring queueMgrName, jstring queueName,
                                                                             jint action) {
  RecordingScope inFlight;
  if (refused(env, Event::MQ, Event::START)) return;
  // The queue name goes before the queue manager name, the reverse of the Java order.
  EventUtils::beginMQRequest(env, queueName, queueMgrName, action);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeMQRequest(JNIEnv* env, jclass, jstring queueMgrName,
                                                                           jstring queueName, jint action,
                                                                           jbyteArray token, jboolean hasToken) {
  RecordingScope inFlight;
  if (refused(env, Event::MQ, Event::END)) return;
  // The plain MQ end record is sent first. A GPS-MQ record follows only when a token is both
  // flagged and present.
  EventUtils::endMQRequest(env, queueName, queueMgrName, action);
  if (hasToken == JNI_FALSE || token == nullptr) return;
  // The bound below is checked before any copy is made, so a refused token costs no allocation.
  jsize length = env->GetArrayLength(token);
  // The GPS-MQ record carries the token's length in 16 bits: a longer token
  // cannot be sent faithfully and is refused.
  if (length < 0 || static_cast<size_t>(length) > wire::kMaxWireText) {
    probeLogf(ProbeLog::kWarning, "GPS MQ token of %d bytes refused (at most %d)", static_cast<int>(length),
              static_cast<int>(wire::kMaxWireText));
    return;
  }
  // The length equals the array's own length here, so the region copy stays in bounds.
  jbyte* copy = copyArray<jbyte>(env, token, length, &JNIEnv::GetByteArrayRegion);
  if (copy == nullptr) return;
  // The copy is not freed here; it goes to processGpsMQRequest together with its length.
  EventUtils::processGpsMQRequest(env, queueName, queueMgrName, action, copy, length);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_nativeSendException(JNIEnv* env, jclass, jstring exception,
                                                                            jstring className, jstring methodName,
                                                                            jstring stackTrace) {
  RecordingScope inFlight;
  if (refused(env, Event::EXCEPTION, Event::NOSTYPE)) return;
  EventUtils::appendExceptionEvent(env, exception, className, methodName, stackTrace);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_sendNativeCTGRecord(JNIEnv* env, jclass, jstring gatewayName,
                                                                            jstring serverName, jstring progName,
                                                                            jlong snapShotTime, jint count,
                                                                            jlong avgTimeTaken) {
  RecordingScope inFlight;
  if (refused(env, Event::CTG, Event::NOSTYPE)) return;
  EventUtils::appendCTGEvent(env, gatewayName, serverName, progName, snapShotTime, count, avgTimeTaken);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_sendNativeMQIRecord(JNIEnv* env, jclass, jstring mgrName,
                                                                            jstring queueName, jlong snapShotTime,
                                                                            jbyteArray ctype, jintArray count,
                                                                            jlongArray avgTimeTaken, jint arrLength) {
  RecordingScope inFlight;
  if (refused(env, Event::MQI, Event::NOSTYPE)) return;
  // Null arrays or a length below 1 record nothing.
  if (ctype == nullptr || count == nullptr || avgTimeTaken == nullptr || arrLength < 1) return;
  // ctype holds exactly arrLength entries; the other two at least as many.
  if (env->GetArrayLength(ctype) != arrLength || env->GetArrayLength(count) < arrLength ||
      env->GetArrayLength(avgTimeTaken) < arrLength)
    return;
  // All three copies are made before any result is checked. If one fails, all three are freed,
  // which is harmless for the null ones.
  jbyte* types = copyArray<jbyte>(env, ctype, arrLength, &JNIEnv::GetByteArrayRegion);
  jint* counts = copyArray<jint>(env, count, arrLength, &JNIEnv::GetIntArrayRegion);
  jlong* avgs = copyArray<jlong>(env, avgTimeTaken, arrLength, &JNIEnv::GetLongArrayRegion);
  if (types == nullptr || counts == nullptr || avgs == nullptr) {
    delete[] types;
    delete[] counts;
    delete[] avgs;
    return;
  }
  // The three copies are not freed here; they go to appendMQIEvent with arrLength.
  EventUtils::appendMQIEvent(env, mgrName, queueName, snapShotTime, types, counts, avgs, arrLength);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_startNativeGpsInvokeRequest(JNIEnv* env, jclass) {
  // ProbeUtils and CommandAgent both call the same four correlation helpers and the same token
  // read, so the two classes record identically.
  gpsInvokeStart(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_endNativeGpsInvokeRequest(JNIEnv* env, jclass) {
  gpsInvokeEnd(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_startNativeGpsReceiveRequest(JNIEnv* env, jclass,
                                                                                     jstring token) {
  gpsReceiveStart(env, token);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeUtils_completeNativeGpsReceiveRequest(JNIEnv* env, jclass,
                                                                                        jstring name) {
  gpsReceiveComplete(env, name);
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_orvela_probe_ProbeUtils_getNativeGpsToken(JNIEnv* env, jclass) {
  return gpsToken(env);
}

// ---------------------------------------------------------------------------------------------
// com.orvela.command.CommandAgent

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_CommandAgent_startNativeGpsInvokeRequest(JNIEnv* env, jclass) {
  // This is the same helper as the ProbeUtils native of the same name.
  gpsInvokeStart(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_CommandAgent_endNativeGpsInvokeRequest(JNIEnv* env, jclass) {
  gpsInvokeEnd(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_CommandAgent_startNativeGpsReceiveRequest(JNIEnv* env, jclass,
                                                                                         jstring token) {
  gpsReceiveStart(env, token);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_command_CommandAgent_completeNativeGpsReceiveRequest(JNIEnv* env, jclass,
                                                                                            jstring name) {
  gpsReceiveComplete(env, name);
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_orvela_command_CommandAgent_getNativeGpsToken(JNIEnv* env, jclass) {
  return gpsToken(env);
}

// The handle of the first registered thread with this thread name and group
// name; 0 when there is none.
extern "C" JNIEXPORT jint JNICALL Java_com_orvela_command_CommandAgent_getThreadId(JNIEnv* env, jclass, jstring threadName,
                                                                       jstring groupName) {
  ThreadMgr* mgr = gThreadMgr;
  if (mgr == nullptr || threadName == nullptr || groupName == nullptr) return 0;
  // Both names are copied with a kMaxWireText bound before the lookup.
  char* thread = EventUtils::copyJavaText(env, threadName, wire::kMaxWireText);
  char* group = EventUtils::copyJavaText(env, groupName, wire::kMaxWireText);
  jint id = 0;
  // A failed copy of either name leaves id at 0, the same as no match. getThreadHandle takes the
  // group name before the thread name.
  if (thread != nullptr && group != nullptr) id = mgr->getThreadHandle(group, thread);
  delete[] thread;
  delete[] group;
  return id;
}

// ---------------------------------------------------------------------------------------------
// com.orvela.probe.ThreadManager

// The servlet natives (start, error, finish) are in outer_requests.cpp with the EJB rules.

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_issueTraceRequest(JNIEnv* env, jclass) {
  RecordingScope inFlight;
  // Admission supplies td. The record has fixed texts and depth 0, and the thread's depth is not
  // changed.
  admission::Admitted admitted = admission::admit(env, Event::TRACE, Event::NOSTYPE);
  if (!admitted) return;
  ThreadData* td = admitted.td;
  if (refused(env, Event::TRACE, Event::NOSTYPE)) return;
  EventUtils::sendRequestTexts(env, td, {Event::TRACE, Event::NOSTYPE, 0}, "system_trace", "trace_app", "");
}

// The caller's thread handle (its id towards the two natives below); 0 when the
// registry cannot give the thread an entry.
extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_ThreadManager_getEnv(JNIEnv* env, jclass) {
  ThreadMgr* mgr = gThreadMgr;
  // Unlike the status natives, which only resolve existing handles, this lookup may give the
  // calling thread an entry.
  return mgr != nullptr ? mgr->getThreadHandle(env) : 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_ThreadManager_getNativeThreadStatus(JNIEnv*, jclass, jint threadId) {
  // The JNIEnv is unused because the handle alone selects the thread.
  return threadStatus(threadId);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_setThreadStatus(JNIEnv*, jclass, jint threadId,
                                                                           jint status) {
  setStatus(threadId, status);
}

// ---------------------------------------------------------------------------------------------
// com.orvela.probe.ProbeController

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_ProbeController_setupGps(JNIEnv* env, jclass, jstring mask) {
  // No RecordingScope or admission check guards this call, and the mask goes to GPSTokenUtils
  // unchanged.
  GPSTokenUtils::setUpGps(env, mask);
}

}  // extern "C"

}  // namespace orv
