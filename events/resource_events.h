// Resource-call events: SQL statements, JMS, JCA, JNDI and JavaMail calls made
// inside a request. The text setters store bounded copies (see event.h).
#ifndef ORV_EVENTS_RESOURCE_EVENTS_H
#define ORV_EVENTS_RESOURCE_EVENTS_H

#include "events/event.h"

namespace orv {

class SQLEvent : public Event {
 public:
  explicit SQLEvent(EventSubType subType);
  ~SQLEvent() override;

  void setDataSourceName(const char* s) { setText(data_source_name, s); }
  void setSql(const char* s) { setText(sql, s); }

  char* data_source_name = nullptr;
  char* sql = nullptr;
  int servletDepth = 0;
};

class JMSEvent : public Event {
 public:
  explicit JMSEvent(EventSubType subType);
  ~JMSEvent() override;

  void setServerName(const char* s) { setText(serverName, s); }
  void setQueueOrTopicName(const char* s) { setText(queueOrTopicName, s); }
  void setSelector(const char* s) { setText(selector, s); }

  jint depth = 0;
  // A JMS_ACTION; held as an int because the Java side may pass any value (those
  // outside 1-4 are sent with record code 0).
  jint action = JMS_SEND;
  char* serverName = nullptr;
  char* queueOrTopicName = nullptr;
  char* selector = nullptr;
};

class JCAEvent : public Event {
 public:
  explicit JCAEvent(EventSubType subType);
  ~JCAEvent() override;

  void setEisName(const char* s) { setText(eisName, s); }

  jint depth = 0;
  char* eisName = nullptr;
};

class JNDIEvent : public Event {
 public:
  explicit JNDIEvent(EventSubType subType);
  ~JNDIEvent() override;

  void setProviderURL(const char* s) { setText(providerURL, s); }
  void setLookupName(const char* s) { setText(lookupName, s); }

  jint depth = 0;
  char* providerURL = nullptr;
  char* lookupName = nullptr;
};

class MailEvent : public Event {
 public:
  explicit MailEvent(EventSubType subType);
  ~MailEvent() override;

  void setServerURL(const char* s) { setText(serverURL, s); }
  void setSubject(const char* s) { setText(subject, s); }

  jint depth = 0;
  char* serverURL = nullptr;
  char* subject = nullptr;
};

}  // namespace orv

#endif  // ORV_EVENTS_RESOURCE_EVENTS_H
