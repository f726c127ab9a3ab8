// Class records (codes 1 and 12): the class entry carried by a ClassEvent with
// its method list.
#include "instrument/class_table.h"
#include "publish/record_layouts.h"

namespace orv {

namespace wire {
namespace {

int methodCount(const jclass_t* c) { return (c->methods && c->num_methods > 0) ? c->num_methods : 0; }

// The one layout behind both the size and the write. A class event without class
// data writes nothing.
template <class S>
void classRecord(S& s, const ClassEvent& e) {
  const jclass_t* c = e.classData;
  if (!c) return;
  int n = methodCount(c);
  // More methods than a class can have: refused where the event is queued;
  // never written (a strict publish server drops the connection on it).
  if (n > kMaxClassMethods) return;
  if (e.getSubType() == Event::LOAD) {
    s.byte(DC2PS_CLASS_LOAD_RECORD);
    s.u32(c->sequenceID);
    s.str(c->class_name);
    s.u32(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
      const jmethod_t& m = c->methods[i];
      s.u32(wireId(m.method_id));
      s.str(m.method_name);
      s.str(m.method_signature);
    }
  } else {
    s.byte(DC2PS_CLASS_UNLOAD_RECORD);
    s.u32(c->sequenceID);
    // The class id is a 32-bit handle from the platform layer (or the sequence
    // number for entries of the method-level module).
    s.u32(wireId(c->class_id));
    s.u32(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) s.u32(wireId(c->methods[i].method_id));
  }
  s.end();
}

// The generic sinks forward class records here; these local ones do the work.
struct PlainSize {
  size_t n = 0;
  void byte(uint8_t) { n += 1; }
  void u32(uint32_t) { n += 4; }
  void str(const char* s) { n += stringSize(s); }
  void end() { n += 2; }
};
struct PlainWrite {
  char*& p;
  void byte(uint8_t v) { putByte(p, v); }
  void u32(uint32_t v) { putInt(p, v); }
  void str(const char* s) { putString(p, s); }
  void end() { putShort(p, kTerminator); }
};

}  // namespace

size_t classRecordSize(const ClassEvent& e) {
  PlainSize s;
  classRecord(s, e);
  return s.n;
}

void writeClassRecord(const ClassEvent& e, char*& p) {
  PlainWrite s{p};
  classRecord(s, e);
}

}  // namespace wire

}  // namespace orv
