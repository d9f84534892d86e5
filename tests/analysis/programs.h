// Compiled programs for the analysis tests: repository sources compiled with the real kxc
// into a scratch directory, once per test process.
#pragma once
#include <string>
#include <vector>

namespace kx::analysis_test {

// The binary's bytes of repository file `source` (or of source text written to a scratch file
// when `text` is given); empty after a failed compilation, reported as a test failure.
std::vector<unsigned char> compiled_bytes(const std::string& source, const std::string& text = "");
// The path of that binary.
std::string compiled_path(const std::string& source, const std::string& text = "");

// kxrun's result on the binary at path with input: its output, and W and T from its last line.
struct kxrun_result {
  int status = -1;
  std::string output, err;
  long long W = -1, T = -1;
};
kxrun_result kxrun(const std::string& path, const std::string& input);

}  // namespace kx::analysis_test
