#include "events/thread_data_sink.h"

#include <atomic>

namespace {

std::atomic<ThreadDataReadyFn> g_ready{nullptr};
std::atomic<ThreadDataManageFn> g_manage{nullptr};

}  // namespace

void installThreadDataSink(ThreadDataReadyFn ready, ThreadDataManageFn manage) {
  if (ready == nullptr || manage == nullptr) {
    // Removal: readiness first, so no new hand-over starts.
    g_ready.store(nullptr, std::memory_order_release);
    g_manage.store(nullptr, std::memory_order_release);
    return;
  }
  g_manage.store(manage, std::memory_order_release);
  g_ready.store(ready, std::memory_order_release);
}

bool threadDataSinkReady() {
  ThreadDataReadyFn ready = g_ready.load(std::memory_order_acquire);
  return ready != nullptr && ready();
}

bool threadDataSinkManage(ThreadData* td) {
  ThreadDataManageFn manage = g_manage.load(std::memory_order_acquire);
  return manage != nullptr && manage(td);
}
