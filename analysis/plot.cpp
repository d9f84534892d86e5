// The sweep's SVG plot, written directly: two log-log panels side by side.
#include <algorithm>
#include <cmath>

#include "analysis/report.h"

namespace kx {

namespace {

// Both panels share the vertical extent PLOT_TOP..PLOT_BOTTOM and differ only in their left and
// right edges.
constexpr int WIDTH = 800, HEIGHT = 500;
constexpr double PLOT_TOP = 60, PLOT_BOTTOM = 430;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // A tab is kept. Other control characters, newline included, are dropped, since XML 1.0
        // forbids most of them in text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// "2^k" or "10^k" with the exponent raised.
std::string power_label(int base, int k) {
  // dy shifts the exponent up by 6 units and never returns to the baseline. Each label is its own
  // text element, so later labels are unaffected.
  return std::to_string(base) + "<tspan dy=\"-6\" font-size=\"9\">" + std::to_string(k) + "</tspan>";
}

struct series_t {
  std::string label;
  std::string color;
  std::vector<double> n, y;  // points
  // cn and cy are drawn as a polyline, and only entries with cy > 0 are plotted.
  std::vector<double> cn, cy;  // a fitted curve (may be empty)
  // Marks points with squares instead of circles. In the Brent panel, it marks the p = W/T series.
  bool squares = false;
};

// One log-log panel with its axes, series and legend.
struct panel_t {
  double left, right;
  std::string title, ylabel;
  std::vector<series_t> series;

  // These defaults stay in place when a panel has no positive data, giving a span of one octave
  // and one decade.
  double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;  // exponents of 2 (x) and 10 (y)

  void bounds() {
    // Values that are not positive cannot be placed on a log axis and are left out of the y range.
    double nmin = INFINITY, nmax = 0, ymin = INFINITY, ymax = 0;
    for (const series_t& s : series) {
      for (double v : s.n) nmin = std::min(nmin, v), nmax = std::max(nmax, v);
      for (double v : s.y)
        if (v > 0) ymin = std::min(ymin, v), ymax = std::max(ymax, v);
      for (double v : s.cy)
        if (v > 0) ymin = std::min(ymin, v), ymax = std::max(ymax, v);
    }
    if (nmax > 0) {
      x_lo = std::floor(std::log2(nmin));
      // The range is rounded outward to whole powers and is at least one unit wide, so px and py
      // never divide by zero. With n only 3, log2 is 1.58, so x_lo = 1 and x_hi = 2.
      x_hi = std::max(std::ceil(std::log2(nmax)), x_lo + 1);
    }
    if (ymax > 0) {
      y_lo = std::floor(std::log10(ymin));
      y_hi = std::max(std::ceil(std::log10(ymax)), y_lo + 1);
    }
  }
  double px(double n) const { return left + (std::log2(n) - x_lo) / (x_hi - x_lo) * (right - left); }
  // SVG y grows downward, so larger values sit nearer PLOT_TOP.
  double py(double y) const { return PLOT_BOTTOM - (std::log10(y) - y_lo) / (y_hi - y_lo) * (PLOT_BOTTOM - PLOT_TOP); }

  void draw(std::string& svg) const {
    double mid = (left + right) / 2;
    svg += "<g class=\"panel\">\n";
    svg += "<text x=\"" + num(mid) + "\" y=\"" + num(PLOT_TOP - 14) +
           "\" text-anchor=\"middle\" font-size=\"14\" font-weight=\"bold\">" + escape(title) + "</text>\n";
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(PLOT_TOP) + "\" width=\"" + num(right - left) + "\" height=\"" +
           num(PLOT_BOTTOM - PLOT_TOP) + "\" fill=\"none\" stroke=\"#444\"/>\n";
    // Ticks: every power of two on x (labels thinned to at most 8), every power of ten on y.
    int xs = int(x_hi - x_lo), step = std::max(1, (xs + 7) / 8);
    for (int k = int(x_lo); k <= int(x_hi); k++) {
      double x = left + (k - x_lo) / (x_hi - x_lo) * (right - left);
      svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(PLOT_BOTTOM) + "\" x2=\"" + num(x) + "\" y2=\"" +
             num(PLOT_BOTTOM + 5) + "\" stroke=\"#444\"/>\n";
      svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(PLOT_TOP) + "\" x2=\"" + num(x) + "\" y2=\"" + num(PLOT_BOTTOM) +
             "\" stroke=\"#ddd\" stroke-width=\"0.5\"/>\n";
      if ((k - int(x_lo)) % step == 0)
        svg += "<text x=\"" + num(x) + "\" y=\"" + num(PLOT_BOTTOM + 20) +
               "\" text-anchor=\"middle\" font-size=\"11\">" + power_label(2, k) + "</text>\n";
    }
    for (int k = int(y_lo); k <= int(y_hi); k++) {
      double y = PLOT_BOTTOM - (k - y_lo) / (y_hi - y_lo) * (PLOT_BOTTOM - PLOT_TOP);
      svg += "<line x1=\"" + num(left - 5) + "\" y1=\"" + num(y) + "\" x2=\"" + num(left) + "\" y2=\"" + num(y) +
             "\" stroke=\"#444\"/>\n";
      svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(y) + "\" x2=\"" + num(right) + "\" y2=\"" + num(y) +
             "\" stroke=\"#ddd\" stroke-width=\"0.5\"/>\n";
      svg += "<text x=\"" + num(left - 8) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\" font-size=\"11\">" +
             power_label(10, k) + "</text>\n";
    }
    svg += "<text class=\"xlabel\" x=\"" + num(mid) + "\" y=\"" + num(PLOT_BOTTOM + 42) +
           "\" text-anchor=\"middle\" font-size=\"13\">input size n</text>\n";
    double ly = (PLOT_TOP + PLOT_BOTTOM) / 2;
    // The rotation is about the label's own anchor, so the text reads bottom to top beside the y
    // axis.
    svg += "<text class=\"ylabel\" x=\"" + num(left - 48) + "\" y=\"" + num(ly) +
           "\" text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 " + num(left - 48) + " " + num(ly) +
           ")\">" + escape(ylabel) + "</text>\n";

    bool any = false;
    for (const series_t& s : series) any |= !s.n.empty();
    // A placeholder appears when every series of the panel is empty.
    if (!any)
      svg += "<text x=\"" + num(mid) + "\" y=\"" + num(ly) +
             "\" text-anchor=\"middle\" font-size=\"13\" fill=\"#888\">no size ran</text>\n";

    for (const series_t& s : series) {
      if (s.cn.size() > 1) {
        std::string pts;
        for (size_t i = 0; i < s.cn.size(); i++)
          if (s.cy[i] > 0) pts += num(px(s.cn[i])) + "," + num(py(s.cy[i])) + " ";
        svg += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + s.color + "\" stroke-width=\"1.5\"/>\n";
      }
      for (size_t i = 0; i < s.n.size(); i++) {
        if (s.y[i] <= 0) continue;
        double x = px(s.n[i]), y = py(s.y[i]);
        if (s.squares)
          svg += "<rect x=\"" + num(x - 3.5) + "\" y=\"" + num(y - 3.5) + "\" width=\"7\" height=\"7\" fill=\"" +
                 s.color + "\"/>\n";
        else
          svg += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"3.5\" fill=\"" + s.color + "\"/>\n";
      }
    }

    // The legend, in the upper left corner of the plotting area.
    double lx = left + 8, top = PLOT_TOP + 8, row = 16;
    double longest = 0;
    for (const series_t& s : series) longest = std::max(longest, double(s.label.size()));
    svg += "<g class=\"legend\">\n<rect x=\"" + num(lx) + "\" y=\"" + num(top) + "\" width=\"" +
           num(30 + 6.2 * longest) + "\" height=\"" + num(row * double(series.size()) + 6) +
           "\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"#bbb\"/>\n";
    for (size_t i = 0; i < series.size(); i++) {
      const series_t& s = series[i];
      double y = top + row * double(i) + 14;
      svg += "<line x1=\"" + num(lx + 5) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(lx + 22) + "\" y2=\"" +
             num(y - 4) + "\" stroke=\"" + s.color + "\" stroke-width=\"2\"/>\n";
      svg += "<text x=\"" + num(lx + 27) + "\" y=\"" + num(y) + "\" font-size=\"11\">" + escape(s.label) + "</text>\n";
    }
    svg += "</g>\n</g>\n";
  }
};

// The fitted curve over the sizes the fit used.
void fitted_curve(series_t& s, const growth_fit_t& fit) {
  const class_fit_t* w = fit.winner();
  // No curve is drawn without a winning class, or when there are fewer points than the fit used.
  // The curve spans the last fit.points sizes, the ones fit_growth kept.
  if (!w || fit.points < 1 || s.n.size() < size_t(fit.points)) return;
  double lo = std::log2(s.n[s.n.size() - size_t(fit.points)]), hi = std::log2(s.n.back());
  for (int i = 0; i <= 48; i++) {
    // 49 points evenly spaced in log2 n make the curve look smooth on the log axis.
    double n = std::exp2(lo + (hi - lo) * i / 48);
    s.cn.push_back(n);
    s.cy.push_back(w->a + w->c * growth_class_value(fit.best, n));
  }
}

}  // namespace

std::string sweep_svg(const sweep_t& s) {
  panel_t cost{70, 370, "Work and time", "W, T", {}};
  series_t w{"W (fit: " + describe_fit(s.work) + ")", "#1f5fbf", {}, {}, {}, {}, false};
  series_t t{"T (fit: " + describe_fit(s.time) + ")", "#d0402b", {}, {}, {}, {}, true};
  // Sizes that did not run ok are left out of both the cost and the Brent series.
  for (const sweep_point_t& p : s.points)
    if (p.ok()) {
      w.n.push_back(double(p.n));
      w.y.push_back(p.W);
      t.n.push_back(double(p.n));
      t.y.push_back(p.T);
    }
  fitted_curve(w, s.work);
  fitted_curve(t, s.time);
  cost.series = {w, t};

  panel_t brent{480, 780, "Brent's bound", "T_p \u2264 W/p + T", {}};
  static const char* const colors[] = {"#1f5fbf", "#2e9c4a", "#c98a00", "#8a3fb5", "#d0402b"};
  const std::vector<double>& ps = brent_processors();
  // The loop runs one past the processor counts. The extra pass plots the bound at p = W/T, with
  // squares and the fifth color. colors has five entries: one for each of the four counts plus
  // this one.
  for (size_t k = 0; k <= ps.size(); k++) {
    bool wt = k == ps.size();
    series_t b{wt ? std::string("p = W/T") : "p = " + std::to_string((long long)ps[k]), colors[k], {}, {}, {}, {}, wt};
    for (const sweep_point_t& p : s.points)
      if (p.ok() && p.T > 0) {
        b.n.push_back(double(p.n));
        b.y.push_back(brent_bound(p.W, p.T, wt ? p.parallelism() : ps[k]));
      }
    // Brent series have no fitted curve; their points are joined directly instead.
    b.cn = b.n;  // the points joined by lines
    b.cy = b.y;
    brent.series.push_back(b);
  }
  // Bounds are taken after every series and curve is set, so all of them fall inside the axes.
  cost.bounds();
  brent.bounds();

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(WIDTH) + "\" height=\"" +
         std::to_string(HEIGHT) + "\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
         "\" font-family=\"sans-serif\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // The title is centered at x = 400, half of WIDTH.
  svg += "<text x=\"400\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" + escape(s.program) +
         (s.inputs.empty() ? "" : " \u2014 " + escape(s.inputs)) + "</text>\n";
  cost.draw(svg);
  brent.draw(svg);
  svg += "</svg>\n";
  return svg;
}

}  // namespace kx
