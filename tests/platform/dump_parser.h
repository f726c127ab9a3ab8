// A strict reader of level-2 heap dumps for the platform tests: walks every record,
// asks `classInfo` for the interface count and static types of a class record, and
// fails (returns false with a reason) on anything it cannot walk exactly.
#ifndef ORV_TESTS_PLATFORM_DUMP_PARSER_H
#define ORV_TESTS_PLATFORM_DUMP_PARSER_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/jvmpi.h"

namespace dumptest {

struct ClassShapeInfo {
  int numInterfaces = 0;
  std::vector<jint> staticTypes;
};

struct DumpSummary {
  uint64_t roots = 0, classes = 0, instances = 0, objectArrays = 0, primitiveArrays = 0;
  uint64_t instanceBytes = 0;
  std::map<uint64_t, uint64_t> instancesByClass;  // class id -> count
  std::map<uint64_t, uint64_t> bytesByClass;
  std::vector<uint64_t> classIds;  // of class records
  std::vector<std::pair<int, uint64_t>> rootList;  // tag, id
  // Primitive arrays: id -> (type, raw element bytes)
  std::map<uint64_t, std::pair<int, std::string>> primitiveArrayData;
  std::string error;
};

inline size_t valueSize(jint t) {
  switch (t) {
    case JVMPI_CLASS: return sizeof(jobjectID);
    case JVMPI_BOOLEAN: case JVMPI_BYTE: return 1;
    case JVMPI_CHAR: case JVMPI_SHORT: return 2;
    case JVMPI_FLOAT: case JVMPI_INT: return 4;
    case JVMPI_DOUBLE: case JVMPI_LONG: return 8;
    default: return 0;
  }
}

// classInfo(classId, &shape) answers false when the class is unknown.
inline bool parseDump(const char* begin, const char* end,
                      const std::function<bool(uint64_t, ClassShapeInfo*)>& classInfo, DumpSummary* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  const size_t W = sizeof(jobjectID);
  auto need = [&](size_t n) { return static_cast<size_t>(e - p) >= n; };
  auto id = [&]() {
    uintptr_t v;
    std::memcpy(&v, p, W);
    p += W;
    return static_cast<uint64_t>(v);
  };
  auto u4 = [&]() {
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    return v;
  };
  auto fail = [&](const std::string& why) {
    out->error = why + " at offset " + std::to_string(reinterpret_cast<const char*>(p) - begin);
    return false;
  };
  while (p < e) {
    int tag = *p++;
    switch (tag) {
      case JVMPI_GC_ROOT_JNI_GLOBAL: case JVMPI_GC_ROOT_NATIVE_STACK: case JVMPI_GC_ROOT_THREAD_BLOCK:
        if (!need(2 * W)) return fail("short root");
        out->rootList.emplace_back(tag, id());
        id();
        out->roots++;
        break;
      case JVMPI_GC_ROOT_JNI_LOCAL: case JVMPI_GC_ROOT_JAVA_FRAME:
        if (!need(2 * W + 4)) return fail("short root");
        out->rootList.emplace_back(tag, id());
        id();
        u4();
        out->roots++;
        break;
      case JVMPI_GC_ROOT_STICKY_CLASS: case JVMPI_GC_ROOT_MONITOR_USED: case JVMPI_GC_ROOT_UNKNOWN:
        if (!need(W)) return fail("short root");
        out->rootList.emplace_back(tag, id());
        out->roots++;
        break;
      case JVMPI_GC_CLASS_DUMP: {
        if (!need(7 * W + 4)) return fail("short class record");
        uint64_t cid = id();
        for (int i = 0; i < 6; ++i) id();
        u4();
        ClassShapeInfo info;
        if (!classInfo(cid, &info)) return fail("class record of unknown class " + std::to_string(cid));
        if (!need(W * info.numInterfaces + 2)) return fail("short interfaces");
        p += W * info.numInterfaces;
        uint32_t cp = (uint32_t{p[0]} << 8) | p[1];
        p += 2;
        if (cp != 0) return fail("constant pool entries");
        size_t statics = 0;
        for (jint t : info.staticTypes) statics += valueSize(t);
        if (!need(statics)) return fail("short statics");
        p += statics;
        out->classIds.push_back(cid);
        out->classes++;
        break;
      }
      case JVMPI_GC_INSTANCE_DUMP: {
        if (!need(2 * W + 4)) return fail("short instance");
        id();
        uint64_t cid = id();
        uint32_t n = u4();
        if (!need(n)) return fail("short instance body");
        p += n;
        out->instances++;
        out->instanceBytes += n;
        out->instancesByClass[cid]++;
        out->bytesByClass[cid] += n;
        break;
      }
      case JVMPI_GC_OBJ_ARRAY_DUMP: {
        if (!need(2 * W + 4)) return fail("short object array");
        id();
        uint32_t n = u4();
        id();
        if (!need(static_cast<size_t>(n) * W)) return fail("short object array body");
        p += static_cast<size_t>(n) * W;
        out->objectArrays++;
        break;
      }
      case JVMPI_GC_PRIM_ARRAY_DUMP: {
        if (!need(W + 5)) return fail("short primitive array");
        uint64_t aid = id();
        uint32_t n = u4();
        int t = *p++;
        size_t w = valueSize(t);
        if (w == 0 || t == JVMPI_CLASS) return fail("bad element type " + std::to_string(t));
        if (!need(static_cast<size_t>(n) * w)) return fail("short primitive array body");
        if (out->primitiveArrayData.size() < 64) {
          out->primitiveArrayData[aid] = {t, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n) * w)};
        }
        p += static_cast<size_t>(n) * w;
        out->primitiveArrays++;
        break;
      }
      default:
        --p;
        return fail("unknown tag " + std::to_string(tag));
    }
  }
  return true;
}

}  // namespace dumptest

#endif  // ORV_TESTS_PLATFORM_DUMP_PARSER_H
