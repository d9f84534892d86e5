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

struct task_t {
  std::string file;          // the task file as named
  std::string dir;           // its folder (absolute); relative names in it start here
  std::string name;          // shown in reports
  std::string source;        // the file a submission folder holds ("prefix_sums.kx")
  std::vector<std::string> include_dirs;  // absolute
  int mode = 0;              // MODE_EREW, MODE_CREW or MODE_CCRCW
  int64_t max_steps = 0, max_work = 0, max_memory = 0;  // 0: no limit
  double seconds = 0;        // host CPU seconds per submission (0: no limit)
  std::string reference;     // a kx reference program (absolute), or none
  std::vector<grade_test_t> tests;
  bool has_cost = false;
  int work_class = -1, time_class = -1;  // growth class codes, -1: not required
  cost_bound_t work_bound, time_bound;
  std::vector<int64_t> sizes;
  input_options_t inputs;
};

// Reads a task file. 0, or -1 with "file:line: message" in error.
int load_task(const std::string& path, task_t& task, std::string& error);

}  // namespace kx
