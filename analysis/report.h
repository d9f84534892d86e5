// A sweep of one program over input sizes: its points, the fitted classes of W and T, and
// the writers of its table (people), JSON and CSV (tools) and SVG plot.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/fit.h"
#include "analysis/run.h"

namespace kx {

struct sweep_point_t {
  int64_t n = 0;
  int status = RUN_OK;     // RUN_OK when every run of the size succeeded, else the first failure
  int runs = 0;            // runs that succeeded
  double W = 0, T = 0;     // means over the successful runs
  int64_t max_threads = 0; // the largest over the runs
  double seconds = 0;      // the smallest host time over the runs
  std::string error;       // the first failure's messages
  bool ok() const { return status == RUN_OK && runs > 0; }
  double parallelism() const { return T > 0 ? W / T : 0; }
};

struct sweep_t {
  std::string program;     // shown in the titles
  std::string inputs;      // how the inputs were made ("random, seed 1", "command ...")
  std::vector<sweep_point_t> points;  // ascending n
  growth_fit_t work, time; // set by fit_sweep
};

// Adds run r of size n's point (points[i]) to the sweep.
void add_run(sweep_point_t& point, const run_result_t& r);

// Fits W and T over the successful points.
void fit_sweep(sweep_t& sweep, const fit_options_t& options = {});

// "n log n (W = 12.5 + 3.02·n log n, fit error 0.12% over 8 sizes)"; "-" without a fit.
std::string fit_summary(const growth_fit_t& fit, const char* figure);

// The table for people: one line per size, then the classes and Brent's bound.
void write_table(FILE* f, const sweep_t& sweep);
// The documented JSON and CSV forms (docs/scale.md).
std::string sweep_json(const sweep_t& sweep);
std::string sweep_csv(const sweep_t& sweep);
// A self-contained 800×500 SVG: W and T against n with their fitted curves, and Brent's
// bound T_p against n for p = 1, 16, 256, 4096 and W/T, both on log-log axes.
std::string sweep_svg(const sweep_t& sweep);

}  // namespace kx
