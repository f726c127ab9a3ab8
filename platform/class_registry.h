// Class identities and class data for the profiler interface.
//
// A class's handle (kClassHandleBase + 8n) is stored as the class object's tag in
// the layer's own tagging environment, so any class the VM can name -- including
// classes loaded before the layer could see them -- gets a handle on first sight,
// and the handle leads back to the class through the tag. When the class object
// is freed (class unloading) its data is dropped and the handle is not reused.
//
// Class data (name, source file, methods with line ranges and method handles,
// static fields, interfaces) is asked from the VM once per class and kept; the
// requested class-load events and the class records of heap dumps are built from
// the same data, so both always agree.
#ifndef ORV_PLATFORM_CLASS_REGISTRY_H
#define ORV_PLATFORM_CLASS_REGISTRY_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/jvmpi.h"

namespace orvplatform {

class IdHandleTable;
class LineTableCache;

enum class ClassKind : uint8_t { kUnknown = 0, kInstance, kObjectArray, kPrimitiveArray, kClassClass };

// What the class records of a dump and the class-load event need besides methods.
struct ClassShape {
  uint32_t handle = 0;
  std::string name;    // internal form ("java/lang/String"; arrays keep "[I", "[Lx;")
  std::string source;  // source file name, "" when the class has none
  ClassKind kind = ClassKind::kUnknown;
  uint32_t superHandle = 0;
  uint32_t elementHandle = 0;  // object arrays: the component class
  std::vector<uint64_t> interfaces;  // handles
  std::vector<std::string> staticNames, staticSignatures;
  std::vector<jint> staticTypes;  // basic type per static field
  std::vector<JVMPI_Field> statics;  // points into the strings above
};

struct ClassMethods {
  std::vector<std::string> names, signatures;
  std::vector<JVMPI_Method> methods;  // points into the strings above
};

class ClassRegistry {
 public:
  ClassRegistry() = default;
  void setEnv(jvmtiEnv* tagEnv, jvmtiEnv* infoEnv) {
    tagEnv_ = tagEnv;
    infoEnv_ = infoEnv;
  }

  // The handle of `klass`, assigning one when the class has none. 0 on failure.
  uint32_t handleOf(jclass klass);
  // A new local reference to the class behind `handle`, or null (not a handle,
  // or the class is gone). Needs a thread attached to the VM.
  jclass classOf(JNIEnv* jni, uint32_t handle);

  // Cached data, built on first use. Null when the class is gone or not prepared
  // yet (nothing is cached then). `klass` may be null: it is then found by handle.
  std::shared_ptr<const ClassShape> shape(JNIEnv* jni, uint32_t handle, jclass klass = nullptr);
  std::shared_ptr<const ClassMethods> methods(JNIEnv* jni, uint32_t handle, IdHandleTable& methodHandles,
                                              LineTableCache& lines, jclass klass = nullptr);
  // Cached shape only (no VM call); null when not built.
  std::shared_ptr<const ClassShape> cachedShape(uint32_t handle);

  // Number of handles handed out so far (indexes below it are valid).
  uint32_t count() const { return next_.load(std::memory_order_acquire); }

  // From the tagging environment's ObjectFree callback: may run where no lock may
  // be taken, so it only records the tag; the data is dropped on the next access.
  void onClassFreed(jlong tag);
  bool isFreed(uint32_t handle);

  // Set once at VMInit: Class.getComponentType, for array classes.
  void setComponentTypeMethod(jmethodID m) { componentType_ = m; }

 private:
  struct Entry {
    std::shared_ptr<const ClassShape> shape;
    std::shared_ptr<const ClassMethods> methods;
    bool freed = false;
  };
  struct FreedNode {
    jlong tag;
    FreedNode* next;
  };
  void drainFreedLocked();
  std::shared_ptr<ClassShape> buildShape(JNIEnv* jni, jclass klass, uint32_t handle);

  jvmtiEnv* tagEnv_ = nullptr;
  jvmtiEnv* infoEnv_ = nullptr;
  jmethodID componentType_ = nullptr;
  std::mutex tagMutex_;  // serialises handle assignment (held across GetTag/SetTag)
  std::mutex mutex_;     // guards entries_; never held across a VM call
  std::vector<Entry> entries_;
  std::atomic<uint32_t> next_{0};
  std::atomic<FreedNode*> freed_{nullptr};
};

}  // namespace orvplatform

#endif  // ORV_PLATFORM_CLASS_REGISTRY_H
