/*
 * Reads a thread's name and the names of its group and parent group through JVMTI. It frees the
 * strings JVMTI allocates and, when a JNIEnv is given, the local references JVMTI returns.
 */
#include "platform/thread_names.h"

#include <cstring>

namespace orvplatform {

namespace {

// Gives an empty name for a null group or a failed lookup. The parent reference is passed to the
// caller through parentOut, or released here when there is none.
std::string groupName(jvmtiEnv* jvmti, JNIEnv* jni, jthreadGroup group, jthreadGroup* parentOut) {
  std::string name;
  jvmtiThreadGroupInfo gi;
  std::memset(&gi, 0, sizeof gi);
  if (group != nullptr && jvmti->GetThreadGroupInfo(group, &gi) == JVMTI_ERROR_NONE) {
    if (gi.name != nullptr) name = gi.name;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(gi.name));
    if (parentOut != nullptr) {
      *parentOut = gi.parent;
    } else if (gi.parent != nullptr && jni != nullptr) {
      jni->DeleteLocalRef(gi.parent);
    }
  }
  return name;
}

}  // namespace

bool readThreadNames(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, ThreadNames* out) {
  *out = ThreadNames();
  jvmtiThreadInfo info;
  std::memset(&info, 0, sizeof info);
  if (jvmti == nullptr || jvmti->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) return false;
  if (info.name != nullptr) out->thread = info.name;
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
  jthreadGroup parent = nullptr;
  out->group = groupName(jvmti, jni, info.thread_group, &parent);
  // Called without parentOut, so the grandparent reference is released inside groupName.
  out->parent = groupName(jvmti, jni, parent, nullptr);
  if (jni != nullptr) {
    if (parent != nullptr) jni->DeleteLocalRef(parent);
    if (info.thread_group != nullptr) jni->DeleteLocalRef(info.thread_group);
    if (info.context_class_loader != nullptr) jni->DeleteLocalRef(info.context_class_loader);
  }
  return true;
}

}  // namespace orvplatform
