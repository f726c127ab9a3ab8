// The method table: every method of every registered class, found by method id.
//
// A hash table of `gMethodHashSize` chains (55511 by default); chain i is
// guarded by lock i mod 67. Insertions and removals always hold the chain lock.
// Lookups (on every method entry and exit) normally take no lock: records are
// published with release stores and walked with acquire loads, and each unlocked
// walk is counted so that whoever frees records can wait until no unlocked walk
// can still be on them. While `gUseMethodLocks` is on, lookups hold the chain lock
// instead.
//
// A record remembers the chain it was added to, so it is always unlinked from
// that chain by identity, whatever its id (two records may carry the same id).
#ifndef ORV_INSTRUMENT_METHOD_TABLE_H
#define ORV_INSTRUMENT_METHOD_TABLE_H

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "base/utils.h"
#include "events/method_id.h"  // methodIdFromJava

namespace orv {

struct jclass_t;

// Chain index of a method id in the current method table (full pointer width).
inline unsigned getMethHashIndex(jmethodID id) {
  return getMethHashIndex(reinterpret_cast<uintptr_t>(id));
}

struct jmethod_t {
  static constexpr unsigned kNotLinked = 0xFFFFFFFFu;

  char* method_name = nullptr;       // owned
  char* method_signature = nullptr;  // owned
  jmethodID method_id = nullptr;     // key; not changed while the record is linked
  jclass_t* clazz = nullptr;         // owning class entry (not owned)
  std::atomic<jmethod_t*> next{nullptr};  // link in its chain
  int type = -1;                     // 0 for methods registered by the method-level module
  // Chain the record was added to (kNotLinked when not in the table); changed
  // only under that chain's lock.
  unsigned chain_index = kNotLinked;
  // Set when the owning class is marked dirty: lookups no longer find the record,
  // although it stays linked and readable until the clean-up frees it.
  std::atomic<bool> dirty{false};

  jmethod_t() = default;
  jmethod_t(const char* name, const char* signature, jmethodID id, jclass_t* owner);
  ~jmethod_t();
  jmethod_t(const jmethod_t&) = delete;
  jmethod_t& operator=(const jmethod_t&) = delete;

  // Copies both strings (null stays null) and stores the id and the owner.
  // Replaces strings set before.
  void initialize(const char* name, const char* signature, jmethodID id, jclass_t* owner);
  // A new unlinked record with copies of name, signature and id, owned by `owner`
  // (this record's owner when null).
  jmethod_t* clone(jclass_t* owner = nullptr) const;

  // Adds the record at the head of its chain. False when the method table does
  // not exist or the record is already linked.
  bool addToMethodTable();
  // Unlinks this very record from the chain it was added to. False when it was
  // not linked. Walks that are on the record keep a valid `next`; free it only
  // after waitForUnlockedMethodReaders().
  bool removeFromMethodTable();
  bool isLinked() const;
  bool isDirty() const { return dirty.load(std::memory_order_acquire); }
};

// Number of chains the next createMethodTable() makes; set from the Java side's
// "methodHashSize" (0 there: 55511).
extern int gMethodHashSize;
constexpr int kDefaultMethodHashSize = 55511;
constexpr int kMethodLockCount = 67;

// Creates the 67 chain locks (they exist from the start; kept for the calling order).
void initMethodTableLock();
// Builds the chains (once; a second call keeps the table) and prints
// "Hash size %d \n". False when memory is short.
bool createMethodTable();
// Frees the chain heads. Records still linked are left to their classes; call
// after deleteClassTable().
void deleteMethodTable();
bool isMethodTableCreated();
// Number of chains of the current table (0 without a table).
unsigned methodTableSize();

// The record with this id, or null (id 0, no table, not found, or its class
// marked dirty).
jmethod_t* getMethod(jmethodID id);

// Waits until every lookup that walked the table without a lock when this was
// called has finished. Records already unlinked can be freed after it.
void waitForUnlockedMethodReaders();

// Holding the lock of one chain, for code that must walk it.
class MethodChainLock {
 public:
  explicit MethodChainLock(unsigned chainIndex);
  ~MethodChainLock();
  MethodChainLock(const MethodChainLock&) = delete;
  MethodChainLock& operator=(const MethodChainLock&) = delete;

 private:
  unsigned lockIndex_;
};

}  // namespace orv

#endif  // ORV_INSTRUMENT_METHOD_TABLE_H
