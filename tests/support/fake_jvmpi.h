// A scriptable double of the profiler interface for unit tests.
//
// FakeJvmpi::install() publishes its table as the process-wide interface (and
// returns it); uninstall() clears it again. The double records which events are
// enabled and counts calls; deliver() hands an event synchronously to the
// installed NotifyEvent on the calling thread, as the real interface does.
// RequestEvent answers CLASS_LOAD and HEAP_DUMP from scripts set by the test.
// Raw monitors are real (re-entrant pthread mutexes with a condition) and wait
// as a JVM's do: RawMonitorWait(m, 0) - and, in this double, any value below 0 -
// waits until notified; a wait may return early without a notify (spurious
// wake-ups can be switched on); and interrupt() ends the wait of that thread
// early, the way JVMTI ends a raw-monitor wait of an interrupted Java thread,
// consuming the interrupt.
#ifndef ORV_TESTS_SUPPORT_FAKE_JVMPI_H
#define ORV_TESTS_SUPPORT_FAKE_JVMPI_H

#include <pthread.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/jvmpi.h"

class FakeJvmpi {
 public:
  // A class as RequestEvent(CLASS_LOAD) reports it.
  struct ScriptedMethod {
    std::string name, signature;
    jint startLine = 0, endLine = 0;
    jmethodID id = nullptr;
  };
  struct ScriptedField {
    std::string name, signature;
  };
  struct ScriptedClass {
    std::string name, source;
    jint numInterfaces = 0;
    std::vector<ScriptedMethod> methods;
    std::vector<ScriptedField> statics;
  };

  static JVMPI_Interface* install();  // resets all state and scripts
  static void uninstall();
  static JVMPI_Interface* table();

  // Delivery (synchronous, on the calling thread). False when no NotifyEvent.
  static bool deliver(JVMPI_Event* event);

  static bool isEnabled(jint eventType);
  static int callCount(const std::string& function);
  static std::vector<jint> enableOrder();  // event types in EnableEvent order

  // Scripts.
  static void scriptClass(jobjectID classId, const ScriptedClass& cls);
  static void scriptHeapDump(const std::vector<unsigned char>& bytes);
  static void scriptMethodClass(jmethodID method, jobjectID classId);
  static void scriptThreadStatus(JNIEnv* env, jint status);
  static void scriptCallTrace(JNIEnv* env, const std::vector<JVMPI_CallFrame>& frames);
  // Makes EnableEvent answer `result` for this type (default JVMPI_SUCCESS).
  static void scriptEnableResult(jint eventType, jint result);
  // Called for every RequestEvent before the scripted answer; may replace it.
  static void onRequest(std::function<bool(jint type, void* arg)> hook);

  static int liveMonitors();  // created and not yet destroyed

  // Raw-monitor waits. When on, every wait returns after at most a few
  // milliseconds whether notified or not.
  static void spuriousWakeups(bool on);
  // Interrupts `thread`: its current or next raw-monitor wait returns at once and
  // the interrupt is consumed (counted by consumedInterrupts()).
  static void interrupt(pthread_t thread);
  static int consumedInterrupts();
  // Threads inside RawMonitorWait right now.
  static int waitingThreads();
};

#endif  // ORV_TESTS_SUPPORT_FAKE_JVMPI_H
