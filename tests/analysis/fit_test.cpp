// Growth-class fitting on synthetic series with known answers: every class from exact values
// and from values with ±2% noise, close classes reported as inconclusive, and the edge cases
// of the rule (constant series, too few sizes, falling series).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/fit.h"

namespace kx {
namespace {

std::vector<double> powers_of_two(int from, int to) {
  std::vector<double> n;
  for (int k = from; k <= to; k++) n.push_back(std::exp2(k));
  return n;
}

// y = 5 + 3·f(n), times (1 + e) with e uniform in [-noise, noise] from a fixed sequence.
std::vector<double> series(int cls, const std::vector<double>& n, double noise, uint64_t seed) {
  std::vector<double> y;
  uint64_t x = seed * 2862933555777941757ull + 3037000493ull;
  for (double v : n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    double e = (double(x >> 11) / double(uint64_t(1) << 53) * 2 - 1) * noise;
    y.push_back((5 + 3 * growth_class_value(cls, v)) * (1 + e));
  }
  return y;
}

TEST(Fit, EveryClassIsRecoveredFromExactAndNoisyValues) {
  std::vector<double> n = powers_of_two(4, 14);
  for (int cls = 0; cls < N_GROWTH_CLASSES; cls++)
    for (double noise : {0.0, 0.02})
      for (uint64_t seed = 1; seed <= (noise > 0 ? 5u : 1u); seed++) {
        SCOPED_TRACE(std::string(growth_class_name(cls)) + " noise " + std::to_string(noise) + " seed " +
                     std::to_string(seed));
        growth_fit_t fit = fit_growth(n, series(cls, n, noise, seed));
        EXPECT_EQ(fit.best, cls) << describe_fit(fit);
        EXPECT_FALSE(fit.inconclusive) << describe_fit(fit);
        EXPECT_EQ(fit.points, 10);
        const class_fit_t* w = fit.winner();
        ASSERT_NE(w, nullptr);
        if (noise == 0) {
          EXPECT_LT(w->residual, 1e-9);
          if (cls > 0) {
            EXPECT_NEAR(w->c, 3, 3e-6);
            EXPECT_NEAR(w->a, 5, 1e-3);
          } else {
            EXPECT_NEAR(w->a, 8, 1e-9);
          }
        } else {
          EXPECT_LT(w->residual, 0.02);
        }
      }
}

TEST(Fit, CloseClassesAreInconclusive) {
  // Over a short range of large sizes, log n and log^2 n differ by less than the noise.
  std::vector<double> n = powers_of_two(9, 14);
  growth_fit_t fit = fit_growth(n, series(1, n, 0.02, 7));
  EXPECT_TRUE(fit.inconclusive) << describe_fit(fit);
  EXPECT_EQ(describe_fit(fit).rfind("inconclusive (", 0), 0u);
  // A series halfway (geometrically) between n and n log n fits both about equally.
  std::vector<double> wide = powers_of_two(4, 14), y;
  for (double v : wide) y.push_back(std::sqrt(v * v * std::log2(v)));
  fit = fit_growth(wide, y);
  EXPECT_TRUE(fit.inconclusive) << describe_fit(fit);
}

TEST(Fit, OnlyTheLargestSizesCount) {
  // Below n = 2^8 the series is flat; above it grows as n. With the 6 largest sizes it is n.
  std::vector<double> n = powers_of_two(2, 14), y;
  for (double v : n) y.push_back(v < 256 ? 1000 : 1000 + 5 * (v - 256));
  fit_options_t o;
  o.points = 6;
  growth_fit_t fit = fit_growth(n, y, o);
  EXPECT_EQ(fit.points, 6);
  EXPECT_EQ(describe_fit(fit), "n");
}

TEST(Fit, DegenerateSeries) {
  // Too few sizes: no class.
  growth_fit_t fit = fit_growth({16, 32}, {5, 9});
  EXPECT_EQ(fit.best, -1);
  EXPECT_EQ(describe_fit(fit), "-");
  // A falling series has no growing class: only the constant remains.
  std::vector<double> n = powers_of_two(4, 12), y;
  for (double v : n) y.push_back(1e6 / v);
  fit = fit_growth(n, y);
  EXPECT_EQ(fit.best, 0);
  // A constant series with 1% noise is constant, not a barely growing class.
  fit = fit_growth(n, series(0, n, 0.01, 3));
  EXPECT_EQ(describe_fit(fit), "1");
  // Zeros (a program without work) do not divide by zero.
  fit = fit_growth(n, std::vector<double>(n.size(), 0.0));
  EXPECT_EQ(describe_fit(fit), "1");
}

TEST(Fit, ClassNamesRoundTrip) {
  for (int k = 0; k < N_GROWTH_CLASSES; k++) EXPECT_EQ(growth_class_code(growth_class_name(k)), k);
  EXPECT_EQ(growth_class_code("n^4"), -1);
  EXPECT_DOUBLE_EQ(growth_class_value(9, 8), 64 * 3);  // n^2 log n
  EXPECT_DOUBLE_EQ(brent_bound(1000, 10, 100), 20);
}

}  // namespace
}  // namespace kx
