// A host allocation that fails ends the program with "out of memory" on standard error and
// a status of its own, never with a crash on the null pointer it returned.
#pragma once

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

}  // namespace kx
