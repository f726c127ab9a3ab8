/*
 * Builds heap-dump records in one growable malloc buffer. Each record writer first calls reserve
 * for the record's full size and then writes through the unchecked put helpers. A failed reserve
 * clears ok_, after which every later reserve fails and records are dropped until reset or
 * release. Multi-byte integers go out most significant byte first, while ids are copied in host
 * byte order at kIdSize bytes.
 */
#include "platform/heap_dump_writer.h"

#include <cstdlib>
#include <cstring>

namespace orvplatform {

HeapDumpWriter::~HeapDumpWriter() { std::free(buf_); }

// The number of bytes one value of a basic type takes in a record: references take kIdSize and
// unknown types take 0.
size_t HeapDumpWriter::valueSize(jint t) {
  switch (t) {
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

jint HeapDumpWriter::typeOfSignature(char c) {
  switch (c) {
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

jint HeapDumpWriter::typeOfJvmtiPrimitive(int c) {
  // Reference signatures map to 0 here, so only primitive type codes get a basic type.
  return c == 'L' || c == '[' ? 0 : typeOfSignature(static_cast<char>(c));
}

bool HeapDumpWriter::reserve(size_t more) {
  if (!ok_) return false;
  // Limiting the total to SIZE_MAX / 2 keeps the doubling below from wrapping around.
  if (more > SIZE_MAX / 2 - len_) {
    ok_ = false;
    return false;
  }
  if (len_ + more <= cap_) return true;
  // Growth starts at 64 KiB and doubles. With cap_ 65,536, len_ 60,000 and more 10,000, the 70,000
  // bytes needed give a capacity of 131,072.
  size_t cap = cap_ == 0 ? 64 * 1024 : cap_;
  while (cap < len_ + more) cap *= 2;
  char* nb = static_cast<char*>(std::realloc(buf_, cap));
  if (nb == nullptr) {
    ok_ = false;  // the old block stays valid and is freed by the destructor
    return false;
  }
  buf_ = nb;
  cap_ = cap;
  return true;
}

void HeapDumpWriter::putU2(uint16_t v) {
  putU1(static_cast<uint8_t>(v >> 8));
  putU1(static_cast<uint8_t>(v));
}

void HeapDumpWriter::putU4(uint32_t v) {
  putU1(static_cast<uint8_t>(v >> 24));
  putU1(static_cast<uint8_t>(v >> 16));
  putU1(static_cast<uint8_t>(v >> 8));
  putU1(static_cast<uint8_t>(v));
}

// Callers must have reserved room first; no bound is checked here.
void HeapDumpWriter::putId(uint64_t id) {
  uintptr_t v = static_cast<uintptr_t>(id);
  std::memcpy(buf_ + len_, &v, kIdSize);
  len_ += kIdSize;
}

void HeapDumpWriter::putZeros(size_t n) {
  std::memset(buf_ + len_, 0, n);
  len_ += n;
}

void HeapDumpWriter::root(int tag, uint64_t id) {
  if (!reserve(1 + kIdSize)) return;
  putU1(static_cast<uint8_t>(tag));
  putId(id);
}

void HeapDumpWriter::rootWithRef(int tag, uint64_t id, uint64_t ref) {
  if (!reserve(1 + 2 * kIdSize)) return;
  putU1(static_cast<uint8_t>(tag));
  putId(id);
  putId(ref);
}

void HeapDumpWriter::rootWithDepth(int tag, uint64_t id, uint64_t env, uint32_t depth) {
  if (!reserve(1 + 2 * kIdSize + 4)) return;
  putU1(static_cast<uint8_t>(tag));
  putId(id);
  putId(env);
  putU4(depth);
}

void HeapDumpWriter::classDump(uint64_t classId, uint64_t superId, uint32_t instanceSize,
                               const uint64_t* interfaces, size_t numInterfaces,
                               const jint* staticTypes, size_t numStatics) {
  size_t statics = 0;
  for (size_t i = 0; i < numStatics; ++i) statics += valueSize(staticTypes[i]);
  // The size covers one tag byte, seven ids (class, super and five zero ids), the 4-byte size, the
  // interfaces, a 2-byte zero, and zeroed room sized from the static types.
  if (!reserve(1 + 7 * kIdSize + 4 + numInterfaces * kIdSize + 2 + statics)) return;
  putU1(JVMPI_GC_CLASS_DUMP);
  putId(classId);
  putId(superId);
  for (int i = 0; i < 5; ++i) putId(0);  // loader, signers, domain, name, reserved
  putU4(instanceSize);
  for (size_t i = 0; i < numInterfaces; ++i) putId(interfaces[i]);
  putU2(0);
  putZeros(statics);
}

void HeapDumpWriter::instanceDump(uint64_t id, uint64_t classId, uint32_t byteCount) {
  if (!reserve(1 + 2 * kIdSize + 4 + byteCount)) return;
  putU1(JVMPI_GC_INSTANCE_DUMP);
  putId(id);
  putId(classId);
  putU4(byteCount);
  putZeros(byteCount);
}

void HeapDumpWriter::objectArrayDump(uint64_t id, uint32_t count, uint64_t elementClassId) {
  if (!reserve(1 + 2 * kIdSize + 4 + static_cast<size_t>(count) * kIdSize)) return;
  putU1(JVMPI_GC_OBJ_ARRAY_DUMP);
  putId(id);
  putU4(count);
  putId(elementClassId);
  putZeros(static_cast<size_t>(count) * kIdSize);
}

bool HeapDumpWriter::primitiveArrayDump(uint64_t id, uint32_t count, jint basicType, const void* elements) {
  size_t w = valueSize(basicType);
  // Unknown types and references return false and write nothing.
  if (w == 0 || basicType == JVMPI_CLASS) return false;
  size_t bytes = static_cast<size_t>(count) * w;
  if (!reserve(1 + kIdSize + 4 + 1 + bytes)) return false;
  putU1(JVMPI_GC_PRIM_ARRAY_DUMP);
  putId(id);
  putU4(count);
  putU1(static_cast<uint8_t>(basicType));
  // A null elements pointer writes zeros of the same length.
  if (elements != nullptr) {
    std::memcpy(buf_ + len_, elements, bytes);
    len_ += bytes;
  } else {
    putZeros(bytes);
  }
  return true;
}

void HeapDumpWriter::append(const HeapDumpWriter& other) {
  // Copies the other writer's bytes after this writer's own; the other writer is left unchanged.
  if (other.len_ == 0 || !reserve(other.len_)) return;
  std::memcpy(buf_ + len_, other.buf_, other.len_);
  len_ += other.len_;
}

void HeapDumpWriter::reset() {
  std::free(buf_);
  buf_ = nullptr;
  len_ = cap_ = 0;
  ok_ = true;
}

// Ownership of the buffer passes to the caller, who frees it with free since realloc allocated it.
// The returned bytes and length are whatever was written, even if ok_ was false, and the writer
// starts empty again.
char* HeapDumpWriter::release(size_t* length) {
  char* b = buf_;
  *length = len_;
  buf_ = nullptr;
  len_ = cap_ = 0;
  ok_ = true;
  return b;
}

}  // namespace orvplatform
