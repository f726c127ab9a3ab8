// RecordEncoder: the serializer of the byte stream sent to the publish server.
// It writes the packet header, the init records that open every connection and
// one record per queued event into a buffer owned by the caller. It holds no
// mutable state of its own, so several event agents encode into their own
// buffers at the same time without a lock.
//
// Two ways to write:
//  - the char** writers (addInitRecord, addPacketHeaderRecord, ...)
//    write at the cursor and advance it; they do not check the room, the caller
//    guarantees it - use the size functions first;
//  - encode(event, WireBuffer&), the only writer of event records, checks the
//    room itself and writes a record only when it fits whole.
// Every record's size is known before it is written: encodedSize(event) is
// exactly the number of bytes its writer produces (texts are bounded to 65,535
// bytes, see wire_buffer.h).
//
// The probe level byte of the records is the probe manager's level, read when the
// record is written.
#ifndef ORV_PUBLISH_RECORD_ENCODER_H
#define ORV_PUBLISH_RECORD_ENCODER_H

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "base/orvela_base.h"
#include "events/wire_buffer.h"
#include "publish/wire_codes.h"

namespace orv {

class Event;
class ServerNameEvent;
class ClassEvent;
class MethodEvent;
class ExceptionEvent;
class ServletEvent;
class EJBEvent;
class TraceEvent;
class GPSEvent;
class PortalPageEvent;
class PortalPortletEvent;
class MQEvent;
class GPSMQEvent;
class DoVerbForEvent;
class PollForEvent;
class SQLEvent;
class GCEvent;
class JMSEvent;
class JCAEvent;
class JNDIEvent;
class MailEvent;
class SamplingEvent;
class DroppedEvent;
class CTGEvent;
class MQIEvent;
class PortalAuthAcEvent;
class PortalCredentialVaultEvent;
class PortalContentAccessEvent;
class PortalAggregateDataEvent;
class PSStatusEvent;
class HeapEvent;
class LockAcquisitionEvent;
class LockContentionEvent;
class LockReleaseEvent;

// What the J2EE init record carries.
struct J2EEInitInfo {
  int major = 0, minor = 0, third = 0;  // application-server version (low 8 bits sent)
  const char* componentId = nullptr;    // null is sent as ""
  const char* nodeName = nullptr;
  const char* serverName = nullptr;
  int adminPort = 0;
};

class RecordEncoder : public virtual OrvelaBase {
 public:
  enum class EncodeStatus {
    Written,   // the record was written (bytes > 0)
    Empty,     // the event has a writer that emits nothing (ServerNameEvent, MQ other
               // subtypes, a class event without class data): nothing written
    NoRoom,    // the record does not fit the room left: nothing written
    NoWriter   // no writer for the event's type, or the type does not match the
               // event's class: nothing written, logged
  };
  struct EncodeResult {
    EncodeStatus status;
    size_t bytes;  // bytes written (Written), or the record's size (NoRoom)
  };

  static RecordEncoder* getInstance();
  static void destroy();
  void start() {}
  void stop() {}

  // --- primitives -------------------------------------------------------------------
  static void writeByte(unsigned char v, char** buf) { wire::putByte(*buf, v); }
  static void writeShort(unsigned short v, char** buf) { wire::putShort(*buf, v); }
  static void writeInt(unsigned int v, char** buf) { wire::putInt(*buf, v); }
  static void writeLong(unsigned long long v, char** buf) { wire::putLong(*buf, v); }
  // The short `length` (low 16 bits), then `length` bytes of `bytes`.
  static void writeUTF(const char* bytes, int length, char** buf);
  // Nothing for null; otherwise the text (bounded to 65,535 bytes) as a string.
  static void writeString(const char* text, char** buf) { wire::putString(*buf, text); }

  // --- packet header and init records -------------------------------------------------
  // Code 0, the record count, terminator: 7 bytes.
  static void addPacketHeaderRecord(int count, char** buf);
  // Rewrites the count of a packet header already written at `header`.
  static void patchPacketHeaderCount(char* header, int count);

  // Marker 2000, code 100, platform code, 1, the wall clock in milliseconds,
  // terminator: 17 bytes. The first form reads the clock and the platform code.
  static void addInitRecord(char** buf);
  static void addInitRecord(char** buf, uint64_t timeMillis, int platformId);

  // Code 101, server type 201, version, component id, "<NO CLUSTER NAME>", node,
  // server name, admin port, terminator. The JNIEnv form takes the values from the
  // probe manager and the server name from the Java side (see gatherJ2EEInitInfo).
  void addJ2EEInitRecord(char** buf, JNIEnv* env);
  static void addJ2EEInitRecord(char** buf, const J2EEInitInfo& info);
  static size_t j2eeInitRecordSize(const J2EEInitInfo& info);
  // Fills `info` from the probe manager; the server name is looked up on the Java
  // side into nameBuf (256 bytes) and falls back to the probe manager's server name
  // when that lookup fails. `info` points into nameBuf and the probe manager.
  static void gatherJ2EEInitInfo(JNIEnv* env, J2EEInitInfo* info, char nameBuf[256]);

  // Code 107, server type 204, 1, 1, 1, component id, server name, node, admin
  // port, terminator (not sent by the probe).
  void addStandaloneInitRecord(char** buf);
  static void addStandaloneInitRecord(char** buf, const char* componentId, const char* serverName,
                                      const char* nodeName, int adminPort);

  // The init packet (init record, then J2EE init record, no header) into `out`.
  // Returns the bytes written, 0 (and nothing written) when it does not fit.
  static size_t writeInitPacket(WireBuffer& out, JNIEnv* env);
  static size_t writeInitPacket(WireBuffer& out, uint64_t timeMillis, int platformId, const J2EEInitInfo& info);

  // --- event records --------------------------------------------------------------------
  // Exact size of the event's record; 0 when it writes nothing or has no writer.
  static size_t encodedSize(const Event& e);
  // True when the event's type has a writer that can read the event's class.
  static bool hasWriter(const Event& e);
  // Writes the event's record into `out` when it fits whole (see EncodeStatus).
  static EncodeResult encode(Event* e, WireBuffer& out);

  // --- diagnostics (standard error) ---------------------------------------------------------
  static void printRecord(const char* begin, const char* end);
  static void dumpBuffer(const char* begin, const char* end);

  // --- hooks ------------------------------------------------------------------------------------
  // Called with the token of every correlated-send record (code 51) written, so
  // the token store can save its high-water mark. Default: GPSTokenUtils::saveGPSToken.
  // Null restores the default.
  using TokenSaver = void (*)(uint32_t token);
  static void setTokenSaver(TokenSaver saver);
  // The Java-side lookup of the full application-server name for the J2EE init
  // record: fills buf (at most size-1 bytes and a terminator) and returns 0, or
  // non-zero on failure. Installed by the probe-system code; without one the
  // probe manager's server name is sent.
  using AppServerNameLookup = int (*)(char* buf, int size, JNIEnv* env);
  static void setAppServerNameLookup(AppServerNameLookup lookup);
  // The application server's version, component id and admin port for the init
  // records: the probe manager's (core/ installs the source when it is loaded).
  // The source answers false while there is no probe manager; the records then
  // carry version 0.0.0, an empty component id and port 0.
  struct ServerInfo {
    const char* version = nullptr;
    const char* componentId = nullptr;
    int adminPort = 0;
  };
  using ServerInfoSource = bool (*)(ServerInfo* out);
  static void setServerInfoSource(ServerInfoSource source);

 protected:
  RecordEncoder();
  ~RecordEncoder() override;

  static RecordEncoder* instance_;
};

// Process-wide pointer to the singleton (null before getInstance and after destroy).
extern RecordEncoder* gRecordEncoder;

}  // namespace orv

#endif  // ORV_PUBLISH_RECORD_ENCODER_H
