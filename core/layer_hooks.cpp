// What the lower layers learn from above them, installed when the library is
// loaded: a layer below core/ never includes one above it, so the pieces that
// need the thread registry or the method table get them through a narrow hook.
#include "diag/thread_dump.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"

namespace orv {

namespace {

JNIEnv* resolveTraceThread(int32_t threadHandle, long* kernelTid) {
  ThreadMgr* mgr = gThreadMgr;
  JNIEnv* target = mgr != nullptr ? mgr->resolveHandleEnv(threadHandle) : nullptr;
  if (target == nullptr) return nullptr;
  bool usable = false;
  mgr->withThreadData(threadHandle, [&](ThreadData* td) {
    usable = td->getThreadId() == target && td->isAlive() && !td->isCancelled();
    *kernelTid = td->getKernelTid();
  });
  return usable ? target : nullptr;
}

bool findTraceMethod(jmethodID id, const char** className, const char** methodName, const char** signature) {
  jmethod_t* m = getMethod(id);
  if (m == nullptr) return false;
  *className = m->clazz != nullptr ? m->clazz->class_name : nullptr;
  *methodName = m->method_name;
  *signature = m->method_signature;
  return true;
}

const StackTraceSource kTraceSource{resolveTraceThread, findTraceMethod};

[[maybe_unused]] const bool gInstalled = (setStackTraceSource(&kTraceSource), true);

}  // namespace

}  // namespace orv
