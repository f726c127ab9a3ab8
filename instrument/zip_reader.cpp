/*
 * Lists the entry names of a ZIP archive from its central directory, reading the file only through
 * the caller's read callback. forEachJarEntry reads the file's tail, finds the end record there,
 * rejects ZIP64 and multi-disk archives, and checks that the directory lies before the end record.
 * It then reads the directory and walks its headers, passing each name to onName. Each name is
 * passed as a pointer and a length into a buffer freed on return, so it need not be NUL-terminated
 * and is valid only during the callback.
 */
#include "instrument/zip_reader.h"

#include <cstdlib>

namespace orv {

namespace {

// The ZIP end record (22 bytes) plus the longest comment it can announce.
constexpr uint64_t kEndRecordSearch = 22u + 0xFFFFu;

// ZIP fields are little-endian; they are assembled byte by byte, so the host's byte order does not
// matter.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const char* jarStatusText(JarStatus status) {
  switch (status) {
    case JarStatus::Ok: return "ok";
    case JarStatus::NoEndRecord: return "no ZIP end record";
    case JarStatus::Zip64: return "ZIP64 archive (not read)";
    case JarStatus::MultiDisk: return "multi-disk archive (not read)";
    case JarStatus::Corrupt: return "central directory inconsistent";
    case JarStatus::ReadError: return "read error";
    case JarStatus::NoMemory: return "out of memory";
  }
  return "?";
}

JarStatus forEachJarEntry(uint64_t fileSize, JarReadFn read, void* readCtx, JarNameFn onName, void* nameCtx) {
  if (fileSize < 22) return JarStatus::NoEndRecord;
  // A 1,000-byte file is read whole from offset 0; a larger file is read only in its last 65,557
  // bytes.
  const uint64_t tailLength = fileSize < kEndRecordSearch ? fileSize : kEndRecordSearch;
  const uint64_t tailStart = fileSize - tailLength;
  unsigned char* tail = static_cast<unsigned char*>(malloc(static_cast<size_t>(tailLength)));
  if (tail == nullptr) return JarStatus::NoMemory;
  if (!read(readCtx, tailStart, tail, static_cast<size_t>(tailLength))) {
    free(tail);
    return JarStatus::ReadError;
  }
  // The last end-record signature whose record and comment fit in the file.
  int64_t at = -1;
  for (int64_t i = static_cast<int64_t>(tailLength) - 22; i >= 0; --i) {
    const unsigned char* p = tail + i;
    // A candidate counts only if its 22 bytes plus its announced comment end inside the tail. With
    // a 100-byte tail, a signature at 70 announcing 10 comment bytes gives 102, so the scan goes
    // on downward.
    if (le32(p) == 0x06054b50u && static_cast<uint64_t>(i) + 22u + le16(p + 20) <= tailLength) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    free(tail);
    return JarStatus::NoEndRecord;
  }
  const unsigned char* end = tail + at;
  const uint64_t endPos = tailStart + static_cast<uint64_t>(at);
  const uint16_t thisDisk = le16(end + 4);
  const uint16_t directoryDisk = le16(end + 6);
  const uint16_t entriesHere = le16(end + 8);
  const uint16_t entries = le16(end + 10);
  const uint32_t directorySize = le32(end + 12);
  const uint32_t directoryOffset = le32(end + 16);
  // A ZIP64 locator is 20 bytes long and sits right before the end record, hence the at >= 20
  // guard before reading it.
  const bool zip64Locator = at >= 20 && le32(end - 20) == 0x07064b50u;
  free(tail);
  if (zip64Locator || entries == 0xFFFFu || entriesHere == 0xFFFFu || directorySize == 0xFFFFFFFFu ||
      directoryOffset == 0xFFFFFFFFu) {
    return JarStatus::Zip64;
  }
  if (thisDisk != 0 || directoryDisk != 0 || entriesHere != entries) return JarStatus::MultiDisk;
  // The sum is taken in 64 bits so the two 32-bit fields cannot wrap; the directory must end at or
  // before the end record.
  if (static_cast<uint64_t>(directoryOffset) + directorySize > endPos) return JarStatus::Corrupt;
  if (directorySize == 0) return entries == 0 ? JarStatus::Ok : JarStatus::Corrupt;

  unsigned char* dir = static_cast<unsigned char*>(malloc(directorySize));
  if (dir == nullptr) return JarStatus::NoMemory;
  if (!read(readCtx, directoryOffset, dir, directorySize)) {
    free(dir);
    return JarStatus::ReadError;
  }
  JarStatus status = JarStatus::Ok;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    // The entry count comes from the end record. A header that would run past the directory, or
    // that lacks the central header signature, stops the walk as Corrupt after the earlier names
    // were already passed on.
    if (pos + 46 > directorySize || le32(dir + pos) != 0x02014b50u) {
      status = JarStatus::Corrupt;
      break;
    }
    const uint16_t nameLength = le16(dir + pos + 28);
    const uint64_t whole = 46u + static_cast<uint64_t>(nameLength) + le16(dir + pos + 30) + le16(dir + pos + 32);
    if (pos + whole > directorySize) {
      status = JarStatus::Corrupt;
      break;
    }
    onName(nameCtx, reinterpret_cast<const char*>(dir + pos + 46), nameLength);
    pos += whole;
  }
  free(dir);
  return status;
}

}  // namespace orv
