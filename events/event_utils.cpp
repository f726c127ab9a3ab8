#include "events/event_utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "diag/clocks.h"
#include "events/admission.h"
#include "events/agent_hooks.h"
#include "events/event_clock.h"
#include "events/event_pool.h"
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

// A text for an event, read or measured before the event's block is allocated
// so that it can go inline (see makeEvent): the block is made for the room the
// texts need, then each text is placed into it. The bytes are those the VM's
// modified UTF-8 gives, cut to a bound at a character boundary, as copyJavaText
// stores them.
class TextIn {
 public:
  TextIn() = default;
  TextIn(const TextIn&) = delete;
  TextIn& operator=(const TextIn&) = delete;
  ~TextIn() { reset(); }

  // A Java string cut to maxBytes; a null string (or env) is not given.
  void fromJava(JNIEnv* env, jstring s, size_t maxBytes);
  // The same, a null string giving "" (copyJavaText's rule).
  void fromJavaOrEmpty(JNIEnv* env, jstring s, size_t maxBytes) {
    fromJava(env, s, maxBytes);
    if (!given_) setEmpty();
  }
  // A C text cut to the wire bound; null is not given.
  void fromC(const char* s) {
    reset();
    if (s == nullptr) return;
    size_t len = strnlen(s, kWholeText + 1);
    setBytes(s, wire::utf8BoundedLength(s, len, kWholeText));
  }
  // An owned (array-new) text of len bytes, freed with this.
  void fromOwned(char* owned, size_t len) {
    reset();
    if (owned == nullptr) return;
    setBytes(owned, len);
    src_ = Src::Owned;
  }
  void setEmpty() {
    reset();
    setBytes("", 0);
  }
  // Cuts a text whose bytes are at hand to maxBytes.
  void cut(size_t maxBytes) {
    if (given_ && src_ != Src::Region && len_ > maxBytes) len_ = wire::utf8BoundedLength(bytes_, len_, maxBytes);
  }

  bool given() const { return given_; }
  size_t length() const { return len_; }
  const char* bytes() const { return src_ != Src::Region ? bytes_ : nullptr; }
  // Bytes the text takes in a block (its terminator included).
  size_t room() const { return given_ ? len_ + 1 : 0; }
  // Writes the text into e (inline when there is room) and returns it; null when
  // not given or no memory is left.
  char* place(Event* e);

 private:
  enum class Src { Bytes, Region, VmChars, Owned };

  void setBytes(const char* b, size_t len) {
    src_ = Src::Bytes;
    bytes_ = b;
    len_ = len;
    given_ = true;
  }
  void reset() {
    if (src_ == Src::VmChars && bytes_ != nullptr) env_->ReleaseStringUTFChars(str_, bytes_);
    if (src_ == Src::Owned) delete[] const_cast<char*>(bytes_);
    src_ = Src::Bytes;
    bytes_ = nullptr;
    len_ = 0;
    given_ = false;
  }

  Src src_ = Src::Bytes;
  const char* bytes_ = nullptr;
  size_t len_ = 0;
  bool given_ = false;
  JNIEnv* env_ = nullptr;
  jstring str_ = nullptr;
  jsize units_ = 0;
  char buf_[3 * kStackTextUnits + 1];
};

void TextIn::fromJava(JNIEnv* env, jstring s, size_t maxBytes) {
  reset();
  if (env == nullptr || s == nullptr) return;
  if (maxBytes > kWholeText) maxBytes = kWholeText;
  // Neither length query nor a whole-string region read can raise an exception
  // for a valid string. Short strings: their UTF-16 units onto the stack, encoded
  // here (cheaper than having the VM encode them, and no UTF-8 length query).
  jsize units = env->GetStringLength(s);
  if (units >= 0 && static_cast<size_t>(units) <= kStackTextUnits) {
    jchar chars[kStackTextUnits];
    env->GetStringRegion(s, 0, units, chars);
    size_t n = modifiedUtf8(chars, static_cast<size_t>(units), buf_);
    setBytes(buf_, n <= maxBytes ? n : wire::utf8BoundedLength(buf_, n, maxBytes));
    return;
  }
  // Long texts: their exact size first; a whole text is read straight into the
  // event's block when it is placed.
  jsize utfLen = env->GetStringUTFLength(s);
  if (utfLen < 0) {
    setEmpty();
    return;
  }
  size_t n = static_cast<size_t>(utfLen);
  if (n <= maxBytes) {
    src_ = Src::Region;
    env_ = env;
    str_ = s;
    units_ = units;
    len_ = n;
    given_ = true;
    return;
  }
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    setEmpty();
    return;
  }
  src_ = Src::VmChars;
  env_ = env;
  str_ = s;
  bytes_ = chars;
  len_ = wire::utf8BoundedLength(chars, n, maxBytes);
  given_ = true;
}

char* TextIn::place(Event* e) {
  if (!given_) return nullptr;
  if (src_ != Src::Region) return e->storeText(bytes_, len_);
  char* out = e->inlineRoom(len_ + 1);
  if (out == nullptr) out = new (std::nothrow) char[len_ + 1];
  if (out == nullptr) return nullptr;
  env_->GetStringUTFRegion(str_, 0, units_, out);
  out[len_] = '\0';
  return out;
}

// Room for texts in a block.
inline size_t roomFor(std::initializer_list<const TextIn*> texts) {
  size_t n = 0;
  for (const TextIn* t : texts) n += t->room();
  return n;
}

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
  releaseEvent(e);
}

constexpr size_t kLengthUnknown = static_cast<size_t>(-1);

char* copyText(JNIEnv* env, jstring s, size_t maxBytes, size_t* len);

// The texts of a request record, read before its block is allocated.
struct RequestTexts {
  TextIn name, app, url, user;
};

// The request record of a type, in one block with room for its texts.
RequestEvent* makeRequest(Event::EventType type, Event::EventSubType st, size_t room, bool plain) {
  if (plain) return makeEvent<RequestEvent>(room, type, st);
  switch (type) {
    case Event::SERVLET:
      return makeEvent<ServletEvent>(room, st);
    case Event::EJB:
      return makeEvent<EJBEvent>(room, st);
    case Event::GPS:
      return makeEvent<GPSEvent>(room, st);
    case Event::TRACE:
      return makeEvent<TraceEvent>(room, st);
    case Event::PORTAL_PAGE:
      return makeEvent<PortalPageEvent>(room, st);
    case Event::PORTAL_PORTLET:
      return makeEvent<PortalPortletEvent>(room, st);
    case Event::DOVERBFOR:
      return makeEvent<DoVerbForEvent>(room, st);
    case Event::POLLFOREVENTS:
      return makeEvent<PollForEvent>(room, st);
    default:
      return makeEvent<RequestEvent>(room, type, st);
  }
}

// Whether the record written for (type, subtype) carries its texts. Servlet and
// EJB records carry them in their start records only; every other request record
// is treated as carrying them.
inline bool carriesTexts(Event::EventType type, Event::EventSubType st) {
  if (st == Event::START) return true;
  return type != Event::SERVLET && type != Event::EJB;
}

// The common tail of every request record (see sendRequest).
void completeRequest(JNIEnv* env, ThreadData* td, const EventUtils::RequestInfo& req, RequestTexts& t) {
  if (td == nullptr) {
    ProbeLog::_logWarn("Internal Error: storage is NULL for Thread");
    return;
  }
  const Event::EventType type = req.type;
  const Event::EventSubType st = req.subType;
  const bool gps = type == Event::GPS && !req.plain;
  // A receive start without a token text records nothing.
  if (gps && st == Event::CONNECT && !t.name.given()) return;

  // A missing text becomes "" - only where the record carries texts: nothing
  // reads them from a record that writes none.
  const bool fill = carriesTexts(type, st);
  // An invoke start on a thread without a token makes one; its four bytes are
  // the record's name.
  const bool newToken = gps && st == Event::START && td->getGpsToken() == nullptr;
  auto roomOf = [fill](const TextIn& x) -> size_t { return x.given() ? x.room() : fill ? 1 : 0; };
  size_t room = roomOf(t.app) + roomOf(t.url) + roomOf(t.user);
  room += t.name.given() ? t.name.room() : newToken ? 5 : fill ? 1 : 0;
  RequestEvent* e = makeRequest(type, st, room, req.plain);
  if (e == nullptr) return;
  e->servletDepth = req.servletDepth;
  bindThread(e, env, td);
  e->cpuTime_ = 0;
  stampFor(e, st);

  bool tokenText = false;
  if (gps) {
    GPSEvent* g = static_cast<GPSEvent*>(e);
    if (st == Event::START) {
      const jbyte* held = td->getGpsToken();
      if (held == nullptr) {
        uint32_t token = GPSTokenUtils::getToken();
        probeLogf(ProbeLog::kDebug, "for gps token, got this token %d", static_cast<int>(token));
        jbyte* bytes = new (std::nothrow) jbyte[4];
        if (bytes != nullptr) {
          bytes[0] = static_cast<jbyte>(token >> 24);
          bytes[1] = static_cast<jbyte>(token >> 16);
          bytes[2] = static_cast<jbyte>(token >> 8);
          bytes[3] = static_cast<jbyte>(token);
          char* text = e->storeText(reinterpret_cast<const char*>(bytes), 4);
          if (text != nullptr) {
            e->request_name = text;
            tokenText = true;
          }
          td->setGpsToken(bytes);
          probeLogf(ProbeLog::kDebug, "Finished copying memcpy tokens");
        }
        g->setToken(token);
      } else {
        // A nested invoke carries the token the thread already holds.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(held);
        g->setToken((static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                    (static_cast<unsigned>(b[2]) << 8) | static_cast<unsigned>(b[3]));
      }
    } else if (st == Event::CONNECT) {
      // The received token text becomes the thread's token. It is kept whole and
      // held in at least four bytes (zero-filled), so a four-byte read of the
      // thread's token never leaves the array.
      size_t len = t.name.length();
      size_t room4 = len < 4 ? 4 : len;
      jbyte* tok = new (std::nothrow) jbyte[room4];
      if (tok != nullptr) {
        memset(tok, 0, room4);
        if (len != 0 && t.name.bytes() != nullptr) memcpy(tok, t.name.bytes(), len);
        td->setGpsToken(tok);
      }
    }
  }

  size_t bound = urlBound();
  if (t.name.given()) {
    t.name.cut(bound);
    e->request_name = t.name.place(e);
  } else if (!tokenText) {
    if (fill) e->request_name = e->storeText("", 0);
    debugLine("request name = null");
  }
  if (t.app.given()) {
    t.app.cut(bound);
    e->application_name = t.app.place(e);
  } else {
    if (fill) e->application_name = e->storeText("", 0);
    debugLine("application name = null");
  }
  if (t.url.given()) {
    t.url.cut(bound);
    e->url = t.url.place(e);
    if (!MemoryMonitor::avgURLCalculated()) MemoryMonitor::httpEJBRequest(static_cast<int>(t.url.length()) + 1);
  } else {
    if (fill) e->url = e->storeText("", 0);
    debugLine("url = null");
  }
  if (t.user.given()) {
    e->userName = t.user.place(e);
  } else if (fill) {
    e->userName = e->storeText("", 0);
  }

  // Request and SQL records keep the monitor's learned estimate (average text
  // length plus footprint) rather than their block's bytes: the memory limit's
  // refusals are tuned to it.
  e->size_ = MemoryMonitor::getRequestSize();

  EventUtils::appendRequestEvent(env, td, e);

  // A correlation token lives until the outermost request on the thread ends.
  if (td->getServletDepth() == 0 && td->getGpsToken() != nullptr) td->setGpsToken(nullptr);
}

// Reads the Java texts of a request record and completes it. Names are cut to
// the URL bound, except a received correlation token, which is read whole (it
// becomes the thread's token; the record's copy is cut).
void sendJavaRequest(JNIEnv* env, ThreadData* td, const EventUtils::RequestInfo& req, jstring name,
                     jstring application, jstring url) {
  RequestTexts t;
  if (td != nullptr) {
    size_t bound = urlBound();
    if (req.type == Event::GPS && !req.plain && req.subType == Event::CONNECT) {
      if (name != nullptr) {
        size_t len = kLengthUnknown;
        char* whole = env != nullptr ? copyText(env, name, kWholeText, &len) : emptyText();
        if (whole != nullptr) t.name.fromOwned(whole, len != kLengthUnknown ? len : strlen(whole));
      }
    } else {
      t.name.fromJava(env, name, bound);
    }
    t.app.fromJava(env, application, bound);
    t.url.fromJava(env, url, bound);
    if (req.readUser) t.user.fromJavaOrEmpty(env, req.userName, kWholeText);
  }
  completeRequest(env, td, req, t);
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
      releaseEvent(e);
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
  // The texts are copied before any registry lock is taken.
  TextIn cls, ownerName, ownerApp;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  ownerName.fromJavaOrEmpty(env, owningRequestName, kWholeText);
  ownerApp.fromJavaOrEmpty(env, owningApplicationName, kWholeText);
  LockContentionEvent* e = makeEvent<LockContentionEvent>(roomFor({&cls, &ownerName, &ownerApp}), st);
  if (e == nullptr) return;
  e->method_id = methodIdFromJava(methodId);
  e->className = cls.place(e);
  e->owningRequestType = owningRequestType;
  e->owningRequestName = ownerName.place(e);
  e->owningApplicationName = ownerApp.place(e);
  e->owning_method_id = methodIdFromJava(owningMethodId);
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
  TextIn cls;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  E* e = makeEvent<E>(cls.room(), st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->className = cls.place(e);
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

void recordHeap(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  TextIn cls;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  HeapEvent* e = makeEvent<HeapEvent>(cls.room(), st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->instantiated_class_name = cls.place(e);
  e->line_number = 0;
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

// --- SQL -------------------------------------------------------------------------------------

void beginInternalSQL(JNIEnv* env, ThreadData* td, jstring sql, jstring dataSourceName) {
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  TextIn ds, text;
  ds.fromJava(env, dataSourceName, kWholeText);
  bool dsNull = !ds.given();
  if (dsNull) ds.setEmpty();
  text.fromJava(env, sql, sqlBound());
  bool sqlNull = !text.given();
  if (sqlNull) text.setEmpty();
  SQLEvent* e = makeEvent<SQLEvent>(roomFor({&ds, &text}), Event::START);
  if (e == nullptr) return;
  wallThenCpu(e);
  e->servletDepth = depth;
  e->data_source_name = ds.place(e);
  if (dsNull) debugLine("data source name = null");
  e->sql = text.place(e);
  if (sqlNull) debugLine("sql = null");
  if (!MemoryMonitor::avgSQLCalculated()) MemoryMonitor::sqlRequest(textLen(e->sql) + 1);
  e->size_ = MemoryMonitor::getSQLSize();  // the learned estimate, as for request records
  bindThread(e, env, td);
  // Logged from the event's texts before the event is handed to the queue.
  if (ProbeLog::getLogLevel() >= ProbeLog::kDebug) {
    ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG4", "Data Source Name:",
                    e->data_source_name != nullptr ? e->data_source_name : "", "SQL:", e->sql != nullptr ? e->sql : "");
  }
  EventUtils::appendRequestEvent(env, td, e);
}

void endInternalSQL(JNIEnv* env, ThreadData* td) {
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

// --- outer requests (bean) --------------------------------------------------------------

void recordPortalLike(JNIEnv* env, ThreadData* td, Event::EventType type, Event::EventSubType st, jstring name,
                      jstring application, jstring url, jstring userName, bool readUser, bool plain) {
  EventUtils::RequestInfo req{type, st, td != nullptr ? td->getServletDepth() : 0, userName, readUser, plain};
  sendJavaRequest(env, td, req, name, application, url);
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
  // An ASCII text (the cancel marker every finish is compared with) equals only
  // a string of as many UTF-16 units, each the same byte: no UTF-8 length scan.
  bool ascii = want <= kStackTextUnits;
  for (size_t i = 0; ascii && i < want; ++i) ascii = static_cast<unsigned char>(text[i]) - 1u < 0x7Fu;
  if (ascii) {
    jsize units = env->GetStringLength(s);
    if (units < 0 || static_cast<size_t>(units) != want) return false;
    jchar chars[kStackTextUnits];
    env->GetStringRegion(s, 0, units, chars);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return false;
    }
    for (size_t i = 0; i < want; ++i) {
      if (chars[i] != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
  }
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

void EventUtils::sendRequest(JNIEnv* env, ThreadData* td, const RequestInfo& req, jstring name,
                             jstring application, jstring url) {
  sendJavaRequest(env, td, req, name, application, url);
}

void EventUtils::sendRequestTexts(JNIEnv* env, ThreadData* td, const RequestInfo& req, const char* name,
                                  const char* application, const char* url) {
  RequestTexts t;
  t.name.fromC(name);
  t.app.fromC(application);
  t.url.fromC(url);
  completeRequest(env, td, req, t);
}

void EventUtils::appendRequestEvent(JNIEnv* env, ThreadData* td, Event* event) {
  if (event == nullptr) return;
  if (td == nullptr) td = ownData(env);
  if (td == nullptr) {
    ProbeLog::_logWarn("ThreadData creation failed, check memory..");
    releaseEvent(event);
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
  sendRequest(env, td, RequestInfo{Event::EJB, Event::START, depth}, b, a, c);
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
  sendRequest(env, td, RequestInfo{Event::EJB, Event::END, depth}, b, a, c);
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

// One inner request kind: its event class, whether the nested-request rule
// applies to it, and the event fields its Java texts land in, in call order.
template <typename E, size_t N>
struct InnerKind {
  bool nestedKind;
  char* E::*texts[N];
};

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
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, kind.nestedKind) : innerBegin(env, kind.nestedKind);
  if (!s.record) return;
  TextIn in[N];
  size_t room = 0;
  for (size_t i = 0; i < N; ++i) {
    in[i].fromJavaOrEmpty(env, texts[i], kWholeText);
    room += in[i].room();
  }
  E* e = makeEvent<E>(room, st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  if constexpr (std::is_same_v<E, JMSEvent> || std::is_same_v<E, MQEvent>) e->action = action;
  e->depth = s.depth;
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

void EventUtils::processGpsMQRequest(JNIEnv* env, jstring queueName, jstring, jint action, jbyte* token,
                                     jint length) {
  ThreadData* td = ownData(env);
  if (td != nullptr && td->getServletDepth() == 0) {
    delete[] token;
    return;
  }
  int depth = td != nullptr ? td->incrementServletDepth() : 0;
  TextIn queue;
  queue.fromJavaOrEmpty(env, queueName, kWholeText);
  GPSMQEvent* start = makeEvent<GPSMQEvent>(queue.room(), Event::START);
  if (start != nullptr) {
    cpuThenWall(start);
    start->depth = depth;
    start->queueName = queue.place(start);
    start->adoptToken(token, length);
    token = nullptr;
    start->action = action;
    if (length > 0) start->size_ += length;  // the token bytes are an array of their own
    bindThread(start, env, td);
    appendRequestEvent(env, td, start);
  }
  delete[] token;
  GPSMQEvent* end = makeEvent<GPSMQEvent>(0, Event::END);
  if (end != nullptr) {
    cpuThenWall(end);
    end->depth = depth;
    end->action = action;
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
  // Pages and portlets have their classes; any other type is a plain request record.
  bool plain = type != Event::PORTAL_PAGE && type != Event::PORTAL_PORTLET;
  recordPortalLike(env, td, type, subType, name, application, url, userName, true, plain);
}

void EventUtils::appendDoVerbForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                             jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  recordPortalLike(env, td, Event::DOVERBFOR, subType, name, application, url, nullptr, false, false);
}

void EventUtils::appendPollForRequestEvent(JNIEnv* env, Event::EventType, Event::EventSubType subType,
                                           jstring name, jstring application, jstring url) {
  ThreadData* td = ownData(env);
  if (td != nullptr && subType == Event::START) td->incrementServletDepth();
  recordPortalLike(env, td, Event::POLLFOREVENTS, subType, name, application, url, nullptr, false, false);
}

// ---------------------------------------------------------------------------------------
// Single-shot records

void EventUtils::appendExceptionEvent(JNIEnv* env, jstring exception, jstring className, jstring methodName,
                                      jstring stackTrace) {
  TextIn ex, cls, method, trace;
  ex.fromJavaOrEmpty(env, exception, kWholeText);
  cls.fromJavaOrEmpty(env, className, kWholeText);
  method.fromJavaOrEmpty(env, methodName, kWholeText);
  trace.fromJavaOrEmpty(env, stackTrace, kWholeText);
  ExceptionEvent* e = makeEvent<ExceptionEvent>(roomFor({&ex, &cls, &method, &trace}), Event::NOSTYPE);
  if (e == nullptr) return;
  e->exception = ex.place(e);
  e->class_name = cls.place(e);
  e->method_name = method.place(e);
  e->stacktrace = trace.place(e);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendCTGEvent(JNIEnv* env, jstring gatewayName, jstring serverName, jstring progName,
                                jlong snapShotTime, jint count, jlong avgTimeTaken) {
  TextIn gateway, server, prog;
  gateway.fromJavaOrEmpty(env, gatewayName, kWholeText);
  server.fromJavaOrEmpty(env, serverName, kWholeText);
  prog.fromJavaOrEmpty(env, progName, kWholeText);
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

void EventUtils::appendMQIEvent(JNIEnv* env, jstring mgrName, jstring queueName, jlong snapShotTime, jbyte* ctype,
                                jint* count, jlong* avgTimeTaken, jint arrLength) {
  TextIn mgr, queue;
  mgr.fromJavaOrEmpty(env, mgrName, kWholeText);
  queue.fromJavaOrEmpty(env, queueName, kWholeText);
  MQIEvent* e = makeEvent<MQIEvent>(roomFor({&mgr, &queue}), Event::NOSTYPE);
  if (e == nullptr) {
    delete[] ctype;
    delete[] count;
    delete[] avgTimeTaken;
    return;
  }
  e->adoptArrays(ctype, count, avgTimeTaken, arrLength);
  e->mgrName = mgr.place(e);
  e->queueName = queue.place(e);
  e->snapShotTime = snapShotTime;
  // The per-class estimate with the texts: the three arrays are allocations of their own.
  e->size_ = MemoryMonitor::MQI + textLen(e->mgrName) + textLen(e->queueName);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendSamplingRateEvent(JNIEnv* env, const jint* rates, jint useDefault) {
  SamplingEvent* e = makeEvent<SamplingEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  e->setRates(rates);
  e->useDefault = useDefault;
  wallOnly(e);
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendDroppedRecEvent(JNIEnv* env) {
  DroppedEvent* e = makeEvent<DroppedEvent>(0, Event::NOSTYPE);
  if (e == nullptr) return;
  appendRequestEvent(env, nullptr, e);
}

void EventUtils::appendPortalAuthAcEvent(JNIEnv* env, Event::EventType type, jint count, jlong avg) {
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
  ThreadMgr* mgr = thrMgr_;
  ThreadData* td = mgr != nullptr ? mgr->getThreadDataIfPresent(env) : nullptr;
  return td != nullptr ? td->getHandle() : 0;
}

}  // namespace

void EventUtils::appendGCStartEvent(JNIEnv* env) {
  GCEvent* e = makeEvent<GCEvent>(0, Event::START);
  if (e == nullptr) return;
  e->setThread(env, knownHandle(env));
  wallOnly(e);
  appendToSpecialQueue(e);
}

void EventUtils::appendGCEndEvent(JNIEnv* env, jlong usedObjects, jlong usedObjectSpace, jlong totalObjectSpace) {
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
  PSStatusEvent* e = makeEvent<PSStatusEvent>(text.room(), Event::NOSTYPE);
  if (e == nullptr) return;
  e->status_ = text.place(e);
  // The status thread is a Java thread calling a native: its handle is its own.
  ThreadMgr* mgr = thrMgr_;
  e->setThread(env, mgr != nullptr && env != nullptr ? mgr->getThreadHandle(env) : 0);
  appendToSpecialQueue(e);
}
