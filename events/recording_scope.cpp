#include "events/recording_scope.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "base/hot_path.h"

namespace orv {

namespace {

std::atomic<RecordingScope::Slot*> gSlots{nullptr};
std::atomic<int> gSlotCount{0};
// Counts for threads that got no slot of their own.
RecordingScope::Slot* sharedSlot() {
  static RecordingScope::Slot* s = [] {
    static RecordingScope::Slot shared;
    shared.shared = true;
    return &shared;
  }();
  return s;
}

int membarrier(int cmd) { return static_cast<int>(syscall(SYS_membarrier, cmd, 0U)); }

// The process registers for expedited barriers once; without them every entry
// pays its own barrier.
bool registerHeavyBarrier() {
  int cmds = membarrier(MEMBARRIER_CMD_QUERY);
  if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// The calling thread's slot (defined here, constant-initialized: no TLS wrapper).
thread_local RecordingScope::Slot* tSlot = nullptr;

}  // namespace

std::atomic<bool> RecordingScope::gHeavyBarrier{registerHeavyBarrier()};

ORV_HOT_PATH RecordingScope::Slot* RecordingScope::ownSlot() noexcept {
  Slot* s = tSlot;
  return s != nullptr ? s : claimSlot();
}

void RecordingScope::threadExit(void* v) noexcept {
  // Every scope of the thread has ended: the slot's count is 0.
  tSlot = nullptr;
  static_cast<Slot*>(v)->taken.store(false, std::memory_order_release);
}

pthread_key_t* RecordingScope::exitKey() noexcept {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, &RecordingScope::threadExit) == 0;
  return made ? &key : nullptr;
}

RecordingScope::Slot* RecordingScope::claimSlot() noexcept {
  pthread_key_t* key = exitKey();
  // Without the exit hook a slot would never come back: count in the shared one.
  if (key == nullptr) return sharedSlot();
  Slot* mine = nullptr;
  for (Slot* s = gSlots.load(std::memory_order_acquire); s != nullptr && mine == nullptr; s = s->next) {
    bool expected = false;
    if (!s->taken.load(std::memory_order_relaxed) &&
        s->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      mine = s;
  }
  if (mine == nullptr) {
    mine = new (std::nothrow) Slot;
    if (mine == nullptr) return sharedSlot();
    mine->taken.store(true, std::memory_order_relaxed);
    Slot* head = gSlots.load(std::memory_order_relaxed);
    do {
      mine->next = head;
    } while (!gSlots.compare_exchange_weak(head, mine, std::memory_order_release, std::memory_order_relaxed));
    gSlotCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (pthread_setspecific(*key, mine) != 0) {
    mine->taken.store(false, std::memory_order_release);
    return sharedSlot();
  }
  // A thread whose exit hook has already run (a recording from a later exit
  // handler) claims again and is handed back again in the next destructor round.
  tSlot = mine;
  return mine;
}

int RecordingScope::inFlight() {
  // Every thread passes a full barrier: counts stored before it are visible
  // below, and admission checks after it see the disable that came before this
  // call. Should the barrier fail, entries from now on pay their own.
  if (gHeavyBarrier.load(std::memory_order_relaxed) && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    gHeavyBarrier.store(false, std::memory_order_seq_cst);
    membarrier(MEMBARRIER_CMD_GLOBAL);
  }
  int n = sharedSlot()->count.load(std::memory_order_seq_cst);
  for (Slot* s = gSlots.load(std::memory_order_acquire); s != nullptr; s = s->next)
    n += s->count.load(std::memory_order_seq_cst);
  return n;
}

int RecordingScope::slots() { return gSlotCount.load(std::memory_order_relaxed); }

}  // namespace orv
