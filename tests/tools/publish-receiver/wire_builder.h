// A tiny big-endian byte builder for hand-made probe streams in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::receiver::test {

// Each writer appends to the one byte vector and returns *this, so calls chain and bytes land in
// call order.
class Wire {
 public:
  Wire& u8(unsigned v) {
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
  // Casting to uint32_t keeps the low 32 bits, so -1 writes FF FF FF FF; bytes go most significant
  // first.
  Wire& i32(int64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return u8(u >> 24).u8((u >> 16) & 0xFF).u8((u >> 8) & 0xFF).u8(u & 0xFF);
  }
  // High 32 bits first, then low, giving eight big-endian bytes.
  Wire& i64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    i32(static_cast<int64_t>(u >> 32));
    return i32(static_cast<int64_t>(u & 0xFFFFFFFFu));
  }
  // Two-byte length, then the raw bytes with no terminator; "req" takes 5 bytes.
  Wire& str(const std::string& s) {
    u16(static_cast<unsigned>(s.size()));
    return raw(s);
  }
  Wire& raw(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Wire& term() { return u16(0x7F7F); }
  Wire& append(const Wire& w) {
    b_.insert(b_.end(), w.b_.begin(), w.b_.end());
    return *this;
  }
  // Timed header: code, thread handle, depth, seconds, microseconds, CPU time.
  Wire& timed(unsigned code, int32_t thread, unsigned depth, int32_t sec = 1700000000, int32_t usec = 250000,
              int64_t cpu = 123456789) {
    // Code 1, thread 4, depth 1, seconds 4, microseconds 4, CPU 8: 22 bytes before any fields.
    return u8(code).i32(thread).u8(depth).i32(sec).i32(usec).i64(cpu);
  }
  // Init record (17 bytes) and J2EE init record.
  Wire& init(int64_t millis = 1700000000123LL) { return i32(2000).u8(100).u8(3).u8(1).i64(millis).term(); }
  Wire& j2eeInit(const std::string& component = "comp-1", const std::string& node = "node-a",
                 const std::string& server = "server-x", int32_t port = 7001) {
    return u8(101).u8(201).u8(5).u8(1).u8(0).str(component).str("<NO CLUSTER NAME>").str(node).str(server)
        .i32(port).term();
  }
  // Code 0, count and terminator: 7 bytes, the width the tests add after the init packet.
  Wire& header(int32_t count) { return u8(0).i32(count).term(); }

  const std::vector<uint8_t>& bytes() const { return b_; }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace orv::receiver::test
