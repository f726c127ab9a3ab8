// Periodic statistics events: CTG and MQI call summaries and the portal
// aggregates (authentication/access control, credential vault, content access,
// gateway servlet, model building, page loading). The text setters store bounded
// copies (see event.h).
#ifndef ORV_EVENTS_STATISTICS_EVENTS_H
#define ORV_EVENTS_STATISTICS_EVENTS_H

#include "events/event.h"

namespace orv {

class CTGEvent : public Event {
 public:
  explicit CTGEvent(EventSubType subType);
  ~CTGEvent() override;

  void setGatewayName(const char* s) { setText(gatewayName, s); }
  void setServerName(const char* s) { setText(serverName, s); }
  void setProgName(const char* s) { setText(progName, s); }

  char* gatewayName = nullptr;
  char* serverName = nullptr;
  char* progName = nullptr;
  jlong snapShotTime = 0;
  jint count = 0;
  jlong avgTimeTaken = 0;
};

// Per call type i < arrLength: ctype[i], count[i], avgTimeTaken[i]. The three
// arrays are owned (array new).
class MQIEvent : public Event {
 public:
  explicit MQIEvent(EventSubType subType);
  ~MQIEvent() override;

  void setMgrName(const char* s) { setText(mgrName, s); }
  void setQueueName(const char* s) { setText(queueName, s); }
  // Takes over the three arrays, each holding `length` entries. A negative
  // length, or any null array, gives an empty list (the arrays are still owned).
  void adoptArrays(jbyte* ctypes, jint* counts, jlong* avgTimes, jint length);

  char* mgrName = nullptr;
  char* queueName = nullptr;
  jlong snapShotTime = 0;
  jbyte* ctype = nullptr;
  jint* count = nullptr;
  jlong* avgTimeTaken = nullptr;
  jint arrLength = 0;
};

// Type PORTAL_AUTH or PORTAL_AC.
class PortalAuthAcEvent : public Event {
 public:
  PortalAuthAcEvent(EventType type, EventSubType subType);

  jint count = 0;
  jlong avgTimeTaken = 0;
};

class PortalCredentialVaultEvent : public Event {
 public:
  explicit PortalCredentialVaultEvent(EventSubType subType);

  jint getCredentialCount = 0;
  jlong getCredentialAvgTime = 0;
  jint setCredentialBinaryCount = 0;
  jlong setCredentialBinaryAvgTime = 0;
  jint setCredentialUserPasswordCount = 0;
  jlong setCredentialUserPasswordAvgTime = 0;
  jint createSlotCount = 0;
  jlong createSlotAvgTime = 0;
  jint deleteSlotCount = 0;
  jlong deleteSlotAvgTime = 0;
};

class PortalContentAccessEvent : public Event {
 public:
  explicit PortalContentAccessEvent(EventSubType subType);

  jint getInputStreamCount = 0;
  jlong getInputStreamAvgTime = 0;
  jint getMarkupCount = 0;
  jlong getMarkupAvgTime = 0;
  jint getURLCount = 0;
  jlong getURLAvgTime = 0;
  jint includeCount = 0;
  jlong includeAvgTime = 0;
};

// Type PORTAL_GATEWAY_SERVLET, PORTAL_MODEL_BUILDING or PORTAL_PAGE_LOADING.
class PortalAggregateDataEvent : public Event {
 public:
  PortalAggregateDataEvent(EventType type, EventSubType subType);

  jint count = 0;
  jlong avgTimeTaken = 0;
};

}  // namespace orv

#endif  // ORV_EVENTS_STATISTICS_EVENTS_H
