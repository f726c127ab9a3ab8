#include "events/event_pool.h"

#include <pthread.h>

#include <cstdlib>

#include "base/hot_path.h"

namespace orv {

struct EventPool::ThreadState {
  EventPool* pool;  // this thread's pool, once it has taken a block
  // Released blocks not yet handed over, all of batchPool.
  EventPool* batchPool;
  FreeBlock* head;
  FreeBlock* tail;
  uint32_t count;
  size_t bytes;
  bool hooked;  // the thread-exit hook knows this thread
  bool exited;  // the hook has run: no pool and no batch from now on
};

namespace {

// Plain data: no guard on access, nothing to construct.
thread_local EventPool::ThreadState t_state{};
std::atomic<long> gLivePools{0};

// Usable bytes per class: 16-byte steps up to 248, then four steps per doubling
// up to 4088. Each is 8 below a multiple of 16, which is exactly what the
// allocator's chunk (its 8-byte header included) can give without waste.
constexpr size_t kClassBytes[EventPool::kClasses + 1] = {
    0,    8,    24,   40,   56,   72,   88,   104,  120,  136,  152,  168,  184,  200,  216,  232, 248,
    312,  376,  440,  504,  632,  760,  888,  1016, 1272, 1528, 1784, 2040, 2552, 3064, 3576, 4088};

}  // namespace

size_t EventPool::classBytes(int c) { return c >= 1 && c <= kClasses ? kClassBytes[c] : 0; }

ORV_HOT_PATH int EventPool::classFor(size_t n) {
  if (n > kMaxPooledBytes) return 0;
  if (n <= 24) return 2;  // a free block holds a link and its class
  if (n <= 248) return static_cast<int>((n + 8 + 15) / 16);
  int c = 17;
  while (kClassBytes[c] < n) ++c;
  return c;
}

EventPool::EventPool() { gLivePools.fetch_add(1, std::memory_order_relaxed); }

EventPool::~EventPool() {
  for (FreeBlock*& l : lists_) {
    freeChain(l);
    l = nullptr;
  }
  freeChain(returned_.exchange(nullptr, std::memory_order_acquire));
  gLivePools.fetch_sub(1, std::memory_order_relaxed);
}

void EventPool::freeChain(FreeBlock* b) noexcept {
  while (b != nullptr) {
    FreeBlock* next = b->next;
    std::free(b);
    b = next;
  }
}

EventPool::ThreadState& EventPool::state() noexcept { return t_state; }

bool EventPool::hook(ThreadState& s) noexcept {
  if (s.hooked) return true;
  // The key whose destructor closes a thread's pool and hands over its batch
  // when the thread exits.
  static pthread_key_t key;
  static const bool keyMade = pthread_key_create(&key, &EventPool::threadExit) == 0;
  s.hooked = keyMade && pthread_setspecific(key, &s) == 0;
  return s.hooked;
}

long EventPool::livePools() { return gLivePools.load(std::memory_order_relaxed); }

size_t EventPool::localFreeBytes() {
  EventPool* p = t_state.pool;
  if (p == nullptr) return 0;
  return p->local_ + p->returnedBytes_.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Taking (owner thread)

ORV_HOT_PATH EventBlock EventPool::take(size_t n) noexcept {
  int cls = classFor(n);
  ThreadState& s = t_state;
  if (cls != 0 && s.pool == nullptr && !s.exited && hook(s)) s.pool = new (std::nothrow) EventPool();
  if (cls != 0 && s.pool != nullptr) return s.pool->takeOwned(cls);
  EventBlock b;
  b.mem = std::malloc(n);
  b.bytes = b.mem != nullptr ? static_cast<uint32_t>(n) : 0;
  return b;
}

ORV_HOT_PATH EventBlock EventPool::takeOwned(int cls) noexcept {
  FreeBlock* b = lists_[cls];
  if (b == nullptr && returned_.load(std::memory_order_relaxed) != nullptr) {
    refill();
    b = lists_[cls];
  }
  size_t sz = kClassBytes[cls];
  if (b != nullptr) {
    lists_[cls] = b->next;
    local_ -= sz;
    localShown_.store(local_, std::memory_order_relaxed);
  } else {
    b = static_cast<FreeBlock*>(std::malloc(sz));
    if (b == nullptr) return EventBlock();
  }
  ++issued_;
  EventBlock out;
  out.mem = b;
  out.pool = this;
  out.bytes = static_cast<uint32_t>(sz);
  out.cls = static_cast<uint8_t>(cls);
  return out;
}

ORV_HOT_PATH void EventPool::refill() noexcept {
  FreeBlock* c = returned_.exchange(nullptr, std::memory_order_acquire);
  size_t got = 0;
  while (c != nullptr) {
    FreeBlock* next = c->next;
    size_t sz = kClassBytes[c->cls];
    got += sz;
    if (local_ + sz <= kLimitBytes) {
      c->next = lists_[c->cls];
      lists_[c->cls] = c;
      local_ += sz;
    } else {
      std::free(c);
    }
    c = next;
  }
  // Published before the returned count drops: a releaser may count these
  // bytes twice for a moment (and free more than it had to), never too few.
  localShown_.store(local_, std::memory_order_relaxed);
  returnedBytes_.fetch_sub(got, std::memory_order_relaxed);
}

void EventPool::close() noexcept {
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  for (FreeBlock*& l : lists_) {
    freeChain(l);
    l = nullptr;
  }
  local_ = 0;
  localShown_.store(0, std::memory_order_relaxed);
  freeChain(returned_.exchange(nullptr, std::memory_order_acquire));
  int64_t issued = issued_;
  // From here on the pool may be deleted by the releaser of its last block.
  if (balance_.fetch_add(issued, std::memory_order_acq_rel) + issued == 0) delete this;
}

void EventPool::settle(int64_t n) noexcept {
  // Before the close the balance is never positive, so only a release after it
  // can bring it to zero: that one is the last.
  if (balance_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
}

void EventPool::takeBack(FreeBlock* head, FreeBlock* tail, uint32_t n, size_t bytes) noexcept {
  if (!closing_.load(std::memory_order_acquire)) {
    size_t before = returnedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    size_t held = before + localShown_.load(std::memory_order_relaxed);
    if (held + bytes > kLimitBytes) {
      // Keep what fits under the limit; the rest goes back to the allocator.
      size_t room = held < kLimitBytes ? kLimitBytes - held : 0;
      size_t kept = 0;
      FreeBlock* keepHead = nullptr;
      FreeBlock* keepTail = nullptr;
      for (FreeBlock* b = head; b != nullptr;) {
        FreeBlock* next = b->next;
        size_t sz = kClassBytes[b->cls];
        if (kept + sz <= room) {
          b->next = nullptr;
          if (keepTail != nullptr) {
            keepTail->next = b;
          } else {
            keepHead = b;
          }
          keepTail = b;
          kept += sz;
        } else {
          std::free(b);
        }
        b = next;
      }
      returnedBytes_.fetch_sub(bytes - kept, std::memory_order_relaxed);
      head = keepHead;
      tail = keepTail;
    }
    if (head != nullptr) {
      FreeBlock* top = returned_.load(std::memory_order_relaxed);
      do {
        tail->next = top;
      } while (!returned_.compare_exchange_weak(top, head, std::memory_order_release, std::memory_order_relaxed));
    }
  } else {
    freeChain(head);
  }
  settle(n);
}

// ---------------------------------------------------------------------------
// Giving back (any thread)

void EventPool::give(void* mem, EventPool* pool, uint8_t cls) noexcept {
  if (mem == nullptr) return;
  if (pool == nullptr) {
    std::free(mem);
    return;
  }
  ThreadState& s = t_state;
  auto* b = static_cast<FreeBlock*>(mem);
  b->next = nullptr;
  b->cls = cls;
  size_t sz = kClassBytes[cls];
  if (s.exited || !hook(s)) {
    pool->takeBack(b, b, 1, sz);  // nothing would flush a batch at the thread's exit
    return;
  }
  if (s.count != 0 && (s.batchPool != pool || s.count >= kBatchBlocks)) flush();
  if (s.count == 0) {
    s.batchPool = pool;
    s.tail = b;
  } else {
    b->next = s.head;
  }
  s.head = b;
  ++s.count;
  s.bytes += sz;
}

void EventPool::flush() noexcept {
  ThreadState& s = t_state;
  if (s.count == 0) return;
  EventPool* pool = s.batchPool;
  FreeBlock* head = s.head;
  FreeBlock* tail = s.tail;
  uint32_t n = s.count;
  size_t bytes = s.bytes;
  s.batchPool = nullptr;
  s.head = s.tail = nullptr;
  s.count = 0;
  s.bytes = 0;
  pool->takeBack(head, tail, n, bytes);
}

void EventPool::threadExit(void* v) noexcept {
  ThreadState& s = *static_cast<ThreadState*>(v);
  flush();
  s.exited = true;
  EventPool* p = s.pool;
  s.pool = nullptr;
  if (p != nullptr) p->close();
}

void releaseEvent(Event* e) noexcept { delete e; }

void flushReleasedEvents() noexcept { EventPool::flush(); }

}  // namespace orv
