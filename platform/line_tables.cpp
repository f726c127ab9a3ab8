/*
 * Maps bytecode locations of frames to source lines. LineTableCache keeps one sorted copy of each
 * method's JVMTI line-number table, and lineOf fetches it through tableOf and resolves the line
 * with lineForLocation.
 */
#include "platform/line_tables.h"

#include <algorithm>

namespace orvplatform {

// A linear scan, so unsorted tables work too. For entries (0,10), (5,12), (9,15) and location 7,
// the best start is 5 and the line is 12.
jint lineForLocation(const std::vector<LineEntry>& table, jlocation location) {
  jint line = -1;
  jlocation best = -1;
  for (const LineEntry& e : table) {
    if (e.start <= location && e.start > best) {
      best = e.start;
      line = e.line;
    }
  }
  return location < 0 ? -1 : line;
}

void lineRange(const std::vector<LineEntry>& table, jint* first, jint* last) {
  *first = -1;
  *last = -1;
  for (const LineEntry& e : table) {
    if (*first < 0 || e.line < *first) *first = e.line;
    if (e.line > *last) *last = e.line;
  }
}

// A failed VM query is cached as an empty table, so each method is asked at most once unless two
// threads race past the first check; then emplace keeps the first table.
std::vector<LineEntry> LineTableCache::tableOf(jvmtiEnv* jvmti, jmethodID method) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = tables_.find(method);
    if (it != tables_.end()) return it->second;
  }
  std::vector<LineEntry> table;
  jint count = 0;
  jvmtiLineNumberEntry* entries = nullptr;
  if (jvmti->GetLineNumberTable(method, &count, &entries) == JVMTI_ERROR_NONE) {
    table.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) table.push_back({entries[i].start_location, entries[i].line_number});
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(entries));
    std::sort(table.begin(), table.end(), [](const LineEntry& a, const LineEntry& b) { return a.start < b.start; });
  }
  std::lock_guard<std::mutex> g(mutex_);
  tables_.emplace(method, table);
  return table;
}

jint LineTableCache::lineOf(jvmtiEnv* jvmti, jmethodID method, jlocation location) {
  if (location < 0) return -1;
  return lineForLocation(tableOf(jvmti, method), location);
}

}  // namespace orvplatform
