// Helpers shared by the machine's execution files: run-time errors, stack cells, groups.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/opcodes.h"
#include "vm/exec.h"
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

// ---- thread groups ----

// Instructions looked at, at most, to find where a group without active threads resumes.
constexpr int32_t RESUME_SCAN_LIMIT = 1 << 16;

// Groups that belong to the current frame's caller and may not be ended from inside it.
inline uint32_t own_group_floor(const virtual_machine_t* vm) {
  return vm->frame->group_depth > 0 ? vm->frame->group_depth : 1;
}

// ---- groups without active threads that never end ----

// Steps of a group without active threads cost nothing, so the step and work limits cannot
// stop them. Compiled code never goes round while no thread is active (its loops turn back
// only through a JMP, which such a group does not take): a walk without active threads moves
// forward through the code and ends at the JOIN or RETURN of its group. The machine allows
// as many such steps, since T last grew, as this (the code's bytes and the furthest look for
// where such a group resumes) and stops damaged code that takes more with status 253:
// "code the machine cannot run: a group without active threads runs on without end (N)."
inline uint64_t idle_step_limit(const virtual_machine_t* vm) {
  return uint64_t(vm->code_size > 0 ? vm->code_size : 0) + uint64_t(RESUME_SCAN_LIMIT);
}

// Counts the active threads of g, the current group, again and lists them (a SETR has come
// since they were last counted and may have made some inactive).
void count_active(virtual_machine_t* vm, thread_group_t* g);

// Makes g the current group. Its count of active threads is kept from the last time it was
// current unless a SETR has come since.
inline void make_current(virtual_machine_t* vm, thread_group_t* g) {
  vm->threads = reinterpret_cast<thread_t**>(g->threads.data);
  vm->n_thr = int32_t(group_size(g));
  if (g->epoch != vm->epoch) [[unlikely]]
    count_active(vm, g);
  vm->a_thr = g->a_thr;
  vm->active = g->a_thr == vm->n_thr ? vm->threads : reinterpret_cast<thread_t**>(g->active.data);
}

// Pushes a group whose threads are all active.
inline void push_group(virtual_machine_t* vm, thread_group_t* g) {
  stack_t_push(&vm->groups, &g, sizeof g);
  g->a_thr = int32_t(group_size(g));
  g->epoch = vm->epoch;
  vm->threads = vm->active = reinterpret_cast<thread_t**>(g->threads.data);
  vm->n_thr = vm->a_thr = g->a_thr;
}

// The JOIN at which a group without active threads, current at pc, resumes (the answer of
// resume_without_threads, kept from the first time it was looked for); -1 where that is no
// JOIN of the code. pc lies within the code.
inline int32_t join_where_resumes(virtual_machine_t* vm, int32_t pc) {
  const int32_t known = vm->resume[pc];  // the answer + 1; 0 while not yet looked for
  const int32_t at = known != 0 ? known - 1 : resume_without_threads(vm, pc);
  return at >= 0 && at < vm->code_size && vm->code[at] == JOIN ? at : -1;
}

// ---- the one-thread loop's groups ----
//
// Every loop turn and branch of sequential code is a SPLIT that opens a group holding the
// one thread and a JOIN that ends it again. The one-thread loop keeps such groups as a count
// while it runs: each SPLIT notes the record of the free list that the general step would
// take, its JOIN gives it back, and only when the loop hands over to the general step are
// the groups still open made, from the same records in the same order. The machine is then
// as the general step would have left it, and takes no storage the general step would not.

struct one_thread_groups {
  static constexpr uint32_t MAX = 32;
  uint32_t count;              // groups opened and not yet made
  thread_group_t* taken[MAX];  // their records, the first opened first
  bool empty[MAX];             // the group holds no thread (that of the true branch of an
                               // if whose else branch the thread runs); t is in the others
};

// SPLIT at split_pc (its condition, popped by the caller, is condition) in the one-thread
// loop, whose thread t is the one active thread of the current group or of the last group p
// holds. True: a true condition opens a group in p, and the empty group of false conditions
// is ended at once by its JOIN, at no cost, and never made; a false condition where a JOIN
// follows the SPLIT ends its group at once by that JOIN (one unit of work and time more, the
// caller's), and the empty group of true conditions by the JOIN where it resumes; a false
// condition before anything else opens both groups in p, the empty one below, and goes on
// after the SPLIT. *next_pc is where the thread goes on. Returns the steps done: 2 where a
// JOIN follows a false condition, else 1; 0, with nothing changed, where the step could go
// otherwise or fail: the general step then runs it.
inline int split_one_thread(virtual_machine_t* vm, thread_t* t, one_thread_groups* p, bool condition,
                             int32_t split_pc, int32_t* next_pc) {
  if (p->count == 0 && (vm->virtual_grps != 0 || vm->a_thr != 1 || vm->active[0] != t)) return 0;
  if (p->count == one_thread_groups::MAX) return 0;
  // The two groups must fit, with the groups that finding the JOIN may assume on the way;
  // the general step reports what does not.
  if (group_count(vm) + uint64_t(p->count) + 2 + 2 * uint64_t(RESUME_SCAN_LIMIT) > GROUP_LIMIT) return 0;
  // The general step takes two records off the free list, and the group stack has room for
  // both above the groups open, so that no storage is taken that it would take and account.
  thread_group_t* g1 = p->count ? p->taken[p->count - 1]->next_free : vm->free_groups;
  if (!g1 || !g1->next_free) return 0;
  if (uint64_t(vm->groups.size) + sizeof g1 * (uint64_t(p->count) + 2) >= vm->groups.capacity) return 0;
  int32_t after = split_pc + 1;  // where the group of false conditions starts
  if (after >= vm->code_size) return 0;
  if (condition) {
    if (g1->threads.capacity <= sizeof t) return 0;
  } else if (vm->code[after] != JOIN) {  // the thread runs the else branch
    thread_group_t* g0 = g1->next_free;
    if (p->count + 2 > one_thread_groups::MAX || g0->threads.capacity <= sizeof t) return 0;
    p->taken[p->count] = g1;
    p->empty[p->count++] = true;
    p->taken[p->count] = g0;
    p->empty[p->count++] = false;
    *next_pc = after;
    return 1;
  } else {
    after++;  // the group of true conditions, empty, resumes at its JOIN
  }
  if (uint32_t(after) >= uint32_t(vm->code_size)) return 0;
  const int32_t join_pc = join_where_resumes(vm, after);
  if (join_pc < 0) return 0;
  if (condition) {
    p->taken[p->count] = g1;
    p->empty[p->count++] = false;
  }
  *next_pc = join_pc + 1;
  return condition ? 1 : 2;
}

// Makes the groups that p holds, as the SPLITs would have (t is in each but the empty ones),
// the last the current group.
void make_one_thread_groups(virtual_machine_t* vm, thread_t* t, one_thread_groups* p);

// JOIN (or JOIN_JMP, whose jump is the caller's) of a current group that holds t alone, which
// another group holds too, so that it goes on; the group below becomes current. False, with
// nothing changed, where the general step must run it.
inline bool join_one_thread(virtual_machine_t* vm, thread_t* t) {
  if (vm->virtual_grps != 0 || vm->n_thr != 1 || vm->a_thr != 1 || vm->threads[0] != t) return false;
  if (t->refs <= 1 || group_count(vm) <= own_group_floor(vm)) return false;
  thread_group_t* g = top_group(vm);
  vm->groups.size -= sizeof g;
  t->refs--;
  g->threads.size = 0;
  g->next_free = vm->free_groups;
  vm->free_groups = g;
  make_current(vm, top_group(vm));
  return true;
}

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
