// Time of a level-2 heap dump per million live objects, in a real JVM: the
// benchmark starts a JVM in-process with the platform test consumer as agent,
// fills the heap with N small objects and requests dumps (the consumer only
// takes the dump's size). Needs the build's test consumer library and Java test
// classes; JAVA_HOME selects the JDK (default: the system's JDK 17).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

JavaVM* gVm = nullptr;
JNIEnv* gEnv = nullptr;
jclass gBench = nullptr;
jmethodID gFill = nullptr, gDump = nullptr;

bool startJvm() {
  if (gVm != nullptr) return true;
  const char* home = std::getenv("JAVA_HOME");
  std::string jdk = home != nullptr ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
  void* lib = dlopen((jdk + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  using Create = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "JNI_CreateJavaVM"));
  if (create == nullptr) return false;
  std::string cp = std::string("-Djava.class.path=") + ORV_BINARY_DIR + "/java/test-classes:" + ORV_BINARY_DIR +
                   "/java/classes";
  std::string agent = std::string("-agentpath:") + ORV_BINARY_DIR +
                      "/tests/platform/liborv_jvmpi_consumer.so=out=/dev/null";
  JavaVMOption opts[3];
  opts[0].optionString = &cp[0];
  opts[1].optionString = &agent[0];
  char heap[] = "-Xmx2g";
  opts[2].optionString = heap;
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 3;
  args.options = opts;
  args.ignoreUnrecognized = JNI_FALSE;
  if (create(&gVm, reinterpret_cast<void**>(&gEnv), &args) != JNI_OK) return false;
  jclass c = gEnv->FindClass("orvtest/platform/HeapBench");
  if (c == nullptr) return false;
  gBench = static_cast<jclass>(gEnv->NewGlobalRef(c));
  gFill = gEnv->GetStaticMethodID(gBench, "fill", "(I)V");
  gDump = gEnv->GetStaticMethodID(gBench, "dumpBytes", "()J");
  return gFill != nullptr && gDump != nullptr;
}

void BM_HeapDumpLevel2(benchmark::State& state) {
  if (!startJvm()) {
    state.SkipWithError("no JVM or no test consumer library (build orv_jvmpi_consumer and java_classes)");
    return;
  }
  gEnv->CallStaticVoidMethod(gBench, gFill, static_cast<jint>(state.range(0)));
  jlong bytes = 0;
  for (auto _ : state) {
    bytes = gEnv->CallStaticLongMethod(gBench, gDump);
    if (bytes < 0) {
      state.SkipWithError("dump failed");
      break;
    }
  }
  state.counters["dump_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["filled_objects"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HeapDumpLevel2)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
