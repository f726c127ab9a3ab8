// Values the Java side hands down once through ProbeSystem.initializeProbe, the
// sampling rates, and the operations behind the probe-system natives.
#ifndef ORV_CORE_PROBE_SYSTEM_H
#define ORV_CORE_PROBE_SYSTEM_H

#include <jni.h>

#include "diag/thread_dump.h"      // probe_stdout, javastring
#include "publish/evt_agent_mgr.h"  // probeSamplingRates, probeUseDefault

extern int publishing_frequency;
extern int event_packet_size;
extern int limit_per_event_queue;
extern long long ps_retry_frequency;
extern int wakeup_queuelength;
extern char component_id[1024];
extern int adminserverport;
extern char* java_version;  // owned; may stay null
extern char* app_server_version;  // owned; may stay null
extern jclass javaobject;
extern jclass javaclass;

int setSystemProperties(JNIEnv* env, jclass probeSystem);
int loadClassesFindMethods(JNIEnv* env, jclass probeSystem);
// Copies ProbeSystem.getAppServerName() into buf; 0 on success (also when the
// method returned null), 1 when a Java exception occurred (logged, cleared).
int getFullAppServerName(char* buf, int size, JNIEnv* env);

#endif  // ORV_CORE_PROBE_SYSTEM_H
