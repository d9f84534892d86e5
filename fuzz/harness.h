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

// Budget of one fuzzed run.
constexpr int64_t STEP_BUDGET = 20000;         // instructions
constexpr int64_t WORK_BUDGET = 200000;        // W
constexpr uint32_t MEMORY_BUDGET = 1u << 22;   // bytes of any one allocation the run may cause
constexpr int64_t THREAD_BUDGET = 1024;        // threads alive at once
constexpr uint64_t TOTAL_MEMORY_BUDGET = uint64_t(1) << 25;  // bytes of the current group's threads

// False when a binary file asks at load time for more memory than the budget allows: a data
// segment, a function's stack delta or a program variable beyond MEMORY_BUDGET. Follows
// the loader's walk over the sections.
bool load_within_budget(const unsigned char* bytes, size_t length);

// Runs a loaded machine until it ends, fails, or its budget is spent. Before each instruction
// the allocation it could cause is checked, and the run stops (as if its budget were spent)
// when that would pass the budget. Returns execute's result, or 0 when the budget stopped it.
int run_within_budget(virtual_machine_t* vm, int breakpoints);

// True when printing output variable i stays within a size a fuzzing process can print.
bool output_within_budget(virtual_machine_t* vm, uint32_t i);

}  // namespace kx::fuzz
