// kxdb with the habits of gdb. Line stepping as a person expects it: step into a call stops
// once, at the first line of the body, with the callee's arguments; finish names the returned
// values; next over a call in a pardo stops once; without line information step and next
// fall back to stepi. Then the everyday commands: break FUNCTION, tbreak, condition, ignore,
// until and advance, info args and info locals, display, run < FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

const char* const FN = R"(output int total;
output int B[4];

int scaled(int v, int f) {
  int r = v * f;
  return r;
}

int depth(int v) {
  int s = scaled(v, 2);
  return s + 1;
}

total = depth(3);
pardo (i : 4) {
  B[i] = scaled(i, 3);
}
total = total + 1;
)";

// Compiles FN (with kxc's extra options) in dir; the binary's name.
std::string compile_fn(const scratch_dir& dir, std::vector<std::string> options = {}) {
  dir.write("fn.kx", FN);
  options.insert(options.end(), {"-o", "fn.bin", "fn.kx"});
  process_result r = run_process(kxc_path(), options, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return "fn.bin";
}

// A batch session of the commands; its standard output after the file's description.
process_result batch(const scratch_dir& dir, const std::string& file, const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"--color=never", "--batch"};
  for (const std::string& c : commands) args.insert(args.end(), {"-ex", c});
  args.push_back(file);
  process_result r = run_process(kxdb_path(), args, "", dir.path());
  size_t described = r.out.find("int B[_] : int \n");
  if (described != std::string::npos) r.out = r.out.substr(described + 16);
  return r;
}

TEST(KxdbStepping, IntoCallsFromMainAndFromAPardo) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile_fn(dir);
  process_result r = batch(dir, file,
                           {"break 14", "run", "step", "backtrace", "step", "backtrace", "step", "step", "finish",
                            "break 16", "continue", "step", "backtrace", "next", "finish", "next", "next"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:14\n"
            "breakpoint 1, main program at fn.kx:14\n"
            "fn.kx:14: total = depth(3);\n"
            "active threads: 1, W/T: 23 23\n"
            // Into depth: once, past the prologue, with its argument.
            "fn.kx:10:   int s = scaled(v, 2);\n"
            "active threads: 1, W/T: 28 28\n"
            "#0 depth (v=3) at fn.kx:10\n"
            "#1 main program at fn.kx:14\n"
            // One level further in.
            "fn.kx:5:   int r = v * f;\n"
            "active threads: 1, W/T: 39 39\n"
            "#0 scaled (v=3, f=2) at fn.kx:5\n"
            "#1 depth (v=3) at fn.kx:10\n"
            "#2 main program at fn.kx:14\n"
            "fn.kx:6:   return r;\n"
            "active threads: 1, W/T: 49 49\n"
            // Out of scaled, back in the line that called it; the return is no stop.
            "fn.kx:10:   int s = scaled(v, 2);\n"
            "active threads: 1, W/T: 54 54\n"
            "fn.kx:14: total = depth(3);\n"
            "active threads: 1, W/T: 64 64\n"
            "returned 7\n"
            "breakpoint 2 at fn.kx:16\n"
            "breakpoint 2, main program at fn.kx:16\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 69 69\n"
            // From a pardo: one stop for the group, the callee's arguments of the first thread.
            "fn.kx:5:   int r = v * f;\n"
            "active threads: 4, W/T: 106 79\n"
            "#0 scaled (v=0, f=3) at fn.kx:5\n"
            "#1 main program at fn.kx:16\n"
            "fn.kx:6:   return r;\n"
            "active threads: 4, W/T: 146 89\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 163 94\n"
            "thread 3 returned 0\n"
            "thread 4 returned 3\n"
            "thread 5 returned 6\n"
            "thread 6 returned 9\n"
            "fn.kx:15: pardo (i : 4) {\n"
            "active threads: 4, W/T: 211 106\n"
            "fn.kx:18: total = total + 1;\n"
            "active threads: 1, W/T: 212 107\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // next over the call inside the pardo stops once, at the pardo's end.
  r = batch(dir, file, {"break 16", "run", "next", "next"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:16\n"
            "breakpoint 1, main program at fn.kx:16\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 69 69\n"
            "fn.kx:15: pardo (i : 4) {\n"
            "active threads: 4, W/T: 211 106\n"
            "fn.kx:18: total = total + 1;\n"
            "active threads: 1, W/T: 212 107\n");
}

TEST(KxdbStepping, WithoutLineInformationStepIsStepi) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("at.kx", "output int x;\nx = 1;\n@1;\nx = x + 1;\nx = x * 5;\n");
  process_result c = run_process(kxc_path(), {"-x", "-o", "at.bin", "at.kx"}, "", dir.path());
  ASSERT_EQ(c.status, 0) << c.err;
  process_result r = run_process(kxdb_path(), {"--color=never", "--batch", "-ex", "run", "-ex", "step", "-ex", "next",
                                               "-ex", "stepi", "at.bin"},
                                 "", dir.path());
  size_t described = r.out.find("output variables\n");
  ASSERT_NE(described, std::string::npos) << r.out;
  // Each step is one machine step: T grows by one.
  EXPECT_EQ(r.out.substr(described),
            "output variables\n"
            "0000000000 (00000000)     : int \n"
            "breakpoint @1, main program, hit by 1 thread(s)\n"
            "active threads: 1, W/T: 7 7\n"
            "no line information: step acts as stepi\n"
            "active threads: 1, W/T: 8 8\n"
            "no line information: next acts as stepi\n"
            "active threads: 1, W/T: 9 9\n"
            "active threads: 1, W/T: 10 10\n");
  EXPECT_EQ(r.status, 0);
}

TEST(KxdbCommands, BreakpointsOfEveryKindInOneNumbering) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile_fn(dir);
  process_result r =
      batch(dir, file,
            {"break scaled", "tbreak 14", "break nosuch", "info breakpoints", "run", "info args", "continue",
             "info args", "info locals", "display v * 10", "display", "next", "info locals", "up", "info args",
             "undisplay 1", "condition 1 v == 2", "continue", "thread", "thread 5", "info args", "condition 1",
             "ignore 1 2", "info breakpoints", "until 18", "delete", "info breakpoints", "continue"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:5 (scaled)\n"
            "temporary breakpoint 2 at fn.kx:14\n"
            "no function nosuch\n"
            "num  enabled  hits  where\n"
            "1    yes      0     fn.kx:5 in scaled\n"
            "2    yes      0     fn.kx:14 (temporary)\n"
            "temporary breakpoint 2, main program at fn.kx:14\n"
            "fn.kx:14: total = depth(3);\n"
            "active threads: 1, W/T: 23 23\n"
            "no arguments\n"
            // break FUNCTION stops after the prologue, at the body's first line.
            "breakpoint 1, scaled (v=3, f=2) at fn.kx:5\n"
            "fn.kx:5:   int r = v * f;\n"
            "active threads: 1, W/T: 39 39\n"
            "int v = 3\n"
            "int f = 2\n"
            // r is declared on the line not yet run.
            "no locals\n"
            "1: int v * 10 = 30\n"
            "1: int v * 10 = 30\n"
            "fn.kx:6:   return r;\n"
            "active threads: 1, W/T: 49 49\n"
            "1: int v * 10 = 30\n"
            "int r = 6\n"
            "#1 depth (v=3) at fn.kx:10\n"
            "int v = 3\n"
            "breakpoint 1 now stops where v == 2\n"
            // The temporary breakpoint is gone; in the pardo only the thread with v == 2 holds
            // the condition, and the frame shows its arguments.
            "breakpoint 1, scaled (v=2, f=3) at fn.kx:5, hit by 1 thread(s)\n"
            "fn.kx:5:   int r = v * f;\n"
            "active threads: 4, W/T: 106 79\n"
            "no thread focused; print looks through thread 3\n"
            "focused thread 5\n"
            "int v = 2\n"
            "int f = 3\n"
            "breakpoint 1 now stops unconditionally\n"
            "breakpoint 1: its next 2 stop(s) are passed over\n"
            "num  enabled  hits  where\n"
            "1    yes      2     fn.kx:5 in scaled (next 2 passed over)\n"
            // until inside a function also stops when the function returns.
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 163 94\n"
            "no breakpoints\n"
            "program finished\n"
            "8\n"
            "[0 3 6 9]\n"
            "work: 218\n"
            "time: 113\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);  // break nosuch failed

  // ignore passes over the next stops, counting them: the call from depth is passed over, the
  // pardo's group call (one stop for its four threads) stops.
  r = batch(dir, file, {"break scaled", "ignore 1 1", "run", "info breakpoints", "until 18", "advance 17", "advance"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:5 (scaled)\n"
            "breakpoint 1: its next 1 stop(s) are passed over\n"
            "breakpoint 1, scaled (v=0, f=3) at fn.kx:5\n"
            "fn.kx:5:   int r = v * f;\n"
            "active threads: 4, W/T: 106 79\n"
            "num  enabled  hits  where\n"
            "1    yes      2     fn.kx:5 in scaled\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 163 94\n"
            "no code at fn.kx:17\n"
            "usage: advance LINE\n");

  // until in the main program runs to the line.
  r = batch(dir, file, {"break 16", "run", "until 18", "info wt"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:16\n"
            "breakpoint 1, main program at fn.kx:16\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\n"
            "active threads: 4, W/T: 69 69\n"
            "fn.kx:18: total = total + 1;\n"
            "active threads: 1, W/T: 212 107\n"
            "W: 212\nT: 107\nactive threads: 1\nlive threads: 1\ngroups: 1\n");
}

TEST(KxdbCommands, RunWithTheInputFromAFile) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("in.kx", "input int n;\noutput int m;\nm = n * 2;\n");
  dir.write("in.txt", "21\n");
  ASSERT_EQ(run_process(kxc_path(), {"-o", "in.bin", "in.kx"}, "", dir.path()).status, 0);
  process_result r = run_process(kxdb_path(), {"--color=never", "--batch", "-ex", "run < in.txt", "-ex", "input", "-ex",
                                               "run < nothere.txt", "-ex", "run <", "in.bin"},
                                 "", dir.path());
  size_t described = r.out.find("int m : int \n");
  ASSERT_NE(described, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(described + 13),
            "program finished\n42\nwork: 9\ntime: 9\n"
            "input is <string>\n21\n\n"
            "cannot open nothere.txt\n"
            "usage: run < FILE\n");
  EXPECT_EQ(r.status, 1);
}

// A watchpoint stops at the step that changes the value and names the writing threads, in
// each memory mode; in cCRCW several threads write the common value in one step.
TEST(KxdbWatch, NamesTheWritingThreadsInEachMode) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  struct Case {
    const char* mode;
    const char* writers;  // which threads store into s
    std::string after;    // the output after the store into A[2]
  };
  const std::string a2 = "watchpoint 2: A[2]: 0 \u2192 3, written by thread 5 (i=2) at m.kx:5 in step 42\n"
                         "m.kx:4: pardo (i : 4) {\nactive threads: 4, W/T: 90 42\n";
  const Case cases[] = {
      {"EREW", "i == 2",
       a2 + "watchpoint 3: s: 0 \u2192 5, written by thread 9 (i=2) at m.kx:9 in step 70\n"
            "m.kx:8:   if (i == 2)\nactive threads: 1, W/T: 130 70\n"},
      {"CREW", "i == 2",
       a2 + "watchpoint 3: s: 0 \u2192 5, written by thread 9 (i=2) at m.kx:9 in step 70\n"
            "m.kx:8:   if (i == 2)\nactive threads: 1, W/T: 130 70\n"},
      {"cCRCW", "i >= 2",
       a2 + "read watchpoint 4: A[3] = 4, read by thread 10 (i=3) at m.kx:9 in step 66\n"
            "m.kx:9:     s = A[i] * 0 + 5;\nactive threads: 2, W/T: 140 66\n"
            "watchpoint 3: s: 0 \u2192 5, written by threads 9 (i=2), 10 (i=3) at m.kx:9 in step 70\n"
            "m.kx:8:   if (i >= 2)\nactive threads: 2, W/T: 148 70\n"},
  };
  for (const Case& c : cases) {
    dir.write("m.kx", std::string("#mode ") + c.mode + "\noutput int s;\noutput int A[4];\npardo (i : 4) {\n"
                      "  A[i] = i + 1;\n}\npardo (i : 4) {\n  if (" + c.writers + ")\n    s = A[i] * 0 + 5;\n}\n");
    ASSERT_EQ(run_process(kxc_path(), {"-o", "m.bin", "m.kx"}, "", dir.path()).status, 0);
    process_result r = run_process(kxdb_path(),
                                   {"--color=never", "--batch", "-ex", "break 4", "-ex", "run", "-ex", "watch A[2]", "-ex",
                                    "watch s", "-ex", "rwatch A[3]", "-ex", "continue", "-ex", "continue", "-ex",
                                    "continue", "-ex", "info breakpoints", "m.bin"},
                                   "", dir.path());
    size_t at = r.out.find("read watchpoint 4: A[3] = 0\n");
    ASSERT_NE(at, std::string::npos) << c.mode << "\n" << r.out;
    // In cCRCW the read of A[3] is a third stop; elsewhere the third continue ends the run.
    std::string finished = std::string(c.mode) == "cCRCW" ? "" : "program finished\n5\n[1 2 3 4]\nwork: 132\ntime: 72\n";
    std::string read_hits = std::string(c.mode) == "cCRCW" ? "1" : "0";
    EXPECT_EQ(r.out.substr(at), "read watchpoint 4: A[3] = 0\n" + c.after + finished +
                                    "num  enabled  hits  where\n"
                                    "1    yes      1     m.kx:4\n"
                                    "2    yes      1     watchpoint A[2]\n"
                                    "3    yes      1     watchpoint s\n"
                                    "4    yes      " + read_hits + "     read watchpoint A[3]\n")
        << c.mode;
    EXPECT_EQ(r.status, 0) << c.mode;
  }
}

TEST(KxdbWatch, AWholeArrayAndTheEndOfTheRun) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("w.kx", "output int s;\noutput int A[4];\npardo (i : 4) {\n  A[i] = i * 2;\n}\ns = 1;\n"
                    "pardo (i : 4) {\n  if (i == 3)\n    A[1] = A[1] + 7;\n}\n");
  ASSERT_EQ(run_process(kxc_path(), {"-o", "w.bin", "w.kx"}, "", dir.path()).status, 0);
  process_result r = run_process(
      kxdb_path(),
      {"--color=never", "--batch", "-ex", "watch s", "-ex", "break 3", "-ex", "run", "-ex", "watch s + 1", "-ex",
       "watch A", "-ex", "continue", "-ex", "continue", "-ex", "run", "-ex", "info breakpoints", "w.bin"},
      "", dir.path());
  size_t at = r.out.find("int A[_] : int \n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + 16),
            "no program running: a watchpoint watches a stopped run\n"
            "breakpoint 1 at w.kx:3\n"
            "breakpoint 1, main program at w.kx:3\n"
            "w.kx:3: pardo (i : 4) {\n"
            "active threads: 1, W/T: 23 23\n"
            "only a variable, an array element or a member can be watched\n"
            "watchpoint 2: A\n"
            // Every element that changed in the step, each with its writer (A[0] stays 0).
            "watchpoint 2: A[1]: 0 \u2192 2, written by thread 4 (i=1) at w.kx:4 in step 42\n"
            "watchpoint 2: A[2]: 0 \u2192 4, written by thread 5 (i=2) at w.kx:4 in step 42\n"
            "watchpoint 2: A[3]: 0 \u2192 6, written by thread 6 (i=3) at w.kx:4 in step 42\n"
            "w.kx:3: pardo (i : 4) {\n"
            "active threads: 4, W/T: 90 42\n"
            "watchpoint 2: A[1]: 2 \u2192 9, written by thread 10 (i=3) at w.kx:9 in step 79\n"
            "w.kx:8:   if (i == 3)\n"
            "active threads: 1, W/T: 139 79\n"
            // A new run: the watchpoint of the old one is gone.
            "restarting program\n"
            "watchpoint 2 deleted: the run it watched has ended\n"
            "breakpoint 1, main program at w.kx:3\n"
            "w.kx:3: pardo (i : 4) {\n"
            "active threads: 1, W/T: 23 23\n"
            "num  enabled  hits  where\n"
            "1    yes      2     w.kx:3\n");
  EXPECT_EQ(r.status, 1);  // the first two watch commands failed
}

// The output of a batch session split at the lines of "info mode", which the commands put
// between the states they look at.
std::vector<std::string> blocks_of(const std::string& out) {
  std::vector<std::string> blocks(1);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(at, end + 1 - at);
    at = end + 1;
    if (line.compare(0, 13, "memory mode: ") == 0 && line[13] != ' ') {
      blocks.emplace_back();
      continue;
    }
    // Said while stepping forward only.
    if (line.compare(0, 12, "group split:") == 0) continue;
    blocks.back() += line;
  }
  return blocks;
}

// Going back reproduces the run: every state of every example, reached by stepping back from
// the end one machine step at a time, shows the same position, W/T, info wt and thread list
// (ids included) as a forward run one step at a time shows there; and stepping forward again
// from a step back ends the run as it ended.
TEST(KxdbReverse, EveryStepOfTheExamplesAgreesBothWays) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  namespace fs = std::filesystem;
  const fs::path examples = fs::path(KX_SOURCE_DIR) / "examples";
  scratch_dir dir;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".kx") continue;
    const std::string name = entry.path().stem().string();
    fs::path input = examples / (name + ".in");
    if (!fs::exists(input)) continue;
    process_result c = run_process(kxc_path(), {"-o", dir.path() + "/" + name + ".bin", entry.path().string()}, "",
                                   examples.string());
    ASSERT_EQ(c.status, 0) << name << c.err;
    const int most = 8000;  // more steps than any example takes
    // The first block is the file's description.
    std::string forward = "info mode\nstarti\ninfo wt\nthread list\ninfo mode\n";
    std::string backward = "info mode\nrun\ninfo wt\nthread list\ninfo mode\n";
    for (int i = 0; i < most; i++) {
      forward += "stepi\ninfo wt\nthread list\ninfo mode\n";
      backward += "reverse-stepi\ninfo wt\nthread list\ninfo mode\n";
    }
    dir.write("forward.txt", forward);
    dir.write("backward.txt", backward);
    auto session = [&](const char* commands) {
      return run_process(kxdb_path(), {"--color=never", "--batch", "--command", commands, name + ".bin", input.string()},
                         "", dir.path());
    };
    process_result f = session("forward.txt");
    process_result b = session("backward.txt");
    std::vector<std::string> ahead = blocks_of(f.out), back = blocks_of(b.out);
    // ahead[1 + k] is state k; the run ends at the state whose block says so.
    size_t end = 1;
    while (end < ahead.size() && ahead[end].find("program finished") == std::string::npos) end++;
    ASSERT_LT(end, ahead.size()) << name << ": the run did not end in " << most << " steps";
    const size_t steps = end - 1;
    ASSERT_GT(back.size(), steps + 1) << name;
    EXPECT_EQ(back[1], ahead[end]) << name << ": the end of the run";
    for (size_t j = 1; j <= steps; j++)
      ASSERT_EQ(back[1 + j], ahead[end - j]) << name << ": state " << steps - j << " of " << steps;
    // Nothing before the start.
    EXPECT_EQ(back[2 + steps], "at the start of the run: nothing to go back to\nno program running\nno program running\n")
        << name;

    // From a step before the end, forward again: the run ends as it did, outputs and all.
    dir.write("again.txt", "info mode\nrun\ninfo mode\nreverse-stepi\nreverse-stepi\ninfo mode\nstepi\nstepi\n");
    process_result a = session("again.txt");
    std::vector<std::string> again = blocks_of(a.out);
    ASSERT_EQ(again.size(), 4u) << name;
    EXPECT_NE(again[1].find("program finished"), std::string::npos) << name;
    size_t finished = again[3].find("program finished");
    ASSERT_NE(finished, std::string::npos) << name;
    EXPECT_EQ(again[3].substr(finished), again[1]) << name;
    checked++;
  }
  EXPECT_GE(checked, 10);
}

// reverse-step and reverse-next go back line by line, the way step and next came; reverse-
// continue goes back to the previous stop of a breakpoint.
TEST(KxdbReverse, LinesAndStops) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile_fn(dir);
  process_result r = batch(dir, file,
                           {"break 14", "run", "step", "step", "step", "step", "step", "reverse-step", "reverse-step",
                            "reverse-step", "reverse-step", "reverse-step", "break 16", "continue", "next", "next",
                            "reverse-next", "reverse-next", "reverse-continue", "reverse-continue"});
  EXPECT_EQ(r.out,
            "breakpoint 1 at fn.kx:14\n"
            "breakpoint 1, main program at fn.kx:14\n"
            "fn.kx:14: total = depth(3);\nactive threads: 1, W/T: 23 23\n"
            "fn.kx:10:   int s = scaled(v, 2);\nactive threads: 1, W/T: 28 28\n"
            "fn.kx:5:   int r = v * f;\nactive threads: 1, W/T: 39 39\n"
            "fn.kx:6:   return r;\nactive threads: 1, W/T: 49 49\n"
            "fn.kx:10:   int s = scaled(v, 2);\nactive threads: 1, W/T: 54 54\n"
            "fn.kx:11:   return s + 1;\nactive threads: 1, W/T: 57 57\n"
            // Back the same way, into the call and out of it.
            "fn.kx:10:   int s = scaled(v, 2);\nactive threads: 1, W/T: 54 54\n"
            "fn.kx:6:   return r;\nactive threads: 1, W/T: 49 49\n"
            "fn.kx:5:   int r = v * f;\nactive threads: 1, W/T: 39 39\n"
            "fn.kx:10:   int s = scaled(v, 2);\nactive threads: 1, W/T: 28 28\n"
            "fn.kx:14: total = depth(3);\nactive threads: 1, W/T: 23 23\n"
            "breakpoint 2 at fn.kx:16\n"
            "breakpoint 2, main program at fn.kx:16\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\nactive threads: 4, W/T: 69 69\n"
            "fn.kx:15: pardo (i : 4) {\nactive threads: 4, W/T: 211 106\n"
            "fn.kx:18: total = total + 1;\nactive threads: 1, W/T: 212 107\n"
            // Back over the pardo's call to the start of its line, where next came from.
            "fn.kx:15: pardo (i : 4) {\nactive threads: 4, W/T: 211 106\n"
            "fn.kx:16:   B[i] = scaled(i, 3);\nactive threads: 4, W/T: 69 69\n"
            // That is breakpoint 2's stop: the one before is breakpoint 1's, then the start.
            "fn.kx:14: total = depth(3);\nactive threads: 1, W/T: 23 23\n"
            "no earlier stop: back at the start of the run\nactive threads: 1, W/T: 0 0\n");
  EXPECT_EQ(r.status, 0);
}

// An expression of any length is answered, never a crash: a long one is refused with its
// length, a deep one within the bound is evaluated.
TEST(KxdbCommands, LongExpressionsAreRefused) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile_fn(dir);
  std::string sum = "1";
  for (int i = 1; i < 200000; i++) sum += "+1";
  std::string nested = std::string(2000, '(') + "7" + std::string(2000, ')');
  process_result r = run_process(kxdb_path(), {"--color=never", file},
                                 "break 14\nrun\nprint " + sum + "\nprint " + nested + "\ndisplay " + sum + "\n",
                                 dir.path());
  EXPECT_EQ(r.status, 0);
  size_t at = r.out.find("W/T: 23 23\n");
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.substr(at + 11),
            "the expression is too long: 399999 characters, at most 4096\n"
            "int " + nested + " = 7\n"
            "1: the expression is too long: 399999 characters, at most 4096\n");
}

}  // namespace
}  // namespace kx::test
