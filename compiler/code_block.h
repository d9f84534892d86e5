// The code buffer of the compiler's back end and its instruction assembler: bytes are
// appended at the end, and the offset of an instruction is the buffer's size before it.
#pragma once
#include <cstdarg>

namespace kx {

// The code being generated. Appending n bytes doubles the capacity (from 16) until the
// free room is greater than n.
struct code_block_t {
  unsigned char* bytes;
  int size;
  int capacity;
};

code_block_t* code_block_t_new();
void code_block_t_delete(code_block_t* block);
void code_block_push(code_block_t* block, const void* bytes, int n);
void add_code_block(code_block_t* dst, const code_block_t* src);
// Appends instructions: opcodes, each followed by its operand when it has one (an int for
// PUSHC, JMP, CALL, JOIN_JMP, BREAK; an int holding a byte for PUSHB, IDX), ended by 0.
// The instructions of one call are assembled in a buffer of 4096 bytes first.
void add_instr(code_block_t* block, int op, ...);
// The same with the operands after op in a va_list.
void add_instr_va(code_block_t* block, int op, va_list args);

}  // namespace kx
