// Values the Java side hands down once through ProbeSystem.initializeProbe, the
// sampling rates, and the operations behind the probe-system natives.
#ifndef ORV_CORE_PROBE_SYSTEM_H
#define ORV_CORE_PROBE_SYSTEM_H

#include <jni.h>

#include "diag/thread_dump.h"      // gProbeStdout, gJavaLangString
#include "publish/event_agent_mgr.h"  // gProbeSamplingRates, gProbeUseDefault

namespace orv {

extern int gPublishingFrequencyMs;
extern int gEventPacketSize;
extern int gLimitPerEventQueue;
extern long long gPsRetryFrequencyMs;
extern int gWakeupQueueLength;
extern char gComponentId[1024];
extern int gAdminServerPort;
extern char* gJavaVersion;  // owned; may stay null
extern char* gAppServerVersion;  // owned; may stay null
extern jclass gJavaLangObject;
extern jclass gJavaLangClass;

int setSystemProperties(JNIEnv* env, jclass probeSystem);
int loadClassesFindMethods(JNIEnv* env, jclass probeSystem);
// Copies ProbeSystem.getAppServerName() into buf; 0 on success (also when the
// method returned null), 1 when a Java exception occurred (logged, cleared).
int getFullAppServerName(char* buf, int size, JNIEnv* env);

}  // namespace orv

#endif  // ORV_CORE_PROBE_SYSTEM_H
