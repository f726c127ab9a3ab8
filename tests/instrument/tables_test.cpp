// Class and method tables: registration, lookups, unload with and without the
// deferred sweep, class-event copies, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/method_switches.h"
#include "instrument/class_filter.h"
#include "instrument/class_table.h"
#include "instrument/method_table.h"
#include "tests/support/fake_jvmpi.h"

using namespace orv;

namespace {

// Test ids are plain integers cast to the opaque JVMPI handle types and serve only as keys for the
// tables here.
jmethodID mid(uintptr_t v) { return reinterpret_cast<jmethodID>(v); }
jobjectID cid(uintptr_t v) { return reinterpret_cast<jobjectID>(v); }

// A class-load event with its own storage.
struct LoadedClass {
  // The event holds pointers into name, names, sigs and methods, so a LoadedClass must stay at one
  // address while its event is used; the tests that build many of them keep each one behind a
  // unique_ptr so the address stays fixed as the vector grows.
  std::string name;
  std::vector<std::string> names, sigs;
  std::vector<JVMPI_Method> methods;
  JVMPI_Event event{};

  LoadedClass(const std::string& className, uintptr_t classId, std::vector<uintptr_t> ids) : name(className) {
    // Every name is pushed before any c_str is taken in the second loop; pushing and taking
    // pointers in one loop could move earlier strings when the vector grows and leave dangling
    // pointers in the methods.
    for (size_t i = 0; i < ids.size(); ++i) {
      names.push_back("m" + std::to_string(i));
      sigs.push_back("()V");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      JVMPI_Method m{};
      m.method_name = const_cast<char*>(names[i].c_str());
      m.method_signature = const_cast<char*>(sigs[i].c_str());
      m.method_id = mid(ids[i]);
      methods.push_back(m);
    }
    event.event_type = JVMPI_EVENT_CLASS_LOAD;
    event.u.class_load.class_name = name.c_str();
    event.u.class_load.num_methods = static_cast<jint>(methods.size());
    // An empty list gives a null array, which NegativeOrMissingMethods pairs with a nonzero count.
    event.u.class_load.methods = methods.empty() ? nullptr : methods.data();
    event.u.class_load.class_id = cid(classId);
  }
};

// Class events handed to the queue, kept for inspection.
struct Captured {
  // Each clone is owned by gCaptured until clearCaptured deletes it at teardown.
  jclass_t* clone;
  int subType;
};
std::mutex gCapturedMutex;
std::vector<Captured> gCaptured;

// Installed through setClassEventSinkForTest in place of the event queue. It keeps every copy so a
// test can read it after its class is gone, and returns true to report the event as accepted. The
// mutex is needed because several tests queue events from many threads at once.
bool captureSink(JNIEnv*, jclass_t* clone, int subType) {
  std::lock_guard<std::mutex> guard(gCapturedMutex);
  gCaptured.push_back({clone, subType});
  return true;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvmpi::install();
    gUseMethodLocks.store(false);
    gClassUnloadCleanup.store(150);
    // The wait interval is 0 here and goes back to 5000 in TearDown, the default the switches test
    // expects.
    gMethodHashWaitInterval.store(0);
    gMethodHashSize = 7;  // few chains: records of different classes share them
    initMethodTableLock();
    initClassTableLock();
    initClassSequenceLock();
    ASSERT_TRUE(createMethodTable());
    ASSERT_TRUE(createClassTable());
    // Restarting the sequence lets the first registration of every test get sequence 1.
    resetClassSequence();
    setClassEventSinkForTest(captureSink);
  }
  // Every global that SetUp changed is put back to the defaults the switches test expects, and the
  // filter lists are released so no include or exclude pattern reaches the next test.
  void TearDown() override {
    deleteClassTable();
    deleteMethodTable();
    setClassEventSinkForTest(nullptr);
    clearCaptured();
    releaseClassFilterLists();
    gMethodHashSize = kDefaultMethodHashSize;
    gUseMethodLocks.store(false);
    gClassUnloadCleanup.store(150);
    gMethodHashWaitInterval.store(5000);
    FakeJvmpi::uninstall();
  }
  static void clearCaptured() {
    std::lock_guard<std::mutex> guard(gCapturedMutex);
    for (auto& c : gCaptured) delete c.clone;
    gCaptured.clear();
  }
  // Returns a copy of the vector, so callers iterate without holding the mutex; the clones it
  // points to stay owned by gCaptured.
  static std::vector<Captured> captured() {
    std::lock_guard<std::mutex> guard(gCapturedMutex);
    return gCaptured;
  }
  // Returns null when registration fails, as RegistrationNeedsTheTables expects.
  static jclass_t* reg(const LoadedClass& c) { return registerClassFromEvent(&c.event); }
};

// A fresh entry has type -1 until a LOAD copy is made, and name lookup needs an exact match:
// "com/acme/Fo" does not find "com/acme/Foo".
TEST_F(TablesTest, RegistrationMakesClassAndMethodsFindable) {
  LoadedClass c("com/acme/Foo", 0x1000, {0x80000000, 0x80000008, 0x80000010});
  jclass_t* e = reg(c);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->registered);
  EXPECT_EQ(e->sequenceID, 1u);
  EXPECT_EQ(e->getType(), -1);
  EXPECT_EQ(e->delete_flag, 0);
  EXPECT_EQ(e->filterState(), 0);
  EXPECT_EQ(e->num_methods, 3);
  EXPECT_EQ(getClassEntry(cid(0x1000)), e);
  EXPECT_EQ(getClassForName("com/acme/Foo"), e);
  EXPECT_EQ(getClassForName("com/acme/Fo"), nullptr);
  EXPECT_EQ(getClassForName(nullptr), nullptr);
  EXPECT_EQ(getClassEntry(nullptr), nullptr);
  EXPECT_EQ(getClassEntry(cid(0x2000)), nullptr);
  // Each record is the i-th element of the entry's own methods array, and its name is a copy
  // rather than the event's pointer, so it stays valid after the LoadedClass goes away.
  for (int i = 0; i < 3; ++i) {
    jmethod_t* m = getMethod(c.methods[i].method_id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, &e->methods[i]);
    EXPECT_STREQ(m->method_name, c.names[i].c_str());
    EXPECT_STREQ(m->method_signature, "()V");
    EXPECT_EQ(m->clazz, e);
    EXPECT_EQ(m->type, -1);
    EXPECT_NE(m->method_name, c.names[i].c_str());  // an owned copy
  }
  EXPECT_EQ(getMethod(nullptr), nullptr);
  EXPECT_EQ(getMethod(mid(0x80000018)), nullptr);
  EXPECT_EQ(getCurrentClassSequence(), 1u);
}

// 0x100000010 and 0x10 share their low 32 bits, so a lookup that compared only 32 bits would find
// the record for both.
TEST_F(TablesTest, IdsAreComparedAtFullWidth) {
  // Same low 32 bits, different high bits.
  LoadedClass c("Wide", 0x1000, {0x100000010ull});
  ASSERT_NE(reg(c), nullptr);
  EXPECT_NE(getMethod(mid(0x100000010ull)), nullptr);
  EXPECT_EQ(getMethod(mid(0x10)), nullptr);
  // A Java int turns into an id through its unsigned 32-bit value: -8 gives 0xFFFFFFF8, not a
  // sign-extended 64-bit value.
  EXPECT_EQ(methodIdFromJava(-8), mid(0xFFFFFFF8u));
  EXPECT_EQ(methodIdFromJava(16), mid(16));
}

// A count of -4, and a count of 2 with a null array, both give an entry with zero methods and a
// null array; Neg's method id never reaches the method table.
TEST_F(TablesTest, NegativeOrMissingMethodsGiveAnEntryWithoutMethods) {
  LoadedClass neg("Neg", 0x1000, {0x80000000});
  neg.event.u.class_load.num_methods = -4;
  LoadedClass none("None", 0x1010, {});
  none.event.u.class_load.num_methods = 2;  // count without an array
  for (LoadedClass* c : {&neg, &none}) {
    jclass_t* e = reg(*c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->num_methods, 0);
    EXPECT_EQ(e->methods, nullptr);
  }
  EXPECT_EQ(getMethod(mid(0x80000000)), nullptr);
}

// filterState is checked again on each call, so it follows list changes without a new
// registration. A com/orvela class gives 1 even when an include pattern is set, and for com/acme
// the include list outweighs the matching exclude list.
TEST_F(TablesTest, FilterStateFollowsTheLists) {
  LoadedClass a("com/acme/Foo", 0x1000, {0x80000000});
  LoadedClass own("com/orvela/Mine", 0x1010, {});
  jclass_t* ea = reg(a);
  jclass_t* eo = reg(own);
  EXPECT_EQ(ea->filterState(), 0);
  EXPECT_EQ(eo->filterState(), 1);
  const char* exc[] = {"com/acme/*"};
  ASSERT_TRUE(setIncludeExcludeLists(nullptr, 0, exc, 1));
  EXPECT_EQ(ea->filterState(), 1);
  const char* inc[] = {"com/acme/*"};
  ASSERT_TRUE(setIncludeExcludeLists(inc, 1, exc, 1));
  EXPECT_EQ(ea->filterState(), 0);
  EXPECT_EQ(eo->filterState(), 1);
}

TEST_F(TablesTest, ClassSequenceRestartsAtOneAfterReset) {
  EXPECT_EQ(getNextClassSequence(), 1u);
  EXPECT_EQ(getNextClassSequence(), 2u);
  EXPECT_EQ(getCurrentClassSequence(), 2u);
  resetClassSequence();
  EXPECT_EQ(getCurrentClassSequence(), 0u);
  EXPECT_EQ(getNextClassSequence(), 1u);
  endClassSequenceLock();  // without the lock a reset does nothing
  resetClassSequence();
  EXPECT_EQ(getCurrentClassSequence(), 1u);
  // Brings the lock back so the rest of the test and the teardown work with a lock as usual.
  initClassSequenceLock();
}

// The first non-null name decides the separator. Slashes first means later dotted names stay as
// they are; dots first means every later name has its dots turned into slashes, and names that
// already use slashes come out unchanged. A null name is ignored.
TEST_F(TablesTest, FirstClassNameFixesTheSeparator) {
  resetSeparatorChoiceForTest();
  char first[] = "java/lang/Object";
  char later[] = "a.b.C";
  translateSeparator(first);
  translateSeparator(later);
  EXPECT_STREQ(first, "java/lang/Object");
  EXPECT_STREQ(later, "a.b.C");

  resetSeparatorChoiceForTest();
  char dotted[] = "java.lang.Object";
  char next[] = "x.y.Z";
  char slashed[] = "p/Q";
  translateSeparator(dotted);
  translateSeparator(next);
  translateSeparator(slashed);
  translateSeparator(nullptr);
  EXPECT_STREQ(dotted, "java/lang/Object");
  EXPECT_STREQ(next, "x/y/Z");
  EXPECT_STREQ(slashed, "p/Q");

  // Entries built from events get their name translated too.
  LoadedClass c("com.acme.Dotted", 0x1000, {});
  jclass_t* e = reg(c);
  EXPECT_STREQ(e->class_name, "com/acme/Dotted");
  // The choice is process-wide, so it is cleared again before the next test registers classes.
  resetSeparatorChoiceForTest();
}

// A clone is a heap copy for an event: delete_flag 1, not registered, with its own name and
// methods whose clazz points at the copy and which are not linked into any chain, so freeing it
// leaves the table's records in place.
TEST_F(TablesTest, CloneIsAnIndependentEventCopy) {
  LoadedClass c("Orig", 0x1000, {0x80000000, 0x80000008});
  jclass_t* e = reg(c);
  e->setClassType(0);
  std::unique_ptr<jclass_t> copy(e->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->delete_flag, 1);
  EXPECT_FALSE(copy->registered);
  EXPECT_EQ(copy->class_id, e->class_id);
  EXPECT_EQ(copy->sequenceID, e->sequenceID);
  EXPECT_EQ(copy->type, 0);
  EXPECT_NE(copy->class_name, e->class_name);
  EXPECT_STREQ(copy->class_name, "Orig");
  ASSERT_EQ(copy->num_methods, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(copy->methods[i].clazz, copy.get());
    EXPECT_EQ(copy->methods[i].method_id, e->methods[i].method_id);
    EXPECT_STREQ(copy->methods[i].method_name, e->methods[i].method_name);
    EXPECT_FALSE(copy->methods[i].isLinked());
  }
  copy.reset();  // freeing the copy leaves the table alone
  EXPECT_EQ(getMethod(mid(0x80000008)), &e->methods[1]);
}

TEST_F(TablesTest, DeferredUnloadHidesTheClassAndTheSweepFreesIt) {
  // With a cleanup count of 3, the first two unloads only hide their class, and the third brings
  // the count to 3, sweeps, and resets it to 0.
  gClassUnloadCleanup.store(3);
  // Three classes whose methods share the 7 chains with a survivor's methods.
  LoadedClass keep("Keep", 0x1000, {0x80000000, 0x80000008, 0x80000010, 0x80000018});
  LoadedClass a("A", 0x1010, {0x80000020, 0x80000028});
  LoadedClass b("B", 0x1020, {0x80000030, 0x80000038});
  LoadedClass d("D", 0x1030, {0x80000040});
  for (auto* c : {&keep, &a, &b, &d}) ASSERT_NE(reg(*c), nullptr);

  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1010)));
  EXPECT_EQ(jclass_t::getUnloadCount(), 1u);
  EXPECT_EQ(getClassEntry(cid(0x1010)), nullptr);
  EXPECT_EQ(getClassForName("A"), nullptr);
  EXPECT_EQ(getMethod(mid(0x80000020)), nullptr);
  // The UNLOAD event carries a copy that still lists the old ids.
  auto events = captured();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subType, kClassEventUnload);
  EXPECT_EQ(events[0].clone->delete_flag, 1);
  ASSERT_EQ(events[0].clone->num_methods, 2);
  EXPECT_EQ(events[0].clone->methods[0].method_id, mid(0x80000020));
  EXPECT_EQ(events[0].clone->methods[1].method_id, mid(0x80000028));

  // A second unload of the same class finds nothing.
  EXPECT_FALSE(unloadClassById(nullptr, cid(0x1010)));
  // An unknown id and a null id both return false and queue no event, so the count stays at 1.
  EXPECT_FALSE(unloadClassById(nullptr, cid(0x9999)));
  EXPECT_FALSE(unloadClassById(nullptr, nullptr));
  EXPECT_EQ(captured().size(), 1u);

  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1020)));
  EXPECT_EQ(jclass_t::getUnloadCount(), 2u);
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1030)));  // third: sweep
  EXPECT_EQ(jclass_t::getUnloadCount(), 0u);
  // The sweep does not turn method locks on.
  EXPECT_FALSE(gUseMethodLocks.load());
  // Every survivor's record is still found in its chain.
  for (auto& m : keep.methods) {
    jmethod_t* found = getMethod(m.method_id);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->clazz->class_name, "Keep");
  }
  EXPECT_NE(getClassEntry(cid(0x1000)), nullptr);
  // The events' copies outlive their entries.
  for (auto& ev : captured()) EXPECT_NE(ev.clone->class_name, nullptr);
}

// With 150, unloads 1 to 149 only raise the pending count; the 150th sweeps and resets it to 0.
// Every unload still queues its own UNLOAD event, 150 in all.
TEST_F(TablesTest, SweepRunsExactlyAtTheConfiguredCount) {
  gClassUnloadCleanup.store(150);
  std::vector<std::unique_ptr<LoadedClass>> classes;
  for (int i = 0; i < 150; ++i) {
    // Class ids are 16 apart and method ids 8 apart, so no two classes share an id.
    classes.emplace_back(new LoadedClass("C" + std::to_string(i), 0x10000 + 16 * i,
                                         {0x80000000u + 8u * static_cast<unsigned>(i)}));
    ASSERT_NE(reg(*classes.back()), nullptr);
  }
  for (int i = 0; i < 149; ++i) ASSERT_TRUE(unloadClassById(nullptr, cid(0x10000 + 16 * i)));
  EXPECT_EQ(jclass_t::getUnloadCount(), 149u);
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x10000 + 16 * 149)));
  EXPECT_EQ(jclass_t::getUnloadCount(), 0u);
  EXPECT_EQ(captured().size(), 150u);
}

// With cleanup -1 the records are freed during the unload itself, so the pending count stays 0
// while Keep's records, which may share chains with Gone's, are still found.
TEST_F(TablesTest, ImmediateUnloadFreesAtOnceWithoutASweep) {
  gClassUnloadCleanup.store(-1);
  gUseMethodLocks.store(true);
  LoadedClass keep("Keep", 0x1000, {0x80000000, 0x80000038});
  LoadedClass gone("Gone", 0x1010, {0x80000008, 0x80000040});
  ASSERT_NE(reg(keep), nullptr);
  ASSERT_NE(reg(gone), nullptr);
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1010)));
  EXPECT_EQ(jclass_t::getUnloadCount(), 0u);
  EXPECT_EQ(getClassEntry(cid(0x1010)), nullptr);
  EXPECT_EQ(getMethod(mid(0x80000008)), nullptr);
  EXPECT_EQ(getMethod(mid(0x80000040)), nullptr);
  EXPECT_NE(getMethod(mid(0x80000000)), nullptr);
  EXPECT_NE(getMethod(mid(0x80000038)), nullptr);
  auto events = captured();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].clone->class_name, "Gone");
  EXPECT_FALSE(unloadClassById(nullptr, cid(0x1010)));
}

// A module entry is built from a name and a method count: type 0, no class id, and methods filled
// in with ids from methodIdFromJava. Unlike entries built from events, its dotted name is kept as
// given.
TEST_F(TablesTest, ModuleEntriesUnloadByNameAndSurviveOtherSweeps) {
  gClassUnloadCleanup.store(1);  // every unload sweeps
  auto* module = new jclass_t("com.acme.Traced", 2);
  EXPECT_EQ(module->type, 0);
  EXPECT_EQ(module->class_id, nullptr);
  module->methods[0].initialize("run", "()V", methodIdFromJava(100), module);
  module->methods[1].initialize("stop", "()V", methodIdFromJava(108), module);
  jclass_t* loadCopy = nullptr;
  ASSERT_TRUE(module->doRegister(&loadCopy));
  ASSERT_NE(loadCopy, nullptr);
  EXPECT_EQ(loadCopy->delete_flag, 1);
  EXPECT_EQ(loadCopy->type, 0);
  EXPECT_EQ(loadCopy->methods[1].method_id, methodIdFromJava(108));
  // The sink takes ownership of this LOAD copy; it becomes events[0].
  queueClassEvent(nullptr, loadCopy, kClassEventLoad);
  // A second doRegister fails and sets the out pointer to null, so no second LOAD copy is made.
  EXPECT_FALSE(module->doRegister(&loadCopy));  // already registered
  EXPECT_EQ(loadCopy, nullptr);
  EXPECT_STREQ(getClassForName("com.acme.Traced")->class_name, "com.acme.Traced");  // unchanged name

  LoadedClass other("Other", 0x1000, {0x80000000});
  ASSERT_NE(reg(other), nullptr);
  // Every unload sweeps here, yet the module entry and its records stay linked.
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1000)));  // sweeps; the module entry stays
  EXPECT_EQ(getMethod(methodIdFromJava(100)), &module->methods[0]);

  ASSERT_TRUE(unloadClassByName(nullptr, "com.acme.Traced"));
  EXPECT_EQ(getClassForName("com.acme.Traced"), nullptr);
  EXPECT_EQ(getMethod(methodIdFromJava(100)), nullptr);
  EXPECT_FALSE(unloadClassByName(nullptr, "com.acme.Traced"));
  EXPECT_FALSE(unloadClassByName(nullptr, nullptr));
  auto events = captured();
  ASSERT_EQ(events.size(), 3u);  // LOAD of the module class, two UNLOADs
  EXPECT_EQ(events[0].subType, kClassEventLoad);
  EXPECT_EQ(events[2].subType, kClassEventUnload);
  EXPECT_STREQ(events[2].clone->class_name, "com.acme.Traced");
}

// Lookup returns the newer record while both are registered. Deleting the newer entry unlinks its
// own record by identity, not by id, so the older record with the same id is found again; then
// deleting the older one leaves no record for that id.
TEST_F(TablesTest, DuplicateIdsAreUnlinkedByIdentity) {
  // Two module entries announce the same method id; removing the newer one must
  // leave the older one in its chain.
  auto* older = new jclass_t("Older", 1);
  older->methods[0].initialize("m", "()V", methodIdFromJava(40), older);
  ASSERT_TRUE(older->doRegister());
  auto* newer = new jclass_t("Newer", 1);
  newer->methods[0].initialize("m", "()V", methodIdFromJava(40), newer);
  ASSERT_TRUE(newer->doRegister());
  EXPECT_EQ(getMethod(methodIdFromJava(40))->clazz, newer);
  delete newer;  // a registered entry unregisters itself
  jmethod_t* found = getMethod(methodIdFromJava(40));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->clazz, older);
  EXPECT_EQ(getClassForName("Newer"), nullptr);
  delete older;
  EXPECT_EQ(getMethod(methodIdFromJava(40)), nullptr);
}

// With no class table, both registration paths fail and the method table gets none of the class's
// ids.
TEST_F(TablesTest, RegistrationNeedsTheTables) {
  deleteClassTable();
  LoadedClass c("NoTable", 0x1000, {0x80000000});
  EXPECT_EQ(reg(c), nullptr);
  // This entry lives on the stack and is never registered, so its destructor has nothing to
  // unregister.
  jclass_t entry(&c.event);
  EXPECT_FALSE(entry.doRegister());
  EXPECT_EQ(getMethod(mid(0x80000000)), nullptr);
  // The table is created again so teardown deletes one as in every other test.
  ASSERT_TRUE(createClassTable());
}

// Eight threads race on cloneForFirstLoadEvent; only one gets a copy, the entry's type turns from
// -1 to 0, and every later call returns null.
TEST_F(TablesTest, FirstLoadEventIsCopiedExactlyOnceUnderConcurrency) {
  LoadedClass c("Announced", 0x1000, {0x80000000});
  jclass_t* e = reg(c);
  std::atomic<int> copies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (jclass_t* copy = cloneForFirstLoadEvent(e)) {
        copies.fetch_add(1);
        EXPECT_EQ(copy->type, 0);
        EXPECT_EQ(copy->delete_flag, 1);
        queueClassEvent(nullptr, copy, kClassEventLoad);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(copies.load(), 1);
  EXPECT_EQ(e->getType(), 0);
  EXPECT_EQ(cloneForFirstLoadEvent(e), nullptr);
  // The queued LOAD copy stays readable after the class is unloaded and swept.
  gClassUnloadCleanup.store(1);
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1000)));
  auto events = captured();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].subType, kClassEventLoad);
  EXPECT_STREQ(events[0].clone->class_name, "Announced");
  EXPECT_EQ(events[0].clone->methods[0].method_id, mid(0x80000000));
}

// Only entries of type 0 that are not unloaded are visited: B still has type -1, and D is unloaded
// but with cleanup 100 not yet swept. The callback owns each copy and deletes it, and the return
// value counts the visits.
TEST_F(TablesTest, ResendVisitsAnnouncedLiveClassesOnly) {
  LoadedClass a("A", 0x1000, {}), b("B", 0x1010, {}), d("D", 0x1020, {});
  jclass_t* ea = reg(a);
  reg(b);  // never announced
  jclass_t* ed = reg(d);
  ea->setClassType(0);
  ed->setClassType(0);
  gClassUnloadCleanup.store(100);
  ASSERT_TRUE(unloadClassById(nullptr, cid(0x1020)));  // dirty, still linked
  std::vector<std::string> names;
  int visited = forEachAnnouncedClassClone([&](jclass_t* copy) {
    names.push_back(copy->class_name);
    EXPECT_EQ(copy->delete_flag, 1);
    delete copy;
  });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(names, std::vector<std::string>{"A"});
}

// Eight threads register the same event; all get the same entry. A single immediate unload then
// removes the class and its method, which shows no second entry stayed linked. Cleanup goes back
// to 150 so the next round registers under deferred clean-up, with fresh ids for every round.
TEST_F(TablesTest, ConcurrentDoubleRegistrationEndsWithOneEntry) {
  for (int round = 0; round < 20; ++round) {
    uintptr_t id = 0x5000 + 16 * round;
    uintptr_t m = 0x90000000u + 8u * round;
    LoadedClass c("Dup" + std::to_string(round), id, {m});
    std::vector<jclass_t*> results(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = reg(c); });
    for (auto& t : threads) t.join();
    for (jclass_t* r : results) EXPECT_EQ(r, results[0]);
    // With one entry, one immediate unload leaves nothing behind.
    gClassUnloadCleanup.store(-1);
    ASSERT_TRUE(unloadClassById(nullptr, cid(id)));
    EXPECT_EQ(getClassEntry(cid(id)), nullptr);
    EXPECT_EQ(getMethod(mid(m)), nullptr);
    gClassUnloadCleanup.store(150);
  }
}

// Without a sink and with a null env, queueClassEvent returns false and frees the copy it was
// given; a null copy also returns false.
TEST_F(TablesTest, ClassEventWithoutAThreadIsDroppedWithItsCopy) {
  setClassEventSinkForTest(nullptr);
  LoadedClass c("Lonely", 0x1000, {0x80000000});
  jclass_t* e = reg(c);
  // No thread (null env): the copy is freed, not leaked (checked by the leak
  // checker of the sanitizer build), and the unload still completes.
  EXPECT_FALSE(queueClassEvent(nullptr, e->clone(), kClassEventLoad));
  EXPECT_FALSE(queueClassEvent(nullptr, nullptr, kClassEventLoad));
  gClassUnloadCleanup.store(-1);
  EXPECT_TRUE(unloadClassById(nullptr, cid(0x1000)));
  EXPECT_EQ(getMethod(mid(0x80000000)), nullptr);
}

// Threads look methods up without pause while the main thread registers and
// unloads classes whose records share chains with live ones. Every live method
// must be found every time; under AddressSanitizer no lookup may touch a freed
// record.
void hammerDuringUnloads(int cleanup, bool locks) {
  // Sets both switches directly, so a combination f_useMethodLocks would not produce can also be
  // tested.
  gClassUnloadCleanup.store(cleanup);
  gUseMethodLocks.store(locks);
  // live is filled before the readers start and is not changed after, so readers index it without
  // a lock.
  std::vector<std::unique_ptr<LoadedClass>> live;
  for (int i = 0; i < 10; ++i) {
    live.emplace_back(new LoadedClass("Live" + std::to_string(i), 0x1000 + 16 * i,
                                      {0x80000000u + 8u * i, 0x80001000u + 8u * i}));
    ASSERT_NE(registerClassFromEvent(&live.back()->event), nullptr);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> missing{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each reader starts at a different live class, t, and moves one class per pass.
      unsigned n = static_cast<unsigned>(t);
      while (!stop.load(std::memory_order_relaxed)) {
        const LoadedClass& c = *live[n % live.size()];
        for (const JVMPI_Method& m : c.methods) {
          jmethod_t* found = getMethod(m.method_id);
          // The id is compared as well, so getting back a record of another method in the same
          // chain counts as missing.
          if (found == nullptr || found->method_id != m.method_id) missing.fetch_add(1);
        }
        // Ids of dying classes: the walk may pass records being unlinked and freed.
        // (What a lookup returns for a dying class is not read here: callers may
        // use a record only while its class is loaded.)
        (void)getMethod(mid(0xA0000000u + 8u * (n % 64)));
        lookups.fetch_add(1, std::memory_order_relaxed);
        ++n;
      }
    });
  }
  // At least 300 unloads, and on until the readers have done enough lookups.
  for (int round = 0; round < 300 || (lookups.load() < 5000 && round < 500000); ++round) {
    uintptr_t id = 0x100000 + 16 * round;
    LoadedClass c("Temp" + std::to_string(round), id,
                  {0xA0000000u + 8u * (round % 64), 0xA0000000u + 8u * ((round + 1) % 64)});
    ASSERT_NE(registerClassFromEvent(&c.event), nullptr);
    ASSERT_TRUE(unloadClassById(nullptr, cid(id)));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  // Unloads leave the lock switch as set, even with cleanup -1 and locks off.
  EXPECT_EQ(gUseMethodLocks.load(), locks);
}

// Cleanup 5 makes every fifth unload sweep while readers walk the chains without locks.
TEST_F(TablesTest, LookupsDuringDeferredSweeps) { hammerDuringUnloads(5, false); }
TEST_F(TablesTest, LookupsDuringImmediateFreesWithLocks) { hammerDuringUnloads(-1, true); }
// Not a configuration the switches allow, but freeing must stay safe even then.
TEST_F(TablesTest, LookupsDuringImmediateFreesWithoutLocks) { hammerDuringUnloads(-1, false); }

}  // namespace
