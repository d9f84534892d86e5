// The machine's storage account and the run budget: every byte of storage the simulated
// machine holds (heap, threads with their memories and stacks, frames, groups) is counted
// where it is allocated and freed, and a run stops cleanly when it passes its memory limit,
// its step limit (T) or its work limit (W).
#pragma once
#include <cstdint>

#include "vm/vm.h"

namespace kx {

namespace storage_detail {
extern int64_t g_in_use;
extern int64_t g_limit;
}  // namespace storage_detail

// What an allocation of n bytes takes from the host: the allocator's chunk with its header,
// 16-byte aligned, 32 bytes at least. The account counts these, so that its figure is close
// to what the process really holds.
inline int64_t host_bytes(uint64_t n) {
  uint64_t chunk = (n + 8 + 15) & ~uint64_t(15);
  return int64_t(chunk < 32 ? 32 : chunk);
}

// Bytes of machine storage held in this process.
inline int64_t storage_in_use() { return storage_detail::g_in_use; }
inline void storage_add(int64_t bytes) { storage_detail::g_in_use += bytes; }
// True once the storage passes the limit of the machine being run.
inline bool storage_over() { return storage_detail::g_in_use > storage_detail::g_limit; }
// True when n more bytes would pass it.
inline bool storage_would_pass(uint64_t n) {
  return uint64_t(storage_detail::g_in_use) + n > uint64_t(storage_detail::g_limit);
}
// Makes vm's memory limit the one that storage_over tests (none: no limit).
void storage_use_budget(const virtual_machine_t* vm);

// Per-step test of the budget: the limits in force and the check made after each step.
struct budget_check_t {
  int64_t max_t, max_w;
};
budget_check_t budget_check(const virtual_machine_t* vm);
inline bool budget_passed(const virtual_machine_t* vm, const budget_check_t& b) {
  return vm->T > b.max_t || vm->W > b.max_w || storage_over();
}
// How many more steps of one thread (each costing one unit of W and of T) stay within the
// step and work limits; 0 when none do.
inline int64_t budget_room(const virtual_machine_t* vm, const budget_check_t& b) {
  if (storage_over()) return 0;
  int64_t room = b.max_t - vm->T < b.max_w - vm->W ? b.max_t - vm->T : b.max_w - vm->W;
  return room > 0 ? room : 0;
}
// Reports the limit that was passed (called after budget_passed): EXEC_LIMIT.
int budget_stop(virtual_machine_t* vm);
// Reports the memory limit at the current instruction, with the storage held plus the bytes
// asked for: EXEC_LIMIT.
int memory_limit_error(virtual_machine_t* vm, uint64_t asked = 0);

// Reports a call of function f (a valid index) that would pass the depth limit: EXEC_LIMIT.
int depth_limit_error(virtual_machine_t* vm, int32_t f);

// Parses a size with an optional K, M or G suffix (powers of 1024); false when it is not
// one or overflows.
bool parse_size(const char* text, uint64_t* out);

}  // namespace kx
