// Scripted kxdb sessions over programs assembled by hand, with hand-made debug sections:
// every command, message and colour of the command loop, runs and inspection.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "tests/debugger/kxdb_process.h"
#include "tests/support/debug_builder.h"

namespace kx::test {
namespace {

constexpr uint32_t NONE = uint32_t(-2);

// Globals: input int n at 0, input point p {int x, float y} at 4, input int a[_,_] at 12,
// output int r at 28, int b[_] at 32 and int c[_,_] at 44 (never declared by the code); data
// segment 60 bytes. r = 2 * n; b gets a descriptor of 1000 elements and c one of 2 x 5
// elements, both at heap offset 0 where a's 6 elements lie in a heap storage of 32 bytes (8
// elements, the last two zero); then a pardo over i < n
// stops at @3 in the threads with i >= 2, passes @0, and main stops at @7.
const char* const PROGRAM = R"(
  PUSHC 2
  PUSHC 0
  LDC
  MULT_INT
  PUSHC 28
  STC
  PUSHC 1000
  PUSHC 40
  STC
  PUSHC 2
  PUSHC 52
  STC
  PUSHC 5
  PUSHC 56
  STC
  PUSHC 0
  LDC
  PUSHC 60
fork:
  FORK
body:
  PUSHC 2
  PUSHC 60
  LDC
  GEQ_INT
brk3:
  BREAK 3
after3:
  PUSHC 1
  BREAK 0
join:
  JOIN
  PUSHC 1
brk7:
  BREAK 7
end:
  ENDVM
)";

uint32_t at(const char* label) { return uint32_t(label_address(PROGRAM, label)); }

binary_file program_file(bool with_debug) {
  binary_file f;
  f.data_size = 60;
  f.inputs = {{0, 0, {0}}, {4, 0, {0, 1}}, {12, 2, {0}}};
  f.outputs = {{28, 0, {0}}};
  f.code = assemble(PROGRAM);
  if (with_debug) {
    debug_builder d;
    d.files = {"p.kx"};
    d.items = {{0, 3, 5, 3, 20}, {0, 9, 1, 9, 8}};
    d.item_map = {{0, NONE}, {at("brk3"), 0}, {at("after3"), NONE}, {at("brk7"), 1}, {at("end"), NONE}};
    d.types.push_back({"point", {{"x", 0}, {"y", 1}}});
    d.scope_map = {{0, 0}, {at("body"), 1}, {at("join"), 0}};
    d.scopes = {{NONE,
                 {{"n", 0, 0, 0, 0}, {"p", 4, 0, 0, 4}, {"a", 0, 2, 0, 12}, {"r", 0, 0, 0, 28}, {"b", 0, 1, 0, 32},
                  {"c", 0, 2, 0, 44}}},
                {0,
                 {{"i", 0, 0, at("fork"), 60},
                  {"r", 1, 0, at("body"), 64},
                  {"late", 0, 0, at("join"), 68}}}};
    f.has_debug = true;
    f.debug = d.bytes();
  }
  return f;
}

// The program with a root variable whose debug record claims far more dimensions than any
// array can have.
binary_file damaged_dimensions_file() {
  binary_file f = program_file(false);
  debug_builder d;
  d.files = {"p.kx"};
  d.items = {{0, 3, 5, 3, 20}, {0, 9, 1, 9, 8}};
  d.item_map = {{0, NONE}, {at("brk3"), 0}, {at("after3"), NONE}, {at("brk7"), 1}, {at("end"), NONE}};
  d.scope_map = {{0, 0}};
  d.scopes = {{NONE, {{"n", 0, 0, 0, 0}, {"bad", 0, 0xFFFFFFF0u, 0, 12}}}};
  f.has_debug = true;
  f.debug = d.bytes();
  return f;
}

std::string lines(const std::vector<std::string>& commands) {
  std::string text;
  for (const auto& c : commands) text += c + "\n";
  return text;
}

const std::string DESCRIBE_TAIL =
    "memory mode:  CREW\n" + INFO + "input variables" + RESET + "\n" +
    "0000000000 (00000000)   int n : int \n"
    "0000000004 (00000004)   point p : int float \n"
    "0000000012 (0000000c)   int a[_,_] : int \n" +
    INFO + "output variables" + RESET + "\n" + "0000000028 (0000001c)   int r : int \n";

TEST(KxdbSession, BreakpointsThreadsVariablesAndValues) {
  scratch_dir dir;
  std::string file = dir.write("p.bin", program_file(true).bytes());
  process_result r = run_process(kxdb_path(), {file},
                                 lines({"run", "input", "set input string 4 {7 2.5} [[1 2 3] [4 5 6]]", "input", "run",
                                        "thread list", "variable list", "print i", "set thread 6", "print i",
                                        "print r", "print p", "print a", "print late", "print", "print nosuch",
                                        "continue", "thread list", "variable list", "print b", "print c", "continue",
                                        "continue", "thread list", "run", "quit", "help"}));
  std::string describe = "loaded file:  " + INFO + file + RESET + "\n" + "source files: " + INFO + "p.kx " +
                         RESET + "\n" + DESCRIBE_TAIL;
  std::string expected =
      describe + GREETING +
      // run without input, input
      PROMPT + ERR + "no input" + RESET + "\n" + PROMPT + "no input\n" +
      // set input string, input
      PROMPT + PROMPT + "input is " + INFO + "<string>" + RESET + "\n4 {7 2.5} [[1 2 3] [4 5 6]]\n" +
      // run: the threads with i = 2 and i = 3 hit @3
      PROMPT + HIT + "breakpoint @3, main program at p.kx:3, hit by 2 thread(s)" + RESET + "\n" + WARN + "p.kx:3:" +
      RESET + "\n" + INFO + "active threads: 4, W/T: 35 23" + RESET + "\n" +
      // thread list
      PROMPT + "id   3 parent   2 : i=0 \n" + "id   4 parent   2 : i=1 \n" + "id   5 parent   2 : i=2 " + HIT +
      "[hit]" + RESET + "\n" + "id   6 parent   2 : i=3 " + HIT + "[hit]" + RESET + "\n" +
      // variable list: the pardo scope first, its r hides the global r; late is not visible yet
      PROMPT + PRIVATE + "int i" + RESET + "\n" + PRIVATE + "float r" + RESET + "\n" + BRIGHT + "int n" + RESET +
      "\n" + BRIGHT + "point p" + RESET + "\n" + BRIGHT + "int a[_,_]" + RESET + "\n" + BRIGHT + "int b[_]" + RESET +
      "\n" + BRIGHT + "int c[_,_]" + RESET + "\n" +
      // print i before any set thread: the first thread of the group, silently
      PROMPT + PRIVATE + "int i = 0" + RESET + "\n" +
      // set thread 6, print i
      PROMPT + PROMPT + PRIVATE + "int i = 3" + RESET + "\n" +
      // print r (the local float), p, a
      PROMPT + PRIVATE + "float r = 0.000000" + RESET + "\n" + PROMPT + BRIGHT + "point p = { 7 2.500000 }" + RESET +
      "\n" + PROMPT + BRIGHT + "int a[2,3] = [[1 2 3] [4 5 6]]" + RESET + "\n" +
      // print late, print, print nosuch
      PROMPT + ERR + "no visible variable late" + RESET + "\n" + PROMPT + ERR + "no variable name given" + RESET +
      "\n" + PROMPT + ERR +
      "no visible variable nosuch" + RESET + "\n" +
      // continue: @0 never stops, main stops at @7
      PROMPT + HIT + "breakpoint @7, main program at p.kx:9, hit by 1 thread(s)" + RESET + "\n" + WARN + "p.kx:9:" +
      RESET + "\n" + INFO + "active threads: 1, W/T: 41 26" + RESET + "\n" +
      // thread list of the root group alone
      PROMPT + "id   2 " + HIT + "[hit]" + RESET + "\n" +
      // variable list in the root scope
      PROMPT + PRIVATE + "int n" + RESET + "\n" + PRIVATE + "point p" + RESET + "\n" + PRIVATE + "int a[_,_]" +
      RESET + "\n" + PRIVATE + "int r" + RESET + "\n" + PRIVATE + "int b[_]" + RESET + "\n" + PRIVATE + "int c[_,_]" + RESET + "\n" +
      // print b: its descriptor claims 1000 elements at heap offset 0, where the storage holds 8;
      // thread 6 has ended: the focus moves to the root thread, said once
      PROMPT + WARN + "no thread 6; focus now on thread 2" + RESET + "\n" + PRIVATE +
      "int b[1000] = [1 2 3 4 5 6 0 0 " + ERR + "(array elements outside the heap not shown)" + RESET + RESET + "\n" +
      PROMPT + PRIVATE + "int c[2,5] = [[1 2 3 4 5] [6 0 0 " + ERR + "(array elements outside the heap not shown)" + RESET + RESET + "\n" +
      // continue to the end, continue again, thread list of the finished run
      PROMPT + INFO + "program finished" + RESET + "\n" + "8\n" + INFO + "work: 41\ntime: 26" + RESET + "\n" +
      PROMPT + ERR + "no program running" + RESET + "\n" + PROMPT + "id   2 [focus]\n" +
      // run again
      PROMPT + WARN + "restarting program" + RESET + "\n" + HIT +
      "breakpoint @3, main program at p.kx:3, hit by 2 thread(s)" + RESET + "\n" + WARN + "p.kx:3:" + RESET + "\n" +
      INFO + "active threads: 4, W/T: 35 23" + RESET + "\n" +
      // quit: the help after it is never read
      PROMPT;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kx::test

namespace kx::test {
namespace {

TEST(KxdbSession, CommandLine) {
  const std::string help = "usage: " + kxdb_path() +
                           " [--version] file\noptions:\n"
                           "-h,-?         print this screen and exit\n"
                           "--help        print this screen and exit\n"
                           "--version     print the version and exit\n"
                           "also: " + kxdb_path() + " [options] file [input-file]\n"
                           "--color=WHEN  colour the output: auto (when it is a terminal), always, never\n"
                           "--batch       run the commands given with -ex and --command, then end;\n"
                           "              exit status 1 when the file does not load or a command fails\n"
                           "-ex CMD       a command to run (repeatable)\n"
                           "--command F   run the commands in file F, one a line\n";
  auto wrong = [&](const std::string& reason) { return process_result{"", kxdb_path() + ": " + reason + "\n" + help, 1}; };
  const struct {
    std::vector<std::string> args;
    process_result expected;
  } cases[] = {
      {{}, {help, "", 0}},
      {{"-h"}, {help, "", 0}},
      {{"-?"}, {help, "", 0}},
      {{"--help"}, {help, "", 0}},
      {{"prog.bin", "-h"}, {help, "", 0}},
      {{"-?", "prog.bin"}, {help, "", 0}},
      {{"--version"}, {"kxdb (kx) " KX_VERSION "\n", "", 0}},
      {{"-x", "prog.bin"}, wrong("unknown option -x")},
      {{"prog.bin", "--tty"}, wrong("unknown option --tty")},
      {{"a.bin", "b.bin", "c.txt"}, wrong("too many arguments; give one binary file")},
      {{"a.bin", "--color=sometimes"}, wrong("--color takes auto, always or never, not sometimes")},
      {{"a.bin", "-ex"}, wrong("-ex needs a command")},
      {{"a.bin", "--color"}, wrong("option --color needs a value")},
  };
  for (const auto& c : cases) {
    process_result r = run_process(kxdb_path(), c.args, "run\n");
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.expected.out) << name;
    EXPECT_EQ(r.err, c.expected.err) << name;
    EXPECT_EQ(r.status, c.expected.status) << name;
  }
}

TEST(KxdbSession, CommandWordsAndMessages) {
  scratch_dir dir;
  std::string file = dir.write("p.bin", program_file(true).bytes());
  process_result r = run_process(kxdb_path(), {file},
                                 lines({"", "help", "list thread", "Help", "thread \t list", "variable list",
                                        "print n", "continue", "set input string", "input", "run", "set thread 12x",
                                        "quitting now", "describe"}));
  const std::string commands_list =
      "quit, set input string, set input file, reload, input, run, continue, help, describe, thread list, "
      "variable list, set thread, print";
  // help's specified first line is followed by the table of the further commands (whose
  // whole text the help tests compare): taken out here.
  const std::string first_line = "available commands: " + BRIGHT + commands_list + RESET + "\n";
  std::string out = r.out;
  size_t help = out.find(first_line);
  ASSERT_NE(help, std::string::npos) << out;
  size_t table_end = out.find(PROMPT, help);
  ASSERT_EQ(out.compare(help + first_line.size(), 9, "running:\n"), 0) << out;
  out.erase(help + first_line.size(), table_end - help - first_line.size());
  EXPECT_EQ(out,
            "loaded file:  " + INFO + file + RESET + "\n" + "source files: " + INFO + "p.kx " + RESET + "\n" +
                DESCRIBE_TAIL + GREETING +
                // an empty line, help, words in the wrong order, a capital letter
                PROMPT + "unknown command\n" + PROMPT + first_line + PROMPT + "unknown command\n" + PROMPT +
                "unknown command\n" +
                // inspection and continue without a run
                PROMPT + WARN + "no program running" + RESET + "\n" + PROMPT + PROMPT + PROMPT + ERR +
                "no program running" + RESET + "\n" +
                // an empty input string is an input string
                PROMPT + PROMPT + "input is " + INFO + "<string>" + RESET + "\n\n" + PROMPT + PROMPT +
                // a word that begins with quit quits: describe is never read
                PROMPT);
  EXPECT_EQ(r.err, ERR + "wrong input" + RESET + "\n  reading n: line 1, column 1: expected a number, found end of input\n");
  EXPECT_EQ(r.status, 0);
}

// A damaged dimension count is shown as such, once: variable list used to print "_," for
// ever, and print its first 240 "sizes".
TEST(KxdbSession, DamagedDimensionCountIsBounded) {
  scratch_dir dir;
  std::string file = dir.write("bad.bin", damaged_dimensions_file().bytes());
  process_result r = run_process(kxdb_path(), {"--color=never", "--batch", "-ex", "set input string 4 {7 2.5} [[1 2 3] [4 5 6]]",
                                               "-ex", "run", "-ex", "variable list", "-ex", "print bad", "-ex", "print n", file},
                                 "");
  size_t at = r.out.find("breakpoint @3");
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 4000);
  EXPECT_EQ(r.out.substr(at),
            "breakpoint @3, main program at p.kx:3, hit by 2 thread(s)\n"
            "p.kx:3:\n"
            "active threads: 4, W/T: 35 23\n"
            "int n\n"
            "int bad[4294967280 dimensions: damaged debug record]\n"
            "int bad[4294967280 dimensions: damaged debug record]\n"
            "int n = 4\n");
}

TEST(KxdbSession, EndOfInputEndsTheSession) {
  scratch_dir dir;
  std::string file = dir.write("p.bin", program_file(false).bytes());
  process_result r = run_process(kxdb_path(), {file}, "input");  // no line end before the end
  EXPECT_EQ(r.out, "loaded file:  " + INFO + file + RESET + "\n" + "memory mode:  CREW\n" + INFO + "input variables" +
                       RESET + "\n" +
                       "0000000000 (00000000)     : int \n"
                       "0000000004 (00000004)     : int float \n"
                       "0000000012 (0000000c) (2) : int \n" +
                       INFO + "output variables" + RESET + "\n" + "0000000028 (0000001c)     : int \n" + GREETING +
                       PROMPT + "no input\n" + PROMPT);
  EXPECT_EQ(r.status, 0);
}

TEST(KxdbSession, FilesThatDoNotLoad) {
  scratch_dir dir;
  binary_file damaged = program_file(true);
  damaged.code.clear();
  damaged.debug.resize(4 + 5 + 4 + 4 + 6);  // the file ends inside the first source item
  bytes_t damaged_bytes = damaged.bytes();
  damaged_bytes.pop_back();  // the code tag
  dir.write("damaged.bin", damaged_bytes);
  dir.write("short.bin", std::string("\x77"));
  dir.write("text.bin", std::string("#mode EREW\n"));
  struct Case {
    const char* file;
    std::string startup;
    std::string run;  // output of "run", then of "describe" and "reload"
    std::string describe;
    std::string err;  // standard error of the whole session
  };
  const std::string no_file = "no file loaded\n";
  const std::string damaged_start = "loaded file:  " + INFO + "damaged.bin" + RESET + "\n" + ERR + "corrupted file" + RESET + "\n";
  const std::string cut = ERR + "corrupted debug section (cannot read debug info)" + RESET + "\n";
  const Case cases[] = {
      {"missing.bin", ERR + "cannot open missing.bin" + RESET + "\n" + no_file, ERR + "no binary file loaded" + RESET + "\n",
       ERR + "no binary file loaded" + RESET + "\n", ""},
      {"short.bin", ERR + "short.bin is not a valid binary file" + RESET + "\n" + no_file,
       ERR + "no binary file loaded" + RESET + "\n", ERR + "no binary file loaded" + RESET + "\n", ""},
      {"text.bin", ERR + "text.bin is not a valid binary file" + RESET + "\n" + no_file,
       ERR + "no binary file loaded" + RESET + "\n", ERR + "no binary file loaded" + RESET + "\n", ""},
      // The loader's message is not shown at start-up, where no handler is registered yet; the
      // run gets no machine.
      {"damaged.bin", damaged_start, ERR + "no program running" + RESET + "\n", damaged_start, cut + cut},
  };
  for (const Case& c : cases) {
    process_result r = run_process(kxdb_path(), {c.file}, "run\ndescribe\n", dir.path());
    EXPECT_EQ(r.out, c.startup + GREETING + PROMPT + c.run + PROMPT + c.describe + PROMPT) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.status, 0) << c.file;
  }
}

TEST(KxdbSession, DescribeUnknownMemoryMode) {
  scratch_dir dir;
  binary_file f;
  f.mode = 99;
  f.code = assemble("ENDVM\n");
  dir.write("m.bin", f.bytes());
  process_result r = run_process(kxdb_path(), {"m.bin"}, "run\n", dir.path());
  EXPECT_EQ(r.out, "loaded file:  " + INFO + "m.bin" + RESET + "\n" + "memory mode:  (null)\n" + INFO +
                       "input variables" + RESET + "\n" + INFO + "output variables" + RESET + "\n" + GREETING +
                       PROMPT + INFO + "program finished" + RESET + "\n" + INFO + "work: 0\ntime: 0" + RESET + "\n" +
                       PROMPT);
  EXPECT_EQ(r.status, 0);
}

TEST(KxdbSession, TruncatedFileIsReportedAndTheDebuggerGoesOn) {
  scratch_dir dir;
  bytes_t bytes = program_file(true).bytes();
  bytes.resize(6);  // the header's mode byte is missing
  dir.write("cut.bin", bytes);
  process_result r = run_process(kxdb_path(), {"cut.bin"}, "run\nhelp\n", dir.path());
  const std::string corrupted = ERR + "corrupted file" + RESET + "\n";
  EXPECT_EQ(r.out.substr(0, r.out.find(PROMPT)), "loaded file:  " + INFO + "cut.bin" + RESET + "\n" + corrupted + GREETING);
  EXPECT_NE(r.out.find(PROMPT + corrupted + PROMPT + "available commands"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kx::test
