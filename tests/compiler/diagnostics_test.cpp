// kxc's messages as a user meets them: whole standard-error texts of the real program for
// small sources (the one-line form, as standard error is no terminal here), one coloured
// message with its source line on a pseudo-terminal, and the examples free of warnings.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kKxc = std::string(KX_BINARY_DIR) + "/compiler/kxc";

struct Case {
  const char* source;  // prog.kx
  std::vector<std::string> options;
  const char* err;     // the whole standard error
  int status;
};

class Diagnostics : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kx_diag_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
  }

  kx::test::process_result kxc(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> argv = {"kxc", "-o", "prog.kxb"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    return kx::test::run_captured(kKxc, argv, "", dir.string(), dir.string());
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      write("prog.kx", c.source);
      kx::test::process_result r = kxc(c.options, "prog.kx");
      EXPECT_EQ(r.err, c.err) << c.source;
      EXPECT_EQ(r.status, c.status) << c.source;
    }
  }
};

const char* const kFailed = "there were errors\n";

TEST_F(Diagnostics, OneLocationFormat) {
  write("lib/ok.kx", "int y;\n");
  check({
      {"float f;\nif (f) { }\n", {}, "prog.kx:2:6: condition must be of integral type\nthere were errors\n", 1},
      {"int x;\n#include \"lib/x.kx\"\n", {}, "prog.kx:2:1: cannot open file lib/x.kx\n  No such file or directory\nthere were errors\n", 1},
      {"int x;\n  #include \"prog.kx\"\n", {}, "prog.kx:2:3: circular includes not allowed (prog.kx)\nthere were errors\n", 1},
      {"#include \"lib/ok.kx\"\ny = 1;\n", {}, "", 0},
  });
}

TEST_F(Diagnostics, WordsNotTokens) {
  check({
      {"output int x\noutput int y;\n", {}, "prog.kx:1:13: expected ';' after the declaration\nthere were errors\n", 1},
      {"int x;\nx = 1\nx = 2;\n", {}, "prog.kx:2:6: expected ';' after the expression\nthere were errors\n", 1},
      {"int x; x = 1 output;\n", {}, "prog.kx:1:14: syntax error, unexpected 'output', expecting ';' or ','\nthere were errors\n", 1},
      {"int int;\n", {}, "prog.kx:1:5: syntax error, unexpected type name 'int', expecting identifier\nthere were errors\n", 1},
      {"int x = 3 y;\n", {}, "prog.kx:1:11: syntax error, unexpected identifier 'y', expecting ';' or ','\nthere were errors\n", 1},
      {"int x; x = (1 + 2;\n", {}, "prog.kx:1:18: syntax error, unexpected ';', expecting ',' or ')'\nthere were errors\n", 1},
      {"int x; x =\n", {}, "prog.kx:2:1: syntax error, unexpected end of file\nthere were errors\n", 1},
  });
}

TEST_F(Diagnostics, OneFaultOneMessage) {
  check({
      {"int f() { q = 1; q = 2; return q; }\nint g() { return q; }\n", {},
       "prog.kx:1:11: q is not a variable\n"
       "prog.kx:1:18: note: each undeclared name is reported only once for each function it appears in\n"
       "prog.kx:2:18: q is not a variable\nthere were errors\n",
       1},
      {"int x; x = 1; $ 1; $ 2; $ 3; $ 4;\n", {"--max-errors", "3"},
       "prog.kx:1:15: lexical error, unexpected token $\nprog.kx:1:20: lexical error, unexpected token $\n"
       "prog.kx:1:25: lexical error, unexpected token $\ntoo many errors, stopping\nthere were errors\n",
       1},
      {"$ 1; $ 2;\n", {"--max-errors", "0"},
       "prog.kx:1:1: lexical error, unexpected token $\nprog.kx:1:6: lexical error, unexpected token $\nthere were errors\n", 1},
      {"int x\xc3\xb6 = 1;\n", {}, "prog.kx:1:6: lexical error, unexpected token \\xc3\\xb6\nthere were errors\n", 1},
  });
  // Binary input: one message for each run of bytes that cannot start a token.
  std::string binary = "\x7f" "ELF\x02\x01\x01";
  binary += std::string(40, '\0');
  binary += ";";
  write("prog.kx", binary);
  kx::test::process_result r = kxc({}, "prog.kx");
  EXPECT_EQ(r.err,
            "prog.kx:1:1: lexical error, unexpected token \\x7f\n"
            "prog.kx:1:5: lexical error, unexpected token "
            "\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\n"
            "prog.kx:1:2: ELF is not a variable\n"
            "there were errors\n");
}

TEST_F(Diagnostics, TrapsExplained) {
  check({
      {"#mode CRCW\nint x;\n", {}, "prog.kx:1:1: unknown memory mode 'CRCW' (expected EREW, CREW or cCRCW)\nthere were errors\n", 1},
      {"int i = 0;\nwhile (i < 3) { i++; break; }\n", {},
       "prog.kx:2:22: kx has no break statement; leave the loop through its condition\nthere were errors\n", 1},
      {"int M[2, 2];\nM[0][1] = 1;\n", {},
       "prog.kx:2:5: syntax error, unexpected '['; the indices of an array are written in one pair of brackets: M[i, j]\n"
       "there were errors\n",
       1},
      {"int A[3];\nint n = A.length;\n", {}, "prog.kx:2:9: A is an array and has no member length; did you mean A.size?\nthere were errors\n", 1},
      {"int x = 1;\nif (x) int y = 2;\n", {}, "prog.kx:2:8: a declaration needs a block { } around it here\nthere were errors\n", 1},
      {"int f(int a, int b) { return a + b; }\nint x = f(1);\n", {}, "prog.kx:2:9: f expects 2 arguments, got 1\nthere were errors\n", 1},
      {"int f() {\n  return 1;\n", {},
       "prog.kx:3:1: expected '}' at end of file\nprog.kx:1:9: note: to match this '{'\nthere were errors\n", 1},
  });
}

TEST_F(Diagnostics, LexicalMends) {
  check({
      {"output int x;\r\nx = 1;\r\n", {}, "", 0},
      {"output int x;\nx = 1; /* not closed\nx = 2;\n", {}, "prog.kx:2:8: unterminated comment\nthere were errors\n", 1},
      {"output int x;\nx = 1; // the end", {}, "", 0},
  });
}

TEST_F(Diagnostics, WarningsAboutTraps) {
  const char* guard = "input int S[_];\noutput int c;\nint d = 1;\nint i = 2;\nif (i >= d && S[i - d] > 0) c = 1;\n";
  const char* guard_warning =
      "prog.kx:5:5: warning: both sides of && are always evaluated; the index may be out of range when the guard is "
      "false \xe2\x80\x94 use nested if [-Wguarded-index]\n";
  const char* erew =
      "#mode EREW\ninput int A[_];\nint step = 2;\nint B[4];\n"
      "pardo (i : 4) { int k = i; B[i] = A[k] + A[i] * step; }\n"
      "int C[4];\npardo (i : 4) C[i] = A[0];\n";
  const char* erew_warnings =
      "prog.kx:5:49: warning: in EREW mode every thread of this pardo reads 'step': a read conflict at run time when "
      "the pardo has 2 or more threads [-Werew-shared-read]\n"
      "prog.kx:7:22: warning: in EREW mode every thread of this pardo reads 'A': a read conflict at run time when "
      "the pardo has 2 or more threads [-Werew-shared-read]\n";
  const char* assign = "int x = 0;\nint y = 3;\nif (x = y) x = 2;\nwhile (x == 1) x = 0;\n";
  const char* assign_warning = "prog.kx:3:5: warning: assignment used as a condition [-Wassign-condition]\n";
  check({
      {guard, {}, guard_warning, 0},
      {"input int S[_];\noutput int c;\nint i = 2;\nif (i >= 1) if (S[i - 1] > 0) c = 1;\n", {}, "", 0},
      {erew, {}, erew_warnings, 0},
      {"#mode CREW\ninput int A[_];\nint B[2];\npardo (i : 2) B[i] = A[0];\n", {}, "", 0},
      {assign, {}, assign_warning, 0},
      // -w turns every warning off, -Wno-NAME one of them, -Werror makes them errors.
      {guard, {"-w"}, "", 0},
      {assign, {"-Wno-assign-condition"}, "", 0},
      {guard, {"-Wno-assign-condition"}, guard_warning, 0},
      {assign, {"-Werror"}, "prog.kx:3:5: assignment used as a condition [-Wassign-condition]\nthere were errors\n", 1},
  });
}

// The terminal form: bold location, red "error:", the source line and a caret with '~'
// under the rest of the token.
TEST_F(Diagnostics, ColouredMessageWithCaretOnATerminal) {
  write("prog.kx", "int x;\nx = \tyy + 1;\n");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(kKxc.c_str(), "kxc", "-o", "prog.kxb", "prog.kx", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  for (;;) {  // until the program ends (the limit only keeps a broken build from hanging)
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, size_t(n));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  std::string text;
  for (char c : shown)
    if (c != '\r') text += c;  // the terminal turns each line end into CR LF
  EXPECT_EQ(text,
            "\033[1mprog.kx:2:6:\033[0m \033[1;31merror:\033[0m yy is not a variable\n"
            "x = \tyy + 1;\n"
            "    \t\033[1;32m^~\033[0m\n"
            "there were errors\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// Every example compiles without a warning, even when warnings are errors.
TEST_F(Diagnostics, ExamplesHaveNoWarnings) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() != ".kx") continue;
    seen++;
    kx::test::process_result r = kxc({"-Werror"}, entry.path().string());
    EXPECT_EQ(r.err, "") << entry.path();
    EXPECT_EQ(r.status, 0) << entry.path();
  }
  EXPECT_GT(seen, 5);
}

}  // namespace
