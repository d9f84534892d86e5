// kxscale end to end: the growth classes of four example algorithms (known from their
// analysis), the command line and its errors, failing sizes, user input commands, child
// processes, and the plot rendered by a real browser where one is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx {
namespace {

using test::process_result;

std::string scratch() {
  static std::string dir = [] {
    char templ[] = "/tmp/kxscale_test_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  return dir;
}

// The binary of a repository source, compiled once per test process.
std::string compiled(const std::string& source) {
  static std::map<std::string, std::string> done;
  if (auto it = done.find(source); it != done.end()) return it->second;
  std::string out = scratch() + "/" + source.substr(source.rfind('/') + 1) + "b";
  process_result r = test::run_captured(KX_BINARY_DIR "/compiler/kxc",
                                        {"kxc", "-o", out, std::string(KX_SOURCE_DIR) + "/" + source}, "", "", scratch());
  EXPECT_EQ(r.status, 0) << r.err;
  return done[source] = out;
}

process_result kxscale(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kxscale"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_captured(KX_BINARY_DIR "/scale/kxscale", argv, "", "", scratch());
}

// The class named on the table's line for figure ("W" or "T").
std::string fitted_class(const std::string& out, const std::string& figure) {
  size_t at = out.find("\n" + figure + ": ");
  if (at == std::string::npos) return "(no line)";
  at += figure.size() + 3;
  size_t end = out.find(" (", at);
  return out.substr(at, end - at);
}

TEST(Kxscale, FourExamplesHaveTheirClasses) {
  struct Case {
    const char* source;
    const char* sizes;
    const char* work;
    const char* time;
  } cases[] = {
      {"examples/sum_tree.kx", "16..16384", "n", "log n"},
      {"examples/prefix_sums_doubling.kx", "16..16384", "n log n", "log n"},
      {"examples/odd_even_sort.kx", "8..1024", "n^2", "n"},
      {"examples/matrix_multiply.kx", "2..64", "n^3", "log n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    process_result r = kxscale({compiled(c.source), "--sizes", c.sizes});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fitted_class(r.out, "W"), c.work) << r.out;
    EXPECT_EQ(fitted_class(r.out, "T"), c.time) << r.out;
  }
}

TEST(Kxscale, TableJsonCsvAndPlotAgree) {
  std::string prog = compiled("examples/sum_tree.kx");
  std::string json = scratch() + "/t.json", csv = scratch() + "/t.csv", svg = scratch() + "/t.svg";
  process_result r = kxscale({prog, "--sizes", "16,64,256,1024", "--gen", "sorted", "--seed", "7", "--runs", "2",
                              "--json", json, "--csv", csv, "--plot", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string csv_text = test::read_whole_file(csv);
  // One line per size, and the sizes in the table too.
  EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), 5);
  for (const char* n : {"\n16,ok,", "\n64,ok,", "\n256,ok,", "\n1024,ok,"})
    EXPECT_NE(csv_text.find(n), std::string::npos) << n;
  EXPECT_NE(test::read_whole_file(json).find("\"class\": \"n\""), std::string::npos);
  std::string plot = test::read_whole_file(svg);
  EXPECT_NE(plot.find("sum_tree.kxb"), std::string::npos);
  EXPECT_NE(plot.find(">W (fit: n)</text>"), std::string::npos);

  // Child processes give the same figures; only the host times may differ.
  std::string csv2 = scratch() + "/t2.csv";
  r = kxscale({prog, "--sizes", "16,64,256,1024", "--gen", "sorted", "--seed", "7", "--runs", "2", "-j", "2",
               "--csv", csv2});
  ASSERT_EQ(r.status, 0) << r.err;
  auto csv_without_seconds = [](std::string text) {
    std::string out;
    size_t line = 0;
    while (line < text.size()) {
      size_t end = text.find('\n', line);
      std::string row = text.substr(line, end - line);
      size_t f = 0;
      for (int k = 0; k < 6 && f != std::string::npos; k++) f = row.find(',', f + 1);
      size_t g = f == std::string::npos ? f : row.find(',', f + 1);
      out += (f == std::string::npos ? row : row.substr(0, f) + row.substr(g)) + "\n";
      line = end + 1;
    }
    return out;
  };
  EXPECT_EQ(csv_without_seconds(test::read_whole_file(csv2)), csv_without_seconds(csv_text));
}

TEST(Kxscale, JsonOfAFileNameThatIsNotUtf8) {
  // The report names the program file: a name with a byte that is not UTF-8 is written with
  // a replacement character instead of ending kxscale with an uncaught exception.
  std::string prog = compiled("examples/sum_tree.kx");
  std::string odd = scratch() + "/odd\xff.kxb";
  ASSERT_EQ(std::rename(prog.c_str(), odd.c_str()), 0);
  std::string json = scratch() + "/odd.json";
  process_result r = kxscale({odd, "--sizes", "16,32,64", "--json", json});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(test::read_whole_file(json).find("odd\xef\xbf\xbd.kxb"), std::string::npos);
}

int count_lines_starting(const std::string& text, const std::string& prefix) {
  int k = text.rfind(prefix, 0) == 0;
  for (size_t at = text.find("\n" + prefix); at != std::string::npos; at = text.find("\n" + prefix, at + 1)) k++;
  return k;
}

TEST(Kxscale, FailingSizesAreReportedAndTheSweepGoesOn) {
  std::string prog = compiled("examples/odd_even_sort.kx");
  // The step limit stops the larger sizes; the smaller ones still run and are fitted.
  process_result r = kxscale({prog, "--sizes", "4..256", "--max-steps", "20000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("       256 step limit: step limit reached: T = 20001 > 20000; at "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n         4 "), std::string::npos);
  // A user's input command: its text is used, and its failure is the size's error. Sizes
  // run in ascending order, each once.
  r = kxscale({prog, "--sizes", "5,3,5", "--input-cmd", "if [ {n} = 5 ]; then exit 3; fi; echo '[3 1 2]'"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 21), "         3           ") << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "         5 "), 1) << r.out;
  EXPECT_NE(r.out.find("         5 bad input: the input command 'if [ 5 = 5 ]; then exit 3; fi; echo '[3 1 2]'' "
                       "failed (status 3)\n"),
            std::string::npos)
      << r.out;
}

// One program under the same limits through kxrun and through kxscale: the same runs stop,
// with the same message (kxscale writes its context lines after "; "), and the same runs end.
TEST(Kxscale, LimitsMeanWhatKxrunsMean) {
  std::string prog = compiled("examples/odd_even_sort.kx");
  std::string input = "[";
  for (int i = 0; i < 2048; i++) input += std::to_string((i * 7919) % 2048) + (i < 2047 ? " " : "]\n");
  const std::string file = scratch() + "/oes_2048.txt";
  std::ofstream(file) << input;
  // The figures of the whole run, then limits just below them and at them.
  process_result whole = test::run_captured(KX_BINARY_DIR "/runner/kxrun", {"kxrun", prog}, input, "", scratch());
  long long W = 0, T = 0;
  ASSERT_EQ(std::sscanf(whole.out.c_str() + whole.out.rfind("W/T: "), "W/T: %lld %lld", &W, &T), 2) << whole.out;
  struct Case {
    std::vector<std::string> limit;
    bool stops;
  } cases[] = {
      {{"--max-steps", std::to_string(T - 1)}, true},
      {{"--max-steps", std::to_string(T)}, false},
      {{"--max-steps", "1000"}, true},
      {{"--max-work", std::to_string(W - 1)}, true},
      {{"--max-work", std::to_string(W), "--max-steps", std::to_string(T)}, false},
      {{"--max-memory", "64K"}, true},
      {{"--max-depth", "0", "--max-steps", "0", "--max-memory", "0"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> run_args = {"kxrun"};
    run_args.insert(run_args.end(), c.limit.begin(), c.limit.end());
    run_args.push_back(prog);
    process_result run = test::run_captured(KX_BINARY_DIR "/runner/kxrun", run_args, input, "", scratch());
    std::vector<std::string> scale_args = {prog, "--sizes", "2048", "--input-cmd", "cat " + file};
    scale_args.insert(scale_args.end(), c.limit.begin(), c.limit.end());
    process_result scale = kxscale(scale_args);
    const std::string row = scale.out.substr(scale.out.find('\n') + 1, scale.out.find("\nW: ") - scale.out.find('\n'));
    if (!c.stops) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(scale.status, 0) << scale.out;
      continue;
    }
    EXPECT_EQ(run.status, 252);
    EXPECT_EQ(scale.status, 2);
    std::string message = run.err;
    for (size_t at; (at = message.find("\n  ")) != std::string::npos;) message.replace(at, 3, "; ");
    if (!message.empty() && message.back() == '\n') message.pop_back();
    EXPECT_NE(row.find(": " + message + "\n"), std::string::npos) << "kxrun: " << run.err << "kxscale: " << row;
  }
}

TEST(Kxscale, CommandLine) {
  process_result help = kxscale({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: kxscale [options] file\n", 0), 0u);
  EXPECT_NE(help.out.find("--max-steps N"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--sizes", "8..x", "p"}, "kxscale: invalid sizes: 8..x\n"},
      {{"--sizes", "0", "p"}, "kxscale: invalid sizes: 0\n"},
      {{"--gen", "shuffled", "p"}, "kxscale: invalid generator: shuffled\n"},
      {{"--range", "5,1", "p"}, "kxscale: invalid range: 5,1\n"},
      {{"--shape", "n,m", "p"}, "kxscale: invalid shape: n,m\n"},
      {{"-j", "0", "p"}, "kxscale: invalid number of jobs: 0\n"},
      {{"--max-memory", "12X", "p"}, "kxscale: invalid memory limit: 12X\n"},
      {{"--max-steps", "-1", "p"}, "kxscale: invalid step limit: -1\n"},
      {{"--max-depth", "x", "p"}, "kxscale: invalid depth limit: x\n"},
      {{scratch() + "/missing"}, "kxscale: cannot open file " + scratch() + "/missing\n"},
  };
  for (const Case& c : cases) {
    process_result r = kxscale(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Wrong options, no file or two: a reason, then the usage text on standard error.
  struct Usage {
    std::vector<std::string> args;
    std::string reason;
  } usages[] = {
      {{}, ""},
      {{"a", "b"}, "kxscale: one binary file is measured at a time\n"},
      {{"--frobnicate", "p"}, "kxscale: unknown option --frobnicate\n"},
      {{"-q", "p"}, "kxscale: unknown option -q\n"},
      {{"p", "--sizes"}, "kxscale: option --sizes needs a value\n"},
      {{"p", "-j"}, "kxscale: option -j needs a value\n"},
  };
  for (const Usage& u : usages) {
    process_result r = kxscale(u.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, u.reason.size()), u.reason);
    EXPECT_EQ(r.err.substr(u.reason.size(), 30), "usage: kxscale [options] file\n");
  }
  process_result question = kxscale({"-?"});  // help, as in every program of the toolchain
  EXPECT_EQ(question.status, 0);
  EXPECT_EQ(question.out, help.out);
  process_result version = kxscale({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kxscale (kx) ", 0), 0u);
  std::string junk = scratch() + "/junk";
  std::ofstream(junk) << "not a program";
  process_result r = kxscale({junk});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxscale: " + junk + ": invalid input file\n");
}

// The table without its last column, the host seconds, which vary between runs.
std::string without_seconds(const std::string& text) {
  std::string out;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(line, end - line);
    size_t first = row.find_first_not_of(' ');
    if (first != std::string::npos && row[first] >= '0' && row[first] <= '9' && row.find(':') == std::string::npos)
      row = row.substr(0, row.find_last_of(' '));
    out += row + "\n";
    line = end + 1;
  }
  return out;
}

TEST(Kxscale, TheGuidesOutputsAndPlotAreWhatTheToolGives) {
  struct Case {
    const char* doc;
    const char* source;
    std::vector<std::string> args;
  } cases[] = {
      {"docs/guide.md", "examples/sum_tree.kx", {"--sizes", "16..4096"}},
      {"docs/scale.md", "examples/prefix_sums_doubling.kx", {"--plot", "scale-prefix-sums.svg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string doc = test::read_whole_file(std::string(KX_SOURCE_DIR) + "/" + c.doc);
    std::string binary = compiled(c.source);
    std::string command = "$ kxscale " + binary.substr(binary.rfind('/') + 1);
    for (const std::string& a : c.args) command += " " + a;
    size_t at = doc.find(command + "\n");
    ASSERT_NE(at, std::string::npos) << command;
    at += command.size() + 1;
    std::string shown = doc.substr(at, doc.find("```", at) - at);
    std::vector<std::string> args = {binary};
    for (const std::string& a : c.args) args.push_back(a == "scale-prefix-sums.svg" ? scratch() + "/" + a : a);
    process_result r = kxscale(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_seconds(r.out), without_seconds(shown));
  }
  // The plot in the docs is the one the tool draws now.
  EXPECT_EQ(test::read_whole_file(scratch() + "/scale-prefix-sums.svg"),
            test::read_whole_file(std::string(KX_SOURCE_DIR) + "/docs/scale-prefix-sums.svg"));
}

// The plot checked by a parser and drawn by a browser, where they are installed.
TEST(Kxscale, PlotIsWellFormedXml) {
  if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint (Debian libxml2-utils) is not installed";
  std::string svg = scratch() + "/x.svg";
  ASSERT_EQ(kxscale({compiled("examples/sum_tree.kx"), "--sizes", "16..256", "--plot", svg}).status, 0);
  process_result r = test::run_captured("/usr/bin/xmllint", {"xmllint", "--noout", svg}, "", "", scratch());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(Kxscale, PlotRendersInChromium) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0)
    GTEST_SKIP() << "Chromium is not installed (Debian package chromium): the plot is not rendered";
  std::string svg = scratch() + "/c.svg", blank = scratch() + "/blank.svg";
  ASSERT_EQ(kxscale({compiled("examples/sum_tree.kx"), "--sizes", "16..1024", "--plot", svg}).status, 0);
  std::ofstream(blank) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"500\">"
                          "<rect width=\"100%\" height=\"100%\" fill=\"white\"/></svg>\n";
  // A screenshot of each; the plot's must exist and hold far more than the blank page's.
  auto shoot = [&](const std::string& file, const std::string& png) {
    process_result r = test::run_captured(
        chromium,
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--window-size=800,500",
         "--screenshot=" + png, "file://" + file},
        "", "", scratch());
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_whole_file(png);
  };
  std::string plot = shoot(svg, scratch() + "/c.png"), empty = shoot(blank, scratch() + "/blank.png");
  ASSERT_GT(plot.size(), 8u);
  EXPECT_EQ(plot.substr(1, 3), "PNG");
  EXPECT_GT(plot.size(), 4 * empty.size()) << "the rendered plot looks blank";
}

}  // namespace
}  // namespace kx
