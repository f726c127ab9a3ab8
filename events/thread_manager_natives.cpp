// Natives of com.orvela.probe.ThreadManager: the probe's memory status and the
// list of threads stopped since the last call.
#include <jni.h>

#include <cstdio>

#include "events/memory_monitor.h"
#include "events/thread_mgr.h"
#include "com_orvela_probe_ThreadManager.h"

namespace orv {

namespace {

// Returns a new Java string, or null (clearing any pending allocation error so
// no exception leaves the native).
jstring newJavaString(JNIEnv* env, const char* text) {
  jstring s = env->NewStringUTF(text);
  if (s == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return s;
}

}  // namespace

extern "C" {

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_ThreadManager_getNativeProbeStatus(JNIEnv* env, jclass) {
  MemoryMonitor* mon = gMemoryMonitor;
  if (mon == nullptr) return nullptr;
  char text[96];
  snprintf(text, sizeof text, "Approximate Orvela Native Memory consumed(bytes): %llu \n",
           static_cast<unsigned long long>(mon->getMemoryTaken()));
  return newJavaString(env, text);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_orvela_probe_ThreadManager_getNativeStoppedThreadIDs(JNIEnv* env, jclass) {
  ThreadMgr* mgr = gThreadMgr;
  if (mgr == nullptr) return nullptr;
  // Taken into a local copy under the store's lock, so a thread ending while
  // the text is built cannot change the ids being formatted.
  int32_t ids[ThreadMgr::kStoppedThreadCapacity];
  int count = mgr->getAllStoppedThreadIDs(ids);
  if (count <= 0) return nullptr;
  // 11 characters per id ("%10d;"; a negative id would take 12) plus the end.
  char text[ThreadMgr::kStoppedThreadCapacity * 12 + 1];
  int used = 0;
  for (int i = 0; i < count; ++i) {
    int n = snprintf(text + used, sizeof text - static_cast<size_t>(used), "%10d;", static_cast<int>(ids[i]));
    if (n < 0 || static_cast<size_t>(n) >= sizeof text - static_cast<size_t>(used)) break;
    used += n;
  }
  text[used] = '\0';
  return newJavaString(env, text);
}

}  // extern "C"

}  // namespace orv
