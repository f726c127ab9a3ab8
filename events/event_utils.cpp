#include "events/event_utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "diag/clocks.h"
#include "events/agent_hooks.h"
#include "events/gps_token_utils.h"
#include "events/lock_heap_events.h"
#include "events/memory_monitor.h"
#include "events/method_id.h"
#include "events/method_switches.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "events/wire_buffer.h"

namespace {

constexpr size_t kWholeText = wire::kMaxWireText;
// Java texts up to this many UTF-16 units are copied through a stack buffer.
constexpr size_t kStackTextUnits = 512;

std::atomic<EventUtils::SpecialQueueSink> g_specialSink{nullptr};

// --- texts -------------------------------------------------------------------------

char* emptyText() {
  char* s = new (std::nothrow) char[1];
  if (s != nullptr) s[0] = '\0';
  return s;
}

inline int textLen(const char* s) { return s != nullptr ? static_cast<int>(strlen(s)) : 0; }

// Content bytes a text may keep under a limit that counts the terminator.
inline size_t contentBound(int limitWithTerminator) {
  if (limitWithTerminator <= 1) return 0;
  size_t n = static_cast<size_t>(limitWithTerminator) - 1;
  return n < kWholeText ? n : kWholeText;
}

inline size_t urlBound() { return contentBound(MemoryMonitor::getUrlLimit()); }
inline size_t sqlBound() { return contentBound(MemoryMonitor::getSqlLimit()); }

// Writes the modified UTF-8 of n UTF-16 units at out, terminated, as the VM's
// UTF functions produce it: U+0000 in two bytes, every other unit by its value
// in one to three bytes (the two halves of a surrogate pair each on their own).
// out has room for 3 * n + 1 bytes. Returns the byte count.
size_t modifiedUtf8(const jchar* units, size_t n, char* out) {
  char* p = out;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = units[i];
    if (c >= 0x01 && c <= 0x7F) {
      *p++ = static_cast<char>(c);
    } else if (c <= 0x7FF) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

// Cuts an owned text in place to maxBytes at a UTF-8 character boundary.
void cutText(char* s, size_t maxBytes) {
  if (s == nullptr) return;
  size_t len = strnlen(s, maxBytes + 1);
  if (len <= maxBytes) return;
  s[wire::utf8BoundedLength(s, len, maxBytes)] = '\0';
}

inline void debugLine(const char* text) { ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG", text); }

// --- clocks (begin records: wall then CPU; end records: CPU then wall) -------------

inline void wallThenCpu(Event* e) {
  getCurrentTime(&e->timeSec_, &e->timeUSec_);
  e->cpuTime_ = getCurrentThreadCpuTime();
}
inline void cpuThenWall(Event* e) {
  e->cpuTime_ = getCurrentThreadCpuTime();
  getCurrentTime(&e->timeSec_, &e->timeUSec_);
}
inline void stampFor(Event* e, Event::EventSubType st) {
  if (st == Event::START)
    wallThenCpu(e);
  else
    cpuThenWall(e);
}
inline void wallOnly(Event* e) { getCurrentTime(&e->timeSec_, &e->timeUSec_); }

// --- registry ---------------------------------------------------------------------------

// The calling thread's data, found or created.
inline ThreadData* ownData(JNIEnv* env) {
  ThreadMgr* mgr = thrMgr_;
  return mgr != nullptr ? mgr->getThreadLocalStorage(env) : nullptr;
}

inline void bindThread(Event* e, JNIEnv* env, ThreadData* td) { e->setThread(env, td != nullptr ? td->getHandle() : 0); }

// Lowers the depth after an end record; never below 0.
inline void lowerDepth(ThreadData* td) {
  if (td != nullptr && td->getServletDepth() >= 1) td->decrementServletDepth();
}

// Inner requests: recorded only inside an open request on the thread.
struct Step {
  ThreadData* td;
  int depth;
  bool record;
};

Step innerBegin(JNIEnv* env, bool nestedKind) {
  ThreadData* td = ownData(env);
  if (td == nullptr) return {nullptr, 0, true};
  if (td->getServletDepth() == 0) return {td, 0, false};
  if (nestedKind && EventUtils::nestedRuleHolds()) {
    td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
    return {td, 0, false};
  }
  return {td, td->incrementServletDepth(), true};
}

Step innerEnd(JNIEnv* env, bool nestedKind) {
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
void queueInner(JNIEnv* env, const Step& s, Event* e, bool isEnd) {
  bindThread(e, env, s.td);
  EventUtils::appendRequestEvent(env, s.td, e);
  if (isEnd) lowerDepth(s.td);
}

// The event agents' special queue: the one place that hands events to the
// event-agent manager. Without a manager the record cannot be published.
void deliverToEventAgents(Event* e) {
  if (queueSpecialEvent(e)) return;  // takes ownership in every outcome
  ProbeLog::_logDebug("Special event queue not available, event discarded");
  delete e;
}

constexpr size_t kLengthUnknown = static_cast<size_t>(-1);

// Owned texts handed to the request completion: text is null when not given;
// len is its length when known (kLengthUnknown otherwise).
struct OwnedText {
  char* text;
  bool given;
  size_t len;
};

char* copyText(JNIEnv* env, jstring s, size_t maxBytes, size_t* len);

OwnedText javaText(JNIEnv* env, jstring s, size_t bound) {
  if (s == nullptr) return {nullptr, false, kLengthUnknown};
  size_t len = 0;
  char* t = env != nullptr ? copyText(env, s, bound, &len) : emptyText();
  return {t, t != nullptr, len};
}

OwnedText cText(const char* s) {
  if (s == nullptr) return {nullptr, false, kLengthUnknown};
  char* t = boundedCopy(s);
  return {t, t != nullptr, kLengthUnknown};
}

// Cuts a given text to bound unless its known length is already within it.
inline void cutOwned(const OwnedText& t, size_t bound) {
  if (t.len == kLengthUnknown || t.len > bound) cutText(t.text, bound);
}
inline int ownedLen(const OwnedText& t, size_t bound) {
  return t.len != kLengthUnknown && t.len <= bound ? static_cast<int>(t.len) : textLen(t.text);
}

void replaceText(char*& field, char* owned) {
  delete[] field;
  field = owned;
}

// Whether the record written for e carries its texts. Servlet and EJB records
// carry them in their start records only; every other request record is treated
// as carrying them.
inline bool carriesTexts(const RequestEvent* e) {
  if (e->getSubType() == Event::START) return true;
  return e->getType() != Event::SERVLET && e->getType() != Event::EJB;
}

// The common tail of every request record (see sendRequest).
void completeRequest(JNIEnv* env, ThreadData* td, RequestEvent* e, OwnedText name, OwnedText app, OwnedText url) {
  if (td == nullptr) {
    ProbeLog::_logWarn("Internal Error: storage is NULL for Thread");
    delete[] name.text;
    delete[] app.text;
    delete[] url.text;
    delete e;
    return;
  }
  bindThread(e, env, td);
  e->cpuTime_ = 0;
  replaceText(e->request_name, nullptr);
  replaceText(e->application_name, nullptr);
  replaceText(e->url, nullptr);
  stampFor(e, e->getSubType());

  bool tokenText = false;
  if (e->getType() == Event::GPS && e->getClassKind() == Event::KIND_GPS) {
    GPSEvent* g = static_cast<GPSEvent*>(e);
    if (e->getSubType() == Event::START) {
      const jbyte* held = td->getGpsToken();
      if (held == nullptr) {
        uint32_t token = GPSTokenUtils::getToken();
        probeLogf(ProbeLog::kDebug, "for gps token, got this token %d", static_cast<int>(token));
        jbyte* bytes = new (std::nothrow) jbyte[4];
        char* text = new (std::nothrow) char[5];
        if (bytes != nullptr) {
          bytes[0] = static_cast<jbyte>(token >> 24);
          bytes[1] = static_cast<jbyte>(token >> 16);
          bytes[2] = static_cast<jbyte>(token >> 8);
          bytes[3] = static_cast<jbyte>(token);
          if (text != nullptr) {
            memcpy(text, bytes, 4);
            text[4] = '\0';
            e->request_name = text;
            text = nullptr;
            tokenText = true;
          }
          td->setGpsToken(bytes);
          probeLogf(ProbeLog::kDebug, "Finished copying memcpy tokens");
        }
        delete[] text;
        g->setToken(token);
      } else {
        // A nested invoke carries the token the thread already holds.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(held);
        g->setToken((static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                    (static_cast<unsigned>(b[2]) << 8) | static_cast<unsigned>(b[3]));
      }
    } else if (e->getSubType() == Event::CONNECT) {
      if (!name.given) {
        delete[] app.text;
        delete[] url.text;
        delete e;
        return;
      }
      // The received token text becomes the thread's token. It is kept whole and
      // held in at least four bytes (zero-filled), so a four-byte read of the
      // thread's token never leaves the array.
      size_t len = strlen(name.text);
      size_t room = len < 4 ? 4 : len;
      jbyte* tok = new (std::nothrow) jbyte[room];
      if (tok != nullptr) {
        memset(tok, 0, room);
        memcpy(tok, name.text, len);
        td->setGpsToken(tok);
      }
    }
  }

  // A missing text becomes "" - only where the record carries texts: nothing
  // reads them from a record that writes none.
  const bool fill = carriesTexts(e);
  size_t bound = urlBound();
  if (name.given) {
    cutOwned(name, bound);
    replaceText(e->request_name, name.text);
  } else if (!tokenText) {
    if (fill) e->request_name = emptyText();
    debugLine("request name = null");
  }
  if (app.given) {
    cutOwned(app, bound);
    e->application_name = app.text;
  } else {
    if (fill) e->application_name = emptyText();
    debugLine("application name = null");
  }
  if (url.given) {
    cutOwned(url, bound);
    e->url = url.text;
    if (!MemoryMonitor::avgURLCalculated()) MemoryMonitor::httpEJBRequest(ownedLen(url, bound) + 1);
  } else {
    if (fill) e->url = emptyText();
    debugLine("url = null");
  }
  if (e->userName == nullptr && fill) e->userName = emptyText();
  e->size_ = MemoryMonitor::getRequestSize();

  EventUtils::appendRequestEvent(env, td, e);

  // A correlation token lives until the outermost request on the thread ends.
  if (td->getServletDepth() == 0 && td->getGpsToken() != nullptr) td->setGpsToken(nullptr);
}

// Name copies are cut to the URL bound, except a received correlation token,
// which is kept whole (it becomes the thread's token; the event's copy is cut).
size_t nameBoundFor(const RequestEvent* e) {
  return e->getType() == Event::GPS && e->getSubType() == Event::CONNECT ? kWholeText : urlBound();
}

// --- lock contention -----------------------------------------------------------------

enum class CpuSource { Sample, Owner, Zero };

// Finishes a contention record on td (the caller's or the owner's data, or null)
// and queues it; false when nothing was recorded (no open request on td).
void finishContention(JNIEnv* env, LockContentionEvent* e, ThreadData* td, CpuSource cpu) {
  bool isEnd = e->getSubType() != Event::START;
  int depth = 0;
  if (td != nullptr) {
    if (td->getServletDepth() == 0) {
      delete e;
      return;
    }
    depth = isEnd ? td->getServletDepth() : td->incrementServletDepth();
  }
  switch (cpu) {
    case CpuSource::Sample:
      e->cpuTime_ = getCurrentThreadCpuTime();
      if (td != nullptr) td->setCpuTime(e->cpuTime_);
      break;
    case CpuSource::Owner:
      e->cpuTime_ = td != nullptr ? td->getCpuTime() : 0;
      break;
    case CpuSource::Zero:
      e->cpuTime_ = 0;
      break;
  }
  e->depth = depth;
  if (cpu == CpuSource::Owner && td != nullptr)
    e->setThread(td->getThreadId(), td->getHandle());
  else
    bindThread(e, env, td);
  EventUtils::appendRequestEvent(env, td, e);
  if (isEnd) lowerDepth(td);
}

void recordLockContention(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className,
                          jbyte owningRequestType, jstring owningRequestName, jstring owningApplicationName,
                          jint owningMethodId, jint ownerHandle) {
  LockContentionEvent* e = new (std::nothrow) LockContentionEvent(st);
  if (e == nullptr) return;
  // The texts are copied before any registry lock is taken.
  e->method_id = methodIdFromJava(methodId);
  e->className = EventUtils::copyJavaText(env, className, kWholeText);
  e->owningRequestType = owningRequestType;
  e->owningRequestName = EventUtils::copyJavaText(env, owningRequestName, kWholeText);
  e->owningApplicationName = EventUtils::copyJavaText(env, owningApplicationName, kWholeText);
  e->owning_method_id = methodIdFromJava(owningMethodId);
  e->size_ = MemoryMonitor::LOCK_CONTENTION + textLen(e->owningRequestName) + textLen(e->owningApplicationName);
  wallOnly(e);  // the wall clock first, for the end record too

  ThreadData* self = ownData(env);
  int32_t selfHandle = self != nullptr ? self->getHandle() : 0;
  if (ownerHandle == 0 || ownerHandle == selfHandle) {
    finishContention(env, e, self, CpuSource::Sample);
    return;
  }
  ThreadMgr* mgr = thrMgr_;
  bool onBehalf = false;
  if (mgr != nullptr) {
    // Under the registry's lock the owner's data cannot be deleted by its event
    // agent while the record is charged to it and queued.
    mgr->withThreadData(ownerHandle, [&](ThreadData* owner) {
      if (!owner->isAlive()) return;  // ended: its env may belong to another thread now
      onBehalf = true;
      finishContention(env, e, owner, CpuSource::Owner);
    });
  }
  if (!onBehalf) finishContention(env, e, self, CpuSource::Zero);  // unknown owner
}

// --- heap and lock acquisition/release -----------------------------------------------

template <class E>
void recordLockLike(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  E* e = new (std::nothrow) E(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->className = EventUtils::copyJavaText(env, className, kWholeText);
  e->size_ = (std::is_same<E, LockAcquisitionEvent>::value ? MemoryMonitor::LOCK_ACQUISITION
                                                           : MemoryMonitor::LOCK_RELEASE) +
             textLen(e->className);
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

void recordHeap(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  HeapEvent* e = new (std::nothrow) HeapEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->instantiated_class_name = EventUtils::copyJavaText(env, className, kWholeText);
  e->line_number = 0;
  e->size_ = MemoryMonitor::HEAP + textLen(e->instantiated_class_name);
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

// --- SQL -------------------------------------------------------------------------------------

void beginInternalSQL(JNIEnv* env, ThreadData* td, jstring sql, jstring dataSourceName) {
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  SQLEvent* e = new (std::nothrow) SQLEvent(Event::START);
  if (e == nullptr) return;
  wallThenCpu(e);
  e->servletDepth = depth;
  bool dsNull = true, sqlNull = true;
  e->data_source_name = EventUtils::copyJavaText(env, dataSourceName, kWholeText, &dsNull);
  if (dsNull) debugLine("data source name = null");
  e->sql = EventUtils::copyJavaText(env, sql, sqlBound(), &sqlNull);
  if (sqlNull) debugLine("sql = null");
  if (!MemoryMonitor::avgSQLCalculated()) MemoryMonitor::sqlRequest(textLen(e->sql) + 1);
  e->size_ = MemoryMonitor::getSQLSize();
  bindThread(e, env, td);
  // Logged from the event's texts before the event is handed to the queue.
  if (ProbeLog::getLogLevel() >= ProbeLog::kDebug) {
    ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG4", "Data Source Name:",
                    e->data_source_name != nullptr ? e->data_source_name : "", "SQL:", e->sql != nullptr ? e->sql : "");
  }
  EventUtils::appendRequestEvent(env, td, e);
}

void endInternalSQL(JNIEnv* env, ThreadData* td) {
  SQLEvent* e = new (std::nothrow) SQLEvent(Event::END);
  if (e != nullptr) {
    cpuThenWall(e);
    e->servletDepth = td != nullptr ? td->getServletDepth() : 0;
    e->size_ = MemoryMonitor::getSQLSize();
    bindThread(e, env, td);
    EventUtils::appendRequestEvent(env, td, e);
  }
  lowerDepth(td);
}

// --- outer requests (bean) --------------------------------------------------------------

void recordPortalLike(JNIEnv* env, RequestEvent* e, ThreadData* td, Event::EventSubType st, jstring name,
                      jstring application, jstring url) {
  e->servletDepth = td != nullptr ? td->getServletDepth() : 0;
  size_t bound = urlBound();
  completeRequest(env, td, e, javaText(env, name, bound), javaText(env, application, bound),
                  javaText(env, url, bound));
  if (st == Event::END) lowerDepth(td);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Helpers

namespace {

// copyJavaText for a non-null string and env; *len gets the copy's length when
// it is known without a scan (kLengthUnknown otherwise).
char* copyText(JNIEnv* env, jstring s, size_t maxBytes, size_t* len) {
  *len = kLengthUnknown;
  if (maxBytes > kWholeText) maxBytes = kWholeText;
  // Neither length query nor a whole-string region read can raise an exception
  // for a valid string, so the common path makes two plain JNI calls: the
  // string's UTF-16 units are read onto the stack and encoded here, which costs
  // less than having the VM encode them (and needs no UTF-8 length query).
  jsize units = env->GetStringLength(s);
  if (units >= 0 && static_cast<size_t>(units) <= kStackTextUnits) {
    jchar chars[kStackTextUnits];
    char buf[3 * kStackTextUnits + 1];
    env->GetStringRegion(s, 0, units, chars);
    size_t n = modifiedUtf8(chars, static_cast<size_t>(units), buf);
    if (n <= maxBytes) {
      char* out = new (std::nothrow) char[n + 1];
      if (out == nullptr) return nullptr;
      memcpy(out, buf, n + 1);
      *len = n;
      return out;
    }
    char* out = boundedCopyBytes(buf, n, maxBytes);
    return out != nullptr ? out : emptyText();
  }
  // Long texts: their exact size first; when the whole text fits it is copied
  // straight into its own array.
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0) return emptyText();
  size_t n = static_cast<size_t>(utfLen);
  if (n <= maxBytes) {
    char* out = new (std::nothrow) char[n + 1];
    if (out == nullptr) return nullptr;
    env->GetStringUTFRegion(s, 0, units, out);
    out[n] = '\0';
    *len = n;
    return out;
  }
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return emptyText();
  }
  char* out = boundedCopyBytes(chars, n, maxBytes);
  env->ReleaseStringUTFChars(s, chars);
  return out != nullptr ? out : emptyText();
}

}  // namespace

char* EventUtils::copyJavaText(JNIEnv* env, jstring s, size_t maxBytes, bool* wasNull) {
  if (wasNull != nullptr) *wasNull = s == nullptr;
  if (env == nullptr || s == nullptr) return emptyText();
  size_t len = kLengthUnknown;
  return copyText(env, s, maxBytes, &len);
}

bool EventUtils::javaTextEquals(JNIEnv* env, jstring s, const char* text) {
  if (env == nullptr || s == nullptr || text == nullptr) return false;
  size_t want = strlen(text);
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0 || static_cast<size_t>(utfLen) != want) return false;
  char buf[64];
  char* p = want < sizeof buf ? buf : new (std::nothrow) char[want + 1];
  if (p == nullptr) return false;
  env->GetStringUTFRegion(s, 0, env->GetStringLength(s), p);
  bool equal = false;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
  } else {
    equal = memcmp(p, text, want) == 0;
  }
  if (p != buf) delete[] p;
  return equal;
}

bool EventUtils::nestedRuleHolds() {
  return ProbeState::level() == 1 && disableNestedRequests.load(std::memory_order_relaxed);
}

void EventUtils::setSpecialQueueSinkForTest(SpecialQueueSink sink) {
  g_specialSink.store(sink, std::memory_order_release);
}

void EventUtils::appendToSpecialQueue(Event* event) {
  if (event == nullptr) return;
  SpecialQueueSink sink = g_specialSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(event);
    return;
  }
  deliverToEventAgents(event);
}

// ---------------------------------------------------------------------------------------
// Completion and queueing

void EventUtils::sendRequest(JNIEnv* env, ThreadData* td, RequestEvent* event, jstring name, jstring application,
                             jstring url) {
  if (event == nullptr) return;
  if (td == nullptr) {
    completeRequest(env, td, event, cText(nullptr), cText(nullptr), cText(nullptr));
    return;
  }
  size_t bound = urlBound();
  completeRequest(env, td, event, javaText(env, name, nameBoundFor(event)), javaText(env, application, bound),
                  javaText(env, url, bound));
}

void EventUtils::sendRequestTexts(JNIEnv* env, ThreadData* td, RequestEvent* event, const char* name,
                                  const char* application, const char* url) {
  if (event == nullptr) return;
  completeRequest(env, td, event, cText(name), cText(application), cText(url));
}

void EventUtils::appendRequestEvent(JNIEnv* env, ThreadData* td, Event* event) {
  if (event == nullptr) return;
  if (td == nullptr) td = ownData(env);
  if (td == nullptr) {
    ProbeLog::_logWarn("ThreadData creation failed, check memory..");
    delete event;
    return;
  }
  if (event->getThreadId() == 0) event->setThread(env, td->getHandle());
  td->appendEvent(event);
}

// ---------------------------------------------------------------------------------------
// Outer requests

void EventUtils::beginBeanRequest(JNIEnv* env, jclass, jstring a, jstring b, jstring c) {
  ThreadData* td = ownData(env);
  int depth = 0;
  if (td != nullptr) {
    if (nestedRuleHolds() && td->getServletDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
      return;
    }
    depth = td->incrementServletDepth();
  }
  EJBEvent* e = new (std::nothrow) EJBEvent(Event::START);
  if (e == nullptr) return;
  e->servletDepth = depth;
  sendRequest(env, td, e, b, a, c);
}

void EventUtils::endBeanRequest(JNIEnv* env, jclass, jstring a, jstring b, jstring c) {
  ThreadData* td = ownData(env);
  int depth = 0;
  if (td != nullptr) {
    if (td->getServletDepth() >= 1 && nestedRuleHolds() && td->getNestedRequestDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() - 1);
      return;
    }
    depth = td->getServletDepth();
    lowerDepth(td);  // before completion, so the token release sees the new depth
  }
  EJBEvent* e = new (std::nothrow) EJBEvent(Event::END);
  if (e == nullptr) return;
  e->servletDepth = depth;
  sendRequest(env, td, e, b, a, c);
}

// ---------------------------------------------------------------------------------------
// SQL

void EventUtils::beginSQLRequest(JNIEnv* env, jobject, jstring sql, jstring dataSourceName) {
  ThreadData* td = ownData(env);
  if (td != nullptr) {
    if (nestedRuleHolds() && td->getServletDepth() > 0) {
      td->setNestedRequestDepth(td->getNestedRequestDepth() + 1);
      return;
    }
    td->setDataSrcSQLDepth(td->getDataSrcSQLDepth() + 1);
  }
  beginInternalSQL(env, td, sql, dataSourceName);
}

void EventUtils::endSQLRequest(JNIEnv* env, jobject, jstring, jstring) {
  ThreadData* td = ownData(env);
  if (td != nullptr) {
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
  if (td != nullptr && td->getDataSrcSQLDepth() > 0) return;
  beginInternalSQL(env, td, sql, dataSourceName);
}

void EventUtils::endJDBCSQLRequest(JNIEnv* env, jobject, jstring, jstring) {
  ThreadData* td = ownData(env);
  if (td != nullptr && td->getDataSrcSQLDepth() > 0) return;
  endInternalSQL(env, td);
}

void EventUtils::beginInternalSQLRequest(JNIEnv* env, jobject, jstring sql, jstring dataSourceName) {
  beginInternalSQL(env, ownData(env), sql, dataSourceName);
}

void EventUtils::endInternalSQLRequest(JNIEnv* env, jobject, jstring, jstring) { endInternalSQL(env, ownData(env)); }

// ---------------------------------------------------------------------------------------
// Inner requests

namespace {

void recordJMS(JNIEnv* env, Event::EventSubType st, jint action, jstring serverName, jstring queueOrTopicName,
               jstring selector) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, true) : innerBegin(env, true);
  if (!s.record) return;
  JMSEvent* e = new (std::nothrow) JMSEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->action = action;
  e->depth = s.depth;
  e->serverName = EventUtils::copyJavaText(env, serverName, kWholeText);
  e->queueOrTopicName = EventUtils::copyJavaText(env, queueOrTopicName, kWholeText);
  e->selector = EventUtils::copyJavaText(env, selector, kWholeText);
  e->size_ = MemoryMonitor::JMS + textLen(e->serverName) + textLen(e->queueOrTopicName);
  queueInner(env, s, e, isEnd);
}

void recordJCA(JNIEnv* env, Event::EventSubType st, jstring eisName) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, true) : innerBegin(env, true);
  if (!s.record) return;
  JCAEvent* e = new (std::nothrow) JCAEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->depth = s.depth;
  e->eisName = EventUtils::copyJavaText(env, eisName, kWholeText);
  e->size_ = MemoryMonitor::JCA + textLen(e->eisName);
  queueInner(env, s, e, isEnd);
}

void recordJNDI(JNIEnv* env, Event::EventSubType st, jstring providerURL, jstring lookupName) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, true) : innerBegin(env, true);
  if (!s.record) return;
  JNDIEvent* e = new (std::nothrow) JNDIEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->depth = s.depth;
  e->providerURL = EventUtils::copyJavaText(env, providerURL, kWholeText);
  e->lookupName = EventUtils::copyJavaText(env, lookupName, kWholeText);
  e->size_ = MemoryMonitor::JNDI + textLen(e->providerURL) + textLen(e->lookupName);
  queueInner(env, s, e, isEnd);
}

void recordMail(JNIEnv* env, Event::EventSubType st, jstring serverURL, jstring subject) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  MailEvent* e = new (std::nothrow) MailEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->depth = s.depth;
  e->serverURL = EventUtils::copyJavaText(env, serverURL, kWholeText);
  e->subject = EventUtils::copyJavaText(env, subject, kWholeText);
  e->size_ = MemoryMonitor::MAIL + textLen(e->serverURL) + textLen(e->subject);
  queueInner(env, s, e, isEnd);
}

void recordMQ(JNIEnv* env, Event::EventSubType st, jstring queueName, jstring queueMgrName, jint action) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  MQEvent* e = new (std::nothrow) MQEvent(st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->depth = s.depth;
  e->action = action;
  e->queueName = EventUtils::copyJavaText(env, queueName, kWholeText);
  e->queueMgrName = EventUtils::copyJavaText(env, queueMgrName, kWholeText);
  e->size_ = MemoryMonitor::MQ + textLen(e->queueName) + textLen(e->queueMgrName);
  queueInner(env, s, e, isEnd);
}

}  // namespace

void EventUtils::beginJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                                 jstring selector) {
  recordJMS(env, Event::START, action, serverName, queueOrTopicName, selector);
}
void EventUtils::endJMSRequest(JNIEnv* env, jint action, jstring serverName, jstring queueOrTopicName,
                               jstring selector) {
  recordJMS(env, Event::END, action, serverName, queueOrTopicName, selector);
}
void EventUtils::beginJCARequest(JNIEnv* env, jstring eisName) { recordJCA(env, Event::START, eisName); }
void EventUtils::endJCARequest(JNIEnv* env, jstring eisName) { recordJCA(env, Event::END, eisName); }
void EventUtils::beginJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName) {
  recordJNDI(env, Event::START, providerURL, lookupName);
}
void EventUtils::endJNDIRequest(JNIEnv* env, jstring providerURL, jstring lookupName) {
  recordJNDI(env, Event::END, providerURL, lookupName);
}
void EventUtils::beginJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject) {
  recordMail(env, Event::START, serverURL, subject);
}
void EventUtils::endJavaMailRequest(JNIEnv* env, jstring serverURL, jstring subject) {
  recordMail(env, Event::END, serverURL, subject);
}
void EventUtils::beginMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action) {
  recordMQ(env, Event::START, queueName, queueMgrName, action);
}
void EventUtils::endMQRequest(JNIEnv* env, jstring queueName, jstring queueMgrName, jint action) {
  recordMQ(env, Event::END, queueName, queueMgrName, action);
}

void EventUtils::processGpsMQRequest(JNIEnv* env, jstring queueName, jstring, jint action, jbyte* token,
                                     jint length) {
  ThreadData* td = ownData(env);
  if (td != nullptr && td->getServletDepth() == 0) {
    delete[] token;
    return;
  }
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  GPSMQEvent* start = new (std::nothrow) GPSMQEvent(Event::START);
  if (start != nullptr) {
    cpuThenWall(start);
    start->depth = depth;
    start->queueName = copyJavaText(env, queueName, kWholeText);
    start->adoptToken(token, length);
    token = nullptr;
    start->action = action;
    start->size_ = MemoryMonitor::GPSMQ + textLen(start->queueName);
    bindThread(start, env, td);
    appendRequestEvent(env, td, start);
  }
  delete[] token;
  GPSMQEvent* end = new (std::nothrow) GPSMQEvent(Event::END);
  if (end != nullptr) {
    cpuThenWall(end);
    end->depth = depth;
    end->action = action;
    end->size_ = MemoryMonitor::GPSMQ;
    bindThread(end, env, td);
    appendRequestEvent(env, td, end);
  }
  lowerDepth(td);
}

// ---------------------------------------------------------------------------------------
// Heap and lock events

void EventUtils::beginHeapAllocation(JNIEnv* env, jint methodId, jint, jstring className) {
  recordHeap(env, Event::START, methodId, className);
}
void EventUtils::endHeapAllocation(JNIEnv* env, jint methodId, jint, jstring className) {
  recordHeap(env, Event::END, methodId, className);
}
void EventUtils::beginLockAcquisition(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockAcquisitionEvent>(env, Event::START, methodId, className);
}
void EventUtils::endLockAcquisition(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockAcquisitionEvent>(env, Event::END, methodId, className);
}
void EventUtils::beginLockRelease(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockReleaseEvent>(env, Event::START, methodId, className);
}
void EventUtils::endLockRelease(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockReleaseEvent>(env, Event::END, methodId, className);
}

void EventUtils::beginLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                     jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                     jint ownerHandle) {
  recordLockContention(env, Event::START, methodId, className, owningRequestType, owningRequestName,
                       owningApplicationName, owningMethodId, ownerHandle);
}
void EventUtils::endLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                   jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                   jint ownerHandle) {
  recordLockContention(env, Event::END, methodId, className, owningRequestType, owningRequestName,
                       owningApplicationName, owningMethodId, ownerHandle);
}

// ---------------------------------------------------------------------------------------
// Portal, DoVerbFor, PollFor

void EventUtils::appendPortalRequestEvent(JNIEnv* env, Event::EventType type, Event::EventSubType subType,
                                          jstring name, jstring application, jstring url, jstring userName) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  RequestEvent* e;
  if (type == Event::PORTAL_PAGE)
    e = new (std::nothrow) PortalPageEvent(subType);
  else if (type == Event::PORTAL_PORTLET)
    e = new (std::nothrow) PortalPortletEvent(subType);
  else
    e = new (std::nothrow) RequestEvent(type, subType);
  if (e == nullptr) {
    if (subType == Event::END) lowerDepth(td);
    return;
  }
  e->userName = copyJavaText(env, userName, kWholeText);
  recordPortalLike(env, e, td, subType, name, application, url);
}

void EventUtils::appendDoVerbForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                             jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  DoVerbForEvent* e = new (std::nothrow) DoVerbForEvent(subType);
  if (e == nullptr) {
    if (subType == Event::END) lowerDepth(td);
    return;
  }
  recordPortalLike(env, e, td, subType, name, application, url);
}

void EventUtils::appendPollForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                           jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  PollForEvent* e = new (std::nothrow) PollForEvent(subType);
  if (e == nullptr) {
    if (subType == Event::END) lowerDepth(td);
    return;
  }
  recordPortalLike(env, e, td, subType, name, application, url);
}

// ---------------------------------------------------------------------------------------
// Single-shot records

void EventUtils::appendExceptionEvent(JNIEnv* env, jstring exception, jstring className, jstring methodName,
                                      jstring stackTrace) {
  ExceptionEvent* e = new (std::nothrow) ExceptionEvent(Event::NOSTYPE);
  if (e == nullptr) return;
  e->exception = copyJavaText(env, exception, kWholeText);
  e->class_name = copyJavaText(env, className, kWholeText);
  e->method_name = copyJavaText(env, methodName, kWholeText);
  e->stacktrace = copyJavaText(env, stackTrace, kWholeText);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendCTGEvent(JNIEnv* env, jstring gatewayName, jstring serverName, jstring progName,
                                jlong snapShotTime, jint count, jlong avgTimeTaken) {
  CTGEvent* e = new (std::nothrow) CTGEvent(Event::NOSTYPE);
  if (e == nullptr) return;
  e->gatewayName = copyJavaText(env, gatewayName, kWholeText);
  e->serverName = copyJavaText(env, serverName, kWholeText);
  e->progName = copyJavaText(env, progName, kWholeText);
  e->snapShotTime = snapShotTime;
  e->count = count;
  e->avgTimeTaken = avgTimeTaken;
  e->size_ = MemoryMonitor::CTG + textLen(e->gatewayName) + textLen(e->serverName) + textLen(e->progName);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendMQIEvent(JNIEnv* env, jstring mgrName, jstring queueName, jlong snapShotTime, jbyte* ctype,
                                jint* count, jlong* avgTimeTaken, jint arrLength) {
  MQIEvent* e = new (std::nothrow) MQIEvent(Event::NOSTYPE);
  if (e == nullptr) {
    delete[] ctype;
    delete[] count;
    delete[] avgTimeTaken;
    return;
  }
  e->adoptArrays(ctype, count, avgTimeTaken, arrLength);
  e->mgrName = copyJavaText(env, mgrName, kWholeText);
  e->queueName = copyJavaText(env, queueName, kWholeText);
  e->snapShotTime = snapShotTime;
  e->size_ = MemoryMonitor::MQI + textLen(e->mgrName) + textLen(e->queueName);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendSamplingRateEvent(JNIEnv* env, const jint* rates, jint useDefault) {
  SamplingEvent* e = new (std::nothrow) SamplingEvent(Event::NOSTYPE);
  if (e == nullptr) return;
  e->setRates(rates);
  e->useDefault = useDefault;
  wallOnly(e);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendDroppedRecEvent(JNIEnv* env) {
  DroppedEvent* e = new (std::nothrow) DroppedEvent(Event::NOSTYPE);
  if (e == nullptr) return;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalAuthAcEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg) {
  PortalAuthAcEvent* e = new (std::nothrow) PortalAuthAcEvent(type, Event::NOSTYPE);
  if (e == nullptr) return;
  e->count = count;
  e->avgTimeTaken = avg;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalAggregateDataEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg) {
  PortalAggregateDataEvent* e = new (std::nothrow) PortalAggregateDataEvent(type, Event::NOSTYPE);
  if (e == nullptr) return;
  e->count = count;
  e->avgTimeTaken = avg;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalCredentialVaultEvent(JNIEnv* env, jint getCount, jlong getAvg, jint setBinaryCount,
                                                  jlong setBinaryAvg, jint setUserPasswordCount,
                                                  jlong setUserPasswordAvg, jint createSlotCount,
                                                  jlong createSlotAvg, jint deleteSlotCount, jlong deleteSlotAvg) {
  PortalCredentialVaultEvent* e = new (std::nothrow) PortalCredentialVaultEvent(Event::NOSTYPE);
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
  PortalContentAccessEvent* e = new (std::nothrow) PortalContentAccessEvent(Event::NOSTYPE);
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
  ThreadMgr* mgr = thrMgr_;
  ThreadData* td = mgr != nullptr ? mgr->getThreadDataIfPresent(env) : nullptr;
  return td != nullptr ? td->getHandle() : 0;
}

}  // namespace

void EventUtils::appendGCStartEvent(JNIEnv* env) {
  GCEvent* e = new (std::nothrow) GCEvent(Event::START);
  if (e == nullptr) return;
  e->setThread(env, knownHandle(env));
  wallOnly(e);
  appendToSpecialQueue(e);
}

void EventUtils::appendGCEndEvent(JNIEnv* env, jlong usedObjects, jlong usedObjectSpace, jlong totalObjectSpace) {
  GCEvent* e = new (std::nothrow) GCEvent(Event::END);
  if (e == nullptr) return;
  e->setThread(env, knownHandle(env));
  e->used_objects = usedObjects;
  e->used_object_space = usedObjectSpace;
  e->total_object_space = totalObjectSpace;
  wallOnly(e);
  appendToSpecialQueue(e);
}

void EventUtils::appendPSStatusRecEvent(JNIEnv* env, jstring status) {
  PSStatusEvent* e = new (std::nothrow) PSStatusEvent(Event::NOSTYPE);
  if (e == nullptr) return;
  e->status_ = copyJavaText(env, status, kWholeText);
  e->size_ = MemoryMonitor::PSSTATUS + textLen(e->status_);
  // The status thread is a Java thread calling a native: its handle is its own.
  ThreadMgr* mgr = thrMgr_;
  e->setThread(env, mgr != nullptr && env != nullptr ? mgr->getThreadHandle(env) : 0);
  appendToSpecialQueue(e);
}
