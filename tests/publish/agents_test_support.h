// Shared pieces of the event-agent tests: events with a per-thread sequence
// number, and the tally of what a stream of records delivered per thread.
#ifndef ORV_TESTS_PUBLISH_AGENTS_TEST_SUPPORT_H
#define ORV_TESTS_PUBLISH_AGENTS_TEST_SUPPORT_H

#include <jni.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "events/event.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "publish/event_agent.h"
#include "tools/publish-receiver/record.h"

using namespace orv;

namespace agentstest {

// The kinds the producers record, in the order of one request.
enum class Kind { ServletStart, SqlStart, SqlEnd, JmsStart, JmsEnd, ServletEnd, Count };
constexpr int kKinds = static_cast<int>(Kind::Count);

// An event of `kind` for thread (env, handle) whose timeSec_ carries `seq`.
inline Event* makeEvent(Kind kind, JNIEnv* env, int32_t handle, unsigned seq) {
  Event* e = nullptr;
  switch (kind) {
    case Kind::ServletStart: {
      auto* s = new ServletEvent(Event::START);
      s->setRequestName("/shop/cart");
      s->setApplicationName("shop");
      s->setUrl("http://localhost/shop/cart");
      // Recording always gives the user name a text ("" at worst): a record whose
      // last text is left out cannot be told apart from the bytes that follow it.
      s->setUserName("tester");
      e = s;
      break;
    }
    case Kind::ServletEnd:
      e = new ServletEvent(Event::END);
      break;
    case Kind::SqlStart: {
      auto* s = new SQLEvent(Event::START);
      s->setSql("select * from cart where id = ?");
      s->setDataSourceName("jdbc/shop");
      e = s;
      break;
    }
    case Kind::SqlEnd:
      e = new SQLEvent(Event::END);
      break;
    case Kind::JmsStart: {
      auto* j = new JMSEvent(Event::START);
      j->action = Event::JMS_SEND;
      j->setServerName("jms-server");
      j->setQueueOrTopicName("orders");
      e = j;
      break;
    }
    case Kind::JmsEnd: {
      auto* j = new JMSEvent(Event::END);
      j->action = Event::JMS_SEND;
      e = j;
      break;
    }
    default:
      return nullptr;
  }
  e->setThread(env, handle);
  e->timeSec_ = seq;
  return e;
}

// Per thread: events per drop-record field (request/SQL/method start/end).
struct Counts {
  int64_t reqStart = 0, reqEnd = 0, sqlStart = 0, sqlEnd = 0, methStart = 0, methEnd = 0;
  void add(Kind k) {
    switch (k) {
      case Kind::ServletStart:
      case Kind::JmsStart:
        ++reqStart;
        break;
      case Kind::ServletEnd:
      case Kind::JmsEnd:
        ++reqEnd;
        break;
      case Kind::SqlStart:
        ++sqlStart;
        break;
      case Kind::SqlEnd:
        ++sqlEnd;
        break;
      default:
        break;
    }
  }
  int64_t total() const { return reqStart + reqEnd + sqlStart + sqlEnd + methStart + methEnd; }
  void add(const Counts& o) {
    reqStart += o.reqStart;
    reqEnd += o.reqEnd;
    sqlStart += o.sqlStart;
    sqlEnd += o.sqlEnd;
    methStart += o.methStart;
    methEnd += o.methEnd;
  }
  bool operator==(const Counts& o) const {
    return reqStart == o.reqStart && reqEnd == o.reqEnd && sqlStart == o.sqlStart && sqlEnd == o.sqlEnd &&
           methStart == o.methStart && methEnd == o.methEnd;
  }
};

inline std::string show(const Counts& c) {
  return "req " + std::to_string(c.reqStart) + "/" + std::to_string(c.reqEnd) + " sql " +
         std::to_string(c.sqlStart) + "/" + std::to_string(c.sqlEnd) + " meth " + std::to_string(c.methStart) + "/" +
         std::to_string(c.methEnd);
}

// What a stream delivered, per thread handle.
struct Delivered {
  std::map<int32_t, Counts> events;    // request and SQL records
  std::map<int32_t, Counts> dropped;   // sums of drop summaries (non-zero records)
  std::map<int32_t, std::vector<Counts>> summaries;  // the non-zero records one by one
  std::map<int32_t, int> markers;      // dropped-event records with all counters zero
  std::map<int32_t, std::vector<int64_t>> seqs;  // timeSec of the records, in order
  int samplingRecords = 0;

  void take(const orv::receiver::Record& r) {
    if (!r.isEvent()) return;
    int32_t h = r.threadHandle;
    switch (r.code) {
      case 4:
      case 25:
      case 27:
      case 29:
      case 31:
        events[h].add(Kind::ServletStart);
        break;
      case 5:
      case 26:
      case 28:
      case 30:
      case 32:
        events[h].add(Kind::ServletEnd);
        break;
      case 9:
        events[h].add(Kind::SqlStart);
        break;
      case 10:
        events[h].add(Kind::SqlEnd);
        break;
      case 11: {
        Counts c;
        c.reqStart = r.getInt("dropRecStartCnt");
        c.reqEnd = r.getInt("dropRecEndCnt");
        c.sqlStart = r.getInt("dropSQLStartCnt");
        c.sqlEnd = r.getInt("dropSQLEndCnt");
        c.methStart = r.getInt("dropMethStartCnt");
        c.methEnd = r.getInt("dropMethEndCnt");
        if (c.total() == 0) {
          ++markers[h];
        } else {
          dropped[h].add(c);
          summaries[h].push_back(c);
        }
        return;
      }
      case 39:
        ++samplingRecords;
        return;
      default:
        return;
    }
    seqs[h].push_back(r.getInt("timeSec"));
  }
};

}  // namespace agentstest

#endif  // ORV_TESTS_PUBLISH_AGENTS_TEST_SUPPORT_H
