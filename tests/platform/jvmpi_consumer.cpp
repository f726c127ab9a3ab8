// Test consumer of the profiler interface: a stand-in for the probe core. It
// defines JVM_OnLoad, so the platform layer linked into the same library hands it
// the proxy JavaVM; it installs its own NotifyEvent and writes one line per
// observation to the file named by the option "out=<path>". Natives of
// orvtest.platform.PlatformFixture let the fixture ask for stack traces, thread
// status, class data and heap dumps.
//
// Options (comma separated): out=<path>, methods (enable method entry/exit at load).
#include <jni.h>
#include <jvmti.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log_printf.h"
#include "base/orv_lock.h"
#include "platform/jvmpi.h"
#include "platform/jvmpi_global.h"
#include "tests/platform/dump_parser.h"
#include "orvtest_platform_HeapBench.h"
#include "orvtest_platform_PlatformFixture.h"

using namespace orv;

namespace {

JVMPI_Interface* gPi = nullptr;
jvmtiEnv* gJvmti = nullptr;  // through the proxy (forwarded to the real VM): suspends threads
FILE* gOut = nullptr;
std::mutex gMutex;  // output and the maps below

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(gMutex);
  if (gOut == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(gOut, fmt, ap);
  va_end(ap);
  std::fputc('\n', gOut);
  std::fflush(gOut);
}

struct KnownMethod {
  std::string cls, name, sig;
  jint start, end;
};
std::map<std::string, JNIEnv*> gThreadEnvs;   // thread name -> env (from THREAD_START)
std::map<std::string, JNIEnv*> gEndedEnvs;    // thread name -> env it had (from THREAD_END)
std::map<jmethodID, KnownMethod> gMethods;    // method handle -> data (from CLASS_LOAD)
std::map<uint64_t, std::string> gClassNames;  // class handle -> name
std::map<uint64_t, dumptest::ClassShapeInfo> gClassShapes;
bool gPrintClassLoads = true;  // off while a dump is parsed
int gHookCount = 0, gHookReplaced = 0;
long gMethodEntries = 0, gMethodExits = 0;
std::string gCountClass;  // class whose instances a dump counts
std::string gDumpResult;
bool gDumpSizeOnly = false;  // benchmark: take the dump's size, parse nothing
long gDumpSize = -1;

const char kOriginal[] = "ORIGINAL-GREETING";
const char kReplacement[] = "REPLACED-GREETING";

void onClassLoad(JVMPI_Event* ev) {
  auto& c = ev->u.class_load;
  uint64_t id = reinterpret_cast<uintptr_t>(c.class_id);
  bool print;
  {
    std::lock_guard<std::mutex> g(gMutex);
    gClassNames[id] = c.class_name;
    dumptest::ClassShapeInfo shape;
    shape.numInterfaces = c.num_interfaces;
    for (jint i = 0; i < c.num_static_fields; ++i) {
      char first = c.statics[i].field_signature[0];
      shape.staticTypes.push_back(first == 'L' || first == '[' ? JVMPI_CLASS
                                  : first == 'Z' ? JVMPI_BOOLEAN : first == 'C' ? JVMPI_CHAR
                                  : first == 'F' ? JVMPI_FLOAT : first == 'D' ? JVMPI_DOUBLE
                                  : first == 'B' ? JVMPI_BYTE : first == 'S' ? JVMPI_SHORT
                                  : first == 'I' ? JVMPI_INT : first == 'J' ? JVMPI_LONG : 0);
    }
    gClassShapes[id] = shape;
    for (jint i = 0; i < c.num_methods; ++i) {
      const JVMPI_Method& m = c.methods[i];
      gMethods[m.method_id] = {c.class_name, m.method_name, m.method_signature, m.start_lineno, m.end_lineno};
    }
    print = gPrintClassLoads;
  }
  if (!print) return;
  out("CLASS_LOAD type=%#x name=%s source=%s methods=%d statics=%d interfaces=%d id=%#lx env_ok=%d",
      static_cast<unsigned>(ev->event_type), c.class_name, c.source_name, c.num_methods, c.num_static_fields,
      c.num_interfaces, static_cast<unsigned long>(id), ev->env_id != nullptr);
  for (jint i = 0; i < c.num_methods; ++i) {
    const JVMPI_Method& m = c.methods[i];
    out("METHOD %s.%s%s lines=%d-%d id=%#lx", c.class_name, m.method_name, m.method_signature, m.start_lineno,
        m.end_lineno, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m.method_id)));
  }
  for (jint i = 0; i < c.num_static_fields; ++i) {
    out("STATIC %s.%s %s", c.class_name, c.statics[i].field_name, c.statics[i].field_signature);
  }
}

bool classShapeFor(uint64_t id, dumptest::ClassShapeInfo* shape) {
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gClassShapes.find(id);
    if (it != gClassShapes.end()) {
      *shape = it->second;
      return true;
    }
  }
  // Requested while the dump is being delivered, as the heap analysis does.
  if (gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(static_cast<uintptr_t>(id))) != JVMPI_SUCCESS) {
    return false;
  }
  std::lock_guard<std::mutex> g(gMutex);
  auto it = gClassShapes.find(id);
  if (it == gClassShapes.end()) return false;
  *shape = it->second;
  return true;
}

void onHeapDump(JVMPI_Event* ev) {
  if (gDumpSizeOnly) {
    gDumpSize = static_cast<long>(ev->u.heap_dump.end - ev->u.heap_dump.begin);
    return;
  }
  static bool nestedTried = false;
  if (!nestedTried) {
    nestedTried = true;
    out("NESTED_DUMP rc=%d", gPi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, nullptr));
  }
  gPrintClassLoads = false;
  dumptest::DumpSummary s;
  bool ok = dumptest::parseDump(ev->u.heap_dump.begin, ev->u.heap_dump.end, classShapeFor, &s);
  uint64_t wanted = 0, unnamed = 0;
  for (const auto& kv : s.instancesByClass) {
    dumptest::ClassShapeInfo shape;
    if (!classShapeFor(kv.first, &shape)) {
      unnamed += kv.second;
      continue;
    }
    std::lock_guard<std::mutex> g(gMutex);
    if (gClassNames[kv.first] == gCountClass) wanted += kv.second;
  }
  gPrintClassLoads = true;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "HEAPDUMP ok=%d level=%d bytes=%ld roots=%lu classes=%lu instances=%lu objarrays=%lu primarrays=%lu "
                "unnamed=%lu error=%s",
                ok, ev->u.heap_dump.dump_level, static_cast<long>(ev->u.heap_dump.end - ev->u.heap_dump.begin),
                static_cast<unsigned long>(s.roots), static_cast<unsigned long>(s.classes),
                static_cast<unsigned long>(s.instances), static_cast<unsigned long>(s.objectArrays),
                static_cast<unsigned long>(s.primitiveArrays), static_cast<unsigned long>(unnamed),
                s.error.empty() ? "none" : s.error.c_str());
  out("%s", buf);
  out("HEAPCOUNT %s %lu", gCountClass.c_str(), static_cast<unsigned long>(wanted));
  gDumpResult = std::to_string(wanted);
}

void onHook(JVMPI_Event* ev) {
  auto& h = ev->u.class_load_hook;
  {
    std::lock_guard<std::mutex> g(gMutex);
    ++gHookCount;
  }
  const unsigned char* d = h.class_data;
  size_t n = static_cast<size_t>(h.class_data_len);
  size_t k = sizeof kOriginal - 1;
  for (size_t i = 0; i + k <= n; ++i) {
    if (std::memcmp(d + i, kOriginal, k) == 0) {
      unsigned char* copy = static_cast<unsigned char*>(h.malloc_f(static_cast<unsigned>(n)));
      if (copy == nullptr) return;
      std::memcpy(copy, d, n);
      std::memcpy(copy + i, kReplacement, k);
      h.new_class_data = copy;
      h.new_class_data_len = h.class_data_len;
      {
        std::lock_guard<std::mutex> g(gMutex);
        ++gHookReplaced;
      }
      out("HOOK replaced len=%d", h.class_data_len);
      return;
    }
  }
}

void JNICALL notify(JVMPI_Event* ev) {
  jint type = ev->event_type;
  switch (type) {
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
      onHook(ev);
      break;
    case JVMPI_EVENT_JVM_INIT_DONE:
      out("INIT_DONE env_ok=%d", ev->env_id != nullptr);
      break;
    case JVMPI_EVENT_THREAD_START:
    case JVMPI_EVENT_THREAD_END: {
      auto& t = ev->u.thread_start;
      std::string name = t.thread_name != nullptr ? t.thread_name : "";
      bool ours = name.rfind("orvtest-", 0) == 0;
      if (type == JVMPI_EVENT_THREAD_START) {
        std::lock_guard<std::mutex> g(gMutex);
        gThreadEnvs[name] = ev->env_id;
      } else {
        std::lock_guard<std::mutex> g(gMutex);
        gThreadEnvs.erase(name);
        gEndedEnvs[name] = ev->env_id;
      }
      if (ours) {
        out("%s name=%s group=%s parent=%s env_same=%d", type == JVMPI_EVENT_THREAD_START ? "THREAD_START" : "THREAD_END",
            name.c_str(), t.group_name, t.parent_name, t.thread_env_id == ev->env_id && ev->env_id != nullptr);
      }
      break;
    }
    case JVMPI_EVENT_GC_START:
      out("GC_START env_ok=%d", ev->env_id != nullptr);
      break;
    case JVMPI_EVENT_GC_FINISH:
      out("GC_FINISH used=%lld total=%lld objects=%lld", static_cast<long long>(ev->u.gc_info.used_object_space),
          static_cast<long long>(ev->u.gc_info.total_object_space), static_cast<long long>(ev->u.gc_info.used_objects));
      break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
      out("SHUTDOWN hooks=%d replaced=%d method_entries=%ld method_exits=%ld", gHookCount, gHookReplaced,
          gMethodEntries, gMethodExits);
      break;
    case JVMPI_EVENT_METHOD_ENTRY:
      __atomic_fetch_add(&gMethodEntries, 1, __ATOMIC_RELAXED);
      break;
    case JVMPI_EVENT_METHOD_EXIT:
      __atomic_fetch_add(&gMethodExits, 1, __ATOMIC_RELAXED);
      break;
    case JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT:
      onClassLoad(ev);
      break;
    case JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT:
      onHeapDump(ev);
      break;
    default:
      out("UNEXPECTED event %#x", static_cast<unsigned>(type));
  }
}

// Method name of a handle, asking for its class's data when unknown.
std::string describeMethod(jmethodID handle) {
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gMethods.find(handle);
    if (it != gMethods.end()) return it->second.cls + "." + it->second.name;
  }
  jobjectID cls = gPi->GetMethodClass(handle);
  if (cls == nullptr || gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls) != JVMPI_SUCCESS) return "?";
  std::lock_guard<std::mutex> g(gMutex);
  auto it = gMethods.find(handle);
  return it != gMethods.end() ? it->second.cls + "." + it->second.name : "?";
}

JNIEnv* envOfThread(JNIEnv* jni, jstring name) {
  const char* n = jni->GetStringUTFChars(name, nullptr);
  if (n == nullptr) return nullptr;
  JNIEnv* e = nullptr;
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gThreadEnvs.find(n);
    if (it != gThreadEnvs.end()) e = it->second;
  }
  jni->ReleaseStringUTFChars(name, n);
  return e;
}

}  // namespace

// OrvLock is compiled into this consumer on its own; its rare log lines (no raw
// monitor could be made) go to standard error here instead of the probe log.
void orv::probeLogf(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void*) {
  std::string opts = options != nullptr ? options : "";
  std::string path;
  bool methods = false, entryOnly = false;
  size_t pos = 0;
  while (pos <= opts.size()) {
    size_t comma = opts.find(',', pos);
    std::string item = opts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.rfind("out=", 0) == 0) path = item.substr(4);
    if (item == "methods") methods = true;
    if (item == "entry") methods = entryOnly = true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  gOut = path.empty() ? stdout : std::fopen(path.c_str(), "w");
  if (gOut == nullptr) return -1;
  void* env = nullptr;
  jint rc = vm->GetEnv(&env, JVMPI_VERSION_1_1);
  if (rc != JNI_OK || env == nullptr) {
    out("ONLOAD jvmpi rc=%d", rc);
    return -1;
  }
  gPi = static_cast<JVMPI_Interface*>(env);
  void* jni = nullptr;
  jint jniRc = vm->GetEnv(&jni, JNI_VERSION_1_6);
  out("ONLOAD jvmpi version=%#x jni_getenv=%d", static_cast<unsigned>(gPi->version), jniRc);
  jint tiRc = vm->GetEnv(reinterpret_cast<void**>(&gJvmti), JVMTI_VERSION_1_2);
  if (tiRc == JNI_OK) {
    jvmtiCapabilities caps{};
    caps.can_suspend = 1;
    if (gJvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) gJvmti = nullptr;
  }
  out("ONLOAD forwarded_jvmti=%d", gJvmti != nullptr);
  gPi->NotifyEvent = notify;
  const jint always[] = {JVMPI_EVENT_CLASS_LOAD_HOOK, JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_THREAD_START,
                         JVMPI_EVENT_THREAD_END, JVMPI_EVENT_GC_START, JVMPI_EVENT_GC_FINISH,
                         JVMPI_EVENT_JVM_SHUT_DOWN};
  for (jint t : always) out("ENABLE %d rc=%d", t, gPi->EnableEvent(t, nullptr));
  out("ENABLE class_load rc=%d", gPi->EnableEvent(JVMPI_EVENT_CLASS_LOAD, nullptr));
  if (methods) {
    out("ENABLE method_entry rc=%d", gPi->EnableEvent(JVMPI_EVENT_METHOD_ENTRY, nullptr));
    if (!entryOnly) out("ENABLE method_exit rc=%d", gPi->EnableEvent(JVMPI_EVENT_METHOD_EXIT, nullptr));
  }
  return 0;
}

// ---- natives of orvtest.platform.PlatformFixture ----------------------------------

extern "C" JNIEXPORT jboolean JNICALL Java_orvtest_platform_PlatformFixture_myEnvMatches(JNIEnv* jni, jclass,
                                                                                         jstring name) {
  return envOfThread(jni, name) == jni ? JNI_TRUE : JNI_FALSE;
}

// Frame 0 is this native itself; frame 1 its caller.
extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_describeCaller(JNIEnv* jni, jclass) {
  JVMPI_CallFrame frames[8];
  JVMPI_CallTrace trace{jni, 0, frames};
  gPi->GetCallTrace(&trace, 8);
  if (trace.num_frames < 2) return jni->NewStringUTF("no frames");
  jobjectID cls = gPi->GetMethodClass(frames[1].method_id);
  jint rc = gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls);
  std::string s = describeMethod(frames[1].method_id) + ":" + std::to_string(frames[1].lineno);
  out("CALLER %s request_rc=%d native_frame=%s:%d", s.c_str(), rc, describeMethod(frames[0].method_id).c_str(),
      frames[0].lineno);
  return jni->NewStringUTF(s.c_str());
}

extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_stackOf(JNIEnv* jni, jclass,
                                                                                    jstring name, jint depth) {
  JNIEnv* target = envOfThread(jni, name);
  std::vector<JVMPI_CallFrame> frames(static_cast<size_t>(depth > 0 ? depth : 1));
  JVMPI_CallTrace trace{target, 0, frames.data()};
  gPi->GetCallTrace(&trace, depth);
  std::string s;
  for (jint i = 0; i < trace.num_frames; ++i) {
    s += describeMethod(frames[i].method_id) + ":" + std::to_string(frames[i].lineno) + ";";
  }
  out("STACK frames=%d %s", trace.num_frames, s.c_str());
  return jni->NewStringUTF(s.c_str());
}

extern "C" JNIEXPORT jint JNICALL Java_orvtest_platform_PlatformFixture_statusOf(JNIEnv* jni, jclass, jstring name) {
  JNIEnv* target = envOfThread(jni, name);
  return target == nullptr ? -1 : gPi->GetThreadStatus(target);
}

extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_heapCount(JNIEnv* jni, jclass,
                                                                                      jstring className) {
  const char* n = jni->GetStringUTFChars(className, nullptr);
  if (n == nullptr) return nullptr;
  gCountClass = n;
  jni->ReleaseStringUTFChars(className, n);
  gDumpResult = "none";
  jint rc = gPi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, nullptr);
  out("HEAPDUMP_RC %d", rc);
  return jni->NewStringUTF(gDumpResult.c_str());
}

// Requests with ids that are not the layer's: each must fail cleanly.
extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_badRequests(JNIEnv* jni, jclass) {
  jint r1 = gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(uintptr_t{0x1234}));
  jint r2 = gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(uintptr_t{0x7fff00001000}));
  jint r3 = gPi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(uintptr_t{0x4ffffff8}));
  jobjectID c1 = gPi->GetMethodClass(reinterpret_cast<jmethodID>(uintptr_t{77}));
  JVMPI_HeapDumpArg level0{0};
  jint r4 = gPi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &level0);
  jint r5 = gPi->RequestEvent(JVMPI_EVENT_THREAD_START, nullptr);
  JVMPI_CallFrame f[4];
  JVMPI_CallTrace t{reinterpret_cast<JNIEnv*>(uintptr_t{0x10}), 99, f};
  gPi->GetCallTrace(&t, 4);
  jint st = gPi->GetThreadStatus(reinterpret_cast<JNIEnv*>(uintptr_t{0x10}));
  char buf[200];
  std::snprintf(buf, sizeof buf, "small=%d wide=%d unissued=%d methodclass=%p level0=%d threadstart=%d frames=%d status=%d",
                r1, r2, r3, static_cast<void*>(c1), r4, r5, t.num_frames, st);
  out("BAD %s", buf);
  return jni->NewStringUTF(buf);
}

extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_rawMonitorCheck(JNIEnv* jni, jclass) {
  char name[] = "consumer monitor";
  JVMPI_RawMonitor m = gPi->RawMonitorCreate(name);
  if (m == nullptr) return jni->NewStringUTF("create failed");
  gPi->RawMonitorEnter(m);
  gPi->RawMonitorEnter(m);  // re-entrant
  gPi->RawMonitorWait(m, 20);
  gPi->RawMonitorNotifyAll(m);
  gPi->RawMonitorExit(m);
  gPi->RawMonitorExit(m);
  gPi->RawMonitorDestroy(m);
  gPi->DisableGC();
  gPi->EnableGC();
  return jni->NewStringUTF("ok");
}

// Waits as the real interface does them, called by a Java thread whose
// interrupt is pending (the fixture interrupts itself first):
// - RawMonitorWait(m, 0) waits until notified (a helper thread notifies);
// - a timed RawMonitorWait lasts its time although the caller is interrupted;
// - OrvLock::wait(0) and wait(-1) do not wait at all (a helper would have to
//   notify to end them), and OrvLock::wait(ms) lasts its ms;
// the Java side checks afterwards that the interrupt is still pending.
extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_waitCheck(JNIEnv* jni, jclass) {
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  JavaVM* vm = nullptr;
  jni->GetJavaVM(&vm);
  // OrvLock finds the interface where the probe core publishes it.
  if (currentJvmpi() == nullptr) gJvmpi.store(gPi);
  char name[] = "consumer wait monitor";
  JVMPI_RawMonitor m = gPi->RawMonitorCreate(name);
  if (m == nullptr) return jni->NewStringUTF("create failed");

  // Until notified: the helper notifies only after setting `notified`.
  std::atomic<bool> notified{false};
  std::atomic<bool> waiting{false};
  std::thread notifier([&] {
    JNIEnv* e = nullptr;
    vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), nullptr);
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gPi->RawMonitorEnter(m);  // the waiter has released it inside its wait
    notified = true;
    gPi->RawMonitorNotifyAll(m);
    gPi->RawMonitorExit(m);
    vm->DetachCurrentThread();
  });
  gPi->RawMonitorEnter(m);
  waiting = true;
  gPi->RawMonitorWait(m, 0);
  bool untilNotified = notified.load();
  auto t0 = Clock::now();
  gPi->RawMonitorWait(m, 150);
  long timedMs = msSince(t0);
  gPi->RawMonitorExit(m);
  notifier.join();
  gPi->RawMonitorDestroy(m);

  OrvLock lock;
  std::atomic<bool> returned{false};
  std::atomic<bool> rescued{false};
  std::thread rescuer([&] {
    JNIEnv* e = nullptr;
    vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), nullptr);
    // Ends a wait(0) that waits until notified, so the check reports it instead of hanging.
    for (int i = 0; i < 300 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned.load()) {
      rescued = true;
      lock.notifyAll();
    }
    vm->DetachCurrentThread();
  });
  lock.wait(0);
  lock.wait(-1);
  returned = true;
  rescuer.join();
  t0 = Clock::now();
  lock.wait(150);
  long lockMs = msSince(t0);

  char buf[160];
  snprintf(buf, sizeof buf, "until_notified=%d timed_full=%d lock_zero_waits=%d lock_full=%d", untilNotified ? 1 : 0,
           timedMs >= 150 ? 1 : 0, rescued.load() ? 1 : 0, lockMs >= 150 ? 1 : 0);
  out("WAIT %s (timed %ld ms, lock %ld ms)", buf, timedMs, lockMs);
  return jni->NewStringUTF(buf);
}

// After a thread ended, its JNIEnv either belongs to nobody (no frames, no state)
// or to a new live thread (whose stack it must then give): never the old thread.
// A new owner seen starting may not have entered its body yet, so while a live
// thread owns the env and no frame shows, the stack is taken again (every 10 ms,
// up to 5 s). A layer that still took the env for the ended thread gives no
// frames however long it is asked, and fails.
extern "C" JNIEXPORT jstring JNICALL Java_orvtest_platform_PlatformFixture_endedEnvCheck(JNIEnv* jni, jclass,
                                                                                          jstring name) {
  const char* n = jni->GetStringUTFChars(name, nullptr);
  if (n == nullptr) return nullptr;
  JNIEnv* old = nullptr;
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gEndedEnvs.find(n);
    if (it != gEndedEnvs.end()) old = it->second;
  }
  jni->ReleaseStringUTFChars(name, n);
  if (old == nullptr) return jni->NewStringUTF("no ended thread");
  std::string owner;
  JVMPI_CallFrame frames[16];
  JVMPI_CallTrace trace{old, 0, frames};
  jint status = 0;
  int looks = 0;
  for (;;) {
    owner.clear();
    {
      std::lock_guard<std::mutex> g(gMutex);
      for (const auto& kv : gThreadEnvs) {
        if (kv.second == old) owner = kv.first;
      }
    }
    trace = JVMPI_CallTrace{old, 0, frames};
    gPi->GetCallTrace(&trace, 16);
    status = gPi->GetThreadStatus(old);
    ++looks;
    if (owner.empty() || trace.num_frames > 0 || looks >= 500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string stack;
  for (jint i = 0; i < trace.num_frames; ++i) stack += describeMethod(frames[i].method_id) + ";";
  bool ok;
  if (owner.empty()) {
    ok = trace.num_frames == 0 && status == 0;
  } else if (owner.rfind("orvtest-reuser-", 0) == 0) {
    ok = trace.num_frames > 0 && stack.find("reuserBody") != std::string::npos;
  } else {
    // A thread the JVM started for itself took the env (it may show no Java
    // frame at all): whatever it shows, it must not be the ended worker's stack.
    ok = stack.find("myEnvMatches") == std::string::npos && stack.find("lambda$main") == std::string::npos;
  }
  std::string result = std::string(ok ? "ok" : "BAD") + (owner.empty() ? " fresh" : " reused-by-" + owner) +
                       " frames=" + std::to_string(trace.num_frames) + " status=" + std::to_string(status);
  out("ENDED_ENV %s %s looks=%d", result.c_str(), stack.c_str(), looks);
  return jni->NewStringUTF(result.c_str());
}

// Whether the live thread `threadName` got the JNIEnv the ended thread had.
extern "C" JNIEXPORT jboolean JNICALL Java_orvtest_platform_PlatformFixture_holdsEnvOf(JNIEnv* jni, jclass,
                                                                                       jstring threadName,
                                                                                       jstring endedName) {
  const char* t = jni->GetStringUTFChars(threadName, nullptr);
  if (t == nullptr) return JNI_FALSE;
  const char* e = jni->GetStringUTFChars(endedName, nullptr);
  if (e == nullptr) {
    jni->ReleaseStringUTFChars(threadName, t);
    return JNI_FALSE;
  }
  bool holds = false;
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto live = gThreadEnvs.find(t);
    auto ended = gEndedEnvs.find(e);
    holds = live != gThreadEnvs.end() && ended != gEndedEnvs.end() && live->second == ended->second;
  }
  jni->ReleaseStringUTFChars(endedName, e);
  jni->ReleaseStringUTFChars(threadName, t);
  return holds ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jlong JNICALL Java_orvtest_platform_HeapBench_dumpBytes(JNIEnv*, jclass) {
  gDumpSizeOnly = true;
  gDumpSize = -1;
  jint rc = gPi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, nullptr);
  gDumpSizeOnly = false;
  return rc == JVMPI_SUCCESS ? gDumpSize : -1;
}

// Status of a thread while it is suspended (then resumed again).
extern "C" JNIEXPORT jint JNICALL Java_orvtest_platform_PlatformFixture_suspendedStatusOf(JNIEnv* jni, jclass,
                                                                                           jthread thread,
                                                                                           jstring name) {
  JNIEnv* target = envOfThread(jni, name);
  if (gJvmti == nullptr || target == nullptr) return -1;
  if (gJvmti->SuspendThread(thread) != JVMTI_ERROR_NONE) return -2;
  jint status = gPi->GetThreadStatus(target);
  gJvmti->ResumeThread(thread);
  return status;
}
