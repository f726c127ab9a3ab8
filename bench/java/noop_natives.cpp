// The natives of NoopNatives.java, built by run_java_benchmark.sh:
//  - start/finish: empty, with the servlet natives' argument lists: what the JNI
//    transitions alone cost;
//  - floorStart/floorFinish: the least any implementation of the servlet natives
//    must do and nothing more, in the natives' order: the start reads the four
//    texts through JNI (a length and a region each), then its wall and
//    thread-CPU clocks; the finish checks its name against the cancel marker (a
//    length), then reads its CPU and wall clocks. Nothing is recorded;
//  - ringStart/ringFinish: the floor keeping what it read (the texts and each
//    record's clocks) in a byte ring of the thread's own, published with a
//    release store, and nothing else a recording needs (no limits, accounting or
//    hand-over): a lower bound for any recording of the pair.
#include <jni.h>

#include <sys/time.h>
#include <time.h>

#include <cstring>
#include <initializer_list>

#include "bench/bare_ring.h"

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

// The wall and thread-CPU clocks in the natives' order: a start reads the wall
// clock first, a finish the CPU clock.
struct Clocks {
  struct timeval wall;
  struct timespec cpu;
};

Clocks readClocks(bool cpuFirst) {
  Clocks c;
  if (cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
  gettimeofday(&c.wall, nullptr);
  if (!cpuFirst) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
  return c;
}

long wallAndCpu(bool cpuFirst) {
  Clocks c = readClocks(cpuFirst);
  return c.wall.tv_usec + c.cpu.tv_nsec;
}

using barering::Ring;

// A thread's ring, made at its first use (a library loaded at run time keeps
// large thread-locals out of static TLS).
thread_local Ring* tRing = nullptr;

Ring* threadRing() {
  if (tRing == nullptr) {
    tRing = new Ring;
    std::memset(tRing->bytes, 0, sizeof tRing->bytes);
  }
  return tRing;
}

void ringStamp(Ring* r, long kind, bool cpuFirst) {
  Clocks c = readClocks(cpuFirst);
  barering::putStamp(r, barering::Stamp{kind, c.cpu.tv_sec * 1000000000L + c.cpu.tv_nsec,
                                        static_cast<unsigned>(c.wall.tv_sec), static_cast<unsigned>(c.wall.tv_usec)});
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

JNIEXPORT void JNICALL Java_NoopNatives_ringStart(JNIEnv* env, jclass, jobject, jstring name, jstring app,
                                                  jstring url, jstring user) {
  Ring* r = threadRing();
  for (jstring s : {name, app, url, user}) barering::putText(r, env, s);
  ringStamp(r, 1, false);
}

JNIEXPORT void JNICALL Java_NoopNatives_ringFinish(JNIEnv* env, jclass, jstring name) {
  Ring* r = threadRing();
  ringStamp(r, 2 + (name != nullptr ? env->GetStringLength(name) : 0), true);
}

}  // extern "C"
