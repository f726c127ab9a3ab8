// Requested level-2 heap dumps, built from JVMTI heap walks.
//
// 1. Every loaded class gets its handle (its tag in the layer's tagging
//    environment) and its cached shape.
// 2. A roots-only pass (FollowReferences that never follows a reference) writes
//    the root records; root objects that are not classes get a temporary tag that
//    carries their dump id into step 3.
// 3. IterateThroughHeap visits every live object once: instances, object arrays,
//    primitive arrays (with their contents). Temporary tags are cleared on the way.
// 4. Class records are written from the cached shapes.
// The dump (objects, classes, roots) is delivered on the requesting thread; class
// handles in it can be requested (CLASS_LOAD) while it is delivered.
//
// Heap-walk callbacks run while the VM is stopped: they take no lock and make no
// VM call, they only append to the dump buffers.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/heap_dump_writer.h"
#include "platform/jvmti_jvmpi.h"
#include "platform/platform_log.h"

namespace orvplatform {

namespace {

// Ids of non-class objects in a dump: 2^32 + ordinal (never a class handle).
constexpr uint64_t kDumpIdBase = uint64_t{1} << 32;
// Temporary tags of root objects between steps 2 and 3: 2^40 + ordinal.
constexpr jlong kTempTagBase = jlong{1} << 40;

struct DumpContext {
  HeapDumpWriter roots;
  HeapDumpWriter objects;
  // Per class index (handle order), for the classes known before the walk.
  std::vector<uint8_t> kinds;
  std::vector<uint32_t> elementClass;
  std::vector<uint32_t> instanceSize;
  uint32_t classClassHandle = 0;
  uint64_t nextOrdinal = 0;
  // Set by the iteration callback for an array object, consumed by the primitive
  // array callback that follows it for the same object.
  bool lastWasArray = false;
  bool provisional = false;  // an object-array record written for an unknown class
  size_t provisionalMark = 0;
  uint64_t lastId = 0;
  bool failed = false;
};

ClassKind kindOf(const DumpContext& c, jlong classTag) {
  if (!isClassHandle(static_cast<uint64_t>(classTag))) return ClassKind::kUnknown;
  uint32_t idx = classIndexFromHandle(static_cast<uint32_t>(classTag));
  return idx < c.kinds.size() ? static_cast<ClassKind>(c.kinds[idx]) : ClassKind::kUnknown;
}

uint64_t takeId(DumpContext& c, jlong* tagPtr) {
  jlong tag = *tagPtr;
  if (tag >= kTempTagBase) {
    *tagPtr = 0;
    return kDumpIdBase + static_cast<uint64_t>(tag - kTempTagBase);
  }
  if (isClassHandle(static_cast<uint64_t>(tag))) return static_cast<uint64_t>(tag);
  return kDumpIdBase + c.nextOrdinal++;
}

jint JNICALL rootCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong, jlong, jlong,
                          jlong* tagPtr, jlong*, jint, void* user) {
  DumpContext& c = *static_cast<DumpContext*>(user);
  if (c.failed) return JVMTI_VISIT_ABORT;
  int tag;
  switch (kind) {
    case JVMTI_HEAP_REFERENCE_JNI_GLOBAL: tag = JVMPI_GC_ROOT_JNI_GLOBAL; break;
    case JVMTI_HEAP_REFERENCE_SYSTEM_CLASS: tag = JVMPI_GC_ROOT_STICKY_CLASS; break;
    case JVMTI_HEAP_REFERENCE_MONITOR: tag = JVMPI_GC_ROOT_MONITOR_USED; break;
    case JVMTI_HEAP_REFERENCE_STACK_LOCAL: tag = JVMPI_GC_ROOT_JAVA_FRAME; break;
    case JVMTI_HEAP_REFERENCE_JNI_LOCAL: tag = JVMPI_GC_ROOT_JNI_LOCAL; break;
    case JVMTI_HEAP_REFERENCE_THREAD: tag = JVMPI_GC_ROOT_THREAD_BLOCK; break;
    case JVMTI_HEAP_REFERENCE_OTHER: tag = JVMPI_GC_ROOT_UNKNOWN; break;
    default: return 0;  // not a root: never followed anyway
  }
  if (*tagPtr == 0) *tagPtr = kTempTagBase + static_cast<jlong>(c.nextOrdinal++);
  jlong t = *tagPtr;
  uint64_t id = t >= kTempTagBase ? kDumpIdBase + static_cast<uint64_t>(t - kTempTagBase) : static_cast<uint64_t>(t);
  switch (tag) {
    case JVMPI_GC_ROOT_JNI_GLOBAL: c.roots.rootWithRef(tag, id, 0); break;
    case JVMPI_GC_ROOT_THREAD_BLOCK: c.roots.rootWithRef(tag, id, 0); break;
    case JVMPI_GC_ROOT_JAVA_FRAME:
      c.roots.rootWithDepth(tag, id, 0, static_cast<uint32_t>(info != nullptr ? info->stack_local.depth : 0));
      break;
    case JVMPI_GC_ROOT_JNI_LOCAL:
      c.roots.rootWithDepth(tag, id, 0, static_cast<uint32_t>(info != nullptr ? info->jni_local.depth : 0));
      break;
    default: c.roots.root(tag, id); break;
  }
  if (!c.roots.ok()) c.failed = true;
  return 0;  // do not visit what the root refers to
}

jint JNICALL objectCallback(jlong classTag, jlong size, jlong* tagPtr, jint length, void* user) {
  DumpContext& c = *static_cast<DumpContext*>(user);
  if (c.failed) return JVMTI_VISIT_ABORT;
  c.lastWasArray = false;
  c.provisional = false;
  ClassKind kind = kindOf(c, classTag);
  if (kind == ClassKind::kClassClass && isClassHandle(static_cast<uint64_t>(*tagPtr))) {
    uint32_t idx = classIndexFromHandle(static_cast<uint32_t>(*tagPtr));
    if (idx < c.kinds.size() && c.kinds[idx] != static_cast<uint8_t>(ClassKind::kUnknown)) {
      return 0;  // a class: written as a class record
    }
  }
  uint64_t id = takeId(c, tagPtr);
  uint64_t classId = isClassHandle(static_cast<uint64_t>(classTag)) ? static_cast<uint64_t>(classTag) : 0;
  if (length >= 0) {
    c.lastWasArray = true;
    c.lastId = id;
    if (kind == ClassKind::kPrimitiveArray) return 0;  // written by primitiveCallback
    uint32_t elem = 0;
    if (kind == ClassKind::kObjectArray) {
      elem = c.elementClass[classIndexFromHandle(static_cast<uint32_t>(classTag))];
    } else {
      c.provisional = true;  // class unknown: replaced if primitive elements follow
      c.provisionalMark = c.objects.size();
    }
    c.objects.objectArrayDump(id, static_cast<uint32_t>(length), elem);
  } else {
    uint32_t n = size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    c.objects.instanceDump(id, classId, n);
    if (isClassHandle(classId)) {
      uint32_t idx = classIndexFromHandle(static_cast<uint32_t>(classId));
      if (idx < c.instanceSize.size()) c.instanceSize[idx] = n;
    }
  }
  if (!c.objects.ok()) {
    c.failed = true;
    return JVMTI_VISIT_ABORT;
  }
  return 0;
}

jint JNICALL primitiveCallback(jlong, jlong, jlong*, jint count, jvmtiPrimitiveType type, const void* elements,
                               void* user) {
  DumpContext& c = *static_cast<DumpContext*>(user);
  if (c.failed) return JVMTI_VISIT_ABORT;
  if (!c.lastWasArray) return 0;
  c.lastWasArray = false;
  if (c.provisional) c.objects.truncate(c.provisionalMark);
  c.provisional = false;
  jint t = HeapDumpWriter::typeOfJvmtiPrimitive(static_cast<int>(type));
  if (t != 0) c.objects.primitiveArrayDump(c.lastId, static_cast<uint32_t>(count), t, elements);
  if (!c.objects.ok()) {
    c.failed = true;
    return JVMTI_VISIT_ABORT;
  }
  return 0;
}

jint JNICALL clearTempTagCallback(jlong, jlong, jlong* tagPtr, jint, void*) {
  if (*tagPtr >= kTempTagBase) *tagPtr = 0;
  return 0;
}

// Step 1: handles and shapes of all loaded classes.
void collectClasses(JNIEnv* jni, std::vector<std::shared_ptr<const ClassShape>>& shapes) {
  Layer& L = layer();
  if (jni->PushLocalFrame(64) != JNI_OK) {
    jni->ExceptionClear();
    return;
  }
  jint n = 0;
  jclass* classes = nullptr;
  if (L.jvmti->GetLoadedClasses(&n, &classes) == JVMTI_ERROR_NONE) {
    // The class references now live in this frame: declare them (-Xcheck:jni).
    if (jni->EnsureLocalCapacity(n + 64) != JNI_OK) jni->ExceptionClear();
    for (jint i = 0; i < n; ++i) {
      uint32_t h = L.classes.handleOf(classes[i]);
      if (h != 0) {
        std::shared_ptr<const ClassShape> s = L.classes.shape(jni, h, classes[i]);
        if (s) shapes.push_back(s);
      }
      jni->DeleteLocalRef(classes[i]);
    }
    L.jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  }
  jni->PopLocalFrame(nullptr);
}

}  // namespace

jint requestHeapDump(jint level) {
  Layer& L = layer();
  if (level != JVMPI_DUMP_LEVEL_2) {
    platformLog(kPlWarn, "heap dump level %d is not supported (only level 2)", static_cast<int>(level));
    return JVMPI_NOT_AVAILABLE;
  }
  JNIEnv* jni = currentJni();
  if (jni == nullptr || L.tagJvmti == nullptr) {
    platformLog(kPlWarn, "heap dump requested from a thread outside the VM");
    return JVMPI_FAIL;
  }
  // A consumer that asks for another dump while one is delivered to it would
  // wait for itself.
  static thread_local bool tInDump = false;
  if (tInDump) {
    platformLog(kPlWarn, "heap dump requested while a heap dump is delivered on the same thread: refused");
    return JVMPI_FAIL;
  }
  std::lock_guard<std::mutex> one(L.dumpMutex);
  struct InDump {
    InDump() { tInDump = true; }
    ~InDump() { tInDump = false; }
  } inDump;

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
  };
  Clock::time_point t0 = Clock::now();
  std::vector<std::shared_ptr<const ClassShape>> shapes;
  collectClasses(jni, shapes);
  Clock::time_point t1 = Clock::now();
  DumpContext c;
  uint32_t count = L.classes.count();
  c.kinds.assign(count, 0);
  c.elementClass.assign(count, 0);
  c.instanceSize.assign(count, 0);
  for (const auto& s : shapes) {
    uint32_t idx = classIndexFromHandle(s->handle);
    if (idx >= count) continue;
    c.kinds[idx] = static_cast<uint8_t>(s->kind);
    c.elementClass[idx] = s->elementHandle;
  }

  jvmtiHeapCallbacks rootCbs;
  std::memset(&rootCbs, 0, sizeof rootCbs);
  rootCbs.heap_reference_callback = rootCallback;
  jvmtiError err = L.tagJvmti->FollowReferences(0, nullptr, nullptr, &rootCbs, &c);
  bool tempTags = true;
  Clock::time_point t2 = Clock::now();
  if (err == JVMTI_ERROR_NONE && !c.failed) {
    jvmtiHeapCallbacks cbs;
    std::memset(&cbs, 0, sizeof cbs);
    cbs.heap_iteration_callback = objectCallback;
    cbs.array_primitive_value_callback = primitiveCallback;
    err = L.tagJvmti->IterateThroughHeap(0, nullptr, &cbs, &c);
    tempTags = err != JVMTI_ERROR_NONE || c.failed;
  }
  Clock::time_point t3 = Clock::now();
  if (tempTags) {
    jvmtiHeapCallbacks clear;
    std::memset(&clear, 0, sizeof clear);
    clear.heap_iteration_callback = clearTempTagCallback;
    L.tagJvmti->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &clear, nullptr);
  }
  if (err != JVMTI_ERROR_NONE || c.failed) {
    platformLog(kPlError, "heap dump failed (%s, JVMTI error %d)", c.failed ? "out of memory" : "heap walk",
                static_cast<int>(err));
    return JVMPI_FAIL;
  }

  // The objects' buffer is by far the largest: the class and root records are
  // appended to it rather than copying it (the order of records carries no meaning).
  HeapDumpWriter& dump = c.objects;
  for (const auto& s : shapes) {
    uint32_t idx = classIndexFromHandle(s->handle);
    dump.classDump(s->handle, s->superHandle, idx < count ? c.instanceSize[idx] : 0, s->interfaces.data(),
                   s->interfaces.size(), s->staticTypes.data(), s->staticTypes.size());
  }
  dump.append(c.roots);
  c.roots.reset();
  if (!dump.ok()) {
    platformLog(kPlError, "heap dump failed: out of memory assembling the dump");
    return JVMPI_FAIL;
  }
  size_t len = 0;
  char* buf = dump.release(&len);
  platformLog(kPlDebug, "heap dump: %zu bytes, %zu classes; classes %ld ms, roots %ld ms, walk %ld ms, records %ld ms",
              len, shapes.size(), ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, Clock::now()));
  static char empty[1];
  JVMPI_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.event_type = JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT;
  ev.env_id = jni;
  ev.u.heap_dump.dump_level = JVMPI_DUMP_LEVEL_2;
  ev.u.heap_dump.begin = buf != nullptr ? buf : empty;
  ev.u.heap_dump.end = buf != nullptr ? buf + len : empty;
  bool delivered = notifyEvent(&ev);
  std::free(buf);
  return delivered ? JVMPI_SUCCESS : JVMPI_FAIL;
}

}  // namespace orvplatform
