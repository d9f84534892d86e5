// One instruction of the machine: the prologue common to all of them, and the per-thread
// step that runs an ordinary instruction once for every active thread of the current group;
// and the run loop, which calls it (in the same file, so that the call is inlined).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/binary.h"
#include "common/errors.h"
#include "common/opcodes.h"
#include "vm/diagnose.h"
#include "vm/exec.h"
#include "vm/exec_internal.h"
#include "vm/limits.h"
#include "vm/memcheck.h"

namespace kx {

void vm_error(virtual_machine_t* vm, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_error_va(format, args);
  va_end(args);
  vm->state = VM_ERROR;
  vm->fault = vm_fault_t{};
  vm->fault.kind = FAULT_OTHER;
  vm->fault.pc = vm->instr_pc;
}

// ---- errors of the per-thread operations ----

static int stack_underflow(virtual_machine_t* vm) {
  vm_error(vm, "operand stack underflow (%d).", vm->instr_pc);
  return EXEC_BAD_CODE;
}

static int astack_underflow(virtual_machine_t* vm) {
  vm_error(vm, "auxiliary stack underflow (%d).", vm->instr_pc);
  return EXEC_BAD_CODE;
}

static int stack_overflow(virtual_machine_t* vm) {
  vm_error(vm, "stack limit exceeded (%d).", vm->instr_pc);
  return EXEC_RANGE_ERROR;
}

static int heap_out_of_range(virtual_machine_t* vm) {
  vm_error(vm, "heap access out of range (%d).", vm->instr_pc);
  return EXEC_RANGE_ERROR;
}

// ---- memory ----

// Storage of the n bytes at machine address a as thread t sees them. An address in t's own
// memory grows it as far as needed (up to THREAD_MEM_LIMIT); an address below t's memory
// lies in an ancestor's and is shared with t's siblings. None after reporting an error: the
// memory limit, or bytes that run past the end of the ancestor's memory they start in.
unsigned char* thread_mem(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n, bool* shared) {
  if (a >= t->mem_base) [[likely]] {
    *shared = false;
    uint64_t end = uint64_t(a - t->mem_base) + n;
    if (end > t->mem.size) [[unlikely]] {
      if (end > THREAD_MEM_LIMIT) {
        vm_error(vm, "memory limit exceeded (%d).", vm->instr_pc);
        return nullptr;
      }
      if (storage_would_pass(end - t->mem.size)) {
        memory_limit_error(vm, end - t->mem.size);
        return nullptr;
      }
      thread_stack_alloc(vm, &t->mem, uint32_t(end - t->mem.size));
    }
    return t->mem.data + (a - t->mem_base);
  }
  *shared = true;
  thread_t* owner = t->parent;
  while (owner->mem_base > a) owner = owner->parent;
  if (uint64_t(a - owner->mem_base) + n > owner->mem.size) {
    vm_error(vm, "memory access out of range (%d).", vm->instr_pc);
    return nullptr;
  }
  return owner->mem.data + (a - owner->mem_base);
}

// thread_mem where it needs neither growth nor a message: t's own memory as far as it
// reaches, or an ancestor's (a pardo's threads reaching the variables around them). None
// for the others. (The bytes are shared exactly when a lies below t's own memory.)
static inline unsigned char* near_mem(thread_t* t, uint32_t a, uint32_t n) {
  if (a >= t->mem_base) {
    const uint32_t at = a - t->mem_base;
    if (uint64_t(at) + n > t->mem.size) return nullptr;
    return t->mem.data + at;
  }
  const thread_t* p = t->parent;
  while (p->mem_base > a) p = p->parent;
  if (uint64_t(a - p->mem_base) + n > p->mem.size) return nullptr;
  return p->mem.data + (a - p->mem_base);
}

// Where a pass over a group's threads found an enclosing pardo's variable: the threads of one
// FORK share their parent, and what lies above it, so the walk up the chain and its bounds
// test are made once per parent rather than once per thread. Valid for one address and
// length during one pass, in which no ancestor's memory moves or shrinks (a pass writes only
// the threads' own memories, in place).
struct ancestor_cache {
  const thread_t* parent = nullptr;  // the parent the bytes were found from
  unsigned char* at = nullptr;
};

// near_mem, remembering in c (when there is one) what it found above t's own memory.
static inline unsigned char* near_mem(thread_t* t, uint32_t a, uint32_t n, ancestor_cache* c) {
  if (!c || a >= t->mem_base || t->parent != c->parent) {
    unsigned char* p = near_mem(t, a, n);
    if (c && p && a < t->mem_base) *c = {t->parent, p};
    return p;
  }
  return c->at;
}

[[gnu::noinline]] static unsigned char* far_mem(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n) {
  bool shared;
  return thread_mem(vm, t, a, n, &shared);
}

// thread_mem with its common cases in line.
[[gnu::always_inline]] static inline unsigned char* mem_at(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n) {
  if (unsigned char* p = near_mem(t, a, n)) [[likely]]
    return p;
  return far_mem(vm, t, a, n);
}

// Reads the cell at machine address a as t sees it (descriptor reads: no access check).
static inline bool read_mem_cell(virtual_machine_t* vm, thread_t* t, uint32_t a, int32_t* value) {
  unsigned char* p = mem_at(vm, t, a, 4);
  if (!p) return false;
  *value = read_i32(p);
  return true;
}


// ---- the per-thread step ----

// Runs f once for every active thread of the current group, in group order, and stops at
// the first thread whose operation fails.
template <class F>
static inline int each_thread(virtual_machine_t* vm, F&& f) {
  thread_t* const* active = vm->active;
  const int32_t n = vm->a_thr;
  for (int32_t i = 0; i < n; i++)
    if (int r = f(active[i])) [[unlikely]] {
      vm->fault.thread = active[i];
      return r;
    }
  return 0;
}

// The same, with the thread's number in the step (its index in vm->active) passed along.
template <class F>
static inline int each_thread_numbered(virtual_machine_t* vm, F&& f) {
  thread_t* const* active = vm->active;
  const uint32_t n = uint32_t(vm->a_thr);
  for (uint32_t i = 0; i < n; i++)
    if (int r = f(active[i], i)) [[unlikely]] {
      vm->fault.thread = active[i];
      return r;
    }
  return 0;
}

// Begins the access checks of a step: *table is the machine's table, ready for the step, or
// none when the step has one thread, whose single access cannot conflict with another.
// heap tells whether the step's accesses are heap cells. Nonzero after a reported error.
static inline int begin_checks(virtual_machine_t* vm, bool heap, mem_table_t** table) {
  *table = nullptr;
  if (vm->a_thr <= 1) return 0;
  if (int r = mem_step_begin(vm, vm->mem_table, heap)) return r;
  *table = vm->mem_table;
  return 0;
}

// a := pop, b := pop, push op(a, b): the result replaces b in place.
template <class Op>
static inline int binary_op(virtual_machine_t* vm, Op op) {
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 8) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* p = s->data + s->size - 8;
    write_i32(p, op(read_i32(p + 4), read_i32(p)));
    s->size -= 4;
    return 0;
  });
}

// a := pop, push op(a): in place.
template <class Op>
static inline int unary_op(virtual_machine_t* vm, Op op) {
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 4) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* p = s->data + s->size - 4;
    write_i32(p, op(read_i32(p)));
    return 0;
  });
}

template <class Op>
static inline int binary_float(virtual_machine_t* vm, Op op) {
  return binary_op(vm, [&](int32_t a, int32_t b) { return float_to_bits(op(bits_to_float(a), bits_to_float(b))); });
}

template <class Op>
static inline int unary_float(virtual_machine_t* vm, Op op) {
  return unary_op(vm, [&](int32_t a) { return float_to_bits(op(bits_to_float(a))); });
}

template <class Cmp>
static inline int compare_float(virtual_machine_t* vm, Cmp cmp) {
  return binary_op(vm, [&](int32_t a, int32_t b) { return int32_t(cmp(bits_to_float(a), bits_to_float(b))); });
}

static inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
static inline int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
static inline int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// The int operations without a failure, on the top cell a and the one below it b.
template <int Op>
static inline int32_t int_op(int32_t a, int32_t b) {
  if constexpr (Op == ADD_INT) return wrap_add(a, b);
  if constexpr (Op == SUB_INT) return wrap_sub(a, b);
  if constexpr (Op == MULT_INT) return wrap_mul(a, b);
  if constexpr (Op == OR) return int32_t(a != 0 || b != 0);
  if constexpr (Op == AND) return int32_t(a != 0 && b != 0);
  if constexpr (Op == BIT_OR) return a | b;
  if constexpr (Op == BIT_AND) return a & b;
  if constexpr (Op == BIT_XOR) return a ^ b;
  if constexpr (Op == EQ_INT) return int32_t(a == b);
  if constexpr (Op == GT_INT) return int32_t(a > b);
  if constexpr (Op == GEQ_INT) return int32_t(a >= b);
  if constexpr (Op == LT_INT) return int32_t(a < b);
  if constexpr (Op == LEQ_INT) return int32_t(a <= b);
}

// DIV_INT and MOD_INT: a by b, with a division by zero reported.
template <bool Mod>
static int divide(virtual_machine_t* vm) {
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 8) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* p = s->data + s->size - 8;
    int32_t a = read_i32(p + 4), b = read_i32(p);
    if (b == 0) [[unlikely]] {
      vm_error(vm, "division by zero (%d).", vm->instr_pc);
      return EXEC_RANGE_ERROR;
    }
    int32_t r;
    if (b == -1)  // also -2147483648 / -1, which wraps to itself
      r = Mod ? 0 : wrap_sub(0, a);
    else
      r = Mod ? a % b : a / b;
    write_i32(p, r);
    s->size -= 4;
    return 0;
  });
}

static inline int32_t float_to_int(float f) {
  if (f >= -2147483648.0f && f < 2147483648.0f) return int32_t(f);
  return INT32_MIN;  // NaN and values outside the int range
}

// Pushes the operand of PUSHC or PUSHB.
static int push_constant(virtual_machine_t* vm, int32_t c) {
  return each_thread(vm, [&](thread_t* t) {
    if (t->stack.size >= STACK_LIMIT) [[unlikely]]
      return stack_overflow(vm);
    push_cell(vm, &t->stack, c);
    return 0;
  });
}

// LDC and LDB: the value replaces the address on top of the stack; in EREW a shared
// location may be read by one thread per step. (A thread's own memory is reached by no
// other thread of its group, so its accesses can never conflict.) LDD reads a cell of an
// array descriptor: where an array lives is not data the algorithm reads, so it is not checked.
template <uint32_t Width, bool Checked = true>
static int load_mem(virtual_machine_t* vm) {
  mem_table_t* table = nullptr;
  if (Checked && vm->mode == MODE_EREW)
    if (int r = begin_checks(vm, false, &table)) return r;
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 4) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* top = s->data + s->size - 4;
    const uint32_t a = uint32_t(read_i32(top));
    unsigned char* p = mem_at(vm, t, a, Width);
    if (!p) [[unlikely]] {
      s->size -= 4;  // the address stays popped
      return EXEC_RANGE_ERROR;
    }
    top = s->data + s->size - 4;
    write_i32(top, Width == 4 ? read_i32(p) : int32_t(*p));
    if (table && a < t->mem_base && !check_read_mem(vm, table, mem_key(p), t)) return EXEC_MEM_VIOLATION;
    return 0;
  });
}

// STC and STB: a := address, b := value. The store is made, then checked.
template <uint32_t Width>
static int store_mem(virtual_machine_t* vm) {
  mem_table_t* table;
  if (int r = begin_checks(vm, false, &table)) return r;
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 8) [[unlikely]]
      return stack_underflow(vm);
    const uint32_t a = uint32_t(pop_cell(s));
    const int32_t b = pop_cell(s);
    unsigned char* p = mem_at(vm, t, a, Width);
    if (!p) [[unlikely]]
      return EXEC_RANGE_ERROR;
    if (Width == 4)
      write_i32(p, b);
    else
      *p = uint8_t(b);
    if (table && a < t->mem_base && !check_write_mem(vm, table, mem_key(p), b, t, Width)) return EXEC_MEM_VIOLATION;
    return 0;
  });
}

// LDCH and LDBH: heap offsets are shared by all threads.
template <uint32_t Width>
static int load_heap(virtual_machine_t* vm) {
  mem_table_t* table = nullptr;
  if (vm->mode == MODE_EREW)
    if (int r = begin_checks(vm, true, &table)) return r;
  const uint64_t bound = heap_bound(vm);
  return each_thread_numbered(vm, [&](thread_t* t, uint32_t i) {
    stack_t* s = &t->stack;
    if (s->size < 4) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* top = s->data + s->size - 4;
    uint32_t a = uint32_t(read_i32(top));
    if (uint64_t(a) + Width > bound) [[unlikely]] {
      s->size -= 4;  // the offset stays popped
      return heap_out_of_range(vm);
    }
    const unsigned char* p = vm->heap.data + a;
    write_i32(top, Width == 4 ? read_i32(p) : int32_t(*p));
    if (table && !check_heap_read(vm, table, a, i)) return EXEC_MEM_VIOLATION;
    return 0;
  });
}

// STCH and STBH: a := heap offset, b := value; a byte store writes the low byte only.
template <uint32_t Width>
static int store_heap(virtual_machine_t* vm) {
  mem_table_t* table;
  if (int r = begin_checks(vm, true, &table)) return r;
  const uint64_t bound = heap_bound(vm);
  return each_thread_numbered(vm, [&](thread_t* t, uint32_t i) {
    stack_t* s = &t->stack;
    if (s->size < 8) [[unlikely]]
      return stack_underflow(vm);
    uint32_t a = uint32_t(pop_cell(s));
    int32_t b = pop_cell(s);
    if (uint64_t(a) + Width > bound) [[unlikely]]
      return heap_out_of_range(vm);
    unsigned char* p = vm->heap.data + a;
    if (Width == 4)
      write_i32(p, b);
    else
      *p = uint8_t(b);
    if (table && !check_heap_write(vm, table, a, b, i, Width)) return EXEC_MEM_VIOLATION;
    return 0;
  });
}

// SIZE: a := descriptor address, b := dimension number; push the size of that dimension.
static int array_size(virtual_machine_t* vm) {
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 8) [[unlikely]]
      return stack_underflow(vm);
    uint32_t a = uint32_t(pop_cell(s));
    int32_t b = pop_cell(s), k, size;
    if (!read_mem_cell(vm, t, a + 4, &k)) return EXEC_RANGE_ERROR;
    if (uint32_t(b) >= uint32_t(k)) return bad_dimension(vm, t, a, DIMENSION_NOT_THERE, b, k);
    if (!read_mem_cell(vm, t, a + 8 + 4 * uint32_t(b), &size)) return EXEC_RANGE_ERROR;
    push_cell(vm, s, size);
    return 0;
  });
}

// IDX n: a := descriptor address, then n indices (dimension 0 first); push the row-major
// element number.
static int index_thread(virtual_machine_t* vm, thread_t* t, int n) {
  stack_t* s = &t->stack;
  if (s->size < 4) [[unlikely]]
    return stack_underflow(vm);
  uint32_t a = uint32_t(pop_cell(s));
  int32_t k;
  if (!read_mem_cell(vm, t, a + 4, &k)) return EXEC_RANGE_ERROR;
  if (k != n) {
    vm_error(vm, "mismatch in dimensions %d %d (%d)", n, k, vm->instr_pc);
    return EXEC_BAD_CODE;
  }
  if (s->size < 4 * uint32_t(n)) [[unlikely]]
    return stack_underflow(vm);
  for (int j = 0; j < n; j++) {
    if (!read_mem_cell(vm, t, a + 8 + 4 * uint32_t(j), &vm->dims[j])) return EXEC_RANGE_ERROR;
    vm->idx[j] = pop_cell(s);
    if (uint32_t(vm->idx[j]) >= uint32_t(vm->dims[j])) {
      vm_error(vm, "range check error %d (%d).", int32_t(a), vm->instr_pc);
      vm->fault.kind = FAULT_RANGE;
      vm->fault.descriptor = a;
      vm->fault.dimension = j;
      return EXEC_RANGE_ERROR;
    }
  }
  uint32_t r = 0;
  for (int j = 0; j < n; j++) r = r * uint32_t(vm->dims[j]) + uint32_t(vm->idx[j]);
  push_cell(vm, s, int32_t(r));
  return 0;
}

static int array_index(virtual_machine_t* vm, int n) {
  // The common case in line: a descriptor the thread sees without growing its memory, with
  // n dimensions, and indices in range. Anything else takes the general path, which starts
  // afresh (nothing has changed yet) and reports what is wrong.
  const uint32_t cells = uint32_t(n) + 1;  // the descriptor address and n indices
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size >= 4 * cells) [[likely]] {
      const unsigned char* top = s->data + s->size - 4;
      const uint32_t a = uint32_t(read_i32(top));
      const unsigned char* d = a <= UINT32_MAX - 4 * (cells + 1) ? near_mem(t, a + 4, 4 * cells) : nullptr;
      if (d && read_i32(d) == n) [[likely]] {
        uint32_t r = 0;
        int j = 0;
        for (; j < n; j++) {
          const uint32_t dim = uint32_t(read_i32(d + 4 + 4 * j)), index = uint32_t(read_i32(top - 4 - 4 * j));
          if (index >= dim) break;
          r = r * dim + index;
        }
        if (j == n) [[likely]] {
          s->size -= 4 * uint32_t(n);
          write_i32(s->data + s->size - 4, int32_t(r));
          return 0;
        }
      }
    }
    return index_thread(vm, t, n);
  });
}

// ---- array blocks ----

// Reads the cell at machine address a as t sees it, without growing t's memory; false when
// the cell lies outside every memory t can see.
static bool peek_mem_cell(const thread_t* t, uint32_t a, int32_t* value) {
  const thread_t* owner = t;
  while (owner && owner->mem_base > a) owner = owner->parent;
  if (!owner) return false;
  uint64_t at = uint64_t(a - owner->mem_base);
  if (at + 4 <= owner->mem.size) {
    *value = read_i32(owner->mem.data + at);
  } else if (owner == t) {
    *value = 0;  // own memory not reached yet reads as zero once it grows
  } else {
    return false;
  }
  return true;
}

// The element size and the descriptor address of an array declaration's ALLOC. The code of a
// declaration computes the block's size as the product of the dimensions times the element
// size, allocates it and stores the offset into the descriptor:
//   PUSHC size; MULT_INT; ALLOC; PUSHC d; [FBASE;] STC
// The product is computed with wrapping arithmetic, so the machine checks the descriptor's
// dimensions themselves. False for an ALLOC that is not part of that sequence.
static bool array_block_of_alloc(const virtual_machine_t* vm, int32_t* element_size, int32_t* descriptor,
                                 bool* frame_relative) {
  const unsigned char* code = vm->code;
  const int64_t at = vm->instr_pc, size = vm->code_size;
  if (at < 6 || code[at - 6] != PUSHC || code[at - 1] != MULT_INT) return false;
  if (at + 7 > size || code[at + 1] != PUSHC) return false;
  int64_t next = at + 6;
  *frame_relative = code[next] == FBASE;
  if (*frame_relative) next++;
  if (next >= size || code[next] != STC) return false;
  *element_size = read_i32(code + at - 5);
  *descriptor = read_i32(code + at + 2);
  return true;
}

// For the ALLOC of an array declaration, thread t's block must have as many bytes as its
// descriptor's dimensions times the element size, unwrapped: every dimension at least 0 and
// the product within a heap block's largest size. False after reporting "bad array dimension".
static bool check_array_block(virtual_machine_t* vm, const thread_t* t) {
  int32_t element_size, d, n;
  bool frame_relative;
  if (!array_block_of_alloc(vm, &element_size, &d, &frame_relative)) return true;
  uint32_t desc = uint32_t(d);
  if (frame_relative) desc += uint32_t(vm->frame->fbase);
  if (!peek_mem_cell(t, desc + 4, &n) || n < 1 || n > 255) return true;
  bool bad = element_size < 0;
  int32_t negative = -1;  // the first dimension of a negative size
  uint64_t bytes = bad ? 0 : uint64_t(element_size);  // at most HEAP_LIMIT + 1: no product wraps
  for (int32_t j = 0; j < n; j++) {
    int32_t dim;
    if (!peek_mem_cell(t, desc + 8 + 4 * uint32_t(j), &dim)) return true;
    if (dim < 0)
      bad = true, negative = negative < 0 ? j : negative;
    else
      bytes = std::min(bytes * uint64_t(dim), uint64_t(HEAP_LIMIT) + 1);
  }
  if (negative >= 0) {
    int32_t size = 0;
    peek_mem_cell(t, desc + 8 + 4 * uint32_t(negative), &size);
    bad_dimension(vm, t, desc, DIMENSION_NEGATIVE, negative, size);
    return false;
  }
  if (bad || bytes > HEAP_LIMIT) {
    bad_dimension(vm, t, desc, DIMENSION_TOO_LARGE, -1, element_size);
    return false;
  }
  return true;
}

// ALLOC: a := byte count; push the heap offset of a new block of a bytes.
static int heap_alloc(virtual_machine_t* vm) {
  return each_thread(vm, [&](thread_t* t) {
    stack_t* s = &t->stack;
    if (s->size < 4) [[unlikely]]
      return stack_underflow(vm);
    unsigned char* top = s->data + s->size - 4;
    int32_t a = read_i32(top);
    if (!check_array_block(vm, t)) return EXEC_RANGE_ERROR;
    if (a < 0 || uint64_t(vm->heap.size) + uint32_t(a) > HEAP_LIMIT) {
      vm_error(vm, "bad heap allocation of %d bytes (%d).", a, vm->instr_pc);
      return EXEC_RANGE_ERROR;
    }
    if (storage_would_pass(uint32_t(a))) [[unlikely]]
      return memory_limit_error(vm, uint32_t(a));
    write_i32(top, int32_t(vm->heap.size));
    stack_t_alloc(&vm->heap, uint32_t(a));
    return 0;
  });
}

// ---- SORT ----

int compare_sort_keys(const void* x, const void* y, int32_t key_offset, int32_t key_type) {
  const unsigned char* kx = static_cast<const unsigned char*>(x) + key_offset;
  const unsigned char* ky = static_cast<const unsigned char*>(y) + key_offset;
  switch (key_type) {
    case LAYOUT_INT: {
      int32_t a = read_i32(kx), b = read_i32(ky);
      return (a > b) - (a < b);
    }
    case LAYOUT_CHAR:
      return int(int8_t(*kx)) - int(int8_t(*ky));
    case LAYOUT_FLOAT: {  // a total order: -inf ... +inf, then every NaN (equal to each other)
      float a = read_f32(kx), b = read_f32(ky);
      if (a != a || b != b) return (a != a) - (b != b);
      return (a > b) - (a < b);
    }
    default:
      return 0;
  }
}

namespace {
int32_t g_sort_offset = 0;  // the key of sort_compare, set by set_sort_param
int32_t g_sort_type = 0;
}  // namespace

void set_sort_param(int32_t key_offset, int32_t key_type) {
  g_sort_offset = key_offset;
  g_sort_type = key_type;
}

int sort_compare(const void* x, const void* y) { return compare_sort_keys(x, y, g_sort_offset, g_sort_type); }

// Sorts n elements of the given size in place: a merge sort through a scratch buffer that
// the threads of one SORT share. It only ever touches the elements and the buffer, whatever the
// comparison answers; elements whose keys compare as not greater keep their order.
static void sort_elements(unsigned char* base, uint32_t n, uint32_t size, int32_t key_offset, int32_t key_type,
                          std::vector<unsigned char>& scratch) {
  size_t bytes = size_t(n) * size;
  if (scratch.size() < bytes) scratch.resize(bytes);
  unsigned char* from = base;
  unsigned char* to = scratch.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = lo + width < n ? lo + width : n;
      size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (compare_sort_keys(from + j * size, from + i * size, key_offset, key_type) < 0)
          std::memcpy(to + k++ * size, from + j++ * size, size);
        else
          std::memcpy(to + k++ * size, from + i++ * size, size);
      }
      if (i < mid) std::memcpy(to + k * size, from + i * size, (mid - i) * size), k += mid - i;
      if (j < hi) std::memcpy(to + k * size, from + j * size, (hi - j) * size);
    }
    std::swap(from, to);
  }
  if (from != base) std::memcpy(base, from, bytes);
}

// SORT's cost, added before its per-thread step: n log n work for each array of n elements
// and log n time for the largest.
static int sort_cost(virtual_machine_t* vm) {
  int64_t work = 0;
  uint32_t largest = 0;
  int r = each_thread(vm, [&](thread_t* t) {
    if (t->stack.size < 4) [[unlikely]]
      return stack_underflow(vm);
    int32_t n;
    if (!read_mem_cell(vm, t, uint32_t(top_cell(&t->stack)) + 8, &n)) return EXEC_RANGE_ERROR;
    work += int64_t(uint32_t(n)) * ilog2(n);
    if (uint32_t(n) > largest) largest = uint32_t(n);
    return 0;
  });
  if (r) return r;
  vm->W += work;
  vm->T += ilog2(int32_t(largest));
  return 0;
}

// SORT: a := descriptor address, b := element size, c := key offset, d := key type.
static int sort_array(virtual_machine_t* vm) {
  mem_table_t* table;
  if (int r = begin_checks(vm, true, &table)) return r;
  std::vector<unsigned char> scratch;
  return each_thread_numbered(vm, [&](thread_t* t, uint32_t i) {
    stack_t* s = &t->stack;
    if (s->size < 16) [[unlikely]]
      return stack_underflow(vm);
    uint32_t a = uint32_t(pop_cell(s));
    uint32_t size = uint32_t(pop_cell(s));
    int32_t key_offset = pop_cell(s), key_type = pop_cell(s);
    int32_t n, base;
    if (!read_mem_cell(vm, t, a + 8, &n) || !read_mem_cell(vm, t, a, &base)) return EXEC_RANGE_ERROR;
    if (table && !check_heap_write(vm, table, uint32_t(base), 1, i, 4)) return EXEC_MEM_VIOLATION;
    uint32_t count = uint32_t(n);
    if (count < 2 || size == 0) return 0;
    if (uint64_t(uint32_t(base)) + uint64_t(count) * size > heap_bound(vm)) return heap_out_of_range(vm);
    uint32_t key_size = key_type == LAYOUT_CHAR ? 1 : (key_type == LAYOUT_INT || key_type == LAYOUT_FLOAT) ? 4 : 0;
    if (key_size && (key_offset < 0 || uint64_t(key_offset) + key_size > size)) return heap_out_of_range(vm);
    sort_elements(vm->heap.data + uint32_t(base), count, size, key_offset, key_type, scratch);
    return 0;
  });
}

// ---- dispatch ----

static int unknown_instruction(virtual_machine_t* vm, int op) {
  vm_error(vm, "unknown instruction %s (opcode %0x) at %u\n", instr_name(op), unsigned(op), unsigned(vm->instr_pc));
  return EXEC_BAD_CODE;
}

// The operation of a per-thread instruction for every active thread (a_thr >= 1).
static int per_thread_op(virtual_machine_t* vm, int op) {
  const unsigned char* operand = vm->code + vm->pc;
  switch (op) {
    case PUSHC: return push_constant(vm, read_i32(operand));
    case PUSHB: return push_constant(vm, int32_t(*operand));
    case FBASE: {
      int32_t fbase = vm->frame->fbase;
      return unary_op(vm, [=](int32_t a) { return wrap_add(a, fbase); });
    }
    case SIZE: return array_size(vm);
    case LDC: return load_mem<4>(vm);
    case LDB: return load_mem<1>(vm);
    case LDD: return load_mem<4, false>(vm);
    case STC: return store_mem<4>(vm);
    case STB: return store_mem<1>(vm);
    case LDCH: return load_heap<4>(vm);
    case LDBH: return load_heap<1>(vm);
    case STCH: return store_heap<4>(vm);
    case STBH: return store_heap<1>(vm);
    case IDX: return array_index(vm, *operand);
    case SWS:
      return each_thread(vm, [&](thread_t* t) {
        stack_t* s = &t->stack;
        if (s->size < 8) [[unlikely]]
          return stack_underflow(vm);
        unsigned char* p = s->data + s->size - 8;
        int32_t below = read_i32(p);
        write_i32(p, read_i32(p + 4));
        write_i32(p + 4, below);
        return 0;
      });
    case POP:
      return each_thread(vm, [&](thread_t* t) {
        if (t->stack.size < 4) [[unlikely]]
          return stack_underflow(vm);
        t->stack.size -= 4;
        return 0;
      });
    case A2S:
      return each_thread(vm, [&](thread_t* t) {
        if (t->astack.size < 4) [[unlikely]]
          return astack_underflow(vm);
        if (t->stack.size >= STACK_LIMIT) [[unlikely]]
          return stack_overflow(vm);
        push_cell(vm, &t->stack, top_cell(&t->astack));
        return 0;
      });
    case POPA:
      return each_thread(vm, [&](thread_t* t) {
        if (t->astack.size < 4) [[unlikely]]
          return astack_underflow(vm);
        t->astack.size -= 4;
        return 0;
      });
    case S2A:
      return each_thread(vm, [&](thread_t* t) {
        if (t->stack.size < 4) [[unlikely]]
          return stack_underflow(vm);
        if (t->astack.size >= STACK_LIMIT) [[unlikely]]
          return stack_overflow(vm);
        push_cell(vm, &t->astack, top_cell(&t->stack));
        return 0;
      });
    case RVA:
      return each_thread(vm, [&](thread_t* t) {
        uint32_t cells = t->astack.size / 4;
        unsigned char* d = t->astack.data;
        for (uint32_t i = 0, j = cells - 1; cells > 0 && i < j; i++, j--) {
          int32_t low = read_i32(d + 4 * i);
          write_i32(d + 4 * i, read_i32(d + 4 * j));
          write_i32(d + 4 * j, low);
        }
        return 0;
      });
    case SWA:
      return each_thread(vm, [&](thread_t* t) {
        stack_t* s = &t->astack;
        if (s->size < 8) [[unlikely]]
          return astack_underflow(vm);
        unsigned char* p = s->data + s->size - 8;
        int32_t below = read_i32(p);
        write_i32(p, read_i32(p + 4));
        write_i32(p + 4, below);
        return 0;
      });
    case ADD_INT: return binary_op(vm, int_op<ADD_INT>);
    case SUB_INT: return binary_op(vm, int_op<SUB_INT>);
    case MULT_INT: return binary_op(vm, int_op<MULT_INT>);
    case DIV_INT: return divide<false>(vm);
    case MOD_INT: return divide<true>(vm);
    case ADD_FLOAT: return binary_float(vm, [](float a, float b) { return a + b; });
    case SUB_FLOAT: return binary_float(vm, [](float a, float b) { return a - b; });
    case MULT_FLOAT: return binary_float(vm, [](float a, float b) { return a * b; });
    case DIV_FLOAT: return binary_float(vm, [](float a, float b) { return a / b; });
    case POW_INT: return binary_op(vm, [](int32_t a, int32_t b) { return ipow(a, b); });
    case POW_FLOAT: return binary_float(vm, [](float a, float b) { return float(std::pow(double(a), double(b))); });
    case NOT: return unary_op(vm, [](int32_t a) { return int32_t(a == 0); });
    case OR: return binary_op(vm, int_op<OR>);
    case AND: return binary_op(vm, int_op<AND>);
    case BIT_OR: return binary_op(vm, int_op<BIT_OR>);
    case BIT_AND: return binary_op(vm, int_op<BIT_AND>);
    case BIT_XOR: return binary_op(vm, int_op<BIT_XOR>);
    case EQ_INT: return binary_op(vm, int_op<EQ_INT>);
    case GT_INT: return binary_op(vm, int_op<GT_INT>);
    case GEQ_INT: return binary_op(vm, int_op<GEQ_INT>);
    case LT_INT: return binary_op(vm, int_op<LT_INT>);
    case LEQ_INT: return binary_op(vm, int_op<LEQ_INT>);
    case EQ_FLOAT: return compare_float(vm, [](float a, float b) { return a == b; });
    case GT_FLOAT: return compare_float(vm, [](float a, float b) { return a > b; });
    case GEQ_FLOAT: return compare_float(vm, [](float a, float b) { return a >= b; });
    case LT_FLOAT: return compare_float(vm, [](float a, float b) { return a < b; });
    case LEQ_FLOAT: return compare_float(vm, [](float a, float b) { return a <= b; });
    case FLOAT2INT: return unary_op(vm, [](int32_t a) { return float_to_int(bits_to_float(a)); });
    case INT2FLOAT: return unary_op(vm, [](int32_t a) { return float_to_bits(float(a)); });
    case ALLOC: return heap_alloc(vm);
    case LAST_BIT: return unary_op(vm, [](int32_t a) { return a == 0 ? 0 : __builtin_ctz(uint32_t(a)); });
    case SORT: return sort_array(vm);
    case LOGF: {
      const float ln2 = bits_to_float(0x3F317218);
      return unary_float(vm, [=](float a) { return std::log(a) / ln2; });
    }
    case LOG: return unary_op(vm, [](int32_t a) { return ilog2(a); });
    case SQRT:
      return unary_op(vm, [](int32_t a) {
        uint64_t x = uint32_t(a), r = isqrt(x);
        return int32_t(r * r != x ? r + 1 : r);
      });
    case SQRTF: return unary_float(vm, [](float a) { return std::sqrt(a); });
    default: return unknown_instruction(vm, op);
  }
}

// An ordinary instruction: one unit of work per active thread, one unit of time.
static int per_thread_step(virtual_machine_t* vm, int op) {
  if (vm->a_thr > 0) {
    vm->W += vm->a_thr;
    vm->T += 1;
    if (int r = per_thread_op(vm, op)) return r;
  }
  vm->pc += instr_width(op);
  return EXEC_CONTINUE;
}

// ---- own memory and stack room, without the general step ----

// Own memory of t at address a, n bytes, grown in place when they reach above its end; none
// when the bytes lie in an ancestor's memory or the growth needs new storage, passes
// THREAD_MEM_LIMIT or the memory budget (the general step does those, with their messages).
// Growing within the storage the memory already has takes nothing from the budget.
static inline unsigned char* own_bytes(thread_t* t, uint32_t a, uint32_t n) {
  if (a < t->mem_base) return nullptr;
  const uint64_t end = uint64_t(a - t->mem_base) + n;
  if (end > t->mem.size) [[unlikely]] {
    // stack_t_alloc would take new storage once the free room is not larger than the growth.
    if (end >= t->mem.capacity || end > THREAD_MEM_LIMIT || storage_would_pass(end - t->mem.size)) return nullptr;
    t->mem.size = uint32_t(end);
  }
  return t->mem.data + (a - t->mem_base);
}

// Own memory of t at address a, n bytes that it already has; none otherwise.
static inline const unsigned char* own_bytes_held(const thread_t* t, uint32_t a, uint32_t n) {
  if (a < t->mem_base || uint64_t(a - t->mem_base) + n > t->mem.size) return nullptr;
  return t->mem.data + (a - t->mem_base);
}

// Whether one more cell fits on s within its storage and the stack limit (push_cell would
// otherwise take new storage, which the general step accounts for).
static inline bool room_for_cell(const stack_t* s) { return s->size < STACK_LIMIT && s->capacity - s->size > 4; }
// The same as a bound: a cell fits while the size is below it.
static inline uint32_t push_limit(const stack_t* s) { return s->capacity > 4 ? std::min(STACK_LIMIT, s->capacity - 4) : 0; }

// room_for_cell while no thread stack of the machine has more capacity than STACK_LIMIT (not
// vm->big_stacks): the free room then keeps the size below the limit. A group pass relies on it.
static inline bool room_in_pass(const stack_t* s) { return s->capacity - s->size > 4; }

// ---- fused steps of a group ----
//
// A few sequences that compiled code is full of run as one pass over the active threads
// instead of a pass per instruction. Each thread first checks that it can do the whole
// sequence without taking storage, failing, or reaching a location that the step's access
// checks would have to see; then it does all of it. None of the sequences writes a location
// that another thread can reach, so the order in which the threads go through them changes
// nothing they compute. Where a thread cannot, the threads before it are done and the others
// run the sequence an instruction at a time, as the general step would (with its checks,
// errors and budget test after each instruction): the outcome is the same, but for the
// operand stacks of threads that had gone ahead when one of the others fails, which nothing
// reads after a run-time error. Work and time are those of the instructions one by one.

enum : unsigned char {
  FUSED_NONE,
  FUSED_PUSHC_LDC,     // PUSHC a; LDC (or LDD)
  FUSED_PUSHC_STC,     // PUSHC a; STC to the thread's own memory
  FUSED_INDEX,         // PUSHC d; S2A; IDX n; PUSHC size; MULT_INT; A2S; POPA; LDD; ADD_INT
  FUSED_INDEX_LOAD,    // the same, then LDCH
  FUSED_S2A_POP,       // S2A; POP: move the top of S onto A
  FUSED_A2S_POPA,      // A2S; POPA: move the top of A onto S
  FUSED_INDEXES,       // FUSED_INDEX of an array of more dimensions
  FUSED_INDEXES_LOAD,  // the same, then LDCH
  FUSED_UPDATE_ADD,    // PUSHC a; S2A; LDC; op; A2S; POPA; STC: own a := own a op pop (x op= v),
  FUSED_UPDATE_SUB,    //   for op ADD_INT, SUB_INT, MULT_INT
  FUSED_UPDATE_MULT,
  FUSED_ASSIGN_ADD,    // PUSHC a; LDC; op; PUSHC b; STC: own b := cell a op pop (y = x op v)
  FUSED_ASSIGN_SUB,
  FUSED_ASSIGN_MULT,
  FUSED_PUSHC_LDC_2,   // PUSHC a; LDC; PUSHC b; LDC: push cells a and b
  FUSED_VAR_TO_A,      // PUSHC a; LDC; S2A; POP: push cell a onto A (an index of an array of
                       //   more dimensions)
  FUSED_INDEXES_FROM_A,       // (A2S; POPA) k times, then FUSED_INDEXES with IDX k: the
  FUSED_INDEXES_FROM_A_LOAD,  //   indices come from A; the same, then LDCH
  FUSED_VAR_INDEX,            // PUSHC a; LDC, then FUSED_INDEX: the element at cell a
  FUSED_VAR_INDEX_LOAD,       // the same, then LDCH
  FUSED_VAR_INDEX_STORE,      // FUSED_VAR_INDEX_LOAD, then PUSHC b; STC: own b := the element
  FUSED_VARS_INDEX,           // PUSHC b; LDC, then FUSED_VAR_INDEX: cell b and the element's
  FUSED_VARS_INDEX_LOAD,      //   offset; the same, then LDCH
  // Families of sequences that end with an operation of fused_op_codes, a kind for each, the
  // first at its family's first kind. The top cell is the operation's first operand.
  FUSED_CONST_FIRST,                               // PUSHC a; LDC; PUSHC c; op: push c op cell a
  FUSED_VAR_FIRST = FUSED_CONST_FIRST + 13,        // PUSHC a; LDC; op: top := cell a op top
  FUSED_VARS_FIRST = FUSED_VAR_FIRST + 13,         // PUSHC a; LDC; PUSHC b; LDC; op: push cell b op cell a
  FUSED_PUSHC_OP_FIRST = FUSED_VARS_FIRST + 13,    // PUSHC c; op: top := c op top
  FUSED_KINDS = FUSED_PUSHC_OP_FIRST + 13,
};

// The operations that end the families above, in the order of their kinds.
constexpr int fused_op_codes[] = {ADD_INT, SUB_INT, MULT_INT, BIT_AND, BIT_OR, BIT_XOR, EQ_INT,
                                  GT_INT,  GEQ_INT, LT_INT,   LEQ_INT, DIV_INT, MOD_INT};
constexpr int FUSED_OPS = int(std::size(fused_op_codes));
static_assert(FUSED_VAR_FIRST - FUSED_CONST_FIRST == FUSED_OPS);

// The largest number of dimensions of a fused IDX.
constexpr int FUSED_INDEX_DIMENSIONS = 4;

struct fused_shape {
  int32_t instructions, bytes;
};
// (Those from A: the shape of their FUSED_INDEXES part; each pair before it adds 2 and 2.)
constexpr fused_shape fused_shape_of(int kind) {
  constexpr fused_shape named[] = {{0, 0},   {2, 6},  {2, 6},  {9, 18}, {10, 19}, {2, 2},  {2, 2},  {9, 18},
                                   {10, 19}, {7, 11}, {7, 11}, {7, 11}, {5, 13},  {5, 13}, {5, 13}, {4, 12},
                                   {4, 8},   {9, 18}, {10, 19}, {11, 24}, {12, 25}, {14, 31},
                                   {13, 30}, {14, 31}};
  static_assert(std::size(named) == FUSED_CONST_FIRST);
  if (kind < FUSED_CONST_FIRST) return named[kind];
  if (kind < FUSED_VAR_FIRST) return {4, 12};
  if (kind < FUSED_VARS_FIRST) return {3, 7};
  if (kind < FUSED_PUSHC_OP_FIRST) return {5, 13};
  return {2, 6};
}
constexpr auto fused_shapes = [] {
  std::array<fused_shape, FUSED_KINDS> shapes{};
  for (int k = 0; k < FUSED_KINDS; k++) shapes[size_t(k)] = fused_shape_of(k);
  return shapes;
}();

// The kind of a family's sequence that ends with op, or FUSED_NONE; a family of the first ops
// operations only (compound assignments and assignments: ADD_INT, SUB_INT, MULT_INT) has
// kinds for those alone.
static unsigned char fused_family(int op, unsigned char first, int ops = FUSED_OPS) {
  for (int i = 0; i < ops; i++)
    if (fused_op_codes[i] == op) return static_cast<unsigned char>(first + i);
  return FUSED_NONE;
}

// A2S; POPA pairs at pc, up to FUSED_INDEX_DIMENSIONS.
static int32_t a2s_pairs(const unsigned char* code, int32_t code_size, int32_t pc) {
  int32_t k = 0;
  while (k < FUSED_INDEX_DIMENSIONS && int64_t(pc) + 2 * k + 1 < code_size && code[pc + 2 * k] == A2S &&
         code[pc + 2 * k + 1] == POPA)
    k++;
  return k;
}

// The fused sequence that starts at pc, or FUSED_NONE. All of its bytes lie within the code.
static unsigned char fused_at(const unsigned char* code, int32_t code_size, int32_t pc) {
  auto at = [&](int32_t k, int want) { return int64_t(pc) + k < code_size && code[pc + k] == want; };
  // The dimensions of the array access (FUSED_INDEX(ES)) that starts at k, or 0.
  auto index_at = [&](int32_t k) {
    if (!(at(k, PUSHC) && at(k + 5, S2A) && at(k + 6, IDX) && int64_t(pc) + k + 7 < code_size)) return 0;
    const int dims = code[pc + k + 7];
    if (dims < 1 || dims > FUSED_INDEX_DIMENSIONS) return 0;
    return at(k + 8, PUSHC) && at(k + 13, MULT_INT) && at(k + 14, A2S) && at(k + 15, POPA) && at(k + 16, LDD) &&
                   at(k + 17, ADD_INT)
               ? dims
               : 0;
  };
  if (at(0, S2A) && at(1, POP)) return FUSED_S2A_POP;
  if (at(0, A2S) && at(1, POPA)) {
    const int32_t pairs = a2s_pairs(code, code_size, pc);
    if (index_at(2 * pairs) == pairs) return at(2 * pairs + 18, LDCH) ? FUSED_INDEXES_FROM_A_LOAD : FUSED_INDEXES_FROM_A;
    return FUSED_A2S_POPA;
  }
  if (!at(0, PUSHC)) return FUSED_NONE;
  if (at(5, S2A) && at(6, LDC) && at(8, A2S) && at(9, POPA) && at(10, STC))
    if (const unsigned char kind = fused_family(code[pc + 7], FUSED_UPDATE_ADD, 3)) return kind;
  if (at(5, LDC) && at(7, PUSHC) && at(12, STC))
    if (const unsigned char kind = fused_family(code[pc + 6], FUSED_ASSIGN_ADD, 3)) return kind;
  if (at(5, LDC) && at(6, PUSHC) && at(11, LDC)) {
    if (index_at(12) == 1) return at(30, LDCH) ? FUSED_VARS_INDEX_LOAD : FUSED_VARS_INDEX;
    if (int64_t(pc) + 12 < code_size)
      if (const unsigned char kind = fused_family(code[pc + 12], FUSED_VARS_FIRST)) return kind;
    return FUSED_PUSHC_LDC_2;
  }
  if (at(5, LDC) && at(6, PUSHC) && int64_t(pc) + 11 < code_size)
    if (const unsigned char kind = fused_family(code[pc + 11], FUSED_CONST_FIRST)) return kind;
  if (at(5, LDC) && at(6, S2A) && at(7, POP)) return FUSED_VAR_TO_A;
  if (at(5, LDC) && int64_t(pc) + 6 < code_size)
    if (const unsigned char kind = fused_family(code[pc + 6], FUSED_VAR_FIRST)) return kind;
  if (at(5, LDC) && index_at(6) == 1) {
    if (!at(24, LDCH)) return FUSED_VAR_INDEX;
    return at(25, PUSHC) && at(30, STC) ? FUSED_VAR_INDEX_STORE : FUSED_VAR_INDEX_LOAD;
  }
  if (at(5, LDC) || at(5, LDD)) return FUSED_PUSHC_LDC;
  if (at(5, STC)) return FUSED_PUSHC_STC;
  if (const int dims = index_at(0))
    return dims == 1 ? (at(18, LDCH) ? FUSED_INDEX_LOAD : FUSED_INDEX)
                     : (at(18, LDCH) ? FUSED_INDEXES_LOAD : FUSED_INDEXES);
  if (int64_t(pc) + 5 < code_size) return fused_family(code[pc + 5], FUSED_PUSHC_OP_FIRST);
  return FUSED_NONE;
}

unsigned char* fused_ops_new(const unsigned char* code, int32_t code_size) {
  if (code_size < 0) return nullptr;
  auto* ops = static_cast<unsigned char*>(std::calloc(size_t(code_size) + 1, 1));
  if (!ops) return nullptr;
  for (int32_t pc = 0; pc < code_size; pc++) ops[pc] = fused_at(code, code_size, pc);
  return ops;
}

// ---- names of the kinds ----

int pass_kind_count() { return FUSED_KINDS - 1; }

int pass_kind_op(int kind) {
  if (kind >= FUSED_CONST_FIRST && kind < FUSED_KINDS) return fused_op_codes[(kind - FUSED_CONST_FIRST) % FUSED_OPS];
  if (kind >= FUSED_UPDATE_ADD && kind < FUSED_PUSHC_LDC_2) return fused_op_codes[(kind - FUSED_UPDATE_ADD) % 3];
  return -1;
}

const char* pass_kind_name(int kind) {
  static const char* const named[] = {"NONE", "PUSHC_LDC", "PUSHC_STC", "INDEX", "INDEX_LOAD", "S2A_POP",
                                      "A2S_POPA", "INDEXES", "INDEXES_LOAD", "UPDATE_ADD", "UPDATE_SUB",
                                      "UPDATE_MULT", "ASSIGN_ADD", "ASSIGN_SUB", "ASSIGN_MULT", "PUSHC_LDC_2",
                                      "VAR_TO_A", "INDEXES_FROM_A", "INDEXES_FROM_A_LOAD", "VAR_INDEX",
                                      "VAR_INDEX_LOAD", "VAR_INDEX_STORE", "VARS_INDEX", "VARS_INDEX_LOAD"};
  static_assert(std::size(named) == FUSED_CONST_FIRST);
  // The families: CONST_<op> and the like, made once.
  static const auto families = [] {
    std::array<std::array<char, 32>, FUSED_KINDS - FUSED_CONST_FIRST> names{};
    const char* const family[] = {"CONST_", "VAR_", "VARS_", "PUSHC_"};
    for (int k = FUSED_CONST_FIRST; k < FUSED_KINDS; k++)
      std::snprintf(names[size_t(k - FUSED_CONST_FIRST)].data(), 32, "%s%s",
                    family[(k - FUSED_CONST_FIRST) / FUSED_OPS], instr_name(pass_kind_op(k)));
    return names;
  }();
  if (kind <= 0 || kind >= FUSED_KINDS) return nullptr;
  return kind < FUSED_CONST_FIRST ? named[kind] : families[size_t(kind - FUSED_CONST_FIRST)].data();
}

int pass_kind_named(const char* name) {
  for (int k = 1; k < FUSED_KINDS; k++)
    if (std::strcmp(pass_kind_name(k), name) == 0) return k;
  return 0;
}

#ifdef KX_PASS_COUNTERS
static_assert(FUSED_KINDS <= PASS_KIND_SLOTS);
#endif

// The operation of Kind in a family of three kinds from First (compound assignments and
// assignments: ADD_INT, SUB_INT, MULT_INT). (The other kinds, for which the switch below
// instantiates it too, get the first.)
template <unsigned char Kind, unsigned char First>
constexpr int op_of_three() {
  return fused_op_codes[Kind >= First && Kind < First + 3 ? Kind - First : 0];
}

// Operation I of fused_op_codes on the top cell a and the one below it b, as its instruction
// does it, into *r; false for a division by zero, which the general step reports.
template <int I>
static inline bool fused_apply(int32_t a, int32_t b, int32_t* r) {
  constexpr int op = fused_op_codes[I];
  if constexpr (op == DIV_INT || op == MOD_INT) {
    if (b == 0) return false;
    if (b == -1)  // also -2147483648 / -1, which wraps to itself
      *r = op == MOD_INT ? 0 : wrap_sub(0, a);
    else
      *r = op == MOD_INT ? a % b : a / b;
  } else {
    *r = int_op<op>(a, b);
  }
  return true;
}

// Does the fused sequence for thread t; false, with nothing done, where it cannot.
// In a pass over a group (Pass), the room tests rely on the machine's having no big stacks, and
// cache keeps what the threads before found of their ancestors' variables; the one-thread loop
// passes none.
// The heap as a pass sees it: a pass does not grow it.
struct heap_view {
  const unsigned char* data;
  uint64_t bound;  // heap_bound
};

template <unsigned char Kind, bool Pass>
static inline bool fused_thread(heap_view heap, thread_t* t, const unsigned char* operand, bool erew,
                                ancestor_cache* cache) {
  const auto room = [](const stack_t* s) { return Pass ? room_in_pass(s) : room_for_cell(s); };
  stack_t* s = &t->stack;
  if constexpr (Kind >= FUSED_CONST_FIRST) {
    constexpr bool two = Kind < FUSED_VAR_FIRST || (Kind >= FUSED_VARS_FIRST && Kind < FUSED_PUSHC_OP_FIRST);
    if (two ? (!Pass && s->size + 4 >= STACK_LIMIT) || s->capacity - s->size <= 8 : !room(s)) return false;
    int32_t r;
    if constexpr (Kind < FUSED_VAR_FIRST) {  // c op cell a, pushed
      const uint32_t a = uint32_t(read_i32(operand));
      const unsigned char* x = near_mem(t, a, 4, cache);
      if (!x || (erew && a < t->mem_base) || !fused_apply<Kind - FUSED_CONST_FIRST>(read_i32(operand + 6), read_i32(x), &r))
        return false;
      write_i32(s->data + s->size, r);
      s->size += 4;
    } else if constexpr (Kind < FUSED_VARS_FIRST) {  // cell a op top, in place
      const uint32_t a = uint32_t(read_i32(operand));
      if (s->size < 4) return false;
      const unsigned char* x = near_mem(t, a, 4, cache);
      unsigned char* top = s->data + s->size - 4;
      if (!x || (erew && a < t->mem_base) || !fused_apply<Kind - FUSED_VAR_FIRST>(read_i32(x), read_i32(top), &r))
        return false;
      write_i32(top, r);
    } else if constexpr (Kind < FUSED_PUSHC_OP_FIRST) {  // cell b op cell a, pushed
      const uint32_t a = uint32_t(read_i32(operand)), b = uint32_t(read_i32(operand + 6));
      const unsigned char* x = near_mem(t, a, 4, cache);
      const unsigned char* y = near_mem(t, b, 4, cache ? cache + 1 : nullptr);
      if (!x || !y || (erew && (a < t->mem_base || b < t->mem_base)) ||
          !fused_apply<Kind - FUSED_VARS_FIRST>(read_i32(y), read_i32(x), &r))
        return false;
      write_i32(s->data + s->size, r);
      s->size += 4;
    } else {  // c op top, in place
      if (s->size < 4) return false;
      unsigned char* top = s->data + s->size - 4;
      if (!fused_apply<Kind - FUSED_PUSHC_OP_FIRST>(read_i32(operand), read_i32(top), &r)) return false;
      write_i32(top, r);
    }
    return true;
  }
  switch (Kind) {
    case FUSED_PUSHC_LDC: {
      const uint32_t a = uint32_t(read_i32(operand));
      if (!room(s)) return false;
      const unsigned char* p = near_mem(t, a, 4, cache);
      // A shared location read by LDC is checked under EREW (LDD reads a descriptor).
      if (!p || (erew && a < t->mem_base && operand[4] == LDC)) return false;
      write_i32(s->data + s->size, read_i32(p));
      s->size += 4;
      return true;
    }
    case FUSED_PUSHC_STC: {
      if (s->size < 4 || !room(s)) return false;
      unsigned char* p = own_bytes(t, uint32_t(read_i32(operand)), 4);
      if (!p) return false;
      s->size -= 4;
      write_i32(p, read_i32(s->data + s->size));
      return true;
    }
    case FUSED_UPDATE_ADD:
    case FUSED_UPDATE_SUB:
    case FUSED_UPDATE_MULT: {
      if (s->size < 4 || !room(s) || !room(&t->astack)) return false;
      unsigned char* p = own_bytes(t, uint32_t(read_i32(operand)), 4);
      if (!p) return false;
      s->size -= 4;
      write_i32(p, int_op<op_of_three<Kind, FUSED_UPDATE_ADD>()>(read_i32(p), read_i32(s->data + s->size)));
      return true;
    }
    case FUSED_ASSIGN_ADD:
    case FUSED_ASSIGN_SUB:
    case FUSED_ASSIGN_MULT: {
      const uint32_t a = uint32_t(read_i32(operand));
      if (s->size < 4 || !room(s)) return false;
      const unsigned char* x = near_mem(t, a, 4, cache);
      if (!x || (erew && a < t->mem_base)) return false;  // a shared read is checked under EREW
      unsigned char* y = own_bytes(t, uint32_t(read_i32(operand + 7)), 4);
      if (!y) return false;
      s->size -= 4;
      write_i32(y, int_op<op_of_three<Kind, FUSED_ASSIGN_ADD>()>(read_i32(x), read_i32(s->data + s->size)));
      return true;
    }
    case FUSED_PUSHC_LDC_2: {
      const uint32_t a = uint32_t(read_i32(operand)), b = uint32_t(read_i32(operand + 6));
      if ((!Pass && s->size + 4 >= STACK_LIMIT) || s->capacity - s->size <= 8) return false;  // room for two cells
      const unsigned char* x = near_mem(t, a, 4, cache);
      const unsigned char* y = near_mem(t, b, 4, cache ? cache + 1 : nullptr);
      if (!x || !y || (erew && (a < t->mem_base || b < t->mem_base))) return false;
      write_i32(s->data + s->size, read_i32(x));
      write_i32(s->data + s->size + 4, read_i32(y));
      s->size += 8;
      return true;
    }
    case FUSED_VAR_TO_A: {
      const uint32_t a = uint32_t(read_i32(operand));
      if (!room(s) || !room(&t->astack)) return false;
      const unsigned char* x = near_mem(t, a, 4, cache);
      if (!x || (erew && a < t->mem_base)) return false;
      write_i32(t->astack.data + t->astack.size, read_i32(x));
      t->astack.size += 4;
      return true;
    }
    case FUSED_INDEXES_FROM_A:
    case FUSED_INDEXES_FROM_A_LOAD: {  // A: ..., i0, ..., i(n-1)  and S: ...  become  A: ...  and S: ..., as above
      // (operand is that of the FUSED_INDEXES part, whose IDX n is the number of pairs before it)
      if constexpr (!Pass) return false;  // the one-thread loop runs the pairs itself
      constexpr bool load = Kind == FUSED_INDEXES_FROM_A_LOAD;
      const uint32_t a = uint32_t(read_i32(operand)), n = operand[6];
      stack_t* as = &t->astack;
      // The pairs push n cells onto S and PUSHC d one more. (S2A pushes d onto A, n cells
      // lower: a stack always has more capacity than it holds, so there is room.)
      if (as->size < 4 * n || s->capacity - s->size <= 4 * n + 4 || a > UINT32_MAX - 8 - 4 * n) return false;
      const unsigned char* d = near_mem(t, a, 8 + 4 * n, cache);  // offset, dimensions, their sizes
      if (!d || read_i32(d + 4) != int32_t(n)) return false;
      const unsigned char* first = as->data + as->size - 4 * n;
      uint32_t r = uint32_t(read_i32(first));
      if (r >= uint32_t(read_i32(d + 8))) return false;
      for (uint32_t j = 1; j < n; j++) {
        const uint32_t dim = uint32_t(read_i32(d + 8 + 4 * j)), index = uint32_t(read_i32(first + 4 * j));
        if (index >= dim) return false;
        r = r * dim + index;
      }
      const int32_t offset = wrap_add(read_i32(d), wrap_mul(read_i32(operand + 8), int32_t(r)));
      if (load) {
        if (uint64_t(uint32_t(offset)) + 4 > heap.bound) return false;
        write_i32(s->data + s->size, read_i32(heap.data + uint32_t(offset)));
      } else {
        write_i32(s->data + s->size, offset);
      }
      s->size += 4;
      as->size -= 4 * n;
      return true;
    }
    case FUSED_VAR_INDEX:
    case FUSED_VAR_INDEX_LOAD:
    case FUSED_VAR_INDEX_STORE:
    case FUSED_VARS_INDEX:
    case FUSED_VARS_INDEX_LOAD: {  // S: ...  becomes  ..., [cell b,] the element's offset (or value)
      constexpr bool load = Kind == FUSED_VAR_INDEX_LOAD || Kind == FUSED_VAR_INDEX_STORE || Kind == FUSED_VARS_INDEX_LOAD;
      constexpr bool store = Kind == FUSED_VAR_INDEX_STORE;
      constexpr uint32_t first = Kind == FUSED_VARS_INDEX || Kind == FUSED_VARS_INDEX_LOAD ? 6 : 0;  // PUSHC b; LDC
      constexpr uint32_t below = first > 0 ? 4 : 0;  // cell b, below the index
      const uint32_t a = uint32_t(read_i32(operand + first)), da = uint32_t(read_i32(operand + first + 6));
      // PUSHC d goes on top of the index's cell (and cell b); S2A pushes it onto A. (The
      // element and PUSHC b of a store also take two cells.)
      if ((!Pass && s->size + 4 + below >= STACK_LIMIT) || s->capacity - s->size <= 8 + below || !room(&t->astack) ||
          operand[first + 12] != 1 || da > UINT32_MAX - 12)
        return false;
      const unsigned char* x = near_mem(t, a, 4, cache);
      if (!x || (erew && a < t->mem_base)) return false;
      const unsigned char* d = near_mem(t, da, 12, cache ? cache + 1 : nullptr);  // offset, dimensions, size
      if (!d || read_i32(d + 4) != 1) return false;
      const uint32_t r = uint32_t(read_i32(x));
      if (r >= uint32_t(read_i32(d + 8))) return false;
      const int32_t offset = wrap_add(read_i32(d), wrap_mul(read_i32(operand + first + 14), int32_t(r)));
      if (load && uint64_t(uint32_t(offset)) + 4 > heap.bound) return false;
      const int32_t value = load ? read_i32(heap.data + uint32_t(offset)) : offset;
      if constexpr (store) {
        unsigned char* y = own_bytes(t, uint32_t(read_i32(operand + 25)), 4);
        if (!y) return false;
        write_i32(y, value);
        return true;
      }
      if constexpr (first > 0) {
        const uint32_t b = uint32_t(read_i32(operand));
        const unsigned char* z = near_mem(t, b, 4, nullptr);
        if (!z || (erew && b < t->mem_base)) return false;
        write_i32(s->data + s->size, read_i32(z));
        s->size += 4;
      }
      write_i32(s->data + s->size, value);
      s->size += 4;
      return true;
    }
    case FUSED_S2A_POP:
      if (s->size < 4 || !room(&t->astack)) return false;
      s->size -= 4;
      write_i32(t->astack.data + t->astack.size, read_i32(s->data + s->size));
      t->astack.size += 4;
      return true;
    case FUSED_A2S_POPA:
      if (t->astack.size < 4 || !room(s)) return false;
      t->astack.size -= 4;
      write_i32(s->data + s->size, read_i32(t->astack.data + t->astack.size));
      s->size += 4;
      return true;
    default: {  // FUSED_INDEX(ES)(_LOAD): S: ..., i(n-1), ..., i0  becomes  ..., d's offset + element * size
      constexpr bool one = Kind == FUSED_INDEX || Kind == FUSED_INDEX_LOAD;
      constexpr bool load = Kind == FUSED_INDEX_LOAD || Kind == FUSED_INDEXES_LOAD;
      const uint32_t a = uint32_t(read_i32(operand)), n = one ? 1 : operand[6];
      if (s->size < 4 * n || !room(s) || !room(&t->astack) || a > UINT32_MAX - 8 - 4 * n) return false;
      const unsigned char* d = near_mem(t, a, 8 + 4 * n, cache);  // offset, dimensions, their sizes
      if (!d || read_i32(d + 4) != int32_t(n)) return false;
      unsigned char* top = s->data + s->size - 4;
      uint32_t r = uint32_t(read_i32(top));
      if (r >= uint32_t(read_i32(d + 8))) return false;
      for (uint32_t j = 1; j < n; j++) {
        const uint32_t dim = uint32_t(read_i32(d + 8 + 4 * j)), index = uint32_t(read_i32(top - 4 * j));
        if (index >= dim) return false;
        r = r * dim + index;
      }
      const int32_t offset = wrap_add(read_i32(d), wrap_mul(read_i32(operand + 8), int32_t(r)));
      top -= 4 * (n - 1);
      if (load) {
        if (uint64_t(uint32_t(offset)) + 4 > heap.bound) return false;
        write_i32(top, read_i32(heap.data + uint32_t(offset)));
      } else {
        write_i32(top, offset);
      }
      s->size -= 4 * (n - 1);
      return true;
    }
  }
}

// Whether the sequence of a kind begins with PUSHC a; LDC, itself a sequence of FUSED_PUSHC_LDC.
static bool begins_with_pushc_ldc(unsigned char kind) {
  switch (kind) {
    case FUSED_ASSIGN_ADD:
    case FUSED_ASSIGN_SUB:
    case FUSED_ASSIGN_MULT:
    case FUSED_PUSHC_LDC_2:
    case FUSED_VAR_TO_A:
    case FUSED_VAR_INDEX:
    case FUSED_VAR_INDEX_LOAD:
    case FUSED_VAR_INDEX_STORE:
    case FUSED_VARS_INDEX:
    case FUSED_VARS_INDEX_LOAD:
      return true;
    default:
      return kind >= FUSED_CONST_FIRST && kind < FUSED_PUSHC_OP_FIRST;
  }
}

// How many of the n threads, from the first, did the fused sequence; the next one could not.
template <unsigned char Kind>
static int32_t fused_pass(const virtual_machine_t* vm, thread_t* const* active, int32_t n, const unsigned char* operand,
                          bool erew) {
  // The sequence's operands and the heap are copied into locals, which nothing the threads
  // write can reach: the compiler then reads them once, not once per thread.
  if constexpr (Kind == FUSED_NONE) {
    return 0;
  } else {
    constexpr size_t operand_bytes = size_t(fused_shape_of(Kind).bytes) - 1;
    unsigned char operands[operand_bytes];
    std::memcpy(operands, operand, operand_bytes);
    const heap_view heap{vm->heap.data, heap_bound(vm)};
    int32_t done = 0;
    ancestor_cache cache[2];
    while (done < n && fused_thread<Kind, true>(heap, active[done], operands, erew, cache)) done++;
    return done;
  }
}

// fused_pass of every kind, by kind.
using fused_pass_fn = int32_t (*)(const virtual_machine_t*, thread_t* const*, int32_t, const unsigned char*, bool);
template <size_t... K>
constexpr std::array<fused_pass_fn, sizeof...(K)> fused_pass_table(std::index_sequence<K...>) {
  return {&fused_pass<static_cast<unsigned char>(K)>...};
}
constexpr auto fused_passes = fused_pass_table(std::make_index_sequence<FUSED_KINDS>());

// The fused sequence at pc (whose first instruction the prologue has begun): one pass over the
// active threads, then the rest of them an instruction at a time from the first that could not.
// Returns as the general step does, or FUSED_UNTRIED when the budget may stop the run inside
// the sequence or the machine has big stacks; the sequence then runs as single steps.
constexpr int FUSED_UNTRIED = 1;
static int fused_step(virtual_machine_t* vm, unsigned char kind, int32_t pc) {
  const bool erew = vm->mode == MODE_EREW;
  if (kind >= FUSED_KINDS) [[unlikely]]
    return FUSED_UNTRIED;
  if (erew && kind == FUSED_INDEX_LOAD) kind = FUSED_INDEX;  // EREW checks heap reads
  if (erew && kind == FUSED_INDEXES_LOAD) kind = FUSED_INDEXES;
  if (erew && kind == FUSED_INDEXES_FROM_A_LOAD) kind = FUSED_INDEXES_FROM_A;
  if (erew && kind == FUSED_VAR_INDEX_LOAD) kind = FUSED_VAR_INDEX;
  if (erew && kind == FUSED_VAR_INDEX_STORE) kind = FUSED_VAR_INDEX;  // (runs its first 11)
  if (erew && kind == FUSED_VARS_INDEX_LOAD) kind = FUSED_VARS_INDEX;
  fused_shape shape = fused_shapes[kind];
  const unsigned char* operand = vm->code + pc + 1;
  if (kind == FUSED_INDEXES_FROM_A || kind == FUSED_INDEXES_FROM_A_LOAD) {
    const int32_t pairs = a2s_pairs(vm->code, vm->code_size, pc);
    shape.instructions += 2 * pairs;
    shape.bytes += 2 * pairs;
    operand += 2 * pairs;
  }
  const int64_t n = vm->a_thr;
  const budget_check_t budget = budget_check(vm);
  if (vm->T + shape.instructions > budget.max_t || vm->W + shape.instructions * n > budget.max_w || vm->big_stacks)
    return FUSED_UNTRIED;
  thread_t* const* active = vm->active;
  const int32_t done = fused_passes[kind](vm, active, int32_t(n), operand, erew);
  if (done == n) [[likely]] {
#ifdef KX_PASS_COUNTERS
    vm->passes[kind]++;
#endif
    vm->W += shape.instructions * n;
    vm->T += shape.instructions;
    vm->pc = pc + shape.bytes;
    return EXEC_CONTINUE;
  }
  // Where not even the first thread could do a sequence that begins with a shorter one (a
  // stack short of room for its second cell, most often), the shorter one is tried instead.
  if (done == 0 && begins_with_pushc_ldc(kind)) return fused_step(vm, FUSED_PUSHC_LDC, pc);
  // The others, an instruction at a time over threads done ... n - 1.
  vm->active += done;
  vm->a_thr -= done;
  int r = EXEC_CONTINUE;
  for (int32_t k = 0; k < shape.instructions; k++) {
    if (k > 0) {
      if (budget_passed(vm, budget)) break;  // the run loop stops the run after this step
      vm->instr_pc = pc;
      if (vm->frame->fbase == 0) vm->main_pc = pc;
      vm->pc = pc + 1;
    }
    const int op = vm->code[pc];
    vm->W += n;
    vm->T += 1;
    r = per_thread_op(vm, op);
    if (r) break;
    pc = vm->pc + instr_width(op);
    vm->pc = pc;
  }
  vm->active -= done;
  vm->a_thr += done;
  return r;
}

static void clear_hits(virtual_machine_t* vm) {
  for (int32_t i = 0; i < vm->n_thr; i++) vm->threads[i]->hit = 0;
  vm->hits_pending = 0;
}

// Reports a group without active threads that ran past the limit of its steps.
[[gnu::noinline, gnu::cold]] static int idle_stop(virtual_machine_t* vm) {
  vm->instr_pc = vm->pc;
  if (vm->frame->fbase == 0) vm->main_pc = vm->pc;
  vm_error(vm, "code the machine cannot run: a group without active threads runs on without end (%d).", vm->pc);
  return EXEC_BAD_CODE;
}

// A step begun by a group without active threads: counted, and refused past the limit
// (exec_internal.h, idle_step_limit) after reporting damaged code.
static inline int idle_step(virtual_machine_t* vm) {
  if (vm->T != vm->idle_from_t) {
    vm->idle_from_t = vm->T;
    vm->idle_steps = 0;
  }
  if (++vm->idle_steps > idle_step_limit(vm)) [[unlikely]]
    return idle_stop(vm);
  return EXEC_CONTINUE;
}

// One instruction. With Skip, a group without active threads first goes straight to where it
// resumes (its instructions in between have no effect to be seen, and cost nothing).
template <bool Skip>
static inline int execute_one(virtual_machine_t* vm, int breakpoints) {
  if (vm->a_thr == 0) [[unlikely]] {
    if (int r = idle_step(vm)) return r;
    if (Skip && vm->virtual_grps == 0) vm->pc = resume_without_threads(vm, vm->pc);
  }
  const int32_t pc = vm->pc;
  vm->instr_pc = pc;
  if (vm->frame->fbase == 0) vm->main_pc = pc;
  vm->state = VM_RUNNING;
  if (vm->hits_pending) clear_hits(vm);

  if (uint32_t(pc) >= uint32_t(vm->code_size)) [[unlikely]] {
    vm_error(vm, "program counter outside the code (%d).", pc);
    return EXEC_BAD_CODE;
  }
  const int op = vm->code[pc];
  if (op == ENDVM) {
    vm->state = VM_FINISHED;
    return EXEC_END;
  }
  if (pc + 1 + instr_width(op) > vm->code_size) [[unlikely]] {
    vm_error(vm, "instruction cut off by the end of the code (%d).", pc);
    return EXEC_BAD_CODE;
  }
  vm->pc = pc + 1;
  if (op < N_OPCODES && instr_kind[op] == KIND_C) return control_instruction(vm, op, breakpoints);
  if (op == SORT && vm->a_thr > 0) {
    if (int r = sort_cost(vm)) return r;
  }
  if (Skip && vm->a_thr > 1 && vm->fused_ops)
    if (const unsigned char kind = vm->fused_ops[pc]) {
      const int r = fused_step(vm, kind, pc);
      if (r != FUSED_UNTRIED) return r;
    }
  return per_thread_step(vm, op);
}

// ---- one active thread ----

// Adds the work and time of n steps of one thread. Out of line: inlined, the compiler packs
// W and T into one vector register and rebuilds it on every turn of the loop.
[[gnu::noinline]] static void add_one_thread_steps(virtual_machine_t* vm, int64_t n) {
  vm->W += n;
  vm->T += n;
}

// Outcome of run_one_thread: the general step goes on, or the run stops with a result.
struct one_thread_stop {
  bool stop;
  int result;
};

// Adds the work and time of the one thread's plain steps that came before, then runs control
// instructions from pc, as the general step would, for as long as the current group has no
// active thread and its instructions are skipped to the JOIN or RETURN that ends it. Each
// one is a step of its own: its position is set as the general step's prologue sets it, and
// the budget is tested after it. Stops with the result when an instruction fails or the
// budget is passed; otherwise leaves the machine at the next instruction, and true when the
// current group then has one active thread.
static bool control_steps(virtual_machine_t* vm, int64_t plain_steps, int32_t pc,
                          const budget_check_t& budget, one_thread_stop* stop) {
  vm->W += plain_steps;
  vm->T += plain_steps;
  for (;;) {
    vm->instr_pc = pc;
    if (vm->frame->fbase == 0) vm->main_pc = pc;
    vm->pc = pc + 1;
    if (int r = control_instruction(vm, vm->code[pc], 0)) {
      *stop = {true, r};
      return false;
    }
    if (budget_passed(vm, budget)) [[unlikely]] {
      *stop = {true, budget_stop(vm)};
      return false;
    }
    if (vm->a_thr == 1) return true;
    if (vm->a_thr != 0 || vm->virtual_grps != 0) return false;
    pc = vm->pc = resume_without_threads(vm, vm->pc);
    if (pc < 0 || int64_t(pc) + 5 > vm->code_size) return false;  // near the end: the general step checks
    const int op = vm->code[pc];
    if (op != JOIN && op != JOIN_JMP && op != RETURN) return false;
  }
}

// Handlers of the one-thread loop. The loop reads, for every code address, the handler of
// the instruction there (one_thread_ops): ONE_LEAVE for instructions the general step runs
// and for every address from which an instruction with a 4-byte operand would not fit in the
// code, so that the loop never tests the address itself.
enum : unsigned char {
  ONE_LEAVE, ONE_PUSHC, ONE_PUSHB, ONE_FBASE, ONE_LDC, ONE_LDB, ONE_STC, ONE_STB, ONE_LDCH,
  ONE_LDBH, ONE_STCH, ONE_STBH, ONE_IDX, ONE_SIZE, ONE_SWS, ONE_POP, ONE_S2A, ONE_A2S,
  ONE_POPA, ONE_NOT, ONE_DIV, ONE_MOD, ONE_ADD, ONE_SUB, ONE_MULT, ONE_OR, ONE_AND,
  ONE_BIT_OR, ONE_BIT_AND, ONE_BIT_XOR, ONE_EQ, ONE_GT, ONE_GEQ, ONE_LT, ONE_LEQ, ONE_JMP,
  ONE_SPLIT, ONE_JOIN, ONE_JOIN_JMP, ONE_CONTROL,
  // Pairs and triples that compiled code is full of, run as one (each still a step of its
  // own: the budget must allow all of them, and where any would leave, the first runs alone).
  ONE_PUSHC_LDC,    // PUSHC a; LDC (or LDD): push own cell a
  ONE_PUSHC_STC,    // PUSHC a; STC: own cell a := pop
  ONE_A2S_POPA,     // A2S; POPA: move the top of A onto S
  ONE_LDD_ADD_LDCH, // LDD; ADD_INT; LDCH: push H[descriptor's offset + offset]
  ONE_INDEX,        // an array element's offset, or with its value: as a group's fused sequences
  ONE_INDEX_LOAD,
  ONE_INDEXES,
  ONE_INDEXES_LOAD,
  // A compound assignment to an own variable, x op= v with v on the stack:
  // PUSHC a; S2A; LDC; op; A2S; POPA; STC, for op ADD_INT, SUB_INT and MULT_INT.
  ONE_UPDATE_ADD,
  ONE_UPDATE_SUB,
  ONE_UPDATE_MULT,
  // The same as y = x op v: PUSHC a; LDC; op; PUSHC b; STC.
  ONE_ASSIGN_ADD,
  ONE_ASSIGN_SUB,
  ONE_ASSIGN_MULT,
  ONE_PUSHC_LDC_2,  // PUSHC a; LDC; PUSHC b; LDC: push own cells a and b
  ONE_HANDLERS
};

static unsigned char one_thread_handler(int op) {
  switch (op) {
    case PUSHC: return ONE_PUSHC;
    case PUSHB: return ONE_PUSHB;
    case FBASE: return ONE_FBASE;
    case LDC: case LDD: return ONE_LDC;
    case LDB: return ONE_LDB;
    case STC: return ONE_STC;
    case STB: return ONE_STB;
    case LDCH: return ONE_LDCH;
    case LDBH: return ONE_LDBH;
    case STCH: return ONE_STCH;
    case STBH: return ONE_STBH;
    case IDX: return ONE_IDX;
    case SIZE: return ONE_SIZE;
    case SWS: return ONE_SWS;
    case POP: return ONE_POP;
    case S2A: return ONE_S2A;
    case A2S: return ONE_A2S;
    case POPA: return ONE_POPA;
    case NOT: return ONE_NOT;
    case DIV_INT: return ONE_DIV;
    case MOD_INT: return ONE_MOD;
    case ADD_INT: return ONE_ADD;
    case SUB_INT: return ONE_SUB;
    case MULT_INT: return ONE_MULT;
    case OR: return ONE_OR;
    case AND: return ONE_AND;
    case BIT_OR: return ONE_BIT_OR;
    case BIT_AND: return ONE_BIT_AND;
    case BIT_XOR: return ONE_BIT_XOR;
    case EQ_INT: return ONE_EQ;
    case GT_INT: return ONE_GT;
    case GEQ_INT: return ONE_GEQ;
    case LT_INT: return ONE_LT;
    case LEQ_INT: return ONE_LEQ;
    case JMP: return ONE_JMP;
    case SPLIT: return ONE_SPLIT;
    case JOIN: return ONE_JOIN;
    case JOIN_JMP: return ONE_JOIN_JMP;
    // Control instructions run as whole steps of their own without the general step's
    // prologue. (FORK makes more threads and BREAK stops for the debugger: both leave.)
    case CALL: case RETURN: case SETR: case MEM_MARK: case MEM_FREE: return ONE_CONTROL;
    default: return ONE_LEAVE;
  }
}

// The handler for the instruction at pc, pc + 5 <= code_size: one of a pair or triple where
// the instructions that follow make one, all within the code.
static unsigned char one_thread_handler_at(const unsigned char* code, int32_t code_size, int32_t pc) {
  const int op = code[pc];
  auto next_is = [&](int32_t at, int want) { return at < code_size && code[at] == want; };
  switch (op) {
    case PUSHC: {
      const unsigned char kind = fused_at(code, code_size, pc);
      switch (kind) {
        case FUSED_INDEX: return ONE_INDEX;
        case FUSED_INDEX_LOAD: return ONE_INDEX_LOAD;
        case FUSED_INDEXES: return ONE_INDEXES;
        case FUSED_INDEXES_LOAD: return ONE_INDEXES_LOAD;
        case FUSED_UPDATE_ADD: return ONE_UPDATE_ADD;
        case FUSED_UPDATE_SUB: return ONE_UPDATE_SUB;
        case FUSED_UPDATE_MULT: return ONE_UPDATE_MULT;
        case FUSED_ASSIGN_ADD: return ONE_ASSIGN_ADD;
        case FUSED_ASSIGN_SUB: return ONE_ASSIGN_SUB;
        case FUSED_ASSIGN_MULT: return ONE_ASSIGN_MULT;
        case FUSED_PUSHC_LDC_2: return ONE_PUSHC_LDC_2;
        case FUSED_PUSHC_LDC:
        case FUSED_VAR_TO_A:  // (whose first two instructions are one)
        case FUSED_VAR_INDEX:
        case FUSED_VAR_INDEX_LOAD:
        case FUSED_VAR_INDEX_STORE:
          return ONE_PUSHC_LDC;
        case FUSED_VARS_INDEX:
        case FUSED_VARS_INDEX_LOAD:
          return ONE_PUSHC_LDC_2;
        case FUSED_PUSHC_STC: return ONE_PUSHC_STC;
        default:
          if (kind >= FUSED_VARS_FIRST && kind < FUSED_PUSHC_OP_FIRST) return ONE_PUSHC_LDC_2;
          if (kind >= FUSED_CONST_FIRST && kind < FUSED_VARS_FIRST) return ONE_PUSHC_LDC;
          break;
      }
      break;
    }
    case A2S:
      if (next_is(pc + 1, POPA)) return ONE_A2S_POPA;
      break;
    case LDD:
      if (next_is(pc + 1, ADD_INT) && next_is(pc + 2, LDCH)) return ONE_LDD_ADD_LDCH;
      break;
    default:
      break;
  }
  return one_thread_handler(op);
}

unsigned char* one_thread_ops_new(const unsigned char* code, int32_t code_size) {
  if (code_size < 0) return nullptr;
  auto* ops = static_cast<unsigned char*>(std::calloc(size_t(code_size) + 1, 1));
  if (!ops) return nullptr;
  for (int32_t pc = 0; pc + 5 <= code_size; pc++) ops[pc] = one_thread_handler_at(code, code_size, pc);
  return ops;
}

// Runs the one active thread of the current group through the instructions that need
// nothing of the general step (no check of the step's accesses can fail with one thread,
// and no breakpoint is pending): constants, arithmetic, own memory, the heap, jumps; SPLIT
// and JOIN where they only move the thread between groups (the groups it opens are counted,
// and made only when the loop hands over: see one_thread_groups); and, as
// whole steps of their own, the control instructions of ONE_CONTROL and the other SPLITs and
// JOINs, after which it goes on while the current group has one active thread. Stops, with
// nothing of it done, at the first instruction that is none of these or that would fail,
// take new storage or reach an ancestor's memory; the general step then runs that one, with
// its checks and messages. Instructions run here stay within the run budget: the work and
// time of the plain ones are added when the loop leaves or reaches a control instruction, as
// are pc, instr_pc and main_pc: nothing reads them before the next general step.
[[gnu::noinline]] static one_thread_stop run_one_thread(virtual_machine_t* vm, const budget_check_t& budget) {
  one_thread_stop stop{false, EXEC_CONTINUE};
  const unsigned char* const code = vm->code;
  const unsigned char* const ops = vm->one_thread_ops;
  if (!ops || vm->code_size < 5) return stop;
  // Jump targets above this take the general step, which checks them.
  const uint32_t last = uint32_t(vm->code_size - 5);
  static const void* const handlers[ONE_HANDLERS] = {
      &&leave, &&push_c, &&push_b, &&fbase, &&ldc, &&ldb, &&stc, &&stb, &&ldch,
      &&ldbh, &&stch, &&stbh, &&idx, &&size_of, &&sws, &&pop, &&s2a, &&a2s,
      &&popa, &&not_, &&div, &&mod, &&add, &&sub, &&mult, &&or_, &&and_,
      &&bit_or, &&bit_and, &&bit_xor, &&eq, &&gt, &&geq, &&lt, &&leq, &&jmp,
      &&split, &&join, &&join_jmp, &&control,
      &&push_c_ldc, &&push_c_stc, &&a2s_popa, &&ldd_add_ldch, &&index, &&index_load, &&indexes, &&indexes_load,
      &&update_add, &&update_sub, &&update_mult, &&assign_add, &&assign_sub, &&assign_mult,
      &&push_c_ldc_2};
  thread_t* t = vm->active[0];
  one_thread_groups groups;  // open groups that hold t alone, not yet made
  groups.count = 0;
  stack_t* as = &t->astack;
  // The operand stack is kept in locals while the loop runs: its storage does not move (an
  // instruction that would grow it leaves), and its size is stored back whenever the loop
  // hands over.
  stack_t* s = &t->stack;
  unsigned char* base = s->data;
  uint32_t size = s->size;
  uint32_t push_below = push_limit(s);
  // The address as an unsigned value: the tables are indexed by it without widening.
  uint32_t pc = uint32_t(vm->pc);
  // Steps the budget allows, and those of them still to run.
  int64_t max_steps = budget_room(vm, budget);
  int64_t left = max_steps;
  if (left <= 0 || pc > uint32_t(vm->code_size)) goto leave;
  goto *handlers[ops[pc]];

// One step is done: on to the instruction width bytes further, while the budget allows.
#define KX_NEXT(width)            \
  do {                            \
    pc += (width);                \
    if (--left == 0) goto leave;  \
    goto *handlers[ops[pc]];      \
  } while (0)
#define KX_TOP (base + size - 4)  // the top cell, where size >= 4 is checked
#define KX_BINARY_INT(LABEL, EXPR)                                  \
  LABEL : {                                                         \
    if (size < 8) goto leave;                                       \
    const int32_t a = read_i32(KX_TOP), b = read_i32(KX_TOP - 4);   \
    write_i32(KX_TOP - 4, (EXPR));                                  \
    size -= 4;                                                      \
    KX_NEXT(1);                                                     \
  }

push_c:
  if (size >= push_below) goto leave;
  write_i32(base + size, read_i32(code + pc + 1));
  size += 4;
  KX_NEXT(5);
push_b:
  if (size >= push_below) goto leave;
  write_i32(base + size, int32_t(code[pc + 1]));
  size += 4;
  KX_NEXT(2);
fbase:
  if (size < 4) goto leave;
  write_i32(KX_TOP, wrap_add(read_i32(KX_TOP), vm->frame->fbase));
  KX_NEXT(1);
ldc: {  // LDC and LDD
  if (size < 4) goto leave;
  const unsigned char* p = own_bytes(t, uint32_t(read_i32(KX_TOP)), 4);
  if (!p) goto leave;
  write_i32(KX_TOP, read_i32(p));
  KX_NEXT(1);
}
ldb: {
  if (size < 4) goto leave;
  const unsigned char* p = own_bytes(t, uint32_t(read_i32(KX_TOP)), 1);
  if (!p) goto leave;
  write_i32(KX_TOP, int32_t(*p));
  KX_NEXT(1);
}
stc: {
  if (size < 8) goto leave;
  unsigned char* p = own_bytes(t, uint32_t(read_i32(KX_TOP)), 4);
  if (!p) goto leave;
  write_i32(p, read_i32(KX_TOP - 4));
  size -= 8;
  KX_NEXT(1);
}
stb: {
  if (size < 8) goto leave;
  unsigned char* p = own_bytes(t, uint32_t(read_i32(KX_TOP)), 1);
  if (!p) goto leave;
  *p = uint8_t(read_i32(KX_TOP - 4));
  size -= 8;
  KX_NEXT(1);
}
ldch: {
  if (size < 4) goto leave;
  const uint32_t a = uint32_t(read_i32(KX_TOP));
  if (uint64_t(a) + 4 > heap_bound(vm)) goto leave;
  write_i32(KX_TOP, read_i32(vm->heap.data + a));
  KX_NEXT(1);
}
ldbh: {
  if (size < 4) goto leave;
  const uint32_t a = uint32_t(read_i32(KX_TOP));
  if (uint64_t(a) + 1 > heap_bound(vm)) goto leave;
  write_i32(KX_TOP, int32_t(vm->heap.data[a]));
  KX_NEXT(1);
}
stch: {
  if (size < 8) goto leave;
  const uint32_t a = uint32_t(read_i32(KX_TOP));
  if (uint64_t(a) + 4 > heap_bound(vm)) goto leave;
  write_i32(vm->heap.data + a, read_i32(KX_TOP - 4));
  size -= 8;
  KX_NEXT(1);
}
stbh: {
  if (size < 8) goto leave;
  const uint32_t a = uint32_t(read_i32(KX_TOP));
  if (uint64_t(a) + 1 > heap_bound(vm)) goto leave;
  vm->heap.data[a] = uint8_t(read_i32(KX_TOP - 4));
  size -= 8;
  KX_NEXT(1);
}
idx: {  // one dimension; the others take the general step
  if (code[pc + 1] != 1 || size < 8) goto leave;
  const unsigned char* d = own_bytes_held(t, uint32_t(read_i32(KX_TOP)) + 4, 8);  // dimensions, size
  if (!d || read_i32(d) != 1) goto leave;
  const int32_t dim = read_i32(d + 4), index = read_i32(KX_TOP - 4);
  if (uint32_t(index) >= uint32_t(dim)) goto leave;
  vm->dims[0] = dim;
  vm->idx[0] = index;
  size -= 4;  // the descriptor goes, the index stays as the element number
  KX_NEXT(2);
}
size_of: {  // descriptor cells that its memory holds; others take the general step
  if (size < 8) goto leave;
  const uint32_t a = uint32_t(read_i32(KX_TOP)), dimension = uint32_t(read_i32(KX_TOP - 4));
  const unsigned char* k = own_bytes_held(t, a + 4, 4);
  if (!k || dimension >= uint32_t(read_i32(k))) goto leave;
  const unsigned char* d = own_bytes_held(t, a + 8 + 4 * dimension, 4);
  if (!d) goto leave;
  write_i32(KX_TOP - 4, read_i32(d));
  size -= 4;
  KX_NEXT(1);
}
sws: {
  if (size < 8) goto leave;
  const int32_t below = read_i32(KX_TOP - 4);
  write_i32(KX_TOP - 4, read_i32(KX_TOP));
  write_i32(KX_TOP, below);
  KX_NEXT(1);
}
pop:
  if (size < 4) goto leave;
  size -= 4;
  KX_NEXT(1);
s2a:
  if (size < 4 || !room_for_cell(as)) goto leave;
  write_i32(as->data + as->size, read_i32(KX_TOP));
  as->size += 4;
  KX_NEXT(1);
a2s:
  if (as->size < 4 || size >= push_below) goto leave;
  write_i32(base + size, top_cell(as));
  size += 4;
  KX_NEXT(1);
popa:
  if (as->size < 4) goto leave;
  as->size -= 4;
  KX_NEXT(1);
not_:
  if (size < 4) goto leave;
  write_i32(KX_TOP, int32_t(read_i32(KX_TOP) == 0));
  KX_NEXT(1);
div:
mod: {
  if (size < 8) goto leave;
  const int32_t a = read_i32(KX_TOP), b = read_i32(KX_TOP - 4);
  if (b == 0 || b == -1) goto leave;  // the error, and the wrap of -1, take the general step
  write_i32(KX_TOP - 4, code[pc] == DIV_INT ? a / b : a % b);
  size -= 4;
  KX_NEXT(1);
}
  KX_BINARY_INT(add, wrap_add(a, b))
  KX_BINARY_INT(sub, wrap_sub(a, b))
  KX_BINARY_INT(mult, wrap_mul(a, b))
  KX_BINARY_INT(or_, int32_t(a != 0 || b != 0))
  KX_BINARY_INT(and_, int32_t(a != 0 && b != 0))
  KX_BINARY_INT(bit_or, a | b)
  KX_BINARY_INT(bit_and, a & b)
  KX_BINARY_INT(bit_xor, a ^ b)
  KX_BINARY_INT(eq, int32_t(a == b))
  KX_BINARY_INT(gt, int32_t(a > b))
  KX_BINARY_INT(geq, int32_t(a >= b))
  KX_BINARY_INT(lt, int32_t(a < b))
  KX_BINARY_INT(leq, int32_t(a <= b))
jmp: {
  const uint32_t target = uint32_t(jump_target(int32_t(pc + 1), read_i32(code + pc + 1)));
  if (target > last) {  // the general step checks the target
    pc = target;
    --left;
    goto leave;
  }
  KX_NEXT(target - pc);
}
split: {
  if (size < 4) goto control;
  int32_t next;
  if (left < 2) goto control;  // (a SPLIT may take two steps)
  const int steps = split_one_thread(vm, t, &groups, read_i32(KX_TOP) != 0, int32_t(pc), &next);
  if (steps == 0) goto control;
  left -= steps - 1;
  size -= 4;
  KX_NEXT(uint32_t(next) - pc);
}
join:
  if (groups.count > 0) {  // one the loop opened
    if (groups.count >= 2 && groups.empty[groups.count - 2]) {
      // The else branch ends; the empty group below resumes at its JOIN, which ends it at
      // no cost.
      const int32_t join_pc = join_where_resumes(vm, int32_t(pc + 1));
      if (join_pc < 0) goto control;
      groups.count -= 2;
      KX_NEXT(uint32_t(join_pc) + 1 - pc);
    }
    groups.count--;
    KX_NEXT(1);
  }
  if (!join_one_thread(vm, t)) goto control;
  if (vm->a_thr != 1 || vm->active[0] != t) {
    pc += 1;
    --left;
    goto leave;
  }
  KX_NEXT(1);
join_jmp: {
  const uint32_t target = uint32_t(jump_target(int32_t(pc + 1), read_i32(code + pc + 1)));
  bool alone = true;  // the thread is still the one active thread of the current group
  if (groups.count > 0) {
    if (groups.count >= 2 && groups.empty[groups.count - 2]) goto control;
    groups.count--;
  } else {
    if (!join_one_thread(vm, t)) goto control;
    alone = vm->a_thr == 1 && vm->active[0] == t;
  }
  if (!alone || target > last) {  // the general step goes on (and checks the target)
    pc = target;
    --left;
    goto leave;
  }
  KX_NEXT(target - pc);
}
push_c_ldc: {
  if (left < 2 || size >= push_below) goto push_c;
  const unsigned char* p = own_bytes(t, uint32_t(read_i32(code + pc + 1)), 4);
  if (!p) goto push_c;
  write_i32(base + size, read_i32(p));
  size += 4;
  --left;
  KX_NEXT(6);
}
push_c_ldc_2: {
  if (left < 4 || push_below < 8 || size >= push_below - 4) goto push_c_ldc;
  const unsigned char* x = own_bytes(t, uint32_t(read_i32(code + pc + 1)), 4);
  const unsigned char* y = own_bytes(t, uint32_t(read_i32(code + pc + 7)), 4);
  if (!x || !y) goto push_c_ldc;
  write_i32(base + size, read_i32(x));
  write_i32(base + size + 4, read_i32(y));
  size += 8;
  left -= 3;
  KX_NEXT(12);
}
push_c_stc: {
  if (left < 2 || size < 4 || size >= push_below) goto push_c;
  unsigned char* p = own_bytes(t, uint32_t(read_i32(code + pc + 1)), 4);
  if (!p) goto push_c;
  write_i32(p, read_i32(KX_TOP));
  size -= 4;
  --left;
  KX_NEXT(6);
}
a2s_popa:
  if (left < 2 || as->size < 4 || size >= push_below) goto a2s;
  as->size -= 4;
  write_i32(base + size, read_i32(as->data + as->size));
  size += 4;
  --left;
  KX_NEXT(2);
ldd_add_ldch: {  // S: ..., offset, descriptor
  if (left < 3 || size < 8) goto ldc;
  const unsigned char* d = own_bytes(t, uint32_t(read_i32(KX_TOP)), 4);
  if (!d) goto ldc;
  const uint32_t a = uint32_t(wrap_add(read_i32(KX_TOP - 4), read_i32(d)));
  if (uint64_t(a) + 4 > heap_bound(vm)) goto ldc;
  write_i32(KX_TOP - 4, read_i32(vm->heap.data + a));
  size -= 4;
  left -= 2;
  KX_NEXT(3);
}
// An array element's offset (9 instructions), or its value (10), as a group's thread does them.
#define KX_INDEX(LABEL, KIND, STEPS)                                                       \
  LABEL : {                                                                                \
    if (left < (STEPS)) goto push_c;                                                       \
    s->size = size;                                                                        \
    if (!fused_thread<KIND, false>({vm->heap.data, heap_bound(vm)}, t, code + pc + 1, false, nullptr)) goto push_c; \
    size = s->size;                                                                        \
    left -= (STEPS) - 1;                                                                   \
    KX_NEXT(fused_shapes[KIND].bytes);                                                     \
  }
  KX_INDEX(index, FUSED_INDEX, 9)
  KX_INDEX(index_load, FUSED_INDEX_LOAD, 10)
  KX_INDEX(indexes, FUSED_INDEXES, 9)
  KX_INDEX(indexes_load, FUSED_INDEXES_LOAD, 10)
#undef KX_INDEX
// x op= v of an own variable: the seven instructions leave both stacks as they found them
// but for v, popped (what they write above the tops is never read).
#define KX_UPDATE(LABEL, EXPR)                                                           \
  LABEL : {                                                                              \
    if (left < 7 || size < 4 || size >= push_below || !room_for_cell(as)) goto push_c;   \
    unsigned char* p = own_bytes(t, uint32_t(read_i32(code + pc + 1)), 4);               \
    if (!p) goto push_c;                                                                 \
    const int32_t a = read_i32(p), b = read_i32(KX_TOP);                                 \
    write_i32(p, (EXPR));                                                                \
    size -= 4;                                                                           \
    left -= 6;                                                                           \
    KX_NEXT(11);                                                                         \
  }
  KX_UPDATE(update_add, wrap_add(a, b))
  KX_UPDATE(update_sub, wrap_sub(a, b))
  KX_UPDATE(update_mult, wrap_mul(a, b))
// y = x op v of own variables: the five instructions pop v.
#define KX_ASSIGN(LABEL, EXPR)                                                        \
  LABEL : {                                                                           \
    if (left < 5 || size < 4 || size >= push_below) goto push_c_ldc;                   \
    const unsigned char* x = own_bytes(t, uint32_t(read_i32(code + pc + 1)), 4);      \
    unsigned char* y = own_bytes(t, uint32_t(read_i32(code + pc + 8)), 4);            \
    if (!x || !y) goto push_c_ldc;                                                    \
    const int32_t a = read_i32(x), b = read_i32(KX_TOP);                              \
    write_i32(y, (EXPR));                                                             \
    size -= 4;                                                                        \
    left -= 4;                                                                        \
    KX_NEXT(13);                                                                      \
  }
  KX_ASSIGN(assign_add, wrap_add(a, b))
  KX_ASSIGN(assign_sub, wrap_sub(a, b))
  KX_ASSIGN(assign_mult, wrap_mul(a, b))
#undef KX_ASSIGN
#undef KX_UPDATE
control:
  // The plain instructions so far are done; this one is a step of its own.
  s->size = size;
  make_one_thread_groups(vm, t, &groups);
  if (!control_steps(vm, max_steps - left, int32_t(pc), budget, &stop)) return stop;
  t = vm->active[0];
  as = &t->astack;
  s = &t->stack;
  base = s->data;
  size = s->size;
  push_below = push_limit(s);
  pc = vm->pc;
  max_steps = left = budget_room(vm, budget);
  if (left <= 0 || pc > uint32_t(vm->code_size)) goto leave;
  goto *handlers[ops[pc]];
#undef KX_BINARY_INT
#undef KX_TOP
#undef KX_NEXT

leave:
  s->size = size;
  make_one_thread_groups(vm, t, &groups);
  vm->pc = int32_t(pc);
  add_one_thread_steps(vm, max_steps - left);
  return stop;
}

// A run stopped by the memory limit inside an instruction ends with EXEC_LIMIT, whatever
// result the instruction's own failure path gave.
static inline int stop_result(const virtual_machine_t* vm, int r) {
  return r < EXEC_END && fault_is_limit(vm->fault.kind) ? EXEC_LIMIT : r;
}

int instruction(virtual_machine_t* vm, int breakpoints) { return stop_result(vm, execute_one<false>(vm, breakpoints)); }

int instruction_sequence(virtual_machine_t* vm) {
  if ((vm->a_thr == 0 && vm->virtual_grps == 0) || vm->general_step_only) return instruction(vm, 0);
  return stop_result(vm, execute_one<true>(vm, 0));
}

int execute(virtual_machine_t* vm, int step_limit, int trace, int breakpoints) {
  // The run budget is tested once per step, after it; storage that grows within a step is
  // tested where it grows. The common case: no instruction count and no trace.
  storage_use_budget(vm);
  const budget_check_t budget = budget_check(vm);
  if (step_limit <= 0 && !trace && !vm->general_step_only) {
    for (;;) {
      if (vm->a_thr == 1 && !vm->hits_pending) {
        const one_thread_stop stop = run_one_thread(vm, budget);
        if (stop.stop) return stop_result(vm, stop.result);
      }
      if (int r = execute_one<true>(vm, breakpoints)) return stop_result(vm, r);
      if (budget_passed(vm, budget)) [[unlikely]]
        return budget_stop(vm);
    }
  }
  for (;;) {
    if (step_limit > 0 && --step_limit == 0) return EXEC_CONTINUE;
    if (trace) trace_instruction(vm);
    int r = execute_one<false>(vm, breakpoints);
    if (r != 0) return stop_result(vm, r);
    if (trace) trace_state(vm);
    if (budget_passed(vm, budget)) [[unlikely]]
      return budget_stop(vm);
  }
}

}  // namespace kx
