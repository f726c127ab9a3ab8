/*
 * Keeps a mutex-guarded map from handle to ThreadData that assign fills from a wrapping counter
 * and release empties, while lookup and boundCount only read it.
 */
#include "events/thread_handles.h"

#include <new>

namespace orv {

int32_t ThreadHandles::assign(ThreadData* td) {
  if (td == nullptr) return 0;
  std::lock_guard<std::mutex> hold(mu_);
  // When the table is full, the loop below would never find a free number, so the call gives up
  // with 0 first.
  if (bound_.size() >= static_cast<size_t>(kLastHandle)) return 0;
  // The counter only moves forward; a number still bound (possible only after
  // the counter has wrapped) is skipped.
  for (;;) {
    int32_t candidate = next_;
    // For example, with next_ at 0x7FFFFFFF the candidate is 0x7FFFFFFF and next_ becomes 1.
    next_ = next_ == kLastHandle ? kFirstHandle : next_ + 1;
    if (bound_.find(candidate) != bound_.end()) continue;
    try {
      bound_.emplace(candidate, td);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return candidate;
  }
}

bool ThreadHandles::release(int32_t h, const ThreadData* td) {
  if (h < kFirstHandle) return false;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bound_.find(h);
  // Matching the pointer as well keeps a stale release from unbinding a number that was since
  // reissued to other data.
  if (it == bound_.end() || it->second != td) return false;
  bound_.erase(it);
  return true;
}

ThreadData* ThreadHandles::lookup(int32_t h) const {
  if (h < kFirstHandle) return nullptr;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = bound_.find(h);
  return it == bound_.end() ? nullptr : it->second;
}

int ThreadHandles::boundCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return static_cast<int>(bound_.size());
}

void ThreadHandles::setNextForTest(int32_t next) {
  std::lock_guard<std::mutex> hold(mu_);
  next_ = next < kFirstHandle ? kFirstHandle : next;
}

}  // namespace orv
