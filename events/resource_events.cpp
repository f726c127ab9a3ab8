#include "events/resource_events.h"

#include "events/memory_monitor.h"

SQLEvent::SQLEvent(EventSubType subType) : Event(SQL, subType, MemoryMonitor::SQL, KIND_SQL) {}
SQLEvent::~SQLEvent() {
  delete[] data_source_name;
  delete[] sql;
}

JMSEvent::JMSEvent(EventSubType subType) : Event(JMS, subType, MemoryMonitor::JMS, KIND_JMS) {}
JMSEvent::~JMSEvent() {
  delete[] serverName;
  delete[] queueOrTopicName;
  delete[] selector;
}

JCAEvent::JCAEvent(EventSubType subType) : Event(JCA, subType, MemoryMonitor::JCA, KIND_JCA) {}
JCAEvent::~JCAEvent() { delete[] eisName; }

JNDIEvent::JNDIEvent(EventSubType subType) : Event(JNDI, subType, MemoryMonitor::JNDI, KIND_JNDI) {}
JNDIEvent::~JNDIEvent() {
  delete[] providerURL;
  delete[] lookupName;
}

MailEvent::MailEvent(EventSubType subType) : Event(MAIL, subType, MemoryMonitor::MAIL, KIND_MAIL) {}
MailEvent::~MailEvent() {
  delete[] serverURL;
  delete[] subject;
}
