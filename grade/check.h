// The checks of one submission, run inside its own child process: compile, mode, tests and
// cost. Each finished check is sent to the parent as one JSON line as soon as it is known,
// and a "start" line before each compilation and each run, so that the parent can hold each
// run to its wall-clock limit and a process ended by a limit still leaves the checks before
// it (and the sizes of the cost that ran).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade/task.h"

namespace kx {

using json = nlohmann::ordered_json;

struct submission_t {
  std::string name;    // the folder's name, or the .kx file's name without ".kx"
  std::string source;  // the source file as named on the command line
  std::string folder;  // the folder the submission's names are relative to
  std::string file;    // the source's name inside folder
  bool own_folder;     // a folder submission: it may include its own files
  bool trusted = false;  // the task's reference: it includes what it names, as kxc does
};

// Compiles the teacher's source file (the reference) in this process into binary (0), or -1.
// The compiler's messages go to messages.
int compile_source(const std::string& source, std::vector<unsigned char>& binary, std::string& messages);

// One run of a program under a task's limits of steps (T), work (W), machine memory and
// output, in this process.
struct grade_run_t {
  int status = 0;         // RUN_OK, RUN_ERROR, RUN_BAD_INPUT, RUN_BAD_BINARY, or GRADE_LIMIT
  int64_t W = 0, T = 0;
  bool has_figures = false;  // W and T mean something (the program started)
  std::string error;      // the machine's messages and context lines (RUN_ERROR, ...)
  std::string limit;      // which limit ended it ("step limit of 100 reached (T = 101)")
  std::string output;     // when asked for
};
constexpr int GRADE_LIMIT = 100;

// expected_size >= 0: the output may pass it by a margin only, on top of the output limit.
grade_run_t run_limited(const std::vector<unsigned char>& binary, const std::string& input, const grade_limits_t& limits,
                        bool want_output, int64_t expected_size);

// Compares a program's output with the expected one: "" when they agree, else the first
// difference. tolerance >= 0 compares numbers within it.
std::string first_difference(const std::string& expected, const std::string& got, double tolerance);

// The checks of one submission; each event is written to fd as one line of JSON. Changes
// the process's working folder and limits: only for a child process of its own.
void check_submission(const task_t& task, const submission_t& sub, int fd);

// How a submission's process ended: its wait status, and whether the parent ended it for
// passing the wall-clock limit of a run.
struct ending_t {
  int wstatus = 0;
  bool wall = false;
};

// The record of a submission from the events its process sent and how the process ended.
// Checks that never reported are filled in.
json submission_record(const task_t& task, const submission_t& sub, const std::string& events, const ending_t& ended,
                       bool lenient);

}  // namespace kx
