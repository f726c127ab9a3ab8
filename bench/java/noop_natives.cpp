// The natives of NoopNatives.java, built by run_java_benchmark.sh:
//  - start/finish: empty, with the servlet natives' argument lists: what the JNI
//    transitions alone cost;
//  - floorStart/floorFinish: the least any implementation of the servlet natives
//    must do and nothing more, in the natives' order: the start reads the four
//    texts through JNI (a length and a region each), then its wall and
//    thread-CPU clocks; the finish checks its name against the cancel marker (a
//    length), then reads its CPU and wall clocks. Nothing is recorded.
#include <jni.h>

#include <sys/time.h>
#include <time.h>

namespace {

volatile long gSink;

long readText(JNIEnv* env, jstring s) {
  if (s == nullptr) return 0;
  jchar units[512];
  jsize n = env->GetStringLength(s);
  if (n <= 0 || n > 512) return n;
  env->GetStringRegion(s, 0, n, units);
  return n + units[n - 1];
}

long wallAndCpu(bool cpuFirst) {
  struct timeval tv;
  struct timespec cpu;
  if (cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  gettimeofday(&tv, nullptr);
  if (!cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return tv.tv_usec + cpu.tv_nsec;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_NoopNatives_start(JNIEnv*, jclass, jobject, jstring, jstring, jstring, jstring) {}

JNIEXPORT void JNICALL Java_NoopNatives_finish(JNIEnv*, jclass, jstring) {}

JNIEXPORT void JNICALL Java_NoopNatives_floorStart(JNIEnv* env, jclass, jobject, jstring name, jstring app,
                                                   jstring url, jstring user) {
  long s = readText(env, name) + readText(env, app) + readText(env, url) + readText(env, user);
  gSink = s + wallAndCpu(false);
}

JNIEXPORT void JNICALL Java_NoopNatives_floorFinish(JNIEnv* env, jclass, jstring name) {
  long s = name != nullptr ? env->GetStringLength(name) : 0;
  gSink = s + wallAndCpu(true);
}

}  // extern "C"
