#include "instrument/method_table.h"

#include <sched.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "base/log_printf.h"
#include "base/orv_lock.h"
#include "events/method_switches.h"

namespace orv {

int gMethodHashSize = kDefaultMethodHashSize;

namespace {

struct MethodTable {
  unsigned size;
  std::atomic<jmethod_t*>* heads;
};

std::atomic<MethodTable*> gTable{nullptr};
std::mutex gTableLifecycle;  // serialises create and delete

OrvOsLock* chainLocks() {
  static OrvOsLock locks[kMethodLockCount];
  return locks;
}

// Lookup accounting. Every lookup counts itself in one of these stripes (chosen
// by its id) under the current epoch's parity. A waiter flips the epoch and waits
// until every stripe's count of the old parity has dropped to zero: the old
// counts only fall (a lookup that finds the epoch moved on while it counted
// itself counts again under the new one), so the wait cannot be starved by a
// steady flow of new lookups.
struct alignas(64) ReaderStripe {
  std::atomic<long> count[2];
};
ReaderStripe gReaders[kMethodLockCount];
std::atomic<unsigned> gEpoch{0};
std::mutex gDrainMutex;

unsigned chainOf(jmethodID id, unsigned size) {
  return getMethHashIndex(reinterpret_cast<uintptr_t>(id), size);
}

// Loads are sequentially consistent (plain loads on this platform) so that a
// walk that has counted itself either sees an unlink or is seen by the waiter.
jmethod_t* walkChain(const MethodTable* table, unsigned index, jmethodID id) {
  for (jmethod_t* m = table->heads[index].load(std::memory_order_seq_cst); m != nullptr;
       m = m->next.load(std::memory_order_seq_cst)) {
    if (m->method_id == id && !m->dirty.load(std::memory_order_acquire)) return m;
  }
  return nullptr;
}

void waitUntilZero(const std::atomic<long>& count) {
  int spins = 0;
  while (count.load(std::memory_order_seq_cst) != 0) {
    if (++spins < 100) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// jmethod_t

jmethod_t::jmethod_t(const char* name, const char* signature, jmethodID id, jclass_t* owner) {
  initialize(name, signature, id, owner);
}

jmethod_t::~jmethod_t() {
  delete[] method_name;
  delete[] method_signature;
  method_name = nullptr;
  method_signature = nullptr;
  method_id = nullptr;
  clazz = nullptr;
  next.store(nullptr, std::memory_order_relaxed);
  type = -1;
}

void jmethod_t::initialize(const char* name, const char* signature, jmethodID id, jclass_t* owner) {
  char* n = Utils::cstrdup(name);
  char* s = Utils::cstrdup(signature);
  delete[] method_name;
  delete[] method_signature;
  method_name = n;
  method_signature = s;
  method_id = id;
  clazz = owner;
}

jmethod_t* jmethod_t::clone(jclass_t* owner) const {
  jmethod_t* copy = new jmethod_t(method_name, method_signature, method_id, owner != nullptr ? owner : clazz);
  copy->type = type;
  return copy;
}

bool jmethod_t::isLinked() const {
  return chain_index != kNotLinked;
}

bool jmethod_t::addToMethodTable() {
  MethodTable* table = gTable.load(std::memory_order_acquire);
  if (table == nullptr || chain_index != kNotLinked) return false;
  unsigned index = chainOf(method_id, table->size);
  MethodChainLock lock(index);
  chain_index = index;
  // The link is set before the record is published, so a walk without the lock
  // always sees a well-formed chain.
  next.store(table->heads[index].load(std::memory_order_relaxed), std::memory_order_relaxed);
  table->heads[index].store(this, std::memory_order_seq_cst);
  return true;
}

bool jmethod_t::removeFromMethodTable() {
  MethodTable* table = gTable.load(std::memory_order_acquire);
  if (table == nullptr || chain_index == kNotLinked || chain_index >= table->size) return false;
  unsigned index = chain_index;
  MethodChainLock lock(index);
  std::atomic<jmethod_t*>* link = &table->heads[index];
  for (jmethod_t* m = link->load(std::memory_order_relaxed); m != nullptr;
       m = m->next.load(std::memory_order_relaxed)) {
    if (m == this) {
      // `next` stays as it is: a walk standing on this record goes on correctly.
      link->store(next.load(std::memory_order_relaxed), std::memory_order_seq_cst);
      chain_index = kNotLinked;
      return true;
    }
    link = &m->next;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The table

MethodChainLock::MethodChainLock(unsigned chainIndex) : lockIndex_(chainIndex % kMethodLockCount) {
  chainLocks()[lockIndex_].enterLock();
}

MethodChainLock::~MethodChainLock() { chainLocks()[lockIndex_].exitLock(); }

void initMethodTableLock() { (void)chainLocks(); }

bool createMethodTable() {
  std::lock_guard<std::mutex> guard(gTableLifecycle);
  if (gTable.load(std::memory_order_acquire) != nullptr) return true;
  unsigned size = gMethodHashSize > 0 ? static_cast<unsigned>(gMethodHashSize)
                                       : static_cast<unsigned>(kDefaultMethodHashSize);
  auto* table = new (std::nothrow) MethodTable;
  if (table == nullptr) return false;
  table->size = size;
  table->heads = new (std::nothrow) std::atomic<jmethod_t*>[size];
  if (table->heads == nullptr) {
    delete table;
    return false;
  }
  for (unsigned i = 0; i < size; ++i) table->heads[i].store(nullptr, std::memory_order_relaxed);
  probeLogf(ProbeLog::kDebug, "Hash size %u", size);
  Utils::setMethodHashSize(size);
  gTable.store(table, std::memory_order_release);
  return true;
}

void deleteMethodTable() {
  std::lock_guard<std::mutex> guard(gTableLifecycle);
  MethodTable* table = gTable.exchange(nullptr, std::memory_order_seq_cst);
  if (table == nullptr) return;
  waitForUnlockedMethodReaders();
  delete[] table->heads;
  delete table;
}

bool isMethodTableCreated() { return gTable.load(std::memory_order_acquire) != nullptr; }

unsigned methodTableSize() {
  MethodTable* table = gTable.load(std::memory_order_acquire);
  return table != nullptr ? table->size : 0;
}

jmethod_t* getMethod(jmethodID id) {
  if (id == nullptr) return nullptr;
  ReaderStripe& stripe = gReaders[(reinterpret_cast<uintptr_t>(id) >> 3) % kMethodLockCount];
  // Counted under an epoch still current after the count: a lookup counted under
  // a parity a flip has already passed would be invisible to the next waiter,
  // which waits on the other parity, and could walk onto what that waiter frees.
  unsigned parity;
  for (;;) {
    unsigned epoch = gEpoch.load(std::memory_order_seq_cst);
    parity = epoch & 1u;
    stripe.count[parity].fetch_add(1, std::memory_order_seq_cst);
    if (gEpoch.load(std::memory_order_seq_cst) == epoch) break;
    stripe.count[parity].fetch_sub(1, std::memory_order_release);
  }
  jmethod_t* found = nullptr;
  MethodTable* table = gTable.load(std::memory_order_seq_cst);
  if (table != nullptr) {
    unsigned index = chainOf(id, table->size);
    if (gUseMethodLocks.load(std::memory_order_seq_cst)) {
      MethodChainLock lock(index);
      found = walkChain(table, index, id);
    } else {
      found = walkChain(table, index, id);
    }
  }
  stripe.count[parity].fetch_sub(1, std::memory_order_release);
  return found;
}

void waitForUnlockedMethodReaders() {
  std::lock_guard<std::mutex> guard(gDrainMutex);
  unsigned old = gEpoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
  for (ReaderStripe& stripe : gReaders) waitUntilZero(stripe.count[old]);
}

}  // namespace orv
