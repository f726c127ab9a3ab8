// Writer of level-2 heap dumps in the profiler interface's record format.
//
// Layout of every record (tags from platform/jvmpi.h):
//   id    object or class identity, sizeof(jobjectID) bytes, machine byte order
//   u1/u2/u4  unsigned integers, big-endian
//   0x01 JNI global root     id, id (the global reference; 0 when unknown)
//   0x02 JNI local root      id, id (thread JNIEnv; 0 when unknown), u4 frame depth
//   0x03 Java frame root     id, id (thread JNIEnv; 0 when unknown), u4 frame depth
//   0x04 native stack root   id, id (thread JNIEnv)
//   0x05 sticky class root   id
//   0x06 thread block root   id, id (thread JNIEnv)
//   0x07 monitor used root   id
//   0xFF other root          id
//   0x20 class dump          id class, id super, id loader, id signers,
//                            id protection domain, id class name, id reserved,
//                            u4 instance size, id * interfaces, u2 constant-pool
//                            entries (always 0), one value per static field
//   0x21 instance dump       id object, id class, u4 byte count n, n bytes
//   0x22 object-array dump   id array, u4 element count n, id element class,
//                            id * n elements
//   0x23 primitive-array dump id array, u4 element count n, u1 element type,
//                            the elements (machine byte order)
// Value sizes by basic type: object 8 (pointer width), boolean/byte 1,
// char/short 2, int/float 4, long/double 8.
//
// The buffer comes from malloc and grows with realloc; after a failed allocation
// the writer stops writing and ok() turns false. No call blocks or calls into the
// VM, so records may be written from heap-walk callbacks.
#ifndef ORV_PLATFORM_HEAP_DUMP_WRITER_H
#define ORV_PLATFORM_HEAP_DUMP_WRITER_H

#include <cstddef>
#include <cstdint>

#include "platform/jvmpi.h"

namespace orvplatform {

class HeapDumpWriter {
 public:
  HeapDumpWriter() = default;
  ~HeapDumpWriter();
  HeapDumpWriter(const HeapDumpWriter&) = delete;
  HeapDumpWriter& operator=(const HeapDumpWriter&) = delete;

  static constexpr size_t kIdSize = sizeof(jobjectID);

  // Bytes one value of a basic type takes (0 for an unknown type code).
  static size_t valueSize(jint basicType);
  // Basic type of a field signature's first character (0 when unknown).
  static jint typeOfSignature(char first);
  // Basic type of a JVMTI primitive type code ('Z', 'B', ...), 0 when unknown.
  static jint typeOfJvmtiPrimitive(int jvmtiType);

  void root(int tag, uint64_t id);                            // 0x05, 0x07, 0xFF
  void rootWithRef(int tag, uint64_t id, uint64_t ref);       // 0x01, 0x04, 0x06
  void rootWithDepth(int tag, uint64_t id, uint64_t env, uint32_t depth);  // 0x02, 0x03
  void classDump(uint64_t classId, uint64_t superId, uint32_t instanceSize,
                 const uint64_t* interfaces, size_t numInterfaces,
                 const jint* staticTypes, size_t numStatics);
  // Field values are not read from the heap: the n bytes are zero.
  void instanceDump(uint64_t id, uint64_t classId, uint32_t byteCount);
  // Elements are not read from the heap: they are written as null ids.
  void objectArrayDump(uint64_t id, uint32_t count, uint64_t elementClassId);
  // `elements` null writes zeros. A type outside the basic types is refused.
  bool primitiveArrayDump(uint64_t id, uint32_t count, jint basicType, const void* elements);

  size_t size() const { return len_; }
  const char* data() const { return buf_; }
  bool ok() const { return ok_; }
  // Undoes everything written after `mark` (a former size()).
  void truncate(size_t mark) {
    if (mark < len_) len_ = mark;
  }
  // Appends the bytes of another writer.
  void append(const HeapDumpWriter& other);
  // Frees the buffer and starts empty again.
  void reset();
  // Hands the buffer (from malloc) to the caller and resets the writer.
  char* release(size_t* length);

 private:
  bool reserve(size_t more);
  void putU1(uint8_t v) { buf_[len_++] = static_cast<char>(v); }
  void putU2(uint16_t v);
  void putU4(uint32_t v);
  void putId(uint64_t id);
  void putZeros(size_t n);

  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool ok_ = true;
};

}  // namespace orvplatform

#endif  // ORV_PLATFORM_HEAP_DUMP_WRITER_H
