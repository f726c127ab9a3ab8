// The class table: one entry (jclass_t) per registered class, found by class id
// or by name, plus the class sequence that numbers classes on the wire.
//
// Entries come from class-load events and from the method-level module. When a
// class is unloaded its entry is either freed at once (gClassUnloadCleanup -1,
// method lookups locked) or marked dirty (no longer found, still linked) and freed
// by the clean-up sweep that runs every gClassUnloadCleanup unloads.
//
// Class events never hold a table entry: LOAD and UNLOAD events carry a clone
// (delete_flag 1) that the event frees, so freeing an entry can never leave a
// queued event pointing at freed memory.
//
// Locks, always taken in this order: the unload lock (jclass_t::unLoadLock_), the
// class-table lock (gClassListLock), one method-chain lock. Never delete a
// registered entry while holding gClassListLock (its destructor takes it).
#ifndef ORV_INSTRUMENT_CLASS_TABLE_H
#define ORV_INSTRUMENT_CLASS_TABLE_H

#include <jni.h>

#include <cstdint>
#include <functional>

#include "base/orv_lock.h"
#include "instrument/method_table.h"
#include "platform/jvmpi.h"

namespace orv {

struct jclass_t {
  jobjectID class_id = nullptr;  // 0 for entries of the method-level module
  char* class_name = nullptr;    // owned
  uint32_t sequenceID = 0;
  uint8_t delete_flag = 0;       // 1: owned by a class event, freed with it
  int is_filtered = 0;           // isClassFiltered(class_name); see filterState()
  int type = 0;                  // -1 until announced by a LOAD event; see getType()
  int num_methods = 0;
  jmethod_t* methods = nullptr;  // owned array of num_methods
  jclass_t* next = nullptr;      // link in the class chain (under gClassListLock)
  bool registered = false;       // in both tables
  bool is_dirty = false;         // unloaded, waiting for the sweep (under gClassListLock)

  // Every field zero.
  jclass_t();
  // From a class-load event: class id, name (separators translated to "/"), next
  // sequence number, filter state, type -1, the event's methods (a negative count
  // gives none).
  explicit jclass_t(const JVMPI_Event* event);
  // For the method-level module: the name copied unchanged, next sequence number,
  // filter state, type 0, class id 0, and `numMethods` default records to be set
  // up with methods[i].initialize(name, signature, id, this).
  jclass_t(const char* className, int numMethods);
  // Unregisters a registered entry first (takes the table locks).
  ~jclass_t();
  jclass_t(const jclass_t&) = delete;
  jclass_t& operator=(const jclass_t&) = delete;

  // A copy for a class event: same id, name, sequence, filter state, type and
  // methods (names, signatures, ids, owned by the copy); delete_flag 1; not
  // registered. Null when memory is short.
  jclass_t* clone() const;

  // Adds the methods to the method table and the entry to the class table, under
  // gClassListLock. A class whose id (non-zero) is already registered is not
  // added again: false, and the caller frees this entry. False as well without
  // tables or when already registered. With `loadCopy`, a clone for the LOAD
  // event is made under the same lock (null when not registered or no memory),
  // so a concurrent unload cannot free the entry before it is copied.
  bool doRegister(jclass_t** loadCopy = nullptr);
  // Removes the entry from both tables and waits until no lookup can still be on
  // its method records; it can then be freed.
  void unregister();
  void unRegisterMethods();
  void addToClassTable();
  void removeFromClassTable();

  // Marks the entry unloaded: getClassEntry, getClassForName and getMethod no
  // longer find it; it stays linked until the next sweep frees it.
  void markDirty();
  // Counts one unload; every gClassUnloadCleanup-th call switches method lookups to
  // locked mode, waits gMethodHashWaitInterval ms and until every lookup in flight
  // has finished, then unlinks and frees every dirty entry. Nothing with -1.
  static void cleanupDirtyClasses();
  // Unloads counted since the last sweep.
  static unsigned getUnloadCount();

  static void initialize();
  static void destroy();

  // Atomic accessors for the two fields read outside the lock.
  int getType() const { return __atomic_load_n(&type, __ATOMIC_ACQUIRE); }
  void setClassType(int t) { __atomic_store_n(&type, t, __ATOMIC_RELEASE); }
  int filterState() const { return __atomic_load_n(&is_filtered, __ATOMIC_ACQUIRE); }
  void setFilterState(int f) { __atomic_store_n(&is_filtered, f, __ATOMIC_RELEASE); }

  static OrvOsLock unLoadLock_;

 private:
  void markDirtyLocked();
  void addToClassTableLocked();
  bool removeFromClassTableLocked();
  void freeContents();
};

// The class-table lock. Any code that walks the class chain holds it.
extern OrvOsLock gClassListLock;

// Scoped hold of gClassListLock.
class ClassTableLock {
 public:
  ClassTableLock() { gClassListLock.enterLock(); }
  ~ClassTableLock() { gClassListLock.exitLock(); }
  ClassTableLock(const ClassTableLock&) = delete;
  ClassTableLock& operator=(const ClassTableLock&) = delete;
};

// Lock set-up (the locks exist from the start; these keep the calling order and
// the "created" state that resetClassSequence tests).
void initClassTableLock();
void endClassTableLock();
void initClassSequenceLock();
void endClassSequenceLock();

// The table: one chain behind a sentinel, newest entry first. createClassTable
// builds it once; deleteClassTable frees every entry and the table.
bool createClassTable();
void deleteClassTable();
bool isClassTableCreated();

// First (newest) entry with this name / this class id, skipping dirty entries;
// null for a null name or id 0.
jclass_t* getClassForName(const char* name);
jclass_t* getClassEntry(jobjectID class_id);

// Recomputes every entry's filter state (after the include/exclude lists change).
void reapplyFilter();

void resetClassSequence();
uint32_t getNextClassSequence();
uint32_t getCurrentClassSequence();

// Rewrites a class name in place to "/" separators. The first name ever seen
// decides: a dotted first name makes every later name have its dots replaced; an
// undotted one leaves every later name alone.
void translateSeparator(char* name);
// Forgets the separator choice (tests only).
void resetSeparatorChoiceForTest();

// --- Class-event helpers ------------------------------------------------------
// Class event subtypes as the wire knows them.
constexpr int kClassEventLoad = 3;
constexpr int kClassEventUnload = 4;

// Registers the class of a class-load event once: the existing entry when the
// class id is already registered, else a new registered entry. Null without
// tables.
jclass_t* registerClassFromEvent(const JVMPI_Event* event);

// First announcement of a class: when its type is still -1, sets it to 0 under
// gClassListLock and returns a clone for the LOAD event (the caller queues it
// with queueClassEvent); null when it was announced before.
jclass_t* cloneForFirstLoadEvent(jclass_t* cls);

// Unload of a class by id (class-unload events) or by name (method-level
// module): under gClassListLock the entry is found and either marked dirty
// (then the sweep counter advances) or taken out of the class table and freed
// at once (gClassUnloadCleanup -1); an UNLOAD event with a clone is queued for
// `env`. False when no such class.
bool unloadClassById(JNIEnv* env, jobjectID class_id);
bool unloadClassByName(JNIEnv* env, const char* name);

// Calls `fn` with a clone of every announced (type != -1), live entry, newest
// first, holding gClassListLock; `fn` owns the clone. Returns the number of
// entries visited. For the re-send of class data after a reconnection.
int forEachAnnouncedClassClone(const std::function<void(jclass_t* clone)>& fn);

// Most methods a class file can declare (its method count is 16 bits).
constexpr int kMaxClassMethods = 65535;

// Queues a class event of `subType` holding `clone` (delete_flag 1) on the
// thread of `env`; ownership passes in every outcome. True when queued. A clone
// with more than kMaxClassMethods methods is refused with a log line.
bool queueClassEvent(JNIEnv* env, jclass_t* clone, int subType);

// Test seam: while set, queueClassEvent hands every clone to `sink` instead.
using ClassEventSink = bool (*)(JNIEnv* env, jclass_t* clone, int subType);
void setClassEventSinkForTest(ClassEventSink sink);

}  // namespace orv

#endif  // ORV_INSTRUMENT_CLASS_TABLE_H
