// A grading task: what a submission must be called, the memory mode it may use, its limits,
// the tests with their expected outputs, and the growth classes its W and T must keep.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/inputs.h"

namespace kx {

struct grade_test_t {
  std::string name;
  std::string input;
  std::string expected;      // the expected output (set from the reference when none is given)
  bool has_expected = false;
  std::string checker;       // an executable that judges the output (absolute path), or none
  double tolerance = -1;     // >= 0: numbers compare within it; otherwise texts compare exactly
  int line = 0;              // where the test is in the task file
};

// W <= per·f(n) + plus for every measured n <= up_to, f the required class.
struct cost_bound_t {
  bool set = false;
  double per = 0, plus = 0;
  int64_t up_to = 0;
};

// The limits of one run (a test, or one size of the cost), and of compiling; 0 means none.
// A task that sets none gets these.
struct grade_limits_t {
  int64_t steps = 100000000;              // T of one run (as kxrun --max-steps)
  int64_t work = 10000000000;             // W of one run
  int64_t memory = int64_t(512) << 20;    // bytes of the machine's storage; the child's address
                                          // space is kept to twice this
  double seconds = 10;                    // host CPU seconds of one run, and of compiling
  double wall_seconds = 30;               // wall-clock seconds of one run, and of compiling
  int64_t output = int64_t(16) << 20;     // bytes of one run's output
  int64_t source = int64_t(1) << 20;      // bytes of one source file
};

struct task_t {
  std::string file;          // the task file as named
  std::string dir;           // its folder (absolute); relative names in it start here
  std::string name;          // shown in reports
  std::string source;        // the file a submission folder holds ("prefix_sums.kx")
  std::vector<std::string> include_dirs;  // absolute
  int mode = 0;              // MODE_EREW, MODE_CREW or MODE_CCRCW
  grade_limits_t limits;
  std::string reference;     // a kx reference program (absolute), or none
  std::vector<grade_test_t> tests;
  bool has_cost = false;
  int work_class = -1, time_class = -1;  // growth class codes, -1: not required
  cost_bound_t work_bound, time_bound;
  std::vector<int64_t> sizes;
  int runs = 3;              // inputs per size; W and T of a size are their maximum
  int extend = 4;            // doublings of the largest size allowed while a fit is inconclusive
  input_options_t inputs;
};

// Reads a task file. 0, or -1 with "file:line: message" in error.
int load_task(const std::string& path, task_t& task, std::string& error);

}  // namespace kx
