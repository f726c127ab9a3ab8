// Natives of com.orvela.command.monitoring.PerfSummaryImpl: platform figures for
// the performance summary. They take no locks and throw nothing; a figure that
// cannot be read is 0.
#include <jni.h>

#include <cstdint>

#include "diag/os_linux.h"
#include "com_orvela_command_monitoring_PerfSummaryImpl.h"

namespace orv {

namespace {

// Clamps an unsigned figure to the jlong range: a value above INT64_MAX would turn negative in a
// plain cast, so it is reported as INT64_MAX instead.
jlong toJlong(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<jlong>(v); }

}  // namespace

extern "C" {

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getPagingRate(JNIEnv*, jobject,
                                                                                        jint intervalMs) {
  // A zero or negative interval returns 0 at once, without sampling or sleeping.
  if (intervalMs <= 0) return 0;
  long pageSize = getPageSize();
  uint64_t c1 = getPageInCount();
  // The calling Java thread blocks for intervalMs between the two page-in samples; the rate comes
  // from their difference over that interval.
  thread_sleep(intervalMs);
  uint64_t c2 = getPageInCount();
  return toJlong(pagingRateBytesPerSecond(c1, c2, pageSize, intervalMs));
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getDiskSpace(JNIEnv*, jobject) {
  return toJlong(getDiskSpace());
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getVM(JNIEnv*, jobject) {
  return toJlong(getProcessVM());
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getDiskIO(JNIEnv*, jobject) {
  return toJlong(getDiskIO());
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getNetworkIO(JNIEnv*, jobject) {
  return toJlong(getNetworkIO());
}

extern "C" JNIEXPORT jlong JNICALL Java_com_orvela_command_monitoring_PerfSummaryImpl_getTotalPhysicalMemory(JNIEnv*,
                                                                                                 jobject) {
  int64_t bytes = getTotalBytesOfMemory();
  // Shifting right by 20 turns bytes into mebibytes: 8589934592 bytes >> 20 gives 8192; a zero or
  // negative reading gives 0.
  return bytes > 0 ? static_cast<jlong>(bytes >> 20) : 0;
}

}  // extern "C"

}  // namespace orv
