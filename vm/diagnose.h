// The context of a run-time error: after the error's own message, the lines that say where
// (source position and function), who (the threads, by their pardo indices and ids) and what
// (the array and index, the conflicting cell and values, the storage held).
#pragma once
#include <cstdint>

#include "common/writer.h"
#include "vm/vm.h"

namespace kx {

// Records a memory-access conflict of the current step for the context lines.
void note_conflict(virtual_machine_t* vm, int kind, uint64_t location, const thread_t* first,
                   const thread_t* second, int32_t first_value, int32_t value);

// Reports "bad array dimension" of thread t, for the array whose descriptor is at address
// descriptor: dimension asked of an array of size dimensions (DIMENSION_NOT_THERE), the
// declared dimension of that size (DIMENSION_NEGATIVE), or -1 and the element size when the
// sizes together are too large (DIMENSION_TOO_LARGE). Returns EXEC_RANGE_ERROR.
int bad_dimension(virtual_machine_t* vm, const thread_t* t, uint32_t descriptor, int what, int32_t dimension,
                  int32_t size);

// The function whose code holds code address pc: its index, or -1 for the main program.
int32_t function_at(const virtual_machine_t* vm, uint32_t pc);

// Writes "file:line:col, in function" for code address pc; false (nothing written) when the
// debug section has no position for it.
bool write_position(writer_t* w, const virtual_machine_t* vm, uint32_t pc);

// Writes the context lines of the error that stopped vm, each indented by two spaces and
// ended by a line end. Nothing when the machine has no debug section or no error. After
// wrong program input, one line says which input variable was being read, where in the text
// and what was wrong there, with or without a debug section.
void describe_fault(writer_t* w, virtual_machine_t* vm);

}  // namespace kx
