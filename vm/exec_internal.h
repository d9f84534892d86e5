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

// The one-thread loop's forms of two control steps, for a current group whose one active
// thread is t (each costs one unit of work and time, which the caller adds). Each returns
// false, with nothing changed, where the step would go otherwise or could fail; the general
// step then runs it.
// SPLIT at split_pc with a true condition (popped by the caller) and then the JOIN that ends
// the empty group of false conditions; *next_pc is the address after that JOIN.
bool split_true_one_thread(virtual_machine_t* vm, thread_t* t, int32_t split_pc, int32_t* next_pc);
// SPLIT at split_pc with a false condition (popped by the caller) where the group of false
// conditions ends at once (a JOIN follows), then that JOIN (one unit of work and time more,
// for the caller), and the JOIN that ends the empty group of true conditions: the thread is
// back in its group; *next_pc is the address after the second JOIN.
bool split_false_one_thread(virtual_machine_t* vm, thread_t* t, int32_t split_pc, int32_t* next_pc);
// JOIN (or JOIN_JMP, whose jump is the caller's) of a group that holds t alone, which another
// group holds too, so that it goes on; the group below becomes current.
bool join_one_thread(virtual_machine_t* vm, thread_t* t);

// Target of a jump whose operand is at operand_pc (relative to it).
inline int32_t jump_target(int32_t operand_pc, int32_t rel) { return int32_t(uint32_t(operand_pc) + uint32_t(rel)); }

// ---- cells of the operand and auxiliary stacks ----
// Pops do not test: every operation first checks that the cells it pops are there.

inline int32_t pop_cell(stack_t* s) {
  s->size -= 4;
  return read_i32(s->data + s->size);
}

inline int32_t top_cell(const stack_t* s) { return read_i32(s->data + s->size - 4); }

// Pushes onto a stack of a thread of vm.
inline void push_cell(virtual_machine_t* vm, stack_t* s, int32_t v) {
  if (s->capacity - s->size <= 4) [[unlikely]]
    thread_stack_reserve(vm, s, 4);
  write_i32(s->data + s->size, v);
  s->size += 4;
}

}  // namespace kx
