// OrvTracer: the process-wide trace-mode switch, and the calling thread's CPU
// time in microseconds.
#ifndef ORV_BASE_ORV_TRACER_H
#define ORV_BASE_ORV_TRACER_H

#include <cstdint>

namespace orv {

class OrvTracer {
 public:
  // Sets the mode, reports it on standard output and returns the previous mode.
  static bool setMode(bool on);
  static bool traceOn() { return setMode(true); }
  static bool traceOff() { return setMode(false); }
  static bool getMode();

  static void initialize();
  static void release();
  static void resetCounters();

  // CPU time of the calling thread in microseconds.
  static int64_t getCpuTime();
};

}  // namespace orv

#endif  // ORV_BASE_ORV_TRACER_H
