/*
 * Checks two platform helpers: jvmpiThreadStatus, which turns a JVMTI thread-state bit set into
 * the profiler's status bits, and lineForLocation and lineRange, which look up source lines in an
 * unsorted table of (location, line) entries.
 */
#include "platform/thread_status.h"

#include <gtest/gtest.h>

#include "platform/line_tables.h"

namespace {

TEST(ThreadStatus, JvmtiStatesMapToProfilerStatus) {
  const jint alive = JVMTI_THREAD_STATE_ALIVE;
  struct Case {
    jint state;
    jint expected;
    const char* what;
  } cases[] = {
      {alive | JVMTI_THREAD_STATE_RUNNABLE, JVMPI_THREAD_RUNNABLE, "running"},
      {alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_IN_NATIVE, JVMPI_THREAD_RUNNABLE, "in native"},
      {alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, JVMPI_THREAD_MONITOR_WAIT, "blocked"},
      {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_SLEEPING,
       JVMPI_THREAD_CONDVAR_WAIT, "sleeping"},
      {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_IN_OBJECT_WAIT, JVMPI_THREAD_CONDVAR_WAIT, "wait()"},
      {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_PARKED, JVMPI_THREAD_CONDVAR_WAIT, "parked"},
      {alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_SLEEPING | JVMTI_THREAD_STATE_SUSPENDED,
       JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_SUSPENDED, "suspended while sleeping"},
      {alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_INTERRUPTED,
       JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED, "interrupted"},
      {alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER | JVMTI_THREAD_STATE_SUSPENDED |
           JVMTI_THREAD_STATE_INTERRUPTED,
       JVMPI_THREAD_MONITOR_WAIT | JVMPI_THREAD_SUSPENDED | JVMPI_THREAD_INTERRUPTED, "all bits"},
      {JVMTI_THREAD_STATE_TERMINATED, 0, "ended"},
      {0, 0, "not started"},
  };
  // Each case must give exactly its expected bits: suspended and interrupted are added on top of
  // the base status, and states without the alive bit (ended, never started) give 0.
  for (const Case& c : cases) EXPECT_EQ(orvplatform::jvmpiThreadStatus(c.state), c.expected) << c.what;
}

TEST(LineTables, LocationToLineAndRange) {
  using orvplatform::LineEntry;
  // Unsorted on purpose: the VM does not promise an order.
  std::vector<LineEntry> t = {{10, 42}, {0, 40}, {4, 41}, {25, 39}};
  struct Case {
    jlocation loc;
    jint line;
  } cases[] = {{0, 40}, {3, 40}, {4, 41}, {9, 41}, {10, 42}, {24, 42}, {25, 39}, {1000, 39}, {-1, -1}};
  // A location takes the line of the entry with the greatest start at or below it: 9 falls between
  // starts 4 and 10 and gives 41, 1000 is past the last start 25 and gives 39, and -1 precedes
  // start 0 and gives -1.
  for (const Case& c : cases) EXPECT_EQ(orvplatform::lineForLocation(t, c.loc), c.line) << c.loc;
  EXPECT_EQ(orvplatform::lineForLocation({}, 5), -1);
  // A location before the only entry's start finds no line, the same as an empty table.
  EXPECT_EQ(orvplatform::lineForLocation({{5, 7}}, 2), -1);
  jint first = 0, last = 0;
  // The range spans the smallest and largest line numbers, not the lines of the first and last
  // locations: location 25 maps to 39, the lowest line.
  orvplatform::lineRange(t, &first, &last);
  EXPECT_EQ(first, 39);
  EXPECT_EQ(last, 42);
  orvplatform::lineRange({}, &first, &last);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(last, -1);
}

}  // namespace
