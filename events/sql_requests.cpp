// SQL records: statement level, data-source level and the probe's internal SQL.
#include "events/event_utils.h"

#include "base/hot_path.h"
#include "base/probe_log.h"
#include "events/event_pool.h"
#include "events/memory_monitor.h"
#include "events/record_building.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/thread_data.h"

namespace orv {

using namespace recording;

namespace {

// Raises the servlet depth before anything else, giving 0 when there is no thread data. The
// data-source name is read whole and the SQL only up to sqlBound(). A null Java string becomes an
// empty text, and a debug line records that it was null.
ORV_HOT_PATH void beginInternalSQL(JNIEnv* env, ThreadData* td, jstring sql, jstring dataSourceName) {
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  TextIn ds, text;
  ds.fromJava(env, dataSourceName, kWholeText);
  bool dsNull = !ds.given();
  if (dsNull) ds.setEmpty();
  text.fromJava(env, sql, sqlBound());
  bool sqlNull = !text.given();
  if (sqlNull) text.setEmpty();
  // The event is sized for both texts, and place() copies each one into it. A null event ends the
  // call without a record.
  SQLEvent* e = makeEvent<SQLEvent>(roomFor({&ds, &text}), Event::START);
  if (e == nullptr) return;
  // Reads the clocks in the reverse order of the end record's cpuThenWall.
  wallThenCpu(e);
  e->servletDepth = depth;
  e->data_source_name = ds.place(e);
  if (dsNull) debugLine("data source name = null");
  e->sql = text.place(e);
  if (sqlNull) debugLine("sql = null");
  // Until the monitor has its average, each statement's length plus its terminator is fed to it. A
  // 99-character statement counts as 100.
  if (!MemoryMonitor::avgSQLCalculated()) MemoryMonitor::sqlRequest(textLen(e->sql) + 1);
  e->size_ = MemoryMonitor::getSQLSize();  // the learned estimate, as for request records
  bindThread(e, env, td);
  // Logged from the event's texts before the event is handed to the queue.
  if (ProbeLog::getLogLevel() >= ProbeLog::kDebug) {
    char placeholder[64];  // the text's length, unless SQL texts may be logged
    ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG4", "Data Source Name:",
                    e->data_source_name != nullptr ? e->data_source_name : "", "SQL:",
                    ProbeLog::sqlForLog(e->sql, placeholder, sizeof placeholder));
  }
  EventUtils::appendRequestEvent(env, td, e);
}

// The end record carries no texts and reports the current depth without changing it. lowerDepth
// runs even when no event could be made, so each begin and end still pair on the depth.
ORV_HOT_PATH void endInternalSQL(JNIEnv* env, ThreadData* td) {
  SQLEvent* e = makeEvent<SQLEvent>(0, Event::END);
  if (e != nullptr) {
    cpuThenWall(e);
    e->servletDepth = td != nullptr ? td->getServletDepth() : 0;
    e->size_ = MemoryMonitor::getSQLSize();
    bindThread(e, env, td);
    EventUtils::appendRequestEvent(env, td, e);
  }
  lowerDepth(td);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SQL

ORV_HOT_PATH void EventUtils::beginSQLRequest(JNIEnv* env, jobject, jstring sql, jstring dataSourceName) {
  ThreadData* td = ownData(env);
  if (td != nullptr) {
    // Inside an open request, with the nested rule on, the statement only raises the nesting count
    // and makes no record. Otherwise the data-source depth rises, so JDBC-level calls made inside
    // it are skipped.
    if (nestedRuleHolds() && td->getServletDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
      return;
    }
    td->setDataSrcSQLDepth(td->getDataSrcSQLDepth() + 1);
  }
  beginInternalSQL(env, td, sql, dataSourceName);
}

ORV_HOT_PATH void EventUtils::endSQLRequest(JNIEnv* env, jobject, jstring, jstring) {
  ThreadData* td = ownData(env);
  if (td != nullptr) {
    // Undoes the nesting count first, mirroring the check in beginSQLRequest.
    if (nestedRuleHolds() && td->getNestedRequestDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() - 1);
      return;
    }
    // Never below 0: an unmatched end must not hide later driver-level SQL.
    if (td->getDataSrcSQLDepth() > 0) td->setDataSrcSQLDepth(td->getDataSrcSQLDepth() - 1);
  }
  endInternalSQL(env, td);
}

void EventUtils::beginJDBCSQLRequest(JNIEnv* env, jobject, jstring sql, jstring dataSourceName) {
  ThreadData* td = ownData(env);
  // A driver-level statement inside data-source SQL gives no record. For example, at depth 1 this
  // returns at once.
  if (td != nullptr && td->getDataSrcSQLDepth() > 0) return;
  beginInternalSQL(env, td, sql, dataSourceName);
}

void EventUtils::endJDBCSQLRequest(JNIEnv* env, jobject, jstring, jstring) {
  ThreadData* td = ownData(env);
  if (td != nullptr && td->getDataSrcSQLDepth() > 0) return;
  endInternalSQL(env, td);
}

void EventUtils::beginInternalSQLRequest(JNIEnv* env, jobject, jstring sql, jstring dataSourceName) {
  // Internal SQL always records and ignores both the nesting and data-source counters.
  beginInternalSQL(env, ownData(env), sql, dataSourceName);
}

void EventUtils::endInternalSQLRequest(JNIEnv* env, jobject, jstring, jstring) { endInternalSQL(env, ownData(env)); }

}  // namespace orv
