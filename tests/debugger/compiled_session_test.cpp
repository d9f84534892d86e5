// kxdb sessions over programs compiled by kxc, one command at a time through pipes: each
// step compares the command's whole standard output and standard error, colours included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

struct step {
  std::string command;
  std::string out;
  std::string err = "";
};

// Compiles source into dir/<name>.bin (with kxc's extra options); the binary's file name.
std::string compile(const scratch_dir& dir, const std::string& name, const std::string& source,
                    std::vector<std::string> options = {}) {
  dir.write(name + ".kx", source);
  options.insert(options.end(), {"-o", name + ".bin", name + ".kx"});
  process_result r = run_process(kxc_path(), options, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return name + ".bin";
}

void play(pipe_session& s, const std::vector<step>& steps) {
  for (const step& st : steps) {
    EXPECT_EQ(s.send(st.command), st.out) << "command: " << st.command;
    EXPECT_EQ(s.err(), st.err) << "command: " << st.command;
  }
}

std::string red(const std::string& text) { return ERR + text + RESET + "\n"; }
std::string yellow(const std::string& text) { return WARN + text + RESET + "\n"; }
// The stop at a breakpoint of the program: its number, frame and threads, then its line and
// the active threads with W/T, as every stop shows them.
std::string at(int number, const std::string& frame, int threads, const std::string& place, const std::string& text,
               const std::string& active) {
  return HIT + "breakpoint @" + std::to_string(number) + ", " + frame + ", hit by " + std::to_string(threads) +
         " thread(s)" + RESET + "\n" + WARN + place + ":" + RESET + " " + text + "\n" + INFO + "active threads: " +
         active + RESET + "\n";
}std::string shared(const std::string& text) { return BRIGHT + text + RESET + "\n"; }
std::string own(const std::string& text) { return PRIVATE + text + RESET + "\n"; }
// The focus moved by itself: said once, at the print that finds the focused thread gone.
std::string focus_moved(int gone, int now) {
  return yellow("no thread " + std::to_string(gone) + "; focus now on thread " + std::to_string(now));
}

const char* const POINTS = R"(type point {
  int x;
  float y;
}

input int n;
input point p;
input int A[_, _];
output int total;

int twice(int v) {
  int w = v * 2;
  @6;
  return w;
}

int k = 3;
@1;
pardo (i : n) {
  int k = i * 10;
  @2(i % 2 == 1);
}
float after = 1.5;
total = twice(n) + k;
@4(total > 100);
@5;
)";

std::string points_description(const std::string& file, bool with_debug) {
  std::string text = "loaded file:  " + INFO + file + RESET + "\n";
  if (with_debug) text += "source files: " + INFO + "points.kx " + RESET + "\n";
  text += "memory mode:  CREW\n" + INFO + "input variables" + RESET + "\n";
  if (with_debug)
    text +=
        "0000000000 (00000000)   int n : int \n"
        "0000000004 (00000004)   point p : int float \n"
        "0000000012 (0000000c)   int A[_,_] : int \n" +
        INFO + "output variables" + RESET + "\n" + "0000000028 (0000001c)   int total : int \n";
  else
    text +=
        "0000000000 (00000000)     : int \n"
        "0000000004 (00000004)     : int float \n"
        "0000000012 (0000000c) (2) : int \n" +
        INFO + "output variables" + RESET + "\n" + "0000000028 (0000001c)     : int \n";
  return text;
}

TEST(KxdbCompiled, BreakpointsThreadsAndVariables) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "points", POINTS);
  pipe_session s({file}, dir.path());
  EXPECT_EQ(s.start(), points_description(file, true) + GREETING);
  // Thread ids: 1 is the root thread of the machine that describe built; each run's root
  // thread and its children come after all earlier ones.
  play(s, {
              {"set input string 3 {7 2.5} [[1 2 3] [4 5 6]]", ""},
              // A breakpoint without a condition stops the main program.
              {"run", at(1, "main program at points.kx:18", 1, "points.kx:18", "@1;", "1, W/T: 7 7")},
              {"thread list", "id   2 " + HIT + "[hit]" + RESET + "\n"},
              // In the root thread every global lies in its own memory; after is declared later.
              {"variable list", own("int n") + own("point p") + own("int A[_,_]") + own("int total") + own("int k")},
              {"print k", own("int k = 3")},
              // A conditional breakpoint inside the pardo, hit by the odd threads only.
              {"continue", at(2, "main program at points.kx:21", 1, "points.kx:21", "  @2(i % 2 == 1);", "3, W/T: 47 23")},
              {"thread list", "id   3 parent   2 : i=0 \n"
                              "id   4 parent   2 : i=1 " +
                                  HIT + "[hit]" + RESET +
                                  "\n"
                                  "id   5 parent   2 : i=2 \n"},
              // The loop's k hides the global k; globals lie below the threads' memory: shared.
              {"variable list", own("int k") + own("int i") + shared("int n") + shared("point p") +
                                    shared("int A[_,_]") + shared("int total")},
              {"set thread 5", ""},
              {"print k", own("int k = 20")},
              {"print i", own("int i = 2")},
              {"print after", red("no visible variable after")},
              {"print A", shared("int A[2,3] = [[1 2 3] [4 5 6]]")},
              {"print p", shared("point p = { 7 2.500000 }")},
              {"print   n   ", shared("int n = 3")},
              // Inside a function: its parameter and local, then the globals declared before the call.
              {"continue", at(6, "twice (v=3) at points.kx:13", 1, "points.kx:13", "  @6;", "1, W/T: 68 44")},
              {"variable list", own("int v") + own("int w") + own("int n") + own("point p") + own("int A[_,_]") +
                                    own("int total") + own("int k") + own("float after")},
              {"print w", focus_moved(5, 2) + own("int w = 6")},
              // @4's condition is false: the run goes on to @5.
              {"continue", at(5, "main program at points.kx:26", 1, "points.kx:26", "@5;", "1, W/T: 81 57")},
              {"print total", own("int total = 9")},
              {"continue", INFO + "program finished" + RESET + "\n9\n" + INFO + "work: 81\ntime: 57" + RESET + "\n"},
              // The finished run keeps its threads.
              {"thread list", "id   2 [focus]\n"},
              {"continue", red("no program running")},
              {"run", yellow("restarting program") + at(1, "main program at points.kx:18", 1, "points.kx:18", "@1;", "1, W/T: 7 7")},
              {"thread list", "id   6 " + HIT + "[hit]" + RESET + "\n"},
          });
  process_result end = s.finish();
  EXPECT_EQ(end.out, RESET);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.status, 0);
}

TEST(KxdbCompiled, WithoutDebugInformation) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "points", POINTS, {"-x"});
  pipe_session s({file}, dir.path());
  EXPECT_EQ(s.start(), points_description(file, false) + GREETING);
  play(s, {
              {"set input string 2 {7 2.5} [[1]]", ""},
              // No source line after the breakpoint; no names for threads and variables.
              {"run", HIT + "breakpoint @1, main program, hit by 1 thread(s)" + RESET + "\n" + INFO + "active threads: 1, W/T: 7 7" + RESET + "\n"},
              {"variable list", ""},
              {"print k", ""},
              {"continue", HIT + "breakpoint @2, main program, hit by 1 thread(s)" + RESET + "\n" + INFO + "active threads: 2, W/T: 35 23" + RESET + "\n"},
              {"thread list", "id   3 parent   2 : [index]=0 \n"
                              "id   4 parent   2 : [index]=1 " +
                                  HIT + "[hit]" + RESET + "\n"},
              {"describe", points_description(file, false)},
          });
  EXPECT_EQ(s.finish().status, 0);
}

TEST(KxdbCompiled, InputRerunAndReload) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "points", POINTS);
  dir.write("in.txt", "2 {1 0.5}\n[[9 8]]");
  pipe_session s({file}, dir.path());
  s.start();
  play(s, {
              {"run", red("no input")},
              {"input", "no input\n"},
              {"set input file missing.txt", red("cannot open missing.txt")},
              {"input", "no input\n"},
              {"set input file in.txt", ""},
              {"input", "input is " + INFO + "<string>" + RESET + "\n2 {1 0.5}\n[[9 8]]\n"},
              {"run", at(1, "main program at points.kx:18", 1, "points.kx:18", "@1;", "1, W/T: 7 7")},
              {"set input string 2 {1 0.5} [[1 2] [3]]", yellow("stopping active program")},
              {"continue", red("no program running")},
              {"thread list", yellow("no program running")},
              // The input does not fit: the error handler reports it and the run is dropped.
              {"run", "",
               ERR + "wrong input size" + RESET +
                   "\n  reading A: line 1, column 20: this list has 1 element, the first list at its depth has 2\n"},
              {"continue", red("no program running")},
              {"set input string", ""},
              {"run", "",
               ERR + "wrong input" + RESET + "\n  reading n: line 1, column 1: expected a number, found end of input\n"},
              {"set input file in.txt", ""},
              {"run", at(1, "main program at points.kx:18", 1, "points.kx:18", "@1;", "1, W/T: 7 7")},
              {"reload", yellow("resetting active program") + points_description(file, true)},
              {"continue", red("no program running")},
              {"run", at(1, "main program at points.kx:18", 1, "points.kx:18", "@1;", "1, W/T: 7 7")},
          });
  // The file changes under the debugger: reload reads it afresh.
  compile(dir, "points", "output int r = 4;\n@7;\n");
  play(s, {
              {"reload", yellow("resetting active program") + "loaded file:  " + INFO + file + RESET + "\n" +
                             "source files: " + INFO + "points.kx " + RESET + "\n" +
                             "memory mode:  CREW\n" + INFO + "input variables" + RESET + "\n" + INFO +
                             "output variables" + RESET + "\n" + "0000000000 (00000000)   int r : int \n"},
              // No input variables any more: the input string is not needed.
              {"run", at(7, "main program at points.kx:2", 1, "points.kx:2", "  int x;", "1, W/T: 4 4")},
              {"continue", INFO + "program finished" + RESET + "\n4\n" + INFO + "work: 4\ntime: 4" + RESET + "\n"},
          });
  std::remove((dir.path() + "/" + file).c_str());
  play(s, {
              // A missing file leaves no file loaded, but the finished run stays.
              {"reload", red("cannot open " + file) + "no file loaded\n"},
              {"thread list", "id   9 \n"},
              {"run", red("no binary file loaded")},
              {"describe", red("no binary file loaded")},
          });
  EXPECT_EQ(s.finish().status, 0);
}

// A finished program's arrays lie above the heap's size after its last memory release; they
// are still there and print whole.
// print EXPR: the language's expressions over arrays of records, read in the focused
// thread's view, with errors that leave the session going and W/T untouched.
TEST(KxdbCompiled, ExpressionsInTheFocusedThread) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "pairs", R"(type pair {
  int sum;
  float avg;
}

input int A[_];
int n = A.size;
pair R[n];
char c = 'x';
int M[2, 3];
pardo (i : n) {
  int j = i * 10;
  R[i].sum = A[i] + j;
  R[i].avg = (float) A[i] / 2;
  M[1, i] = i;
  @1 (i == n - 1);
}
)");
  pipe_session s({file}, dir.path());
  s.start();
  const std::string wt = "W: 347\nT: 157\nactive threads: 3\nlive threads: 4\ngroups: 2\n";
  play(s, {
              {"set input string [4 5 6]", ""},
              {"run", at(1, "main program at pairs.kx:16", 1, "pairs.kx:16", "  @1 (i == n - 1);", "3, W/T: 347 157")},
              {"info wt", wt},
              // Thread 5 runs i = 2, whose j is 20.
              {"set thread 5", ""},
              {"print R[i].sum + j", "int R[i].sum + j = 46\n"},
              {"print R[1]", "pair R[1] = { 15 2.500000 }\n"},
              {"print M[1, i] * 2.5", "float M[1, i] * 2.5 = 5.000000\n"},
              {"print A.size + A.dim", "int A.size + A.dim = 4\n"},
              {"print (int) R[0].avg", "int (int) R[0].avg = 2\n"},
              {"print c == 'x'", "int c == 'x' = 1\n"},
              // Errors: the message, and the session goes on.
              {"print n / (i - 2)", red("division by zero")},
              {"print A[i + 1]", red("index 3 out of range for dimension 0 of A (size 3)")},
              {"print M[1]", red("M has 2 dimension(s), 1 index(es) given")},
              {"print i++", red("++ and -- would change the program's memory")},
              {"print n = 0", red("an assignment would change the program's memory")},
              {"print nothere + 1", red("nothere is not a variable")},
              {"print (n", red("syntax error, unexpected end of file, expecting ',' or ')'")},
              // Nothing of that changed the run.
              {"info wt", wt},
              {"print n", shared("int n = 3")},
              // The root thread cannot see the loop's own variables.
              {"set thread 2", ""},
              {"print j", red("no visible variable j in thread 2")},
              {"print j + 1", red("no visible variable j in thread 2")},
              {"print n - 1", "int n - 1 = 2\n"},
          });
  EXPECT_EQ(s.finish().status, 0);
}

// A line breakpoint with a condition stops where some active thread holds it and marks those
// threads; one that holds nowhere lets the run go through, and a condition that cannot be
// read stops the run with the reason.
TEST(KxdbCompiled, LineBreakpointWithACondition) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "cond", "input int A[_];\nint n = A.size;\noutput int B[n];\npardo (i : n) {\n"
                                          "  int v = A[i] * 2;\n  B[i] = v;\n}\n");
  pipe_session s({file}, dir.path());
  s.start();
  const std::string finished = INFO + "program finished" + RESET + "\n[2 8 4 10]\n" + INFO + "work: 151\ntime: 61" + RESET + "\n";
  const std::string stop = WARN + "cond.kx:6:" + RESET + "   B[i] = v;\n" + INFO + "active threads: 4, W/T: 94 46" + RESET + "\n";
  play(s, {
              {"set input string [1 4 2 5]", ""},
              {"break 6 if v > 5", "breakpoint 1 at cond.kx:6 if v > 5\n"},
              {"break 6 if v > 100", "breakpoint 2 at cond.kx:6 if v > 100\n"},
              {"info breakpoints", "num  enabled  hits  where\n1    yes      0     cond.kx:6 if v > 5\n"
                                   "2    yes      0     cond.kx:6 if v > 100\n"},
              {"run", HIT + "breakpoint 1, main program at cond.kx:6, hit by 2 thread(s)" + RESET + "\n" + stop},
              {"thread list", "id   3 parent   2 : i=0 \nid   4 parent   2 : i=1 " + HIT + "[hit]" + RESET +
                                  "\nid   5 parent   2 : i=2 \nid   6 parent   2 : i=3 " + HIT + "[hit]" + RESET + "\n"},
              {"continue", finished},
              // v > 100 holds in no thread: the run goes through with the same work and time.
              {"disable 1", ""},
              {"run", yellow("restarting program") + finished},
              {"break cond.kx:6 if nothere == 1", "breakpoint 3 at cond.kx:6 if nothere == 1\n"},
              {"run", yellow("restarting program") + red("condition of breakpoint 3: nothere is not a variable") +
                          HIT + "breakpoint 3, main program at cond.kx:6" + RESET + "\n" + stop},
              {"break 6 if", red("usage: break LINE if CONDITION")},
          });
  EXPECT_EQ(s.finish().status, 0);
}

// Inside a function called from a pardo: the frames with their arguments, up and down to
// choose the frame print looks from, and the threads named by the caller's pardo index.
TEST(KxdbCompiled, FramesOfAFunctionCalledFromAPardo) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "fn", R"(input int A[_];
output int B[A.size];

int scaled(int v, float f) {
  int w = v * 3;
  return w;
}

pardo (i : A.size) {
  int here = i + 100;
  B[i] = scaled(A[i], 0.5);
}
)");
  pipe_session s({file}, dir.path());
  s.start();
  const std::string inner = "#0 scaled (v=2, f=0.500000) at fn.kx:6\n";
  const std::string outer = "#1 main program at fn.kx:11\n";
  const std::string in4 = "focused thread 4\n";
  play(s, {
              {"set input string [1 2 3]", ""},
              {"break 6", "breakpoint 1 at fn.kx:6\n"},
              {"run", HIT + "breakpoint 1, scaled (v=1, f=0.500000) at fn.kx:6" + RESET + "\n" + WARN + "fn.kx:6:" + RESET + "   return w;\n" + INFO +
                          "active threads: 3, W/T: 127 61" + RESET + "\n"},
              {"thread list", "id   3 parent   2 : i=0 \nid   4 parent   2 : i=1 \nid   5 parent   2 : i=2 \n"},
              {"thread 4", in4},
              {"backtrace", inner + outer},
              {"print w", own("int w = 6")},
              {"print here", red("no visible variable here")},
              {"up", outer},
              {"print here + i", "int here + i = 102\n"},
              {"print w", red("no visible variable w")},
              {"up", red("no frame further out")},
              {"down", inner},
              {"print v * 10", "int v * 10 = 20\n"},
              {"down 1", red("no frame further in")},
              {"up x", red("give a number of frames")},
              {"continue", INFO + "program finished" + RESET + "\n[3 6 9]\n" + INFO + "work: 177\ntime: 79" + RESET + "\n"},
              {"up", red("no program running")},
          });
  EXPECT_EQ(s.finish().status, 0);
}

TEST(KxdbCompiled, ArraysPrintAfterTheRunHasFinished) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "squares", "input int A[_];\noutput int S[A.size];\npardo (i : A.size) S[i] = A[i] * A[i];\n");
  pipe_session s({file}, dir.path());
  s.start();
  play(s, {
              {"set input string [1 2 3]", ""},
              {"run", INFO + "program finished" + RESET + "\n[1 4 9]\n" + INFO + "work: 139\ntime: 65" + RESET + "\n"},
              {"print S", own("int S[3] = [1 4 9]")},
          });
  EXPECT_EQ(s.finish().status, 0);
}

TEST(KxdbCompiled, RunTimeErrorStopsTheRun) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "crash", "input int d;\noutput int q;\nq = 10 / d;\n");
  pipe_session s({file}, dir.path());
  s.start();
  play(s, {{"set input string 0", ""}});
  // The run stays at the failing instruction for inspection.
  EXPECT_EQ(s.send("run"), WARN + "stopped by the error above; thread list, print, backtrace and list show the state" +
                               RESET + "\n" + WARN + "crash.kx:3:" + RESET + " q = 10 / d;\n" + INFO +
                               "active threads: 1, W/T: 7 7" + RESET + "\n");
  std::string err = s.err();
  // The machine's message in red on one line, then its context, as kxrun writes it.
  EXPECT_EQ(err, ERR + "division by zero (20)." + RESET + "\n  at crash.kx:3:1, in main\n");
  play(s, {
              {"thread list", "id   2 [focus]\n"},
              {"backtrace", "#0 main program at crash.kx:3\n"},
              {"print q", own("int q = 0")},
              {"continue", red("no program running")},
              {"step", red("no program running")},
              // The failed run still exists until the input changes.
              {"set input string 5", yellow("stopping active program")},
              {"run", INFO + "program finished" + RESET + "\n2\n" + INFO + "work: 9\ntime: 9" + RESET + "\n"},
          });
  EXPECT_EQ(s.finish().status, 0);
}


const char* const SPLIT = R"(input int n;
output int total;
int A[n];

int twice(int v) {
  int w = v * 2;
  return w;
}

pardo (i : n) {
  if (i % 3 == 0)
    A[i] = twice(i);
  else
    A[i] = 0 - i;
}
total = twice(n);
total = total + 1;
)";

// After a conflict of the EREW mode the threads of the failing step can still be looked at,
// each through its own eyes.
TEST(KxdbCompiled, PostMortemAfterAnErewConflict) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "erew",
                             "#mode EREW\ninput int n;\noutput int total;\nint x = 5;\npardo (i : n) {\n"
                             "  int mine = i;\n  total = x + mine;\n}\n");
  process_result r = run_process(kxdb_path(), {"--color=never", file},
                                 "set input string 3\nrun\nthread list\nthread 4\nprint mine\nbacktrace\nlist 6\n"
                                 "continue\nrun\n",
                                 dir.path());
  const std::string stop =
      "stopped by the error above; thread list, print, backtrace and list show the state\n"
      "erew.kx:7:   total = x + mine;\n"
      "active threads: 3, W/T: 34 18\n";
  EXPECT_EQ(r.out.substr(r.out.find("type help")),
            "type help for the list of commands\n" + stop +
                // The focus is on the failing thread, the second writer of the step.
                "id   3 parent   2 : i=0 \n"
                "id   4 parent   2 : i=1 [focus]\n"
                "id   5 parent   2 : i=2 \n"
                "focused thread 4\n"
                "int mine = 1\n"
                "#0 main program at erew.kx:7\n"
                "     1 #mode EREW\n"
                "     2 input int n;\n"
                "     3 output int total;\n"
                "     4 int x = 5;\n"
                "     5 pardo (i : n) {\n"
                "     6   int mine = i;\n"
                "     7   total = x + mine;\n"
                "     8 }\n"
                "no program running\n"
                "restarting program\n" + stop);
  // The machine's message, then the context lines kxrun prints too; twice, once per run.
  EXPECT_EQ(r.err,
            "read memory access violation\n"
            "  at erew.kx:7:3, in main\n"
            "  x read by thread 3 (i=0) at erew.kx:7:3, in main\n"
            "  and by thread 4 (i=1) at erew.kx:7:3, in main\n"
            "read memory access violation\n"
            "  at erew.kx:7:3, in main\n"
            "  x read by thread 7 (i=0) at erew.kx:7:3, in main\n"
            "  and by thread 8 (i=1) at erew.kx:7:3, in main\n");
  EXPECT_EQ(r.status, 0);
}

// Stepping through a pardo whose if splits the group, a line breakpoint, frames, threads and
// the source, without colours, with the input file named on the command line.
TEST(KxdbCompiled, SteppingLineBreakpointsAndWorkTime) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "split", SPLIT);
  dir.write("in.txt", "5");
  process_result r = run_process(kxdb_path(), {"--color=never", file, "in.txt"},
                                 "b 11\nr\nnext\nstepi\ns\ns\nbreak nosuch.kx:3\nbreak 99\ninfo b\ndisable 1\n"
                                 "delete 7\nfin\nthread 99\nthread 4\np i\nbt\nl\ninfo mode\ninfo wt\n"
                                 "break 6\nc\nbacktrace\nfinish\ndelete 3\nc\ninfo breakpoints\ndelete 2\nc\nhelp step\nx\nst\n",
                                 dir.path());
  EXPECT_EQ(r.out,
            "loaded file:  split.bin\n"
            "source files: split.kx \n"
            "memory mode:  CREW\n"
            "input variables\n"
            "0000000000 (00000000)   int n : int \n"
            "output variables\n"
            "0000000004 (00000004)   int total : int \n"
            "type help for the list of commands\n"
            "breakpoint 1 at split.kx:11\n"
            // The line breakpoint stops the whole pardo group at the if.
            "breakpoint 1, main program at split.kx:11\n"
            "split.kx:11:   if (i % 3 == 0)\n"
            "active threads: 5, W/T: 28 28\n"
            // The false side runs first.
            "group split: 3 thread(s) take the false side first, 2 the true side after\n"
            "split.kx:14:     A[i] = 0 - i;\n"
            "active threads: 3, W/T: 59 35\n"
            // One machine step: one more unit of T, one unit of W for each active thread.
            "split.kx:14:     A[i] = 0 - i;\n"
            "active threads: 3, W/T: 62 36\n"
            "split.kx:11:   if (i % 3 == 0)\n"
            "active threads: 3, W/T: 107 51\n"
            "split.kx:12:     A[i] = twice(i);\n"
            "active threads: 2, W/T: 108 52\n"
            "no source file nosuch.kx\n"
            "no code at split.kx:99\n"
            "num  enabled  hits  where\n"
            "1    yes      1     split.kx:11\n"
            "no breakpoint 7\n"
            "\"finish\" not meaningful in the main program\n"
            "no thread 99\n"
            "focused thread 4\n"
            "int i = 1\n"
            "#0 main program at split.kx:12\n"
            "     7   return w;\n"
            "     8 }\n"
            "     9 \n"
            "    10 pardo (i : n) {\n"
            "    11   if (i % 3 == 0)\n"
            "=>  12     A[i] = twice(i);\n"
            "    13   else\n"
            "    14     A[i] = 0 - i;\n"
            "    15 }\n"
            "    16 total = twice(n);\n"
            "    17 total = total + 1;\n"
            "memory mode: CREW\n"
            "W: 108\nT: 52\nactive threads: 2\nlive threads: 6\ngroups: 3\n"
            "breakpoint 2 at split.kx:6\n"
            "breakpoint 2, twice (v=0) at split.kx:6\n"
            "split.kx:6:   int w = v * 2;\n"
            "active threads: 2, W/T: 119 58\n"
            "#0 twice (v=0) at split.kx:6\n"
            "#1 main program at split.kx:12\n"
            "split.kx:12:     A[i] = twice(i);\n"
            "active threads: 2, W/T: 144 71\n"
            // Each thread of the group that returned, with its value.
            "thread 3 returned 0\n"
            "thread 6 returned 6\n"
            "no breakpoint 3\n"
            // The function is called again for the main program.
            "breakpoint 2, twice (v=5) at split.kx:6\n"
            "split.kx:6:   int w = v * 2;\n"
            "active threads: 1, W/T: 176 91\n"
            "num  enabled  hits  where\n"
            "1    no       1     split.kx:11\n"
            "2    yes      2     split.kx:6\n"
            // W and T at the end are those of kxrun: stepping costs the program nothing.
            "program finished\n"
            "11\n"
            "work: 197\n"
            "time: 112\n"
            "step: runs until the focused group reaches another source line, entering calls.\n"
            "  example: step\n"
            "unknown command\n"
            "ambiguous command\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Batch sessions for scripts: the commands from -ex and --command, no greeting, and status 1
// when the file does not load or a command fails.
TEST(KxdbCompiled, BatchSessions) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "split", SPLIT);
  dir.write("in.txt", "2");
  dir.write("script.txt", "break 17\nrun\n");
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"--batch", "--command", "script.txt", "-ex", "info wt", file, "in.txt"},
       "breakpoint 1 at split.kx:17\nbreakpoint 1, main program at split.kx:17\nsplit.kx:17: total = total + 1;\n"
       "active threads: 1, W/T: 112 106\nW: 112\nT: 106\nactive threads: 1\nlive threads: 1\ngroups: 1\n",
       0},
      {{"--batch", "-ex", "run", "-ex", "bogus", "-ex", "info mode", file, "in.txt"},
       "program finished\n5\nwork: 118\ntime: 112\nunknown command\nmemory mode: CREW\n", 1},
      {{"--batch", "-ex", "run", file}, "no input\n", 1},
      {{"--batch", "-ex", "info mode", "missing.bin"}, "cannot open missing.bin\nno file loaded\nno binary file loaded\n", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--color=never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    process_result r = run_process(kxdb_path(), args, "", dir.path());
    std::string name = testing::PrintToString(c.args);
    // The description of the file comes first, as in every session.
    size_t described = r.out.find("int total : int \n");
    std::string commands = described == std::string::npos ? r.out : r.out.substr(described + 17);
    EXPECT_EQ(commands, c.out) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.status, c.status) << name;
  }
}

// info profile: the W/T profile so far at a stop (its figures are those of the stop line),
// and after the end exactly what kxrun --profile writes for the whole run.
TEST(KxdbCompiled, InfoProfileAtAStopAndAtTheEnd) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  std::string file = compile(dir, "prof",
                             "output int s;\n"
                             "int A[4];\n"
                             "pardo (i : 4)\n"
                             "  A[i] = i;\n"
                             "@1;\n"
                             "s = A[3];\n");
  process_result r =
      run_process(kxdb_path(), {"--color=never", file}, "info profile\nr\ninfo profile\nc\ninfo profile\n", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string kxrun_path = kxdb_path().substr(0, kxdb_path().rfind("/debugger/")) + "/runner/kxrun";
  process_result whole = run_process(kxrun_path, {"--profile", file}, "", dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(whole.out, "3\nW/T: 97 55\n");
  // Before the run, nothing to show. At @1: s 3, the array 1 + 19, the pardo 1 + 2 + 1 and
  // its body A[i] = i, 2 + 2 + 10 steps in 4 threads, then @1 itself 1: W 84, T 42. At the
  // end the whole run, s = A[3] adding 13.
  size_t before = r.out.find("no program running\n");
  size_t stop = r.out.find("breakpoint @1, main program at prof.kx:5, hit by 1 thread(s)\n");
  size_t so_far = r.out.find("profile: W 84, T 42, 42 steps\n");
  size_t end = r.out.find(whole.err);
  EXPECT_NE(before, std::string::npos) << r.out;
  EXPECT_NE(stop, std::string::npos) << r.out;
  EXPECT_NE(so_far, std::string::npos) << r.out;
  EXPECT_NE(end, std::string::npos) << r.out << "\n---- kxrun --profile:\n" << whole.err;
  EXPECT_TRUE(before < stop && stop < so_far && so_far < end);
  EXPECT_NE(r.out.find("          56   66.7%         14   33.3%         14        4           prof.kx:4\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kx::test
