// Builds level-2 heap dumps byte by byte for the heap-snapshot tests and
// benchmark: ids are sizeof(jobjectID) bytes in machine order, integers
// big-endian. Also the dispatcher's part in a snapshot, for the double.
#ifndef ORV_TESTS_DIAG_DUMP_BUILDER_H
#define ORV_TESTS_DIAG_DUMP_BUILDER_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "diag/heap_dump.h"
#include "platform/jvmpi.h"

using namespace orv;

namespace heapdumptest {

inline jobjectID cid(uintptr_t v) { return reinterpret_cast<jobjectID>(v); }

class DumpBuilder {
 public:
  std::vector<unsigned char> bytes;

  DumpBuilder& u1(unsigned v) {
    bytes.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  DumpBuilder& u2(unsigned v) { return u1(v >> 8).u1(v & 0xFF); }
  DumpBuilder& u4(uint32_t v) { return u2(v >> 16).u2(v & 0xFFFF); }
  DumpBuilder& id(uintptr_t v) {
    jobjectID o = cid(v);
    unsigned char b[sizeof o];
    std::memcpy(b, &o, sizeof o);
    bytes.insert(bytes.end(), b, b + sizeof o);
    return *this;
  }
  DumpBuilder& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  DumpBuilder& instance(uintptr_t obj, uintptr_t cls, uint32_t n) {
    return u1(JVMPI_GC_INSTANCE_DUMP).id(obj).id(cls).u4(n).zeros(n);
  }
  DumpBuilder& objectArray(uintptr_t obj, uint32_t n, uintptr_t elementClass) {
    return u1(JVMPI_GC_OBJ_ARRAY_DUMP).id(obj).u4(n).id(elementClass).zeros(n * sizeof(jobjectID));
  }
  DumpBuilder& primitiveArray(uintptr_t obj, uint32_t n, unsigned type, size_t elementSize) {
    return u1(JVMPI_GC_PRIM_ARRAY_DUMP).id(obj).u4(n).u1(type).zeros(n * elementSize);
  }
  // A class record: interfaces, constant-pool entries of type int, and one value
  // per static field sized by its type.
  DumpBuilder& classDump(uintptr_t cls, unsigned interfaces, unsigned cpInts, const std::vector<size_t>& staticSizes) {
    u1(JVMPI_GC_CLASS_DUMP).id(cls);
    for (int i = 0; i < 6; ++i) id(0);
    u4(16);
    for (unsigned i = 0; i < interfaces; ++i) id(0x900 + i);
    u2(cpInts);
    for (unsigned i = 0; i < cpInts; ++i) u2(i + 1).u1(JVMPI_INT).u4(7);
    for (size_t s : staticSizes) zeros(s);
    return *this;
  }
  DumpBuilder& allRoots(uintptr_t obj) {
    u1(JVMPI_GC_ROOT_JNI_GLOBAL).id(obj).id(1);
    u1(JVMPI_GC_ROOT_JNI_LOCAL).id(obj).id(2).u4(3);
    u1(JVMPI_GC_ROOT_JAVA_FRAME).id(obj).id(2).u4(4);
    u1(JVMPI_GC_ROOT_NATIVE_STACK).id(obj).id(2);
    u1(JVMPI_GC_ROOT_STICKY_CLASS).id(obj);
    u1(JVMPI_GC_ROOT_THREAD_BLOCK).id(obj).id(2);
    u1(JVMPI_GC_ROOT_MONITOR_USED).id(obj);
    return u1(JVMPI_GC_ROOT_UNKNOWN).id(obj);
  }
};

// The dispatcher's part in a heap snapshot: the requested dump goes to the
// capture hooks, class loads requested on the dumping thread are captured.
inline void heapDispatcher(JVMPI_Event* ev) {
  if (ev->event_type == (JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT)) {
    beginHeapDumpCapture(ev->env_id);
    processHeapDump(ev->u.heap_dump.begin, ev->u.heap_dump.end);
    endHeapDumpCapture();
  } else if (ev->event_type == (JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT) && isHeapDumpThread(ev->env_id)) {
    captureClassLoad(ev);
  }
}

}  // namespace heapdumptest

#endif  // ORV_TESTS_DIAG_DUMP_BUILDER_H
