// Runs through the library against kxrun as the oracle: the same outputs, W and T, and the
// same messages for each kind of failure; the largest number of live threads against a hand
// count; and the child-process runner's isolation of crashes and memory limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/inputs.h"
#include "analysis/run.h"
#include "tests/analysis/programs.h"

namespace kx {
namespace {

using analysis_test::compiled_bytes;
using analysis_test::compiled_path;

// x = 7 / (n - n) divides by zero whatever n is, so every run ends in a division error. It is
// compiled from inline text under the name divide.kx.
const char* const divide_source = "divide.kx";
const char* const divide_text = "input int n;\noutput int x;\nx = 7 / (n - n);\n";

// For each example, the input is generated from the binary's own input declarations at size n,
// then the same input goes through run_program and through kxrun, whose W, T and output serve as
// the oracle.
TEST(Run, MatchesKxrunOnGeneratedInputs) {
  struct Case {
    const char* source;
    int64_t n;
  } cases[] = {{"examples/sum_tree.kx", 37},
               {"examples/prefix_sums_doubling.kx", 64},
               {"examples/odd_even_sort.kx", 33},
               {"examples/matrix_multiply.kx", 6},
               {"examples/list_ranking.kx", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<unsigned char> binary = compiled_bytes(c.source);
    ASSERT_FALSE(binary.empty());
    std::string error;
    // The machine is loaded only to read its input variables, and it is deleted before the run.
    virtual_machine_t* vm = load_machine(binary, error);
    ASSERT_NE(vm, nullptr) << error;
    input_options_t o;
    // A path containing "list" selects list-shaped input, which the list ranking example needs.
    if (std::string(c.source).find("list") != std::string::npos) o.generator = GEN_LIST;
    std::string input;
    // generate_input returns 0 on success; otherwise error holds the reason.
    ASSERT_EQ(generate_input(vm->in_vars, vm->n_in, c.n, 0, o, input, error), 0) << error;
    virtual_machine_t_delete(vm);

    run_result_t r = run_program(binary, input, {}, true);
    analysis_test::kxrun_result k = analysis_test::kxrun(compiled_path(c.source), input);
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(r.status, RUN_OK) << r.error;
    EXPECT_EQ(r.W, k.W);
    EXPECT_EQ(r.T, k.T);
    EXPECT_EQ(r.output, k.output);
    EXPECT_EQ(r.error, "");
    EXPECT_GE(r.seconds, 0);
  }
}

TEST(Run, LargestNumberOfLiveThreads) {
  // sum_tree's widest pardo has n threads beside the root.
  std::vector<unsigned char> sum = compiled_bytes("examples/sum_tree.kx");
  // Ten elements give ten threads plus the root, 11 in all.
  EXPECT_EQ(run_program(sum, "[1 2 3 4 5 6 7 8 9 10]", {}, false).max_threads, 11);
  // matrix_multiply nests pardo (i : n) pardo (j : p) pardo (k : m): every level stays alive,
  // n + n·p + n·p·m threads beside the root for 2×3 times 3×4 matrices.
  std::vector<unsigned char> mm = compiled_bytes("examples/matrix_multiply.kx");
  run_result_t r = run_program(mm, "[[1 2 3] [4 5 6]] [[1 2 3 4] [5 6 7 8] [9 10 11 12]]", {}, false);
  EXPECT_EQ(r.status, RUN_OK) << r.error;
  // 1 + 2 + 8 + 24 = 35 live threads at the deepest point.
  EXPECT_EQ(r.max_threads, 1 + 2 + 2 * 4 + 2 * 4 * 3);
  // A program without pardo has only the root.
  std::vector<unsigned char> divide = compiled_bytes(divide_source, divide_text);
  EXPECT_EQ(run_program(divide, "5", {}, false).max_threads, 1);
}

TEST(Run, FailuresCarryTheMachinesMessages) {
  std::vector<unsigned char> divide = compiled_bytes(divide_source, divide_text);
  std::vector<unsigned char> sum = compiled_bytes("examples/sum_tree.kx");
  struct Case {
    const std::vector<unsigned char>* binary;
    std::string path;
    const char* input;
    int status;
  } cases[] = {{&divide, compiled_path(divide_source, divide_text), "5", RUN_ERROR},
               {&sum, compiled_path("examples/sum_tree.kx"), "[1 2", RUN_BAD_INPUT},
               {&sum, compiled_path("examples/sum_tree.kx"), "[1 x]", RUN_BAD_INPUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    run_result_t r = run_program(*c.binary, c.input, {}, true);
    analysis_test::kxrun_result k = analysis_test::kxrun(c.path, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.error, k.err);
  }
  // Three arbitrary bytes are not a binary, and the message is the loader's.
  run_result_t bad = run_program({1, 2, 3}, "", {}, false);
  EXPECT_EQ(bad.status, RUN_BAD_BINARY);
  EXPECT_EQ(bad.error, "invalid input file\n");
}

TEST(Run, StepLimitStopsTheRun) {
  std::vector<unsigned char> sum = compiled_bytes("examples/sum_tree.kx");
  run_result_t full = run_program(sum, "[1 2 3 4 5 6 7 8]", {}, false);
  ASSERT_EQ(full.status, RUN_OK);
  // The limits count as kxrun's do: steps are T, work is W; a run stops after the step that
  // passes one, with kxrun's message.
  run_limits_t limits;
  // With a limit of 5 steps, the run stops after step 6, the first one past the limit, and r.T
  // reports that 6.
  limits.max_steps = 5;
  run_result_t r = run_program(sum, "[1 2 3 4 5 6 7 8]", limits, false);
  EXPECT_EQ(r.status, RUN_STEP_LIMIT);
  EXPECT_EQ(r.error.rfind("step limit reached: T = 6 > 5\n  at ", 0), 0u) << r.error;
  EXPECT_EQ(r.T, 6);
  // One below the full T stops the run on its last step, so T still equals full.T.
  limits.max_steps = full.T - 1;
  r = run_program(sum, "[1 2 3 4 5 6 7 8]", limits, false);
  EXPECT_EQ(r.status, RUN_STEP_LIMIT);
  EXPECT_EQ(r.T, full.T);
  // With max_steps at 0, the step limit no longer stops this run; the work limit one below the
  // full W ends it with RUN_LIMIT.
  limits.max_steps = 0;
  limits.max_work = full.W - 1;
  r = run_program(sum, "[1 2 3 4 5 6 7 8]", limits, false);
  EXPECT_EQ(r.status, RUN_LIMIT);
  EXPECT_EQ(r.error.rfind("work limit reached: W = ", 0), 0u) << r.error;
  // Limits the run stays within change nothing.
  limits.max_steps = full.T;
  limits.max_work = full.W;
  EXPECT_EQ(run_program(sum, "[1 2 3 4 5 6 7 8]", limits, false).W, full.W);
}

TEST(Run, DepthAndMemoryLimitsOfTheMachine) {
  // f recurses without end; with default limits the machine stops it at 100000 nested calls.
  std::vector<unsigned char> runaway = compiled_bytes("runaway.kx", "int f(int n) { return f(n + 1) + 1; }\noutput int s;\ns = f(0);\n");
  run_result_t r = run_program(runaway, "", {}, false);
  EXPECT_EQ(r.status, RUN_LIMIT);
  EXPECT_EQ(r.error.rfind("recursion too deep: 100000 nested calls of f (", 0), 0u) << r.error;
  run_limits_t limits;
  // With max_depth at 0 the same recursion runs on until the 8 MiB (8 << 20 bytes) memory limit
  // ends it.
  limits.max_depth = 0;
  limits.max_memory = 8 << 20;
  r = run_program(runaway, "", limits, false);
  EXPECT_EQ(r.status, RUN_MEMORY_LIMIT);
  EXPECT_EQ(r.error.rfind("memory limit reached: ", 0), 0u) << r.error;
}

TEST(Run, ChildProcessesIsolateEachRun) {
  std::vector<unsigned char> sum = compiled_bytes("examples/sum_tree.kx");
  // text makes an input job that returns a fixed string and succeeds.
  auto text = [](const char* s) {
    return [s](std::string& input, std::string&) {
      input = s;
      return 0;
    };
  };
  std::vector<run_job_t> jobs;
  jobs.push_back({text("[1 2 3 4 5 6 7 8]"), {}});
  // A job that returns -1 with a message becomes RUN_BAD_INPUT, with a newline added to the
  // message.
  jobs.push_back({[](std::string&, std::string& error) {
                    error = "no input today";
                    return -1;
                  },
                  {}});
  // abort raises signal 6 inside that job's child only; the batch still returns 0 and the other
  // jobs finish.
  jobs.push_back({[](std::string&, std::string&) -> int { std::abort(); }, {}});
  jobs.push_back({text("[1 2"), {}});
  jobs.push_back({text("[5 5 5]"), {}});
  std::vector<size_t> order;
  // The callback records each finished job index, so its count shows every job was reported
  // exactly once.
  ASSERT_EQ(run_isolated(sum, jobs, {}, 3, true, [&](size_t j) { order.push_back(j); }), 0);
  EXPECT_EQ(order.size(), jobs.size());

  run_result_t direct = run_program(sum, "[1 2 3 4 5 6 7 8]", {}, true);
  EXPECT_EQ(jobs[0].result.status, RUN_OK);
  EXPECT_EQ(jobs[0].result.W, direct.W);
  EXPECT_EQ(jobs[0].result.T, direct.T);
  EXPECT_EQ(jobs[0].result.max_threads, direct.max_threads);
  EXPECT_EQ(jobs[0].result.output, direct.output);
  EXPECT_EQ(jobs[1].result.status, RUN_BAD_INPUT);
  EXPECT_EQ(jobs[1].result.error, "no input today\n");
  EXPECT_EQ(jobs[2].result.status, RUN_CRASHED);
  EXPECT_EQ(jobs[2].result.error.rfind("the run's process was ended by signal 6", 0), 0u) << jobs[2].result.error;
  EXPECT_EQ(jobs[3].result.status, RUN_BAD_INPUT);
  EXPECT_EQ(jobs[3].result.error, run_program(sum, "[1 2", {}, false).error);
  // 5 + 5 + 5 = 15.
  EXPECT_EQ(jobs[4].result.output, "15\n");
}

TEST(Run, MemoryLimitOfAChildProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not leave room for the sanitizer's shadow memory";
#else
  std::vector<unsigned char> sum = compiled_bytes("examples/sum_tree.kx");
  std::vector<run_job_t> jobs;
  jobs.push_back({[](std::string& input, std::string&) {
                    // A 1 GiB input is far past the 256 MiB address-space limit set below.
                    input.assign(size_t(1) << 30, ' ');  // more than the limit allows
                    return 0;
                  },
                  {}});
  jobs.push_back({[](std::string& input, std::string&) {
                    input = "[1 2 3]";
                    return 0;
                  },
                  {}});
  run_limits_t limits;
  limits.max_address_space = uint64_t(256) << 20;
  // The second job still succeeds with 1 + 2 + 3 = 6, so a memory failure in one child does not
  // affect the next.
  ASSERT_EQ(run_isolated(sum, jobs, limits, 1, true, [](size_t) {}), 0);
  EXPECT_EQ(jobs[0].result.status, RUN_MEMORY_LIMIT) << jobs[0].result.error;
  EXPECT_EQ(jobs[1].result.status, RUN_OK) << jobs[1].result.error;
  EXPECT_EQ(jobs[1].result.output, "6\n");
#endif
}

}  // namespace
}  // namespace kx
