// Least-squares fits of growth classes.
#include "analysis/fit.h"

#include <algorithm>
#include <cmath>

namespace kx {

namespace {

const char* const class_names[N_GROWTH_CLASSES] = {"1",     "log n", "log^2 n",   "sqrt n", "n",  "n log n",
                                                   "n log^2 n", "n^1.5", "n^2", "n^2 log n", "n^3"};

}  // namespace

const char* growth_class_name(int k) { return k >= 0 && k < N_GROWTH_CLASSES ? class_names[k] : "?"; }

int growth_class_code(const std::string& name) {
  for (int k = 0; k < N_GROWTH_CLASSES; k++)
    if (name == class_names[k]) return k;
  return -1;
}

double growth_class_value(int k, double n) {
  double l = std::log2(n);
  switch (k) {
    case 0: return 1;
    case 1: return l;
    case 2: return l * l;
    case 3: return std::sqrt(n);
    case 4: return n;
    case 5: return n * l;
    case 6: return n * l * l;
    case 7: return n * std::sqrt(n);
    case 8: return n * n;
    case 9: return n * n * l;
    case 10: return n * n * n;
    default: return 0;
  }
}

const std::vector<double>& brent_processors() {
  static const std::vector<double> p = {1, 16, 256, 4096};
  return p;
}

growth_fit_t fit_growth(const std::vector<double>& n_all, const std::vector<double>& y_all, const fit_options_t& o) {
  growth_fit_t fit;
  size_t total = std::min(n_all.size(), y_all.size());
  // Keeps the last `points` entries, which are the largest sizes because n ascends; a `points`
  // below 1 counts as 1. With 15 sizes and points 10, first = 5, so indices 5..14 take part.
  size_t first = total > size_t(std::max(o.points, 1)) ? total - size_t(std::max(o.points, 1)) : 0;
  std::vector<double> n(n_all.begin() + long(first), n_all.begin() + long(total));
  std::vector<double> y(y_all.begin() + long(first), y_all.begin() + long(total));
  fit.points = int(n.size());
  // Every class gets an entry even when the fit stops early, so callers can always index fits by
  // class code.
  fit.fits.resize(N_GROWTH_CLASSES);
  for (int k = 0; k < N_GROWTH_CLASSES; k++) fit.fits[size_t(k)].cls = k;
  // With fewer than 3 points, best stays -1, and every entry keeps usable false and its zero
  // coefficients.
  if (n.size() < 3) return fit;

  std::vector<double> w(n.size());
  // Weights of 1/y² make the least squares minimize relative errors. The floor at 1 gives any y
  // below 1, zero included, weight 1 instead of dividing by zero.
  for (size_t i = 0; i < n.size(); i++) w[i] = 1 / std::max(y[i] * y[i], 1.0);
  auto residual = [&](int k, double a, double c) {
    double sum = 0;
    for (size_t i = 0; i < n.size(); i++) {
      // The same floor as the weights, so this is the RMS of exactly the errors the fit minimized.
      double e = (a + c * growth_class_value(k, n[i]) - y[i]) / std::max(y[i], 1.0);
      sum += e * e;
    }
    return std::sqrt(sum / double(n.size()));
  };

  for (int k = 0; k < N_GROWTH_CLASSES; k++) {
    class_fit_t& f = fit.fits[size_t(k)];
    double S = 0, Sy = 0;
    for (size_t i = 0; i < n.size(); i++) {
      S += w[i];
      Sy += w[i] * y[i];
    }
    // Class "1" is the weighted mean of y, and it is always marked usable, which the choice of
    // best relies on.
    if (k == 0) {
      f.a = Sy / S;
      f.usable = true;
    } else {
      // Values scaled by the largest one keep the normal equations well conditioned.
      double scale = growth_class_value(k, n.back());
      double Sf = 0, Sff = 0, Sfy = 0;
      for (size_t i = 0; i < n.size(); i++) {
        double v = growth_class_value(k, n[i]) / scale;
        Sf += w[i] * v;
        Sff += w[i] * v * v;
        Sfy += w[i] * v * y[i];
      }
      // This is the determinant of the 2×2 normal equations [[S, Sf], [Sf, Sff]]. It vanishes when
      // v is the same at every point, for example when all sizes are equal. Such a class is
      // skipped with usable false and residual 0.
      double det = S * Sff - Sf * Sf;
      if (!(std::fabs(det) > 1e-300)) continue;
      // Cramer's rule yields c in scaled units. f.c divides by scale to return it to units of
      // f(n).
      double c = (S * Sfy - Sf * Sy) / det;
      f.a = (Sy - c * Sf) / S;
      f.c = c / scale;
      double top = f.a + f.c * growth_class_value(k, n.back());
      // growth is the rise of the term c·f(n) between the smallest and largest sizes used. With
      // min_growth 0.05 and top 100, the rise must reach 5.
      double growth = f.c * (growth_class_value(k, n.back()) - growth_class_value(k, n.front()));
      f.usable = f.c > 0 && top > 0 && growth >= o.min_growth * top;
    }
    f.residual = residual(k, f.a, f.c);
  }

  std::vector<int> order;
  for (int k = 0; k < N_GROWTH_CLASSES; k++)
    if (fit.fits[size_t(k)].usable) order.push_back(k);
  // stable_sort keeps class order among equal residuals, so on a tie the lower class code wins.
  std::stable_sort(order.begin(), order.end(),
                   [&](int p, int q) { return fit.fits[size_t(p)].residual < fit.fits[size_t(q)].residual; });
  fit.best = order[0];  // class "1" is always usable
  if (order.size() > 1) {
    fit.rival = order[1];
    double r1 = fit.fits[size_t(order[0])].residual, r2 = fit.fits[size_t(order[1])].residual;
    // With the defaults, a winner at r1 = 0.01 gives a threshold of 0.025, so a runner-up at 0.02
    // makes the result inconclusive.
    fit.inconclusive = r2 < o.relative_slack * r1 + o.absolute_slack;
  }
  return fit;
}

std::string describe_fit(const growth_fit_t& fit) {
  // best is -1 only when fit_growth had fewer than 3 points.
  if (fit.best < 0) return "-";
  if (fit.inconclusive)
    return std::string("inconclusive (") + growth_class_name(fit.best) + " or " + growth_class_name(fit.rival) + ")";
  return growth_class_name(fit.best);
}

}  // namespace kx
