// Natives bound to classes planted into the application server and the JDBC
// driver: statement-level and data-source-level SQL, EJB calls, JavaMail, JNDI and
// JMS. Each asks the memory monitor for admission first and records nothing when
// refused.
#include <jni.h>

#include "events/admission.h"
#include "events/event.h"
#include "events/event_utils.h"
#include "events/memory_monitor.h"
#include "events/recording_scope.h"
#include "com_orvela_jdbc_OrvelaStatement.h"
#include "com_orvela_weblogic_OrvelaJDBCHandler.h"
#include "com_orvela_weblogic_OrvelaJMSHandler.h"
#include "com_orvela_weblogic_OrvelaJNDIHandler.h"
#include "com_orvela_weblogic_OrvelaMailHandler.h"
#include "com_orvela_wl61_oci_OrvelaStatement.h"
#include "oracle_jdbc_driver_OracleStatement.h"
#include "weblogic_ejb20_internal_BaseEJBObject.h"

namespace orv {

namespace {

using admission::refused;

// JMS action of the server's hook: the four known actions as given, anything
// else is a receive.
inline jint serverJmsAction(jint action) { return action >= 1 && action <= 4 ? action : Event::JMS_RECEIVE; }

}  // namespace

extern "C" {

// --- oracle.jdbc.driver.OracleStatement: statement level --------------------------------

extern "C" JNIEXPORT void JNICALL Java_oracle_jdbc_driver_OracleStatement_beginSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                               jstring dataSourceName) {
  // The scope object is built before the admission check, so it lives through the whole native
  // call, including calls that are refused and return at once.
  RecordingScope inFlight;
  // The admission check is given the record's type and subtype, here an SQL start.
  if (refused(env, Event::SQL, Event::START)) return;
  // The Oracle driver's statement hook is the only one here routed to the JDBC-level begin; the
  // class is passed on with both texts untouched.
  EventUtils::beginJDBCSQLRequest(env, cls, sql, dataSourceName);
}

// Pairs with the begin above and goes to the JDBC-level end with the same argument order.
extern "C" JNIEXPORT void JNICALL Java_oracle_jdbc_driver_OracleStatement_endSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                             jstring dataSourceName) {
  RecordingScope inFlight;
  // The end runs its own admission check with Event::END, apart from the check made for the start.
  if (refused(env, Event::SQL, Event::END)) return;
  EventUtils::endJDBCSQLRequest(env, cls, sql, dataSourceName);
}

// --- data-source level ---------------------------------------------------------------------

extern "C" JNIEXPORT void JNICALL Java_com_orvela_wl61_oci_OrvelaStatement_beginSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                                jstring dataSourceName) {
  // Data-source-level hook: unlike the Oracle statement hook, it goes to the plain SQL begin.
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::START)) return;
  EventUtils::beginSQLRequest(env, cls, sql, dataSourceName);
}

// Ends what the begin above opened, through the plain SQL end, after its own admission check for
// an SQL end.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_wl61_oci_OrvelaStatement_endSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                              jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::END)) return;
  EventUtils::endSQLRequest(env, cls, sql, dataSourceName);
}

// Same route as the data-source-level hook above: admission for an SQL start, then the plain SQL
// begin with the class and both texts.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_jdbc_OrvelaStatement_beginSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                           jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::START)) return;
  EventUtils::beginSQLRequest(env, cls, sql, dataSourceName);
}

// Matching end: admission for an SQL end, then the plain SQL end.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_jdbc_OrvelaStatement_endSQLRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                         jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::END)) return;
  EventUtils::endSQLRequest(env, cls, sql, dataSourceName);
}

// The server's JDBC handler records through the plain SQL begin, just like the statement hooks,
// despite its different Java method name.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJDBCHandler_beginJDBCRequest(JNIEnv* env, jclass cls,
                                                                                  jstring sql,
                                                                                  jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::START)) return;
  EventUtils::beginSQLRequest(env, cls, sql, dataSourceName);
}

// Matching end for the JDBC handler: an SQL end check, then the plain SQL end.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJDBCHandler_endJDBCRequest(JNIEnv* env, jclass cls, jstring sql,
                                                                                jstring dataSourceName) {
  RecordingScope inFlight;
  if (refused(env, Event::SQL, Event::END)) return;
  EventUtils::endSQLRequest(env, cls, sql, dataSourceName);
}

// --- weblogic.ejb20.internal.BaseEJBObject: application a, bean method b, url c ---------

extern "C" JNIEXPORT void JNICALL Java_weblogic_ejb20_internal_BaseEJBObject_startBeanRequest(JNIEnv* env, jclass cls, jstring a,
                                                                                  jstring b, jstring c) {
  // The scope is built first here as well, so a refused bean call still runs through the scope's
  // lifetime.
  RecordingScope inFlight;
  if (refused(env, Event::EJB, Event::START)) return;
  // The three texts go on in the order the hook receives them, a then b then c.
  EventUtils::beginBeanRequest(env, cls, a, b, c);
}

// Ends a bean call after its own admission check for an EJB end.
extern "C" JNIEXPORT void JNICALL Java_weblogic_ejb20_internal_BaseEJBObject_finishBeanRequest(JNIEnv* env, jclass cls,
                                                                                   jstring a, jstring b, jstring c) {
  RecordingScope inFlight;
  if (refused(env, Event::EJB, Event::END)) return;
  EventUtils::endBeanRequest(env, cls, a, b, c);
}

// --- server handlers ------------------------------------------------------------------------

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaMailHandler_beginMailRequest(JNIEnv* env, jclass,
                                                                                  jstring subject,
                                                                                  jstring serverURL) {
  RecordingScope inFlight;
  if (refused(env, Event::MAIL, Event::START)) return;
  // The Java hook passes the subject first, but the recorder takes the server URL first, so the
  // two arguments are swapped here.
  EventUtils::beginJavaMailRequest(env, serverURL, subject);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaMailHandler_endMailRequest(JNIEnv* env, jclass, jstring subject,
                                                                                jstring serverURL) {
  // The end swaps the arguments the same way as the begin: server URL first, then subject.
  RecordingScope inFlight;
  if (refused(env, Event::MAIL, Event::END)) return;
  EventUtils::endJavaMailRequest(env, serverURL, subject);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJNDIHandler_beginJNDIRequest(JNIEnv* env, jclass,
                                                                                  jstring lookupName,
                                                                                  jstring providerURL) {
  RecordingScope inFlight;
  if (refused(env, Event::JNDI, Event::START)) return;
  // The lookup name arrives first but the provider URL is passed first, so the order is swapped
  // here.
  EventUtils::beginJNDIRequest(env, providerURL, lookupName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJNDIHandler_endJNDIRequest(JNIEnv* env, jclass,
                                                                                jstring lookupName,
                                                                                jstring providerURL) {
  RecordingScope inFlight;
  if (refused(env, Event::JNDI, Event::END)) return;
  // The same swap as the begin: provider URL first, then the lookup name.
  EventUtils::endJNDIRequest(env, providerURL, lookupName);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJMSHandler_beginJMSRequest(JNIEnv* env, jclass,
                                                                                jstring serverName,
                                                                                jstring queueOrTopicName,
                                                                                jstring selector, jint action) {
  RecordingScope inFlight;
  if (refused(env, Event::JMS, Event::START)) return;
  // The action is mapped before recording: 2 stays 2, while 0 or 7 becomes Event::JMS_RECEIVE. The
  // three texts go on in the order received.
  EventUtils::beginJMSRequest(env, serverJmsAction(action), serverName, queueOrTopicName, selector);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_weblogic_OrvelaJMSHandler_endJMSRequest(JNIEnv* env, jclass,
                                                                              jstring serverName,
                                                                              jstring queueOrTopicName,
                                                                              jstring selector, jint action) {
  RecordingScope inFlight;
  if (refused(env, Event::JMS, Event::END)) return;
  // The end maps the action in the same way as the begin, so both records carry the same action
  // value for the same input.
  EventUtils::endJMSRequest(env, serverJmsAction(action), serverName, queueOrTopicName, selector);
}

}  // extern "C"

}  // namespace orv
