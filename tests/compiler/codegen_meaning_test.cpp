// What generated code means, pinned apart from its shape: each case is a small program that
// computes one output variable, compiled with the real kxc and run with the real kxrun. The
// golden instruction sequences may change (shorter or faster code) as long as these values
// stay the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// One program and the exact standard output expected when it runs.
struct Case {
  const char* source;    // declares the output variable r (int unless the case says otherwise)
  const char* expected;  // kxrun's standard output without the W/T line
};

// Operators, with their precedence, associativity and conversions.
const Case kExpressions[] = {
    {"output int r; r = 1 + 2 * 3;", "7\n"},
    {"output int r; r = (1 + 2) * 3;", "9\n"},
    {"output int r; r = 10 - 4 - 3;", "3\n"},
    {"output int r; r = 2 ^ 3 ^ 2;", "512\n"},
    {"output int r; r = -7 / 2 * 10 + -7 % 2;", "-31\n"},
    {"output int r; r = (6 & 3) * 100 + (6 | 3) * 10 + (6 ~ 3);", "275\n"},
    {"output int r; r = 12~|;", "2\n"},
    {"output int r; r = (3 < 4) + (4 <= 3) * 10 + (2 == 2) * 100 + (2 != 2) * 1000;", "101\n"},
    {"output int r; r = (2 && 0) + (0 || 5) * 10 + !0 * 100 + !7 * 1000;", "110\n"},
    {"output int r; r = -(3 - 10);", "7\n"},
    {"output float r; r = 1.5 * 2 + 1;", "4.000000\n"},
    {"output float r; r = (float)1 / 4;", "0.250000\n"},
    {"output int r; r = (int)3.75 + (int)(-3.75) * 10;", "-27\n"},
    {"output float r; r = sqrt(16.0);", "4.000000\n"},
    {"output int r; int x = 5; x += 3; x *= 2; x -= 1; x /= 3; x %= 4; r = x;", "1\n"},
    {"output float r; r = 1; r += 2; r /= 4;", "0.750000\n"},
    {"output int r; int x = 5; int y = x++; r = y * 10 + x;", "56\n"},
    {"output int r; int x = 5; int y = ++x; r = y * 10 + x;", "66\n"},
    {"output int r; int x = 5; int y = x--; int z = --x; r = y * 100 + z * 10 + x;", "533\n"},
    {"output int r; int x; int y; x = y = 4; r = x + y;", "8\n"},
    {"output char r; r = 'a'; r++;", "b\n"},
};

// Statements, scopes and storage.
const Case kStatements[] = {
    {"output int r; if (3 > 2) r = 1; else r = 2;", "1\n"},
    {"output int r; r = 5; if (0) r = 1;", "5\n"},
    {"output int r; int i = 0; r = 0; while (i < 5) { r += i; i++; }", "10\n"},
    {"output int r; int i = 10; do i++; while (i < 3); r = i;", "11\n"},
    {"output int r; r = 1; for (int i = 1; i <= 5; i++) r *= i;", "120\n"},
    {"output int r; r = 0; for (int i = 0, j = 10; i < j; i++) j--;"
     "for (int i = 0, j = 10; i < j; i++) { j--; r++; }",
     "5\n"},
    {"output int r; int x = 1; { int x = 2; r = x; } r = r * 10 + x;", "21\n"},
    {"output int r; r = 0; for (int i = 0; i < 3; i++) { int k = i * 2; r = r * 10 + k; }", "24\n"},
    {"output int r; int A[4]; pardo (i : 4) A[i] = i * i; r = A[0] + A[1] + A[2] + A[3];", "14\n"},
    {"output int r; int A[3, 2]; pardo (i : 3) pardo (j : 2) A[i, j] = i * 10 + j; r = A[2, 1] + A[1, 0];", "31\n"},
    {"output int r; int M[2, 3]; r = M.size(0) * 10 + M.size(1) + M.size * 100;", "223\n"},
    {"output int r; int A[4]; A[0] = 3; A[1] = 1; A[2] = 4; A[3] = 2; sort(A, int);"
     "r = A[0] * 1000 + A[1] * 100 + A[2] * 10 + A[3];",
     "1234\n"},
    {"output int r; int A[3]; int i = 0; A[i++] = 7; A[i] = i; r = A[0] * 10 + A[1];", "71\n"},
};

// Functions, records and the auxiliary stack around calls.
const Case kFunctions[] = {
    {"output int r; int sq(int x) { return x * x; } r = sq(7);", "49\n"},
    {"output int r; int f(int n) { if (n <= 1) return 1; return n * f(n - 1); } r = f(5);", "120\n"},
    {"output int r; int sum(int A[_], int n) { int s = 0; for (int i = 0; i < n; i++) s += A[i]; return s; }"
     "int B[3]; B[0] = 1; B[1] = 2; B[2] = 3; r = sum(B, 3);",
     "6\n"},
    {"output int r; void set(int A[_]) { A[1] = 9; } int B[2]; set(B); r = B[1];", "9\n"},
    {"output int r; float half(int x) { return x; } r = half(3) / 2;", "1\n"},
    {"output int r; int id(int x) { return x; } int M[3, 3]; M[id(1), id(2)] = 5; r = M[1, 2];", "5\n"},
    {"output int r; int id(int x) { return x; } int M[3, 3]; M[2, 1] = 8; int A[4]; A[id(3)] = 1;"
     "r = M[id(2), A[id(3)]];",
     "8\n"},
    {"type P { int x, y; } output int r; P p; p.x = 3; p.y = 4; r = p.x * 10 + p.y;", "34\n"},
    {"type P { int x; float y; } output int r; P a = {1, 2.5}; P b = {1, 2.5}; r = (a == b) * 10 + (a != b);",
     "10\n"},
    {"type P { int x, y; } output int r; P mk(int a) { P p; p.x = a; p.y = a + 1; return p; }"
     "P q = {2, 3}; r = (mk(2) == q) + (mk(1) == q) * 10;",
     "1\n"},
    {"type P { int x, y; } output int r; P A[2]; A[1].y = 6; P c = A[1]; r = c.y + A[0].x;", "6\n"},
    {"type P { int k, v; } output int r; P A[3]; A[0].k = 3; A[0].v = 30; A[1].k = 1; A[1].v = 10;"
     "A[2].k = 2; A[2].v = 20; sort(A, P.k); r = A[0].v + A[1].v * 10 + A[2].v * 100;",
     "3210\n"},
};

// Each test gets a scratch directory in which kxc and kxrun run as separate processes on a source
// file written there.
class Meaning : public ::testing::Test {
 protected:
  // The scratch directory, made in SetUp and removed with its contents in TearDown.
  fs::path dir;

  void SetUp() override {
    // The process id in the name keeps test binaries running at the same time out of each other's
    // files; within this process every case reuses prog.kx and prog.kxb, each overwriting the
    // last.
    dir = fs::temp_directory_path() / ("kx_meaning_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  // remove_all deletes the directory together with the source and binary left in it.
  void TearDown() override { fs::remove_all(dir); }

  // Compiles and runs one case; returns kxrun's standard output, or a description of what
  // failed.
  std::string run(const Case& c) {
    // KX_BINARY_DIR must be defined at build time; the compiler and runner are expected under
    // compiler/ and runner/ in it.
    const std::string bin = KX_BINARY_DIR;
    // The temporary stream is flushed and closed at the end of this statement, so the whole file
    // is on disk before kxc reads it.
    std::ofstream(dir / "prog.kx") << c.source << "\n";
    // Both programs get empty standard input and dir for both directory arguments, which the
    // relative names prog.kx and prog.kxb depend on.
    kx::test::process_result compiled =
        kx::test::run_captured(bin + "/compiler/kxc", {"kxc", "-o", "prog.kxb", "prog.kx"}, "", dir.string(),
                               dir.string());
    // A failed step returns its standard error with a prefix, so the mismatch printed by check
    // shows why it failed instead of an empty output.
    if (compiled.status != 0) return "kxc failed: " + compiled.err;
    // Only reached after kxc succeeded, so prog.kxb is this case's binary and not one left from an
    // earlier case.
    kx::test::process_result ran =
        kx::test::run_captured(bin + "/runner/kxrun", {"kxrun", "-x", "prog.kxb"}, "", dir.string(), dir.string());
    if (ran.status != 0) return "kxrun failed: " + ran.err;
    // The whole standard output is returned, so expected values include the newline that ends each
    // printed value.
    return ran.out;
  }

  // EXPECT_EQ rather than ASSERT lets every case run and report even after one fails, each failure
  // tagged with its source text.
  void check(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) EXPECT_EQ(run(cases[i]), cases[i].expected) << cases[i].source;
  }
};

// The three groups run as separate tests, each with its own fresh scratch directory.
TEST_F(Meaning, Expressions) { check(kExpressions, std::size(kExpressions)); }
TEST_F(Meaning, Statements) { check(kStatements, std::size(kStatements)); }
TEST_F(Meaning, FunctionsAndRecords) { check(kFunctions, std::size(kFunctions)); }

}  // namespace
