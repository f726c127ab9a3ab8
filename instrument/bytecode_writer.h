// Bytecode writer: append functions and instruction emitters over a write cursor.
// A cursor is a pointer to a byte pointer; every function writes at the cursor and
// advances it past what it wrote. The caller sizes the buffer beforehand (the
// largest instruction written here takes 4 bytes); nothing here checks bounds.
// Numbers are written big-endian, as the class file format prescribes.
#ifndef ORV_INSTRUMENT_BYTECODE_WRITER_H
#define ORV_INSTRUMENT_BYTECODE_WRITER_H

#include <cstddef>
#include <cstdint>

namespace orv {

// Opcodes written by the probe.
enum : uint8_t {
  OP_iconst_0 = 0x03,
  OP_iload = 0x15,
  OP_lload = 0x16,
  OP_fload = 0x17,
  OP_dload = 0x18,
  OP_aload = 0x19,
  OP_istore = 0x36,
  OP_lstore = 0x37,
  OP_fstore = 0x38,
  OP_dstore = 0x39,
  OP_astore = 0x3A,
  OP_areturn = 0xB0,
  OP_invokevirtual = 0xB6,
  OP_invokespecial = 0xB7,
  OP_invokestatic = 0xB8,
  OP_arraylength = 0xBE,
  OP_athrow = 0xBF,
  OP_wide = 0xC4,
  OP_ifnull = 0xC6,
};

void appendBYTE(unsigned char** cursor, uint8_t value);
void appendUSHORT(unsigned char** cursor, uint16_t value);
void appendULONG(unsigned char** cursor, uint32_t value);
void appendBuffer(unsigned char** cursor, const void* source, size_t n);

// Load/store of a local by operand-type letter (A, I, L, F, D). An index up to 255
// takes one operand byte; a larger one is preceded by `wide` and takes two. The
// explicit-index form is always used (never the one-byte forms for slots 0-3).
// An unknown type letter writes nothing and returns false.
bool xload(unsigned char** cursor, char type, uint16_t index);
bool xstore(unsigned char** cursor, char type, uint16_t index);
void aload(unsigned char** cursor, uint16_t index);
void iload(unsigned char** cursor, uint16_t index);
void astore(unsigned char** cursor, uint16_t index);
void istore(unsigned char** cursor, uint16_t index);

void areturn(unsigned char** cursor);
void athrow(unsigned char** cursor);
void arraylength(unsigned char** cursor);
void iconst_0(unsigned char** cursor);
void invokestatic(unsigned char** cursor, uint16_t cpIndex);
void invokespecial(unsigned char** cursor, uint16_t cpIndex);
void invokevirtual(unsigned char** cursor, uint16_t cpIndex);
// Branch offset relative to the ifnull opcode itself.
void ifnull(unsigned char** cursor, int16_t offset);

}  // namespace orv

#endif  // ORV_INSTRUMENT_BYTECODE_WRITER_H
