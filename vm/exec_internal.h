// Helpers shared by the machine's execution files: run-time errors, stack cells, groups.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "vm/vm.h"

namespace kx {

// Reports a run-time error through the error log and marks the machine stopped by it.
void vm_error(virtual_machine_t* vm, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Storage of the n bytes at machine address a as thread t sees them: t's own memory (grown as
// needed) or, below it, an ancestor's, which t shares with its siblings (*shared set). None
// after reporting a run-time error.
unsigned char* thread_mem(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n, bool* shared);

// Executes a control instruction (jumps, calls, thread groups, marks, breakpoints); pc points
// at its operand.
int control_instruction(virtual_machine_t* vm, int op, int breakpoints);

// Target of a jump whose operand is at operand_pc (relative to it).
inline int32_t jump_target(int32_t operand_pc, int32_t rel) { return int32_t(uint32_t(operand_pc) + uint32_t(rel)); }

// ---- cells of the operand and auxiliary stacks ----
// Pops do not test: every operation first checks that the cells it pops are there.

inline int32_t pop_cell(stack_t* s) {
  s->size -= 4;
  return read_i32(s->data + s->size);
}

inline int32_t top_cell(const stack_t* s) { return read_i32(s->data + s->size - 4); }

inline void push_cell(stack_t* s, int32_t v) {
  if (s->capacity - s->size <= 4) [[unlikely]]
    stack_t_reserve(s, 4);
  write_i32(s->data + s->size, v);
  s->size += 4;
}

}  // namespace kx
