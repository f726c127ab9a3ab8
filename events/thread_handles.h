// ThreadHandles: the 32-bit thread ids the probe shows outside the process.
//
// A thread is keyed inside the probe by its JNIEnv*, which does not fit the
// 32-bit "thread id" that the Java side, the log lines, the stopped-thread list
// and the wire carry. Each ThreadData therefore gets a handle from this table: a
// number in 1..0x7FFFFFFF (never 0, never negative) issued from a rising counter.
// A handle stays bound to its ThreadData until that object is deleted - past the
// thread's end, so queued events and stopped-thread ids still name it - and is not
// handed out again while bound; after the counter wraps, bound numbers are skipped.
// Lookups never create anything: an unknown number simply resolves to null.
#ifndef ORV_EVENTS_THREAD_HANDLES_H
#define ORV_EVENTS_THREAD_HANDLES_H

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace orv {

class ThreadData;

class ThreadHandles {
 public:
  static constexpr int32_t kFirstHandle = 1;
  static constexpr int32_t kLastHandle = 0x7FFFFFFF;

  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;

  // Binds a fresh handle to td and returns it; 0 for a null td or when every
  // number is bound (about two thousand million live threads).
  int32_t assign(ThreadData* td);

  // Unbinds handle h when it is bound to td; true when it was.
  bool release(int32_t h, const ThreadData* td);

  // The ThreadData bound to h, or null (0, negative and unknown numbers).
  ThreadData* lookup(int32_t h) const;

  int boundCount() const;

  // Makes the next candidate number `next` (tests of the wrap-around).
  void setNextForTest(int32_t next);

 private:
  mutable std::mutex mu_;
  std::unordered_map<int32_t, ThreadData*> bound_;
  int32_t next_ = kFirstHandle;
};

}  // namespace orv

#endif  // ORV_EVENTS_THREAD_HANDLES_H
