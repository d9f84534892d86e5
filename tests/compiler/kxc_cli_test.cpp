// The kxc program: options, help text, where its output goes, exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// kxc is run as a separate program from the build tree, so its exit status, output streams and
// files can be checked.
const std::string kKxc = std::string(KX_BINARY_DIR) + "/compiler/kxc";

std::string read_file(const fs::path& p) { return kx::test::read_whole_file(p.string()); }

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Result {
  std::string out, err;
  int status;
};

// Each test works in its own temporary directory, named after the process and the test, and
// removes it at the end. Files written by one test never reach another.
class KxcCommandLine : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kxc_cli_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "good.kx", "output int x;\nx = 6 * 7;\n");
    write_file(dir / "bad.kx", "int x;\nx = 1.5 && 2;\nx[0] = 1;\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs kxc with the arguments inside the test's directory.
  Result kxc(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kxc"};
    argv.insert(argv.end(), args.begin(), args.end());
    kx::test::process_result p = kx::test::run_captured(kKxc, argv, "", dir.string(), dir.string());
    return Result{p.out, p.err, p.status};
  }
};

const std::string kHelp =
    "usage: kxc [-h][-?][-D][-x][-w][-Wall][-WNAME][-Werror][-Wno-NAME][-o file] [--color=WHEN] [--max-errors N] "
    "[--version] file\n"
    "options:\n"
    "-h,-?         print this screen and exit\n"
    "-o file       write output to file \n"
    "file          the source file; - reads the program from standard input\n"
    "-x            don't write debug info \n"
    "-D            print intermediate AST instead of code \n"
    "-w            report no warnings\n"
    "-Wall         turn on every warning (also unused-variable)\n"
    "-WNAME        turn warning NAME on\n"
    "-Werror       make every warning an error\n"
    "-Wno-NAME     turn warning NAME off (guarded-index, erew-shared-read, assign-condition,\n"
    "              unused-variable, pardo-index-assigned, negative-exponent, main-function,\n"
    "              literal-range, split-hazard)\n"
    "--color=WHEN  colour messages and show the source line: auto (on a terminal), always, never\n"
    "--max-errors N stop after N errors (50; 0 for no limit)\n"
    "--help        print this screen and exit\n"
    "--version     print the version and exit\n";

TEST_F(KxcCommandLine, OptionsThatEndAtOnce) {
  const Result help{kHelp, "", 0};
  // A wrong option prints the reason and then the help text on standard error, and exits with 1.
  auto wrong = [](const std::string& reason) { return Result{"", "kxc: " + reason + "\n" + kHelp, 1}; };
  const struct {
    std::vector<std::string> args;
    Result expected;
  } cases[] = {
      {{}, help},
      {{"-h"}, help},
      {{"-?"}, help},
      {{"--help"}, help},
      {{"good.kx", "-o"}, help},  // "-o" without a name
      {{"-h", "good.kx"}, help},
      {{"good.kx", "-x", "--help"}, help},
      {{"--version"}, {"kxc (kx) " KX_VERSION "\n", "", 0}},
      {{"-q", "good.kx"}, wrong("unknown option -q")},
      {{"good.kx", "-q"}, wrong("unknown option -q")},
      {{"-xq", "good.kx"}, wrong("unknown option -q")},
      {{"--output=a.kxb", "good.kx"}, wrong("unknown option --output")},
      {{"bad.kx", "good.kx"}, wrong("too many arguments; give one source file")},
      {{"-Wbogus", "good.kx"}, wrong("unknown option -Wbogus")},
      {{"-Wno-bogus", "good.kx"}, wrong("unknown option -Wno-bogus")},
      {{"--color=sometimes", "good.kx"}, wrong("--color takes auto, always or never, not sometimes")},
      {{"--max-errors", "x", "good.kx"}, wrong("--max-errors takes a number, not x")},
  };
  for (const auto& c : cases) {
    Result r = kxc(c.args);
    EXPECT_EQ(r.out, c.expected.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.expected.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.expected.status) << testing::PrintToString(c.args);
  }
  // None of these runs may leave a default output file behind.
  EXPECT_FALSE(fs::exists(dir / "a.out"));
}

TEST_F(KxcCommandLine, WritesAOutByDefaultAndStandardOutputForDash) {
  Result r = kxc({"good.kx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string binary = read_file(dir / "a.out");
  ASSERT_GE(binary.size(), 2u);
  // The compiled file must start with this fixed two-byte value.
  EXPECT_EQ(binary.substr(0, 2), std::string("\x77\x01", 2));

  // "-o -" sends the same bytes to standard output.
  r = kxc({"-o", "-", "good.kx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, binary);

  r = kxc({"-o", "named.kxb", "good.kx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "named.kxb"), binary);
}

TEST_F(KxcCommandLine, WithoutDebugInformation) {
  ASSERT_EQ(kxc({"-o", "with.kxb", "good.kx"}).status, 0);
  ASSERT_EQ(kxc({"-x", "-o", "without.kxb", "good.kx"}).status, 0);
  std::string with = read_file(dir / "with.kxb"), without = read_file(dir / "without.kxb");
  // Header 7, no input variables 5, the output x 15, no functions 5: then the code section.
  ASSERT_GT(without.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(without[32]), 0xBB);
  EXPECT_EQ(static_cast<unsigned char>(with[32]), 0xCC);
  EXPECT_EQ(with.substr(0, 32), without.substr(0, 32));
  // The first 32 bytes are equal, and the tail of the debug build equals all of the plain build
  // after byte 32, so the debug data lies between the two.
  EXPECT_EQ(with.substr(with.size() - (without.size() - 32)), without.substr(32));
}

TEST_F(KxcCommandLine, OptionsMayFollowTheFileAndBeGrouped) {
  ASSERT_EQ(kxc({"-o", "with.kxb", "good.kx"}).status, 0);
  // A grouped -xo takes the following argument as the output name, even after the source file.
  Result r = kxc({"good.kx", "-xo", "without.kxb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(read_file(dir / "without.kxb").size(), read_file(dir / "with.kxb").size());
  // "--" ends the options: a source file whose name starts with "-".
  fs::copy_file(dir / "good.kx", dir / "-D");
  r = kxc({"-x", "-o", "dash.kxb", "--", "-D"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "dash.kxb"), read_file(dir / "without.kxb"));
}

TEST_F(KxcCommandLine, ErrorsLeaveTheOutputFileAsItWas) {
  Result r = kxc({"bad.kx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Messages come in source order as file:line:column, followed by a summary line, and the run
  // exits with 1.
  EXPECT_EQ(r.err,
            "bad.kx:2:5: logical operation needs integral type\n"
            "bad.kx:3:1: x is not an array\n"
            "there were errors\n");
  EXPECT_FALSE(fs::exists(dir / "a.out"));  // no empty file appears

  write_file(dir / "syntax.kx", "int x\n");
  r = kxc({"-o", "s.kxb", "syntax.kx"});
  EXPECT_EQ(r.status, 1);
  // 18 is the length of "there were errors\n", so only the last line is compared.
  EXPECT_EQ(r.err.substr(r.err.size() - 18), "there were errors\n");
  EXPECT_FALSE(fs::exists(dir / "s.kxb"));

  // A good binary survives a failed compilation over it, and so does one from a missing
  // source; a later good compilation replaces it. No temporary file is left behind.
  r = kxc({"-o", "keep.kxb", "good.kx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string good = read_file(dir / "keep.kxb");
  ASSERT_FALSE(good.empty());
  // A semantic error, a syntax error and a missing source all leave the earlier binary untouched.
  for (const char* source : {"bad.kx", "syntax.kx", "missing.kx"}) {
    r = kxc({"-o", "keep.kxb", source});
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_EQ(read_file(dir / "keep.kxb"), good) << source;
  }
  r = kxc({"-x", "-o", "keep.kxb", "good.kx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir / "keep.kxb"), good);
  // rfind(prefix, 0) is 0 only for a name that starts with ".kxc-"; no entry may start that way.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string().rfind(".kxc-", 0), 0u) << entry.path();
}

TEST_F(KxcCommandLine, OutputThatCannotBeOpened) {
  Result r = kxc({"-o", "no/such/dir/out.kxb", "good.kx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot open output file no/such/dir/out.kxb\n");
}

TEST_F(KxcCommandLine, OutputThatCannotBeWritten) {
  // A device that takes no bytes: the failure shows when the stream is closed.
  Result r = kxc({"-o", "/dev/full", "good.kx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot write output file /dev/full\n");
}

TEST_F(KxcCommandLine, TreeDumpGoesToStandardOutputOrTheNamedFile) {
  Result r = kxc({"-D", "good.kx"});
  EXPECT_EQ(r.status, 0);
  // The dump goes to standard output unless -o names a file, and it never writes a.out.
  EXPECT_EQ(r.out.rfind("ast->types:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nast->root_scope:\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "a.out"));

  r = kxc({"-D", "-o", "tree.txt", "good.kx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir / "tree.txt").rfind("ast->types:\n", 0), 0u);

  // The dump does not compile: code-generation errors are not looked for.
  r = kxc({"-D", "-o", "-", "bad.kx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// "kxc -" compiles the program on standard input: messages name it <stdin>, and its
// includes are found from the working folder.
TEST_F(KxcCommandLine, ProgramFromStandardInput) {
  write_file(dir / "lib.kx", "int twice(int a) { return 2 * a; }\n");
  // The same as kxc() except that the given text is fed to standard input.
  auto from_stdin = [&](const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"kxc"};
    argv.insert(argv.end(), args.begin(), args.end());
    kx::test::process_result p = kx::test::run_captured(kKxc, argv, input, dir.string(), dir.string());
    return Result{p.out, p.err, p.status};
  };
  Result r = from_stdin({"-o", "prog.kxb", "-"}, "#include \"lib.kx\"\noutput int x = twice(21);\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The binary is run with kxrun: twice(21) must print 42 first.
  kx::test::process_result run = kx::test::run_captured(std::string(KX_BINARY_DIR) + "/runner/kxrun",
                                                         {"kxrun", "prog.kxb"}, "", dir.string(), dir.string());
  EXPECT_EQ(run.out.rfind("42\n", 0), 0u) << run.out << run.err;
  r = from_stdin({"-"}, "int x;\nx = y;\n");
  // Messages about a program read from standard input name it <stdin>.
  EXPECT_EQ(r.err, "<stdin>:2:5: y is not a variable\nthere were errors\n");
  EXPECT_EQ(r.status, 1);
  r = from_stdin({"-D", "-"}, "output int x;\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("ast->types:\n", 0), 0u);
}

// Every pass over the tree descends into expressions by recursion: a flat chain of a
// million terms is refused where it passes the limit, a chain just under the limit compiles
// (and dumps), and no chain ends the compiler with a signal.
TEST_F(KxcCommandLine, LongChainsAreRefusedOrCompiled) {
  const int kLimit = 5000;  // operators
  for (std::string op : {"+", "*", "%", "&&", "||", "==", ">=", "|"}) {
    std::string term = " " + op + " 1";
    std::string text = "int x;\nx = 1";
    // The text is reserved ahead because a million terms make several megabytes.
    text.reserve(text.size() + term.size() * 1000000);
    for (int i = 1; i < 1000000; i++) text += term;
    write_file(dir / "long.kx", text + ";\n");
    // The chain becomes too long at the term after its operator number kLimit + 1.
    int column = 5 + int(term.size()) * (kLimit + 1);
    Result r = kxc({"long.kx"});
    EXPECT_EQ(r.status, 1) << op;
    EXPECT_EQ(r.err, "long.kx:2:" + std::to_string(column) +
                         ": expression nested too deeply (more than 5000 operators in a chain)\nthere were errors\n")
        << op;

    // Here the chain has kLimit - 1 terms (4999 operators), nested in a function, a pardo and an
    // if, and it must both compile and dump.
    text = "int x;\nint f(int a) { pardo (i : a) { if (a) { x = 1";
    for (int i = 1; i < kLimit; i++) text += term;
    write_file(dir / "limit.kx", text + "; } } return 0; }\noutput int y = f(1);\n");
    r = kxc({"limit.kx"});
    EXPECT_EQ(r.status, 0) << op << r.err;
    EXPECT_TRUE(fs::exists(dir / "a.out"));
    r = kxc({"-D", "-o", "/dev/null", "limit.kx"});
    EXPECT_EQ(r.status, 0) << op << r.err;
  }
  std::string text = "int x;\nx";
  for (int i = 0; i < 1000000; i++) text += "~|";
  write_file(dir / "long.kx", text + ";\n");
  Result r = kxc({"long.kx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "long.kx:2:1: expression nested too deeply (more than 5000 operators in a chain)\nthere were errors\n");
}

}  // namespace
