// Runs of a loaded program on an input text, in this process or in child processes, with
// the figures a measurement needs: W, T, the most threads alive at once, host time, status.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/profile.h"
#include "vm/vm.h"

namespace kx {

// Outcomes of a run.
constexpr int RUN_OK = 0;
constexpr int RUN_BAD_BINARY = 1;   // the bytes are not a binary file the machine loads
constexpr int RUN_BAD_INPUT = 2;    // the input text was refused, or could not be made
constexpr int RUN_ERROR = 3;        // the machine stopped with a run-time error
constexpr int RUN_STEP_LIMIT = 4;   // the step limit ended the run
constexpr int RUN_CRASHED = 5;      // the child process died or sent no result
constexpr int RUN_MEMORY_LIMIT = 6;  // the memory limit ended the run (or its process ran out)
constexpr int RUN_LIMIT = 7;         // another limit ended the run: work, depth or output

// "ok", "bad binary", "bad input", "error", "step limit", "crashed", "memory limit", "limit".
const char* run_status_name(int status);

// The limits of a run, as kxrun's options set them: 0 is no limit for each.
struct run_limits_t {
  int64_t max_steps = 0;                         // time T
  int64_t max_work = 0;                          // work W
  uint64_t max_memory = DEFAULT_MEMORY_LIMIT;    // bytes of storage the machine holds
  int64_t max_depth = DEFAULT_DEPTH_LIMIT;       // nested calls
  uint64_t max_output = 0;                       // bytes of the printed outputs, when asked for
  uint64_t max_address_space = 0;                // runs in child processes: the process's address space
};

struct run_result_t {
  int status = RUN_OK;
  int64_t W = 0, T = 0;
  int64_t max_threads = 0;  // the most threads alive at once, the root thread included
  double seconds = 0;       // host time of the execution (loading and input not included)
  std::string error;        // the messages the run reported, one per line
  std::string output;       // the outputs as kxrun prints them (without W/T), when asked for
};

// Reads a whole file. 0, or -1 with a message in error.
int read_file_bytes(const char* name, std::vector<unsigned char>& bytes, std::string& error);

// A machine for a binary file's bytes, or none with a message in error ("invalid input
// file" for bytes that are not a binary file). The caller deletes it with
// virtual_machine_t_delete.
virtual_machine_t* load_machine(const std::vector<unsigned char>& binary, std::string& error);

// Loads binary into a fresh machine, reads input as the program's input, runs it to its end
// (or to a limit) and collects the figures. The machine's messages go to the error
// log as usual (its handler sees them) and are copied into the result. Never ends the
// process, whatever the program does.
run_result_t run_program(const std::vector<unsigned char>& binary, const std::string& input, const run_limits_t& limits,
                         bool want_output);

// run_program with the W/T profile kept (profile.h): *report gets its views, lines sorted
// by sort (PROFILE_SORT_W or PROFILE_SORT_T), also for a run stopped by an error or the
// step limit. The figures in the result are those run_program gives.
run_result_t run_program_profiled(const std::vector<unsigned char>& binary, const std::string& input,
                                  const run_limits_t& limits, bool want_output, int sort, profile_report_t* report);

// One run for run_isolated: make_input builds the input text inside the child process
// (0, or -1 with a message in its second argument).
struct run_job_t {
  std::function<int(std::string& input, std::string& error)> make_input;
  run_result_t result;
};

// Runs every job in a child process of its own (fork), at most `parallel` at once, and
// calls done(i) in this process as job i's result arrives. A child's standard output is
// discarded and its messages reach only the result; a child that dies gives RUN_CRASHED,
// one that ran out of limits.max_address_space RUN_MEMORY_LIMIT. Returns 0, or -1 when no child
// process could be started (the jobs not run then say so).
int run_isolated(const std::vector<unsigned char>& binary, std::vector<run_job_t>& jobs, const run_limits_t& limits,
                 int parallel, bool want_output, const std::function<void(size_t)>& done);

}  // namespace kx
