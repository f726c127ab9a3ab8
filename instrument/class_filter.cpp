#include "instrument/class_filter.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/probe_log.h"
#include "base/utils.h"
#include "instrument/class_table.h"

namespace orv {

std::atomic<char**> gIncludeList{nullptr};
std::atomic<char**> gExcludeList{nullptr};

const char* const kPrimitiveList[] = {"void", "byte",  "long",  "short",  "char",
                                      "boolean", "int", "float", "double", nullptr};

const char* const kInternalIncludeList[] = {
    "com/vor/ws/runtime/Server", "com/vor/ejs/cm/proxy/OrvelaStatementProxy",
    "com/vor/ejs/cm/proxy/OrvelaPreparedStatementProxy",
    "com/vor/ejs/cm/proxy/OrvelaCallableStatementProxy", nullptr};

namespace {

const char kOwnPrefix[] = "com/orvela/";
constexpr size_t kOwnPrefixLen = sizeof(kOwnPrefix) - 1;

// An array built for one list, with the number of slots filled (null slots
// included) so that it is freed completely even when an element was null.
struct OwnedList {
  char** items;
  size_t count;
};

// Serialises replacements; readers never take it.
std::mutex& replaceMutex() {
  static std::mutex m;
  return m;
}
// The arrays currently published (freed by the replacement after next, or by
// releaseClassFilterLists()).
std::vector<OwnedList>& currentLists() {
  static std::vector<OwnedList> lists;
  return lists;
}
// Replaced arrays a reader may still hold.
std::vector<OwnedList>& retiredLists() {
  static std::vector<OwnedList> lists;
  return lists;
}

// Readers count themselves in gReaders[gPhase] while they walk the lists. A
// replacement publishes the new arrays, then flips the phase and waits for the
// old phase's count to reach zero: a reader counted in the new phase loaded its
// arrays after the flip, so it holds the new ones; a reader that read the old
// phase but counted itself after the flip sees the phase changed and recounts.
std::atomic<int> gPhase{0};
std::atomic<long> gReaders[2];
// How long a replacement waits for readers to leave before it keeps the retired
// arrays for a later replacement (readers only compare texts, so they leave
// quickly unless their thread is descheduled).
constexpr int kDrainSpins = 100000;

void freeList(OwnedList list) {
  if (list.items == nullptr) return;
  for (size_t i = 0; i < list.count; ++i) delete[] list.items[i];
  delete[] list.items;
}

// A new array of count + 1 null slots, or {null, 0} when memory is short.
OwnedList allocList(size_t count) {
  char** items = new (std::nothrow) char*[count + 1];
  if (items == nullptr) return {nullptr, 0};
  for (size_t i = 0; i <= count; ++i) items[i] = nullptr;
  return {items, count};
}

// Prefix match with the entry's last character (the wildcard mark) not compared.
// An empty entry matches nothing.
bool matchesAny(char** list, const char* name) {
  if (list == nullptr) return false;
  for (char** p = list; *p != nullptr; ++p) {
    size_t len = strlen(*p);
    if (len == 0) continue;
    if (strncmp(name, *p, len - 1) == 0) return true;
  }
  return false;
}

OwnedList buildFromC(const char* const* src, size_t n) {
  if (src == nullptr) n = 0;
  OwnedList list = allocList(n);
  if (list.items == nullptr) return list;
  for (size_t i = 0; i < n; ++i) list.items[i] = Utils::cstrdup(src[i]);
  return list;
}

void logEntries(const OwnedList& list, const char* key) {
  for (size_t i = 0; i < list.count; ++i) {
    if (list.items[i] != nullptr) ProbeLog::_logV(1, key, list.items[i]);
  }
}

bool clearPendingException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  ProbeLog::_logWarn(what);
  return true;
}

OwnedList buildFromJava(JNIEnv* env, jobjectArray array) {
  if (array == nullptr) return allocList(0);
  jsize n = env->GetArrayLength(array);
  if (clearPendingException(env, "Class filter list: the array length could not be read") || n < 0) {
    return allocList(0);
  }
  OwnedList list = allocList(static_cast<size_t>(n));
  if (list.items == nullptr) return list;
  for (jsize i = 0; i < n; ++i) {
    jobject element = env->GetObjectArrayElement(array, i);
    if (clearPendingException(env, "Class filter list: an element could not be read, list cut there")) {
      break;
    }
    if (element == nullptr) continue;  // its slot stays null
    list.items[i] = Utils::java2c_string(env, static_cast<jstring>(element));
    env->DeleteLocalRef(element);
  }
  return list;
}

bool publish(OwnedList include, OwnedList exclude) {
  if (include.items == nullptr || exclude.items == nullptr) {
    freeList(include);
    freeList(exclude);
    ProbeLog::_logError("Class filter lists could not be built (out of memory); lists unchanged");
    return false;
  }
  logEntries(include, "PROBE_INCLUDE_LIST");
  logEntries(exclude, "PROBE_EXCLUDE_LIST");
  {
    std::lock_guard<std::mutex> guard(replaceMutex());
    gIncludeList.store(include.items);
    gExcludeList.store(exclude.items);
    std::vector<OwnedList>& current = currentLists();
    std::vector<OwnedList>& retired = retiredLists();
    retired.insert(retired.end(), current.begin(), current.end());
    current.clear();
    current.push_back(include);
    current.push_back(exclude);
    // Readers of both phases may hold retired arrays: the old phase is flipped
    // away and drained, then the new one is flipped back and drained, so every
    // reader that started before the publication has left.
    bool drained = true;
    for (int round = 0; round < 2 && drained; ++round) {
      int old = gPhase.load();
      gPhase.store(1 - old);
      drained = false;
      for (int spins = 0; spins < kDrainSpins; ++spins) {
        if (gReaders[old].load() == 0) {
          drained = true;
          break;
        }
        std::this_thread::yield();
      }
    }
    if (drained) {
      for (const OwnedList& list : retired) freeList(list);
      retired.clear();
    }
  }
  reapplyFilter();
  return true;
}

}  // namespace

int is_primitive(const char* const* list, const char* name) {
  if (list == nullptr || name == nullptr) return 0;
  for (const char* const* p = list; *p != nullptr; ++p) {
    if (strcmp(*p, name) == 0) return 1;
  }
  return 0;
}

int isClassFiltered(const char* className) {
  if (className == nullptr) return kClassMonitored;
  if (strncmp(className, kOwnPrefix, kOwnPrefixLen) == 0) return kClassFiltered;
  if (is_primitive(kInternalIncludeList, className)) return kClassInternalInclude;
  ClassFilterReader reading;
  if (matchesAny(gIncludeList.load(), className)) return kClassMonitored;
  if (matchesAny(gExcludeList.load(), className)) return kClassFiltered;
  return kClassMonitored;
}

ClassFilterReader::ClassFilterReader() {
  for (;;) {
    int phase = gPhase.load();
    gReaders[phase].fetch_add(1);
    if (gPhase.load() == phase) {
      phase_ = phase;
      return;
    }
    gReaders[phase].fetch_sub(1);
  }
}

ClassFilterReader::~ClassFilterReader() { gReaders[phase_].fetch_sub(1); }

size_t retiredClassFilterListCount() {
  std::lock_guard<std::mutex> guard(replaceMutex());
  return retiredLists().size();
}

bool setIncludeExcludeLists(JNIEnv* env, jobjectArray include, jobjectArray exclude) {
  if (env == nullptr) return false;
  OwnedList inc = buildFromJava(env, include);
  OwnedList exc = buildFromJava(env, exclude);
  return publish(inc, exc);
}

bool setIncludeExcludeLists(const char* const* include, size_t numInclude,
                            const char* const* exclude, size_t numExclude) {
  return publish(buildFromC(include, numInclude), buildFromC(exclude, numExclude));
}

void releaseClassFilterLists() {
  std::lock_guard<std::mutex> guard(replaceMutex());
  gIncludeList.store(nullptr, std::memory_order_release);
  gExcludeList.store(nullptr, std::memory_order_release);
  for (const OwnedList& list : currentLists()) freeList(list);
  for (const OwnedList& list : retiredLists()) freeList(list);
  currentLists().clear();
  retiredLists().clear();
}

}  // namespace orv
