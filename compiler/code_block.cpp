// The code buffer and the instruction assembler.
#include "compiler/code_block.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/oom.h"
#include "common/opcodes.h"

namespace kx {

namespace {

// Room for one call's assembled instructions; add_instr_va flushes into the block before this
// could overflow.
constexpr int ADD_INSTR_BUFFER = 4096;

}  // namespace

code_block_t* code_block_t_new() {
  auto* b = static_cast<code_block_t*>(std::malloc(sizeof(code_block_t)));
  b->capacity = 16;
  b->size = 0;
  b->bytes = static_cast<unsigned char*>(std::malloc(size_t(b->capacity)));
  return b;
}

void code_block_t_delete(code_block_t* block) {
  if (!block) return;
  std::free(block->bytes);
  std::free(block);
}

void code_block_push(code_block_t* block, const void* bytes, int n) {
  if (n <= 0) return;
  // The limit INT32_MAX keeps the capacity within the int field; memory is reallocated only when
  // the computed capacity differs from the current one.
  uint64_t capacity = doubled_capacity(uint64_t(block->capacity), uint64_t(block->size), uint64_t(n), INT32_MAX);
  if (capacity != uint64_t(block->capacity)) {
    block->bytes = static_cast<unsigned char*>(checked_realloc(block->bytes, size_t(capacity)));
    block->capacity = int(capacity);
  }
  std::memcpy(block->bytes + block->size, bytes, size_t(n));
  block->size += n;
}

void add_code_block(code_block_t* dst, const code_block_t* src) { code_block_push(dst, src->bytes, src->size); }

void add_instr_va(code_block_t* block, int op, va_list args) {
  static unsigned char buffer[ADD_INSTR_BUFFER];
  int n = 0;
  while (op != 0) {
    // An instruction takes at most 5 bytes (opcode plus a 4-byte operand), so flushing once n
    // reaches 4092 keeps writes inside the buffer: n = 4091 plus 5 ends at 4096.
    if (n > ADD_INSTR_BUFFER - 5) {  // flush a very long list in pieces
      code_block_push(block, buffer, n);
      n = 0;
    }
    buffer[n++] = static_cast<unsigned char>(op);
    // Opcodes whose width is neither 4 nor 1 take no operand from the list.
    int width = instr_width(op);
    if (width == 4) {
      write_i32(buffer + n, va_arg(args, int));
      n += 4;
    } else if (width == 1) {
      buffer[n++] = static_cast<unsigned char>(va_arg(args, int));
    }
    op = va_arg(args, int);
  }
  // An empty list (op 0 at once) gives n = 0, which code_block_push ignores.
  code_block_push(block, buffer, n);
}

// The list must end with 0, e.g. add_instr(b, PUSHC, 8, FBASE, 0).
void add_instr(code_block_t* block, int op, ...) {
  va_list args;
  va_start(args, op);
  add_instr_va(block, op, args);
  va_end(args);
}

}  // namespace kx
