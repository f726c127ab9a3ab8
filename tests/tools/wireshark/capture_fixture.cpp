// dissector_capture_fixture: writes a capture of one probe connection on
// loopback, made of every layout of the dissector's table, and what the
// publish receiver decodes from the same bytes.
//
//   dissector_capture_fixture OUT.pcap EXPECTED.txt PORT [corrupt]
//
// The stream: the init packet, packets holding a sample of every event layout
// (arrays empty and full, each number of closing texts left out), a re-sent
// init packet with the standalone init record, an empty packet, and a last
// packet whose one record has its closing text left out. The TCP segments
// have sizes from 1 to 300 bytes in a fixed pseudo-random order, so records
// are cut at every kind of place. EXPECTED.txt has one line per record,
// "OFFSET KIND", as the receiver's stream parser reads the stream. With
// `corrupt`, the terminator of the garbage-collection finish record is
// damaged: EXPECTED.txt has the records before it and "ERROR OFFSET", the
// stream offset where the receiver finds the fault.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/wireshark/layout_samples.h"
#include "tools/publish-receiver/stream_parser.h"

namespace {

using orv::dissector::LayoutRow;
using orv::dissector::Slot;
using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t v, int k) {
  for (int i = k - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putLe(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t checksum(const Bytes& b, size_t from, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[from + i] << 8 | b[from + i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(b[from + n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A pcap file (raw IPv4 link type) of one TCP connection on 127.0.0.1.
class Capture {
 public:
  explicit Capture(int port) : port_(port) {
    putLe(file_, 0xa1b2c3d4u);
    file_.insert(file_.end(), {2, 0, 4, 0});
    putLe(file_, 0);
    putLe(file_, 0);
    putLe(file_, 65535);
    putLe(file_, 101);  // LINKTYPE_RAW
  }

  void handshake() {
    segment(true, 0x02, {});  // SYN
    ++clientSeq_;
    segment(false, 0x12, {});  // SYN-ACK
    ++serverSeq_;
    segment(true, 0x10, {});  // ACK
  }
  void data(const Bytes& payload) {
    segment(true, 0x18, payload);  // PSH-ACK
    clientSeq_ += static_cast<uint32_t>(payload.size());
    segment(false, 0x10, {});
  }
  void close() {
    segment(true, 0x11, {});  // FIN-ACK
    ++clientSeq_;
    segment(false, 0x11, {});
    ++serverSeq_;
    segment(true, 0x10, {});
  }
  bool write(const char* path) const {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(file_.data(), 1, file_.size(), f) == file_.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  void segment(bool fromClient, uint8_t flags, const Bytes& payload) {
    Bytes p;
    const size_t total = 40 + payload.size();
    put(p, 0x4500, 2);
    put(p, total, 2);
    put(p, ++ipId_, 2);
    put(p, 0x4000, 2);
    put(p, 0x4006, 2);  // TTL 64, TCP
    put(p, 0, 2);
    put(p, 0x7F000001, 4);
    put(p, 0x7F000001, 4);
    const uint16_t ipSum = checksum(p, 0, 20);
    p[10] = static_cast<uint8_t>(ipSum >> 8);
    p[11] = static_cast<uint8_t>(ipSum);
    const int sport = fromClient ? kClientPort : port_;
    const int dport = fromClient ? port_ : kClientPort;
    put(p, static_cast<uint64_t>(sport), 2);
    put(p, static_cast<uint64_t>(dport), 2);
    put(p, fromClient ? clientSeq_ : serverSeq_, 4);
    put(p, (flags & 0x10) ? (fromClient ? serverSeq_ : clientSeq_) : 0, 4);
    put(p, 0x50, 1);
    put(p, flags, 1);
    put(p, 65535, 2);
    put(p, 0, 4);  // checksum, urgent pointer
    p.insert(p.end(), payload.begin(), payload.end());
    // TCP checksum over the pseudo-header and the segment.
    uint32_t pseudo = 0x7F00 + 0x0001 + 0x7F00 + 0x0001 + 6 + static_cast<uint32_t>(total - 20);
    const uint16_t tcpSum = checksum(p, 20, total - 20, pseudo);
    p[36] = static_cast<uint8_t>(tcpSum >> 8);
    p[37] = static_cast<uint8_t>(tcpSum);

    ++frame_;
    putLe(file_, 1700000000u + frame_ / 1000);
    putLe(file_, (frame_ % 1000) * 1000);
    putLe(file_, static_cast<uint32_t>(p.size()));
    putLe(file_, static_cast<uint32_t>(p.size()));
    file_.insert(file_.end(), p.begin(), p.end());
  }

  static constexpr int kClientPort = 40321;
  int port_;
  uint32_t clientSeq_ = 1000;
  uint32_t serverSeq_ = 500000;
  uint16_t ipId_ = 0;
  uint32_t frame_ = 0;
  Bytes file_;
};

const LayoutRow* findRow(Slot slot, int code) {
  for (const auto& row : orv::dissector::layoutRows())
    if (row.slot == slot && row.code == code) return &row;
  return nullptr;
}

void append(Bytes& stream, const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); }

void packet(Bytes& stream, const std::vector<Bytes>& records) {
  stream.push_back(0);
  put(stream, records.size(), 4);
  put(stream, 0x7F7F, 2);
  for (const auto& r : records) append(stream, r);
}

}  // namespace

int main(int argc, char** argv) {
  const bool corrupt = argc == 5 && std::string(argv[4]) == "corrupt";
  if (argc != 4 && !corrupt) {
    std::fputs("usage: dissector_capture_fixture OUT.pcap EXPECTED.txt PORT [corrupt]\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[3]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "dissector_capture_fixture: bad port %s\n", argv[3]);
    return 2;
  }
  namespace t = orv::dissector::test;
  Bytes stream;
  append(stream, t::samplesOf(*findRow(Slot::Init, 100)).at(0).bytes);
  append(stream, t::samplesOf(*findRow(Slot::SecondInit, 101)).at(0).bytes);

  std::vector<Bytes> events;
  for (const auto& row : orv::dissector::layoutRows())
    if (row.slot == Slot::Event)
      for (const auto& s : t::samplesOf(row)) events.push_back(s.bytes);
  // Packets of 1 to 23 records.
  size_t i = 0;
  for (size_t n = 1; i < events.size(); n = n % 23 + 1) {
    std::vector<Bytes> recs;
    for (size_t k = 0; k < n && i < events.size(); ++k) recs.push_back(events[i++]);
    packet(stream, recs);
    if (i > events.size() / 2 && i - n <= events.size() / 2) {
      // Half-way: a re-sent init packet and an empty packet.
      append(stream, t::samplesOf(*findRow(Slot::Init, 100)).at(0).bytes);
      append(stream, t::samplesOf(*findRow(Slot::SecondInit, 107)).at(0).bytes);
      packet(stream, {});
    }
  }
  // Last: a publish-server status record without its text.
  const auto status = t::samplesOf(*findRow(Slot::Event, 44));
  packet(stream, {status.back().bytes});

  // What the receiver reads from it.
  std::vector<orv::receiver::Record> recs;
  {
    orv::receiver::StreamParser parser;
    if (parser.feed(stream.data(), stream.size(), recs) != orv::receiver::ParseStatus::Ok ||
        parser.finish(recs) != orv::receiver::ParseStatus::Ok) {
      std::fprintf(stderr, "dissector_capture_fixture: the receiver cannot read the stream: %s at %llu\n",
                   parser.error().message.c_str(), static_cast<unsigned long long>(parser.error().offset));
      return 1;
    }
  }
  uint64_t errorAt = 0;
  if (corrupt) {
    const orv::receiver::Record* gc = nullptr;
    for (const auto& r : recs)
      if (r.code == 14 && r.isEvent()) gc = &r;
    if (gc == nullptr) {
      std::fputs("dissector_capture_fixture: no record to damage\n", stderr);
      return 1;
    }
    stream[gc->offset + gc->size - 1] = 0x7E;
    recs.clear();
    orv::receiver::StreamParser parser;
    if (parser.feed(stream.data(), stream.size(), recs) == orv::receiver::ParseStatus::Ok &&
        parser.finish(recs) == orv::receiver::ParseStatus::Ok) {
      std::fputs("dissector_capture_fixture: the receiver reads the damaged stream\n", stderr);
      return 1;
    }
    errorAt = parser.error().offset;
  }
  FILE* f = std::fopen(argv[2], "w");
  if (!f) {
    std::fprintf(stderr, "dissector_capture_fixture: cannot write %s\n", argv[2]);
    return 1;
  }
  for (const auto& r : recs) std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(r.offset), r.kind.c_str());
  if (corrupt) std::fprintf(f, "ERROR %llu\n", static_cast<unsigned long long>(errorAt));
  std::fclose(f);

  Capture cap(port);
  cap.handshake();
  uint32_t x = 12345;
  for (size_t at = 0; at < stream.size();) {
    x = x * 1103515245u + 12345u;
    size_t n = 1 + (x >> 16) % 300;
    if (n > stream.size() - at) n = stream.size() - at;
    cap.data(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  cap.close();
  if (!cap.write(argv[1])) {
    std::fprintf(stderr, "dissector_capture_fixture: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "dissector_capture_fixture: %zu records, %zu bytes\n", recs.size(), stream.size());
  return 0;
}
