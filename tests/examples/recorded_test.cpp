// Every example program, and the benchmark programs, on generated inputs of many sizes,
// against the complete output recorded from an earlier build of the machine: the program's
// output, the W/T line, standard error and the exit status, and for small inputs the whole
// trace of `kxrun -t`. A change to the machine's internals must leave all of it unchanged.
//
// The records live in tests/examples/recorded/. To record them afresh (only when a change of
// behaviour is intended), run this test with KX_RECORD_RUNS=1 in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/examples/cases.h"
#include "tests/examples/harness.h"

namespace kx_examples {
namespace {

struct recorded_program_t {
  std::string name;    // the record's file name
  std::string source;  // relative to the repository
  std::function<std::string(int n, std::mt19937& rng)> input;
  std::vector<int> sizes;
  int traced_up_to;  // sizes up to this one are also run with -t
};

// Names the program in test output.
void PrintTo(const recorded_program_t& p, std::ostream* os) { *os << p.name; }

std::string ints_input(int n, std::mt19937& rng) { return int_list(random_ints(rng, n, -1000, 1000)) + "\n"; }

std::vector<recorded_program_t> recorded_programs() {
  std::vector<recorded_program_t> all;
  for (const example_t& e : all_examples()) {
    auto make = e.make;
    all.push_back({e.name, "examples/" + e.name + ".kx", [make](int n, std::mt19937& rng) { return make(n, rng).input; },
                   {1, 2, 3, 5, 16, 37, 100, 130}, 2});
  }
  auto two = [](int m) { return [m](int n, std::mt19937&) { return std::to_string(m) + " " + std::to_string(n) + "\n"; }; };
  all.push_back({"early_return", "bench/programs/early_return.kx", two(7), {1, 2, 3, 40, 300}, 2});
  all.push_back({"early_return_control", "bench/programs/early_return_control.kx", two(7), {1, 2, 40}, 1});
  all.push_back({"branch_untaken", "bench/programs/branch_untaken.kx", ints_input, {0, 1, 3, 50}, 1});
  all.push_back({"branch_taken", "bench/programs/branch_taken.kx", ints_input, {0, 1, 3, 50}, 1});
  all.push_back({"seq_sum", "bench/programs/seq_sum.kx", ints_input, {0, 1, 2, 100}, 1});
  all.push_back({"pardo_fill", "bench/programs/pardo_fill.kx",
                 [](int n, std::mt19937&) { return std::to_string(n) + "\n"; }, {1, 4, 1000}, 3});
  return all;
}

// One run as recorded: its header line, then everything the run printed.
std::string describe(const std::string& header, const run_result_t& r) {
  return "== " + header + " status " + std::to_string(r.status) + "\n-- out\n" + r.out + "-- err\n" + r.err;
}

std::string runs_of(const recorded_program_t& p) {
  std::mt19937 rng(7160);
  std::string binary = compiled(p.source);
  if (binary.empty()) return "kxc failed on " + p.source + "\n";
  std::string all;
  for (int n : p.sizes) {
    std::string input = p.input(n, rng);
    all += describe("n " + std::to_string(n), run_program({KX_BINARY_DIR "/runner/kxrun", binary}, input));
    if (n <= p.traced_up_to)
      all += describe("trace n " + std::to_string(n), run_program({KX_BINARY_DIR "/runner/kxrun", "-t", binary}, input));
  }
  // Traces name source files by their paths: keep the records free of this checkout's place.
  const std::string here = std::string(KX_SOURCE_DIR) + "/";
  for (size_t at = all.find(here); at != std::string::npos; at = all.find(here, at)) all.replace(at, here.size(), "<src>/");
  return all;
}

class RecordedRunTest : public testing::TestWithParam<recorded_program_t> {};

TEST_P(RecordedRunTest, PrintsExactlyWhatWasRecorded) {
  const recorded_program_t& p = GetParam();
  const std::string path = source_path("tests/examples/recorded/" + p.name + ".txt");
  const std::string now = runs_of(p);
  if (std::getenv("KX_RECORD_RUNS")) {
    std::ofstream(path, std::ios::binary) << now;
    GTEST_SKIP() << "recorded " << path;
  }
  const std::string recorded = read_text(path);
  ASSERT_FALSE(recorded.empty()) << path << " is missing";
  // Compared line by line, so that a difference names its place instead of printing megabytes.
  size_t a = 0, b = 0, line = 1;
  while (a < recorded.size() && b < now.size()) {
    size_t ea = recorded.find('\n', a), eb = now.find('\n', b);
    std::string la = recorded.substr(a, ea - a), lb = now.substr(b, eb - b);
    ASSERT_EQ(la, lb) << path << ":" << line;
    if (ea == std::string::npos || eb == std::string::npos) break;
    a = ea + 1, b = eb + 1, line++;
  }
  EXPECT_EQ(recorded.size(), now.size()) << path << " differs in length after line " << line;
}

INSTANTIATE_TEST_SUITE_P(Programs, RecordedRunTest, testing::ValuesIn(recorded_programs()),
                         [](const testing::TestParamInfo<recorded_program_t>& i) { return i.param.name; });

}  // namespace
}  // namespace kx_examples
