// A host allocation that fails ends the program with "out of memory" on standard error and
// a status of its own, never with a crash on the null pointer it returned.
#pragma once
#include <cstdint>

namespace kx {

// Status of a run stopped by a limit of the machine or by the host's memory running out.
constexpr int STATUS_LIMIT = 252;

// Writes "out of memory" and ends the process with STATUS_LIMIT. Only the allocation
// helpers call it: there is no way to go on without the storage they were asked for.
[[noreturn]] void out_of_memory();
// Makes a failed operator new (the standard containers') end the same way.
void install_out_of_memory_handler();

// malloc, calloc and realloc that never return none.
void* checked_malloc(unsigned long bytes);
void* checked_calloc(unsigned long count, unsigned long bytes);
void* checked_realloc(void* p, unsigned long bytes);

// The doubling rule of the growable buffers: the capacity doubles while the room left above
// size is not larger than the n bytes asked for. A capacity that would pass limit is a
// request no host can meet, ending as a failed allocation does.
inline uint64_t doubled_capacity(uint64_t capacity, uint64_t size, uint64_t n, uint64_t limit) {
  while (capacity - size <= n) {
    if (capacity > limit / 2) out_of_memory();
    capacity *= 2;
  }
  return capacity;
}

}  // namespace kx
