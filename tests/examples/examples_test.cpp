// The example programs of examples/, run through the real kxc and kxrun:
// - on their sample input, each prints exactly its recorded output (examples/<name>.out);
// - on generated inputs of several sizes, each prints what an independent computation
//   made here gives;
// - at three sizes n, 4n, 16n, their work and time grow as the algorithm says.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/examples/cases.h"
#include "tests/examples/harness.h"

namespace kx_examples {
namespace {

class ExampleTest : public testing::TestWithParam<example_t> {};

std::string example_source(const example_t& e) { return "examples/" + e.name + ".kx"; }

TEST_P(ExampleTest, PrintsItsRecordedOutputOnTheSampleInput) {
  const example_t& e = GetParam();
  std::string input = read_text(source_path("examples/" + e.name + ".in"));
  std::string expected = read_text(source_path("examples/" + e.name + ".out"));
  ASSERT_FALSE(input.empty()) << "examples/" << e.name << ".in is missing";
  ASSERT_FALSE(expected.empty()) << "examples/" << e.name << ".out is missing";
  example_run_t r = run_example(example_source(e), input);
  EXPECT_EQ(r.raw.status, 0) << r.raw.err;
  EXPECT_EQ(r.raw.err, "");
  EXPECT_EQ(r.raw.out, expected);
}

TEST_P(ExampleTest, AgreesWithAnIndependentComputationOnGeneratedInputs) {
  const example_t& e = GetParam();
  std::mt19937 rng(20261216);
  for (int n : e.sizes) {
    for (int trial = 0; trial < 2; trial++) {
      generated_t g = e.make(n, rng);
      example_run_t r = run_example(example_source(e), g.input);
      ASSERT_EQ(r.raw.status, 0) << "n = " << n << "\n" << r.raw.err << "input: " << g.input;
      EXPECT_TRUE(r.has_wt) << r.raw.out;
      EXPECT_EQ(r.output, g.expected) << "n = " << n << ", input: " << g.input;
    }
  }
}

// How W or T must grow over three sizes n1 < n2 < n3 (n2 = 4 n1 and n3 = 4 n2 for most).
// The constant part of the cost cancels in the differences D1 = X(n2) - X(n1) and
// D2 = X(n3) - X(n2), so D2 / D1 is the same ratio r of differences of the leading term
// f(n) of the cost. Lower-order terms pull the ratio towards that of the next smaller
// class; the band allows that pull and no more, and reaches 10% above r (25% for a
// logarithm, whose steps are rounded up). With sizes growing by 4: a logarithmic cost has
// r = 1 (each factor 4 adds the same), a linear one r = 4, a quadratic one r = 16.
double leading_term(growth_t g, double n) {
  double l = std::log2(n);
  switch (g) {
    case G_CONST: return 1;
    case G_LOG: return l;
    case G_LOG2: return l * l;
    case G_LIN: return n;
    case G_NLOGN: return n * l;
    case G_NLOG2: return n * l * l;
    case G_N2: return n * n;
    case G_N3: return n * n * n;
  }
  return 0;
}

double difference_ratio(growth_t g, const std::array<int, 3>& n) {
  double f1 = leading_term(g, n[0]), f2 = leading_term(g, n[1]), f3 = leading_term(g, n[2]);
  return (f3 - f2) / (f2 - f1);
}

void expect_growth(const char* what, growth_t g, const std::array<int, 3>& n, const std::array<long, 3>& x) {
  std::string sizes = std::string(what) + " at n = " + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " +
                      std::to_string(n[2]) + ": " + std::to_string(x[0]) + ", " + std::to_string(x[1]) + ", " +
                      std::to_string(x[2]) + ", expected " + growth_name(g);
  if (g == G_CONST) {
    EXPECT_LE(std::labs(x[1] - x[0]), x[0] / 10) << sizes;
    EXPECT_LE(std::labs(x[2] - x[0]), x[0] / 10) << sizes;
    return;
  }
  double d1 = x[1] - x[0], d2 = x[2] - x[1];
  ASSERT_GT(d1, 0) << sizes;
  ASSERT_GT(d2, 0) << sizes;
  double r = difference_ratio(g, n), lo = 0;
  switch (g) {
    case G_LOG: lo = 0.75 * r; break;                                   // the rest is constant
    case G_LOG2: lo = 1 + 0.25 * (r - 1); break;                        // above a log n term's 1
    case G_LIN: lo = 0.8 * r; break;                                    // log n terms are small
    case G_NLOGN: lo = 1.01 * difference_ratio(G_LIN, n); break;        // faster than linear
    case G_NLOG2: lo = difference_ratio(G_NLOGN, n); break;             // at least n log n
    case G_N2: case G_N3: lo = 0.75 * r; break;                         // a lower power is far below
    case G_CONST: break;
  }
  double hi = g == G_LOG ? 1.25 * r : 1.1 * r;
  EXPECT_GE(d2 / d1, lo) << sizes << " (D2/D1 = " << d2 / d1 << ", band " << lo << " .. " << hi << ")";
  EXPECT_LE(d2 / d1, hi) << sizes << " (D2/D1 = " << d2 / d1 << ", band " << lo << " .. " << hi << ")";
}

TEST_P(ExampleTest, WorkAndTimeGrowAsTheAlgorithmSays) {
  const example_t& e = GetParam();
  std::mt19937 rng(7);
  std::array<long, 3> w{}, t{};
  for (int k = 0; k < 3; k++) {
    generated_t g = e.make(e.growth_sizes[k], rng);
    example_run_t r = run_example(example_source(e), g.input);
    ASSERT_EQ(r.raw.status, 0) << r.raw.err;
    ASSERT_TRUE(r.has_wt) << r.raw.out;
    ASSERT_EQ(r.output, g.expected);
    w[k] = r.work;
    t[k] = r.time;
  }
  expect_growth("W", e.work, e.growth_sizes, w);
  expect_growth("T", e.time, e.growth_sizes, t);
}

// Every program of examples/ is one of the cases above (lib/ holds included code only).
TEST(ExampleFolder, EveryProgramIsTested) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(source_path("examples"))) {
    if (entry.path().extension() != ".kx") continue;
    std::string name = entry.path().stem().string();
    bool found = false;
    for (const example_t& e : all_examples()) found = found || e.name == name;
    EXPECT_TRUE(found) << "examples/" << name << ".kx has no test case";
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, testing::ValuesIn(all_examples()),
                         [](const testing::TestParamInfo<example_t>& info) { return info.param.name; });

}  // namespace
}  // namespace kx_examples
