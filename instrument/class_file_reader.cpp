/*
 * Parses a class file held in memory into a view: it checks the magic number, indexes the constant
 * pool, and steps over fields, methods and attributes only far enough to verify their lengths and
 * record where each section starts. Every read is checked against a limit pointer, and lengths are
 * summed in 64 bits before narrowing. Helpers look constants up by index and tag, turn method
 * descriptors into operand letters, and dump raw class bytes when configured.
 */
#include "instrument/class_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/jni_exception_log.h"
#include "base/path_format.h"
#include "base/probe_log.h"
#include "instrument/injector_config.h"

namespace orv {

// Total bytes of each fixed-size constant, tag included, indexed by tag; a zero marks a tag
// parseConstantPool refuses, and tags 13 and above are refused too.
const uint8_t kConstantPoolSizes[13] = {
    0,  // 0: not accepted
    3,  // 1 Utf8: 3 plus its length
    0,  // 2: not accepted
    5,  // 3 Integer
    5,  // 4 Float
    9,  // 5 Long
    9,  // 6 Double
    3,  // 7 Class
    3,  // 8 String
    5,  // 9 Fieldref
    5,  // 10 Methodref
    5,  // 11 InterfaceMethodref
    5,  // 12 NameAndType
};

char* dotToSlash(char* name) {
  if (name == nullptr) return name;
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '.') *p = '/';
  }
  return name;
}

char* slashToDot(char* name) {
  if (name == nullptr) return name;
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '/') *p = '.';
  }
  return name;
}

// p points at constant_pool_count; on success entries[i] points at constant i's tag byte, while
// slot 0 and the slot after each Long or Double stay null from calloc.
ConstantPool* parseConstantPool(const unsigned char* p, const unsigned char* limit) {
  if (p == nullptr || limit == nullptr || limit < p || limit - p < 2) {
    ProbeLog::_logError("Constant pool: class data ends before the constant count");
    return nullptr;
  }
  ConstantPool* pool = static_cast<ConstantPool*>(malloc(sizeof(ConstantPool)));
  if (pool == nullptr) {
    ProbeLog::_logError("malloc failed");
    return nullptr;
  }
  pool->count = readU2(p);
  pool->start = p + 2;
  pool->end = nullptr;
  if (pool->count == 0) {
    ProbeLog::_logError("Constant pool: constant_pool_count is 0");
    free(pool);
    return nullptr;
  }
  pool->entries = static_cast<const unsigned char**>(calloc(pool->count, sizeof(const unsigned char*)));
  if (pool->entries == nullptr) {
    ProbeLog::_logError("malloc failed");
    free(pool);
    return nullptr;
  }

  const unsigned char* pos = pool->start;
  for (uint32_t i = 1; i < pool->count; ++i) {
    const size_t offset = static_cast<size_t>(pos - p);
    if (pos >= limit) {
      probeLogf(ProbeLog::kError, "Constant pool: data ends at constant %u (offset %zu)", i, offset);
      freeConstantPool(pool);
      return nullptr;
    }
    const uint8_t tag = *pos;
    size_t size = 0;
    // A Utf8 constant's size is its 3-byte header plus the length it declares: a declared length
    // of 5 makes 8 bytes.
    if (tag == CONSTANT_Utf8) {
      if (limit - pos < 3) {
        size = 3;  // reported as running past the data below
      } else {
        size = 3u + readU2(pos + 1);
      }
    } else if (tag < sizeof kConstantPoolSizes && kConstantPoolSizes[tag] != 0) {
      size = kConstantPoolSizes[tag];
    } else {
      probeLogf(ProbeLog::kError, "Constant pool: unknown tag %u at constant %u (offset %zu)", tag, i, offset);
      freeConstantPool(pool);
      return nullptr;
    }
    if (static_cast<size_t>(limit - pos) < size) {
      probeLogf(ProbeLog::kError, "Constant pool: constant %u (tag %u, offset %zu) runs past the class data", i,
               tag, offset);
      freeConstantPool(pool);
      return nullptr;
    }
    pool->entries[i] = pos;
    // Long and Double take two indices: with count 4 and a Long at 1, the next constant is 3; with
    // count 2 the Long would fill the last slot and is refused.
    if (tag == CONSTANT_Long || tag == CONSTANT_Double) {
      if (i + 1 >= pool->count) {
        probeLogf(ProbeLog::kError, "Constant pool: 8-byte constant in the last slot %u (offset %zu)", i, offset);
        freeConstantPool(pool);
        return nullptr;
      }
      ++i;  // the second slot stays null
    }
    pos += size;
  }
  pool->end = pos;
  return pool;
}

void freeConstantPool(ConstantPool* pool) {
  if (pool == nullptr) return;
  free(pool->entries);
  free(pool);
}

// Null for index 0, an index past the pool, the unused half of a Long or Double, or a constant
// with another tag.
const unsigned char* poolEntry(const ConstantPool* pool, uint32_t index, uint8_t tag) {
  if (pool == nullptr || index == 0 || index >= pool->count) return nullptr;
  const unsigned char* e = pool->entries[index];
  if (e == nullptr || *e != tag) return nullptr;
  return e;
}

// The bytes are not NUL-terminated; their declared length was checked against the data when the
// pool was parsed.
bool poolUtf8(const ConstantPool* pool, uint32_t index, const unsigned char** bytes, uint16_t* length) {
  const unsigned char* e = poolEntry(pool, index, CONSTANT_Utf8);
  if (e == nullptr) return false;
  *length = readU2(e + 1);
  *bytes = e + 3;
  return true;
}

bool poolClassName(const ConstantPool* pool, uint32_t index, const unsigned char** bytes, uint16_t* length) {
  const unsigned char* e = poolEntry(pool, index, CONSTANT_Class);
  if (e == nullptr) return false;
  // A Class constant holds the pool index of its name, so the name is read through a second,
  // tag-checked lookup.
  return poolUtf8(pool, readU2(e + 1), bytes, length);
}

bool utf8Equals(const unsigned char* bytes, uint16_t length, const char* text) {
  if (text == nullptr) return false;
  const size_t n = strlen(text);
  return n == length && memcmp(bytes, text, n) == 0;
}

uint32_t getAttributeLength(const unsigned char* p, const unsigned char* limit) {
  // An attribute is a two-byte name index and a four-byte length, then that many bytes; zero means
  // failure, since a whole attribute takes at least six bytes.
  if (p == nullptr || limit == nullptr || limit < p || limit - p < 6) return 0;
  const uint64_t whole = 6u + static_cast<uint64_t>(readU4(p + 2));
  if (whole > static_cast<uint64_t>(limit - p) || whole > UINT32_MAX) return 0;
  return static_cast<uint32_t>(whole);
}

uint32_t getMemberLength(const unsigned char* p, const unsigned char* limit) {
  if (p == nullptr || limit == nullptr || limit < p || limit - p < 8) return 0;
  // A field or method has an 8-byte header whose last two bytes count its attributes, each of
  // which must fit before limit.
  const uint16_t attributes = readU2(p + 6);
  uint64_t whole = 8;
  for (uint32_t i = 0; i < attributes; ++i) {
    const uint32_t a = getAttributeLength(p + whole, limit);
    if (a == 0) return 0;
    whole += a;
  }
  if (whole > UINT32_MAX) return 0;
  return static_cast<uint32_t>(whole);
}

char getOperandType(const char* p) {
  switch (*p) {
    case '[':
    case 'L':
      return 'A';
    case 'Z':
    case 'B':
    case 'C':
    case 'S':
      return 'I';
    case 'J':
      return 'L';
    default:
      return *p;
  }
}

namespace {

// Steps over one field type starting at d[i] (d has n characters). Returns the
// index after it, or 0 when it is malformed.
size_t skipFieldType(const char* d, size_t n, size_t i) {
  while (i < n && d[i] == '[') ++i;
  if (i >= n) return 0;
  switch (d[i]) {
    case 'B': case 'C': case 'D': case 'F': case 'I': case 'J': case 'S': case 'Z':
      return i + 1;
    // An object type needs a nonempty name ending in ';': "L;" or a name running to the end of the
    // descriptor gives 0.
    case 'L': {
      const size_t nameStart = i + 1;
      ++i;
      while (i < n && d[i] != ';') {
        if (d[i] == '\0') return 0;
        ++i;
      }
      if (i >= n || i == nameStart) return 0;
      return i + 1;
    }
    default:
      return 0;
  }
}

}  // namespace

// Example: "(I[Ljava/lang/String;J)V", 24 bytes, becomes "IALV": one letter per parameter, then
// the return type's letter. The caller frees the malloc'd result.
char* parseDescriptor(const char* descriptor, size_t length) {
  if (descriptor == nullptr || length < 3 || descriptor[0] != '(') {
    // Only `length` characters may be read: the text need not be NUL-terminated.
    probeLogf(ProbeLog::kError, "Malformed method descriptor: %.*s",
              descriptor != nullptr ? static_cast<int>(length < 100 ? length : 100) : 6,
              descriptor != nullptr ? descriptor : "(null)");
    return nullptr;
  }
  // Each letter consumes at least one descriptor character, so length bytes hold
  // every letter and the terminating NUL.
  char* out = static_cast<char*>(malloc(length));
  if (out == nullptr) {
    ProbeLog::_logError("malloc failed");
    return nullptr;
  }
  size_t o = 0;
  size_t i = 1;
  bool ok = true;
  while (ok && i < length && descriptor[i] != ')') {
    const size_t next = skipFieldType(descriptor, length, i);
    if (next == 0) {
      ok = false;
      break;
    }
    out[o++] = getOperandType(descriptor + i);
    i = next;
  }
  if (ok && i < length && descriptor[i] == ')') {
    ++i;
    // V is accepted only as the whole return type at the descriptor's last byte; as a parameter
    // skipFieldType refuses it.
    if (i < length && descriptor[i] == 'V' && i + 1 == length) {
      out[o++] = 'V';
    } else {
      const size_t next = skipFieldType(descriptor, length, i);
      // The return type must end exactly at length, so any trailing characters reject the
      // descriptor.
      if (next == length) {
        out[o++] = getOperandType(descriptor + i);
      } else {
        ok = false;
      }
    }
  } else {
    ok = false;
  }
  if (!ok) {
    probeLogf(ProbeLog::kError, "Malformed method descriptor: %.*s", static_cast<int>(length < 100 ? length : 100),
             descriptor);
    free(out);
    return nullptr;
  }
  out[o] = '\0';
  return out;
}

// Long and double take two local slots, every other type one.
int getOperandTypeSize(char type) { return (type == 'D' || type == 'L') ? 2 : 1; }

void dumpClass(const char* name, size_t nameLength, const ClassData* data) {
  if (!gInjectorConfig.dumpClasses || name == nullptr || data == nullptr || data->classData == nullptr ||
      data->classDataLen < 0) {
    return;
  }
  const size_t nameLen = strnlen(name, nameLength);
  char dotted[PATH_MAX];
  if (nameLen >= sizeof dotted) return;
  memcpy(dotted, name, nameLen);
  dotted[nameLen] = '\0';
  // Every '/' becomes '.', so a class name can never step into another directory.
  slashToDot(dotted);
  char fileName[PATH_MAX];
  // The dump path is prefixed as it stands, with no separator added between it and the class name.
  if (!formatPathFor("dumped class", fileName, sizeof fileName, "%s%s.class",
                     gInjectorConfig.dumpPath != nullptr ? gInjectorConfig.dumpPath : "", dotted)) {
    return;
  }
  // O_NOFOLLOW refuses a symbolic link as the final path component, and O_TRUNC replaces an
  // earlier dump of the same class.
  const int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const unsigned char* p = data->classData;
  size_t left = static_cast<size_t>(data->classDataLen);
  // write may store fewer bytes than asked; the loop resumes where it stopped, retries on EINTR
  // and gives up silently on any other error.
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

void handleJavaException(JNIEnv* env) {
  // A pending exception is logged, then cleared so later JNI calls are not made with it still
  // pending.
  if (env != nullptr && env->ExceptionCheck()) {
    logJavaException(env, "Java exception while reading a class");
    env->ExceptionClear();
  }
}

bool isSupportedClassVersion(uint16_t major, uint16_t minor) {
  // Majors 45 through 47 are accepted with any minor version, major 48 only with minor 0.
  return (major >= 45 && major <= 47) || (major == 48 && minor == 0);
}

// The view is zeroed first, so releasing it is harmless after any status. magic gets the first
// four bytes even when they are wrong, and the recorded positions point into data.
ClassParseStatus parseClassFile(const unsigned char* data, size_t length, ClassFileView* view, uint32_t* magic) {
  memset(view, 0, sizeof *view);
  view->data = data;
  view->length = length;
  if (data == nullptr || length < 4) return ClassParseStatus::Truncated;
  const uint32_t m = readU4(data);
  if (magic != nullptr) *magic = m;
  if (m != 0xCAFEBABEu) return ClassParseStatus::BadMagic;
  if (length < 10) return ClassParseStatus::Truncated;
  view->minorVersion = readU2(data + 4);
  view->majorVersion = readU2(data + 6);
  const unsigned char* const limit = data + length;

  view->pool = parseConstantPool(data + 8, limit);
  if (view->pool == nullptr) return ClassParseStatus::CorruptPool;

  const unsigned char* pos = view->pool->end;
  // Each failure after the pool is built frees it, so only an Ok result leaves a pool for
  // releaseClassFileView.
  auto fail = [view]() {
    freeConstantPool(view->pool);
    view->pool = nullptr;
    return ClassParseStatus::CorruptStructure;
  };
  // access_flags, this_class, super_class, interfaces_count
  if (limit - pos < 8) return fail();
  view->accessFlagsPos = pos;
  view->accessFlags = readU2(pos);
  view->thisClass = readU2(pos + 2);
  view->superClass = readU2(pos + 4);
  if (!poolClassName(view->pool, view->thisClass, &view->thisName, &view->thisNameLength)) return fail();
  const uint16_t interfaces = readU2(pos + 6);
  pos += 8;
  if (static_cast<size_t>(limit - pos) < 2u * interfaces) return fail();
  pos += 2u * interfaces;

  // fields, then methods
  for (int kind = 0; kind < 2; ++kind) {
    if (limit - pos < 2) return fail();
    if (kind == 0) {
      view->fieldsCountPos = pos;
    } else {
      view->methodsCountPos = pos;
      view->methodsCount = readU2(pos);
    }
    const uint16_t members = readU2(pos);
    pos += 2;
    for (uint32_t i = 0; i < members; ++i) {
      const uint32_t len = getMemberLength(pos, limit);
      if (len == 0) return fail();
      pos += len;
    }
  }

  // class attributes
  if (limit - pos < 2) return fail();
  view->attributesCountPos = pos;
  const uint16_t attributes = readU2(pos);
  pos += 2;
  for (uint32_t i = 0; i < attributes; ++i) {
    const uint32_t len = getAttributeLength(pos, limit);
    if (len == 0) return fail();
    pos += len;
  }
  // Bytes after the class attributes are not examined; attributesEnd marks where they would begin.
  view->attributesEnd = pos;
  return ClassParseStatus::Ok;
}

void releaseClassFileView(ClassFileView* view) {
  if (view == nullptr) return;
  freeConstantPool(view->pool);
  view->pool = nullptr;
}

}  // namespace orv
