/*
 * Gives each statistics event its type, subtype, memory-monitor category and kind through the
 * Event constructor. The destructors free what the events own: the texts that the setters copied
 * and, for MQIEvent, the three per-call-type arrays. The portal events own nothing, so they have
 * no destructor.
 */
#include "events/statistics_events.h"

#include "events/memory_monitor.h"

namespace orv {

CTGEvent::CTGEvent(EventSubType subType) : Event(CTG, subType, MemoryMonitor::CTG, KIND_CTG) {}
CTGEvent::~CTGEvent() {
  freeText(gatewayName);
  freeText(serverName);
  freeText(progName);
}

MQIEvent::MQIEvent(EventSubType subType) : Event(MQI, subType, MemoryMonitor::MQI, KIND_MQI) {}
MQIEvent::~MQIEvent() {
  freeText(mgrName);
  freeText(queueName);
  delete[] ctype;
  delete[] count;
  delete[] avgTimeTaken;
}

// An old array is deleted only when a different pointer replaces it, so passing the current arrays
// again does not free them. The length is kept only when it is positive and all three arrays are
// given. For example, length 3 with a null counts array gives arrLength 0, while the other two
// arrays are still held and are freed by the destructor.
void MQIEvent::adoptArrays(jbyte* ctypes, jint* counts, jlong* avgTimes, jint length) {
  if (ctypes != ctype) delete[] ctype;
  if (counts != count) delete[] count;
  if (avgTimes != avgTimeTaken) delete[] avgTimeTaken;
  ctype = ctypes;
  count = counts;
  avgTimeTaken = avgTimes;
  arrLength = (length > 0 && ctypes && counts && avgTimes) ? length : 0;
}

PortalAuthAcEvent::PortalAuthAcEvent(EventType type, EventSubType subType)
    : Event(type, subType, MemoryMonitor::PORTAL_AUTH_AC, KIND_PORTAL_AUTH_AC) {}

PortalCredentialVaultEvent::PortalCredentialVaultEvent(EventSubType subType)
    : Event(PORTAL_CREDENTIALVAULT, subType, MemoryMonitor::PORTAL_CREDENTIALVAULT, KIND_PORTAL_CREDENTIALVAULT) {}

PortalContentAccessEvent::PortalContentAccessEvent(EventSubType subType)
    : Event(PORTAL_CONTENTACCESS, subType, MemoryMonitor::PORTAL_CONTENTACCESS, KIND_PORTAL_CONTENTACCESS) {}

PortalAggregateDataEvent::PortalAggregateDataEvent(EventType type, EventSubType subType)
    : Event(type, subType, MemoryMonitor::PORTAL_AGGREGATE_DATA, KIND_PORTAL_AGGREGATE) {}

}  // namespace orv
