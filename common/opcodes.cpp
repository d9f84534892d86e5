/*
 * Builds the name, width and kind tables from the opcode list, each indexed by opcode value.
 * Static checks keep the list dense so that indexing holds. It also looks opcodes up by name and
 * prints one instruction with its operand.
 */
#include "common/opcodes.h"

#include <cstring>

#include "common/bytes.h"

namespace kx {

const char* const instr_names[N_OPCODES + 1] = {
#define KX_OPCODE_NAME(name, value, width, kind) #name,
    KX_OPCODES(KX_OPCODE_NAME)
#undef KX_OPCODE_NAME
    "???"};

const unsigned char instr_operand_width[N_OPCODES] = {
#define KX_OPCODE_WIDTH(name, value, width, kind) width,
    KX_OPCODES(KX_OPCODE_WIDTH)
#undef KX_OPCODE_WIDTH
};

const unsigned char instr_kind[N_OPCODES] = {
#define KX_OPCODE_KIND(name, value, width, kind) kind,
    KX_OPCODES(KX_OPCODE_KIND)
#undef KX_OPCODE_KIND
};

// The list must be dense and in order, since the tables are indexed by opcode.
#define KX_OPCODE_CHECK(name, value, width, kind) static_assert(name == value);
// Each value must equal its position, so table entry i belongs to opcode i.
KX_OPCODES(KX_OPCODE_CHECK)
#undef KX_OPCODE_CHECK

static_assert(N_OPCODES == LDD + 1, "the opcode list is dense from 0");

int opcode_by_name(const char* name) {
  for (int i = 0; i < N_OPCODES; i++)
    if (std::strcmp(instr_names[i], name) == 0) return i;
  return -1;
}

int disassemble_instr(writer_t* out, const unsigned char* code, int code_size, int offset) {
  int op = code[offset];
  int width = instr_width(op);
  out_text(out, "%s", instr_name(op));
  if (width == 0) return offset + 1;
  // For example, PUSHC at offset 8 of 10-byte code needs 8 + 1 + 4 = 13 bytes. It prints "<cut>"
  // and returns 10, ending any walk over the code.
  if (offset + 1 + width > code_size) {
    out_text(out, " <cut>");
    return code_size;
  }
  // A one-byte operand prints as an unsigned byte; a four-byte one is read as a signed 32-bit
  // value.
  int operand = width == 1 ? code[offset + 1] : read_i32(code + offset + 1);
  out_text(out, " %d", operand);
  return offset + 1 + width;
}

}  // namespace kx
