// Runs a program of the toolchain as a separate process for end-to-end tests: standard input
// from a text, standard output and error captured whole, and the exit status.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace kx::test {

struct process_result {
  std::string out, err;
  int status = -1;  // the exit status, 128 + the signal for a killed process, -1 if not started

  bool operator==(const process_result&) const = default;
};

// How GoogleTest shows a result in a failed comparison.
void PrintTo(const process_result& r, std::ostream* os);

// Runs the program at path with argv (argv[0] included) in directory cwd ("" for the current
// one), standard input from input; scratch names a directory for the process's files.
process_result run_captured(const std::string& path, const std::vector<std::string>& argv, const std::string& input,
                            const std::string& cwd, const std::string& scratch);

// The whole contents of a file; "" when it cannot be read.
std::string read_whole_file(const std::string& path, bool* exists = nullptr);

}  // namespace kx::test
