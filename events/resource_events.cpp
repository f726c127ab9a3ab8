/*
 * Each resource record's constructor hands Event its type, the subtype given, that type's memory
 * monitor class estimate and its record kind. Each destructor passes every text pointer its
 * setters may have filled to freeText; those pointers start as null.
 */
#include "events/resource_events.h"

#include "base/hot_path.h"
#include "events/memory_monitor.h"

namespace orv {

ORV_HOT_PATH SQLEvent::SQLEvent(EventSubType subType) : Event(SQL, subType, MemoryMonitor::SQL, KIND_SQL) {}
// Frees both texts the SQL setters store; either may still be null if its setter was never called.
SQLEvent::~SQLEvent() {
  freeText(data_source_name);
  freeText(sql);
}

JMSEvent::JMSEvent(EventSubType subType) : Event(JMS, subType, MemoryMonitor::JMS, KIND_JMS) {}
// Frees the three JMS texts; the depth and action fields are plain integers and need no release.
JMSEvent::~JMSEvent() {
  freeText(serverName);
  freeText(queueOrTopicName);
  freeText(selector);
}

JCAEvent::JCAEvent(EventSubType subType) : Event(JCA, subType, MemoryMonitor::JCA, KIND_JCA) {}
JCAEvent::~JCAEvent() { freeText(eisName); }

JNDIEvent::JNDIEvent(EventSubType subType) : Event(JNDI, subType, MemoryMonitor::JNDI, KIND_JNDI) {}
JNDIEvent::~JNDIEvent() {
  freeText(providerURL);
  freeText(lookupName);
}

MailEvent::MailEvent(EventSubType subType) : Event(MAIL, subType, MemoryMonitor::MAIL, KIND_MAIL) {}
MailEvent::~MailEvent() {
  freeText(serverURL);
  freeText(subject);
}

}  // namespace orv
