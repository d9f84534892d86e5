// The control instructions: thread groups (FORK, SPLIT, JOIN), calls and returns, jumps,
// memory marks and breakpoints, with every rule by which W and T grow; and the trace of a run.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/opcodes.h"
#include "vm/exec.h"
#include "vm/exec_internal.h"
#include "vm/limits.h"

namespace kx {

// ---- thread groups ----

static uint32_t frame_count(const virtual_machine_t* vm) { return vm->frames.size / sizeof(frame_t*); }

void count_active(virtual_machine_t* vm, thread_group_t* g) {
  int32_t active = 0;
  for (int32_t i = 0; i < vm->n_thr; i++) active += vm->threads[i]->inactive == 0;
  g->a_thr = active;
  g->epoch = vm->epoch;
  g->active.size = 0;
  if (active < vm->n_thr) {
    stack_t_reserve(&g->active, uint32_t(active) * sizeof(thread_t*));
    auto* list = reinterpret_cast<thread_t**>(g->active.data);
    for (int32_t i = 0, k = 0; i < vm->n_thr; i++)
      if (!vm->threads[i]->inactive) list[k++] = vm->threads[i];
    g->active.size = uint32_t(active) * sizeof(thread_t*);
  }
}

// Releases every thread of a group that was never pushed, and the group.
static void discard_group(virtual_machine_t* vm, thread_group_t* g) { vm->live_forked -= machine_group_release(vm, g); }

void perform_join(virtual_machine_t* vm) {
  if (group_count(vm) <= 1) return;  // the root group lives as long as the machine
  thread_group_t* g = top_group(vm);
  vm->groups.size -= sizeof g;
  discard_group(vm, g);
  make_current(vm, top_group(vm));
}

static inline void group_append(thread_group_t* g, thread_t* t) {
  if (g->threads.capacity - g->threads.size <= sizeof t) [[unlikely]]
    group_reserve(g, sizeof t);
  std::memcpy(g->threads.data + g->threads.size, &t, sizeof t);
  g->threads.size += sizeof t;
}

static bool group_room(virtual_machine_t* vm, uint32_t more) {
  if (group_count(vm) + uint64_t(more) + uint32_t(vm->virtual_grps) <= GROUP_LIMIT) return true;
  vm_error(vm, "too many nested thread groups (%d).", vm->instr_pc);
  return false;
}

static inline void cost(virtual_machine_t* vm) {
  vm->W += 1;
  vm->T += 1;
}


// A thread's memory takes the size v that a mark saved. Storage that never held v bytes grows
// to it, so that a size never exceeds its storage.
static void set_mem_size(virtual_machine_t* vm, thread_t* t, uint32_t v) {
  if (v > t->mem.size)
    thread_stack_alloc(vm, &t->mem, v - t->mem.size);
  else
    t->mem.size = v;
}

static void set_heap_size(virtual_machine_t* vm, uint32_t v) {
  if (v > vm->heap.size)
    stack_t_alloc(&vm->heap, v - vm->heap.size);
  else
    vm->heap.size = v;
}

static uint32_t pop_u32(stack_t* s) { return uint32_t(pop_cell(s)); }

// ---- memory marks ----

// A frame may hold as many marks as a stack of 4-byte cells may hold cells, and all frames
// together as many as a stack's storage can keep.
static bool mark_room(virtual_machine_t* vm) {
  if (uint64_t(frame_marks(vm)) * 4 < STACK_LIMIT && vm->marks.size < 2 * STACK_LIMIT) return true;
  vm_error(vm, "stack limit exceeded (%d).", vm->instr_pc);
  return false;
}

static void push_mark(virtual_machine_t* vm, uint32_t mem_size) {
  const mem_mark_t m{vm->heap.size, mem_size};
  stack_t_push(&vm->marks, &m, sizeof m);
}

// Restores the heap and the current group's memories to the mark just above the top.
static void restore_mark(virtual_machine_t* vm) {
  mem_mark_t m;
  std::memcpy(&m, vm->marks.data + vm->marks.size, sizeof m);
  set_heap_size(vm, m.heap_size);
  // Mostly every memory still has the mark's size (a pardo body's memory is its index).
  thread_t* const* threads = vm->threads;
  const int32_t n = vm->n_thr;
#pragma GCC unroll 4
  for (int32_t i = 0; i < n; i++)
    if (threads[i]->mem.size != m.mem_size) [[unlikely]]
      set_mem_size(vm, threads[i], m.mem_size);
}

// ---- control instructions ----

// FORK: every active thread pops the address of the index variable and the number of
// children; each child gets its index stored at that address in its own view of memory.
[[gnu::noinline]] static int fork_threads(virtual_machine_t* vm) {
  if (!group_room(vm, 1)) return EXEC_RANGE_ERROR;
  cost(vm);
  thread_group_t* g = machine_group_new(vm);
  for (int32_t i = 0; i < vm->a_thr; i++) {
    thread_t* t = vm->active[i];
    if (t->stack.size < 8) {
      discard_group(vm, g);
      vm_error(vm, "operand stack underflow (%d).", vm->instr_pc);
      return EXEC_BAD_CODE;
    }
    uint32_t a = pop_u32(&t->stack);
    int32_t n = pop_cell(&t->stack);
    if (n <= 0) continue;
    if (1 + vm->live_forked + n > LIVE_THREAD_LIMIT) {
      discard_group(vm, g);
      vm_error(vm, "too many threads (%d).", vm->instr_pc);
      return EXEC_RANGE_ERROR;
    }
    if (uint64_t(t->mem_base) + t->mem.size > UINT32_MAX) {
      discard_group(vm, g);
      vm_error(vm, "memory limit exceeded (%d).", vm->instr_pc);
      return EXEC_RANGE_ERROR;
    }
    // The children's records beyond those kept for reuse, and their places in the group:
    // checked before any is made, so that a limit holds however many threads one FORK asks.
    const uint64_t records = uint64_t(n) > vm->free_count ? uint64_t(n) - vm->free_count : 0;
    const uint64_t needed = records * sizeof(thread_t) + uint64_t(n) * sizeof(thread_t*);
    if (storage_would_pass(needed)) [[unlikely]] {
      discard_group(vm, g);
      return memory_limit_error(vm, needed);
    }
    if (!fork_children(vm, g, t, n, a)) {
      discard_group(vm, g);
      return EXEC_RANGE_ERROR;
    }
  }
  if (vm->live_forked > vm->peak_forked) vm->peak_forked = vm->live_forked;
  push_group(vm, g);
  return EXEC_CONTINUE;
}

// SPLIT: every active thread pops a condition; those with a true one form the group that runs
// second, the others the group that runs first.
static int split_group(virtual_machine_t* vm) {
  if (!group_room(vm, 2)) return EXEC_RANGE_ERROR;
  cost(vm);
  thread_group_t* g1 = machine_group_new(vm);
  thread_group_t* g0 = machine_group_new(vm);
  for (int32_t i = 0; i < vm->a_thr; i++) {
    thread_t* t = vm->active[i];
    if (t->stack.size < 4) {
      discard_group(vm, g1);
      discard_group(vm, g0);
      vm_error(vm, "operand stack underflow (%d).", vm->instr_pc);
      return EXEC_BAD_CODE;
    }
    int32_t c = pop_cell(&t->stack);
    t->refs++;
    group_append(c != 0 ? g1 : g0, t);
  }
  push_group(vm, g1);
  push_group(vm, g0);
  return EXEC_CONTINUE;
}

// JOIN and JOIN_JMP: a group opened while no thread was active is only counted down.
static int join_group(virtual_machine_t* vm) {
  if (vm->virtual_grps >= 1) {
    if (vm->a_thr >= 1) cost(vm);
    vm->virtual_grps--;
    return EXEC_CONTINUE;
  }
  if (group_count(vm) <= own_group_floor(vm)) {
    vm_error(vm, "join without a thread group of its own (%d).", vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  if (vm->a_thr >= 1) cost(vm);
  perform_join(vm);
  return EXEC_CONTINUE;
}

// CALL f: the active threads run the function in a group and a frame of their own.
[[gnu::noinline]] static int call_function(virtual_machine_t* vm, int32_t f) {
  if (uint32_t(f) >= vm->n_fns) {
    vm_error(vm, "call of an unknown function %d (%d).", f, vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  if (vm->budget.max_depth > 0 && int64_t(frame_count(vm)) > vm->budget.max_depth) [[unlikely]]
    return depth_limit_error(vm, f);
  if (!group_room(vm, 1)) return EXEC_RANGE_ERROR;
  if (!mark_room(vm)) return EXEC_RANGE_ERROR;
  cost(vm);
  thread_group_t* g = machine_group_new(vm);
  group_reserve(g, uint32_t(vm->a_thr) * sizeof(thread_t*));
  for (int32_t i = 0; i < vm->a_thr; i++) {
    thread_t* t = vm->active[i];
    t->refs++;
    group_append(g, t);
  }
  push_group(vm, g);
  thread_t* first = vm->threads[0];
  push_mark(vm, first->mem.size);
  frame_t* frame = machine_frame_new(vm, int32_t(first->mem_base + first->mem.size));
  frame->ret_pc = vm->pc + 4;
  frame->group_depth = group_count(vm);
  frame->marks_base = vm->marks.size / uint32_t(sizeof(mem_mark_t));
  frame->call_epoch = vm->epoch;
  stack_t_push(&vm->frames, &frame, sizeof frame);
  vm->frame = frame;
  const function_entry_t& e = vm->fns[f];
  int64_t height = int64_t(e.stack_delta) + first->stack.size;
  frame->ret_height = height < 0 || height > int64_t(STACK_LIMIT) ? -1 : int32_t(height);
  vm->pc = e.code_address;
  return EXEC_CONTINUE;
}

// RETURN: every thread of the call's group keeps its return value on top of what it had
// below the arguments; the caller's group, frame and memory sizes are restored.
[[gnu::noinline]] static int return_from_call(virtual_machine_t* vm) {
  frame_t* frame = vm->frame;
  if (frame_count(vm) <= 1 || group_count(vm) != frame->group_depth) {
    vm_error(vm, "return without a call of its own (%d).", vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  frame_t* caller;
  std::memcpy(&caller, vm->frames.data + vm->frames.size - 2 * sizeof(frame_t*), sizeof caller);
  if (frame->marks_base <= caller->marks_base) {
    vm_error(vm, "no memory mark to restore (%d).", vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  if (frame->ret_height < 0) {
    vm_error(vm, "operand stack underflow (%d).", vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  vm->W += vm->n_thr;
  vm->T += 1;
  const uint32_t height = uint32_t(frame->ret_height);
  for (int32_t i = 0; i < vm->n_thr; i++) {
    thread_t* t = vm->threads[i];
    if (t->stack.size < height) {
      uint32_t more = height - t->stack.size;
      thread_stack_reserve(vm, &t->stack, more);
      std::memset(t->stack.data + t->stack.size, 0, more);
    }
    t->stack.size = height;
    t->inactive = 0;
  }
  vm->a_thr = vm->n_thr;
  // Every thread of the call was active when it began and is again: the groups below count
  // as they did then.
  vm->epoch = frame->call_epoch;
  perform_join(vm);
  vm->pc = frame->ret_pc;
  vm->frames.size -= sizeof(frame_t*);
  // Marks the callee left set go with it; the caller's mark of the call is restored.
  vm->marks.size = (frame->marks_base - 1) * uint32_t(sizeof(mem_mark_t));
  machine_frame_release(vm, frame);
  vm->frame = caller;
  restore_mark(vm);
  return EXEC_CONTINUE;
}

// BREAK n: every active thread pops its condition; with breakpoints on, the threads whose
// condition holds are marked and the run stops with n.
[[gnu::noinline]] static int break_point(virtual_machine_t* vm, int32_t n, int breakpoints) {
  int hits = 0;
  for (int32_t i = 0; i < vm->a_thr; i++) {
    thread_t* t = vm->active[i];
    if (t->stack.size < 4) {
      vm_error(vm, "operand stack underflow (%d).", vm->instr_pc);
      return EXEC_BAD_CODE;
    }
    int32_t c = pop_cell(&t->stack);
    if (breakpoints && c != 0) {
      t->hit = 1;
      hits++;
    }
  }
  vm->pc += 4;
  if (hits == 0) return EXEC_CONTINUE;
  vm->hits_pending = 1;
  return n > 0 ? n : EXEC_CONTINUE;
}

// FORK, CALL, RETURN and BREAK are kept out of line (noinline above): inlined, their code
// made every instruction through here save and restore registers that the frequent ones
// (SPLIT, JOIN, the marks) do not need.
int control_instruction(virtual_machine_t* vm, int op, int breakpoints) {
  const bool active = vm->a_thr >= 1;
  const int32_t operand_pc = vm->pc;
  switch (op) {
    case JMP:
      if (!active) {
        vm->pc += 4;
        return EXEC_CONTINUE;
      }
      cost(vm);
      vm->pc = jump_target(operand_pc, read_i32(vm->code + operand_pc));
      return EXEC_CONTINUE;
    case CALL:
      if (!active) {
        vm->pc += 4;
        return EXEC_CONTINUE;
      }
      return call_function(vm, read_i32(vm->code + operand_pc));
    case RETURN:
      return return_from_call(vm);
    case FORK:
      if (!active) {
        if (!group_room(vm, 1)) return EXEC_RANGE_ERROR;
        vm->virtual_grps += 1;
        return EXEC_CONTINUE;
      }
      return fork_threads(vm);
    case SPLIT:
      if (!active) {
        if (!group_room(vm, 2)) return EXEC_RANGE_ERROR;
        vm->virtual_grps += 2;
        return EXEC_CONTINUE;
      }
      return split_group(vm);
    case JOIN:
      return join_group(vm);
    case JOIN_JMP: {
      if (int r = join_group(vm)) return r;
      vm->pc = jump_target(operand_pc, read_i32(vm->code + operand_pc));
      return EXEC_CONTINUE;
    }
    case SETR: {
      if (!active) return EXEC_CONTINUE;
      cost(vm);
      for (int32_t i = 0; i < vm->a_thr; i++) vm->active[i]->inactive = 1;
      thread_group_t* g = top_group(vm);
      g->a_thr = vm->a_thr = 0;
      g->epoch = ++vm->epoch;
      return EXEC_CONTINUE;
    }
    case MEM_MARK: {
      if (!active) return EXEC_CONTINUE;
      if (!mark_room(vm)) return EXEC_RANGE_ERROR;
      push_mark(vm, vm->threads[0]->mem.size);
      return EXEC_CONTINUE;
    }
    case MEM_FREE: {
      if (!active) return EXEC_CONTINUE;
      if (frame_marks(vm) == 0) {
        vm_error(vm, "no memory mark to restore (%d).", vm->instr_pc);
        return EXEC_BAD_CODE;
      }
      vm->marks.size -= sizeof(mem_mark_t);
      restore_mark(vm);
      return EXEC_CONTINUE;
    }
    case BREAK: {
      int32_t n = read_i32(vm->code + operand_pc);
      if (vm->n_thr == 0) {
        vm->pc += 4;
        return EXEC_CONTINUE;
      }
      return break_point(vm, n, breakpoints);
    }
    default:
      vm_error(vm, "unknown instruction %s (opcode %0x) at %u\n", instr_name(op), unsigned(op),
               unsigned(vm->instr_pc));
      return EXEC_BAD_CODE;
  }
}

// ---- one thread ----

void make_one_thread_groups(virtual_machine_t* vm, thread_t* t, one_thread_groups* p) {
  for (uint32_t i = 0; i < p->count; i++) {
    thread_group_t* g = vm->free_groups;  // p->taken[i]
    vm->free_groups = g->next_free;
    g->next_free = nullptr;
    g->active.size = 0;
    g->threads.size = 0;
    if (!p->empty[i]) {
      std::memcpy(g->threads.data, &t, sizeof t);
      g->threads.size = sizeof t;
      t->refs++;
    }
    push_group(vm, g);
  }
  p->count = 0;
}

// ---- groups without active threads ----

// With no active thread every instruction but three does nothing and goes to the next one:
// JMP and CALL are not taken, BREAK stops no one, FORK and SPLIT open groups without
// threads, which their JOINs close again (JOIN_JMP jumping all the same). The three are the
// JOIN that closes the group itself, RETURN and ENDVM; the run resumes there.
static int32_t find_resume(const virtual_machine_t* vm, int32_t pc) {
  const int32_t start = pc;
  int64_t open = 0;  // groups opened without threads on the way
  for (int32_t steps = 0; steps < RESUME_SCAN_LIMIT; steps++) {
    if (uint32_t(pc) >= uint32_t(vm->code_size)) return start;
    const int op = vm->code[pc];
    if (op >= N_OPCODES || int64_t(pc) + 1 + instr_width(op) > vm->code_size) return start;
    switch (op) {
      case ENDVM:
      case RETURN:
        return open == 0 ? pc : start;
      case FORK: open += 1; break;
      case SPLIT: open += 2; break;
      case JOIN:
        if (open == 0) return pc;
        open--;
        break;
      case JOIN_JMP:
        if (open == 0) return pc;
        open--;
        pc = jump_target(pc + 1, read_i32(vm->code + pc + 1));
        continue;
      case JMP: case CALL: case BREAK: case SETR: case MEM_MARK: case MEM_FREE: break;
      default:
        if (instr_kind[op] == KIND_C) return start;  // a control instruction not known here
        break;
    }
    pc += 1 + instr_width(op);
  }
  return start;
}

int32_t resume_without_threads(virtual_machine_t* vm, int32_t pc) {
  if (uint32_t(pc) >= uint32_t(vm->code_size)) return pc;
  // The groups opened on the way must fit under the limit, as they would one by one.
  if (group_count(vm) + uint64_t(2) * RESUME_SCAN_LIMIT > GROUP_LIMIT) return pc;
  int32_t& known = vm->resume[pc];  // the answer + 1; 0 while not yet looked for
  if (known == 0) known = find_resume(vm, pc) + 1;
  return known - 1;
}

// ---- the trace ----

// The instruction at pc as the code listing shows it, on standard output.
static void trace_disassemble(const virtual_machine_t* vm, int32_t pc) {
  writer_t w = stream_writer(stdout);
  disassemble_instr(&w, vm->code, vm->code_size, pc);
}

void trace_instruction(const virtual_machine_t* vm) {
  const int32_t pc = vm->pc;
  std::printf("\n");
  source_position_t at;
  if (debug_position(vm->debug, uint32_t(pc), &at))
    std::printf("%s:%d,%d ", at.file, int32_t(at.line), int32_t(at.column));
  if (uint32_t(pc) >= uint32_t(vm->code_size)) {
    std::printf("%3d: %s", pc, instr_name(-1));
    return;
  }
  std::printf("%3d: ", pc);
  trace_disassemble(vm, pc);
  if (vm->code[pc] == ENDVM) std::printf("\n\n");
}

void trace_state(const virtual_machine_t* vm) {
  std::printf("\nthread groups: ");
  for (uint32_t i = 0; i < group_count(vm); i++) std::printf(" %lu ", (unsigned long)group_size(group_at(vm, i)));
  std::printf("\nenv->n_thr=%2d env->a_thr=%2d env->virtual_grps=%d\n", vm->n_thr, vm->a_thr, vm->virtual_grps);
  if (vm->a_thr < 1) {
    std::printf("\n");
    return;
  }
  std::printf("fbase=%d\n", vm->frame->fbase);
  for (int32_t i = 0; i < vm->n_thr; i++) {
    const thread_t* t = vm->threads[i];
    std::printf("mem_base=%d size=%d parent=%lu", int32_t(t->mem_base), int32_t(t->mem.size),
                (unsigned long)(t->parent ? t->parent->id : 0));
    std::printf("     [");
    for (uint32_t b = 0; b < t->stack.size; b++) std::printf("%d ", int(t->stack.data[b]));
    std::printf("]\n");
  }
  std::printf("W=%" PRId64 " T=%" PRId64 "\n\n", vm->W, vm->T);
}

}  // namespace kx
