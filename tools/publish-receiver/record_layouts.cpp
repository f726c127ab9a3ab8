#include "tools/publish-receiver/record_layouts.h"

#include <climits>
#include <cstdio>

namespace orv::receiver {
namespace {

// Reads big-endian wire fields from the bytes of one record into a Record.
// The first failure (missing bytes or a layout error) stops every later read,
// so a layout function can run to its end and the caller looks at state().
class FieldReader {
 public:
  enum class State { Ok, NeedMore, Error };

  FieldReader(const uint8_t* data, size_t n, size_t maxBytes, Record& rec, int textBudget,
              DecodeProgress* resume = nullptr)
      : data_(data), n_(n), max_(maxBytes), rec_(rec), budget_(textBudget), resume_(resume) {}

  State state() const { return state_; }
  bool ok() const { return state_ == State::Ok; }
  size_t pos() const { return pos_; }
  size_t needed() const { return needed_; }
  const std::string& error() const { return error_; }
  size_t errorPos() const { return errorPos_; }
  int optionalTextsRead() const { return optionalRead_; }
  size_t examined() const { return examined_; }

  // Marks the start of an array's entries and returns the index of the first
  // entry to read: 0, or where an earlier call on the same record stopped (its
  // fields are taken over and the reading jumps past them).
  int64_t beginArray(RecordSlot slot) {
    inArray_ = true;
    arrayStart_ = pos_;
    lastEntryPos_ = pos_;
    lastEntryFields_ = rec_.fields.size();
    lastEntries_ = 0;
    if (!ok() || resume_ == nullptr || !resume_->valid || resume_->slot != slot || resume_->code != rec_.code ||
        resume_->arrayStart != pos_ || resume_->fields.size() < rec_.fields.size())
      return 0;
    rec_.fields = std::move(resume_->fields);
    pos_ = resume_->pos;
    lastEntryPos_ = pos_;
    lastEntryFields_ = rec_.fields.size();
    lastEntries_ = resume_->entries;
    resume_->clear();
    return lastEntries_;
  }
  // Entry `entries - 1` of the array is whole.
  void entryDone(int64_t entries) {
    if (!ok()) return;
    lastEntryPos_ = pos_;
    lastEntryFields_ = rec_.fields.size();
    lastEntries_ = entries;
  }
  // After a reading that ran out of bytes inside an array: keeps its whole
  // entries in `p` for the next call.
  void saveProgress(RecordSlot slot, DecodeProgress& p) {
    if (!inArray_ || state_ != State::NeedMore || lastEntries_ == 0) return;
    rec_.fields.resize(lastEntryFields_);
    p.valid = true;
    p.slot = slot;
    p.code = rec_.code;
    p.arrayStart = arrayStart_;
    p.pos = lastEntryPos_;
    p.entries = lastEntries_;
    p.fields = std::move(rec_.fields);
  }

  void fail(size_t at, std::string msg) {
    if (state_ != State::Ok) return;
    state_ = State::Error;
    errorPos_ = at;
    error_ = std::move(msg);
  }

  uint8_t byte(const std::string& name) { return static_cast<uint8_t>(num(name, FieldType::Byte, 1)); }
  uint16_t shortField(const std::string& name) { return static_cast<uint16_t>(num(name, FieldType::Short, 2)); }
  int32_t intField(const std::string& name) {
    return static_cast<int32_t>(static_cast<uint32_t>(num(name, FieldType::Int, 4)));
  }
  uint32_t id(const std::string& name) { return static_cast<uint32_t>(num(name, FieldType::Id, 4)); }
  int64_t longField(const std::string& name) { return static_cast<int64_t>(num(name, FieldType::Long, 8)); }

  // The 32-bit thread handle that identifies the recording thread.
  void thread() {
    int32_t h = intField("thread");
    if (ok()) {
      rec_.hasThread = true;
      rec_.threadHandle = h;
    }
  }

  // A string that must be present: a short length, then that many bytes.
  void text(const std::string& name) {
    uint64_t len = 0;
    if (!take(2, len)) return;
    readRun(name, FieldType::String, static_cast<size_t>(len));
  }

  // A string of a record's closing run of texts, which the probe may have left
  // out. Once the reading's budget of present texts is spent, it is absent.
  void optionalText(const std::string& name) {
    if (!ok()) return;
    if (budget_ <= 0) {
      Field f;
      f.name = name;
      f.type = FieldType::String;
      f.present = false;
      rec_.fields.push_back(std::move(f));
      return;
    }
    --budget_;
    ++optionalRead_;
    text(name);
  }

  // `n` raw bytes (a token).
  void raw(const std::string& name, size_t n) { readRun(name, FieldType::Bytes, n); }

  void probeLevel() { byte("probeLevel"); }

  void terminator() {
    size_t at = pos_;
    uint64_t v = 0;
    if (!take(2, v)) return;
    if (v != kTerminator) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "bad terminator 0x%04X at record byte %zu (expected 0x7F7F)",
                    static_cast<unsigned>(v), at);
      fail(at, buf);
    }
  }

  // A count that sizes an array of entries each at least `minEntryBytes` long:
  // negative counts, and counts whose entries could not fit in a record, are errors.
  bool checkCount(const std::string& name, int64_t count, size_t minEntryBytes) {
    if (!ok()) return false;
    if (count < 0) {
      fail(pos_ - 4, name + " is negative (" + std::to_string(count) + ")");
      return false;
    }
    if (static_cast<uint64_t>(count) > (max_ - pos_) / minEntryBytes) {
      fail(pos_ - 4, "impossible " + name + " " + std::to_string(count) + ": its entries need more than " +
                         std::to_string(max_) + " bytes");
      return false;
    }
    return true;
  }

 private:
  bool take(size_t k, uint64_t& v) {
    if (!ok()) return false;
    if (k > max_ || pos_ > max_ - k) {
      fail(pos_, "record longer than the limit of " + std::to_string(max_) + " bytes");
      return false;
    }
    if (pos_ + k > n_) {
      state_ = State::NeedMore;
      needed_ = pos_ + k;
      return false;
    }
    v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += k;
    examined_ += k;
    return true;
  }

  uint64_t num(const std::string& name, FieldType type, size_t k) {
    uint64_t v = 0;
    if (!take(k, v)) return 0;
    Field f;
    f.name = name;
    f.type = type;
    f.value = v;
    rec_.fields.push_back(std::move(f));
    return v;
  }

  void readRun(const std::string& name, FieldType type, size_t len) {
    if (!ok()) return;
    if (len > max_ || pos_ > max_ - len) {
      fail(pos_, "record longer than the limit of " + std::to_string(max_) + " bytes (" + name + " of " +
                     std::to_string(len) + " bytes)");
      return;
    }
    if (pos_ + len > n_) {
      state_ = State::NeedMore;
      needed_ = pos_ + len;
      return;
    }
    Field f;
    f.name = name;
    f.type = type;
    f.bytes.assign(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len;
    examined_ += len;
    rec_.fields.push_back(std::move(f));
  }

  const uint8_t* data_;
  size_t n_;
  size_t max_;
  Record& rec_;
  int budget_;
  DecodeProgress* resume_;
  int optionalRead_ = 0;
  size_t pos_ = 0;
  size_t examined_ = 0;
  bool inArray_ = false;
  size_t arrayStart_ = 0;
  size_t lastEntryPos_ = 0;
  size_t lastEntryFields_ = 0;
  int64_t lastEntries_ = 0;
  State state_ = State::Ok;
  size_t needed_ = 0;
  std::string error_;
  size_t errorPos_ = 0;
};

std::string indexed(const char* name, int64_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// Timed header after the code byte: thread, depth byte, wall time, CPU time.
void timedHeader(FieldReader& r, const char* depthName) {
  r.thread();
  r.byte(depthName);
  r.intField("timeSec");
  r.intField("timeUSec");
  r.longField("cpuTime");
}

void timedOnly(FieldReader& r, const char* depthName) {
  timedHeader(r, depthName);
  r.probeLevel();
  r.terminator();
}

// Name block of servlet, EJB, DoVerbFor and PollFor start records.
void nameBlock(FieldReader& r) {
  size_t at = r.pos();
  uint8_t flag = r.byte("nameFlag");
  r.text("request_name");
  r.text("application_name");
  if (!r.ok()) return;
  if (flag > 1) r.fail(at, "name flag " + std::to_string(flag) + " is neither 0 nor 1");
}

void countAndAverage(FieldReader& r, const char* count, const char* avg) {
  r.intField(count);
  r.longField(avg);
}

// The body of an event record with code `code`, after the code byte.
// `variant` picks the body shape of code 0 (an event whose subtype or action
// matched no row of its class): 0 timed header only; 1 a JMS start with an
// action outside 1-4; 2 a GPS-MQ start with an action that is neither a put nor a get.
bool eventBody(int code, int variant, FieldReader& r, std::string& kind) {
  const char* name = dataRecordName(code);
  kind = name;
  switch (code) {
    case 0:
      if (variant == 0) {
        kind = "UNMATCHED_SUBTYPE_RECORD";
        timedOnly(r, "depth");
      } else if (variant == 1) {
        kind = "UNMATCHED_SUBTYPE_JMS_START_RECORD";
        timedHeader(r, "depth");
        r.optionalText("serverName");
        r.optionalText("queueOrTopicName");
        r.probeLevel();
        r.terminator();
      } else {
        kind = "UNMATCHED_SUBTYPE_GPSMQ_START_RECORD";
        timedHeader(r, "depth");
        r.text("queueName");
        uint16_t n = r.shortField("arrLength");
        r.raw("gpsToken", n);
        r.byte("getReceive");
        r.probeLevel();
        r.terminator();
      }
      return true;
    case 1: {  // class load
      r.intField("sequenceID");
      r.text("class_name");
      int32_t n = r.intField("num_methods");
      if (!r.checkCount("num_methods", n, 8)) return true;
      for (int64_t i = r.beginArray(RecordSlot::Event); i < n && r.ok(); ++i) {
        r.id(indexed("method_id", i));
        r.text(indexed("method_name", i));
        r.text(indexed("method_signature", i));
        r.entryDone(i + 1);
      }
      r.terminator();
      return true;
    }
    case 2:
    case 3:  // method entry / exit
      r.thread();
      r.id("method_id");
      r.intField("timeSec");
      r.intField("timeUSec");
      r.longField("cpuTime");
      r.terminator();
      return true;
    case 4:  // servlet start
      timedHeader(r, "servletDepth");
      nameBlock(r);
      r.optionalText("url");
      r.optionalText("userName");
      r.probeLevel();
      r.terminator();
      return true;
    case 6:    // EJB start (url cut at its first '?')
    case 112:  // DoVerbFor start
    case 114:  // PollFor start
      timedHeader(r, "servletDepth");
      nameBlock(r);
      r.optionalText("url");
      r.probeLevel();
      r.terminator();
      return true;
    case 5: case 50: case 7: case 113: case 115: case 52: case 54: case 66: case 68:
      timedOnly(r, "servletDepth");
      return true;
    case 8:  // trace
      r.intField("timeSec");
      r.intField("timeUSec");
      r.optionalText("request_name");
      r.probeLevel();
      r.terminator();
      return true;
    case 9:   // SQL start
    case 33:  // JNDI start
    case 35:  // mail start
      timedHeader(r, code == 9 ? "servletDepth" : "depth");
      r.probeLevel();
      r.optionalText(code == 9 ? "data_source_name" : code == 33 ? "providerURL" : "serverURL");
      r.optionalText(code == 9 ? "sql" : code == 33 ? "lookupName" : "subject");
      r.terminator();
      return true;
    case 10:
      timedOnly(r, "servletDepth");
      return true;
    case 34: case 36: case 38: case 26: case 28: case 30: case 32: case 56: case 58:
    case 119: case 121: case 123: case 125:
      timedOnly(r, "depth");
      return true;
    case 11:  // dropped events
      r.thread();
      r.intField("dropRecStartCnt");
      r.intField("dropRecEndCnt");
      r.intField("dropMethStartCnt");
      r.intField("dropMethEndCnt");
      r.intField("dropSQLStartCnt");
      r.intField("dropSQLEndCnt");
      r.terminator();
      return true;
    case 12: {  // class unload
      r.intField("sequenceID");
      r.id("class_id");
      int32_t n = r.intField("num_methods");
      if (!r.checkCount("num_methods", n, 4)) return true;
      for (int64_t i = r.beginArray(RecordSlot::Event); i < n && r.ok(); ++i) {
        r.id(indexed("method_id", i));
        r.entryDone(i + 1);
      }
      r.terminator();
      return true;
    }
    case 13:
    case 14:  // GC start / finish
      r.thread();
      r.intField("timeSec");
      r.intField("timeUSec");
      if (code == 14) {
        r.longField("used_objects");
        r.longField("used_object_space");
        r.longField("total_object_space");
      }
      r.terminator();
      return true;
    case 25: case 27: case 29: case 31:  // JMS starts
      timedHeader(r, "depth");
      r.optionalText("serverName");
      r.optionalText("queueOrTopicName");
      if (code == 25 || code == 27) r.optionalText("selector");
      r.probeLevel();
      r.terminator();
      return true;
    case 37:  // JCA start
      timedHeader(r, "depth");
      r.optionalText("eisName");
      r.probeLevel();
      r.terminator();
      return true;
    case 39:  // sampling rates
      for (int i = 0; i < 4; ++i) r.intField(indexed("probeLevels", i));
      r.byte("useDefault");
      r.terminator();
      return true;
    case 40:  // CTG statistics
      r.text("gatewayName");
      r.text("serverName");
      r.text("progName");
      r.longField("snapShotTime");
      r.intField("count");
      r.longField("avgTimeTaken");
      r.terminator();
      return true;
    case 41: {  // MQI statistics
      r.text("mgrName");
      r.text("queueName");
      r.longField("snapShotTime");
      int32_t n = r.intField("arrLength");
      if (!r.checkCount("arrLength", n, 13)) return true;
      for (int64_t i = r.beginArray(RecordSlot::Event); i < n && r.ok(); ++i) {
        r.byte(indexed("ctype", i));
        r.intField(indexed("count", i));
        r.longField(indexed("avgTimeTaken", i));
        r.entryDone(i + 1);
      }
      r.terminator();
      return true;
    }
    case 44:  // publish-server status
      r.optionalText("status");
      r.terminator();
      return true;
    case 45:  // exception
      r.optionalText("exception");
      r.optionalText("class_name");
      r.optionalText("method_name");
      r.optionalText("stacktrace");
      r.terminator();
      return true;
    case 46: case 47: case 48: case 61: case 62:  // portal aggregates, auth, access control
      countAndAverage(r, "count", "avgTimeTaken");
      r.terminator();
      return true;
    case 63:  // credential vault
      countAndAverage(r, "getCredentialCount", "getCredentialAvgTime");
      countAndAverage(r, "setCredentialBinaryCount", "setCredentialBinaryAvgTime");
      countAndAverage(r, "setCredentialUserPasswordCount", "setCredentialUserPasswordAvgTime");
      countAndAverage(r, "createSlotCount", "createSlotAvgTime");
      countAndAverage(r, "deleteSlotCount", "deleteSlotAvgTime");
      r.terminator();
      return true;
    case 64:  // content access
      countAndAverage(r, "getInputStreamCount", "getInputStreamAvgTime");
      countAndAverage(r, "getMarkupCount", "getMarkupAvgTime");
      countAndAverage(r, "getURLCount", "getURLAvgTime");
      countAndAverage(r, "includeCount", "includeAvgTime");
      r.terminator();
      return true;
    case 51:
    case 53: {  // correlated send / receive start: the 4-byte token
      timedHeader(r, "servletDepth");
      size_t at = r.pos();
      uint16_t len = r.shortField("tokenLength");
      if (r.ok() && len != 4) {
        r.fail(at, "correlation token length " + std::to_string(len) + " (expected 4)");
        return true;
      }
      r.raw("token", 4);
      r.probeLevel();
      r.terminator();
      return true;
    }
    case 55:
    case 57: {  // GPS-MQ put / get start
      timedHeader(r, "depth");
      r.text("queueName");
      uint16_t n = r.shortField("arrLength");
      r.raw("gpsToken", n);
      r.byte("getReceive");
      r.probeLevel();
      r.terminator();
      return true;
    }
    case 65:
    case 67:  // portal page / portlet start
      timedHeader(r, "servletDepth");
      r.optionalText("request_name");
      r.optionalText("application_name");
      r.optionalText("url");
      r.optionalText("userName");
      r.probeLevel();
      r.terminator();
      return true;
    case 110:
    case 111:  // MQ start / end
      timedHeader(r, "depth");
      if (code == 110) {
        r.text("queueName");
        r.text("queueMgrName");
      }
      r.byte("action");
      r.probeLevel();
      r.terminator();
      return true;
    case 118:
    case 122:  // lock acquisition / release start
      timedHeader(r, "depth");
      r.id("method_id");
      r.optionalText("className");
      r.probeLevel();
      r.terminator();
      return true;
    case 120:  // lock contention start
      timedHeader(r, "depth");
      r.id("method_id");
      r.text("className");
      r.byte("owningRequestType");
      r.text("owningRequestName");
      r.text("owningApplicationName");
      r.id("owning_method_id");
      r.probeLevel();
      r.terminator();
      return true;
    case 124:  // heap allocation start
      timedHeader(r, "depth");
      r.id("method_id");
      r.text("instantiated_class_name");
      r.intField("line_number");
      r.probeLevel();
      r.terminator();
      return true;
    default:
      kind.clear();
      return false;
  }
}

void initRecord(FieldReader& r, std::string& kind, int& code) {
  kind = "DC2PS_INIT_RECORD";
  code = kInitRecordCode;
  uint32_t marker = static_cast<uint32_t>(r.intField("marker"));
  if (r.ok() && marker != kInitMarker) {
    r.fail(0, "stream does not open with the init record: marker " + std::to_string(marker) +
                  " where 2000 is expected");
    return;
  }
  uint8_t c = r.byte("code");
  if (r.ok() && c != kInitRecordCode) {
    r.fail(4, "init record code " + std::to_string(c) + " where 100 is expected");
    return;
  }
  r.byte("platform");
  r.byte("initFlag");
  r.longField("timeMillis");
  r.terminator();
}

// Decodes one reading (one body shape, one budget of present closing texts).
void decodeOnce(RecordSlot slot, int variant, FieldReader& r, Record& rec) {
  if (slot == RecordSlot::Init) {
    initRecord(r, rec.kind, rec.code);
    return;
  }
  uint8_t code = r.byte("code");
  if (!r.ok()) return;
  rec.code = code;
  if (slot == RecordSlot::SecondInit) {
    if (code == kInitJ2eeRecordCode) {
      rec.kind = "DC2PS_INIT_J2EE_RECORD";
      r.byte("serverType");
      r.byte("majorVersion");
      r.byte("minorVersion");
      r.byte("thirdVersion");
      r.text("componentId");
      r.text("clusterName");
      r.text("nodeName");
      r.text("appServerName");
      r.intField("adminPort");
      r.terminator();
    } else if (code == kInitStandaloneRecordCode) {
      rec.kind = "DC2PS_INIT_STANDALONE_RECORD";
      r.byte("serverType");
      r.byte("majorVersion");
      r.byte("minorVersion");
      r.byte("thirdVersion");
      r.text("componentId");
      r.text("appServerName");
      r.text("nodeName");
      r.intField("adminPort");
      r.terminator();
    } else {
      r.fail(0, "record code " + std::to_string(code) +
                    " where the J2EE init record (code 101) must follow the init record");
    }
    return;
  }
  if (slot == RecordSlot::PacketHeader || slot == RecordSlot::PacketBoundary) {
    if (code != kHeaderRecordCode) {
      const char* n = dataRecordName(code);
      r.fail(0, "record code " + std::to_string(code) + (*n ? std::string(" (") + n + ")" : std::string()) +
                    " where a packet header (code 0) is expected");
      return;
    }
    rec.kind = "DC2PS_HEADER_RECORD";
    size_t at = r.pos();
    int32_t count = r.intField("recordCount");
    if (r.ok() && count < 0) {
      r.fail(at, "packet header with a negative record count (" + std::to_string(count) + ")");
      return;
    }
    r.terminator();
    return;
  }
  // Event record.
  if (!eventBody(code, variant, r, rec.kind)) {
    const char* n = dataRecordName(code);
    if (*n)
      r.fail(0, "record code " + std::to_string(code) + " (" + n + ") has no layout: the probe never writes it");
    else
      r.fail(0, "unknown record code " + std::to_string(code));
  }
}

bool looksLikeInitRecord(const uint8_t* d, size_t n) {
  return n >= 5 && d[0] == 0x00 && d[1] == 0x00 && d[2] == 0x07 && d[3] == 0xD0 && d[4] == kInitRecordCode;
}

}  // namespace

DecodeResult decodeRecord(RecordSlot slot, const uint8_t* data, size_t n, Record& out,
                          const DecodeLimits& limits, bool atEof, DecodeProgress* progress) {
  DecodeResult res;
  if (slot == RecordSlot::PacketBoundary && looksLikeInitRecord(data, n)) {
    // A header whose count is 0x0007D064 would also start so; its terminator
    // decides. Without the header's 7 bytes, wait (or at the end, read a header).
    if (n < 7 && !atEof) {
      res.status = DecodeStatus::NeedMore;
      res.size = 7;
      return res;
    }
    if (n < 7 || data[5] != 0x7F || data[6] != 0x7F) slot = RecordSlot::Init;
  }
  const int variants = (slot == RecordSlot::Event && n >= 1 && data[0] == 0) ? 3 : 1;
  bool haveError = false;
  for (int v = 0; v < variants; ++v) {
    int budget = INT_MAX;
    for (;;) {
      Record rec;
      // Only the first reading resumes or leaves progress: the records with
      // arrays have no other reading.
      const bool first = v == 0 && budget == INT_MAX;
      FieldReader r(data, n, limits.maxRecordBytes, rec, budget, first ? progress : nullptr);
      decodeOnce(slot, v, r, rec);
      res.examined += r.examined();
      if (progress != nullptr && first && r.state() != FieldReader::State::NeedMore) progress->clear();
      if (r.ok()) {
        rec.size = static_cast<uint32_t>(r.pos());
        out = std::move(rec);
        res.status = DecodeStatus::Ok;
        res.size = r.pos();
        return res;
      }
      if (r.state() == FieldReader::State::NeedMore) {
        if (!atEof) {
          // The preferred reading waits for its bytes, even when a later one
          // (with texts left out) would already complete.
          if (progress != nullptr && first) r.saveProgress(slot, *progress);
          res.status = DecodeStatus::NeedMore;
          res.size = r.needed();
          return res;
        }
        if (!haveError) {
          haveError = true;
          std::string what = rec.kind.empty() ? std::string("record") : rec.kind;
          res.error = "stream ends inside a " + what + ": it needs at least " + std::to_string(r.needed()) +
                      " bytes, " + std::to_string(n) + " are there";
          res.errorPos = n;
        }
      } else if (!haveError) {
        haveError = true;
        res.error = (rec.kind.empty() ? std::string() : rec.kind + ": ") + r.error();
        res.errorPos = r.errorPos();
      }
      // Next reading: one closing text fewer present.
      int read = r.optionalTextsRead();
      if (read == 0 || budget == 0) break;
      budget = (read < budget ? read : budget) - 1;
    }
  }
  res.status = DecodeStatus::Error;
  return res;
}

}  // namespace orv::receiver
