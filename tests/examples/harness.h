// Drives the real kxc and kxrun on the example programs and on the guide's worked
// examples: compiles a source file once per test process, runs it on an input text, and
// splits what kxrun printed into the program's output and its W/T line.
#pragma once
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx_examples {

using run_result_t = kx::test::process_result;

// Runs argv (argv[0] is a path) with the given text on standard input, in directory cwd
// (or this process's own when empty).
run_result_t run_program(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd = "");

// Compiles `source` (a path relative to the repository) with kxc, once per process, and
// returns the binary's path; an empty path after a failed compilation, whose messages are
// then in *messages.
std::string compiled(const std::string& source, std::string* messages = nullptr,
                     const std::vector<std::string>& kxc_options = {});

// What one run of an example printed.
struct example_run_t {
  run_result_t raw;
  std::string output;  // everything before the W/T line
  long work = -1, time = -1;
  bool has_wt = false;
};

// Compiles and runs repository file `source` on `input`.
example_run_t run_example(const std::string& source, const std::string& input);

std::string read_text(const std::string& path);  // "" when the file does not exist
std::string source_path(const std::string& relative);  // an absolute path stays as it is
std::string scratch_dir();  // a directory of this test process for files it writes

// Text in the program input and output formats.
std::string int_list(const std::vector<long>& v);                  // [1 2 3]
std::string int_matrix(const std::vector<std::vector<long>>& m);   // [[1 2] [3 4]]
std::string float_text(float f);                                   // %f of the float
std::vector<long> random_ints(std::mt19937& rng, int n, long lo, long hi);

}  // namespace kx_examples
