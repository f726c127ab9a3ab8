// The class-load hook's two routes over one hook event; see class_load_hook.h.
#include "instrument/class_load_hook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "instrument/class_file_reader.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"
#include "platform/jvmpi_global.h"

namespace orv {

namespace {

const char kBootstrapClass[] = "com/orvela/bcm/bootstrap/BcmBootstrap";
const char kCallbackMethod[] = "instrumentClassFromJVMPI";
const char kCallbackSignature[] = "([BLjava/lang/String;)[B";
const char kDefaultBootClass[] = "com.vor.vurivu.vuzeruzev.instr.controller.BootIC";
// The configured boot class ("RUVI.bootclassname", '/' separators), set at load.
char gConfiguredBootClass[256] = "";

// The instrumenter, found at JVM-initialisation-done. The method id is published
// before the class, and read after it.
std::atomic<jclass> bcmBootstrapCls{nullptr};
std::atomic<jmethodID> instrumentJNIMeth{nullptr};

std::atomic<bool> instrumentationActive{false};
std::atomic<bool> instrumentedClassLoader{false};
std::atomic<bool> instrumentedProxy{false};
std::atomic<bool> hookTurnedOff{false};

// The configuration entries' `instrumented` marks are read and set by the
// rewrite; concurrent loads of candidate classes take turns.
std::mutex gWrapperRouteLock;

// The callback under way on this thread, if any.
thread_local bool tBcmBootstrapInProgress = false;
thread_local const char* tClassBeingInstrumented = nullptr;
thread_local bool tAbortInstrumentation = false;

std::atomic<HookInstrumenterForTest> testInstrumenter{nullptr};

// Equality of two class names with '.' and '/' taken as the same character.
bool sameClassName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    const char ca = *a == '/' ? '.' : *a;
    const char cb = *b == '/' ? '.' : *b;
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// A pending Java exception is printed and cleared; true when there was one.
bool clearedException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  handleJavaException(env);
  return true;
}

// Hands the class to BcmBootstrap.instrumentClassFromJVMPI. Returns a malloc'd
// copy of the array it answered (length in *newLength), or null: no instrumenter,
// a null answer, a Java exception, or a result dropped because the same class was
// hooked again on this thread during the call.
unsigned char* callInstrumenter(JNIEnv* env, const unsigned char* data, int length, const char* dottedName,
                                int* newLength) {
  jclass cls = bcmBootstrapCls.load(std::memory_order_acquire);
  jmethodID method = instrumentJNIMeth.load(std::memory_order_acquire);
  if (env == nullptr || cls == nullptr || method == nullptr) return nullptr;
  // An exception already pending belongs to the code that loads the class; JNI
  // calls are not allowed over it, and it is not ours to clear.
  if (env->ExceptionCheck()) return nullptr;
  if (env->PushLocalFrame(4) != 0) {
    clearedException(env);
    return nullptr;
  }
  unsigned char* copy = nullptr;
  jbyteArray bytes = env->NewByteArray(length);
  if (!clearedException(env) && bytes != nullptr) {
    env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(data));
    jstring name = clearedException(env) ? nullptr : env->NewStringUTF(dottedName);
    if (!clearedException(env) && name != nullptr) {
      jobject result = env->CallStaticObjectMethod(cls, method, bytes, name);
      if (!clearedException(env) && result != nullptr && !tAbortInstrumentation) {
        auto* array = static_cast<jbyteArray>(result);
        const jsize n = env->GetArrayLength(array);
        if (!clearedException(env) && n > 0) {
          copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(n)));
          if (copy == nullptr) {
            ProbeLog::_logError("malloc failed");
          } else {
            env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte*>(copy));
            if (clearedException(env)) {
              free(copy);
              copy = nullptr;
            } else {
              *newLength = static_cast<int>(n);
            }
          }
        }
      }
    }
  }
  env->PopLocalFrame(nullptr);
  return copy;
}

// The callback route for one class; a malloc'd replacement or null.
unsigned char* runCallbackRoute(JNIEnv* env, const ClassFileView& view, const char* dottedName, int* newLength) {
  if (tBcmBootstrapInProgress) {
    if (tClassBeingInstrumented != nullptr && strcmp(dottedName, tClassBeingInstrumented) == 0) {
      tAbortInstrumentation = true;
    }
    return nullptr;
  }
  HookInstrumenterForTest seam = testInstrumenter.load(std::memory_order_acquire);
  if (seam == nullptr && bcmBootstrapCls.load(std::memory_order_acquire) == nullptr) return nullptr;

  // The exclusion test works on the internal (slash) form of the name.
  char* internalName = static_cast<char*>(malloc(view.thisNameLength + 1u));
  if (internalName == nullptr) {
    ProbeLog::_logError("malloc failed");
    return nullptr;
  }
  memcpy(internalName, view.thisName, view.thisNameLength);
  internalName[view.thisNameLength] = '\0';
  const bool excluded = classIsExcluded(internalName);
  free(internalName);
  if (excluded) return nullptr;

  tBcmBootstrapInProgress = true;
  tClassBeingInstrumented = dottedName;
  tAbortInstrumentation = false;
  unsigned char* replacement = nullptr;
  if (seam != nullptr) {
    replacement = seam(env, view.data, static_cast<int>(view.length), dottedName, newLength);
  } else {
    replacement = callInstrumenter(env, view.data, static_cast<int>(view.length), dottedName, newLength);
  }
  if (tAbortInstrumentation) {
    free(replacement);
    replacement = nullptr;
    tAbortInstrumentation = false;
  }
  tClassBeingInstrumented = nullptr;
  tBcmBootstrapInProgress = false;
  if (replacement != nullptr && *newLength <= 0) {
    free(replacement);
    replacement = nullptr;
  }
  return replacement;
}

void turnOffHook() {
  if (hookTurnedOff.exchange(true)) return;
  probeLogf(ProbeLog::kInfo, "InstrumentJNI: turning off JVMPI ClassLoadHook");
  JVMPI_Interface* pi = currentJvmpi();
  if (pi != nullptr) pi->DisableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, nullptr);
}

// The wrapper route over the current class data. `current`/`currentLength` is the
// callback's replacement (malloc'd) or null for the JVM's bytes in `view`; on a
// rewrite it is replaced by the rewritten class.
void runWrapperRoute(const ClassFileView& view, unsigned char** current, int* currentLength) {
  if (!gInjectorConfig.instrumentDefineClass) return;
  if (instrumentedClassLoader.load(std::memory_order_acquire) && instrumentedProxy.load(std::memory_order_acquire)) {
    return;
  }
  // A replacement from the callback is what would be defined, so it is what gets
  // rewritten: its structure is read again, and a replacement that does not parse
  // or has a version the rewrite cannot serve is left as the callback made it.
  ClassFileView reparsed;
  memset(&reparsed, 0, sizeof reparsed);
  const ClassFileView* target = &view;
  if (*current != nullptr) {
    if (parseClassFile(*current, static_cast<size_t>(*currentLength), &reparsed) != ClassParseStatus::Ok) {
      releaseClassFileView(&reparsed);
      ProbeLog::_logWarn("Instrumented class does not parse; define methods not wrapped");
      return;
    }
    if (!isSupportedClassVersion(reparsed.majorVersion, reparsed.minorVersion)) {
      releaseClassFileView(&reparsed);
      return;
    }
    target = &reparsed;
  }

  DefineRewriteResult r = {nullptr, false, false};
  {
    std::lock_guard<std::mutex> hold(gWrapperRouteLock);
    r = rewriteDefineMethods(target, !instrumentedClassLoader.load(std::memory_order_acquire),
                             !instrumentedProxy.load(std::memory_order_acquire));
  }
  releaseClassFileView(&reparsed);
  if (r.wrappedClassLoader) instrumentedClassLoader.store(true, std::memory_order_release);
  if (r.wrappedProxy) instrumentedProxy.store(true, std::memory_order_release);
  if (r.newClass != nullptr) {
    free(*current);
    *current = r.newClass->classData;
    *currentLength = r.newClass->classDataLen;
    r.newClass->classData = nullptr;
    freeClassData(r.newClass);
  }
  if ((r.wrappedClassLoader || r.wrappedProxy) && instrumentedClassLoader.load() && instrumentedProxy.load()) {
    turnOffHook();
  }
}

}  // namespace

void setBootClassName(const char* name) {
  snprintf(gConfiguredBootClass, sizeof gConfiguredBootClass, "%s", name != nullptr ? name : "");
}

bool isBootClassName(const char* name) {
  if (name == nullptr) return false;
  if (sameClassName(name, "com.vor.ws.bootstrap.WSLauncher") || sameClassName(name, "weblogic.Server")) return true;
  const char* configured = gConfiguredBootClass;
  if (configured == nullptr || configured[0] == '\0') configured = kDefaultBootClass;
  return sameClassName(name, configured);
}

bool isInstrumentationActive() { return instrumentationActive.load(std::memory_order_acquire); }
bool isClassLoaderInstrumented() { return instrumentedClassLoader.load(std::memory_order_acquire); }
bool isProxyInstrumented() { return instrumentedProxy.load(std::memory_order_acquire); }
bool isInstrumenterAvailable() { return bcmBootstrapCls.load(std::memory_order_acquire) != nullptr; }

void notifyJVMInitDone(JVMPI_Event* event) {
  JNIEnv* env = event != nullptr ? event->env_id : nullptr;
  if (env == nullptr || bcmBootstrapCls.load(std::memory_order_acquire) != nullptr) return;
  if (env->ExceptionCheck()) return;
  jclass local = env->FindClass(kBootstrapClass);
  if (local == nullptr) {
    env->ExceptionClear();
    ProbeLog::_logInfo("BcmBootstrap not found: classes are not handed to the instrumenter by the hook");
    return;
  }
  jmethodID method = env->GetStaticMethodID(local, kCallbackMethod, kCallbackSignature);
  if (method == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(local);
    ProbeLog::_logInfo("BcmBootstrap.instrumentClassFromJVMPI not found: classes are not handed to the "
                       "instrumenter by the hook");
    return;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    env->ExceptionClear();
    return;
  }
  instrumentJNIMeth.store(method, std::memory_order_release);
  jclass expected = nullptr;
  if (!bcmBootstrapCls.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(global);
  }
}

void notifyClassLoadHookEvent(JVMPI_Event* event) {
  if (event == nullptr) return;
  auto& hook = event->u.class_load_hook;
  unsigned char* const jvmData = hook.class_data;
  const jint jvmLength = hook.class_data_len;
  hook.new_class_data = jvmData;
  hook.new_class_data_len = jvmLength;
  if (jvmData == nullptr || jvmLength <= 0) return;

  ClassFileView view;
  char* dottedName = nullptr;
  if (inspectHookClass(jvmData, static_cast<size_t>(jvmLength), &view, &dottedName) != HookClassStatus::Supported) {
    return;
  }

  if (!instrumentationActive.load(std::memory_order_acquire) && isBootClassName(dottedName)) {
    instrumentationActive.store(true, std::memory_order_release);
  }

  unsigned char* current = nullptr;  // malloc'd; null: the JVM's bytes
  int currentLength = 0;
  if (instrumentationActive.load(std::memory_order_acquire) &&
      !instrumentedClassLoader.load(std::memory_order_acquire)) {
    current = runCallbackRoute(event->env_id, view, dottedName, &currentLength);
  }
  runWrapperRoute(view, &current, &currentLength);
  releaseClassFileView(&view);
  free(dottedName);

  if (current == nullptr) return;
  void* out = hook.malloc_f != nullptr ? hook.malloc_f(static_cast<unsigned int>(currentLength)) : nullptr;
  if (out == nullptr) {
    ProbeLog::_logError("malloc_f failed");
  } else {
    memcpy(out, current, static_cast<size_t>(currentLength));
    hook.new_class_data = static_cast<unsigned char*>(out);
    hook.new_class_data_len = currentLength;
  }
  free(current);
}

void setHookInstrumenterForTest(HookInstrumenterForTest fn) { testInstrumenter.store(fn, std::memory_order_release); }

void resetClassLoadHookForTest(JNIEnv* env) {
  jclass cls = bcmBootstrapCls.exchange(nullptr);
  if (cls != nullptr && env != nullptr) env->DeleteGlobalRef(cls);
  instrumentJNIMeth.store(nullptr);
  instrumentationActive.store(false);
  instrumentedClassLoader.store(false);
  instrumentedProxy.store(false);
  hookTurnedOff.store(false);
  clearInstrumentedMarks();
}

}  // namespace orv
