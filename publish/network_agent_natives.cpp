// JNI entry points of the network agents: the Java side creates one thread per
// agent and hands it to startThread, which returns when the agent is stopped.
#include <jni.h>

#include "publish/network_agent_mgr.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_orvela_probe_event_NetworkAgent_startThread(JNIEnv* env, jobject, jint id) {
  NetworkAgentMgr::getInstance()->startNetworkAgent(env, id);
}

JNIEXPORT void JNICALL Java_com_orvela_probe_event_NetworkAgent_stopThread(JNIEnv* env, jobject, jint id) {
  if (NetworkAgentMgr* m = NetworkAgentMgr::peekInstance()) m->stopNetworkAgent(env, id);
}

JNIEXPORT jint JNICALL Java_com_orvela_probe_event_NetworkAgent_getNetAgentCount(JNIEnv*, jobject) {
  return NetworkAgentMgr::getInstance()->getNetworkAgentCount();
}

JNIEXPORT void JNICALL Java_com_orvela_network_NetworkAgent_initCppSide(JNIEnv*, jobject) {}

}  // extern "C"
