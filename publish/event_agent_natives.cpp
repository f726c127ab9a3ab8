// Natives of com.orvela.probe.event.EventAgent: the Java side's agent threads run
// the event-agent loops through them.
#include <jni.h>

#include "publish/event_agent_mgr.h"
#include "com_orvela_probe_event_EventAgent.h"

namespace orv {

extern "C" {

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_event_EventAgent_startThread(JNIEnv* env, jobject, jint id) {
  try {
    EventAgentMgr::getInstance()->startEvtAgent(env, id);
  } catch (...) {
  }
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_event_EventAgent_stopThread(JNIEnv*, jobject, jint id) {
  try {
    if (EventAgentMgr* m = EventAgentMgr::peekInstance()) m->stopEvtAgent(id);
  } catch (...) {
  }
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_event_EventAgent_getEvtAgentCount(JNIEnv*, jobject) {
  try {
    return EventAgentMgr::getInstance()->getEvtAgentCount();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"

}  // namespace orv
