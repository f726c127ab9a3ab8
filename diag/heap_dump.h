// Heap snapshot: a requested level-2 heap dump, counted per class name and
// turned into a text summary for the Java side.
//
// Dump layout read here (tags from platform/jvmpi.h). "id" is an object or class
// identity of sizeof(jobjectID) bytes in the machine's byte order; u1/u2/u4 are
// big-endian unsigned integers.
//   0x01 JNI global root    id, id          0x05 sticky class root  id
//   0x02 JNI local root     id, id, u4      0x06 thread block root  id, id
//   0x03 Java frame root    id, id, u4      0x07 monitor used root  id
//   0x04 native stack root  id, id          0xFF other root         id
//   0x20 class dump   id class, six ids, u4 instance size, one id per interface,
//                     u2 constant-pool entries each (u2 index, u1 type, value),
//                     one value per static field
//   0x21 instance     id object, id class, u4 byte count n, n bytes
//   0x22 object array id array, u4 count n, id element class, n ids
//   0x23 prim. array  id array, u4 count n, u1 element type, the elements
// Value sizes by basic type: object sizeof(jobjectID), boolean/byte 1,
// char/short 2, int/float 4, long/double 8. Any other tag byte is skipped alone.
//
// The number of interfaces and the static field types of a class are not in the
// dump: they come from a class-load request for the class. A class record whose
// class data cannot be obtained, a primitive array of an unknown element type, or
// a record that runs past the end of the dump ends the reading; the summary then
// covers what was counted up to there. Nothing is ever read past the end.
//
// Flow: the heap-snapshot native (serialised by one mutex) requests the dump; the
// dispatcher delivers it on the requesting thread through beginHeapDumpCapture,
// processHeapDump and endHeapDumpCapture, and routes the class-load events that
// the reading requests on that thread to captureClassLoad.
#ifndef ORV_DIAG_HEAP_DUMP_H
#define ORV_DIAG_HEAP_DUMP_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/jvmpi.h"

namespace orv {

// One row of the class table.
struct ClassEntry {
  jobjectID classID;  // class of the first instance counted under this name
  char* className;    // owned (malloc)
  uint64_t count;     // instances
  uint64_t size;      // bytes
};

// What a requested class-load event tells about a class.
struct ClassLoadRecord {
  char class_name[512];
  int num_interfaces;
  int num_static_fields;
  unsigned char* static_types;  // owned (new[]); one basic-type code per static field
  int num_methods;
  jobjectID class_id;
};

struct HeapCounters {
  uint64_t InstanceCount = 0, InstanceSize = 0;
  uint64_t ObjectArrayCount = 0, ObjectArraySize = 0;
  uint64_t PrimitiveArrayCount = 0, PrimitiveArraySize = 0;
  uint64_t TotalObjectCount = 0, TotalObjectSize = 0;
};

// Rows the class table holds at most; further class names are not listed.
constexpr int kClassTableCapacity = 20000;
// First size of the summary text and its growth step.
constexpr size_t kSummaryInitialSize = 131072;
constexpr size_t kSummaryGrowth = 65536;

// Basic-type code of a field signature's first character ('L' and '[' object,
// 'Z' boolean, ...); 0 when unknown.
jint getSignatureType(char first);
// Bytes one value of a basic type takes in a dump; 0 for an unknown code.
size_t heapValueSize(jint basicType);

// One reading of one dump: counters, class table and summary.
class HeapSnapshot {
 public:
  // Fills rec with the data of classId; false when it cannot be obtained. The
  // reader keeps what it needs (each class is asked for once per dump).
  using ClassDataSource = std::function<bool(jobjectID classId, ClassLoadRecord& rec)>;

  explicit HeapSnapshot(ClassDataSource source);
  ~HeapSnapshot();
  HeapSnapshot(const HeapSnapshot&) = delete;
  HeapSnapshot& operator=(const HeapSnapshot&) = delete;

  // Reads [begin, end) and forms the totals. True when the whole dump was read,
  // false when the reading stopped early (the counts cover what came before).
  bool read(const char* begin, const char* end);
  // Sorts the class table ascending by size (equal sizes by name).
  void sortClassTable();
  // The summary text (malloc'ed, the caller frees), or null when memory ran out.
  char* createClassSummaryString() const;

  const HeapCounters& counters() const { return c_; }
  int classCount() const { return static_cast<int>(table_.size()); }
  const ClassEntry& entry(int i) const { return table_[static_cast<size_t>(i)]; }
  // Index of the entry with this name, or -1.
  int findClassEntryByName(const char* name) const;
  // Index of the first entry with this class id, or -1.
  int findClassEntry(jobjectID classId) const;
  uint64_t getTotalSize() const;
  // Why the reading stopped early ("" when it did not).
  const std::string& stopReason() const { return stopReason_; }
  // Class-data requests made during read().
  uint64_t classRequests() const { return classRequests_; }

 private:
  struct KnownClass {
    bool available = false;
    int entry = -1;  // class-table row, -1 when the table was full
    int numInterfaces = 0;
    std::string name;
    std::vector<unsigned char> staticTypes;
  };

  KnownClass& classData(jobjectID classId);
  void addClassEntry(jobjectID classId, const char* name, uint64_t size);
  int updateClassEntryByName(jobjectID classId, const char* name, uint64_t size);
  void clearTable();
  void stop(const char* why, size_t offset);

  ClassDataSource source_;
  HeapCounters c_;
  std::vector<ClassEntry> table_;
  std::unordered_map<std::string, int> byName_;
  std::unordered_map<uintptr_t, KnownClass> known_;
  std::string stopReason_;
  uint64_t classRequests_ = 0;
};

// --- the heap-snapshot command --------------------------------------------------

// Memory needed to afford a snapshot: 1.6 times the maximum heap given by the last
// "-Xmx" in args (k/m/g/t units, plain bytes without a unit; none or 0 means
// 128 MB), saturating at UINT64_MAX.
uint64_t heapTestBytes(int argc, char* const* argv);
// 0 when a block of heapTestBytes (of the process's arguments) can be allocated,
// 1 when not.
int testHeapEnvironment();
// Requests a level-2 dump through the profiler interface (nothing without one).
// The dispatcher's delivery leaves the summary for takeHeapSummary.
void getHeapDump();
// The summary of the last processed dump (the caller frees it), or null.
char* takeHeapSummary();
// Parses one dump through class-load requests on the calling thread and answers
// its summary (malloc'ed) or null.
char* readHeapDump(const char* begin, const char* end);

// The heap-snapshot native's body without JNI: test, dump and summary. Returns 0
// (summary in *summary, possibly null) or 1 (not enough memory). Serialised.
int takeHeapSnapshot(char** summary);

// The notification function getHeapDump installs when none is set yet: the event
// dispatcher, which core/ hands over when it is loaded.
using HeapDumpNotifyFn = void (*)(JVMPI_Event* event);
void setHeapDumpNotifyFunction(HeapDumpNotifyFn fn);

// --- dispatcher hooks -----------------------------------------------------------
// A requested heap dump is being delivered on dumpingThread's thread.
void beginHeapDumpCapture(JNIEnv* dumpingThread);
// The dump's first and one-past-last byte.
void processHeapDump(char* begin, char* end);
void endHeapDumpCapture();
// Is env the thread (and this the thread) a heap dump is delivered on?
bool isHeapDumpThread(JNIEnv* env);
// A requested class-load event on the dumping thread: kept when it answers the
// class the reading asked for, ignored otherwise.
void captureClassLoad(JVMPI_Event* event);

}  // namespace orv

#endif  // ORV_DIAG_HEAP_DUMP_H
