// The memory-access checks of one parallel step (see memcheck.h for the heap's stamps).
//
// The table of other locations is an open-addressing array whose slots carry the number of
// the step that wrote them: a slot from an older step counts as empty, so a new step starts
// by bumping that number instead of clearing or reallocating anything.
#include "vm/memcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/binary.h"
#include "common/errors.h"
#include "common/oom.h"
#include "vm/diagnose.h"
#include "vm/exec_internal.h"
#include "vm/limits.h"

namespace kx {

using memcheck_detail::slot_t;

// ---- the table of other locations ----

static uint32_t home(const mem_table_t* t, uint64_t key) {
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32) & t->mask;
}

// The table starts with 64 slots, part of the machine's fixed cost (as its record is);
// the storage account counts what it grows beyond them.
constexpr size_t FIRST_SLOTS = 64;
static int64_t slots_bytes(size_t n) {
  return n <= FIRST_SLOTS ? 0 : host_bytes(uint64_t(n) * sizeof(slot_t)) - host_bytes(FIRST_SLOTS * sizeof(slot_t));
}

static void resize(mem_table_t* t, size_t n) {
  std::vector<slot_t> old;
  old.swap(t->slots);
  t->slots.assign(n, slot_t{0, 0, 0, nullptr});
  storage_add(slots_bytes(n) - slots_bytes(old.size()));
  t->mask = uint32_t(n - 1);
  for (const slot_t& s : old) {
    if (s.step != t->step) continue;
    uint32_t i = home(t, s.key);
    while (t->slots[i].step == t->step) i = (i + 1) & t->mask;
    t->slots[i] = s;
  }
}

mem_table_t* mem_table_t_new() {
  auto* t = new mem_table_t;
  resize(t, FIRST_SLOTS);
  return t;
}

void mem_table_t_delete(mem_table_t* t) {
  if (!t) return;
  storage_add(-int64_t(mem_table_bytes(t)));
  std::free(t->stamps);
  std::free(t->values);
  delete t;
}

uint64_t mem_table_bytes(const mem_table_t* t) {
  uint64_t bytes = uint64_t(slots_bytes(t->slots.size()));
  if (t->stamps) bytes += uint64_t(host_bytes(uint64_t(t->stamp_len) * 4));
  if (t->values) bytes += uint64_t(host_bytes(uint64_t(t->values_len) * 4));
  return bytes;
}

// The slot holding the key in this step, or the empty slot where it would go.
static slot_t* find(mem_table_t* t, uint64_t key) {
  uint32_t i = home(t, key);
  for (;;) {
    slot_t* s = &t->slots[i];
    if (s->step != t->step || s->key == key) return s;
    i = (i + 1) & t->mask;
  }
}

static void insert(mem_table_t* t, slot_t* slot, uint64_t key, int32_t value, const thread_t* who) {
  *slot = slot_t{key, t->step, value, who};
  // Filled up to three quarters: a step of millions of accesses keeps half the slots of a
  // table filled to one half, while probes stay short.
  if (uint64_t(++t->count) * 4 > uint64_t(t->slots.size()) * 3) resize(t, t->slots.size() * 2);
}

// ---- steps ----

// Replaces the array of 4-byte cells *cells (of *len cells) by a zeroed one of want cells,
// after checking the memory limit. Its old contents are of no use to the step that asks.
static int grow_cells(virtual_machine_t* vm, void** cells, uint32_t* len, uint64_t want) {
  const int64_t old_bytes = *cells ? host_bytes(uint64_t(*len) * 4) : 0;
  const int64_t new_bytes = host_bytes(want * 4);
  const uint64_t more = uint64_t(new_bytes - old_bytes);  // want is above *len
  if (storage_would_pass(more)) return memory_limit_error(vm, more);
  std::free(*cells);
  *cells = checked_calloc(size_t(want), 4);
  *len = uint32_t(want);
  storage_add(new_bytes - old_bytes);
  return EXEC_CONTINUE;
}

int mem_step_begin(virtual_machine_t* vm, mem_table_t* t, bool heap) {
  t->count = 0;
  if (++t->step == 0) {
    // The step number wrapped: slots stamped long ago would look current again.
    for (slot_t& s : t->slots) s.step = 0;
    t->step = 1;
  }
  if (!heap) return EXEC_CONTINUE;

  const uint32_t n = uint32_t(vm->a_thr);
  if (t->values_len < n) {
    void* cells = t->values;
    uint64_t want = uint64_t(t->values_len) + t->values_len / 2;
    int r = grow_cells(vm, &cells, &t->values_len, want < n ? n : want);
    t->values = static_cast<int32_t*>(cells);
    if (r) return r;
  }
  // Stamps for the heap's cells, grown by half at least, so that a heap growing a little
  // before each step does not have them replaced each time. Nothing is copied: a step that
  // begins has no stamps of its own yet, and zero is older than every step.
  const uint64_t cells = (uint64_t(vm->heap.size) + 3) / 4;
  if (t->stamp_len < cells) {
    uint64_t want = uint64_t(t->stamp_len) + t->stamp_len / 2;
    if (want < cells) want = cells;
    if (want > (heap_bound(vm) + 3) / 4) want = (heap_bound(vm) + 3) / 4;
    void* cells = t->stamps;
    int r = grow_cells(vm, &cells, &t->stamp_len, want);
    t->stamps = static_cast<uint32_t*>(cells);
    if (r) return r;
  }
  // The previous heap step's stamps end at base + 4 * threads; this step's follow them,
  // unless they would wrap, when every stamp is made older than the step again.
  uint64_t next = uint64_t(t->base) + 4 * uint64_t(t->threads);
  if (next + 4 * uint64_t(n) > UINT32_MAX) {
    if (t->stamps) std::memset(t->stamps, 0, size_t(t->stamp_len) * 4);
    next = 1;
  }
  t->base = uint32_t(next);
  t->threads = n;
  return EXEC_CONTINUE;
}

// ---- conflicts ----

static int read_conflict(virtual_machine_t* vm, uint64_t location, const thread_t* first, int32_t first_value,
                         const thread_t* who) {
  vm_error(vm, "read memory access violation");
  note_conflict(vm, FAULT_READ_CONFLICT, location, first, who, first_value, 0);
  return 0;
}

// A second write to a cell in one step: allowed in cCRCW when it stores what the first did,
// as stored (two char stores agree when their low bytes do).
static int write_conflict(virtual_machine_t* vm, uint64_t location, const thread_t* first, int32_t first_value,
                          const thread_t* who, int32_t value, int width) {
  if (vm->mode == MODE_CCRCW && (width == 1 ? uint8_t(first_value) == uint8_t(value) : first_value == value)) return 1;
  std::printf("%x %d %d\n", unsigned(vm->mode), first_value, value);
  vm_error(vm, "write memory access violation (%d).", vm->instr_pc);
  note_conflict(vm, FAULT_WRITE_CONFLICT, location, first, who, first_value, value);
  return 0;
}

int check_read_mem(virtual_machine_t* vm, mem_table_t* t, uint64_t location, const thread_t* who) {
  slot_t* s = find(t, location);
  if (s->step == t->step) return read_conflict(vm, location, s->who, s->value, who);
  insert(t, s, location, 0, who);
  return 1;
}

int check_write_mem(virtual_machine_t* vm, mem_table_t* t, uint64_t location, int32_t value, const thread_t* who,
                    int width) {
  slot_t* s = find(t, location);
  if (s->step != t->step) {
    insert(t, s, location, value, who);
    return 1;
  }
  return write_conflict(vm, location, s->who, s->value, who, value, width);
}

// The thread number of the step that made the first access at offset, from the stamp of its
// cell; false when the cell is not stamped or its stamp is another offset's.
static bool stamped_first(const mem_table_t* t, uint32_t offset, uint32_t* first) {
  if (offset / 4 >= t->stamp_len) return false;
  const uint32_t mark = t->stamps[offset / 4] - t->base;  // this step's (the fast path saw)
  *first = mark / 4;
  return mark % 4 == offset % 4;
}

int heap_read_second(virtual_machine_t* vm, mem_table_t* t, uint32_t offset, uint32_t thread) {
  uint32_t first;
  if (!stamped_first(t, offset, &first)) return check_read_mem(vm, t, heap_key(offset), vm->active[thread]);
  return read_conflict(vm, heap_key(offset), vm->active[first], t->values[first], vm->active[thread]);
}

int heap_write_second(virtual_machine_t* vm, mem_table_t* t, uint32_t offset, int32_t value, uint32_t thread,
                      int width) {
  uint32_t first;
  if (!stamped_first(t, offset, &first))
    return check_write_mem(vm, t, heap_key(offset), value, vm->active[thread], width);
  return write_conflict(vm, heap_key(offset), vm->active[first], t->values[first], vm->active[thread], value, width);
}

}  // namespace kx
