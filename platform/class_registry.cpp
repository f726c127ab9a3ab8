/*
 * Gives each class a small handle stored as its JVMTI tag and caches per-class shape and method
 * data under that handle. handleOf assigns handles under tagMutex_ and grows entries_, and classOf
 * finds a class again by searching the tagged objects. shape and methods check the cache under
 * mutex_, build the data with VM calls made outside it, then store the result unless another
 * thread stored first. Class-free notices arrive on a lock-free list that each locked access
 * drains first, marking entries freed and dropping their data.
 */
#include "platform/class_registry.h"

#include "platform/heap_dump_writer.h"
#include "platform/id_handles.h"
#include "platform/line_tables.h"
#include "platform/platform_log.h"

namespace orvplatform {

namespace {
constexpr jint kAccStatic = 0x0008;

void dealloc(jvmtiEnv* env, void* p) {
  if (p != nullptr) env->Deallocate(static_cast<unsigned char*>(p));
}

bool isPrepared(jvmtiEnv* env, jclass klass) {
  jint status = 0;
  if (env->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE) return false;
  return (status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) != 0;
}
}  // namespace

uint32_t ClassRegistry::handleOf(jclass klass) {
  if (klass == nullptr || tagEnv_ == nullptr) return 0;
  jlong tag = 0;
  if (tagEnv_->GetTag(klass, &tag) != JVMTI_ERROR_NONE) return 0;
  // The fast path takes no lock: a tag that already is a class handle is returned as is, and any
  // other tag, 0 included, leads to assignment.
  if (isClassHandle(static_cast<uint64_t>(tag))) return static_cast<uint32_t>(tag);
  // Handle assignment is serialised so that two threads meeting the same new
  // class agree on one handle. Nothing that holds this lock waits for another
  // thread of the layer, and heap-walk callbacks never take it.
  std::lock_guard<std::mutex> g(tagMutex_);
  // The tag is read again under the lock because another thread may have tagged the class between
  // the first read and here.
  if (tagEnv_->GetTag(klass, &tag) != JVMTI_ERROR_NONE) return 0;
  if (isClassHandle(static_cast<uint64_t>(tag))) return static_cast<uint32_t>(tag);
  uint32_t n = next_.load(std::memory_order_relaxed);
  if (n >= kClassHandleLimit) return 0;
  uint32_t h = classHandleFromIndex(n);
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The entry is appended before the tag is set and before next_ is raised, so every index below
    // count() already has an entry when another thread sees the handle.
    entries_.emplace_back();
  }
  // When SetTag fails, the index is still consumed and marked freed, so classOf and the caches
  // refuse it.
  if (tagEnv_->SetTag(klass, static_cast<jlong>(h)) != JVMTI_ERROR_NONE) {
    std::lock_guard<std::mutex> l(mutex_);
    entries_.back().freed = true;  // the handle is burnt, never handed out
    next_.store(n + 1, std::memory_order_release);
    return 0;
  }
  next_.store(n + 1, std::memory_order_release);
  return h;
}

jclass ClassRegistry::classOf(JNIEnv* jni, uint32_t handle) {
  // Handles at or beyond count(), and freed ones, are refused before the heap search.
  if (jni == nullptr || !isClassHandle(handle) || classIndexFromHandle(handle) >= count()) return nullptr;
  if (isFreed(handle)) return nullptr;
  jlong tag = static_cast<jlong>(handle);
  jint n = 0;
  jobject* objs = nullptr;
  if (tagEnv_->GetObjectsWithTags(1, &tag, &n, &objs, nullptr) != JVMTI_ERROR_NONE) return nullptr;
  jclass result = nullptr;
  // Only the first tagged object is returned, as a local reference the caller must delete; any
  // further matches have their references deleted here.
  for (jint i = 0; i < n; ++i) {
    if (result == nullptr) {
      result = static_cast<jclass>(objs[i]);
    } else {
      jni->DeleteLocalRef(objs[i]);
    }
  }
  dealloc(tagEnv_, objs);
  return result;
}

void ClassRegistry::onClassFreed(jlong tag) {
  if (!isClassHandle(static_cast<uint64_t>(tag))) return;
  // A lock-free push that only allocates and swaps a pointer; if the allocation fails, nothing is
  // recorded.
  FreedNode* node = new (std::nothrow) FreedNode{tag, nullptr};
  if (node == nullptr) return;
  FreedNode* head = freed_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!freed_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

void ClassRegistry::drainFreedLocked() {
  // Must run with mutex_ held. The exchange takes the whole pending list at once, so pushes racing
  // with it land in the next drain. Tags whose index lies beyond entries_ are skipped.
  FreedNode* node = freed_.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    uint32_t idx = classIndexFromHandle(static_cast<uint32_t>(node->tag));
    if (idx < entries_.size()) {
      entries_[idx].freed = true;
      entries_[idx].shape.reset();
      entries_[idx].methods.reset();
    }
    FreedNode* next = node->next;
    delete node;
    node = next;
  }
}

bool ClassRegistry::isFreed(uint32_t handle) {
  std::lock_guard<std::mutex> l(mutex_);
  drainFreedLocked();
  uint32_t idx = classIndexFromHandle(handle);
  // An index with no entry counts as freed.
  return idx >= entries_.size() || entries_[idx].freed;
}

std::shared_ptr<const ClassShape> ClassRegistry::cachedShape(uint32_t handle) {
  if (!isClassHandle(handle)) return nullptr;
  std::lock_guard<std::mutex> l(mutex_);
  drainFreedLocked();
  uint32_t idx = classIndexFromHandle(handle);
  return idx < entries_.size() ? entries_[idx].shape : nullptr;
}

std::shared_ptr<ClassShape> ClassRegistry::buildShape(JNIEnv* jni, jclass klass, uint32_t handle) {
  jvmtiEnv* env = infoEnv_;
  // An unprepared class yields null, and shape() then caches nothing, so a later call tries again.
  if (!isPrepared(env, klass)) return nullptr;
  auto s = std::make_shared<ClassShape>();
  s->handle = handle;
  char* sig = nullptr;
  if (env->GetClassSignature(klass, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) return nullptr;
  std::string signature(sig);
  dealloc(env, sig);
  // "Ljava/lang/String;" becomes "java/lang/String", while array signatures such as "[I" are kept
  // whole.
  if (signature.size() >= 2 && signature[0] == 'L' && signature.back() == ';') {
    s->name = signature.substr(1, signature.size() - 2);
  } else {
    s->name = signature;
  }
  char* src = nullptr;
  if (env->GetSourceFileName(klass, &src) == JVMTI_ERROR_NONE && src != nullptr) s->source = src;
  dealloc(env, src);

  if (signature[0] == '[') {
    // "[Ljava/lang/String;" and "[[I" are object arrays, while "[I" is a primitive array. The
    // component class is asked through Class.getComponentType, and any exception it throws is
    // cleared.
    bool objects = signature.size() > 1 && (signature[1] == 'L' || signature[1] == '[');
    s->kind = objects ? ClassKind::kObjectArray : ClassKind::kPrimitiveArray;
    if (objects && componentType_ != nullptr && jni != nullptr) {
      jobject comp = jni->CallObjectMethod(klass, componentType_);
      if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
      } else if (comp != nullptr) {
        s->elementHandle = handleOf(static_cast<jclass>(comp));
        jni->DeleteLocalRef(comp);
      }
    }
  } else if (s->name == "java/lang/Class") {
    s->kind = ClassKind::kClassClass;
  } else {
    s->kind = ClassKind::kInstance;
  }

  jclass super = jni != nullptr ? jni->GetSuperclass(klass) : nullptr;
  if (super != nullptr) {
    s->superHandle = handleOf(super);
    jni->DeleteLocalRef(super);
  }
  jint ni = 0;
  jclass* ifaces = nullptr;
  if (env->GetImplementedInterfaces(klass, &ni, &ifaces) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < ni; ++i) {
      s->interfaces.push_back(handleOf(ifaces[i]));
      if (jni != nullptr) jni->DeleteLocalRef(ifaces[i]);
    }
    dealloc(env, ifaces);
  }
  jint nf = 0;
  jfieldID* fields = nullptr;
  if (env->GetClassFields(klass, &nf, &fields) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < nf; ++i) {
      jint mods = 0;
      // Only static fields are kept; a field whose modifiers cannot be read is skipped as well.
      if (env->GetFieldModifiers(klass, fields[i], &mods) != JVMTI_ERROR_NONE || (mods & kAccStatic) == 0) continue;
      char* fname = nullptr;
      char* fsig = nullptr;
      if (env->GetFieldName(klass, fields[i], &fname, &fsig, nullptr) == JVMTI_ERROR_NONE && fname && fsig) {
        s->staticNames.emplace_back(fname);
        s->staticSignatures.emplace_back(fsig);
        s->staticTypes.push_back(HeapDumpWriter::typeOfSignature(fsig[0]));
      }
      dealloc(env, fname);
      dealloc(env, fsig);
    }
    dealloc(env, fields);
  }
  // The JVMPI_Field pointers are taken only after every string has been added, since vector growth
  // can move the strings and leave earlier pointers dangling.
  s->statics.resize(s->staticNames.size());
  for (size_t i = 0; i < s->statics.size(); ++i) {
    s->statics[i].field_name = &s->staticNames[i][0];
    s->statics[i].field_signature = &s->staticSignatures[i][0];
  }
  return s;
}

std::shared_ptr<const ClassShape> ClassRegistry::shape(JNIEnv* jni, uint32_t handle, jclass klass) {
  if (!isClassHandle(handle)) return nullptr;
  {
    std::lock_guard<std::mutex> l(mutex_);
    drainFreedLocked();
    uint32_t idx = classIndexFromHandle(handle);
    if (idx >= entries_.size() || entries_[idx].freed) return nullptr;
    if (entries_[idx].shape) return entries_[idx].shape;
  }
  // The build runs without mutex_ because it calls into the VM. The class may be freed meanwhile,
  // which the second locked check catches; entries_ only grows, so the index stays valid.
  jclass k = klass != nullptr ? klass : classOf(jni, handle);
  if (k == nullptr) return nullptr;
  std::shared_ptr<ClassShape> built = buildShape(jni, k, handle);
  if (klass == nullptr && jni != nullptr) jni->DeleteLocalRef(k);
  if (!built) return nullptr;
  std::lock_guard<std::mutex> l(mutex_);
  drainFreedLocked();
  Entry& e = entries_[classIndexFromHandle(handle)];
  if (e.freed) return nullptr;
  // If another thread stored a shape first, that one is kept and returned, so all callers share
  // one object.
  if (!e.shape) e.shape = built;
  return e.shape;
}

std::shared_ptr<const ClassMethods> ClassRegistry::methods(JNIEnv* jni, uint32_t handle, IdHandleTable& methodHandles,
                                                           LineTableCache& lines, jclass klass) {
  if (!isClassHandle(handle)) return nullptr;
  {
    std::lock_guard<std::mutex> l(mutex_);
    drainFreedLocked();
    uint32_t idx = classIndexFromHandle(handle);
    if (idx >= entries_.size() || entries_[idx].freed) return nullptr;
    if (entries_[idx].methods) return entries_[idx].methods;
  }
  jclass k = klass != nullptr ? klass : classOf(jni, handle);
  if (k == nullptr) return nullptr;
  std::shared_ptr<ClassMethods> built;
  jint nm = 0;
  jmethodID* ms = nullptr;
  if (isPrepared(infoEnv_, k) && infoEnv_->GetClassMethods(k, &nm, &ms) == JVMTI_ERROR_NONE) {
    built = std::make_shared<ClassMethods>();
    std::vector<jmethodID> ids;
    for (jint i = 0; i < nm; ++i) {
      char* name = nullptr;
      char* sig = nullptr;
      // A method is kept only when both its name and its signature were read, which keeps names,
      // signatures and ids at the same index.
      if (infoEnv_->GetMethodName(ms[i], &name, &sig, nullptr) == JVMTI_ERROR_NONE && name && sig) {
        built->names.emplace_back(name);
        built->signatures.emplace_back(sig);
        ids.push_back(ms[i]);
      }
      dealloc(infoEnv_, name);
      dealloc(infoEnv_, sig);
    }
    dealloc(infoEnv_, ms);
    built->methods.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      JVMPI_Method& m = built->methods[i];
      m.method_name = &built->names[i][0];
      m.method_signature = &built->signatures[i][0];
      lineRange(lines.tableOf(infoEnv_, ids[i]), &m.start_lineno, &m.end_lineno);
      // method_id holds the interned handle from methodHandles cast to jmethodID, not the VM's own
      // method id.
      m.method_id = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(methodHandles.intern(reinterpret_cast<uintptr_t>(ids[i]))));
    }
  }
  if (klass == nullptr && jni != nullptr) jni->DeleteLocalRef(k);
  if (!built) return nullptr;
  std::lock_guard<std::mutex> l(mutex_);
  drainFreedLocked();
  Entry& e = entries_[classIndexFromHandle(handle)];
  if (e.freed) return nullptr;
  if (!e.methods) e.methods = built;
  return e.methods;
}

}  // namespace orvplatform
