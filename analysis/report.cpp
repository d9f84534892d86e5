// The sweep's table, JSON and CSV.
#include "analysis/report.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kx {

namespace {

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// W and T are counts: whole numbers print without decimals, means of several runs with one.
std::string count_text(double v) { return v == std::floor(v) ? format("%.0f", v) : format("%.1f", v); }

// Without a winner the class is null, a, c and the residual are 0, and the class list stays empty,
// even if fits exist.
nlohmann::json fit_json(const growth_fit_t& fit) {
  nlohmann::json j;
  const class_fit_t* w = fit.winner();
  j["class"] = w ? nlohmann::json(growth_class_name(fit.best)) : nlohmann::json(nullptr);
  j["inconclusive"] = fit.inconclusive;
  // A negative rival means there is none, written as null.
  j["rival"] = fit.rival >= 0 ? nlohmann::json(growth_class_name(fit.rival)) : nlohmann::json(nullptr);
  j["a"] = w ? w->a : 0.0;
  j["c"] = w ? w->c : 0.0;
  j["residual"] = w ? w->residual : 0.0;
  j["points"] = fit.points;
  nlohmann::json classes = nlohmann::json::array();
  if (w)
    for (const class_fit_t& f : fit.fits)
      classes.push_back({{"class", growth_class_name(f.cls)},
                         {"a", f.a},
                         {"c", f.c},
                         {"residual", f.residual},
                         {"usable", f.usable}});
  j["classes"] = classes;
  return j;
}

}  // namespace

// A failed run never changes the means: only the first failure's status and messages are kept, and
// later failures are ignored. A success after a failure still joins the means and counts, though
// the point then stays not ok.
void add_run(sweep_point_t& p, const run_result_t& r) {
  if (r.status != RUN_OK) {
    if (p.status == RUN_OK) {
      p.status = r.status;
      p.error = r.error;
    }
    return;
  }
  // Running mean over the successful runs. Example: a mean W of 10 over 2 runs, then a run with W
  // 16, gives (10·2 + 16) / 3 = 12.
  p.W = (p.W * p.runs + double(r.W)) / (p.runs + 1);
  p.T = (p.T * p.runs + double(r.T)) / (p.runs + 1);
  p.max_threads = std::max(p.max_threads, r.max_threads);
  // The first success sets the time outright, so the zero it starts with never wins the minimum.
  p.seconds = p.runs == 0 ? r.seconds : std::min(p.seconds, r.seconds);
  p.runs++;
}

// Failed points and points with no successful run are left out of both fits.
void fit_sweep(sweep_t& sweep, const fit_options_t& options) {
  std::vector<double> n, w, t;
  for (const sweep_point_t& p : sweep.points)
    if (p.ok()) {
      n.push_back(double(p.n));
      w.push_back(p.W);
      t.push_back(p.T);
    }
  sweep.work = fit_growth(n, w, options);
  sweep.time = fit_growth(n, t, options);
}

// The text after the description is "(W = a + c·class, fit error e% over k sizes)". The sign of c
// is written as the operator and its magnitude as the number, so a c of -2 shows as "- 2".
std::string fit_summary(const growth_fit_t& fit, const char* figure) {
  const class_fit_t* w = fit.winner();
  if (!w) return "- (fewer than 3 sizes ran)";
  std::string text = describe_fit(fit) + " (" + figure + " = " + format("%.4g", w->a);
  // Class 0 gets no second term: the figure is just a.
  if (fit.best != 0) text += (w->c < 0 ? " - " : " + ") + format("%.4g", std::fabs(w->c)) + "·" + growth_class_name(fit.best);
  text += ", fit error " + format("%.2f", 100 * w->residual) + "% over " + std::to_string(fit.points) + " sizes)";
  return text;
}

void write_table(FILE* f, const sweep_t& s) {
  std::fprintf(f, "%10s %14s %10s %10s %10s %10s\n", "n", "W", "T", "W/T", "threads", "seconds");
  for (const sweep_point_t& p : s.points) {
    if (!p.ok()) {
      // The message on one line: its context lines follow it after "; ".
      std::string msg;
      // Each newline becomes "; " and the spaces that indent the next line are skipped. A final
      // newline adds nothing, so "bad\n  at x\n" gives "bad; at x".
      for (size_t i = 0; i < p.error.size(); i++) {
        if (p.error[i] != '\n') {
          msg += p.error[i];
          continue;
        }
        while (i + 1 < p.error.size() && p.error[i + 1] == ' ') i++;
        if (i + 1 < p.error.size()) msg += "; ";
      }
      std::fprintf(f, "%10lld %s: %s\n", (long long)p.n, run_status_name(p.status), msg.c_str());
      continue;
    }
    std::fprintf(f, "%10lld %14s %10s %10.2f %10lld %10.4f\n", (long long)p.n, count_text(p.W).c_str(),
                 count_text(p.T).c_str(), p.parallelism(), (long long)p.max_threads, p.seconds);
  }
  std::fprintf(f, "W: %s\n", fit_summary(s.work, "W").c_str());
  std::fprintf(f, "T: %s\n", fit_summary(s.time, "T").c_str());
  // Brent's bound is shown for the largest successful size only, since the points are in ascending
  // n.
  const sweep_point_t* last = nullptr;
  for (const sweep_point_t& p : s.points)
    if (p.ok()) last = &p;
  // Needs a positive T, because the W/T column divides by it.
  if (last && last->T > 0) {
    std::fprintf(f, "Brent's bound T_p <= W/p + T at n = %lld:", (long long)last->n);
    for (double p : brent_processors()) std::fprintf(f, " p=%.0f: %.6g", p, brent_bound(last->W, last->T, p));
    std::fprintf(f, " p=W/T: %.6g\n", brent_bound(last->W, last->T, last->parallelism()));
  }
}

std::string sweep_json(const sweep_t& s) {
  nlohmann::json j;
  j["program"] = s.program;
  j["inputs"] = s.inputs;
  nlohmann::json sizes = nlohmann::json::array();
  for (const sweep_point_t& p : s.points) {
    nlohmann::json e;
    e["n"] = p.n;
    e["status"] = run_status_name(p.status);
    e["runs"] = p.runs;
    if (p.ok()) {
      e["W"] = p.W;
      e["T"] = p.T;
      e["parallelism"] = p.parallelism();
      e["max_threads"] = p.max_threads;
      e["seconds"] = p.seconds;
      nlohmann::json brent = nlohmann::json::object();
      // Keys are the processor counts as whole numbers, such as "16".
      for (double q : brent_processors()) brent[format("%.0f", q)] = brent_bound(p.W, p.T, q);
      if (p.T > 0) brent["W/T"] = brent_bound(p.W, p.T, p.parallelism());
      e["brent"] = brent;
    } else {
      e["error"] = p.error;
    }
    sizes.push_back(e);
  }
  j["sizes"] = sizes;
  j["fit"] = {{"W", fit_json(s.work)}, {"T", fit_json(s.time)}};
  // Strings that are not valid UTF-8 have their bad bytes replaced instead of making dump throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string sweep_csv(const sweep_t& s) {
  std::string text = "n,status,W,T,parallelism,max_threads,seconds,Tp_1,Tp_16,Tp_256,Tp_4096,Tp_WT\n";
  for (const sweep_point_t& p : s.points) {
    text += std::to_string(p.n) + "," + run_status_name(p.status);
    if (p.ok()) {
      text += "," + format("%.17g", p.W) + "," + format("%.17g", p.T) + "," + format("%.17g", p.parallelism()) + "," +
              std::to_string(p.max_threads) + "," + format("%.6f", p.seconds);
      for (double q : brent_processors()) text += "," + format("%.17g", brent_bound(p.W, p.T, q));
      // The last column is left empty when T is 0.
      text += "," + (p.T > 0 ? format("%.17g", brent_bound(p.W, p.T, p.parallelism())) : std::string());
    } else {
      // Ten empty fields pad a failed row to the header's twelve columns, after n and status.
      text += ",,,,,,,,,,";
    }
    text += "\n";
  }
  return text;
}

}  // namespace kx
