// JNI entry points of the network agents: the Java side creates one thread per
// agent and hands it to startThread, which returns when the agent is stopped.
#include <jni.h>

#include "base/probe_log.h"
#include "publish/network_agent_mgr.h"
#include "com_orvela_network_NetworkAgent.h"
#include "com_orvela_probe_event_NetworkAgent.h"

namespace orv {

extern "C" {

// No C++ exception (out of memory) may reach the JVM: each entry ends with a log line instead.
extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_event_NetworkAgent_startThread(JNIEnv* env, jobject, jint id) {
  try {
    NetworkAgentMgr::getInstance()->startNetworkAgent(env, id);
  } catch (...) {
    ProbeLog::_logError("network agent thread ended: out of memory");
  }
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_probe_event_NetworkAgent_stopThread(JNIEnv* env, jobject, jint id) {
  try {
    if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->stopNetworkAgent(env, id);
  } catch (...) {
    ProbeLog::_logError("network agent stop failed: out of memory");
  }
}

extern "C" JNIEXPORT jint JNICALL Java_com_orvela_probe_event_NetworkAgent_getNetAgentCount(JNIEnv*, jobject) {
  try {
    return NetworkAgentMgr::getInstance()->getNetworkAgentCount();
  } catch (...) {
    ProbeLog::_logError("network agent manager not created: out of memory");
    return 0;
  }
}

extern "C" JNIEXPORT void JNICALL Java_com_orvela_network_NetworkAgent_initCppSide(JNIEnv*, jobject) {}

}  // extern "C"

}  // namespace orv
