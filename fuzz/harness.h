// Shared pieces of the fuzz targets: compiling text held in memory, a silent error log, and
// running a loaded machine within a budget small enough for a fuzzing process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/vm.h"

namespace kx::fuzz {

// Errors are collected by the log but printed nowhere; forget_errors empties the log.
void silence_errors();
void forget_errors();

// Compiles source text (any bytes) as the main file "main.kx", with no file system: an
// #include of "lib.kx" gets a small library, every other name cannot be opened. True and
// the binary's bytes in *binary when the compilation succeeded.
bool compile_text(const std::string& source, bool no_debug, std::string* binary);

// Budget of one fuzzed run, given to the machine's own run budget.
constexpr int64_t STEP_BUDGET = 20000;                          // T
constexpr int64_t WORK_BUDGET = 200000;                         // W
constexpr uint64_t MACHINE_MEMORY_BUDGET = uint64_t(1) << 26;   // bytes of machine storage
constexpr uint32_t MEMORY_BUDGET = 1u << 22;  // bytes a binary may ask for at load time

// False when a binary file asks at load time for more memory than the budget allows: a data
// segment, a function's stack delta or a program variable beyond MEMORY_BUDGET. Follows
// the loader's walk over the sections.
bool load_within_budget(const unsigned char* bytes, size_t length);

// Runs a loaded machine under the budget until it ends or fails. Returns execute's result,
// or 0 when the budget stopped it.
int run_within_budget(virtual_machine_t* vm, int breakpoints);

// True when printing output variable i stays within a size a fuzzing process can print.
bool output_within_budget(virtual_machine_t* vm, uint32_t i);

}  // namespace kx::fuzz
