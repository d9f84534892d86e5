// Generated inputs: the machine's own input reader accepts the text for every kind of layout,
// each generator's arrays have their defining property, and a seed fixes the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "analysis/inputs.h"
#include "analysis/run.h"
#include "common/binary.h"
#include "tests/support/assembler.h"

namespace kx {
namespace {

using test::binary_file;
using test::io_var_spec;

constexpr unsigned char I = LAYOUT_INT, F = LAYOUT_FLOAT, C = LAYOUT_CHAR;

// A binary with these input variables that ends at once; with echo, they are its outputs too.
std::vector<unsigned char> program_with(const std::vector<io_var_spec>& inputs, bool echo = false) {
  binary_file b;
  b.data_size = 64 * int32_t(inputs.size() + 1);
  b.inputs = inputs;
  if (echo) b.outputs = inputs;
  b.code = test::assemble("ENDVM");
  return b.bytes();
}

std::string generate(const std::vector<io_var_spec>& inputs, int64_t n, const input_options_t& o, int run = 0) {
  std::vector<unsigned char> bytes = program_with(inputs);
  std::string error, text;
  virtual_machine_t* vm = load_machine(bytes, error);
  EXPECT_NE(vm, nullptr) << error;
  if (!vm) return "";
  EXPECT_EQ(generate_input(vm->in_vars, vm->n_in, n, run, o, text, error), 0) << error;
  virtual_machine_t_delete(vm);
  return text;
}

// The numbers of a one-dimensional int array's text "[a b c]".
std::vector<long> numbers(const std::string& text) {
  std::vector<long> v;
  const char* p = text.c_str();
  while (*p && (*p < '0' || *p > '9') && *p != '-') p++;
  while (*p) {
    char* end;
    long x = std::strtol(p, &end, 10);
    if (end == p) break;
    v.push_back(x);
    p = end;
    while (*p && (*p < '0' || *p > '9') && *p != '-') p++;
  }
  return v;
}

std::string without_blanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

TEST(Inputs, TheMachineReadsEveryLayout) {
  struct Case {
    const char* name;
    std::vector<io_var_spec> vars;
    int64_t n;
  } cases[] = {
      {"int scalars", {{0, 0, {I}}, {64, 0, {I}}}, 5},
      {"float and char scalars", {{0, 0, {F}}, {64, 0, {C}}, {128, 0, {C}}, {192, 0, {I}}}, 5},
      {"char scalar first", {{0, 0, {C}}, {64, 1, {I}}}, 5},
      {"arrays of each type", {{0, 1, {I}}, {64, 1, {F}}, {128, 1, {C}}}, 5},
      {"two and three dimensions", {{0, 2, {I}}, {64, 3, {F}}}, 5},
      {"records", {{0, 1, {I, C, F}}, {64, 1, {C, I}}, {128, 0, {F, C, I}}, {192, 2, {C, C}}}, 5},
      // Many letters right after a float's digits, none of which may extend the number.
      {"char after float", {{0, 0, {F}}, {64, 0, {C}}, {128, 1, {F, C}}}, 300},
  };
  for (const Case& c : cases)
    for (int gen = 0; gen < N_GENERATORS; gen++) {
      SCOPED_TRACE(std::string(c.name) + " / " + generator_name(gen));
      input_options_t o;
      o.generator = gen;
      std::string text = generate(c.vars, c.n, o);
      run_result_t r = run_program(program_with(c.vars, true), text, {}, true);
      EXPECT_EQ(r.status, RUN_OK) << r.error << "\n" << text;
      // The machine read back every value as generated: its output is the same text but for
      // blanks and line ends.
      EXPECT_EQ(without_blanks(r.output), without_blanks(text));
    }
}

TEST(Inputs, FirstIntScalarIsNAndArraysFollowTheShape) {
  input_options_t o;
  o.generator = GEN_CONST;
  o.lo = 7;
  EXPECT_EQ(generate({{0, 0, {I}}, {64, 0, {I}}, {128, 1, {I}}}, 4, o).substr(0, 2), "4\n");
  EXPECT_EQ(generate({{0, 1, {I}}}, 3, o), "[7 7 7]\n");
  EXPECT_EQ(generate({{0, 2, {I}}}, 2, o), "[[7 7]\n [7 7]]\n");
  o.shape = {0, 3};  // n rows of 3
  EXPECT_EQ(generate({{0, 2, {I}}}, 2, o), "[[7 7 7]\n [7 7 7]]\n");
  EXPECT_EQ(generate({{0, 1, {I}}}, 2, o), "[7 7]\n");  // another rank: n
  o.shape = {};
  EXPECT_EQ(generate({{0, 1, {I, F}}}, 1, o).substr(0, 4), "[{7 ");
}

TEST(Inputs, GeneratorsHaveTheirProperties) {
  const int64_t n = 200;
  input_options_t o;
  o.lo = -5;
  o.hi = 5;
  auto values = [&](int gen) {
    o.generator = gen;
    std::vector<long> v = numbers(generate({{0, 1, {I}}}, n, o));
    EXPECT_EQ(v.size(), size_t(n)) << generator_name(gen);
    return v;
  };
  std::vector<long> r = values(GEN_RANDOM);
  EXPECT_EQ(*std::min_element(r.begin(), r.end()), -5);
  EXPECT_EQ(*std::max_element(r.begin(), r.end()), 5);
  std::vector<long> s = values(GEN_SORTED);
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  EXPECT_LT(s.front(), s.back());
  std::vector<long> d = values(GEN_REVERSED);
  EXPECT_TRUE(std::is_sorted(d.rbegin(), d.rend()));
  EXPECT_LT(d.back(), d.front());
  std::vector<long> c = values(GEN_CONST);
  EXPECT_EQ(std::count(c.begin(), c.end(), -5), n);

  std::vector<long> p = values(GEN_PERMUTATION);
  std::vector<long> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (long i = 0; i < n; i++) EXPECT_EQ(sorted[size_t(i)], i);
  EXPECT_FALSE(std::is_sorted(p.begin(), p.end()));

  // A list: one element points to itself; following successors from the one element no
  // element points to visits all n.
  std::vector<long> next = values(GEN_LIST);
  std::vector<int> pointed(n);
  long last = -1;
  for (long i = 0; i < n; i++) {
    if (next[size_t(i)] == i) {
      EXPECT_EQ(last, -1);
      last = i;
    } else {
      pointed[size_t(next[size_t(i)])]++;
    }
  }
  ASSERT_NE(last, -1);
  long head = std::find(pointed.begin(), pointed.end(), 0) - pointed.begin();
  std::set<long> seen;
  for (long e = head; seen.insert(e).second && e != last; e = next[size_t(e)]) {
  }
  EXPECT_EQ(seen.size(), size_t(n));

  // A forest: roots are their own parents, several of them, and every path reaches a root.
  std::vector<long> parent = values(GEN_FOREST);
  int roots = 0;
  for (long i = 0; i < n; i++) {
    roots += parent[size_t(i)] == i;
    long e = i;
    for (int steps = 0; parent[size_t(e)] != e && steps <= n; steps++) e = parent[size_t(e)];
    EXPECT_EQ(parent[size_t(e)], e) << "a cycle through " << i;
  }
  EXPECT_GT(roots, 1);
  EXPECT_LT(roots, n / 2);
}

TEST(Inputs, TheSeedFixesTheText) {
  std::vector<io_var_spec> vars = {{0, 1, {I, F, C}}, {64, 2, {I}}};
  input_options_t o;
  o.seed = 42;
  std::string a = generate(vars, 9, o);
  EXPECT_EQ(generate(vars, 9, o), a);
  EXPECT_NE(generate(vars, 9, o, 1), a);  // another run of the size
  o.seed = 43;
  EXPECT_NE(generate(vars, 9, o), a);
  // Seed 1 at n = 5 against a separate splitmix64 computation: any host and library gives it.
  input_options_t fixed;
  EXPECT_EQ(generate({{0, 1, {I}}}, 5, fixed), "[386 804 684 865 961]\n");
}

TEST(Inputs, SizesOutsideTheLimitsAreRefused) {
  std::vector<unsigned char> bytes = program_with({{0, 2, {I}}});
  std::string error, text;
  virtual_machine_t* vm = load_machine(bytes, error);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(generate_input(vm->in_vars, vm->n_in, 1 << 14, 0, {}, text, error), -1);
  EXPECT_EQ(error, "an input array of size 16384 would have more than 67108864 elements");
  EXPECT_EQ(generate_input(vm->in_vars, vm->n_in, 0, 0, {}, text, error), -1);
  EXPECT_EQ(error, "size 0 is outside 1 .. 2147483647");
  virtual_machine_t_delete(vm);
  EXPECT_EQ(generator_code("permutation"), GEN_PERMUTATION);
  EXPECT_EQ(generator_code("shuffled"), -1);
}

}  // namespace
}  // namespace kx
