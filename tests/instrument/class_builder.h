// Builds small class files byte by byte for the class-file tests: a constant pool
// with de-duplicated entries, methods with a Code attribute, fields and class
// attributes. Only what the tests need.
#ifndef ORV_TESTS_INSTRUMENT_CLASS_BUILDER_H
#define ORV_TESTS_INSTRUMENT_CLASS_BUILDER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace classtest {

using Bytes = std::vector<uint8_t>;

// Appends only the low 8 bits of v.
inline void u1(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
// Big-endian, low 16 bits only: 0x1234 appends 12 then 34.
inline void u2(Bytes& b, unsigned v) {
  u1(b, v >> 8);
  u1(b, v);
}
inline void u4(Bytes& b, uint32_t v) {
  u2(b, v >> 16);
  u2(b, v & 0xFFFF);
}
// Reads back the big-endian encoding written by u2 and u4.
inline uint16_t rd2(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t rd4(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Accumulates pool entries, fields, methods and class attributes, and build() concatenates them in
// class-file order. Each pool entry is keyed by a tag letter plus its content, so asking for the
// same constant twice returns the first index.
class ClassBuilder {
 public:
  // Tag 1 with a two-byte length, then the bytes of s exactly as given.
  uint16_t utf8(const std::string& s) {
    auto key = "U" + s;
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    Bytes e;
    u1(e, 1);
    u2(e, static_cast<unsigned>(s.size()));
    e.insert(e.end(), s.begin(), s.end());
    return add(key, e, 1);
  }
  // Tag 7; the name's utf8 entry is added first, so it gets the lower index.
  uint16_t cls(const std::string& name) {
    uint16_t n = utf8(name);
    Bytes e;
    u1(e, 7);
    u2(e, n);
    return add("C" + name, e, 1);
  }
  // Tag 12, pointing at the name and descriptor utf8 entries.
  uint16_t nat(const std::string& name, const std::string& desc) {
    uint16_t n = utf8(name), d = utf8(desc);
    Bytes e;
    u1(e, 12);
    u2(e, n);
    u2(e, d);
    return add("N" + name + " " + desc, e, 1);
  }
  // Tag 10; the class and name-and-type entries are created first, so their indices precede the
  // methodref's.
  uint16_t methodref(const std::string& owner, const std::string& name, const std::string& desc) {
    uint16_t c = cls(owner), t = nat(name, desc);
    Bytes e;
    u1(e, 10);
    u2(e, c);
    u2(e, t);
    return add("M" + owner + "." + name + desc, e, 1);
  }
  // Tag 5, taking two index slots: a long added when the next index is 3 sits at 3, and the next
  // entry goes to 5.
  uint16_t longConst(uint64_t v) {
    Bytes e;
    u1(e, 5);
    u4(e, static_cast<uint32_t>(v >> 32));
    u4(e, static_cast<uint32_t>(v));
    return add("J" + std::to_string(v), e, 2);
  }
  // Tag 3, four bytes big-endian.
  uint16_t integer(uint32_t v) {
    Bytes e;
    u1(e, 3);
    u4(e, v);
    return add("I" + std::to_string(v), e, 1);
  }
  // A raw constant (for corrupt pools); counts one slot.
  uint16_t raw(const Bytes& e) { return add("R" + std::to_string(next_), e, 1); }

  // With empty code, the method gets no attributes. Otherwise it gets one Code attribute whose
  // length is 12 plus the code size: max stack (2), max locals (2), code length (4), then the
  // empty exception table and attribute counts (2 each).
  void method(uint16_t flags, const std::string& name, const std::string& desc, const Bytes& code,
              uint16_t maxStack = 8, uint16_t maxLocals = 8) {
    Bytes m;
    u2(m, flags);
    u2(m, utf8(name));
    u2(m, utf8(desc));
    if (code.empty()) {
      u2(m, 0);
    } else {
      u2(m, 1);
      u2(m, utf8("Code"));
      u4(m, static_cast<uint32_t>(12 + code.size()));
      u2(m, maxStack);
      u2(m, maxLocals);
      u4(m, static_cast<uint32_t>(code.size()));
      m.insert(m.end(), code.begin(), code.end());
      u2(m, 0);
      u2(m, 0);
    }
    methods_.push_back(m);
  }
  // A field entry with zero attributes.
  void field(uint16_t flags, const std::string& name, const std::string& desc) {
    Bytes f;
    u2(f, flags);
    u2(f, utf8(name));
    u2(f, utf8(desc));
    u2(f, 0);
    fields_.push_back(f);
  }
  void classAttribute(const std::string& name, const Bytes& body) {
    Bytes a;
    u2(a, utf8(name));
    u4(a, static_cast<uint32_t>(body.size()));
    a.insert(a.end(), body.begin(), body.end());
    attributes_.push_back(a);
  }

  // The this and super classes are added to the pool before next_ is written as the pool count;
  // adding them later would leave entries the count does not cover. An empty superName writes
  // index 0. Interfaces are always written as none.
  Bytes build(const std::string& thisName, uint16_t accessFlags = 0x0021, uint16_t major = 48,
              uint16_t minor = 0, const std::string& superName = "java/lang/Object") {
    uint16_t self = cls(thisName);
    uint16_t super = superName.empty() ? 0 : cls(superName);
    Bytes b;
    u4(b, 0xCAFEBABE);
    u2(b, minor);
    u2(b, major);
    // The pool count is one more than the highest index used, matching next_.
    u2(b, next_);
    b.insert(b.end(), pool_.begin(), pool_.end());
    u2(b, accessFlags);
    u2(b, self);
    u2(b, super);
    u2(b, 0);  // interfaces
    u2(b, static_cast<unsigned>(fields_.size()));
    for (auto& f : fields_) b.insert(b.end(), f.begin(), f.end());
    u2(b, static_cast<unsigned>(methods_.size()));
    for (auto& m : methods_) b.insert(b.end(), m.begin(), m.end());
    u2(b, static_cast<unsigned>(attributes_.size()));
    for (auto& a : attributes_) b.insert(b.end(), a.begin(), a.end());
    return b;
  }

  // The index the next pool entry would receive, which is also the count build() writes.
  uint16_t count() const { return next_; }

 private:
  // An existing key returns its index without appending. Otherwise the entry takes index next_,
  // and next_ advances by slots (2 for a long, 1 for the rest).
  uint16_t add(const std::string& key, const Bytes& e, int slots) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    uint16_t i = next_;
    next_ = static_cast<uint16_t>(next_ + slots);
    pool_.insert(pool_.end(), e.begin(), e.end());
    index_[key] = i;
    return i;
  }

  // Starts at 1 because class-file pool indices begin at 1.
  uint16_t next_ = 1;
  Bytes pool_;
  std::map<std::string, uint16_t> index_;
  std::vector<Bytes> fields_, methods_, attributes_;
};

}  // namespace classtest

#endif  // ORV_TESTS_INSTRUMENT_CLASS_BUILDER_H
