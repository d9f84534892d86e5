// The W/T profile: per-line figures against hand derivations from the cost rules, the
// columns' sums against the run's W and T on every example, the run itself unchanged by
// profiling (kxrun both ways), the JSON document against its documented schema, and the
// annotated listing of one program as a golden file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/profile.h"
#include "analysis/run.h"
#include "tests/analysis/programs.h"
#include "tests/support/process.h"

namespace kx {
namespace {

using analysis_test::compiled_bytes;
using analysis_test::compiled_path;

struct line_figures {
  uint32_t line;
  int64_t W, T, threads_started;
  bool operator==(const line_figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const line_figures& l) {
  return os << "{line " << l.line << ": W " << l.W << ", T " << l.T << ", started " << l.threads_started << "}";
}

// The line view in line order.
std::vector<line_figures> by_line(const profile_report_t& r) {
  std::map<uint32_t, line_figures> m;
  for (const profile_line_t& row : r.lines) m[row.line] = {row.line, row.W, row.T, row.threads_started};
  std::vector<line_figures> v;
  for (auto& [line, f] : m) v.push_back(f);
  return v;
}

profile_report_t profiled(const std::string& source, const std::string& input, run_result_t* result = nullptr,
                          const std::string& text = "", int sort = PROFILE_SORT_W) {
  profile_report_t report;
  run_result_t r = run_program_profiled(compiled_bytes(source, text), input, run_limits_t{}, true, sort, &report);
  if (result) *result = r;
  return report;
}

// Per-line W and T derived by hand from the cost rules (docs/cost-model.md); "started" is
// the threads a pardo line started. Each derivation is in the case's notes.
TEST(Profile, PerLineFiguresMatchTheCostRules) {
  struct Case {
    const char* source;
    const char* input;
    const char* output;
    std::vector<line_figures> lines;
  };
  const Case cases[] = {
      // Tree sum of [3 1 4]: n = 3.
      //  21 output int sum;                3
      //  23 int n = A.size;                A.size 3 + store 2 = 5
      //  24 int B[n];                      n 2 + 19 = 21
      //  25 pardo (i : n)                  count 2 + start 2 + end 1 = 5, 3 threads
      //  26 B[i] = A[i];                   A[i] 2+10, store 2+10: 24 steps in 3 threads: W 72
      //  28 int m = n;                     2 + 2 = 4
      //  29 while (m > 1)                  2 rounds (m = 3, 2): 2·(c 4 + 3) + c 4 + 2 = 20
      //  30 pardo (i : m / 2)              m / 2 is 4: 4 + 2 + 1 = 7 a round, 14; 1 thread each
      //  31 B[i] = B[2*i] + B[2*i+1];      14 + 16 + 1 + store 2+10 = 43 a round, one thread: 86
      //  32 if (m % 2 == 1)                condition 6, divide 1, the taken branch's end 1: 8
      //                                    a round (the untaken branch costs nothing): 16
      //  33 B[m / 2] = B[m - 1];           only for m = 3: B[m-1] 4+10, store 4+10: 28
      //  34 m = m - m / 2;                 2 + 4 + 1 + store 2 = 9 a round: 18
      //  36 sum = B[0];                    1 + 10 + 2 = 13
      // W = 305, T = 257.
      {"examples/sum_tree.kx",
       "[3 1 4]",
       "8\n",
       {{21, 3, 3, 0},
        {23, 5, 5, 0},
        {24, 21, 21, 0},
        {25, 5, 5, 3},
        {26, 72, 24, 0},
        {28, 4, 4, 0},
        {29, 20, 20, 0},
        {30, 14, 14, 2},
        {31, 86, 86, 0},
        {32, 16, 16, 0},
        {33, 28, 28, 0},
        {34, 18, 18, 0},
        {36, 13, 13, 0}}},
      // List ranking of next = [1 1] (element 0, then element 1, the last): n = 2.
      //  21 int n = next.size;             5
      //  22 output int rank[n];            2 + 19 = 21
      //  24 int N[n];                      21
      //  25 pardo (i : n) {                2 + 2 + 1 = 5, 2 threads
      //  26 N[i] = next[i];                12 + 12 = 24 steps in 2 threads: W 48
      //  27 rank[i] = next[i] != i;        next[i] 12, i 2, != 2, store 2+10: 28; W 56
      //  30 for (round = 0; round < log(n); round++)
      //                                    init 3; condition 2 + (2 + 1) + 1 = 6; step 8;
      //                                    log 2 = 1 round: 3 + (6 + 8 + 3) + 6 + 2 = 28
      //  31 pardo (i : n) {                5, 2 threads
      //  32 rank[i] = rank[i] + rank[N[i]];  12 + (12 + 10) + 1 + 12 = 47 steps; W 94
      //  33 N[i] = N[N[i]];                22 + 12 = 34 steps; W 68
      // W = 5+21+21+5+48+56+28+5+94+68 = 351, T = 5+21+21+5+24+28+28+5+47+34 = 218.
      {"examples/list_ranking.kx",
       "[1 1]",
       "[1 0]\n",
       {{21, 5, 5, 0},
        {22, 21, 21, 0},
        {24, 21, 21, 0},
        {25, 5, 5, 2},
        {26, 48, 24, 0},
        {27, 56, 28, 0},
        {30, 28, 28, 0},
        {31, 5, 5, 2},
        {32, 94, 47, 0},
        {33, 68, 34, 0}}},
      // Odd-even transposition sort of [2 1]: n = 2, one round of the phase loop.
      //  15 int n = A.size;                5
      //  16 output int S[n];               21
      //  18 pardo (i : n)                  5, 2 threads
      //  19 S[i] = A[i];                   24 steps in 2 threads: W 48
      //  21 for (phase = 0; phase < n; phase = phase + 2)
      //                                    init 3; condition 5; step 2 + 1 + 1 + 2 = 6;
      //                                    1 round: 3 + (5 + 6 + 3) + 5 + 2 = 24
      //  22 pardo (i : n / 2) {            n / 2 is 4: 4 + 2 + 1 = 7, 1 thread
      //  23 int a = S[2*i], b = S[2*i+1];  (14 + 2) + (16 + 2) = 34
      //  24 if (a > b) {                   condition 5, divide 1; 2 > 1, so only the
      //                                    then-branch runs, and its end 1: 7
      //  25 S[2 * i] = b;                  2 + 4 + 10 = 16
      //  26 S[2 * i + 1] = a;              2 + 6 + 10 = 18
      //  29 pardo (i : (n - 1) / 2) {      (n - 1) / 2 is 6: 6 + 2 = 8, no thread; the end
      //                                    of a pardo without threads costs nothing
      // W = 5+21+5+48+24+7+34+7+16+18+8 = 193, T = 5+21+5+24+24+7+34+7+16+18+8 = 169.
      {"examples/odd_even_sort.kx",
       "[2 1]",
       "[1 2]\n",
       {{15, 5, 5, 0},
        {16, 21, 21, 0},
        {18, 5, 5, 2},
        {19, 48, 24, 0},
        {21, 24, 24, 0},
        {22, 7, 7, 1},
        {23, 34, 34, 0},
        {24, 7, 7, 0},
        {25, 16, 16, 0},
        {26, 18, 18, 0},
        {29, 8, 8, 0}}},
      // The sort statement of docs/cost/sort.kx on 8 elements: 5 steps, and the sorting
      // itself 8 · 3 = 24 work and 3 time, all on its line: W 29, T 8.
      {"docs/cost/sort.kx", "[5 3 8 1 9 2 7 4]", "", {{2, 29, 8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    run_result_t result;
    profile_report_t r = profiled(c.source, c.input, &result);
    ASSERT_EQ(result.status, RUN_OK) << result.error;
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(by_line(r), c.lines);
    int64_t W = 0, T = 0;
    for (const line_figures& l : c.lines) {
      W += l.W;
      T += l.T;
    }
    EXPECT_EQ(result.W, W);
    EXPECT_EQ(result.T, T);
  }
}

// The pardo and function views of the tree sum above and of a call, by hand.
TEST(Profile, PardoAndFunctionViews) {
  profile_report_t tree = profiled("examples/sum_tree.kx", "[3 1 4]");
  ASSERT_EQ(tree.pardos.size(), 2u);
  // The leaves: 1 run of 3 threads, body 24 steps; the levels: 2 runs of 1 thread, 43 steps.
  EXPECT_EQ(tree.pardos[0].line, 25u);
  EXPECT_EQ(tree.pardos[0].runs, 1);
  EXPECT_EQ(tree.pardos[0].threads, 3);
  EXPECT_EQ(tree.pardos[0].W, 72);
  EXPECT_EQ(tree.pardos[0].T, 24);
  EXPECT_EQ(tree.pardos[1].line, 30u);
  EXPECT_EQ(tree.pardos[1].runs, 2);
  EXPECT_EQ(tree.pardos[1].threads, 2);
  EXPECT_EQ(tree.pardos[1].W, 86);
  EXPECT_EQ(tree.pardos[1].T, 86);

  // docs/cost/call.kx: main takes 3 (output int y) + 1 (the argument) + 1 (CALL) + 2 (the
  // store of y) = 7; square the parameter store 3, return v * v 8, the return 1: 12.
  run_result_t result;
  profile_report_t call = profiled("docs/cost/call.kx", "", &result);
  ASSERT_EQ(result.status, RUN_OK);
  ASSERT_EQ(call.functions.size(), 2u);
  const profile_function_row_t& main = call.functions[0];
  const profile_function_row_t& square = call.functions[1];
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.W_inclusive, 19);
  EXPECT_EQ(main.W_exclusive, 7);
  EXPECT_EQ(main.T_exclusive, 7);
  EXPECT_EQ(square.name, "square");
  EXPECT_EQ(square.calls, 1);
  EXPECT_EQ(square.W_inclusive, 12);
  EXPECT_EQ(square.T_inclusive, 12);
  EXPECT_EQ(square.W_exclusive, 12);

  // A recursive function called from a pardo: inclusive figures count each outermost call
  // once, so fact's inclusive equals its exclusive, and main's exclusive and fact's
  // inclusive make the whole run.
  const char* recursive =
      "int fact(int k) {\n"
      "  if (k <= 1) return 1;\n"
      "  return k * fact(k - 1);\n"
      "}\n"
      "output int F[4];\n"
      "pardo (i : 4)\n"
      "  F[i] = fact(i + 1);\n";
  profile_report_t rec = profiled("fact.kx", "", &result, recursive);
  ASSERT_EQ(result.status, RUN_OK) << result.error;
  EXPECT_EQ(result.output, "[1 2 6 24]\n");
  ASSERT_EQ(rec.functions.size(), 2u);
  EXPECT_EQ(rec.functions[1].calls, 4);  // one call for the group, then three levels deeper
  EXPECT_EQ(rec.functions[1].W_inclusive, rec.functions[1].W_exclusive);
  EXPECT_EQ(rec.functions[1].T_inclusive, rec.functions[1].T_exclusive);
  EXPECT_EQ(rec.functions[0].W_exclusive + rec.functions[1].W_inclusive, result.W);
  EXPECT_EQ(rec.functions[0].T_exclusive + rec.functions[1].T_inclusive, result.T);
}

std::vector<std::string> example_names() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(KX_SOURCE_DIR "/examples"))
    if (e.path().extension() == ".kx") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every column sums to the run's own figure, and the run is the one without the profile.
TEST(Profile, SumsAreTheRunsWorkAndTimeOnEveryExample) {
  std::vector<std::string> names = example_names();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string source = "examples/" + name + ".kx";
    std::string input = test::read_whole_file(KX_SOURCE_DIR "/examples/" + name + ".in");
    run_result_t plain = run_program(compiled_bytes(source), input, run_limits_t{}, true);
    for (int sort : {PROFILE_SORT_W, PROFILE_SORT_T}) {
      run_result_t result;
      profile_report_t r = profiled(source, input, &result, "", sort);
      ASSERT_EQ(result.status, RUN_OK) << result.error;
      EXPECT_EQ(result.output, plain.output);
      EXPECT_EQ(result.W, plain.W);
      EXPECT_EQ(result.T, plain.T);
      EXPECT_EQ(r.W, plain.W);
      int64_t W = 0, T = 0, fW = 0, fT = 0, steps = 0;
      for (const profile_line_t& row : r.lines) {
        W += row.W;
        T += row.T;
        steps += row.steps;
      }
      for (const profile_function_row_t& f : r.functions) {
        fW += f.W_exclusive;
        fT += f.T_exclusive;
      }
      EXPECT_EQ(W, plain.W);
      EXPECT_EQ(T, plain.T);
      EXPECT_EQ(fW, plain.W);
      EXPECT_EQ(fT, plain.T);
      EXPECT_EQ(steps, r.steps);
      EXPECT_LE(r.steps, r.T);
      for (size_t i = 1; i < r.lines.size(); i++) {
        const profile_line_t &a = r.lines[i - 1], &b = r.lines[i];
        EXPECT_GE(sort == PROFILE_SORT_T ? a.T : a.W, sort == PROFILE_SORT_T ? b.T : b.W);
      }
    }
  }
}

// A run without a step limit takes some sequences of a group's instructions as one pass; the
// profile charges each instruction of them as it does when the run goes one instruction at a
// time (with a step limit far beyond the run): the same document, on every example and on a
// sequence that begins on one line and ends on the next.
TEST(Profile, SequencesTakenAtOnceAreChargedAsStepByStep) {
  std::vector<std::pair<std::string, std::string>> programs;  // source file or text, input
  for (const std::string& name : example_names())
    programs.push_back({"examples/" + name + ".kx", test::read_whole_file(KX_SOURCE_DIR "/examples/" + name + ".in")});
  const std::string across = "input int A[_];\noutput int B[4];\npardo (i : 4) {\n  int y = A[i];\n"
                             "  B[i] = y\n         + i;\n}\n";
  programs.push_back({"", "[5 6 7 8]"});
  for (const auto& [source, input] : programs) {
    SCOPED_TRACE(source.empty() ? across : source);
    const std::vector<unsigned char> binary =
        source.empty() ? compiled_bytes("across.kx", across) : compiled_bytes(source);
    profile_report_t whole, stepwise;
    run_result_t a = run_program_profiled(binary, input, run_limits_t{}, true, PROFILE_SORT_W, &whole);
    run_limits_t far;
    far.max_steps = int64_t(1) << 40;
    run_result_t b = run_program_profiled(binary, input, far, true, PROFILE_SORT_W, &stepwise);
    ASSERT_EQ(a.status, RUN_OK) << a.error;
    ASSERT_EQ(b.status, RUN_OK) << b.error;
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(profile_json(whole, PROFILE_SORT_W, "p", "ok"), profile_json(stepwise, PROFILE_SORT_W, "p", "ok"));
  }
}

test::process_result kxrun(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"kxrun"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_captured(KX_BINARY_DIR "/runner/kxrun", argv, input, "", "/tmp");
}

// kxrun with --profile prints what it prints without it, statuses and messages included, on
// every example and on runs that end with an error or a limit; the profile follows on
// standard error.
TEST(Profile, KxrunRunsTheSameWithAndWithoutProfile) {
  struct Case {
    std::string source, text, input;
    std::vector<std::string> options;
  };
  std::vector<Case> cases;
  for (const std::string& name : example_names())
    cases.push_back({"examples/" + name + ".kx", "", test::read_whole_file(KX_SOURCE_DIR "/examples/" + name + ".in"), {}});
  cases.push_back({"examples/sum_tree.kx", "", "[3 1 4 1 5]", {"-t"}});
  cases.push_back({"examples/sum_tree.kx", "", "[3 1 4 1 5]", {"--max-steps", "100"}});
  cases.push_back({"examples/sum_tree.kx", "", "[3 1 4 1 5]", {"--max-work", "150"}});
  cases.push_back({"examples/odd_even_sort.kx", "", "[3 1 4 1 5]", {"--max-memory", "20K"}});
  cases.push_back({"divide.kx", "input int n;\noutput int x;\npardo (i : 3)\n  if (i == 2) x = 7 / (n - n);\n", "4", {}});
  cases.push_back({"conflict.kx", "#mode EREW\noutput int x;\npardo (i : 3) x = i;\n", "", {}});
  cases.push_back({"bad_input.kx", "input int n;\noutput int x;\nx = n;\n", "[1 2]", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (c.options.empty() ? "" : " " + c.options[0]));
    std::string path = compiled_path(c.source, c.text);
    ASSERT_FALSE(path.empty());
    std::vector<std::string> plain_args = c.options, profile_args = c.options;
    plain_args.push_back(path);
    profile_args.push_back("--profile");
    profile_args.push_back(path);
    test::process_result plain = kxrun(plain_args, c.input);
    test::process_result profiled_run = kxrun(profile_args, c.input);
    EXPECT_EQ(profiled_run.out, plain.out);
    EXPECT_EQ(profiled_run.status, plain.status);
    ASSERT_EQ(profiled_run.err.substr(0, plain.err.size()), plain.err);
    std::string profile = profiled_run.err.substr(plain.err.size());
    if (plain.status == 255) {
      EXPECT_EQ(profile, "");  // the input was refused: there was no run to profile
    } else {
      EXPECT_EQ(profile.rfind("profile: W ", 0), 0u) << profile;
    }
  }
}

TEST(Profile, KxrunOptions) {
  std::string path = compiled_path("examples/sum_tree.kx");
  // Refused values: a usage error, status 1, before anything runs.
  for (const char* bad : {"--profile-sort=x", "--profile-format=xml", "--profile="}) {
    test::process_result r = kxrun({bad, path}, "[1 2]");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string("kxrun: invalid value '"), 0), 0u) << r.err;
  }
  // --profile=FILE: standard error stays empty; the companions alone turn the profile on.
  std::string file = "/tmp/kx_profile_test_" + std::to_string(::getpid()) + ".txt";
  test::process_result r = kxrun({"--profile=" + file, "--profile-sort=t", path}, "[3 1 4]");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "8\nW/T: 305 257\n");
  EXPECT_EQ(r.err, "");
  std::string text = test::read_whole_file(file);
  std::remove(file.c_str());
  EXPECT_EQ(text.rfind("profile: W 305, T 257, 257 steps\n\nlines by T:\n", 0), 0u) << text;
  test::process_result annotated = kxrun({"--profile-annotate", path}, "[3 1 4]");
  EXPECT_NE(annotated.err.find("          72         24     26    B[i] = A[i];"), std::string::npos) << annotated.err;
  test::process_result unwritable = kxrun({"--profile=/nonexistent/dir/p", path}, "[3 1 4]");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "cannot write the profile to /nonexistent/dir/p\n");
}

// The JSON document parses, has every member the schema in docs/tools.md gives with its
// type, and its figures agree with the text views.
TEST(Profile, JsonFollowsTheSchema) {
  using json = nlohmann::json;
  std::string path = compiled_path("examples/sum_tree.kx");
  test::process_result r = kxrun({"--profile-format=json", path}, "[3 1 4]");
  ASSERT_EQ(r.status, 0);
  json doc = json::parse(r.err, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.err;
  EXPECT_EQ(doc["format"], "kx-profile");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["program"], path);
  EXPECT_EQ(doc["outcome"], "ok");
  EXPECT_EQ(doc["W"], 305);
  EXPECT_EQ(doc["T"], 257);
  EXPECT_EQ(doc["steps"], 257);
  EXPECT_EQ(doc["peak_threads"], 3);
  EXPECT_EQ(doc["line_information"], true);
  EXPECT_EQ(doc["sort"], "W");
  auto has = [](const json& o, const std::vector<std::pair<const char*, json::value_t>>& members) {
    for (auto& [name, type] : members) {
      ASSERT_TRUE(o.contains(name)) << name << " in " << o.dump();
      json::value_t t = o[name].type();
      if (type == json::value_t::number_integer)  // nlohmann reads non-negative numbers as unsigned
        EXPECT_TRUE(t == json::value_t::number_integer || t == json::value_t::number_unsigned) << name;
      else
        EXPECT_EQ(t, type) << name;
    }
  };
  const auto I = json::value_t::number_integer, S = json::value_t::string, F = json::value_t::number_float;
  int64_t W = 0, T = 0;
  ASSERT_TRUE(doc["lines"].is_array());
  for (const json& l : doc["lines"]) {
    has(l, {{"file", S}, {"line", I}, {"function", I}, {"W", I}, {"T", I}, {"steps", I}, {"max_active", I},
            {"threads_started", I}});
    W += l["W"].get<int64_t>();
    T += l["T"].get<int64_t>();
  }
  EXPECT_EQ(W, 305);
  EXPECT_EQ(T, 257);
  EXPECT_EQ(doc["lines"][0]["line"], 31);  // the heaviest line first
  ASSERT_EQ(doc["functions"].size(), 1u);
  has(doc["functions"][0], {{"index", I}, {"name", S}, {"calls", I}, {"W_inclusive", I}, {"W_exclusive", I},
                            {"T_inclusive", I}, {"T_exclusive", I}});
  ASSERT_EQ(doc["pardos"].size(), 2u);
  for (const json& p : doc["pardos"])
    has(p, {{"address", I}, {"file", S}, {"line", I}, {"column", I}, {"runs", I}, {"threads", I}, {"W", I},
            {"T", I}, {"parallelism", F}});
  EXPECT_DOUBLE_EQ(doc["pardos"][0]["parallelism"].get<double>(), 3.0);
  W = 0;
  for (const json& a : doc["addresses"]) {
    has(a, {{"address", I}, {"function", I}, {"W", I}, {"T", I}, {"steps", I}, {"max_active", I},
            {"threads_started", I}});
    W += a["W"].get<int64_t>();
  }
  EXPECT_EQ(W, 305);

  // A run stopped by a limit still writes its document, with the figures so far.
  test::process_result limited = kxrun({"--profile-format=json", "--max-steps", "100", path}, "[3 1 4]");
  EXPECT_EQ(limited.status, 252);
  size_t at = limited.err.find('{');
  ASSERT_NE(at, std::string::npos);
  json partial = json::parse(limited.err.substr(at), nullptr, false);
  ASSERT_FALSE(partial.is_discarded()) << limited.err;
  EXPECT_EQ(partial["outcome"], "limit");
  EXPECT_EQ(partial["T"], 101);

  // A file name that is not UTF-8 is written with its bad bytes replaced, not refused.
  std::string odd = "/tmp/kx_profile_test_\xff_" + std::to_string(::getpid()) + ".kxb";
  std::filesystem::copy_file(path, odd, std::filesystem::copy_options::overwrite_existing);
  test::process_result named = kxrun({"--profile-format=json", odd}, "[3 1 4]");
  std::remove(odd.c_str());
  EXPECT_EQ(named.status, 0) << named.err;
  json renamed = json::parse(named.err, nullptr, false);
  ASSERT_FALSE(renamed.is_discarded()) << named.err;
  EXPECT_EQ(renamed["program"], "/tmp/kx_profile_test_\xef\xbf\xbd_" + std::to_string(::getpid()) + ".kxb");
}

// A binary without debug section: the figures by code address and function, with a note.
TEST(Profile, WithoutLineInformation) {
  std::string path = "/tmp/kx_profile_test_" + std::to_string(::getpid()) + ".kxb";
  test::process_result c = test::run_captured(KX_BINARY_DIR "/compiler/kxc",
                                              {"kxc", "-x", "-o", path, KX_SOURCE_DIR "/docs/cost/call.kx"}, "", "", "/tmp");
  ASSERT_EQ(c.status, 0) << c.err;
  test::process_result r = kxrun({"--profile", path}, "");
  test::process_result annotated = kxrun({"--profile-annotate", path}, "");
  std::remove(path.c_str());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "9\nW/T: 19 19\n");
  EXPECT_EQ(r.err.rfind("profile: W 19, T 19, 19 steps\n"
                        "note: the binary has no line information (no debug section): figures by code address and "
                        "function\n\ncode addresses by W:\n",
                        0),
            0u)
      << r.err;
  // Every row names an address and its function; main's rows and square's add up to the
  // hand figures of the call (7 and 12).
  int64_t in_main = 0, in_square = 0;
  size_t rows = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    long long W, T;
    int address;
    char function[32];
    if (std::sscanf(line.c_str(), "%lld %*f%% %lld %*f%% %*d %*d address %d in %31s", &W, &T, &address, function) == 4) {
      rows++;
      EXPECT_EQ(W, T);
      (std::string(function) == "main" ? in_main : in_square) += W;
    }
  }
  EXPECT_GT(rows, 5u);
  EXPECT_EQ(in_main, 7);
  EXPECT_EQ(in_square, 12);
  EXPECT_NE(r.err.find("       1           12           12         12         12  function 0\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(annotated.err, "note: the binary has no line information (no debug section): no annotated listing\n");
}

// The annotated listing of the tree sum, as a golden file (source paths made relative).
TEST(Profile, AnnotatedListing) {
  std::string path = compiled_path("examples/sum_tree.kx");
  test::process_result r = kxrun({"--profile-annotate", path}, test::read_whole_file(KX_SOURCE_DIR "/examples/sum_tree.in"));
  ASSERT_EQ(r.status, 0);
  std::string listing = r.err;
  const std::string prefix = std::string(KX_SOURCE_DIR) + "/";
  for (size_t at; (at = listing.find(prefix)) != std::string::npos;) listing.erase(at, prefix.size());
  std::string golden = test::read_whole_file(KX_SOURCE_DIR "/tests/analysis/golden/sum_tree.annotated");
  EXPECT_EQ(listing, golden);
}

// The guide's profile of the tree sum is exactly what kxrun prints.
TEST(Profile, TheGuideShowsWhatKxrunPrints) {
  std::string path = compiled_path("examples/sum_tree.kx");
  test::process_result r = kxrun({"--profile", path}, test::read_whole_file(KX_SOURCE_DIR "/examples/sum_tree.in"));
  ASSERT_EQ(r.status, 0);
  std::string shown = r.out + r.err;
  const std::string prefix = std::string(KX_SOURCE_DIR) + "/";
  for (size_t at; (at = shown.find(prefix)) != std::string::npos;) shown.erase(at, prefix.size());
  std::string guide = test::read_whole_file(KX_SOURCE_DIR "/docs/guide.md");
  EXPECT_NE(guide.find("$ kxrun --profile sum_tree.kxb < examples/sum_tree.in\n" + shown + "```"), std::string::npos)
      << "docs/guide.md does not show this run:\n"
      << shown;
}

}  // namespace
}  // namespace kx
