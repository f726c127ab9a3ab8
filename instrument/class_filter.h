// The class filter: which loaded classes give method events and class events.
//
// The include and exclude lists are null-terminated arrays of class-name prefixes
// ("/" separators) whose last character is a wildcard mark that is not compared.
// They may be replaced while other threads filter: a replacement builds both new
// arrays first and publishes each with one atomic store. The arrays it replaces
// are retired: freed as soon as no filter can still be walking them (readers
// announce themselves in one of two counters, chosen by a phase the replacement
// flips; the replacement waits a bounded time for the old phase's readers to
// leave, and what it could not free waits for the next replacement).
#ifndef ORV_INSTRUMENT_CLASS_FILTER_H
#define ORV_INSTRUMENT_CLASS_FILTER_H

#include <jni.h>

#include <atomic>
#include <cstddef>

namespace orv {

// Filter states.
enum ClassFilterState {
  kClassMonitored = 0,     // method and class events
  kClassFiltered = 1,      // no method events
  kClassInternalInclude = 2  // class events only
};

// The current lists (null until first set: empty).
extern std::atomic<char**> gIncludeList;
extern std::atomic<char**> gExcludeList;

// "void", "byte", "long", "short", "char", "boolean", "int", "float", "double", null.
extern const char* const kPrimitiveList[];
// The four server classes that get class events but no method events, null-terminated.
extern const char* const kInternalIncludeList[];

// 0 monitored, 1 filtered, 2 on the internal include list; null name: 0.
//   1. names beginning with "com/orvela/" (the probe's own classes): 1;
//   2. exact match with an internal include name: 2;
//   3. prefix match with an include entry: 0;
//   4. prefix match with an exclude entry: 1;
//   5. otherwise 0.
int isClassFiltered(const char* className);

// 1 when `name` equals an entry of the null-terminated `list`, else 0 (also 0
// when either is null).
int is_primitive(const char* const* list, const char* name);

// Replaces both lists from Java string arrays (null array: empty list) and
// re-applies the filter to every class in the class table. A null element ends
// its list for the filter, as before. Logs every entry at debug level under
// "PROBE_INCLUDE_LIST" / "PROBE_EXCLUDE_LIST". A Java exception raised while
// reading an array is cleared and logged; the entries read so far are kept.
// Returns false when the lists could not be built (nothing is replaced then).
bool setIncludeExcludeLists(JNIEnv* env, jobjectArray include, jobjectArray exclude);

// The same from C strings: `include` has `numInclude` entries (null entries
// allowed), likewise `exclude`; a null array is an empty list.
bool setIncludeExcludeLists(const char* const* include, size_t numInclude,
                            const char* const* exclude, size_t numExclude);

// Frees the current and every replaced list and empties the filter. Only for the
// end of the process (or a test), when no thread can be filtering.
void releaseClassFilterLists();

// Replaced arrays not yet freed (tests).
size_t retiredClassFilterListCount();

// Marks the calling thread as a reader of the lists for its lifetime: arrays
// loaded from gIncludeList/gExcludeList inside stay allocated. isClassFiltered
// uses one; tests use it to hold arrays across a replacement.
class ClassFilterReader {
 public:
  ClassFilterReader();
  ~ClassFilterReader();
  ClassFilterReader(const ClassFilterReader&) = delete;
  ClassFilterReader& operator=(const ClassFilterReader&) = delete;

 private:
  int phase_;
};

}  // namespace orv

#endif  // ORV_INSTRUMENT_CLASS_FILTER_H
