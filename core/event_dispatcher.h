// The single receiver of every profiler-interface event, and its handlers.
#ifndef ORV_CORE_EVENT_DISPATCHER_H
#define ORV_CORE_EVENT_DISPATCHER_H

#include <jni.h>

#include "platform/jvmpi.h"

namespace orv {

struct jmethod_t;
class ThreadData;
class MethodEvent;

extern "C" void EventDispatcher(JVMPI_Event* event);

void ThreadStartEventHandler(JVMPI_Event* event);
void ThreadEndEventHandler(JVMPI_Event* event);
void ClassLoadEventHandler(JVMPI_Event* event);
void ClassUnloadEventHandler(JVMPI_Event* event);
void MethodEntryEventHandler(JVMPI_Event* event);
void MethodExitEventHandler(JVMPI_Event* event);
void ShutDownEventHandler(JVMPI_Event* event);
void NonFilteredMethodEntryEventHandler(JVMPI_Event* event, jmethodID methodId, jmethod_t* method,
                                        ThreadData* threadData);
void getClocks(MethodEvent* event, bool isEntry);

// Set once JVM_INIT_DONE has arrived.
extern bool gJvmInitializationDone;
// The process id, cached at load.
extern int gProcessId;

}  // namespace orv

#endif  // ORV_CORE_EVENT_DISPATCHER_H
