// Growth classes fitted to a measured series y(n), and Brent's bound.
//
// The rule (documented for users in docs/scale.md):
//   1. Only the `points` largest sizes take part (all of them when there are fewer).
//   2. For each class f, y = a + c·f(n) is fitted by least squares on relative errors
//      (weights 1/y²); class "1" fits y = a alone. Its quality is the root mean square of
//      the relative residuals (a + c·f(n) - y) / y.
//   3. A class is dropped when c <= 0, or when its term c·f(n) changes the fitted value by
//      less than 5% over the sizes (such a series is constant, and class "1" stands for it).
//   4. The class with the smallest residual wins. It is inconclusive when the runner-up's
//      residual is below 2 × the winner's + 0.005: both then fit within the noise.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

constexpr int N_GROWTH_CLASSES = 11;

// Class k's name ("1", "log n", "log^2 n", "sqrt n", "n", "n log n", "n log^2 n", "n^1.5",
// "n^2", "n^2 log n", "n^3") and value at n (log base 2).
const char* growth_class_name(int k);
double growth_class_value(int k, double n);
// The class called name; -1 for none.
int growth_class_code(const std::string& name);

struct class_fit_t {
  int cls = 0;
  double a = 0, c = 0;   // y ≈ a + c·f(n)
  double residual = 0;   // RMS of the relative residuals
  bool usable = false;   // passed rule 3
};

struct fit_options_t {
  int points = 10;           // the largest sizes used
  double relative_slack = 2;  // rule 4
  double absolute_slack = 0.005;
  double min_growth = 0.05;   // rule 3
};

struct growth_fit_t {
  int best = -1;           // the winning class, -1 when fewer than 3 sizes could be used
  int rival = -1;          // the runner-up (when there is one)
  bool inconclusive = false;
  int points = 0;          // sizes used
  std::vector<class_fit_t> fits;  // every class, in class order
  const class_fit_t* winner() const { return best >= 0 ? &fits[size_t(best)] : nullptr; }
};

// Fits the classes to the series (n[i], y[i]); n ascending, n > 0, y >= 0.
growth_fit_t fit_growth(const std::vector<double>& n, const std::vector<double>& y, const fit_options_t& options = {});

// "n log n", "inconclusive (n or n log n)", or "-" without a fit.
std::string describe_fit(const growth_fit_t& fit);

// Brent's bound on the time with p processors: T_p <= W/p + T.
inline double brent_bound(double W, double T, double p) { return W / p + T; }
// The processor counts of the reports: 1, 16, 256 and 4096 (W/T per size is added by them).
const std::vector<double>& brent_processors();

}  // namespace kx
