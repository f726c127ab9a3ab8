// Heap snapshot: reading a level-2 heap dump into a per-class summary.
#include "diag/heap_dump.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/probe_log.h"
#include "diag/os_linux.h"
#include "platform/jvmpi_global.h"

namespace orv {

// The dispatcher is installed as the notification function only if none is set
// yet; core/ hands it over when it is linked in (without it the notification
// function is left as it is).
namespace {
// Atomic, so it may be set on one thread and read by getHeapDump on another.
std::atomic<HeapDumpNotifyFn> gNotifyFn{nullptr};
}  // namespace

void setHeapDumpNotifyFunction(HeapDumpNotifyFn fn) { gNotifyFn.store(fn); }

namespace {

// The width of an object id in the dump: the size of a jobjectID on this build.
constexpr size_t kIdSize = sizeof(jobjectID);

// A bounds-checked read position in a dump. Every read either takes bytes that
// lie before the end or fails and leaves the position unchanged.
class Cursor {
 public:
  // begin_ is kept only to report offsets in stop messages.
  Cursor(const unsigned char* begin, const unsigned char* end) : begin_(begin), p_(begin), end_(end) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  bool skip(size_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  bool u1(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u2(uint16_t& v) {
    if (left() < 2) return false;
    // Big-endian: the bytes 0x01 0x02 give 258.
    v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  bool u4(uint32_t& v) {
    if (left() < 4) return false;
    // Also big-endian, unlike ids.
    v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | uint32_t{p_[3]};
    p_ += 4;
    return true;
  }
  // An object identity: sizeof(jobjectID) bytes in the machine's byte order.
  bool id(uintptr_t& v) {
    if (left() < kIdSize) return false;
    jobjectID o;
    // Copied byte by byte, so an id at an unaligned offset is read without an unaligned load.
    std::memcpy(&o, p_, kIdSize);
    v = reinterpret_cast<uintptr_t>(o);
    p_ += kIdSize;
    return true;
  }

 private:
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
};

// The per cent of total, or 0.0 when total is 0; 25 of 200 gives 12.5.
double share(uint64_t part, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(total) * 100.0;
}

// Appends one printf-formatted line to a malloc'ed text that grows in fixed
// steps. A failed growth frees the text: false, *text null.
bool appendLine(char** text, size_t* used, size_t* cap, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool appendLine(char** text, size_t* used, size_t* cap, const char* fmt, ...) {
  for (;;) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length needed. When that does not fit, the buffer grows and the
    // same line is formatted again from a fresh va_list.
    int n = std::vsnprintf(*text + *used, *cap - *used, fmt, ap);
    va_end(ap);
    if (n < 0) return true;  // nothing formatted: leave the line out
    if (static_cast<size_t>(n) < *cap - *used) {
      *used += static_cast<size_t>(n);
      return true;
    }
    (*text)[*used] = '\0';
    size_t grow = kSummaryGrowth;
    while (*cap + grow - *used <= static_cast<size_t>(n)) grow += kSummaryGrowth;
    char* bigger = static_cast<char*>(std::realloc(*text, *cap + grow));
    if (bigger == nullptr) {
      std::free(*text);
      *text = nullptr;
      return false;
    }
    *text = bigger;
    *cap += grow;
  }
}

// --- capture state of the dumping thread ----------------------------------------
// Only the thread a dump is delivered on reads or writes these.
thread_local bool tDumping = false;
// The env of the thread a dump is being delivered on; isHeapDumpThread compares against it.
thread_local JNIEnv* tDumpEnv = nullptr;
thread_local jobjectID tPendingClass = nullptr;  // the class asked for, or null
// Set by captureClassLoad only when the record was filled for the pending class.
thread_local bool tCaptured = false;
// Owns its static_types array, allocated with new[]; clearClassLoad frees it.
thread_local ClassLoadRecord tClassLoad{};

// Resets every field and the capture flag, so a record never carries data from an earlier class.
void clearClassLoad() {
  delete[] tClassLoad.static_types;
  tClassLoad.static_types = nullptr;
  tClassLoad.class_name[0] = '\0';
  tClassLoad.num_interfaces = 0;
  tClassLoad.num_static_fields = 0;
  tClassLoad.num_methods = 0;
  tClassLoad.class_id = nullptr;
  tCaptured = false;
}

// The class data of classId through a requested class-load event, delivered
// synchronously on this thread. The record is cleared before the request and
// accepted only when the event was for the class asked for.
bool requestClassData(jobjectID classId, ClassLoadRecord& out) {
  JVMPI_Interface* jvmpi = currentJvmpi();
  // Works only on the dumping thread, between beginHeapDumpCapture and endHeapDumpCapture.
  if (jvmpi == nullptr || classId == nullptr || !tDumping) return false;
  clearClassLoad();
  // The pending id lets captureClassLoad ignore class-load events for any other class. It is reset
  // right after the request returns.
  tPendingClass = classId;
  jint rc = jvmpi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, classId);
  tPendingClass = nullptr;
  // Three things must hold: the request succeeded, the event was captured, and its id matches.
  bool ok = rc == JVMPI_SUCCESS && tCaptured && tClassLoad.class_id == classId;
  if (ok) {
    out = tClassLoad;  // the static types change hands
    // Nulled so the clear below does not free the array that out now owns.
    tClassLoad.static_types = nullptr;
  }
  clearClassLoad();
  return ok;
}

std::mutex gSummaryMutex;
char* gClassSummary = nullptr;  // summary of the last processed dump, under gSummaryMutex

std::mutex gSnapshotMutex;  // one snapshot at a time

}  // namespace

// Maps the first character of a field signature to its basic type. Objects and arrays both read as
// JVMPI_CLASS, and any other character gives 0, whose value size is 0.
jint getSignatureType(char first) {
  switch (first) {
    case 'L':
    case '[': return JVMPI_CLASS;
    case 'Z': return JVMPI_BOOLEAN;
    case 'C': return JVMPI_CHAR;
    case 'F': return JVMPI_FLOAT;
    case 'D': return JVMPI_DOUBLE;
    case 'B': return JVMPI_BYTE;
    case 'S': return JVMPI_SHORT;
    case 'I': return JVMPI_INT;
    case 'J': return JVMPI_LONG;
    default: return 0;
  }
}

// The bytes one value of a basic type takes in the dump; a reference takes an id's width.
size_t heapValueSize(jint basicType) {
  switch (basicType) {
    case JVMPI_CLASS: return kIdSize;
    case JVMPI_BOOLEAN:
    case JVMPI_BYTE: return 1;
    case JVMPI_CHAR:
    case JVMPI_SHORT: return 2;
    case JVMPI_FLOAT:
    case JVMPI_INT: return 4;
    case JVMPI_DOUBLE:
    case JVMPI_LONG: return 8;
    default: return 0;
  }
}

// --- HeapSnapshot ---------------------------------------------------------------

HeapSnapshot::HeapSnapshot(ClassDataSource source) : source_(std::move(source)) {}

HeapSnapshot::~HeapSnapshot() { clearTable(); }

void HeapSnapshot::clearTable() {
  // Class names are strdup copies, so they are freed with free.
  for (ClassEntry& e : table_) std::free(e.className);
  table_.clear();
  byName_.clear();
}

// The message records the byte offset of the record that stopped the read.
void HeapSnapshot::stop(const char* why, size_t offset) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s at offset %zu", why, offset);
  stopReason_ = buf;
}

// Results are memoised per class id, so each class is requested at most once per read. A failed
// request is memoised too and stays unavailable.
HeapSnapshot::KnownClass& HeapSnapshot::classData(jobjectID classId) {
  uintptr_t key = reinterpret_cast<uintptr_t>(classId);
  auto it = known_.find(key);
  if (it != known_.end()) return it->second;
  KnownClass k;
  if (classId != nullptr && source_) {
    ClassLoadRecord rec{};
    ++classRequests_;
    if (source_(classId, rec)) {
      k.available = true;
      k.entry = -2;  // the row is found when the first instance is counted
      // A negative interface count is taken as 0.
      k.numInterfaces = rec.num_interfaces < 0 ? 0 : rec.num_interfaces;
      // Forces a terminator, so a full name buffer cannot run past its end.
      rec.class_name[sizeof rec.class_name - 1] = '\0';
      k.name = rec.class_name;
      if (rec.static_types != nullptr && rec.num_static_fields > 0) {
        k.staticTypes.assign(rec.static_types, rec.static_types + rec.num_static_fields);
      }
    }
    // The record's static types are copied above and freed here, whether or not the request
    // succeeded.
    delete[] rec.static_types;
  }
  return known_.emplace(key, std::move(k)).first->second;
}

void HeapSnapshot::addClassEntry(jobjectID classId, const char* name, uint64_t size) {
  // Once the table holds kClassTableCapacity rows, new classes get no row, but their instances
  // still count in the totals.
  if (table_.size() >= static_cast<size_t>(kClassTableCapacity)) return;
  char* copy = strdup(name);
  if (copy == nullptr) return;
  table_.push_back(ClassEntry{classId, copy, 1, size});
  byName_.emplace(name, static_cast<int>(table_.size() - 1));
}

// Classes with the same name share one row. Returns that row's index, or -1 when no row could be
// added.
int HeapSnapshot::updateClassEntryByName(jobjectID classId, const char* name, uint64_t size) {
  int i = findClassEntryByName(name);
  if (i >= 0) {
    table_[static_cast<size_t>(i)].count += 1;
    table_[static_cast<size_t>(i)].size += size;
    return i;
  }
  size_t before = table_.size();
  addClassEntry(classId, name, size);
  return table_.size() > before ? static_cast<int>(before) : -1;
}

int HeapSnapshot::findClassEntryByName(const char* name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? -1 : it->second;
}

// A linear search. For a shared row, only the id of the class that created it matches.
int HeapSnapshot::findClassEntry(jobjectID classId) const {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].classID == classId) return static_cast<int>(i);
  }
  return -1;
}

// Covers tabulated instances only, not arrays or instances without a row.
uint64_t HeapSnapshot::getTotalSize() const {
  uint64_t total = 0;
  for (const ClassEntry& e : table_) total += e.size;
  return total;
}

// Resets all results first, so one snapshot can read several dumps. Returns false when a record
// could not be read; counters and rows then cover the records before it.
bool HeapSnapshot::read(const char* begin, const char* end) {
  clearTable();
  c_ = HeapCounters{};
  known_.clear();
  stopReason_.clear();
  classRequests_ = 0;
  // A null or reversed range is read as empty, which succeeds with all counts 0.
  if (begin == nullptr || end == nullptr || end < begin) end = begin;
  Cursor cur(reinterpret_cast<const unsigned char*>(begin), reinterpret_cast<const unsigned char*>(end));
  const char* const kTruncated = "record runs past the end of the dump";
  bool complete = true;
  try {
    while (complete && cur.left() > 0) {
      size_t at = cur.offset();
      uint8_t tag = 0;
      // Cannot fail, because at least one byte is left.
      cur.u1(tag);
      bool ok = true;
      switch (tag) {
        case JVMPI_GC_ROOT_JNI_GLOBAL:
        case JVMPI_GC_ROOT_NATIVE_STACK:
        // Two ids per record.
        case JVMPI_GC_ROOT_THREAD_BLOCK: ok = cur.skip(2 * kIdSize); break;
        case JVMPI_GC_ROOT_JNI_LOCAL:
        // Two ids and a four-byte field.
        case JVMPI_GC_ROOT_JAVA_FRAME: ok = cur.skip(2 * kIdSize + 4); break;
        case JVMPI_GC_ROOT_STICKY_CLASS:
        case JVMPI_GC_ROOT_MONITOR_USED:
        // One id.
        case JVMPI_GC_ROOT_UNKNOWN: ok = cur.skip(kIdSize); break;
        case JVMPI_GC_CLASS_DUMP: {
          uintptr_t classId = 0;
          uint16_t cpCount = 0;
          if (!cur.id(classId)) {
            ok = false;
            break;
          }
          // A class record's length depends on its interface count and static types, which only
          // class data gives, so without it the read cannot go on.
          const KnownClass& k = classData(reinterpret_cast<jobjectID>(classId));
          if (!k.available) {
            stop("class data missing for a class record", at);
            complete = false;
            break;
          }
          // After the class id come six ids and four bytes, one id per interface, and the count of
          // constant pool entries. Each entry is two index bytes, a type byte and a value of that
          // type.
          ok = cur.skip(6 * kIdSize + 4) && cur.skip(static_cast<size_t>(k.numInterfaces) * kIdSize) &&
               cur.u2(cpCount);
          for (uint16_t i = 0; ok && i < cpCount; ++i) {
            uint8_t type = 0;
            ok = cur.skip(2) && cur.u1(type) && cur.skip(heapValueSize(type));
          }
          // Static values follow in the order of the captured types, each sized by its type.
          for (size_t i = 0; ok && i < k.staticTypes.size(); ++i) ok = cur.skip(heapValueSize(k.staticTypes[i]));
          break;
        }
        case JVMPI_GC_INSTANCE_DUMP: {
          uintptr_t classId = 0;
          uint32_t n = 0;
          // The record is the object id, the class id, a four-byte length n and n bytes of fields.
          // The instance counts in the totals even when its class has no data.
          ok = cur.skip(kIdSize) && cur.id(classId) && cur.u4(n) && cur.skip(n);
          if (!ok) break;
          c_.InstanceCount += 1;
          c_.InstanceSize += n;
          KnownClass& k = classData(reinterpret_cast<jobjectID>(classId));
          if (!k.available) break;
          // The first instance of a class finds or adds its row by name, and later instances use
          // the cached index. An entry of -1 (no row) counts in the totals only.
          if (k.entry == -2) {
            k.entry = updateClassEntryByName(reinterpret_cast<jobjectID>(classId), k.name.c_str(), n);
          } else if (k.entry >= 0) {
            table_[static_cast<size_t>(k.entry)].count += 1;
            table_[static_cast<size_t>(k.entry)].size += n;
          }
          break;
        }
        case JVMPI_GC_OBJ_ARRAY_DUMP: {
          uint32_t n = 0;
          // The record is the array id, the element count n, the element class id, then n ids. Ten
          // elements with 8-byte ids count 80 bytes.
          ok = cur.skip(kIdSize) && cur.u4(n) && cur.skip(kIdSize) && cur.skip(static_cast<size_t>(n) * kIdSize);
          if (!ok) break;
          c_.ObjectArrayCount += 1;
          c_.ObjectArraySize += static_cast<uint64_t>(n) * kIdSize;
          break;
        }
        case JVMPI_GC_PRIM_ARRAY_DUMP: {
          uint32_t n = 0;
          uint8_t type = 0;
          ok = cur.skip(kIdSize) && cur.u4(n) && cur.u1(type);
          if (!ok) break;
          // An element type outside JVMPI_BOOLEAN to JVMPI_LONG leaves the record's length
          // unknown, so reading stops.
          if (type < JVMPI_BOOLEAN || type > JVMPI_LONG) {
            stop("primitive array of unknown element type", at);
            complete = false;
            break;
          }
          // 1000 elements of JVMPI_INT make 4000 bytes.
          uint64_t bytes = static_cast<uint64_t>(n) * heapValueSize(type);
          ok = cur.skip(static_cast<size_t>(bytes));
          if (!ok) break;
          c_.PrimitiveArrayCount += 1;
          c_.PrimitiveArraySize += bytes;
          break;
        }
        default: break;  // an unknown tag byte stands alone
      }
      // Only the first stop reason is kept, so a class or element-type stop is not overwritten by
      // the truncation message.
      if (complete && !ok) {
        stop(kTruncated, at);
        complete = false;
      }
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure in class data or table growth ends the read with the results gathered
    // so far.
    stop("out of memory", cur.offset());
    complete = false;
  }
  // Totals are computed on every exit path, a stopped read included.
  c_.TotalObjectCount = c_.InstanceCount + c_.ObjectArrayCount + c_.PrimitiveArrayCount;
  c_.TotalObjectSize = c_.InstanceSize + c_.ObjectArraySize + c_.PrimitiveArraySize;
  return complete;
}

void HeapSnapshot::sortClassTable() {
  // Sorts ascending by size, smallest class first; equal sizes are ordered by name.
  std::sort(table_.begin(), table_.end(), [](const ClassEntry& a, const ClassEntry& b) {
    if (a.size < b.size) return true;
    if (a.size > b.size) return false;
    return std::strcmp(a.className, b.className) < 0;
  });
  // Sorting moved the rows, so the name index and each cached row index are rebuilt. Entries of -2
  // and -1 stay as they are.
  byName_.clear();
  for (size_t i = 0; i < table_.size(); ++i) byName_.emplace(table_[i].className, static_cast<int>(i));
  for (auto& kv : known_) {
    if (kv.second.entry >= 0) kv.second.entry = findClassEntryByName(kv.second.name.c_str());
  }
}

// Returns malloc'ed text, freed with free, or null. The first line holds total size and total
// count, then one line per row as name, size, size share, count and count share, then rows for
// primitive[] and object[]. Shares are of all objects, arrays included, so a row of 400 bytes
// among 1600 shows 25.0.
char* HeapSnapshot::createClassSummaryString() const {
  size_t cap = kSummaryInitialSize;
  size_t used = 0;
  char* text = static_cast<char*>(std::malloc(cap));
  if (text == nullptr) return nullptr;
  text[0] = '\0';
  const uint64_t totalSize = c_.TotalObjectSize;
  const uint64_t totalCount = c_.TotalObjectCount;
  bool ok = appendLine(&text, &used, &cap, "%" PRIu64 ",%" PRIu64 "\n", totalSize, totalCount);
  for (size_t i = 0; ok && i < table_.size(); ++i) {
    const ClassEntry& e = table_[i];
    ok = appendLine(&text, &used, &cap, "%s,%" PRIu64 ",%.1f,%" PRIu64 ",%.1f\n", e.className, e.size,
                    share(e.size, totalSize), e.count, share(e.count, totalCount));
  }
  if (ok) {
    ok = appendLine(&text, &used, &cap, "%s,%" PRIu64 ",%.1f,%" PRIu64 ",%.1f\n", "primitive[]",
                    c_.PrimitiveArraySize, share(c_.PrimitiveArraySize, totalSize), c_.PrimitiveArrayCount,
                    share(c_.PrimitiveArrayCount, totalCount));
  }
  if (ok) {
    ok = appendLine(&text, &used, &cap, "%s,%" PRIu64 ",%.1f,%" PRIu64 ",%.1f\n", "object[]", c_.ObjectArraySize,
                    share(c_.ObjectArraySize, totalSize), c_.ObjectArrayCount, share(c_.ObjectArrayCount, totalCount));
  }
  // A failed growth has already freed the text, so only null is returned.
  if (!ok) {
    ProbeLog::_logV(ProbeLog::kInfo, "PROBE_INFO", "realloc failed to create class summary string\n");
    return nullptr;
  }
  return text;
}

// --- the heap-snapshot command ----------------------------------------------------

uint64_t heapTestBytes(int argc, char* const* argv) {
  // Every "-Xmx" in every argument is read, and the last one wins. "-Xmx512m" gives 512 << 20 =
  // 536870912 bytes; with no suffix the number is taken as bytes.
  uint64_t heap = 0;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    const char* p = argv[i];
    while (p != nullptr && (p = std::strstr(p, "-Xmx")) != nullptr) {
      p += 4;
      uint64_t v = 0;
      bool saturated = false;
      while (*p >= '0' && *p <= '9') {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Digits beyond the 64-bit range saturate at UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) saturated = true;
        v = saturated ? UINT64_MAX : v * 10 + d;
        ++p;
      }
      unsigned shift = 0;
      switch (*p) {
        case 'k':
        case 'K': shift = 10; break;
        case 'm':
        case 'M': shift = 20; break;
        case 'g':
        case 'G': shift = 30; break;
        case 't':
        case 'T': shift = 40; break;
        default: break;
      }
      // A suffix that would shift past 64 bits also saturates.
      heap = (shift != 0 && v > (UINT64_MAX >> shift)) ? UINT64_MAX : v << shift;
    }
  }
  // With no usable -Xmx, the heap is taken as 128 MiB.
  if (heap == 0) heap = uint64_t{128} << 20;
  // 1.6 times the heap, in integers: heap * 8 / 5 without overflow.
  uint64_t q = heap / 5, r = heap % 5;
  if (q > UINT64_MAX / 8) return UINT64_MAX;
  // 536870912 gives q = 107374182 and r = 2, so the result is 858993456 + 3 = 858993459.
  return q * 8 + r * 8 / 5;
}

// Returns 1 when a block of 1.6 times the maximum heap cannot be allocated now, and 0 after
// allocating and freeing it. The JVM's own arguments are preferred over the process command line.
int testHeapEnvironment() {
  uint64_t bytes;
  if (jvmArgv() != nullptr) {
    bytes = heapTestBytes(jvmArgc(), jvmArgv());
  } else {
    int argc = 0;
    char** argv = getCommandLineArgs(argc);
    bytes = heapTestBytes(argc, argv);
    // The command-line copy is released once it has been scanned.
    freeCommandLineArgs(argv);
  }
  if (bytes > SIZE_MAX) return 1;
  void* block = std::malloc(static_cast<size_t>(bytes));
  if (block == nullptr) return 1;
  std::free(block);
  return 0;
}

void getHeapDump() {
  JVMPI_Interface* jvmpi = currentJvmpi();
  if (jvmpi == nullptr) return;
  HeapDumpNotifyFn notify = gNotifyFn.load();
  // A notification function that is already set is kept; the dispatcher goes only into an empty
  // slot.
  if (jvmpi->NotifyEvent == nullptr && notify != nullptr) jvmpi->NotifyEvent = notify;
  JVMPI_HeapDumpArg arg;
  arg.heap_dump_level = JVMPI_DUMP_LEVEL_2;
  // takeHeapSnapshot takes a summary right after this returns, so it gets one only when
  // processHeapDump ran during the request.
  jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg);
}

char* takeHeapSummary() {
  // Hands the summary and its ownership to the caller and leaves null behind, so each summary is
  // taken once.
  std::lock_guard<std::mutex> hold(gSummaryMutex);
  char* s = gClassSummary;
  gClassSummary = nullptr;
  return s;
}

char* readHeapDump(const char* begin, const char* end) {
  HeapSnapshot snap(requestClassData);
  // An incomplete dump is still summarised, and the warning carries the stop reason.
  if (!snap.read(begin, end)) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Heap dump could not be read further (%s); the summary covers the records before it",
                  snap.stopReason().c_str());
    ProbeLog::_logV(ProbeLog::kWarning, "PROBE_INFO", buf);
  }
  // Sorted before summarising, so the rows appear in ascending size.
  snap.sortClassTable();
  return snap.createClassSummaryString();
}

// Returns 1 without requesting a dump when the memory test fails, and 0 otherwise. On 0, *summary
// may still be null when no summary was stored during the request.
int takeHeapSnapshot(char** summary) {
  *summary = nullptr;
  // Serialises snapshots, so the discard, the request and the take run for one caller at a time.
  std::lock_guard<std::mutex> one(gSnapshotMutex);
  if (testHeapEnvironment() != 0) return 1;
  std::free(takeHeapSummary());  // nothing left over from a dump nobody asked for
  getHeapDump();
  *summary = takeHeapSummary();
  return 0;
}

// --- dispatcher hooks ---------------------------------------------------------------

void beginHeapDumpCapture(JNIEnv* dumpingThread) {
  // Marks this thread as the dumping thread. It must come before processHeapDump on the same
  // thread so class data can be requested, and endHeapDumpCapture must follow.
  clearClassLoad();
  tPendingClass = nullptr;
  tDumpEnv = dumpingThread;
  tDumping = true;
}

// Any exception from reading leaves a null summary. The previous summary is freed and replaced
// under the lock.
void processHeapDump(char* begin, char* end) {
  char* summary = nullptr;
  try {
    summary = readHeapDump(begin, end);
  } catch (...) {
    summary = nullptr;
  }
  std::lock_guard<std::mutex> hold(gSummaryMutex);
  std::free(gClassSummary);
  gClassSummary = summary;
}

void endHeapDumpCapture() {
  // Class-load events after this are ignored by captureClassLoad.
  clearClassLoad();
  tPendingClass = nullptr;
  tDumpEnv = nullptr;
  tDumping = false;
}

// True only between begin and end capture, and only for the same env.
bool isHeapDumpThread(JNIEnv* env) { return tDumping && env == tDumpEnv; }

void captureClassLoad(JVMPI_Event* event) {
  // Acts only on the dumping thread while a request is pending, and only for the requested class.
  if (event == nullptr || !tDumping || tPendingClass == nullptr) return;
  if (event->u.class_load.class_id != tPendingClass) return;
  clearClassLoad();
  const char* name = event->u.class_load.class_name != nullptr ? event->u.class_load.class_name : "";
  std::snprintf(tClassLoad.class_name, sizeof tClassLoad.class_name, "%s", name);
  int statics = event->u.class_load.num_static_fields;
  // A negative static count, or a missing statics array when some are expected, leaves tCaptured
  // false, so the request fails.
  if (statics < 0 || (statics > 0 && event->u.class_load.statics == nullptr)) return;
  if (statics > 0) {
    // An allocation failure also leaves the record uncaptured.
    tClassLoad.static_types = new (std::nothrow) unsigned char[static_cast<size_t>(statics)];
    if (tClassLoad.static_types == nullptr) return;
    for (int i = 0; i < statics; ++i) {
      const char* sig = event->u.class_load.statics[i].field_signature;
      // A missing signature gives type 0, whose value size is 0.
      tClassLoad.static_types[i] = static_cast<unsigned char>(getSignatureType(sig != nullptr ? sig[0] : '\0'));
    }
  }
  tClassLoad.num_static_fields = statics;
  tClassLoad.num_interfaces = event->u.class_load.num_interfaces;
  tClassLoad.num_methods = event->u.class_load.num_methods;
  tClassLoad.class_id = event->u.class_load.class_id;
  // Set last, once every field is filled.
  tCaptured = true;
}

}  // namespace orv
