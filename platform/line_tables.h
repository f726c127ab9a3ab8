// Line numbers of stack frames: a frame's bytecode index is turned into a source
// line through the method's line-number table, which is asked from the VM once per
// method and kept.
#ifndef ORV_PLATFORM_LINE_TABLES_H
#define ORV_PLATFORM_LINE_TABLES_H

#include <jvmti.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvplatform {

struct LineEntry {
  jlocation start;
  jint line;
};

// The line of `location` in a table: the entry with the greatest start not after
// the location (tables need not come sorted). -1 for an empty table or a location
// before the first entry (native methods have location -1).
jint lineForLocation(const std::vector<LineEntry>& table, jlocation location);
// Lowest and highest line of a table; both -1 for an empty table.
void lineRange(const std::vector<LineEntry>& table, jint* first, jint* last);

class LineTableCache {
 public:
  // The sorted table of `method` (empty for native and abstract methods and when
  // the class has no line information). Asks `jvmti` on the first call per method;
  // the VM call is made without holding the cache's lock.
  std::vector<LineEntry> tableOf(jvmtiEnv* jvmti, jmethodID method);
  jint lineOf(jvmtiEnv* jvmti, jmethodID method, jlocation location);

 private:
  std::mutex mutex_;
  std::unordered_map<jmethodID, std::vector<LineEntry>> tables_;
};

}  // namespace orvplatform

#endif  // ORV_PLATFORM_LINE_TABLES_H
