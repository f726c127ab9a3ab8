/*
 * Defines the request records' constructors and destructors. The constructors pass a type, a
 * subtype, a size and a class kind on to Event; the public RequestEvent constructor and the GPS,
 * MQ and server-name constructors use MemoryMonitor::REQUEST with their own KIND_ constant. Each
 * destructor releases the text fields its class owns through freeText, and GPSMQEvent also owns a
 * raw token array, which adoptToken replaces and bounds.
 */
#include "events/request_events.h"

#include "base/hot_path.h"
#include "events/memory_monitor.h"

namespace orv {

ORV_HOT_PATH RequestEvent::RequestEvent(EventType type, EventSubType subType)
    : Event(type, subType, MemoryMonitor::REQUEST, KIND_REQUEST) {}

ORV_HOT_PATH RequestEvent::RequestEvent(EventType type, EventSubType subType, int size, ClassKind kind)
    : Event(type, subType, size, kind) {}

RequestEvent::~RequestEvent() {
  freeText(request_name);
  freeText(application_name);
  freeText(url);
  freeText(userName);
}

ServerNameEvent::ServerNameEvent(EventSubType subType)
    : Event(SERVERNAME, subType, MemoryMonitor::REQUEST, KIND_SERVERNAME) {}

ServerNameEvent::~ServerNameEvent() {
  freeText(request_name);
  freeText(application_name);
  freeText(url);
  freeText(userName);
}

GPSEvent::GPSEvent(EventSubType subType) : RequestEvent(GPS, subType, MemoryMonitor::REQUEST, KIND_GPS) {}

MQEvent::MQEvent(EventSubType subType) : RequestEvent(MQ, subType, MemoryMonitor::REQUEST, KIND_MQ) {}

MQEvent::~MQEvent() {
  freeText(queueName);
  freeText(queueMgrName);
}

GPSMQEvent::GPSMQEvent(EventSubType subType)
    : RequestEvent(GPSMQ, subType, MemoryMonitor::REQUEST, KIND_GPSMQ) {}

GPSMQEvent::~GPSMQEvent() {
  freeText(queueName);
  delete[] gpsToken;
}

void GPSMQEvent::adoptToken(jbyte* bytes, jint length) {
  // The old array is deleted only when a different one comes in, so adopting the held array again
  // keeps it alive. For example, length 70000 is stored as 65535, and a null array with length 12
  // is stored as 0.
  if (bytes != gpsToken) delete[] gpsToken;
  gpsToken = bytes;
  if (!bytes || length < 0) length = 0;
  if (length > 65535) length = 65535;
  arrLength = length;
}

}  // namespace orv
