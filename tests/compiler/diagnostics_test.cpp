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

// The compiler executable in the build tree named by KX_BINARY_DIR; every test runs it as a
// separate process and compares what it prints, not library results.
const std::string kKxc = std::string(KX_BINARY_DIR) + "/compiler/kxc";

// One compiler run: the source written to prog.kx, extra options placed before the file name, the
// exact standard error expected and the exit status expected.
struct Case {
  const char* source;  // prog.kx
  std::vector<std::string> options;
  const char* err;     // the whole standard error
  // In these tables the status is 1 whenever errors are reported and 0 otherwise, including runs
  // that print only warnings.
  int status;
};

// Each test works in its own empty directory, so prog.kx, included files such as lib/ok.kx and the
// output prog.kxb are written there and found by relative name.
class Diagnostics : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // The process id and the test name make the directory unique across tests and concurrent runs;
    // remove_all first clears anything a crashed earlier run with the same name left behind.
    dir = fs::temp_directory_path() /
          ("kx_diag_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Parent directories are created so that names like lib/ok.kx work; binary mode writes CR LF
  // pairs and NUL bytes exactly as given, which the lexical and binary-input cases depend on.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
  }

  // The argument order is kxc -o prog.kxb, then the options, then the file, so options such as
  // --max-errors 3 always precede the source name; the relative name prog.kx is what appears in
  // the expected messages.
  kx::test::process_result kxc(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> argv = {"kxc", "-o", "prog.kxb"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    return kx::test::run_captured(kKxc, argv, "", dir.string(), dir.string());
  }

  // Every case overwrites the same prog.kx and runs in turn, so a case sees the files written
  // earlier in the test but not another case's source; the source is attached to any mismatch.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      write("prog.kx", c.source);
      kx::test::process_result r = kxc(c.options, "prog.kx");
      EXPECT_EQ(r.err, c.err) << c.source;
      EXPECT_EQ(r.status, c.status) << c.source;
    }
  }
};

// The final line of standard error in every failing run of these tables.
const char* const kFailed = "there were errors\n";

// The file:line:column prefix: the float condition is reported at column 6, where f stands after
// "if ("; a missing include is reported at its #include with the system's reason on an indented
// second line; the two leading spaces move the circular include to column 3.
TEST_F(Diagnostics, OneLocationFormat) {
  // Written before the cases so that the last one can include it and assign to its y, giving empty
  // output and status 0.
  write("lib/ok.kx", "int y;\n");
  check({
      {"float f;\nif (f) { }\n", {}, "prog.kx:2:6: condition must be of integral type\nthere were errors\n", 1},
      {"int x;\n#include \"lib/x.kx\"\n", {}, "prog.kx:2:1: cannot open file lib/x.kx\n  No such file or directory\nthere were errors\n", 1},
      {"int x;\n  #include \"prog.kx\"\n", {}, "prog.kx:2:3: circular includes not allowed (prog.kx)\nthere were errors\n", 1},
      {"#include \"lib/ok.kx\"\ny = 1;\n", {}, "", 0},
  });
}

// Messages come in the order of their places: by line and column in a file, an included
// file's where its #include stands.
TEST_F(Diagnostics, MessagesInTheOrderOfTheirPlaces) {
  write("lib.kx", "int q;\nw = 3;\n");
  check({
      {"int x;\ny = 1;\n#include \"lib.kx\"\nz = 2; x = $;\n", {},
       "prog.kx:2:1: y is not a variable\nlib.kx:2:1: w is not a variable\nprog.kx:4:1: z is not a variable\n"
       "prog.kx:4:12: lexical error, unexpected token $\nprog.kx:4:13: syntax error, unexpected ';'\n"
       "there were errors\n",
       1},
      // Literals are reported after the parse, in their place.
      {"int x = 3000000000;\ny = 1;\n", {},
       "prog.kx:1:9: warning: integer literal 3000000000 does not fit in 32 bits; it becomes -1294967296 "
       "[-Wliteral-range]\nprog.kx:2:1: y is not a variable\nthere were errors\n",
       1},
  });
}

// A missing ';' is named in words at the column after the last token: "output int x" ends at
// column 12, so the message points at 13; other syntax errors quote the token and its kind, such
// as type name 'int'.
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

// q is reported once in f with a note at its second use, column 18, and again in g because the
// rule holds per function; --max-errors 3 stops after the third message, 0 sets no limit, and the
// two bytes of a non-ASCII letter are shown as escapes in one message.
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
  // Forty NUL bytes after \x02\x01\x01 form one run of 43 bytes that cannot start a token, so one
  // message covers them all at column 5 (\x7f is column 1, E L F columns 2 to 4); the closing ';'
  // ends the statement.
  binary += std::string(40, '\0');
  binary += ";";
  write("prog.kx", binary);
  kx::test::process_result r = kxc({}, "prog.kx");
  EXPECT_EQ(r.err,
            "prog.kx:1:1: lexical error, unexpected token \\x7f\n"
            "prog.kx:1:2: ELF is not a variable\n"
            "prog.kx:1:5: lexical error, unexpected token "
            "\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\n"
            "there were errors\n");
}

// Constructs from other languages are rejected with a message that says what kx expects: the valid
// modes, a loop condition instead of break, one pair of brackets, .size for .length, a block
// around a declaration, the argument count, and an unclosed '{' reported at end of file with a
// note at 1:9.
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
  // && evaluates both sides, so S[i - d] is read even when i >= d is false; the warning points at
  // column 5, the start of the && expression, while the nested-if form in the next case stays
  // silent.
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
  // Only the assignment inside if is warned about, at column 5; the comparison in the while gives
  // nothing.
  const char* assign = "int x = 0;\nint y = 3;\nif (x = y) x = 2;\nwhile (x == 1) x = 0;\n";
  const char* assign_warning = "prog.kx:3:5: warning: assignment used as a condition [-Wassign-condition]\n";
  // -Wno-assign-condition leaves the guard warning in place, and -Werror turns the warning into an
  // error without the "warning:" prefix and makes the status 1.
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

// The warnings about slips that compile: each with its name, on by default but for
// unused-variable (-Wall), and never changing the exit status unless -Werror.
TEST_F(Diagnostics, WarningsAboutSlips) {
  // Wrapping to 32 bits: 2147483648 becomes -2147483648, 3000000000 becomes -1294967296 and the
  // 23-digit literal becomes -1, while d = -2147483648 draws no warning.
  const char* literals = "output int a = 2147483648, b = 3000000000, c = 99999999999999999999999, d = -2147483648;\n";
  const char* literal_warnings =
      "prog.kx:1:16: warning: integer literal 2147483648 does not fit in 32 bits; it becomes -2147483648 "
      "[-Wliteral-range]\n"
      "prog.kx:1:32: warning: integer literal 3000000000 does not fit in 32 bits; it becomes -1294967296 "
      "[-Wliteral-range]\n"
      "prog.kx:1:48: warning: integer literal 99999999999999999999999 does not fit in 32 bits; it becomes -1 "
      "[-Wliteral-range]\n";
  // The newcomer's maximum: the else branch writes B[i] before the then branch reads B[2i].
  const char* maximum =
      "input int n;\ninput int B[_];\n"
      "pardo (i : n) { if (B[2*i] > B[2*i+1]) B[i] = B[2*i]; else B[i] = B[2*i+1]; }\n";
  // The hazard follows from the else branch of a pardo running first: B[i] written there is read
  // as B[2*i] by the then branch; with -Werror the same text loses its prefix and the status
  // becomes 1.
  const char* maximum_warning =
      "prog.kx:3:60: warning: in a pardo the else branch runs before the then branch: the then branch reads 'B' after "
      "the else branch has written it [-Wsplit-hazard]\n";
  // Off by default; -Wall or -Wunused-variable turns it on, and of -Wno-unused-variable and
  // -Wunused-variable the later option wins; the used parameter a and the output z are not
  // reported.
  const char* unused = "int x = 1;\nint f(int a) { int y; return a; }\noutput int z = f(2);\n";
  const char* unused_warnings =
      "prog.kx:1:5: warning: unused variable 'x' [-Wunused-variable]\n"
      "prog.kx:2:20: warning: unused variable 'y' [-Wunused-variable]\n";
  // A main that is never called draws a warning and a note at 1:1; once the program calls it there
  // is none, and -w silences it even after -Wall.
  const char* main_function = "int main() {\n  return 0;\n}\n";
  const char* main_warning =
      "prog.kx:1:1: warning: function 'main' is never called: a program runs its statements outside functions "
      "[-Wmain-function]\n"
      "prog.kx:1:1: note: a kx program needs no main; write its statements at the top level of the file\n";
  // Only the literal exponent in 2 ^ -3 is warned about: 2 ^ (0 - n) and the float 2.0 ^ -3 are
  // not; a pardo index changed by either i = i + 1 or j++ is warned about at column 17.
  check({
      {literals, {}, literal_warnings, 0},
      {literals, {"-Wno-literal-range"}, "", 0},
      {"output int a = 2147483647, b = 0000000000002, c = -2147483648;\n", {}, "", 0},
      {"output int e = 2 ^ -3;\noutput int f = 2 ^ 3;\nint n = 3;\noutput int g = 2 ^ (0 - n);\n", {},
       "prog.kx:1:20: warning: negative exponent -3 of an int '^': the result is base^3, as for the exponent's "
       "absolute value [-Wnegative-exponent]\n",
       0},
      {"output float e = 2.0 ^ -3;\n", {}, "", 0},
      {maximum, {}, maximum_warning, 0},
      {maximum, {"-Werror"},
       "prog.kx:3:60: in a pardo the else branch runs before the then branch: the then branch reads 'B' after the "
       "else branch has written it [-Wsplit-hazard]\nthere were errors\n",
       1},
      // The reverse: the else branch reads what the then branch writes later.
      {"int A[4];\nint B[4];\npardo (i : 4) { if (i < 2) A[i + 1] = 1; else B[i] = A[i - 1]; }\n", {},
       "prog.kx:3:28: warning: in a pardo the else branch runs before the then branch: the else branch reads 'A' "
       "before the then branch writes it [-Wsplit-hazard]\n",
       0},
      // Each thread writing and reading its own element, or no else: no hazard.
      {"int X[4];\npardo (i : 4) { if (i % 2 == 1) X[i] = 1; else X[i] = X[i] + 2; }\n"
       "pardo (i : 4) { if (X[i] > 0) X[i] = X[i + 1]; }\nif (X[0]) X[1] = 1; else X[2] = X[1];\n",
       {}, "", 0},
      {"int A[4];\npardo (i : 4) { i = i + 1; A[i] = 0; }\npardo (j : 4) { j++; }\n", {},
       "prog.kx:2:17: warning: assignment to the pardo index 'i' changes only this thread's copy; the threads keep "
       "their places [-Wpardo-index-assigned]\n"
       "prog.kx:3:17: warning: assignment to the pardo index 'j' changes only this thread's copy; the threads keep "
       "their places [-Wpardo-index-assigned]\n",
       0},
      {unused, {}, "", 0},
      {unused, {"-Wall"}, unused_warnings, 0},
      {unused, {"-Wunused-variable"}, unused_warnings, 0},
      {unused, {"-Wall", "-Wno-unused-variable"}, "", 0},
      {unused, {"-Wno-unused-variable", "-Wunused-variable"}, unused_warnings, 0},
      {"input int n;\noutput int s;\nint A[n];\nA[0] = n;\nfor (int i = 0; i < 3; i++) s = s + A[0];\n",
       {"-Wall"}, "", 0},
      {main_function, {}, main_warning, 0},
      {"int main() { return 0; }\noutput int r = main();\n", {}, "", 0},
      {main_function, {"-Wall", "-w"}, "", 0},
  });
}

// Recovery: the programs of tests/compiler/recovery hold one typical mistake each, its place
// in their last line ("// the mistake: LINE:COLUMN"). The first message points there, and no
// program gets more than two messages (notes belong to their message).
TEST_F(Diagnostics, OneMistakeOneOrTwoMessages) {
  // Counts the recovery programs; the final check expects exactly 40, so adding or removing one
  // needs that number changed.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / "tests/compiler/recovery")) {
    if (entry.path().extension() != ".kx") continue;
    seen++;
    std::string text = kx::test::read_whole_file(entry.path().string());
    size_t mark = text.rfind("// the mistake: ");
    ASSERT_NE(mark, std::string::npos) << entry.path();
    // The place is the text between the 16-character marker and the end of its line, for example
    // 12:5; without a newline find returns npos and substr keeps the rest of the file.
    std::string place = text.substr(mark + 16, text.find('\n', mark) - mark - 16);
    write("prog.kx", text);
    kx::test::process_result r = kxc({}, "prog.kx");
    EXPECT_EQ(r.status, 1) << entry.path();
    // The first message must start with "prog.kx:" and that place followed by ": ".
    EXPECT_EQ(r.err.rfind("prog.kx:" + place + ": ", 0), 0u) << entry.path() << "\n" << r.err;
    int messages = 0;
    // Splits standard error into lines and counts only lines that start with "prog.kx:" and are
    // not notes, so "there were errors" and continuation lines never count; a last line without a
    // newline ends the loop through npos.
    for (size_t at = 0; at < r.err.size();) {
      size_t end = r.err.find('\n', at);
      std::string line = r.err.substr(at, end - at);
      if (line.rfind("prog.kx:", 0) == 0 && line.find(": note: ") == std::string::npos) messages++;
      at = end == std::string::npos ? r.err.size() : end + 1;
    }
    EXPECT_GE(messages, 1) << entry.path();
    EXPECT_LE(messages, 2) << entry.path() << "\n" << r.err;
  }
  EXPECT_EQ(seen, 40);
}

// A ';' missing before a declaration or statement is reported once and the parse goes on
// as if it were there; names that recovery dropped are not reported as undeclared.
TEST_F(Diagnostics, RecoveryGoesOn) {
  // After a missing ';' or ')' or ']' or after garbage, later undeclared names are still reported,
  // but "int a = 1 int b = 2;" gives one message, since b and c from the dropped text are not
  // reported as undeclared.
  check({
      {"int a = 1\nint b = 2;\noutput int c = a + b;\nc = d;\n", {},
       "prog.kx:1:10: expected ';' after the declaration\nprog.kx:4:5: d is not a variable\nthere were errors\n", 1},
      {"output int x;\nx = 1\nif (x > 0) x = q;\n", {},
       "prog.kx:2:6: expected ';' after the expression\nprog.kx:3:16: q is not a variable\nthere were errors\n", 1},
      {"int a = 1 int b = 2;\noutput int c = a + b;\n", {},
       "prog.kx:1:11: syntax error, unexpected type name 'int', expecting ';' or ','\nthere were errors\n", 1},
      // A ')' or ']' missing before '{' or ';': the parse goes on as if it were there.
      {"int A[4];\noutput int x;\nx = A[1;\nx = r;\nwhile (x > 0 {\n  x = s;\n}\nx = f(1;\n", {},
       "prog.kx:3:8: syntax error, unexpected ';', expecting ',' or ']'\nprog.kx:4:5: r is not a variable\n"
       "prog.kx:5:14: syntax error, unexpected '{', expecting ',' or ')'\nprog.kx:6:7: s is not a variable\n"
       "prog.kx:8:5: f is not a function\nprog.kx:8:8: syntax error, unexpected ';', expecting ',' or ')'\n"
       "there were errors\n",
       1},
      // Garbage after a statement: the parse goes on after the next ';'.
      {"int x = 3 y z;\nx = w;\n", {},
       "prog.kx:1:11: syntax error, unexpected identifier 'y', expecting ';' or ','\nprog.kx:2:5: w is not a variable\n"
       "there were errors\n",
       1},
      {"input int n;\nint A[n];\npardo (int i = 0; i < n; i++) {\n  A[i] = i;\n}\nA[0] = k;\n", {},
       "prog.kx:3:8: syntax error, unexpected type name 'int', expecting identifier\n"
       "prog.kx:3:8: note: a pardo header names the index and the number of threads: write pardo (i : n)\n"
       "prog.kx:6:8: k is not a variable\nthere were errors\n",
       1},
  });
}

// Habits from C: the message as it was, and a note that says what kx has instead.
TEST_F(Diagnostics, HintsForHabitsFromC) {
  // Each habit keeps the parser's own message, and a note at the same place says what kx has
  // instead; the ?: case shows that the note does not stop the later syntax error at column 9.
  check({
      {"int A[4];\npardo (i = 0; i < 4; ++i) A[i] = i;\n", {},
       "prog.kx:2:10: syntax error, unexpected '=', expecting ':'\n"
       "prog.kx:2:10: note: a pardo header names the index and the number of threads: write pardo (i : n)\n"
       "there were errors\n",
       1},
      {"type p { int a; int b; };\n", {},
       "prog.kx:1:25: syntax error, unexpected ';'\n"
       "prog.kx:1:25: note: no ';' follows the '}' that ends a type definition or a block\nthere were errors\n",
       1},
      {"output char c;\nc = '\\n';\n", {},
       "prog.kx:2:5: lexical error, unexpected token '\n"
       "prog.kx:2:5: note: kx has no character escapes: a character literal holds one character, such as 'a'\n"
       "there were errors\n",
       1},
      {"output int x;\nx = 1 ? 2 : 3;\n", {},
       "prog.kx:2:7: lexical error, unexpected token ?\n"
       "prog.kx:2:7: note: kx has no conditional operator ?:; write if (c) x = a; else x = b;\n"
       "prog.kx:2:9: syntax error, unexpected integer, expecting ';' or ','\nthere were errors\n",
       1},
      {"output int x;\nx = 1 << 2;\n", {},
       "prog.kx:2:8: syntax error, unexpected '<'\n"
       "prog.kx:2:8: note: kx has no shift operators; multiply or divide by a power of two instead (x * 2^k)\n"
       "there were errors\n",
       1},
      {"output int x;\nx = 8 >> 1;\n", {},
       "prog.kx:2:8: syntax error, unexpected '>'\n"
       "prog.kx:2:8: note: kx has no shift operators; multiply or divide by a power of two instead (x * 2^k)\n"
       "there were errors\n",
       1},
      {"int x = 1;\nprintf(x);\n", {},
       "prog.kx:2:1: printf is not a function\n"
       "prog.kx:2:1: note: kx has no printf: a program reads its input variables and prints its output variables "
       "(input int n; output int x;)\nthere were errors\n",
       1},
  });
}

// The terminal form: bold location, red "error:", the source line and a caret with '~'
// under the rest of the token.
TEST_F(Diagnostics, ColouredMessageWithCaretOnATerminal) {
  // A tab precedes yy, so yy is at column 6 and the caret line must copy the tab to stay aligned
  // under the token.
  write("prog.kx", "int x;\nx = \tyy + 1;\n");
  int master = -1;
  // forkpty makes a pseudo-terminal the child's standard streams, so kxc sees a terminal and uses
  // colour and the source-line form; the parent reads everything through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child changes into the test directory; _exit with 126 or 127 reports a failed chdir or
    // exec without running the test framework's exit handlers in the forked copy.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(kKxc.c_str(), "kxc", "-o", "prog.kxb", "prog.kx", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  // Reads until read returns 0 or an error after the program closes its terminal; the 20-second
  // poll limit ends the loop otherwise.
  for (;;) {  // until the program ends (the limit only keeps a broken build from hanging)
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, size_t(n));
  }
  // SIGKILL covers a program still running after the time limit; waitpid then collects the status
  // checked below.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  std::string text;
  // Removing every CR restores the plain LF text that the expected output uses.
  for (char c : shown)
    if (c != '\r') text += c;  // the terminal turns each line end into CR LF
  EXPECT_EQ(text,
            "\033[1mprog.kx:2:6:\033[0m \033[1;31merror:\033[0m yy is not a variable\n"
            "x = \tyy + 1;\n"
            "    \t\033[1;32m^~\033[0m\n"
            "there were errors\n");
  // The exit status must be 1, as in the captured runs that report an error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// Every example and library compiles without a warning, with every warning on and warnings
// as errors. (The grading folder holds faulty submissions on purpose.)
TEST_F(Diagnostics, ExamplesHaveNoWarnings) {
  // Paths are collected from both folders first; iterating examples also yields the lib folder
  // itself, which the extension check skips.
  int seen = 0;
  std::vector<fs::path> files;
  for (const char* folder : {"examples", "examples/lib"})
    for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / folder)) files.push_back(entry.path());
  for (const fs::path& file : files) {
    const fs::directory_entry entry(file);
    if (entry.path().extension() != ".kx") continue;
    seen++;
    // The absolute path is passed, so any message would show that path; an empty standard error
    // and status 0 are required even with every warning on and warnings as errors.
    kx::test::process_result r = kxc({"-Wall", "-Werror"}, entry.path().string());
    EXPECT_EQ(r.err, "") << entry.path();
    EXPECT_EQ(r.status, 0) << entry.path();
  }
  // More than five files must have been compiled, so a moved or empty examples folder fails
  // instead of passing with no checks.
  EXPECT_GT(seen, 5);
}

}  // namespace
