/*
 * Turns a probe connection's bytes into Records as they arrive. feed appends each chunk to a
 * buffer, and run decodes records from pos_ onward until the decoder asks for more bytes. State
 * picks the RecordSlot for the next record, and each decoded record advances it: two init records,
 * then packet headers, each followed by its announced number of events. finish runs the decoder
 * once more with atEof set, and any error leaves the parser failed.
 */
#include "tools/publish-receiver/stream_parser.h"

namespace orv::receiver {

namespace {
// Maps the boolean constructor onto options: true gives InitPacket, false gives Packets, and
// maxRecordBytes keeps its default.
ParserOptions optionsFor(bool expectInitPacket) {
  ParserOptions o;
  o.start = expectInitPacket ? StreamStart::InitPacket : StreamStart::Packets;
  return o;
}
}  // namespace

StreamParser::StreamParser(bool expectInitPacket) : StreamParser(optionsFor(expectInitPacket)) {}

StreamParser::StreamParser(const ParserOptions& options) : opts_(options) {
  switch (opts_.start) {
    case StreamStart::InitPacket: state_ = State::ExpectInit; break;
    case StreamStart::Packets: state_ = State::Boundary; break;
    case StreamStart::BareRecords: state_ = State::Bare; break;
  }
}

RecordSlot StreamParser::slot() const {
  switch (state_) {
    case State::ExpectInit: return RecordSlot::Init;
    case State::ExpectSecondInit: return RecordSlot::SecondInit;
    case State::Boundary:
      // Only InitPacket streams use the boundary slot, where a re-sent init record is decoded as
      // well as a header; Packets streams get the plain header slot.
      return opts_.start == StreamStart::InitPacket ? RecordSlot::PacketBoundary : RecordSlot::PacketHeader;
    case State::InPacket:
    case State::Bare: return RecordSlot::Event;
  }
  return RecordSlot::Event;
}

void StreamParser::setError(uint64_t offset, uint64_t recordOffset, std::string message) {
  failed_ = true;
  error_.offset = offset;
  error_.recordOffset = recordOffset;
  error_.message = std::move(message);
}

ParseStatus StreamParser::feed(const uint8_t* data, size_t n, std::vector<Record>& out) {
  if (failed_) return ParseStatus::Error;
  if (finished_) {
    setError(received(), received(), "bytes fed after the end of the stream");
    return ParseStatus::Error;
  }
  if (n > 0) {
    // Drop what is parsed before growing, so the buffer holds one pending
    // record plus the new chunk.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      // Once the parsed prefix is at least half the buffer, shifting it out costs no more than the
      // bytes already parsed. With size 100, pos_ 60 erases 60 bytes; pos_ 30 keeps them and
      // appends.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
  }
  return run(out, false);
}

ParseStatus StreamParser::finish(std::vector<Record>& out) {
  if (failed_) return ParseStatus::Error;
  if (finished_) return ParseStatus::Ok;
  // The last run with atEof makes the decoder treat pending bytes as final, so it either decodes
  // them or reports a cut record.
  ParseStatus st = run(out, true);
  finished_ = true;
  if (st == ParseStatus::Error) return st;
  // Errors point just past the last complete record, where the missing bytes would have begun.
  const uint64_t end = consumed_;
  switch (state_) {
    case State::ExpectSecondInit:
      setError(end, end, "stream ends after the init record, before the J2EE init record");
      return ParseStatus::Error;
    case State::InPacket:
      setError(end, end,
               "stream ends inside packet " + std::to_string(packets_) + ": " + std::to_string(left_) + " of its " +
                   std::to_string(packetCount_) + " records are missing");
      return ParseStatus::Error;
    default:
      return ParseStatus::Ok;
  }
}

ParseStatus StreamParser::run(std::vector<Record>& out, bool atEof) {
  DecodeLimits limits;
  limits.maxRecordBytes = opts_.maxRecordBytes;
  while (pos_ < buf_.size()) {
    const size_t avail = buf_.size() - pos_;
    // Skips the decoder until at least the byte count it last asked for is buffered, so a long
    // record arriving in small chunks is not re-examined on every chunk. At end of stream the
    // decoder always runs.
    if (!atEof && avail < needHint_) return ParseStatus::Ok;
    Record rec;
    const RecordSlot s = slot();
    DecodeResult r = decodeRecord(s, buf_.data() + pos_, avail, rec, limits, atEof, &progress_);
    examined_ += r.examined;
    if (r.status == DecodeStatus::NeedMore) {
      needHint_ = r.size;
      return ParseStatus::Ok;
    }
    needHint_ = 0;
    // A finished or failed record ends the pending one, so its hint and array progress must not
    // carry over to the next record.
    progress_.clear();
    if (r.status == DecodeStatus::Error) {
      std::string msg = r.error;
      if (s == RecordSlot::PacketHeader || s == RecordSlot::PacketBoundary) {
        if (packets_ > 0)
          msg += " (after the " + std::to_string(packetCount_) + " records of packet " + std::to_string(packets_) + ")";
      } else if (s == RecordSlot::Event && state_ == State::InPacket) {
        // Gives the failing record's place inside the packet: with 5 announced and 3 left, it is
        // record 3 of 5.
        msg += " (record " + std::to_string(packetCount_ - left_ + 1) + " of " + std::to_string(packetCount_) +
               " in packet " + std::to_string(packets_) + ")";
      }
      // errorPos counts from the record's start, so adding consumed_ makes it a stream offset.
      setError(consumed_ + r.errorPos, consumed_, std::move(msg));
      return ParseStatus::Error;
    }
    rec.offset = consumed_;
    pos_ += r.size;
    consumed_ += r.size;
    switch (state_) {
      case State::ExpectInit:
        state_ = State::ExpectSecondInit;
        break;
      case State::ExpectSecondInit:
        state_ = State::Boundary;
        break;
      case State::Boundary:
        // An init record at a boundary starts a re-sent init packet, so the second init record
        // must follow before packets resume.
        if (rec.code == kInitRecordCode) {
          state_ = State::ExpectSecondInit;  // a re-sent init packet
        } else {
          ++packets_;
          rec.packet = packets_;
          packetCount_ = rec.getInt("recordCount");
          left_ = packetCount_;
          // A header announcing zero or fewer records leaves the state at Boundary, so the next
          // record is read as another header.
          if (left_ > 0) state_ = State::InPacket;
        }
        break;
      case State::InPacket:
        rec.packet = packets_;
        if (--left_ == 0) state_ = State::Boundary;
        break;
      case State::Bare:
        break;
    }
    out.push_back(std::move(rec));
  }
  // Empties the buffer when everything was parsed, so the next feed appends to an empty vector.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return ParseStatus::Ok;
}

}  // namespace orv::receiver
