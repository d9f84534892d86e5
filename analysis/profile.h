// The W/T profile of a run: every unit of work and time attributed to the code address of
// the instruction that cost it, and from there to source lines, functions and pardo
// statements through the debug section's one position lookup.
//
// The profile drives the machine one step at a time through instruction() (or
// instruction_sequence(): a group's sequence taken as one pass, charged instruction by
// instruction), beside the machine's own run loop, which stays as it is: a run without
// profile pays nothing for it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vm/vm.h"

namespace kx {

// Figures kept per code address.
struct profile_cell_t {
  int64_t W = 0, T = 0;
  int64_t steps = 0;            // executions that took time: steps of the machine
  int64_t max_active = 0;       // the most threads that executed it in one step
  int64_t threads_started = 0;  // FORK: the threads it started, over all its executions
  int64_t pardo_W = 0, pardo_T = 0;  // FORK: the work and time of the bodies it started
  int64_t pardo_runs = 0;            // FORK: the bodies (groups with threads) it started
  int32_t pardo_open = 0;            // FORK: bodies under way (nested runs count the outermost)
};

// Figures kept per function of the function table; -1, the main program, is kept apart.
struct profile_function_t {
  int64_t calls = 0;
  int64_t W_inclusive = 0, T_inclusive = 0;
  int32_t open = 0;  // activations under way (recursion counts the outermost only)
};

// A call or pardo body under way: where it started and the figures at its start.
struct profile_open_t {
  int32_t key;     // function index, or the FORK's code address
  uint32_t depth;  // frames (calls) or groups (pardo bodies) while it runs
  int64_t W, T;
};

struct profile_t {
  std::vector<profile_cell_t> cells;  // one per code address
  std::vector<profile_function_t> functions;
  std::vector<profile_open_t> calls, pardos;
  // The state before the step under way (set by profile_before).
  int32_t pc = 0;
  int32_t op = -1;
  int64_t W = 0, T = 0;
  int32_t active = 0;
  uint32_t frames = 0, groups = 0;
};

// A profile for the machine's code, all figures zero.
void profile_init(profile_t* p, const virtual_machine_t* vm);

// The accounting of one step, for a loop that calls instruction() itself (the debugger):
// profile_before just before instruction(vm, ...), profile_after just after it with its result.
void profile_before(profile_t* p, const virtual_machine_t* vm);
void profile_after(profile_t* p, const virtual_machine_t* vm);

// Closes the calls and pardo bodies still under way (a run stopped by an error, a limit or
// a breakpoint) into copies of the figures, for a report at that point. The profile itself
// goes on unchanged.
profile_t profile_snapshot(const profile_t& p, const virtual_machine_t* vm);

// The machine's run loop with the profile kept: the same results, output, messages, trace
// and W/T as execute(vm, step_limit, trace, breakpoints).
int profile_execute(virtual_machine_t* vm, profile_t* p, int step_limit, int trace, int breakpoints);

// ---- reports ----

constexpr int PROFILE_SORT_W = 0;
constexpr int PROFILE_SORT_T = 1;

// One row of the line view (or, without line information, of the address view).
struct profile_line_t {
  std::string file;  // empty when the binary has no line information
  uint32_t line = 0;
  int32_t address = -1;   // without line information: the code address
  int32_t function = -1;  // the function whose code holds it (-1: the main program)
  int64_t W = 0, T = 0, steps = 0, max_active = 0, threads_started = 0;
};

struct profile_function_row_t {
  int32_t index;  // -1 for the main program
  std::string name;
  std::string file;  // where it is declared, when the debug section tells
  uint32_t line = 0;
  int64_t calls = 0;
  int64_t W_inclusive = 0, T_inclusive = 0, W_exclusive = 0, T_exclusive = 0;
};

struct profile_pardo_t {
  int32_t address;
  std::string file;
  uint32_t line = 0, column = 0;
  int64_t runs = 0, threads = 0, W = 0, T = 0;
};

// The views of a profile, ready to print.
struct profile_report_t {
  bool has_lines = false;  // the binary has a debug section with line information
  int64_t W = 0, T = 0, steps = 0;
  int64_t peak_threads = 0;  // the most threads made by pardo alive at once
  std::vector<profile_line_t> lines;  // sorted by the chosen column, largest first
  std::vector<profile_function_row_t> functions;
  std::vector<profile_pardo_t> pardos;  // in code order
  std::vector<profile_line_t> addresses;  // every code address with a cost, in code order
  std::vector<std::string> files;         // the source files the debug section names
};

// Builds the views of profile p of the run of vm (W and T are the machine's).
profile_report_t profile_report(const profile_t& p, const virtual_machine_t* vm, int sort);

// The text views: lines (at most max_lines rows, 0 for all), functions, pardo statements.
std::string profile_text(const profile_report_t& r, int sort, size_t max_lines = 0);
// The annotated listing: every source file of the debug section with W and T left of each
// line. A file that cannot be read is named with a note.
std::string profile_annotate(const profile_report_t& r);
// The whole report as one JSON document (the schema is in docs/tools.md).
std::string profile_json(const profile_report_t& r, int sort, const std::string& program, const char* outcome);

}  // namespace kx
