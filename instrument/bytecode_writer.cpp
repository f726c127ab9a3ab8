/*
 * Emits Java bytecode into a buffer through a cursor that each call advances. The append functions
 * lay numbers out most significant byte first, and the instruction emitters are built on them: an
 * opcode byte, then its local-slot or constant-pool operand.
 */
#include "instrument/bytecode_writer.h"

#include <cstring>

namespace orv {

void appendBYTE(unsigned char** cursor, uint8_t value) { *(*cursor)++ = value; }

// High byte first: 0x1234 becomes 12 34.
void appendUSHORT(unsigned char** cursor, uint16_t value) {
  appendBYTE(cursor, static_cast<uint8_t>(value >> 8));
  appendBYTE(cursor, static_cast<uint8_t>(value));
}

// Two shorts, high half first: 0x12345678 becomes 12 34 56 78.
void appendULONG(unsigned char** cursor, uint32_t value) {
  appendUSHORT(cursor, static_cast<uint16_t>(value >> 16));
  appendUSHORT(cursor, static_cast<uint16_t>(value));
}

void appendBuffer(unsigned char** cursor, const void* source, size_t n) {
  // Returning before memcpy keeps a zero-length append from touching source at all.
  if (n == 0) return;
  memcpy(*cursor, source, n);
  *cursor += n;
}

namespace {

void emitLocal(unsigned char** cursor, uint8_t opcode, uint16_t index) {
  // A slot above 255 needs the wide prefix and a two-byte index: iload of slot 300 writes C4 15 01
  // 2C, four bytes, while slot 7 writes 15 07.
  if (index > 255) {
    appendBYTE(cursor, OP_wide);
    appendBYTE(cursor, opcode);
    appendUSHORT(cursor, index);
  } else {
    appendBYTE(cursor, opcode);
    appendBYTE(cursor, static_cast<uint8_t>(index));
  }
}

}  // namespace

// The type letters are those getOperandType yields, where L stands for long and a reference is A.
bool xload(unsigned char** cursor, char type, uint16_t index) {
  uint8_t op;
  switch (type) {
    case 'A': op = OP_aload; break;
    case 'I': op = OP_iload; break;
    case 'L': op = OP_lload; break;
    case 'F': op = OP_fload; break;
    case 'D': op = OP_dload; break;
    default: return false;
  }
  emitLocal(cursor, op, index);
  return true;
}

bool xstore(unsigned char** cursor, char type, uint16_t index) {
  uint8_t op;
  switch (type) {
    case 'A': op = OP_astore; break;
    case 'I': op = OP_istore; break;
    case 'L': op = OP_lstore; break;
    case 'F': op = OP_fstore; break;
    case 'D': op = OP_dstore; break;
    default: return false;
  }
  emitLocal(cursor, op, index);
  return true;
}

void aload(unsigned char** cursor, uint16_t index) { emitLocal(cursor, OP_aload, index); }
void iload(unsigned char** cursor, uint16_t index) { emitLocal(cursor, OP_iload, index); }
void astore(unsigned char** cursor, uint16_t index) { emitLocal(cursor, OP_astore, index); }
void istore(unsigned char** cursor, uint16_t index) { emitLocal(cursor, OP_istore, index); }

void areturn(unsigned char** cursor) { appendBYTE(cursor, OP_areturn); }
void athrow(unsigned char** cursor) { appendBYTE(cursor, OP_athrow); }
void arraylength(unsigned char** cursor) { appendBYTE(cursor, OP_arraylength); }
void iconst_0(unsigned char** cursor) { appendBYTE(cursor, OP_iconst_0); }

// The operand is a two-byte constant-pool index, so each invoke takes three bytes.
void invokestatic(unsigned char** cursor, uint16_t cpIndex) {
  appendBYTE(cursor, OP_invokestatic);
  appendUSHORT(cursor, cpIndex);
}

void invokespecial(unsigned char** cursor, uint16_t cpIndex) {
  appendBYTE(cursor, OP_invokespecial);
  appendUSHORT(cursor, cpIndex);
}

void invokevirtual(unsigned char** cursor, uint16_t cpIndex) {
  appendBYTE(cursor, OP_invokevirtual);
  appendUSHORT(cursor, cpIndex);
}

void ifnull(unsigned char** cursor, int16_t offset) {
  appendBYTE(cursor, OP_ifnull);
  // The signed offset goes out as its 16-bit two's complement: -5 is written FF FB.
  appendUSHORT(cursor, static_cast<uint16_t>(offset));
}

}  // namespace orv
