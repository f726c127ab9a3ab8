// Reads the entry names of a ZIP (jar) archive from its central directory.
// Archives are outside input: every offset read is checked against the file's
// size and the directory's bounds.
#ifndef ORV_INSTRUMENT_ZIP_READER_H
#define ORV_INSTRUMENT_ZIP_READER_H

#include <cstddef>
#include <cstdint>

namespace orv {

// Walks the central directory of a ZIP archive of fileSize bytes read through
// `read` and calls onName for every entry name. The end record is searched
// backwards within the last 65,557 bytes (so a trailing comment is allowed);
// every header is checked against the directory's bounds.
enum class JarStatus { Ok, NoEndRecord, Zip64, MultiDisk, Corrupt, ReadError, NoMemory };
using JarReadFn = bool (*)(void* ctx, uint64_t offset, void* buffer, size_t n);
using JarNameFn = void (*)(void* ctx, const char* name, size_t length);
JarStatus forEachJarEntry(uint64_t fileSize, JarReadFn read, void* readCtx, JarNameFn onName, void* nameCtx);
const char* jarStatusText(JarStatus status);

}  // namespace orv

#endif  // ORV_INSTRUMENT_ZIP_READER_H
