// kxgrade end to end: the example class and its three verdicts, bad task files, runaway
// submissions, the memory-mode order, output comparisons, and shards merged into one report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx {
namespace {

using json = nlohmann::json;
using test::process_result;

std::string scratch() {
  static std::string dir = [] {
    char templ[] = "/tmp/kxgrade_test_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  return dir;
}

void write(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd;
  for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at) ::mkdir(dir.substr(0, at).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(path, std::ios::binary) << text;
}

const std::string EXAMPLE = std::string(KX_SOURCE_DIR) + "/examples/grading";

process_result kxgrade(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"kxgrade"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_captured(KX_BINARY_DIR "/grade/kxgrade", argv, "", cwd, scratch());
}

json read_json(const std::string& path) {
  json j = json::parse(test::read_whole_file(path), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path;
  return j;
}

// The submission called name in a report.
json submission(const json& report, const std::string& name) {
  for (const json& s : report["submissions"])
    if (s["name"] == name) return s;
  ADD_FAILURE() << "no submission " << name;
  return json::object();
}

std::vector<std::string> verdicts(const json& tests) {
  std::vector<std::string> v;
  for (const json& t : tests) v.push_back(t["verdict"]);
  return v;
}

// The last `count` lines of a text.
std::string last_lines(const std::string& text, int count) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (count-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

TEST(Kxgrade, ExampleClassHasItsThreeVerdicts) {
  std::string report = scratch() + "/example.json";
  process_result r = kxgrade({"task.toml", "submissions", "--json", report, "-j", "2"}, EXAMPLE);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(last_lines(r.out, 5),
            "submission  compile  mode    tests  W        T       score\n"
            "conflict    passed   passed  1/3    failed   failed  3/7\n"
            "doubling    passed   passed  3/3    n log n  log n   6/7\n"
            "optimal     passed   passed  3/3    n        log n   7/7\n"
            "1 of 3 submissions passed\n");
  json j = read_json(report);
  EXPECT_EQ(j["task"], "prefix sums");
  EXPECT_EQ(j["passed"], 1);
  EXPECT_EQ(j["total"], 3);

  json optimal = submission(j, "optimal");
  EXPECT_EQ(optimal["passed"], true);
  EXPECT_EQ(optimal["mode"]["declared"], "EREW");
  EXPECT_EQ(verdicts(optimal["tests"]), std::vector<std::string>(3, "passed"));
  EXPECT_EQ(optimal["cost"]["work"]["measured"], "n");
  EXPECT_EQ(optimal["cost"]["time"]["measured"], "log n");

  json doubling = submission(j, "doubling");
  EXPECT_EQ(doubling["passed"], false);
  EXPECT_EQ(doubling["mode"]["verdict"], "passed");
  EXPECT_EQ(verdicts(doubling["tests"]), std::vector<std::string>(3, "passed"));
  EXPECT_EQ(doubling["cost"]["work"]["verdict"], "failed");
  EXPECT_EQ(doubling["cost"]["work"]["measured"], "n log n");
  EXPECT_EQ(doubling["cost"]["time"]["verdict"], "passed");

  json conflict = submission(j, "conflict");
  EXPECT_EQ(conflict["passed"], false);
  EXPECT_EQ(conflict["mode"]["verdict"], "passed");  // it declares EREW and breaks it when run
  EXPECT_EQ(verdicts(conflict["tests"]), (std::vector<std::string>{"run-time error", "passed", "run-time error"}));
  EXPECT_EQ(conflict["tests"][0]["message"].get<std::string>().rfind("read memory access violation", 0), 0u);
  EXPECT_EQ(conflict["cost"]["verdict"], "failed");

  // The classes, derived from the measured tables alone: doubling n multiplies W by 2 for
  // W = O(n) and by 2·(log 2n)/(log n) for W = O(n log n); T grows by a constant per doubling.
  auto ratio = [](const json& table, const char* figure) {
    size_t last = table.size() - 1;
    return table[last][figure].get<double>() / table[last - 1][figure].get<double>();
  };
  const json& ot = optimal["cost"]["table"];
  const json& dt = doubling["cost"]["table"];
  ASSERT_EQ(ot.back()["n"], 16384);
  EXPECT_NEAR(ratio(ot, "W"), 2.0, 0.01);
  EXPECT_NEAR(ratio(dt, "W"), 2.0 * 14 / 13, 0.01);
  double step = ot[ot.size() - 1]["T"].get<double>() - ot[ot.size() - 2]["T"].get<double>();
  EXPECT_EQ(ot[ot.size() - 2]["T"].get<double>() - ot[ot.size() - 3]["T"].get<double>(), step);
}

TEST(Kxgrade, BadTaskFilesNameTheirLine) {
  std::string sub = scratch() + "/bad/s.kx";
  write(sub, "input int A[_];\noutput int P[A.size];\n");
  const std::string head = "source = \"p.kx\"\nmode = \"EREW\"\n";
  const std::string test = "[[test]]\ninput = \"[1]\"\noutput = \"[1]\"\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {head + "[[test]]\ninput = \"[1]\"\noutputs = \"[1]\"\n", ":5: unknown key 'outputs' in a test"},
      {"source = \"p.kx\"\nmode = \"ERCW\"\n" + test, ":2: unknown mode 'ERCW' (EREW, CREW or cCRCW)"},
      {"source = \"p.kx\"\n" + test, ": no 'mode' in [task]"},  // a missing key has no line
      {"mode = \"EREW\"\n" + test, ": no 'source' in [task] (the file a submission holds)"},
      {head + "[limits]\nwork = \"lots\"\n" + test, ":4: 'work' must be an integer >= 0"},
      {head + test + "[cost]\nwork = \"n\"\nsizes = [1, 2, 3]\nruns = 0\n", ":9: 'runs' must be from 1 to 100"},
      {head + "mode = \n", ":3: Error while parsing key-value pair: expected value, saw '\\n'"},
      {head + test + "[cost]\nwork = \"O(n!)\"\nsizes = [1, 2, 3]\n", ":7: unknown growth class 'O(n!)'"},
      {head + test + "[cost]\nwork = \"n\"\nsizes = [8, 4, 16]\n", ":8: 'sizes' must ascend from 1"},
      {head + test + "[cost]\nwork = \"n\"\nsizes = [8, 16]\n", ":8: 'sizes' needs at least 3 sizes to fit a class"},
      {head + "[limits]\nsteps = -5\n" + test, ":4: 'steps' must be an integer >= 0"},
      {head + "[[test]]\ninput_file = \"missing.in\"\noutput = \"[1]\"\n", ":4: cannot read file " + scratch() + "/bad/missing.in"},
      {head + "[[test]]\ninput = \"[1]\"\n", ":3: test '1' has no expected output, checker or task reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(scratch() + "/bad/task.toml", c.text);
    process_result r = kxgrade({"task.toml", "s.kx"}, scratch() + "/bad");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kxgrade: task.toml" + c.message + "\n");
  }
}

const char* COPY = "#mode EREW\ninput int A[_];\noutput int P[A.size];\npardo (i : A.size)\n  P[i] = A[i];\n";
const char* FOREVER = "#mode EREW\ninput int A[_];\noutput int P[A.size];\nint k = 0;\nwhile (k >= 0)\n  k = k + 1 - 1;\n";

// An array of 200 MB: more than a 64 MB address-space limit allows.
const char* HUGE_ARRAY = "#mode EREW\ninput int A[_];\noutput int P[A.size];\nint X[50000000];\npardo (i : A.size)\n  P[i] = A[i];\n";

TEST(Kxgrade, RunawaySubmissionReachesItsLimitAndOthersPass) {
  const std::string tests = "[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n[[test]]\ninput = \"[3]\"\noutput = \"[3]\"\n";
  struct Case {
    const char* limits;
    const char* program;
    const char* message;
  } cases[] = {
      {"steps = 100000", FOREVER, "step limit of 100000 reached"},
      {"seconds = 1\nsteps = \"none\"", FOREVER, "host time limit of 1.0 seconds reached"},  // ended by the CPU-time limit
      {"memory = \"64M\"", HUGE_ARRAY, "memory limit of 67108864 bytes reached"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
#if defined(__SANITIZE_ADDRESS__)
    // The memory limit is an address-space limit, which leaves no room for the sanitizer's
    // shadow memory: kxgrade does not set it in such a build.
    if (c.program == HUGE_ARRAY) continue;
#endif
    std::string dir = scratch() + "/runaway" + std::to_string(index++);
    write(dir + "/class/a_good.kx", COPY);
    write(dir + "/class/b_runaway.kx", c.program);
    write(dir + "/class/c_good.kx", COPY);
    write(dir + "/class/d_sneaky.kx", std::string("#include \"") + dir + "/secret.kx\"\n" + COPY);
    write(dir + "/secret.kx", "");
    write(dir + "/task.toml", std::string("source = \"p.kx\"\nmode = \"EREW\"\n[limits]\n") + c.limits + "\n" + tests);
    std::string report = dir + "/report.json";
    process_result r = kxgrade({"task.toml", "class", "-j", "2", "--json", report}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    json j = read_json(report);
    for (const char* good : {"a_good", "c_good"}) {
      EXPECT_EQ(submission(j, good)["passed"], true) << good;
      EXPECT_EQ(submission(j, good)["score"], (json{{"passed", 4}, {"total", 4}}));
    }
    json runaway = submission(j, "b_runaway");
    EXPECT_EQ(runaway["compile"]["verdict"], "passed");
    EXPECT_EQ(runaway["tests"][0]["verdict"], "limit reached");
    EXPECT_EQ(runaway["tests"][0]["message"].get<std::string>().rfind(c.message, 0), 0u) << runaway["tests"][0];
    json sneaky = submission(j, "d_sneaky");
    EXPECT_EQ(sneaky["compile"]["verdict"], "failed");
    EXPECT_EQ(sneaky["compile"]["messages"][0],
              "kxgrade: " + dir + "/secret.kx is outside the folders this submission may include from");
    EXPECT_EQ(verdicts(sneaky["tests"]), (std::vector<std::string>{"not run", "not run"}));
  }
}

TEST(Kxgrade, DeclaredModeMustBeTheRequiredOrStricter) {
  std::string dir = scratch() + "/modes";
  const char* modes[] = {"EREW", "CREW", "cCRCW"};
  for (const char* m : modes)
    write(dir + "/class/" + m + ".kx", std::string("#mode ") + m + "\n" + (COPY + std::string(COPY).find('\n') + 1));
  for (int required = 0; required < 3; ++required) {
    SCOPED_TRACE(modes[required]);
    write(dir + "/task.toml", std::string("source = \"p.kx\"\nmode = \"") + modes[required] +
                                  "\"\n[[test]]\ninput = \"[4 5]\"\noutput = \"[4 5]\"\n");
    std::string report = dir + "/report.json";
    process_result r = kxgrade({"task.toml", "class", "--json", report}, dir);
    EXPECT_EQ(r.status, required == 2 ? 0 : 1) << r.err;  // every mode keeps cCRCW
    json j = read_json(report);
    for (int declared = 0; declared < 3; ++declared) {
      json s = submission(j, modes[declared]);
      EXPECT_EQ(s["mode"]["declared"], modes[declared]);
      EXPECT_EQ(s["mode"]["verdict"], declared <= required ? "passed" : "failed") << modes[declared];
      EXPECT_EQ(s["tests"][0]["verdict"], "passed");  // a weaker mode fails only its own check
    }
  }
}

TEST(Kxgrade, OutputsCompareExactlyWithinToleranceOrByChecker) {
  std::string dir = scratch() + "/outputs";
  write(dir + "/copy.kx", COPY);
  write(dir + "/accept.sh", "#!/bin/sh\ngrep -q '2]' \"$2\"\n");
  write(dir + "/reject.sh", "#!/bin/sh\necho \"input $(cat \"$1\") gave $(cat \"$2\")\"\nexit 3\n");
  ::chmod((dir + "/accept.sh").c_str(), 0755);
  ::chmod((dir + "/reject.sh").c_str(), 0755);
  write(dir + "/task.toml",
        "source = \"p.kx\"\nmode = \"EREW\"\n"
        "[[test]]\nname = \"same\"\ninput = \"[1 2]\"\noutput = \"[1 2]  \\n\\n\"\n"
        "[[test]]\nname = \"differs\"\ninput = \"[1 2]\"\noutput = \"[1 3]\"\n"
        "[[test]]\nname = \"longer\"\ninput = \"[1 2]\"\noutput = \"[1 2]\\n[0]\"\n"
        "[[test]]\nname = \"close\"\ninput = \"[1 2]\"\noutput = \"[1.0000001, 2]\"\ntolerance = 1e-6\n"
        "[[test]]\nname = \"far\"\ninput = \"[1 2]\"\noutput = \"[1.1 2]\"\ntolerance = 1e-6\n"
        "[[test]]\nname = \"accepted\"\ninput = \"[1 2]\"\nchecker = \"accept.sh\"\n"
        "[[test]]\nname = \"rejected\"\ninput = \"[1 2]\"\nchecker = \"reject.sh\"\n");
  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "copy.kx", "--json", report}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  json tests = submission(read_json(report), "copy")["tests"];
  struct Case {
    const char* verdict;
    const char* message;
  } expected[] = {
      {"passed", nullptr},
      {"wrong output", "line 1: expected \"[1 3]\", got \"[1 2]\""},
      {"wrong output", "line 2: expected \"[0]\", the output ended"},
      {"passed", nullptr},
      {"wrong output", "line 1: expected 1.1, got 1 (tolerance 1e-06)"},
      {"passed", nullptr},
      {"wrong output", "input [1 2] gave [1 2]"},
  };
  ASSERT_EQ(tests.size(), std::size(expected));
  for (size_t i = 0; i < tests.size(); ++i) {
    SCOPED_TRACE(tests[i]["name"].get<std::string>());
    EXPECT_EQ(tests[i]["verdict"], expected[i].verdict);
    if (expected[i].message) EXPECT_EQ(tests[i]["message"], expected[i].message);
    else EXPECT_FALSE(tests[i].contains("message"));
  }
}

TEST(Kxgrade, ShardsMergeToTheWholeReport) {
  std::string whole = scratch() + "/whole.json";
  process_result one = kxgrade({"task.toml", "submissions", "--json", whole, "-j", "2"}, EXAMPLE);
  ASSERT_EQ(one.status, 1) << one.err;
  for (int shards : {2, 4}) {  // with 4 shards of 3 submissions one shard is empty
    SCOPED_TRACE(shards);
    std::vector<std::string> merge_args = {"--merge", "--json", scratch() + "/merged.json"};
    for (int k = 1; k <= shards; ++k) {
      std::string part = scratch() + "/part" + std::to_string(k) + ".json";
      process_result r = kxgrade({"task.toml", "submissions", "--shard", std::to_string(k) + "/" + std::to_string(shards),
                                  "--json", part, "-j", "1"},
                                 EXAMPLE);
      EXPECT_LE(r.status, 1) << r.err;
      merge_args.push_back(part);
    }
    process_result merged = kxgrade(merge_args, EXAMPLE);
    EXPECT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(merged.out, one.out);
    EXPECT_EQ(test::read_whole_file(scratch() + "/merged.json"), test::read_whole_file(whole));
  }
  process_result twice = kxgrade({"--merge", whole, whole}, EXAMPLE);
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "kxgrade: submission conflict is in more than one report\n");
}

}  // namespace
}  // namespace kx
