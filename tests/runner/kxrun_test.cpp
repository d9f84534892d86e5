// The kxrun program end to end on hand-assembled binary files: options and usage text,
// the -i listing with and without a debug section, -t, -x, and every exit status with its
// message. Each case compares the whole standard output, standard error and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/version.h"
#include "tests/support/assembler.h"
#include "tests/support/process.h"
#include "tests/vm/io_debug_section.h"


namespace kx {
namespace {

using test::binary_file;
using test::bytes_t;

constexpr unsigned char I = LAYOUT_INT, C = LAYOUT_CHAR;

using run_result = test::process_result;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

class Kxrun : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kxrun_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    unlink((dir_ + "/prog").c_str());
    rmdir(dir_.c_str());
  }

  // Path of a program file holding these bytes.
  std::string program(const bytes_t& bytes) {
    std::string path = dir_ + "/prog";
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // Runs kxrun (invoked as "kxrun") with the arguments and the standard input text.
  run_result run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"kxrun"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = test::run_captured(KX_BINARY_DIR "/runner/kxrun", argv, input, "", dir_);
    EXPECT_GE(r.status, 0) << "kxrun could not be started";
    return r;
  }

  std::string dir_;
};

const char* const kUsage =
    "usage: kxrun [-h?itx] [--version] file\n"
    "options:\n"
    "-h,-?     print this screen and exit\n"
    "-i        interactive mode (prints the expected input format) \n"
    "-x        don't print W/T stats \n"
    "-t        trace run (for debugging only)\n"
    "--help    print this screen and exit\n"
    "--version print the version and exit\n"
    "--max-steps N    stop the run when its time T would pass N (status 252)\n"
    "--max-work N     stop the run when its work W would pass N (status 252)\n"
    "--max-memory S   limit the machine's storage to S bytes; K, M, G suffixes (default 4G)\n"
    "--max-depth N    stop a call nested N calls deep (default 100000)\n"
    "--max-output S   stop printing the outputs after S bytes; K, M, G suffixes (status 252)\n"
    "                 (0 means no limit, for each of these options)\n"
    "--profile[=FILE] after the run, write where W and T went (to standard error or FILE)\n"
    "--profile-sort=w|t        order the profile's lines by W (default) or by T\n"
    "--profile-format=text|json the profile as tables (default) or one JSON document\n"
    "--profile-annotate        the profile as the source with W and T left of each line\n";

// y = x + 1, with an input int x at 0 and an output int y at 4: six steps of one thread.
binary_file increment_program() {
  binary_file f;
  f.data_size = 8;
  f.inputs.push_back({0, 0, {I}});
  f.outputs.push_back({4, 0, {I}});
  f.code = test::assemble("PUSHC 0\nLDC\nPUSHC 1\nADD_INT\nPUSHC 4\nSTC\nENDVM");
  return f;
}

// An input int array a at 0 and a char c at 20, printed back unchanged; no steps.
binary_file echo_program() {
  binary_file f;
  f.data_size = 24;
  f.inputs = {{0, 2, {I}}, {20, 0, {C}}};
  f.outputs = {{0, 2, {I}}, {20, 0, {C}}};
  f.code = test::assemble("ENDVM");
  return f;
}

TEST_F(Kxrun, CommandLine) {
  std::string prog = program(increment_program().bytes());
  run_result usage{kUsage, "", 0};
  auto wrong = [](const std::string& reason) { return run_result{"", "kxrun: " + reason + "\n" + kUsage, 1}; };
  struct Case {
    std::vector<std::string> args;
    run_result expected;
  } cases[] = {
      {{}, usage},
      {{"-h"}, usage},
      {{"-?"}, usage},
      {{"--help"}, usage},
      {{"-x", prog, "-h"}, usage},  // help wherever it stands
      {{"-i", "-t", "-x"}, usage},  // options but no file
      {{"--version"}, {"kxrun (kx) " KX_VERSION "\n", "", 0}},
      {{"-q", prog}, wrong("unknown option -q")},
      {{"-ix", "-y", prog}, wrong("unknown option -y")},
      {{"-iq", prog}, wrong("unknown option -q")},  // a letter inside a group
      {{"--trace", prog}, wrong("unknown option --trace")},
      {{"--version=2"}, wrong("unknown option --version")},
      {{prog, "in.txt"}, wrong("too many arguments; the input is read from standard input")},
      {{"--max-steps", "x", prog}, wrong("invalid value 'x' for --max-steps")},
      {{"--max-work", "-1", prog}, wrong("invalid value '-1' for --max-work")},
      {{"--max-depth", "1x", prog}, wrong("invalid value '1x' for --max-depth")},
      {{"--max-steps", "99999999999G", prog}, wrong("invalid value '99999999999G' for --max-steps")},
      {{"--max-memory=12Q", prog}, wrong("invalid value '12Q' for --max-memory")},
      {{"--max-memory", "99999999999G", prog}, wrong("invalid value '99999999999G' for --max-memory")},
      {{prog, "--max-steps"}, wrong("option --max-steps needs a value")},
      // Six steps of work 1: a limit of 6 holds, one of 5 stops the sixth step.
      {{"--max-steps", "6", "--max-work=6", prog}, {"2\nW/T: 6 6\n", "", 0}},
      {{"--max-steps", "5", prog}, {"", "step limit reached: T = 6 > 5\n  at code address 17\n", 252}},
      {{"--max-work=5", prog}, {"", "work limit reached: W = 6 > 5\n  at code address 17\n", 252}},
      {{"--max-memory", "100", prog}, {"", "memory limit reached: 15104 > 100 bytes\n  at code address 0\n", 252}},
      // The output stops at its limit, with what fits printed.
      {{"--max-output=2", prog}, {"2\nW/T: 6 6\n", "", 0}},
      {{"--max-output", "1", prog}, {"2", "output limit reached: more than 1 bytes\n", 252}},
      {{"--max-output", "1k", prog}, {"2\nW/T: 6 6\n", "", 0}},
      // 0 is no limit, alike for every limit.
      {{"--max-steps", "0", "--max-work=0", "--max-memory", "0", "--max-depth=0", "--max-output=0", prog}, {"2\nW/T: 6 6\n", "", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args, "1"), c.expected) << testing::PrintToString(c.args);
}

TEST_F(Kxrun, RunsAProgramOnItsInput) {
  std::string prog = program(increment_program().bytes());
  EXPECT_EQ(run({prog}, "41"), (run_result{"42\nW/T: 6 6\n", "", 0}));
  EXPECT_EQ(run({"-x", prog}, "-1"), (run_result{"0\n", "", 0}));
  // Options may follow the file, and letters may be grouped.
  EXPECT_EQ(run({prog, "-x"}, "1"), (run_result{"2\n", "", 0}));
  EXPECT_EQ(run({"-xi", prog}, "1"),
            (run_result{"input:\n0000000000 (00000000)     int \noutput\n0000000004 (00000004)     int  = 2\n", "", 0}));
  // "--" ends the options: a file whose name starts with "-".
  ASSERT_EQ(rename(prog.c_str(), (dir_ + "/-x").c_str()), 0);
  EXPECT_EQ(test::run_captured(KX_BINARY_DIR "/runner/kxrun", {"kxrun", "--", "-x"}, "1", dir_, dir_),
            (run_result{"2\nW/T: 6 6\n", "", 0}));
  ASSERT_EQ(rename((dir_ + "/-x").c_str(), prog.c_str()), 0);
  prog = program(echo_program().bytes());
  EXPECT_EQ(run({prog}, "[[1 2] [3 4]]z"), (run_result{"[[1 2] [3 4]]\nz\nW/T: 0 0\n", "", 0}));
}

TEST_F(Kxrun, ProgramWithoutOutputPrintsOnlyWorkAndTime) {
  binary_file f;
  f.code = test::assemble("PUSHC 1\nPOP\nENDVM");
  std::string prog = program(f.bytes());
  EXPECT_EQ(run({prog}), (run_result{"W/T: 2 2\n", "", 0}));
  EXPECT_EQ(run({"-x", prog}), (run_result{"", "", 0}));
}

TEST_F(Kxrun, InputListingAndLabelledOutputWithoutDebugSection) {
  std::string prog = program(echo_program().bytes());
  EXPECT_EQ(run({"-i", prog}, "[[5]] q"),
            (run_result{"input:\n"
                        "0000000000 (00000000) (2) int \n"
                        "0000000020 (00000014)     char \n"
                        "output\n"
                        "0000000000 (00000000) (2) int  = [[5]]\n"
                        "0000000020 (00000014)     char  =  \n"
                        "W/T: 0 0\n",
                        "", 0}));
}

TEST_F(Kxrun, InputListingAndLabelledOutputWithDebugSection) {
  binary_file f = echo_program();
  f.inputs.push_back({24, 0, {I, C}});
  f.outputs.push_back({24, 0, {I, C}});
  f.data_size = 32;
  f.has_debug = true;
  f.debug = test::debug_section({"echo.kx"}, {{"pair", {{"n", 0}, {"c", 3}}}},
                                {{"a", 0, 2, 0}, {"c", 3, 0, 20}, {"p", 4, 0, 24}});
  std::string prog = program(f.bytes());
  EXPECT_EQ(run({"-i", "-x", prog}, "[[1 2]]x{7y}"),
            (run_result{"types:\n"
                        "  pair  : {  int n, char c }\n"
                        "input:\n"
                        "  int a[_,_]\n"
                        "  char c\n"
                        "  pair p\n"
                        "output\n"
                        "  int a[_,_] = [[1 2]]\n"
                        "  char c = x\n"
                        "  pair p = { 7 y }\n",
                        "", 0}));
}

TEST_F(Kxrun, TraceLinesInterleaveWithTheOutput) {
  binary_file f;
  f.data_size = 4;
  f.outputs.push_back({0, 0, {I}});
  f.code = test::assemble("PUSHC 5\nPUSHC 0\nSTC\nENDVM");
  std::string state_after_first =
      "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
      "fbase=0\nmem_base=0 size=4 parent=0     [5 0 0 0 ]\nW=1 T=1\n\n";
  std::string expected =
      "\n  0: PUSHC 5" + state_after_first +
      "\n  5: PUSHC 0"
      "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
      "fbase=0\nmem_base=0 size=4 parent=0     [5 0 0 0 0 0 0 0 ]\nW=2 T=2\n\n"
      "\n 10: STC"
      "\nthread groups:  1 \nenv->n_thr= 1 env->a_thr= 1 env->virtual_grps=0\n"
      "fbase=0\nmem_base=0 size=4 parent=0     []\nW=3 T=3\n\n"
      "\n 11: ENDVM\n\n"
      "5\nW/T: 3 3\n";
  EXPECT_EQ(run({"-t", program(f.bytes())}), (run_result{expected, "", 0}));

  // With a debug section each line starts with the source position of its item.
  f.has_debug = true;
  f.debug = test::debug_section({"t.kx"}, {}, {{"v", 0, 0, 0}});
  run_result r = run({"-t", "-x", program(f.bytes())});
  EXPECT_EQ(r.status, 0);
  std::string first = "\nt.kx:1,1   0: PUSHC 5\n", last = "\nt.kx:1,1  11: ENDVM\n\n5\n";
  ASSERT_GT(r.out.size(), first.size() + last.size());
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST_F(Kxrun, BadFiles) {
  EXPECT_EQ(run({"/nonexistent/prog"}), (run_result{"", "cannot open file /nonexistent/prog\n", 1}));
  run_result invalid{"invalid input file\n", "", 1};
  EXPECT_EQ(run({program({})}), invalid);
  EXPECT_EQ(run({program({0x77})}), invalid);
  EXPECT_EQ(run({program({0x77, 0x02, 0, 0, 0, 0, 118})}), invalid);
  EXPECT_EQ(run({program({0x88, 0x01})}), invalid);
  // Source text given by mistake: the same message, and what to do.
  const std::string source = "output int s;\r\n\ts = 1;\n";
  const std::string prog = program(bytes_t(source.begin(), source.end()));
  EXPECT_EQ(run({prog}), (run_result{"invalid input file\n",
                                     "  " + prog + " is source text, not a compiled program: compile it with kxc\n", 1}));
  // A damaged binary keeps its message alone, also when most of it is text.
  EXPECT_EQ(run({program({'a', 'x', 0x01, 'y'})}), invalid);
  // A header cut before its mode byte: the loader ends the process without a message.
  EXPECT_EQ(run({program({0x77, 0x01, 0, 0, 0, 0})}), (run_result{"", "", 1}));
  // A debug section cut after its tag.
  EXPECT_EQ(run({program({0x77, 0x01, 0, 0, 0, 0, 118, 0xCC, 1, 0})}),
            (run_result{"", "corrupted debug section (cannot read debug info)\n", 1}));
}

TEST_F(Kxrun, MalformedInputEndsWithStatus255) {
  std::string prog = program(echo_program().bytes());
  // The message, then where reading stopped: the input by its place (no debug section
  // names it), the line and column, and what was wrong there.
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "wrong input\n  reading input 1: line 1, column 1: expected '[', found end of input\n"},
      {"[[1 2] [3]]x",
       "wrong input size\n  reading input 1: line 1, column 10: this list has 1 element, the first list at its "
       "depth has 2\n"},
      {"[[1,2]]x",
       "wrong input\n  reading input 1: line 1, column 4: expected a number or ']', found ',' (elements are "
       "separated by spaces)\n"},
      {"[[1 2]", "wrong input\n  reading input 1: line 1, column 7: expected ']', found end of input\n"},
      // the char after the array is missing
      {"[[1]]", "wrong input\n  reading input 2: line 1, column 6: expected a character, found end of input\n"},
      {"[[1 2]\n [3 4.5]]",
       "wrong input\n  reading input 1: line 2, column 6: expected a number or ']', found '.5' (an int has no "
       "fraction)\n"},
      {"[[1 2]\r\n [3 }]]",
       "wrong input\n  reading input 1: line 2, column 5: expected a number or ']', found '}'\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run({prog}, c.input), (run_result{"", c.message, 255})) << c.input;
  // The listing comes before the input is read.
  EXPECT_EQ(run({"-i", prog}, "x"),
            (run_result{"input:\n0000000000 (00000000) (2) int \n0000000020 (00000014)     char \n",
                        "wrong input\n  reading input 1: line 1, column 1: expected '[', found 'x'\n",
                        255}));
}

TEST_F(Kxrun, RunTimeErrorsGiveTheirStatus) {
  struct Case {
    const char* code;
    unsigned char mode;
    const char* message;
    int status;
  };
  const Case cases[] = {
      {".byte 0", 118, "unknown instruction NOOP (opcode 0) at 0\n\n", 253},
      {"PUSHC -1\nPUSHC 0\nSIZE\nENDVM", 118, "bad array dimension\n", 254},
      // Two threads read address 0 in one step of an EREW program.
      {"PUSHC 2\nPUSHC 100\nFORK\nPUSHC 0\nLDC\nJOIN\nENDVM", 117, "read memory access violation\n", 251},
  };
  for (const Case& c : cases) {
    binary_file f;
    f.data_size = 16;
    f.mode = c.mode;
    f.outputs.push_back({0, 0, {I}});
    f.code = test::assemble(c.code);
    EXPECT_EQ(run({program(f.bytes())}), (run_result{"", c.message, c.status})) << c.code;
  }
}

TEST_F(Kxrun, OutputArrayOutsideTheHeapEndsWithStatus254) {
  // The program writes a descriptor of one element at heap offset 1000 into an empty heap.
  binary_file f;
  f.data_size = 12;
  f.outputs = {{12, 0, {I}}, {0, 1, {I}}};
  f.code = test::assemble(
      "PUSHC 1000\nPUSHC 0\nSTC\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 1\nPUSHC 8\nSTC\n"
      "PUSHC 9\nPUSHC 12\nSTC\nENDVM");
  EXPECT_EQ(run({program(f.bytes())}), (run_result{"9\n", "output array at 0 lies outside the heap\n", 254}));
}

}  // namespace
}  // namespace kx
