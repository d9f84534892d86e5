// Array declarations whose size does not fit: the product of the dimensions and the element
// size is computed by the program with wrapping arithmetic, so a size that wraps must stop
// the run before a block of the wrapped size is allocated and aliases other arrays.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/examples/harness.h"

namespace kx_examples {
namespace {

struct size_case {
  const char* name;
  const char* source;
  const char* output;  // the program's whole standard output when the run succeeds
  const char* detail = "";  // a bad dimension's context line that names the array
};

example_run_t run_source(const size_case& c) {
  std::string path = scratch_dir() + "/" + c.name + ".kx";
  std::ofstream(path) << c.source;
  return run_example(path, "");
}

// Each of these would allocate a small block and let one array's elements overwrite another's.
TEST(ArraySizes, AWrappingSizeIsABadArrayDimension) {
  const size_case cases[] = {
      // 1073741825 ints are 4 bytes once wrapped: A[1] was C[0].
      {"wraps_to_one_element", "int A[1073741825]; output int C[2]; C[0] = 3; C[1] = 4; A[1] = 55;\n", "",
       "  A: size 1073741825 of 4-byte elements, more than the heap's 2147483647 bytes\n"},
      // Two negative dimensions multiply to 1.
      {"negative_dimensions", "int A[-1, -1]; output int C[2]; C[0] = 3; A[0, 1] = 99;\n", "", "  A: dimension 0 has size -1\n"},
      // 65536 x 65537 ints are 2^34 + 2^18 bytes: 2^18 once wrapped.
      {"product_wraps", "int A[65536, 65537]; output int C[2]; A[1, 0] = 77;\n", "",
       "  A: sizes 65536, 65537 of 4-byte elements, more than the heap's 2147483647 bytes\n"},
      // 2^32 chars wrap to nothing.
      {"chars_wrap_to_zero", "char A[65536, 65536]; output int C[2]; A[0, 1] = 'x';\n", "",
       "  A: sizes 65536, 65536 of 1-byte elements, more than the heap's 2147483647 bytes\n"},
      {"negative_beside_zero", "int A[0, -1]; output int C[1];\n", "", "  A: dimension 1 has size -1\n"},
      {"negative_alone", "int A[-1];\n", "", "  A: dimension 0 has size -1\n"},
      // Records of 12 bytes: 357913942 of them wrap to 8 bytes.
      {"record_array", "type R { int a; int b; int c; }\nR A[357913942]; output int C[2]; A[1].a = 5;\n", "",
       "  A: size 357913942 of 12-byte elements, more than the heap's 2147483647 bytes\n"},
      // A function's own array, sized by its parameter (its descriptor is frame-relative).
      {"array_in_a_function",
       "output int C[2];\nvoid f(int n) { int B[n, n]; B[0, 1] = 9; }\nC[0] = 1; f(65536);\n", "",
       "  B: sizes 65536, 65536 of 4-byte elements, more than the heap's 2147483647 bytes\n"},
      // Every thread of a pardo allocates its own; one of them wraps.
      {"array_in_a_pardo", "output int C[4];\npardo (i : 4) { int B[i * 1073741824 + 1]; B[0] = i; }\n", "",
       "  thread 3 (i=1)\n  B: size 1073741825 of 4-byte elements, more than the heap's 2147483647 bytes\n"},
  };
  for (const auto& c : cases) {
    example_run_t r = run_source(c);
    EXPECT_EQ(r.raw.status, 254) << c.name << "\n" << r.raw.out << r.raw.err;
    // The message is the one A.size(k) gives for a bad k; the position of the declaration
    // follows, then the array with the sizes asked.
    const std::string message = "bad array dimension\n";
    EXPECT_EQ(r.raw.err.substr(0, message.size()), message) << c.name;
    EXPECT_EQ(r.raw.err.substr(message.size(), 5), "  at ") << c.name << "\n" << r.raw.err;
    const size_t at_end = r.raw.err.find('\n', message.size()) + 1;
    EXPECT_EQ(r.raw.err.substr(at_end), c.detail) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// Sizes that fit, also with a zero dimension beside huge ones, keep allocating as before.
TEST(ArraySizes, SizesThatFitAreAllocated) {
  const size_case cases[] = {
      {"zero_beside_huge", "int A[2147483647, 2147483647, 0]; output int n; n = A.size(1);\n", "2147483647\n"},
      {"empty", "int A[0]; output int C[2]; C[1] = A.size + 5;\n", "[0 5]\n"},
      {"records_that_fit", "type R { int a; int b; int c; }\nR A[3]; output int C[1]; A[2].c = 6; C[0] = A[2].c;\n",
       "[6]\n"},
      {"function_array_that_fits", "output int C[2];\nvoid f(int n) { int B[n, n]; B[1, 1] = 9; C[1] = B[1, 1]; }\nf(2);\n",
       "[0 9]\n"},
  };
  for (const auto& c : cases) {
    example_run_t r = run_source(c);
    EXPECT_EQ(r.raw.status, 0) << c.name << "\n" << r.raw.err;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

}  // namespace
}  // namespace kx_examples
