// The memory-access checks of one parallel step, as the per-thread operations use them.
//
// A step is one instruction run by the active threads of a group; thread i of the step is
// vm->active[i]. Each thread makes at most one access per step, so what the step needs to
// know about an access is which thread made it: the thread's number in the step.
//
// An access is keyed by the heap offset it starts at. Each 4-byte heap cell carries a stamp
// for the first access of a step that starts in it: a stamp at or above base was written in
// this step by thread (stamp - base) / 4, at the offset (stamp - base) % 4 within the cell.
// The next step moves base past them, so nothing is cleared between steps. An access at
// another offset of a cell stamped in the same step goes to the table below. The value each thread stored is kept by its number, for
// the comparison of cCRCW and the error's context. Other shared locations (variables of an
// enclosing pardo, in some thread's memory) and heap bytes above the stamped range go
// through a small open-addressing table keyed by the location, as do accesses at a second
// offset within a stamped cell.
#pragma once
#include <cstdint>
#include <vector>

#include "vm/exec.h"
#include "vm/vm.h"

namespace kx {

namespace memcheck_detail {
// One entry of the table of other locations. Whether it stands for a read or a write needs
// no field: reads are recorded only in EREW, where any second access is refused, and they
// carry the value 0.
struct slot_t {
  uint64_t key;
  uint32_t step;        // the step that filled the slot; another step's slot is empty
  int32_t value;        // 0 for a read, the stored value for a write
  const thread_t* who;  // the thread that made the access, for the error's context
};
}  // namespace memcheck_detail

struct mem_table_t {
  // Heap cells [0, stamp_len) of 4 bytes: a stamp each (see above); 0 is older than any step.
  uint32_t* stamps = nullptr;
  uint32_t stamp_len = 0;
  uint32_t base = 1;     // the first stamp of the current step
  uint32_t threads = 0;  // threads of the current step
  int32_t* values = nullptr;  // by thread number: the value stored on the heap (0 for a read)
  uint32_t values_len = 0;
  // Other locations: power-of-two size, filled to three quarters at most.
  std::vector<memcheck_detail::slot_t> slots;
  uint32_t mask = 0;
  uint32_t count = 0;  // entries of the current step
  uint32_t step = 1;
};

// Starts a step of the current group's a_thr active threads (at least two) that access
// memory. With heap set, its accesses are on the heap: the stamps are made to cover the
// heap's bytes. Returns EXEC_CONTINUE, or EXEC_LIMIT after reporting that the stamps would
// pass the run's memory limit.
int mem_step_begin(virtual_machine_t* vm, mem_table_t* table, bool heap);

// Bytes of machine storage the checks hold (counted in the storage account).
uint64_t mem_table_bytes(const mem_table_t* table);

// The slow paths of the heap checks below: an access to a cell stamped in this step (at its
// offset: the mode decides; at another: the table), or a cell above the stamped range. 1 when allowed, 0 after
// reporting the violation.
int heap_read_second(virtual_machine_t* vm, mem_table_t* table, uint32_t offset, uint32_t thread);
int heap_write_second(virtual_machine_t* vm, mem_table_t* table, uint32_t offset, int32_t value, uint32_t thread,
                      int width);

// EREW: thread number `thread` of the step reads the heap cell at offset. 1 when no access
// to the cell was made in this step (the read is then recorded), 0 after reporting the
// violation.
inline int check_heap_read(virtual_machine_t* vm, mem_table_t* table, uint32_t offset, uint32_t thread) {
  if (offset / 4 < table->stamp_len) [[likely]] {
    uint32_t* stamp = table->stamps + offset / 4;
    if (*stamp < table->base) [[likely]] {
      *stamp = table->base + 4 * thread + offset % 4;
      table->values[thread] = 0;
      return 1;
    }
  }
  return heap_read_second(vm, table, offset, thread);
}

// Thread number `thread` of the step has stored value (width bytes; a char store passes the
// value before truncation) at heap offset offset. 1 when the machine's mode allows it (the
// write is then recorded), 0 after printing the conflicting values and reporting the violation.
inline int check_heap_write(virtual_machine_t* vm, mem_table_t* table, uint32_t offset, int32_t value,
                            uint32_t thread, int width) {
  if (offset / 4 < table->stamp_len) [[likely]] {
    uint32_t* stamp = table->stamps + offset / 4;
    if (*stamp < table->base) [[likely]] {
      *stamp = table->base + 4 * thread + offset % 4;
      table->values[thread] = value;
      return 1;
    }
  }
  return heap_write_second(vm, table, offset, value, thread, width);
}

}  // namespace kx
