/*
 * Keeps the registry of loaded classes as one singly linked chain behind a sentinel head, walked
 * only under gClassListLock, where each entry owns its name and its method records, which are also
 * placed in the method table. Entries are built from class-load events or by the method-level
 * module, joined to both tables by doRegister, and leave either at once or by being marked dirty
 * and later freed by cleanupDirtyClasses, which runs under jclass_t::unLoadLock_ after a count of
 * unloads. Anything handed to class events is a clone, so queued events never point at chain
 * entries. Sequence numbers and the name-separator choice are kept apart from the chain, each with
 * its own lock or atomic.
 */
#include "instrument/class_table.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "base/probe_log.h"
#include "base/utils.h"
#include "events/method_switches.h"
#include "instrument/class_filter.h"

namespace orv {

// gClassListLock guards every walk of the chain and every change to next links; unLoadLock_ guards
// the unload count and the sweep, and is always taken before gClassListLock.
OrvOsLock gClassListLock;
OrvOsLock jclass_t::unLoadLock_;

namespace {

// The sentinel of the one chain; null until createClassTable().
std::atomic<jclass_t*> gClassHead{nullptr};

// The sequence lock is always usable; gSequenceLockCreated only decides whether resetClassSequence
// acts.
OrvOsLock gClassSequenceLock;
std::atomic<bool> gSequenceLockCreated{false};
uint32_t gClassSequenceId = 0;  // under gClassSequenceLock

unsigned gUnloadCount = 0;  // under jclass_t::unLoadLock_

// 0 means no separator chosen yet; translateSeparator sets it once.
std::atomic<char> gSeparator{0};

// Caller holds gClassListLock. The walk starts after the sentinel so it never matches, and entries
// are pushed at the front, so the first match is the newest.
jclass_t* findByIdLocked(jobjectID id) {
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr || id == nullptr) return nullptr;
  for (jclass_t* e = head->next; e != nullptr; e = e->next) {
    if (!e->is_dirty && e->class_id == id) return e;
  }
  return nullptr;
}

jclass_t* findByNameLocked(const char* name) {
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr || name == nullptr) return nullptr;
  for (jclass_t* e = head->next; e != nullptr; e = e->next) {
    // Entries without a name are skipped rather than passed to strcmp.
    if (!e->is_dirty && e->class_name != nullptr && strcmp(e->class_name, name) == 0) return e;
  }
  return nullptr;
}

// Unlinks the methods of an entry that is no longer in the class chain (chain
// locks are taken inside gClassListLock, the allowed order).
void unlinkMethods(jclass_t* e) {
  for (int i = 0; i < e->num_methods; ++i) e->methods[i].removeFromMethodTable();
}

// Zero or negative intervals mean no pause.
void sleepMillis(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---------------------------------------------------------------------------
// jclass_t

jclass_t::jclass_t() = default;

jclass_t::jclass_t(const JVMPI_Event* event) {
  if (event == nullptr) return;
  const auto& load = event->u.class_load;
  class_id = load.class_id;
  class_name = Utils::cstrdup(load.class_name);
  translateSeparator(class_name);
  sequenceID = getNextClassSequence();
  delete_flag = 0;
  is_filtered = isClassFiltered(class_name);
  type = -1;
  // A negative count, or a positive count with a null methods array, gives an entry with no
  // methods (e.g. -3 gives 0).
  num_methods = (load.num_methods > 0 && load.methods != nullptr) ? load.num_methods : 0;
  methods = num_methods > 0 ? new jmethod_t[num_methods] : nullptr;
  for (int i = 0; i < num_methods; ++i) {
    const JVMPI_Method& m = load.methods[i];
    methods[i].initialize(m.method_name, m.method_signature, m.method_id, this);
  }
}

// Unlike the event constructor, the name is not separator-translated, and type 0 means
// cloneForFirstLoadEvent never announces it.
jclass_t::jclass_t(const char* className, int numMethods) {
  class_name = Utils::cstrdup(className);
  sequenceID = getNextClassSequence();
  is_filtered = isClassFiltered(class_name);
  type = 0;
  num_methods = numMethods > 0 ? numMethods : 0;
  methods = num_methods > 0 ? new jmethod_t[num_methods] : nullptr;
  for (int i = 0; i < num_methods; ++i) {
    methods[i].clazz = this;
    methods[i].type = 0;
  }
}

jclass_t::~jclass_t() {
  if (registered) unregister();
  freeContents();
}

void jclass_t::freeContents() {
  delete[] class_name;
  delete[] methods;
  class_id = nullptr;
  class_name = nullptr;
  sequenceID = 0;
  delete_flag = 0;
  is_filtered = 0;
  type = -1;
  num_methods = 0;
  methods = nullptr;
  next = nullptr;
  registered = false;
}

// The copy gets no next link, is not registered and is not dirty; its method records point to the
// copy as their class.
jclass_t* jclass_t::clone() const {
  auto* copy = new (std::nothrow) jclass_t();
  if (copy == nullptr) return nullptr;
  copy->class_name = Utils::cstrdup(class_name);
  if (num_methods > 0) {
    copy->methods = new (std::nothrow) jmethod_t[num_methods];
    if (copy->methods == nullptr) {
      // num_methods is still 0 and methods null here, so the destructor frees only the name.
      delete copy;
      return nullptr;
    }
    for (int i = 0; i < num_methods; ++i) {
      copy->methods[i].initialize(methods[i].method_name, methods[i].method_signature,
                                  methods[i].method_id, copy);
      copy->methods[i].type = methods[i].type;
    }
  }
  copy->class_id = class_id;
  copy->sequenceID = sequenceID;
  copy->delete_flag = 1;
  copy->is_filtered = filterState();
  copy->type = getType();
  // Set last, so the failure path above never walks a half-built method array.
  copy->num_methods = num_methods;
  return copy;
}

bool jclass_t::doRegister(jclass_t** loadCopy) {
  if (loadCopy != nullptr) *loadCopy = nullptr;
  // Checked before the lock is taken; the registered flag keeps an entry from being linked twice.
  if (registered || !isClassTableCreated() || !isMethodTableCreated()) return false;
  ClassTableLock lock;
  // Two threads can build an entry for the same class (both missed its methods
  // and asked for its load): the second one is not added.
  if (class_id != nullptr && findByIdLocked(class_id) != nullptr) return false;
  // Methods go into the method table before the entry becomes findable, both under the same lock
  // hold.
  for (int i = 0; i < num_methods; ++i) methods[i].addToMethodTable();
  addToClassTableLocked();
  registered = true;
  if (loadCopy != nullptr) *loadCopy = clone();
  return true;
}

void jclass_t::unRegisterMethods() {
  for (int i = 0; i < num_methods; ++i) methods[i].removeFromMethodTable();
  registered = false;
  // registered is cleared before the wait, so the destructor does not unregister this entry a
  // second time.
  waitForUnlockedMethodReaders();
}

void jclass_t::unregister() {
  // Out of the class chain first, so no class-table walk finds a half-removed entry.
  removeFromClassTable();
  unRegisterMethods();
  registered = false;
}

void jclass_t::addToClassTable() {
  ClassTableLock lock;
  addToClassTableLocked();
}

void jclass_t::addToClassTableLocked() {
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr) return;
  // Newest entry first; without a table nothing is linked.
  next = head->next;
  head->next = this;
}

void jclass_t::removeFromClassTable() {
  ClassTableLock lock;
  removeFromClassTableLocked();
}

bool jclass_t::removeFromClassTableLocked() {
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr) return false;
  // Returns false when the entry is not linked, e.g. when an unload already unlinked it.
  for (jclass_t* prev = head; prev->next != nullptr; prev = prev->next) {
    if (prev->next == this) {
      prev->next = next;
      next = nullptr;
      return true;
    }
  }
  return false;
}

void jclass_t::markDirty() {
  ClassTableLock lock;
  markDirtyLocked();
}

void jclass_t::markDirtyLocked() {
  is_dirty = true;
  // Release stores, because method lookups read the dirty flag without the class-table lock.
  for (int i = 0; i < num_methods; ++i) methods[i].dirty.store(true, std::memory_order_release);
}

// Example: with a limit of 3, the first two calls only count and return; the third sweeps and
// resets the count to 0. A limit of 0 or 1 sweeps on every call.
void jclass_t::cleanupDirtyClasses() {
  int limit = gClassUnloadCleanup.load();
  if (limit == -1) return;
  unLoadLock_.enterLock();
  ++gUnloadCount;
  if (gUnloadCount < static_cast<unsigned>(limit)) {
    unLoadLock_.exitLock();
    return;
  }
  // Lookups take their chain lock from here on; the pause lets callers finish
  // with records they found before the switch.
  bool wasLocked = gUseMethodLocks.exchange(true);
  sleepMillis(gMethodHashWaitInterval.load());
  waitForUnlockedMethodReaders();

  // Dirty entries are collected here and freed only after the lock is released and readers have
  // drained.
  jclass_t* freeList = nullptr;
  gClassListLock.enterLock();
  ProbeLog::_logInfo("Cleaning up class table..");
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head != nullptr) {
    jclass_t* prev = head;
    while (prev->next != nullptr) {
      jclass_t* e = prev->next;
      if (!e->is_dirty) {
        prev = e;
        continue;
      }
      // Unlinked before its methods, so no walk reaches an entry whose method records are gone.
      prev->next = e->next;
      unlinkMethods(e);
      e->registered = false;  // its destructor must not look for it again
      e->next = freeList;
      freeList = e;
    }
  }
  ProbeLog::_logInfo("Done cleaning up class table");
  gUnloadCount = 0;
  gClassListLock.exitLock();

  // A lookup that was still on an unlinked record has finished after this.
  waitForUnlockedMethodReaders();
  while (freeList != nullptr) {
    jclass_t* e = freeList;
    freeList = e->next;
    e->next = nullptr;
    delete e;
  }
  gUseMethodLocks.store(wasLocked);
  unLoadLock_.exitLock();
}

unsigned jclass_t::getUnloadCount() {
  unLoadLock_.enterLock();
  // Read under unLoadLock_, since the count changes only under that lock.
  unsigned n = gUnloadCount;
  unLoadLock_.exitLock();
  return n;
}

// Both do nothing; the locks are static objects that exist from start-up.
void jclass_t::initialize() {}
void jclass_t::destroy() {}

// ---------------------------------------------------------------------------
// Module functions

void initClassTableLock() { jclass_t::initialize(); }
void endClassTableLock() { jclass_t::destroy(); }
void initClassSequenceLock() { gSequenceLockCreated.store(true); }
void endClassSequenceLock() { gSequenceLockCreated.store(false); }

// Idempotent: when two callers race, the one that loses the compare-exchange frees its own
// sentinel, and both return true.
bool createClassTable() {
  if (gClassHead.load(std::memory_order_acquire) != nullptr) return true;
  auto* sentinel = new (std::nothrow) jclass_t();
  if (sentinel == nullptr) return false;
  jclass_t* expected = nullptr;
  if (!gClassHead.compare_exchange_strong(expected, sentinel)) delete sentinel;
  return true;
}

void deleteClassTable() {
  // Lock order: the unload lock, then the class-table lock. Unloads counted for a
  // sweep belong to the table that goes away.
  jclass_t::unLoadLock_.enterLock();
  gClassListLock.enterLock();
  gUnloadCount = 0;
  // Swapped to null first, so isClassTableCreated turns false and new registrations are refused
  // before the entries go.
  jclass_t* head = gClassHead.exchange(nullptr);
  jclass_t* chain = nullptr;
  if (head != nullptr) {
    chain = head->next;
    head->next = nullptr;
    for (jclass_t* e = chain; e != nullptr; e = e->next) {
      unlinkMethods(e);
      // So the delete below does not run unregister, which would take gClassListLock again.
      e->registered = false;
    }
  }
  gClassListLock.exitLock();
  jclass_t::unLoadLock_.exitLock();
  if (head == nullptr) return;
  // Entries are freed only after every lookup still on their method records has finished; the
  // sentinel goes last.
  waitForUnlockedMethodReaders();
  while (chain != nullptr) {
    jclass_t* e = chain;
    chain = e->next;
    e->next = nullptr;
    delete e;
  }
  delete head;
}

bool isClassTableCreated() { return gClassHead.load(std::memory_order_acquire) != nullptr; }

jclass_t* getClassForName(const char* name) {
  if (name == nullptr) return nullptr;
  // The lock is released before the entry is returned to the caller.
  ClassTableLock lock;
  return findByNameLocked(name);
}

jclass_t* getClassEntry(jobjectID class_id) {
  if (class_id == nullptr) return nullptr;
  ClassTableLock lock;
  return findByIdLocked(class_id);
}

void reapplyFilter() {
  ClassTableLock lock;
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr) return;
  // setFilterState is atomic because filter state is read outside the lock.
  for (jclass_t* e = head->next; e != nullptr; e = e->next) e->setFilterState(isClassFiltered(e->class_name));
}

void resetClassSequence() {
  if (!gSequenceLockCreated.load()) return;
  gClassSequenceLock.enterLock();
  // After this the next getNextClassSequence returns 1.
  gClassSequenceId = 0;
  gClassSequenceLock.exitLock();
}

uint32_t getNextClassSequence() {
  gClassSequenceLock.enterLock();
  // Pre-increment: the first number handed out is 1, and 0 is left for entries without a number.
  uint32_t value = ++gClassSequenceId;
  gClassSequenceLock.exitLock();
  return value;
}

uint32_t getCurrentClassSequence() {
  gClassSequenceLock.enterLock();
  uint32_t value = gClassSequenceId;
  gClassSequenceLock.exitLock();
  return value;
}

// Example: if the first name seen is "java.lang.String", '.' is chosen and it becomes
// "java/lang/String", as does a later "a.b"; if the first is "Foo" or "java/lang/String", '/' is
// chosen and a later "a.b" stays as it is.
void translateSeparator(char* name) {
  if (name == nullptr) return;
  char sep = gSeparator.load(std::memory_order_acquire);
  if (sep == 0) {
    char chosen = strchr(name, '.') != nullptr ? '.' : '/';
    // Only the first thread to choose wins; a thread that loses reloads the winner's choice.
    gSeparator.compare_exchange_strong(sep, chosen);
    sep = gSeparator.load(std::memory_order_acquire);
  }
  if (sep != '.') return;
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '.') *p = '/';
  }
}

void resetSeparatorChoiceForTest() { gSeparator.store(0); }

// ---------------------------------------------------------------------------
// Class-event helpers

jclass_t* registerClassFromEvent(const JVMPI_Event* event) {
  if (event == nullptr || !isClassTableCreated() || !isMethodTableCreated()) return nullptr;
  jobjectID id = event->u.class_load.class_id;
  // The cheap lookup avoids building an entry for a class already registered.
  if (jclass_t* existing = getClassEntry(id)) return existing;
  // Building an entry consumes a sequence number even when the entry is later dropped.
  auto* entry = new (std::nothrow) jclass_t(event);
  if (entry == nullptr) return nullptr;
  if (entry->doRegister()) return entry;
  delete entry;  // registered meanwhile by another thread (or no tables)
  // Returns the entry registered by the thread that won, or null when there are no tables.
  return getClassEntry(id);
}

jclass_t* cloneForFirstLoadEvent(jclass_t* cls) {
  // The unlocked check skips the lock for classes announced before; the check under the lock makes
  // sure only one caller gets the LOAD clone.
  if (cls == nullptr || cls->getType() != -1) return nullptr;
  ClassTableLock lock;
  if (cls->getType() != -1 || cls->is_dirty) return nullptr;
  cls->setClassType(0);
  return cls->clone();
}

namespace {

bool unloadFound(JNIEnv* env, jclass_t* (*find)(const void*), const void* key) {
  jclass_t* copy = nullptr;
  jclass_t* freeNow = nullptr;
  {
    ClassTableLock lock;
    // find runs with gClassListLock held, which findById and findByName need.
    jclass_t* entry = find(key);
    if (entry == nullptr) return false;
    // The copy still carries the method ids: it is taken before the entry changes.
    copy = entry->clone();
    if (gClassUnloadCleanup.load() != -1) {
      entry->is_dirty = true;
      for (int i = 0; i < entry->num_methods; ++i) {
        entry->methods[i].dirty.store(true, std::memory_order_release);
      }
    } else {
      // Out of the class chain under this lock, so no other unload finds it.
      jclass_t* head = gClassHead.load(std::memory_order_acquire);
      // prev != nullptr covers a table deleted meanwhile, where head is null.
      for (jclass_t* prev = head; prev != nullptr && prev->next != nullptr; prev = prev->next) {
        if (prev->next == entry) {
          prev->next = entry->next;
          entry->next = nullptr;
          break;
        }
      }
      freeNow = entry;
    }
  }
  if (copy != nullptr) {
    // queueClassEvent takes ownership of the copy whatever the outcome.
    queueClassEvent(env, copy, kClassEventUnload);
  } else {
    ProbeLog::_logError("Class unload: no memory for the unload event's copy of the class");
  }
  if (freeNow != nullptr) {
    freeNow->unRegisterMethods();  // waits until no lookup is on its records
    delete freeNow;
  } else {
    // Called after gClassListLock is released, since the sweep takes unLoadLock_ first and then
    // gClassListLock.
    jclass_t::cleanupDirtyClasses();
  }
  return true;
}

// The key is the class id passed through unchanged as a pointer.
jclass_t* findById(const void* key) { return findByIdLocked(static_cast<jobjectID>(const_cast<void*>(key))); }
jclass_t* findByName(const void* key) { return findByNameLocked(static_cast<const char*>(key)); }

}  // namespace

bool unloadClassById(JNIEnv* env, jobjectID class_id) {
  if (class_id == nullptr) return false;
  return unloadFound(env, findById, class_id);
}

bool unloadClassByName(JNIEnv* env, const char* name) {
  if (name == nullptr) return false;
  return unloadFound(env, findByName, name);
}

int forEachAnnouncedClassClone(const std::function<void(jclass_t* clone)>& fn) {
  ClassTableLock lock;
  jclass_t* head = gClassHead.load(std::memory_order_acquire);
  if (head == nullptr) return 0;
  int visited = 0;
  for (jclass_t* e = head->next; e != nullptr; e = e->next) {
    // Dirty entries and entries not yet announced (type -1) are skipped.
    if (e->is_dirty || e->getType() == -1) continue;
    ++visited;
    // fn runs while gClassListLock is held; an entry whose clone fails is still counted as
    // visited, but fn is not called for it.
    if (jclass_t* copy = e->clone()) fn(copy);
  }
  return visited;
}

}  // namespace orv
