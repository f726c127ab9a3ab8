/*
 * Keeps the installed pair of sink functions in two atomics and forwards readiness and hand-over
 * calls to them, answering false whenever a function is absent.
 */
#include "events/thread_data_sink.h"

#include <atomic>

namespace orv {

namespace {

std::atomic<ThreadDataReadyFn> gReady{nullptr};
std::atomic<ThreadDataManageFn> gManage{nullptr};

}  // namespace

void installThreadDataSink(ThreadDataReadyFn ready, ThreadDataManageFn manage) {
  if (ready == nullptr || manage == nullptr) {
    // Removal: readiness first, so no new hand-over starts.
    gReady.store(nullptr, std::memory_order_release);
    gManage.store(nullptr, std::memory_order_release);
    return;
  }
  // Install order is the reverse of removal: manage is published before ready, so a caller that
  // sees ready set also finds manage already set.
  gManage.store(manage, std::memory_order_release);
  gReady.store(ready, std::memory_order_release);
}

bool threadDataSinkReady() {
  ThreadDataReadyFn ready = gReady.load(std::memory_order_acquire);
  return ready != nullptr && ready();
}

bool threadDataSinkManage(ThreadData* td) {
  ThreadDataManageFn manage = gManage.load(std::memory_order_acquire);
  return manage != nullptr && manage(td);
}

}  // namespace orv
