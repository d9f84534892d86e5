// The memory-access checks of one parallel step. Every access that the threads of a step make
// to a shared location is entered in a table keyed by the location; a second access to the
// same location in the same step is judged by the machine's mode.
//
// The table is an open-addressing array whose slots carry the number of the step that wrote
// them: a slot from an older step counts as empty, so a new step starts by bumping that
// number instead of clearing or reallocating anything.
#include <cstdio>
#include <vector>

#include "common/binary.h"
#include "common/errors.h"
#include "vm/exec.h"
#include "vm/diagnose.h"
#include "vm/exec_internal.h"

namespace kx {

namespace {

// Whether an entry stands for a read or a write needs no field: reads are recorded only in
// EREW, where any second access is refused, and they carry the value 0.
struct mem_slot_t {
  uint64_t key;
  uint32_t step;  // the step that filled the slot; another step's slot is empty
  int32_t value;  // 0 for a read, the stored value for a write
  const thread_t* who;  // the thread that made the access, for the error's context
};

}  // namespace

struct mem_table_t {
  std::vector<mem_slot_t> slots;  // power-of-two size
  uint32_t mask = 0;
  uint32_t count = 0;  // entries of the current step
  uint32_t step = 1;
};

static uint32_t home(const mem_table_t* t, uint64_t key) {
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32) & t->mask;
}

static void resize(mem_table_t* t, size_t n) {
  std::vector<mem_slot_t> old;
  old.swap(t->slots);
  t->slots.assign(n, mem_slot_t{0, 0, 0, nullptr});
  t->mask = uint32_t(n - 1);
  for (const mem_slot_t& s : old) {
    if (s.step != t->step) continue;
    uint32_t i = home(t, s.key);
    while (t->slots[i].step == t->step) i = (i + 1) & t->mask;
    t->slots[i] = s;
  }
}

mem_table_t* mem_table_t_new() {
  auto* t = new mem_table_t;
  resize(t, 64);
  return t;
}

void mem_table_t_delete(mem_table_t* t) { delete t; }

void mem_table_begin_step(mem_table_t* t) {
  t->count = 0;
  if (++t->step == 0) {
    // The step number wrapped: slots stamped long ago would look current again.
    for (mem_slot_t& s : t->slots) s.step = 0;
    t->step = 1;
  }
}

// The slot holding the key in this step, or the empty slot where it would go.
static mem_slot_t* find(mem_table_t* t, uint64_t key) {
  uint32_t i = home(t, key);
  for (;;) {
    mem_slot_t* s = &t->slots[i];
    if (s->step != t->step || s->key == key) return s;
    i = (i + 1) & t->mask;
  }
}

static void insert(mem_table_t* t, mem_slot_t* slot, uint64_t key, int32_t value, const thread_t* who) {
  *slot = mem_slot_t{key, t->step, value, who};
  // Filled up to three quarters: a step of millions of accesses keeps half the slots of a
  // table filled to one half, while probes stay short.
  if (uint64_t(++t->count) * 4 > uint64_t(t->slots.size()) * 3) resize(t, t->slots.size() * 2);
}

int check_read_mem(virtual_machine_t* vm, mem_table_t* t, uint64_t location, const thread_t* who) {
  mem_slot_t* s = find(t, location);
  if (s->step == t->step) {
    vm_error(vm, "read memory access violation");
    note_conflict(vm, FAULT_READ_CONFLICT, location, s->who, who, s->value, 0);
    return 0;
  }
  insert(t, s, location, 0, who);
  return 1;
}

int check_write_mem(virtual_machine_t* vm, mem_table_t* t, uint64_t location, int32_t value, const thread_t* who,
                    int width) {
  mem_slot_t* s = find(t, location);
  if (s->step != t->step) {
    insert(t, s, location, value, who);
    return 1;
  }
  if (vm->mode == MODE_CCRCW && (width == 1 ? uint8_t(s->value) == uint8_t(value) : s->value == value)) return 1;
  std::printf("%x %d %d\n", unsigned(vm->mode), s->value, value);
  vm_error(vm, "write memory access violation (%d).", vm->instr_pc);
  note_conflict(vm, FAULT_WRITE_CONFLICT, location, s->who, who, s->value, value);
  return 0;
}

}  // namespace kx
