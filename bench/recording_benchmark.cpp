// Cost of recording one servlet request (start + finish natives, as the Java side
// calls them) beside the floor set by the clock reads the two records need (two
// wall-clock and two thread-CPU reads), with 1, 2 and 8 recording threads. The
// benchmark creates a JVM in-process for real JNIEnv values and Java strings;
// JAVA_HOME selects the JDK (default: the system's JDK 17). The queue is drained
// every kDrainEvery pairs, outside the timing, so memory stays bounded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <jni.h>

#include <pthread.h>

#include <cstdlib>
#include <string>

#include "core/probe_mgr.h"
#include "diag/clocks.h"
#include "events/event.h"
#include "events/memory_monitor.h"
#include "events/thread_data.h"
#include "events/thread_data_sink.h"
#include "events/thread_mgr.h"
#include "platform/jvmpi_global.h"

extern "C" {
JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(JNIEnv*, jclass, jobject, jstring,
                                                                                  jstring, jstring, jstring);
JNIEXPORT void JNICALL Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(JNIEnv*, jclass, jstring);
}

namespace {

constexpr int kDrainEvery = 512;

JavaVM* gVm = nullptr;

// A profiler interface reduced to raw monitors over recursive mutexes, as cheap
// as the VM's own raw monitors: the registry and the queues lock through it.
struct BenchMonitor {
  pthread_mutex_t mu;
};
JVMPI_RawMonitor monitorCreate(char*) {
  auto* m = new BenchMonitor;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mu, &a);
  pthread_mutexattr_destroy(&a);
  return reinterpret_cast<JVMPI_RawMonitor>(m);
}
void monitorEnter(JVMPI_RawMonitor m) { pthread_mutex_lock(&reinterpret_cast<BenchMonitor*>(m)->mu); }
void monitorExit(JVMPI_RawMonitor m) { pthread_mutex_unlock(&reinterpret_cast<BenchMonitor*>(m)->mu); }
void monitorWait(JVMPI_RawMonitor, jlong) {}
void monitorNotifyAll(JVMPI_RawMonitor) {}
void monitorDestroy(JVMPI_RawMonitor m) {
  auto* b = reinterpret_cast<BenchMonitor*>(m);
  pthread_mutex_destroy(&b->mu);
  delete b;
}
JVMPI_Interface gInterface;

bool acceptReady() { return true; }
bool acceptManage(ThreadData*) { return true; }

bool startJvm() {
  if (gVm != nullptr) return true;
  const char* home = std::getenv("JAVA_HOME");
  std::string jdk = home != nullptr ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
  void* lib = dlopen((jdk + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  using Create = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "JNI_CreateJavaVM"));
  if (create == nullptr) return false;
  JavaVMOption opts[1];
  char xrs[] = "-Xrs";
  opts[0].optionString = xrs;
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = opts;
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  if (create(&gVm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return false;
  // The recording side: registry running under the reduced interface, agents
  // stood in by a sink that accepts every thread, probe enabled.
  gInterface.RawMonitorCreate = monitorCreate;
  gInterface.RawMonitorEnter = monitorEnter;
  gInterface.RawMonitorExit = monitorExit;
  gInterface.RawMonitorWait = monitorWait;
  gInterface.RawMonitorNotifyAll = monitorNotifyAll;
  gInterface.RawMonitorDestroy = monitorDestroy;
  jvmpi.store(&gInterface);
  installThreadDataSink(&acceptReady, &acceptManage);
  MemoryMonitor::getInstance()->start();
  ThreadMgr::getInstance()->start();
  ProbeMgr::setProbeDisabledForTest(false);
  ProbeMgr::setProbeLevelForTest(2);
  return true;
}

// The calling thread's env, attaching it when needed; *attached tells whether
// this call attached it.
JNIEnv* threadEnv(bool* attached) {
  JNIEnv* env = nullptr;
  *attached = false;
  if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
  if (gVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  *attached = true;
  return env;
}

void drainQueue(JNIEnv* env) {
  ThreadData* td = thrMgr_ != nullptr ? thrMgr_->getThreadDataIfPresent(env) : nullptr;
  if (td == nullptr || td->getEvtQueue() == nullptr) return;
  while (Event* e = td->getEvtQueue()->pop()) delete e;
}

void BM_ServletStartFinish(benchmark::State& state) {
  if (!startJvm()) {
    state.SkipWithError("no JVM (set JAVA_HOME)");
    return;
  }
  bool attached = false;
  JNIEnv* env = threadEnv(&attached);
  if (env == nullptr) {
    state.SkipWithError("could not attach");
    return;
  }
  jstring name = env->NewStringUTF("OrderServlet");
  jstring app = env->NewStringUTF("shop");
  jstring url = env->NewStringUTF("/shop/order?id=42");
  jstring user = env->NewStringUTF("alice");
  int n = 0;
  for (auto _ : state) {
    Java_com_orvela_probe_ThreadManager_startNativeHttpRequest(env, nullptr, nullptr, name, app, url, user);
    Java_com_orvela_probe_ThreadManager_finishNativeHttpRequest(env, nullptr, name);
    if (++n == kDrainEvery) {
      state.PauseTiming();
      drainQueue(env);
      n = 0;
      state.ResumeTiming();
    }
  }
  drainQueue(env);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(app);
  env->DeleteLocalRef(url);
  env->DeleteLocalRef(user);
  if (attached) gVm->DetachCurrentThread();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServletStartFinish)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The floor: the clock reads of one start + finish pair.
void BM_ClockFloor(benchmark::State& state) {
  unsigned sec = 0, usec = 0;
  for (auto _ : state) {
    getCurrentTime(&sec, &usec);
    benchmark::DoNotOptimize(getCurrentThreadCpuTime());
    benchmark::DoNotOptimize(getCurrentThreadCpuTime());
    getCurrentTime(&sec, &usec);
    benchmark::DoNotOptimize(sec);
    benchmark::DoNotOptimize(usec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockFloor)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
