// Class-file reader: plain functions over raw class-file bytes (the JVM class
// file format, big-endian numbers). The bytes come from the class-load hook before
// the JVM has verified them, so every read here is checked against the end of the
// data; an inconsistency is a failed parse (null, false or 0), never a read past
// the end. Buffers made here come from malloc and are released with free.
#ifndef ORV_INSTRUMENT_CLASS_FILE_READER_H
#define ORV_INSTRUMENT_CLASS_FILE_READER_H

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace orv {

// Constant-pool tags read or written by the probe.
enum : uint8_t {
  CONSTANT_Utf8 = 1,
  CONSTANT_Integer = 3,
  CONSTANT_Float = 4,
  CONSTANT_Long = 5,
  CONSTANT_Double = 6,
  CONSTANT_Class = 7,
  CONSTANT_String = 8,
  CONSTANT_Fieldref = 9,
  CONSTANT_Methodref = 10,
  CONSTANT_InterfaceMethodref = 11,
  CONSTANT_NameAndType = 12,
};

// Size in bytes (tag included) of each fixed-size constant, indexed by tag 0..12.
// 0 marks a tag that is not accepted; Utf8 (1) is variable: 3 plus its length.
extern const uint8_t kConstantPoolSizes[13];

// An index over a constant pool that stays in the caller's buffer.
struct ConstantPool {
  uint16_t count;                // constant_pool_count (slot 0 unused)
  const unsigned char** entries;  // entries[i]: tag byte of constant i; null for
                                 // slot 0 and the second slot of a Long/Double
  const unsigned char* start;    // first constant (two bytes past the count)
  const unsigned char* end;      // first byte after the last constant
};

// A class file in memory.
struct ClassData {
  int classDataLen;
  unsigned char* classData;
};

// Replace every '.' by '/' (dotToSlash) or '/' by '.' (slashToDot) in place.
// Null is left alone; the argument is returned.
char* dotToSlash(char* name);
char* slashToDot(char* name);

// Big-endian reads; the caller has checked that the bytes are there.
inline uint16_t readU2(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readU4(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// `p` points at the constant_pool_count field of a class file whose bytes end at
// `limit`. Builds the index, or logs an ERROR line (unknown tag with its number,
// slot and offset; a constant running past the data; a Long or Double in the last
// slot; a zero count) and returns null. "malloc failed" on allocation failure.
ConstantPool* parseConstantPool(const unsigned char* p, const unsigned char* limit);
// Frees the index and the record (not the class bytes). Null is allowed.
void freeConstantPool(ConstantPool* pool);

// Checked access to one constant: the tag byte of constant `index` when it is a
// valid slot holding that tag, else null.
const unsigned char* poolEntry(const ConstantPool* pool, uint32_t index, uint8_t tag);
// The bytes and length of Utf8 constant `index`; false when it is not one.
bool poolUtf8(const ConstantPool* pool, uint32_t index, const unsigned char** bytes, uint16_t* length);
// The name (Utf8 bytes) of Class constant `index`; false when it is not one or its
// name is not a Utf8 constant.
bool poolClassName(const ConstantPool* pool, uint32_t index, const unsigned char** bytes, uint16_t* length);
// True when Utf8 bytes equal the NUL-terminated text.
bool utf8Equals(const unsigned char* bytes, uint16_t length, const char* text);

// `p` points at an attribute, `limit` ends the data. The attribute's whole size
// (6 plus its 32-bit length), or 0 when it does not fit before `limit`.
uint32_t getAttributeLength(const unsigned char* p, const unsigned char* limit);
// `p` points at a field or method. The member's whole size (8 plus its
// attributes), or 0 when it does not fit before `limit`.
uint32_t getMemberLength(const unsigned char* p, const unsigned char* limit);

// Operand-type letters: A reference, I int (and boolean, byte, char, short),
// L long, F float, D double, V void.
// The operand type of the field descriptor starting at `p`.
char getOperandType(const char* p);
// The operand types of a method descriptor of `length` characters: the parameters'
// letters, then the return type's, NUL-terminated (malloc; the caller frees).
// Null, with an ERROR line, for a malformed descriptor or on allocation failure.
char* parseDescriptor(const char* descriptor, size_t length);
// Local-variable slots taken by a value of the type: 2 for D and L, else 1.
int getOperandTypeSize(char type);

// Writes the class to "<dumpPath><name with '/' turned into '.'>.class" when the
// injector configuration asks for dumped classes. Only the first nameLength bytes
// of name are used. The file is created without following a symbolic link; a file
// that cannot be created is skipped without a message.
void dumpClass(const char* name, size_t nameLength, const ClassData* data);

// If a Java exception is pending on env, prints it through the JVM and clears it.
void handleJavaException(JNIEnv* env);

// ---------------------------------------------------------------------------
// Structural view of a whole class file.

// Class-file versions the hook rewrites: major 45 to 47 with any minor, 48.0.
// Newer classes need stack-map frames, which the rewrite does not emit.
bool isSupportedClassVersion(uint16_t major, uint16_t minor);

// Positions inside one class file, all checked against its end.
struct ClassFileView {
  const unsigned char* data;
  size_t length;
  uint16_t minorVersion;
  uint16_t majorVersion;
  ConstantPool* pool;                  // owned by the view
  const unsigned char* accessFlagsPos;  // access_flags (right after the pool)
  uint16_t accessFlags;
  uint16_t thisClass;
  uint16_t superClass;
  const unsigned char* thisName;  // internal-form (slash) name of this class
  uint16_t thisNameLength;
  const unsigned char* fieldsCountPos;
  const unsigned char* methodsCountPos;
  uint16_t methodsCount;
  const unsigned char* attributesCountPos;  // class attributes, up to attributesEnd
  const unsigned char* attributesEnd;
};

// Outcome of reading a class file's structure.
enum class ClassParseStatus {
  Ok,
  Truncated,           // shorter than the fixed header
  BadMagic,            // not 0xCAFEBABE
  CorruptPool,         // the constant pool did not parse
  CorruptStructure,    // this_class, interfaces, members or attributes inconsistent
};

// Reads the whole structure of data[0..length): header, pool, this_class (a Class
// constant with a Utf8 name), interfaces, fields, methods and class attributes.
// On Ok the view owns a pool index (release with releaseClassFileView). The version
// is not judged here. Logs nothing; *magic receives the magic when there are 4
// bytes.
ClassParseStatus parseClassFile(const unsigned char* data, size_t length, ClassFileView* view,
                                uint32_t* magic = nullptr);
void releaseClassFileView(ClassFileView* view);

}  // namespace orv

#endif  // ORV_INSTRUMENT_CLASS_FILE_READER_H
