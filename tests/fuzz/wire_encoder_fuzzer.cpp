// Events of every type with arbitrary field values and texts: the size announced
// before writing must be exactly what is written (into a buffer of exactly that
// size, so any overrun is caught), one byte less must refuse the record without
// moving the cursor, and the unchecked writer must produce the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/probe_mgr.h"
#include "events/lock_heap_events.h"
#include "events/request_events.h"
#include "events/resource_events.h"
#include "events/statistics_events.h"
#include "events/system_events.h"
#include "instrument/class_event.h"
#include "instrument/class_table.h"
#include "publish/record_encoder.h"
#include "publish/record_layouts.h"

using namespace orv;

namespace {

// Reads the fuzz bytes in order and yields 0 once they are used up, so building an event never
// fails for lack of input.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int32_t i32() {
    uint32_t v = 0;
    // Big-endian: the bytes 01 02 03 04 give 0x01020304. Missing bytes read as zero, so with only
    // 01 02 left the value is 0x01020000.
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<int32_t>(v);
  }
  // A text of up to ~300 bytes (sometimes null, sometimes very long).
  std::unique_ptr<std::string> text() {
    // Length byte 0 gives a null text and 255 gives 65530 plus the next byte (65530 to 65785); any
    // other value is the length. Once the input runs out, the remaining characters are 'x', and
    // zero bytes become 'z' so the string's C length equals len.
    uint8_t k = byte();
    if (k == 0) return nullptr;
    size_t len = k == 255 ? 65530 + byte() : k;
    auto s = std::make_unique<std::string>();
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(n ? byte() : 'x');
      s->push_back(c ? c : 'z');
    }
    return s;
  }
  // Keeps the string alive in store for the whole run. The string lives on the heap behind a
  // unique_ptr, so the returned pointer stays valid when the vector grows; a null text gives a
  // null pointer.
  const char* keep(std::vector<std::unique_ptr<std::string>>& store) {
    store.push_back(text());
    return store.back() ? store.back()->c_str() : nullptr;
  }
};

// Token saver that does nothing, installed once before any encoding.
void noSave(uint32_t) {}

// Byte order matters: the type (modulo 38) and subtype (modulo 8) come first, then the fields of
// that type in the order read here, then the thread id, time and CPU time. The caller owns the
// returned event.
Event* makeEvent(Input& in, std::vector<std::unique_ptr<std::string>>& texts) {
  auto type = static_cast<Event::EventType>(in.byte() % 38);
  auto st = static_cast<Event::EventSubType>(in.byte() % 8);
  Event* e = nullptr;
  switch (type) {
    case Event::SERVERNAME: e = new ServerNameEvent(st); break;
    case Event::CLASS: {
      auto* c = new ClassEvent(st);
      int m = in.byte() % 6;
      // Builds a class entry with 0 to 5 methods; each method takes two texts and an id built from
      // four bytes.
      auto* entry = new jclass_t(in.keep(texts), m);
      for (int i = 0; i < m; ++i)
        entry->methods[i].initialize(in.keep(texts), in.keep(texts), methodIdFromJava(in.i32()), entry);
      entry->delete_flag = 1;
      c->classData = entry;
      e = c;
      break;
    }
    case Event::METHOD: {
      auto* m = new MethodEvent(st);
      m->method_id = methodIdFromJava(in.i32());
      e = m;
      break;
    }
    case Event::SQL: {
      auto* q = new SQLEvent(st);
      q->setDataSourceName(in.keep(texts));
      q->setSql(in.keep(texts));
      e = q;
      break;
    }
    case Event::GC: e = new GCEvent(st); break;
    case Event::JMS: {
      auto* j = new JMSEvent(st);
      j->action = in.byte() % 7;
      j->setServerName(in.keep(texts));
      j->setQueueOrTopicName(in.keep(texts));
      j->setSelector(in.keep(texts));
      e = j;
      break;
    }
    case Event::JCA: {
      auto* j = new JCAEvent(st);
      j->setEisName(in.keep(texts));
      e = j;
      break;
    }
    case Event::JNDI: {
      auto* j = new JNDIEvent(st);
      j->setProviderURL(in.keep(texts));
      j->setLookupName(in.keep(texts));
      e = j;
      break;
    }
    case Event::MAIL: {
      auto* m = new MailEvent(st);
      m->setServerURL(in.keep(texts));
      m->setSubject(in.keep(texts));
      e = m;
      break;
    }
    case Event::SAMPLING: e = new SamplingEvent(st); break;
    case Event::DROPPED: e = new DroppedEvent(st); break;
    case Event::CTG: {
      auto* c = new CTGEvent(st);
      c->setGatewayName(in.keep(texts));
      c->setServerName(in.keep(texts));
      c->setProgName(in.keep(texts));
      e = c;
      break;
    }
    case Event::MQI: {
      auto* m = new MQIEvent(st);
      m->setMgrName(in.keep(texts));
      int n = in.byte() % 5;
      // The count passed runs from -1 to 3, alongside three zero-filled arrays of five elements
      // each.
      m->adoptArrays(new jbyte[5](), new jint[5](), new jlong[5](), n - 1);
      e = m;
      break;
    }
    case Event::PORTAL_AUTH:
    case Event::PORTAL_AC: e = new PortalAuthAcEvent(type, st); break;
    case Event::PORTAL_CREDENTIALVAULT: e = new PortalCredentialVaultEvent(st); break;
    case Event::PORTAL_CONTENTACCESS: e = new PortalContentAccessEvent(st); break;
    case Event::PSSTATUS: {
      auto* p = new PSStatusEvent(st);
      p->setStatus(in.keep(texts));
      e = p;
      break;
    }
    case Event::EXCEPTION: {
      auto* x = new ExceptionEvent(st);
      x->setException(in.keep(texts));
      x->setStacktrace(in.keep(texts));
      e = x;
      break;
    }
    case Event::MQ: {
      auto* m = new MQEvent(st);
      m->setQueueName(in.keep(texts));
      m->setQueueMgrName(in.keep(texts));
      m->action = in.byte();
      e = m;
      break;
    }
    case Event::GPSMQ: {
      auto* g = new GPSMQEvent(st);
      g->setQueueName(in.keep(texts));
      int n = in.byte();
      // Passes a zero-filled 256-byte token with a length of 0 to 255.
      g->adoptToken(new jbyte[256](), n);
      g->action = in.byte() % 15;
      e = g;
      break;
    }
    case Event::GPS: {
      auto* g = new GPSEvent(st);
      g->setRequestName(in.keep(texts));
      // The token is set only when the byte is odd, so both the set and the unset case get
      // encoded.
      if (in.byte() & 1) g->setToken(static_cast<unsigned>(in.i32()));
      e = g;
      break;
    }
    case Event::HEAP: {
      auto* h = new HeapEvent(st);
      h->setInstantiatedClassName(in.keep(texts));
      e = h;
      break;
    }
    case Event::LOCK_ACQUISITION: e = new LockAcquisitionEvent(st); break;
    case Event::LOCK_RELEASE: e = new LockReleaseEvent(st); break;
    case Event::LOCK_CONTENTION: {
      auto* l = new LockContentionEvent(st);
      l->setClassName(in.keep(texts));
      l->setOwningRequestName(in.keep(texts));
      l->setOwningApplicationName(in.keep(texts));
      e = l;
      break;
    }
    case Event::PORTAL_GATEWAY_SERVLET:
    case Event::PORTAL_MODEL_BUILDING:
    case Event::PORTAL_PAGE_LOADING: e = new PortalAggregateDataEvent(type, st); break;
    default: {
      // Request-type records (and REQUEST/out-of-range types) on a RequestEvent.
      auto* r = new RequestEvent(type, st);
      r->setRequestName(in.keep(texts));
      r->setApplicationName(in.keep(texts));
      r->setUrl(in.keep(texts));
      r->setUserName(in.keep(texts));
      r->servletDepth = in.byte();
      e = r;
      break;
    }
  }
  // These values are read after the type's own fields, so their bytes shift with how much input
  // the earlier fields took.
  e->setThreadId(in.i32());
  e->timeSec_ = static_cast<unsigned>(in.i32());
  e->cpuTime_ = in.i32();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One-time setup shared by every input: the no-op token saver and probe level 2 are in place
  // before the first encode.
  static bool once = [] {
    RecordEncoder::setTokenSaver(&noSave);
    ProbeMgr::setProbeLevelForTest(2);
    return true;
  }();
  (void)once;
  Input in{data, size};
  std::vector<std::unique_ptr<std::string>> texts;
  std::unique_ptr<Event> e(makeEvent(in, texts));

  // The size is taken before any write. The buffer holds exactly n bytes, so any write past the
  // announced size lands outside it.
  size_t n = RecordEncoder::encodedSize(*e);
  bool writer = RecordEncoder::hasWriter(*e);
  // At least one byte is allocated so the pointer refers to real storage, while the WireBuffer
  // still sees a capacity of n, which may be 0.
  std::unique_ptr<char[]> exact(new char[n ? n : 1]);
  WireBuffer out(exact.get(), n);
  RecordEncoder::EncodeResult r = RecordEncoder::encode(e.get(), out);
  // An event with no writer must be reported as NoWriter and leave the buffer untouched.
  if (!writer) {
    if (r.status != RecordEncoder::EncodeStatus::NoWriter || out.size() != 0) abort();
    return 0;
  }
  // A writer that announces zero bytes must report Empty and write nothing.
  if (n == 0) {
    if (r.status != RecordEncoder::EncodeStatus::Empty || out.size() != 0) abort();
    return 0;
  }
  // The writer must fill the buffer exactly and report n bytes.
  if (r.status != RecordEncoder::EncodeStatus::Written || r.bytes != n || out.size() != n) abort();
  // A written record must end in two 0x7F bytes.
  if (exact[n - 1] != 0x7F || exact[n - 2] != 0x7F) abort();

  // With room for the largest record encode() writes without checking each field:
  // the same bytes.
  const size_t roomy = wire::kMaxBoundedRecordSize + wire::kBlockCopySlack + n;
  std::unique_ptr<char[]> again(new char[roomy]);
  WireBuffer wide(again.get(), roomy);
  r = RecordEncoder::encode(e.get(), wide);
  if (r.status != RecordEncoder::EncodeStatus::Written || wide.size() != n) abort();
  if (memcmp(exact.get(), again.get(), n) != 0) abort();

  // One byte short of the announced size; when n is 1 the capacity is 0. Encode must refuse with
  // NoRoom and leave the cursor at 0.
  std::unique_ptr<char[]> shortBuf(new char[n - 1 ? n - 1 : 1]);
  WireBuffer tight(shortBuf.get(), n - 1);
  if (RecordEncoder::encode(e.get(), tight).status != RecordEncoder::EncodeStatus::NoRoom || tight.size() != 0)
    abort();
  return 0;
}
