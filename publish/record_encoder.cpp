/*
 * Serializes the stream sent to the publish server: the packet header, the init records that open
 * a connection, and one record per event. Each event record goes through wire::layoutEvent with
 * one of three sinks: a byte counter, an unchecked writer used only when the room is known to be
 * enough, or a bounds-checked writer. Because all three follow the same layout, a size query and a
 * write always agree. The hooks (token saver, server-name lookup, server-info source) are atomics
 * read at each use, so they can be replaced while other threads encode.
 */
#include "publish/record_encoder.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/log_printf.h"
#include "base/probe_identity.h"
#include "base/probe_log.h"
#include "base/probe_state.h"
#include "diag/clocks.h"
#include "diag/os_linux.h"
#include "events/gps_token_utils.h"
#include "publish/record_layouts.h"

namespace orv {

RecordEncoder* RecordEncoder::instance_ = nullptr;
RecordEncoder* gRecordEncoder = nullptr;

namespace {

// Sent in the cluster-name slot of every J2EE init record, and counted with this same text by
// j2eeInitRecordSize.
const char kNoClusterName[] = "<NO CLUSTER NAME>";

void defaultTokenSaver(uint32_t token) { GPSTokenUtils::saveGPSToken(token); }

std::atomic<RecordEncoder::TokenSaver> gTokenSaver{&defaultTokenSaver};
std::atomic<RecordEncoder::AppServerNameLookup> gNameLookup{nullptr};
std::atomic<RecordEncoder::ServerInfoSource> gServerInfo{nullptr};

// Returns false when no source is installed or when the source declines; callers then keep their
// zero or empty defaults.
bool serverInfo(RecordEncoder::ServerInfo* out) {
  RecordEncoder::ServerInfoSource source = gServerInfo.load(std::memory_order_acquire);
  return source != nullptr && source(out);
}

inline uint8_t probeLevelByte() { return static_cast<uint8_t>(ProbeState::level()); }

// WrongClass means the type has a writer but the event object is not of the class that writer
// reads; any other failed dispatch is logged as an unknown type.
void logNoWriter(const Event& e, wire::Dispatch d) {
  if (d == wire::Dispatch::WrongClass)
    probeLogf(ProbeLog::kWarning, "## ERROR: Event class does not match its type, TypeID: %d",
              static_cast<int>(e.getType()));
  else
    probeLogf(ProbeLog::kWarning, "## ERROR: Unknown Event Type, TypeID: %d", static_cast<int>(e.getType()));
}

// After a correlated-send record: let the token store save its high-water mark.
inline void afterWrite(const Event& e) {
  // Only a START event of GPS type and GPS class kind has its token saved; the class-kind check is
  // what makes the static_cast below valid.
  if (e.getType() == Event::GPS && e.getClassKind() == Event::KIND_GPS && e.getSubType() == Event::START) {
    RecordEncoder::TokenSaver saver = gTokenSaver.load(std::memory_order_acquire);
    if (saver) saver(static_cast<const GPSEvent&>(e).token);
  }
}

}  // namespace

RecordEncoder::RecordEncoder() : OrvelaBase("ProtocolVisitor") {}
RecordEncoder::~RecordEncoder() = default;

RecordEncoder* RecordEncoder::getInstance() {
  if (!instance_) {
    instance_ = new RecordEncoder();
    gRecordEncoder = instance_;
  }
  return instance_;
}

void RecordEncoder::destroy() {
  delete instance_;
  instance_ = nullptr;
  gRecordEncoder = nullptr;
}

void RecordEncoder::writeUTF(const char* bytes, int length, char** buf) {
  // A negative length is written as an empty text instead of being converted to a huge size_t.
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  wire::putUTF(*buf, bytes, n);
}

// --- packet header and init records -------------------------------------------------------

void RecordEncoder::addPacketHeaderRecord(int count, char** buf) {
  // 1 code byte, then 4 count bytes, then 2 terminator bytes: the 7 bytes that PacketBuilder
  // reserves.
  wire::putByte(*buf, DC2PS_HEADER_RECORD);
  wire::putInt(*buf, static_cast<uint32_t>(count));
  wire::putShort(*buf, wire::kTerminator);
}

void RecordEncoder::patchPacketHeaderCount(char* header, int count) {
  // Skips the single code byte, so only the 4-byte count is overwritten and the terminator stays
  // as it was.
  char* p = header + 1;
  wire::putInt(p, static_cast<uint32_t>(count));
}

void RecordEncoder::addInitRecord(char** buf) {
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  // For example, sec 2 and usec 345678 give 2000 + 345 = 2345 ms; the sub-millisecond part is
  // dropped.
  uint64_t ms = static_cast<uint64_t>(sec) * 1000u + usec / 1000u;
  addInitRecord(buf, ms, getPlatformId());
}

void RecordEncoder::addInitRecord(char** buf, uint64_t timeMillis, int platformId) {
  // 4 marker + 1 code + 1 platform + 1 fixed + 8 time + 2 terminator = 17 bytes.
  wire::putInt(*buf, kInitRecordMarker);
  wire::putByte(*buf, DC2PS_INIT_RECORD);
  wire::putByte(*buf, static_cast<uint8_t>(platformId));
  wire::putByte(*buf, kInitRecordFixedByte);
  wire::putLong(*buf, timeMillis);
  wire::putShort(*buf, wire::kTerminator);
}

size_t RecordEncoder::j2eeInitRecordSize(const J2EEInitInfo& info) {
  // The 5 leading bytes are the code, the server type and the three version bytes. Then come the
  // four strings, 4 bytes for the admin port and 2 for the terminator, in the same order
  // addJ2EEInitRecord writes them.
  return 5 + wire::stringSize(wire::orEmpty(info.componentId)) + wire::stringSize(kNoClusterName) +
         wire::stringSize(wire::orEmpty(info.nodeName)) + wire::stringSize(wire::orEmpty(info.serverName)) + 4 + 2;
}

void RecordEncoder::addJ2EEInitRecord(char** buf, const J2EEInitInfo& info) {
  wire::putByte(*buf, DC2PS_INIT_J2EE_RECORD);
  wire::putByte(*buf, DC2PS_WEBLOGIC);
  wire::putByte(*buf, static_cast<uint8_t>(info.major));
  wire::putByte(*buf, static_cast<uint8_t>(info.minor));
  wire::putByte(*buf, static_cast<uint8_t>(info.third));
  wire::putString(*buf, wire::orEmpty(info.componentId));
  wire::putString(*buf, kNoClusterName);
  wire::putString(*buf, wire::orEmpty(info.nodeName));
  wire::putString(*buf, wire::orEmpty(info.serverName));
  wire::putInt(*buf, static_cast<uint32_t>(info.adminPort));
  wire::putShort(*buf, wire::kTerminator);
}

// Resets info first, so any field the sources leave unset stays 0 or null; a version of "12.2"
// gives 12.2.0.
void RecordEncoder::gatherJ2EEInitInfo(JNIEnv* env, J2EEInitInfo* info, char nameBuf[256]) {
  *info = J2EEInitInfo();
  ServerInfo server;
  if (serverInfo(&server)) {
    const char* version = server.version;
    // "%d.%d.%d": numbers the text does not supply stay 0.
    if (version) sscanf(version, "%d.%d.%d", &info->major, &info->minor, &info->third);
    info->componentId = server.componentId;
    info->adminPort = server.adminPort;
  }
  info->nodeName = ProbeIdentity::node();
  nameBuf[0] = '\0';
  AppServerNameLookup lookup = gNameLookup.load(std::memory_order_acquire);
  // The server name falls back to the probe identity's when there is no lookup, no JNIEnv, or the
  // lookup returns non-zero.
  if (lookup && env && lookup(nameBuf, 256, env) == 0) {
    // Terminates the buffer even if the lookup filled all 256 bytes without a terminator.
    nameBuf[255] = '\0';
    info->serverName = nameBuf;
  } else {
    info->serverName = ProbeIdentity::server();
  }
}

void RecordEncoder::addJ2EEInitRecord(char** buf, JNIEnv* env) {
  J2EEInitInfo info;
  char name[256];
  gatherJ2EEInitInfo(env, &info, name);
  addJ2EEInitRecord(buf, info);
}

void RecordEncoder::addStandaloneInitRecord(char** buf, const char* componentId, const char* serverName,
                                              const char* nodeName, int adminPort) {
  wire::putByte(*buf, DC2PS_INIT_STANDALONE_RECORD);
  wire::putByte(*buf, DC2PS_ADAPTER);
  wire::putByte(*buf, 1);
  wire::putByte(*buf, 1);
  wire::putByte(*buf, 1);
  wire::putString(*buf, wire::orEmpty(componentId));
  wire::putString(*buf, wire::orEmpty(serverName));
  wire::putString(*buf, wire::orEmpty(nodeName));
  wire::putInt(*buf, static_cast<uint32_t>(adminPort));
  wire::putShort(*buf, wire::kTerminator);
}

void RecordEncoder::addStandaloneInitRecord(char** buf) {
  ServerInfo server;
  bool known = serverInfo(&server);
  // Without server info, the component id is empty and the port is 0; the server and node names
  // still come from the probe identity.
  addStandaloneInitRecord(buf, known ? server.componentId : "", ProbeIdentity::server(), ProbeIdentity::node(),
                          known ? server.adminPort : 0);
}

size_t RecordEncoder::writeInitPacket(WireBuffer& out, uint64_t timeMillis, int platformId,
                                        const J2EEInitInfo& info) {
  // Checks the size of both records before writing either, so a short buffer gets no partial init
  // packet.
  size_t need = kInitRecordSize + j2eeInitRecordSize(info);
  if (!out.fits(need)) return 0;
  addInitRecord(out.cursor(), timeMillis, platformId);
  addJ2EEInitRecord(out.cursor(), info);
  return need;
}

size_t RecordEncoder::writeInitPacket(WireBuffer& out, JNIEnv* env) {
  unsigned sec = 0, usec = 0;
  getCurrentTime(&sec, &usec);
  uint64_t ms = static_cast<uint64_t>(sec) * 1000u + usec / 1000u;
  J2EEInitInfo info;
  char name[256];
  gatherJ2EEInitInfo(env, &info, name);
  return writeInitPacket(out, ms, getPlatformId(), info);
}

// --- event records ------------------------------------------------------------------------

size_t RecordEncoder::encodedSize(const Event& e) {
  // Counts bytes in a dry run of the same layout encode uses; an unhandled dispatch yields 0, the
  // same as an event that writes nothing.
  wire::SizeSink s;
  return wire::layoutEvent(s, e, 0) == wire::Dispatch::Handled ? s.n : 0;
}

bool RecordEncoder::hasWriter(const Event& e) {
  wire::SizeSink s;
  return wire::layoutEvent(s, e, 0) == wire::Dispatch::Handled;
}

RecordEncoder::EncodeResult RecordEncoder::encode(Event* e, WireBuffer& out) {
  if (!e) return {EncodeStatus::NoWriter, 0};
  char* start = out.position();
  char* end;
  wire::Dispatch d;
  // The unchecked path needs both tests: the room test only holds for events whose record
  // hasBoundedSize limits to kMaxBoundedRecordSize.
  if (out.room() >= wire::kMaxBoundedRecordSize + wire::kBlockCopySlack && wire::hasBoundedSize(*e)) {
    // The record fits whatever its texts: write it without checking each field.
    wire::RoomyWriteSink w{{start}};
    d = wire::layoutEvent(w, *e, probeLevelByte());
    end = w.p;
  } else {
    wire::CheckedWriteSink w{start, start + out.room()};
    d = wire::layoutEvent(w, *e, probeLevelByte());
    // On overflow the cursor is not advanced, so bytes already placed beyond it are overwritten
    // later; the result reports the record's full size.
    if (d == wire::Dispatch::Handled && w.overflow) return {EncodeStatus::NoRoom, encodedSize(*e)};
    end = w.p;
  }
  if (d != wire::Dispatch::Handled) {
    logNoWriter(*e, d);
    return {EncodeStatus::NoWriter, 0};
  }
  size_t n = static_cast<size_t>(end - start);
  // A writer that emits nothing leaves the cursor unchanged, and PacketBuilder does not count it.
  if (n == 0) return {EncodeStatus::Empty, 0};
  *out.cursor() = end;
  // The token is saved only after the cursor has taken the record, so each saved token belongs to
  // a written record.
  afterWrite(*e);
  return {EncodeStatus::Written, n};
}

// --- diagnostics ------------------------------------------------------------------------------

void RecordEncoder::printRecord(const char* begin, const char* end) {
  if (!begin || !end || begin >= end) return;
  // The first byte, the record code, is printed as three digits; the remaining bytes are printed
  // as text when printable ASCII, otherwise as <n>.
  fprintf(stderr, "%03d [", static_cast<unsigned char>(*begin));
  for (const char* p = begin + 1; p < end; ++p) {
    int c = static_cast<unsigned char>(*p);
    if (c < 128 && (isalnum(c) || ispunct(c) || isspace(c)))
      fputc(c, stderr);
    else
      fprintf(stderr, "<%d>", c);
  }
  fputs("]\n", stderr);
}

void RecordEncoder::dumpBuffer(const char* begin, const char* end) {
  fputs("Buffer Start >>>>>>>>>>>>>>>>>>>>", stderr);
  if (begin && end) {
    long i = 0;
    for (const char* p = begin; p < end; ++p, ++i) {
      // Prints ten bytes per line, each as its code plus its character, or a space when not
      // printable.
      if (i % 10 == 0) fputc('\n', stderr);
      int c = static_cast<unsigned char>(*p);
      fprintf(stderr, "[%03d] %c ", c, (c < 128 && isprint(c)) ? c : ' ');
    }
  }
  fputs("Buffer End   <<<<<<<<<<<<<<<<<<<<\n", stderr);
}

// --- hooks ----------------------------------------------------------------------------------------

void RecordEncoder::setTokenSaver(TokenSaver saver) {
  // Null restores the default saver; the other two setters store null as given, which turns their
  // hook off.
  gTokenSaver.store(saver ? saver : &defaultTokenSaver, std::memory_order_release);
}

void RecordEncoder::setAppServerNameLookup(AppServerNameLookup lookup) {
  gNameLookup.store(lookup, std::memory_order_release);
}

void RecordEncoder::setServerInfoSource(ServerInfoSource source) {
  gServerInfo.store(source, std::memory_order_release);
}

}  // namespace orv
