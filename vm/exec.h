// Execution of the simulated PRAM: one instruction for the current thread group, the run
// loop with its trace, thread groups, and the memory-access checks of each parallel step.
#pragma once
#include <cstdint>

#include "vm/vm.h"

namespace kx {

// Results of instruction() and execute(); a positive result is a breakpoint number.
constexpr int EXEC_CONTINUE = 0;
constexpr int EXEC_END = -1;          // ENDVM reached
constexpr int EXEC_RANGE_ERROR = -2;  // range check, bad dimension, division by zero, limits
constexpr int EXEC_BAD_CODE = -3;     // unknown instruction, dimension mismatch, damaged code
constexpr int EXEC_LIMIT = -4;  // the run budget or a machine limit was passed (status 252)
constexpr int EXEC_MEM_VIOLATION = -5;

// Limits that keep a damaged or runaway program from exhausting the host.
constexpr uint32_t HEAP_LIMIT = 0x7fffffffu;           // bytes of the shared heap
constexpr int64_t LIVE_THREAD_LIMIT = int64_t(1) << 26;  // threads alive at once
constexpr uint32_t STACK_LIMIT = uint32_t(1) << 30;      // bytes of one operand or auxiliary stack
constexpr uint32_t GROUP_LIMIT = uint32_t(1) << 26;      // thread groups on the group stack

// Executes one instruction for the current thread group. Returns 0 to go on, -1 at ENDVM,
// -2/-3/-5 after reporting a run-time error, or a breakpoint number n > 0.
int instruction(virtual_machine_t* vm, int breakpoints);
// The same as execute takes it without a step count or a trace, for a group whose current
// instruction is not a control instruction: where a sequence of instructions runs as one
// pass over the group's threads, all of it (or as much as the budget or an error lets run).
// Each instruction it ran took one unit of time and the group's active threads as work.
// (A group without active threads is not sent ahead to where it resumes here.)
int instruction_sequence(virtual_machine_t* vm);

// Runs instructions until one returns nonzero, and returns that result. A positive step limit
// counts down before each instruction and stops the loop with 0 when it reaches 0 (so N
// executes N - 1 instructions); a negative limit means none. With trace set, every
// instruction is listed on standard output before it runs and the state is dumped after it.
int execute(virtual_machine_t* vm, int step_limit, int trace, int breakpoints);

// Ends the current thread group: releases its threads and makes the group below current.
void perform_join(virtual_machine_t* vm);

// The trace's two pieces, also usable on their own: the line of the instruction at pc
// (before it runs) and the dump of groups, threads and W/T (after it ran).
void trace_instruction(const virtual_machine_t* vm);
void trace_state(const virtual_machine_t* vm);

// SORT's comparison of two elements by the key at key_offset of the given type (0 int,
// 1 float, 2 char); any other type compares equal.
int compare_sort_keys(const void* x, const void* y, int32_t key_offset, int32_t key_type);
// The same for the standard library's qsort: the key is set by set_sort_param beforehand.
// (The machine's own sort passes its key along and uses neither.)
void set_sort_param(int32_t key_offset, int32_t key_type);
int sort_compare(const void* x, const void* y);

// Where the run goes on when the current group has no active thread and no group opened
// without threads is pending, at code address pc: such a group does nothing (no work, no
// time, no memory) until its own JOIN or a RETURN. The answer is that instruction's address,
// or pc itself where the code does not lead there plainly. Found once per address, then kept.
int32_t resume_without_threads(virtual_machine_t* vm, int32_t pc);

// The table by which the loop that runs a group's one active thread finds, for each code
// address, how it runs the instruction there (code_size + 1 entries; none when the storage
// was not to be had, and the loop is then not used). Made at load.
unsigned char* one_thread_ops_new(const unsigned char* code, int32_t code_size);
// The table of sequences that the threads of a group run in one pass, where the sequence
// that begins at each code address is one of them (code_size + 1 entries; none when the
// storage was not to be had). Made at load.
unsigned char* fused_ops_new(const unsigned char* code, int32_t code_size);

// ---- kinds of group passes ----

// The sequences of instructions that the threads of a group run in one pass (vm/instruction.cpp,
// fused_at). Kinds count from 1; each has a name, and the kinds of a family ending with an
// operation (PUSHC a; LDC; op and the like) that operation's opcode, else -1.
int pass_kind_count();
const char* pass_kind_name(int kind);
int pass_kind_op(int kind);
// The number of the kind with this name, or 0.
int pass_kind_named(const char* name);

// ---- memory-access checks of one parallel step ----

// Accesses made by the threads of one step (vm/memcheck.h). Each machine has one.
mem_table_t* mem_table_t_new();
void mem_table_t_delete(mem_table_t* table);

// Keys of storage locations: a host address in some thread's memory, or a heap offset.
inline uint64_t mem_key(const unsigned char* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
inline uint64_t heap_key(uint32_t offset) { return (uint64_t(1) << 63) | offset; }

// The checks of locations other than heap cells (those have their own, in vm/memcheck.h).
// The read check of EREW: 1 when no access to the location was made in this step (the
// read is then recorded), 0 after reporting the violation.
// who is the reading thread, kept for the error's context.
int check_read_mem(virtual_machine_t* vm, mem_table_t* table, uint64_t location, const thread_t* who);
// 1 when the write is allowed by the machine's mode (and records it), 0 after printing the
// conflicting values and reporting the violation.
// who is the writing thread; width is the cell's size in bytes: cCRCW compares the values as
// stored, so two char stores agree when their low bytes do.
int check_write_mem(virtual_machine_t* vm, mem_table_t* table, uint64_t location, int32_t value,
                    const thread_t* who, int width);

}  // namespace kx
