// The sweep's writers on a synthetic sweep with known classes: the table, the JSON and CSV
// forms (read back), and the SVG's structure (both panels, axes, ticks, legend, points).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/report.h"

namespace kx {
namespace {

// W = 5n + 3 and T = 2 log n + 1 for n = 16 .. 1024, and a size that failed.
sweep_t synthetic() {
  // These are seven sizes with exact linear W and logarithmic T, plus one failed size, so
  // fit_sweep has seven good points of known class and one point it must skip.
  sweep_t s;
  s.program = "sum<&>.kxb";
  s.inputs = "random inputs, seed 1";
  for (int64_t n = 16; n <= 1024; n *= 2) {
    run_result_t r;
    r.W = 5 * n + 3;
    // log2 of a power of two is exact, so n = 16 gives T = 2·4 + 1 = 9 with no rounding loss.
    r.T = 2 * int64_t(std::log2(double(n))) + 1;
    // threads = n + 1, so the threads column reads 17 at n = 16 and 1025 at n = 1024.
    r.max_threads = n + 1;
    r.seconds = 0.25;
    sweep_point_t p;
    p.n = n;
    add_run(p, r);
    s.points.push_back(p);
  }
  sweep_point_t failed;
  failed.n = 2048;
  run_result_t r;
  r.status = RUN_ERROR;
  // The message keeps its trailing newline, so the table line ends right after it and the JSON
  // stores it unchanged.
  r.error = "division by zero (12).\n";
  add_run(failed, r);
  s.points.push_back(failed);
  fit_sweep(s);
  return s;
}

// Each search restarts one character past the last hit, so overlapping occurrences are counted
// too.
size_t count(const std::string& text, const std::string& what) {
  size_t k = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) k++;
  return k;
}

TEST(Report, RunsOfOneSizeAreCombined) {
  sweep_point_t p;
  p.n = 8;
  run_result_t a, b, bad;
  // The two good runs combine as the expectations show: W averages (10 + 13) / 2 = 11.5, T stays
  // 4, max_threads takes the larger 9 and seconds the smaller 0.25.
  a.W = 10, a.T = 4, a.max_threads = 9, a.seconds = 0.5;
  b.W = 13, b.T = 4, b.max_threads = 7, b.seconds = 0.25;
  bad.status = RUN_STEP_LIMIT;
  bad.error = "step limit of 5 instructions reached\n";
  add_run(p, a);
  add_run(p, b);
  EXPECT_TRUE(p.ok());
  EXPECT_DOUBLE_EQ(p.W, 11.5);
  EXPECT_DOUBLE_EQ(p.T, 4);
  EXPECT_EQ(p.max_threads, 9);
  EXPECT_DOUBLE_EQ(p.seconds, 0.25);
  // A failed run makes the point not ok and copies its error, but runs stays 2, so it is not
  // counted as a run.
  add_run(p, bad);
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.error, bad.error);
  EXPECT_EQ(p.runs, 2);
}

TEST(Report, Table) {
  sweep_t s = synthetic();
  // write_table writes to a FILE*, so the text is read back from a temporary file after rewinding
  // it.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  write_table(f, s);
  std::rewind(f);
  std::string text;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
  std::fclose(f);
  // Row 16 by hand: W = 5·16 + 3, T = 2·4 + 1, W/T = 9.22; Brent at n = 1024: 5123/p + 21.
  EXPECT_EQ(text,
            "         n              W          T        W/T    threads    seconds\n"
            "        16             83          9       9.22         17     0.2500\n"
            "        32            163         11      14.82         33     0.2500\n"
            "        64            323         13      24.85         65     0.2500\n"
            "       128            643         15      42.87        129     0.2500\n"
            "       256           1283         17      75.47        257     0.2500\n"
            "       512           2563         19     134.89        513     0.2500\n"
            "      1024           5123         21     243.95       1025     0.2500\n"
            "      2048 error: division by zero (12).\n"
            "W: n (W = 3 + 5\u00b7n, fit error 0.00% over 7 sizes)\n"
            "T: log n (T = 1 + 2\u00b7log n, fit error 0.00% over 7 sizes)\n"
            "Brent's bound T_p <= W/p + T at n = 1024: p=1: 5144 p=16: 341.188 p=256: 41.0117 p=4096: 22.2507 "
            "p=W/T: 42\n");
}

TEST(Report, JsonAndCsv) {
  sweep_t s = synthetic();
  nlohmann::json j = nlohmann::json::parse(sweep_json(s));
  EXPECT_EQ(j["program"], "sum<&>.kxb");
  ASSERT_EQ(j["sizes"].size(), 8u);
  const nlohmann::json& first = j["sizes"][0];
  EXPECT_EQ(first["n"], 16);
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["W"], 83.0);
  EXPECT_EQ(first["T"], 9.0);
  EXPECT_EQ(first["max_threads"], 17);
  // 83 / 9 at n = 16 is the parallelism W/T.
  EXPECT_DOUBLE_EQ(first["parallelism"].get<double>(), 83.0 / 9);
  EXPECT_DOUBLE_EQ(first["brent"]["16"].get<double>(), 83.0 / 16 + 9);
  // At p = W/T, Brent's bound is W/(W/T) + T = 2T = 18.
  EXPECT_DOUBLE_EQ(first["brent"]["W/T"].get<double>(), 18);
  const nlohmann::json& failed = j["sizes"][7];
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "division by zero (12).\n");
  EXPECT_FALSE(failed.contains("W"));
  EXPECT_EQ(j["fit"]["W"]["class"], "n");
  EXPECT_EQ(j["fit"]["T"]["class"], "log n");
  EXPECT_EQ(j["fit"]["T"]["inconclusive"], false);
  EXPECT_NEAR(j["fit"]["W"]["c"].get<double>(), 5, 1e-9);
  EXPECT_EQ(j["fit"]["W"]["points"], 7);
  EXPECT_EQ(j["fit"]["W"]["classes"].size(), size_t(N_GROWTH_CLASSES));

  std::string csv = sweep_csv(s);
  // There are nine lines: the header and one row for each of the eight sizes, the failed one
  // included.
  EXPECT_EQ(count(csv, "\n"), 9u);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "n,status,W,T,parallelism,max_threads,seconds,Tp_1,Tp_16,Tp_256,Tp_4096,Tp_WT");
  // At n = 16, Tp_1 = 83 + 9 = 92 and Tp_16 = 83/16 + 9 = 14.1875; Tp_WT is 2T = 18.
  EXPECT_NE(csv.find("\n16,ok,83,9,9.2222222222222214,17,0.250000,92,14.1875,9.32421875,9.020263671875,18\n"),
            std::string::npos)
      << csv;
  // The failed size keeps only n and status; every numeric column is empty.
  EXPECT_NE(csv.find("\n2048,error,,,,,,,,,,\n"), std::string::npos) << csv;
}

TEST(Report, SvgHasBothPanelsAxesAndLegend) {
  sweep_t s = synthetic();
  std::string svg = sweep_svg(s);
  // rfind from position 0 checks only for the prefix.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("width=\"800\" height=\"500\""), std::string::npos);
  EXPECT_EQ(count(svg, "<g class=\"panel\">"), 2u);
  // Equal counts of opening and closing tags serve as a rough check that groups and texts are
  // balanced.
  EXPECT_EQ(count(svg, "<g"), count(svg, "</g>"));
  EXPECT_EQ(count(svg, "<text"), count(svg, "</text>"));
  EXPECT_NE(svg.find(">Work and time</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Brent's bound</text>"), std::string::npos);
  EXPECT_EQ(count(svg, ">input size n</text>"), 2u);
  EXPECT_NE(svg.find(">W, T</text>"), std::string::npos);
  EXPECT_NE(svg.find(">T_p \u2264 W/p + T</text>"), std::string::npos);
  for (const char* legend : {">W (fit: n)</text>", ">T (fit: log n)</text>", ">p = 1</text>", ">p = 16</text>",
                             ">p = 256</text>", ">p = 4096</text>", ">p = W/T</text>"})
    EXPECT_EQ(count(svg, legend), 1u) << legend;
  // Ticks at the powers of two 2^4 .. 2^10 on both panels; the title is escaped.
  for (int k = 4; k <= 10; k++)
    EXPECT_EQ(count(svg, ">2<tspan dy=\"-6\" font-size=\"9\">" + std::to_string(k) + "</tspan></text>"), 2u) << k;
  EXPECT_NE(svg.find("sum&lt;&amp;&gt;.kxb"), std::string::npos);
  // Points: W as circles, T as squares (7 sizes ran); Brent's bound: 4 circle series and W/T squares.
  EXPECT_EQ(count(svg, "<circle"), 7u + 4 * 7);
  // The 7 by 7 rectangles are the T squares on the left panel and the W/T squares on Brent's
  // panel.
  EXPECT_EQ(count(svg, "width=\"7\" height=\"7\""), 7u + 7);
  // Two fitted curves and five lines of Brent's bound.
  EXPECT_EQ(count(svg, "<polyline"), 7u);
}

// The only point failed, so neither panel has data: each panel says so once, draws no circle, and
// no nan or inf reaches the coordinates.
TEST(Report, SvgOfASweepWhereNothingRan) {
  sweep_t s;
  s.program = "p";
  sweep_point_t failed;
  failed.n = 16;
  failed.status = RUN_ERROR;
  s.points.push_back(failed);
  fit_sweep(s);
  std::string svg = sweep_svg(s);
  EXPECT_EQ(count(svg, ">no size ran</text>"), 2u);
  EXPECT_EQ(count(svg, "<circle"), 0u);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

}  // namespace
}  // namespace kx
