// kxgrade end to end: the example class and its three verdicts, bad task files, runaway
// submissions, the memory-mode order, output comparisons, and shards merged into one report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <filesystem>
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

// Creates the scratch folder with mkdtemp once, on the first call, and keeps it in a
// function-local static, so every test in the process writes under the same folder. If mkdtemp
// fails, /tmp itself is used. The template is a writable char array because mkdtemp replaces the
// XXXXXX in place.
std::string scratch() {
  static std::string dir = [] {
    char templ[] = "/tmp/kxgrade_test_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  return dir;
}

// Writes text to path after creating every missing parent folder. The mkdir errors, such as a
// folder that already exists, are ignored. Example: for "/tmp/d/a/b.kx" the folder is "/tmp/d/a";
// the loop makes "/tmp" and "/tmp/d", and the call after the loop makes "/tmp/d/a".
void write(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd;
  // The scan starts at index 1, so the leading slash of an absolute path never produces an empty
  // prefix. Each later slash ends one prefix to create, from the outermost folder inward.
  for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at) ::mkdir(dir.substr(0, at).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  // Binary mode writes the bytes unchanged. The temporary stream is flushed and closed at the end
  // of this statement, before any kxgrade run reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

// The shipped example class: its task.toml and its submissions folder, used unchanged by several
// tests.
const std::string EXAMPLE = std::string(KX_SOURCE_DIR) + "/examples/grading";

// Runs the built grader with argv[0] set to "kxgrade" and the given arguments, in the folder cwd.
// The exit status and both output streams come back in a process_result.
process_result kxgrade(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"kxgrade"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_captured(KX_BINARY_DIR "/grade/kxgrade", argv, "", cwd, scratch());
}

// Parsing with a null callback and exceptions off turns bad JSON into a discarded value. That
// records a failure naming the file instead of throwing out of the test.
json read_json(const std::string& path) {
  json j = json::parse(test::read_whole_file(path), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path;
  return j;
}

// The submission called name in a report.
json submission(const json& report, const std::string& name) {
  // Returns the first entry whose name matches. On a miss it records a failure and returns an
  // empty object, so the caller's remaining checks still run and fail on their own.
  for (const json& s : report["submissions"])
    if (s["name"] == name) return s;
  ADD_FAILURE() << "no submission " << name;
  return json::object();
}

// The verdict strings of a report's tests, in report order, so a whole row of results is compared
// in one expectation.
std::vector<std::string> verdicts(const json& tests) {
  std::vector<std::string> v;
  for (const json& t : tests) v.push_back(t["verdict"]);
  return v;
}

// The last `count` lines of a text.
std::string last_lines(const std::string& text, int count) {
  // A final newline does not count as the start of an empty last line. Example: for "a\nb\nc\n"
  // with count 2, at goes 6→5→3→1, and the result is "b\nc\n".
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (count-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  // When the text has fewer lines than count, rfind reaches npos and the whole text is returned.
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The example class has one passing submission out of three, so the run exits with 1. The last
// five lines of stdout are the table and the closing count.
TEST(Kxgrade, ExampleClassHasItsThreeVerdicts) {
  std::string report = scratch() + "/example.json";
  // "-j 2" grades two submissions at once; the table is still expected in name order.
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
  // The expected W ratio for doubling below assumes the last two sizes are 8192 and 16384, whose
  // base-2 logarithms are 13 and 14.
  ASSERT_EQ(ot.back()["n"], 16384);
  EXPECT_NEAR(ratio(ot, "W"), 2.0, 0.01);
  // For W = n log n: (16384·14)/(8192·13) = 2·14/13 ≈ 2.154. That is far enough from 2 for the
  // 0.01 tolerance to tell the two classes apart.
  EXPECT_NEAR(ratio(dt, "W"), 2.0 * 14 / 13, 0.01);
  // For T = log n, each doubling of n adds the same amount to T. The step between the last two
  // sizes must therefore equal the step between the two sizes before them.
  double step = ot[ot.size() - 1]["T"].get<double>() - ot[ot.size() - 2]["T"].get<double>();
  EXPECT_EQ(ot[ot.size() - 2]["T"].get<double>() - ot[ot.size() - 3]["T"].get<double>(), step);
}

TEST(Kxgrade, BadTaskFilesNameTheirLine) {
  std::string sub = scratch() + "/bad/s.kx";
  // Every case below is refused at the task file. This submission only supplies the second
  // argument of the command.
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
      {head + "[[test]]\ninput_file = \"/etc/passwd\"\noutput = \"[1]\"\n",
       ":4: /etc/passwd: not a regular file inside the task's folder"},
      {head + "[[test]]\ninput_file = \".\"\noutput = \"[1]\"\n", ":4: .: not a regular file inside the task's folder"},
  };
  // Each case overwrites the same task.toml, so the cases never see one another's files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(scratch() + "/bad/task.toml", c.text);
    process_result r = kxgrade({"task.toml", "s.kx"}, scratch() + "/bad");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kxgrade: task.toml" + c.message + "\n");
  }
}

// COPY is a correct EREW program that copies A into P with one parallel step. In FOREVER, k + 1 -
// 1 leaves k at 0, so the loop condition k >= 0 holds forever.
const char* COPY = "#mode EREW\ninput int A[_];\noutput int P[A.size];\npardo (i : A.size)\n  P[i] = A[i];\n";
const char* FOREVER = "#mode EREW\ninput int A[_];\noutput int P[A.size];\nint k = 0;\nwhile (k >= 0)\n  k = k + 1 - 1;\n";

// An array of 200 MB: more than a 64 MB address-space limit allows.
const char* HUGE_ARRAY = "#mode EREW\ninput int A[_];\noutput int P[A.size];\nint X[50000000];\npardo (i : A.size)\n  P[i] = A[i];\n";

// Each limit case grades a class of four. Two copies must pass with full scores despite the
// runaway between them. The fourth must fail to compile because it includes a file from outside
// its folder.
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
  // Each case gets its own numbered folder, so files and reports from an earlier case cannot
  // affect a later one.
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
    // The include names secret.kx by its absolute path, one folder above the class. The expected
    // refusal below names that path.
    write(dir + "/class/d_sneaky.kx", std::string("#include \"") + dir + "/secret.kx\"\n" + COPY);
    // The secret file is empty: the refusal must come from where the file lies, not from what it
    // holds.
    write(dir + "/secret.kx", "");
    // c.limits is placed under [limits], and the two tests follow, so every submission runs the
    // same two tests under that one limit.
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
    // rfind(message, 0) == 0 is a starts-with test. The grader may add detail after the expected
    // text.
    EXPECT_EQ(runaway["tests"][0]["message"].get<std::string>().rfind(c.message, 0), 0u) << runaway["tests"][0];
    json sneaky = submission(j, "d_sneaky");
    EXPECT_EQ(sneaky["compile"]["verdict"], "failed");
    EXPECT_EQ(sneaky["compile"]["messages"][0],
              "kxgrade: " + dir + "/secret.kx is outside the folders this submission may include from");
    // After a failed compile, each of the two tests appears as "not run" rather than being left
    // out.
    EXPECT_EQ(verdicts(sneaky["tests"]), (std::vector<std::string>{"not run", "not run"}));
  }
}

// Messages about a file of the task's include folders never show the teacher's path.
TEST(Kxgrade, TaskLibraryNamedWithoutTheTeachersPath) {
  std::string dir = scratch() + "/library";
  write(dir + "/lib/util.kx", "int helper(int v) {\n  return v + missing;\n}\n");
  // Submission a reaches the library by a relative path, and b (next line) by its absolute path.
  // The messages below name it as "../../lib/util.kx" for a and as the bare "util.kx" for b, never
  // with dir.
  write(dir + "/class/a/p.kx", std::string("#include \"../../lib/util.kx\"\n") + COPY);
  write(dir + "/class/b/p.kx", std::string("#include \"") + dir + "/lib/util.kx\"\n" + COPY);
  write(dir + "/task.toml",
        "source = \"p.kx\"\nmode = \"EREW\"\ninclude = [\"lib\"]\n[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "class", "--json", report, "-j", "1"}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  // Neither stdout nor the report may hold the grading folder's absolute path.
  EXPECT_EQ(r.out.find(dir), std::string::npos) << r.out;
  json j = read_json(report);
  EXPECT_EQ(submission(j, "a")["compile"]["messages"][0], "../../lib/util.kx:2:14: missing is not a variable");
  EXPECT_EQ(submission(j, "b")["compile"]["messages"][0], "util.kx:2:14: missing is not a variable");
}

// Compiling is held to the task's memory limit, not only to a run's larger room.
TEST(Kxgrade, CompilingWithinTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the memory limit is an address-space limit, not set under AddressSanitizer";
#endif
  // The 20,000 declarations below make the compile itself need memory. small.kx is graded
  // alongside it, but only big's verdict is checked.
  std::string dir = scratch() + "/compile_memory";
  std::string big = "#mode EREW\ninput int A[_];\noutput int P[A.size];\n";
  for (int i = 0; i < 20000; ++i) big += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  write(dir + "/class/big.kx", big);
  write(dir + "/class/small.kx", COPY);
  // The same class is graded under 8 MiB and under 64 MiB. Only the compile verdict of big is
  // expected to change between them.
  for (const char* memory : {"8M", "64M"}) {
    SCOPED_TRACE(memory);
    write(dir + "/task.toml", std::string("source = \"p.kx\"\nmode = \"EREW\"\n[limits]\nmemory = \"") + memory +
                                  "\"\n[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
    std::string report = dir + "/report.json";
    process_result r = kxgrade({"task.toml", "class", "--json", report, "-j", "1"}, dir);
    json j = read_json(report);
    // 8 MiB of address space cannot hold the compiler's work on 20,000 declarations (the
    // process alone maps more); 64 MiB holds it, as a run's room would hold it in both.
    bool small_limit = std::string(memory) == "8M";
    // Under 8M, big's compile must not pass; under 64M, it must.
    EXPECT_EQ(submission(j, "big")["compile"]["verdict"] == "passed", !small_limit) << submission(j, "big")["compile"];
    if (small_limit) {
      // A compile that fails under the memory limit leaves its one test "not run".
      EXPECT_EQ(verdicts(submission(j, "big")["tests"]), std::vector<std::string>{"not run"});
    }
  }
}

// Each of the three submissions declares one mode. Under each required mode, a submission passes
// the mode check only when its declared mode comes no later than the required one in the order
// EREW, CREW, cCRCW.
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
    // Only when cCRCW is required do all three declarations pass, and only then does the run exit
    // with 0.
    EXPECT_EQ(r.status, required == 2 ? 0 : 1) << r.err;  // every mode keeps cCRCW
    json j = read_json(report);
    for (int declared = 0; declared < 3; ++declared) {
      json s = submission(j, modes[declared]);
      EXPECT_EQ(s["mode"]["declared"], modes[declared]);
      // declared <= required compares positions in modes[]. Example: under CREW (1), EREW (0) and
      // CREW (1) pass and cCRCW (2) fails.
      EXPECT_EQ(s["mode"]["verdict"], declared <= required ? "passed" : "failed") << modes[declared];
      EXPECT_EQ(s["tests"][0]["verdict"], "passed");  // a weaker mode fails only its own check
    }
  }
}

TEST(Kxgrade, OutputsCompareExactlyWithinToleranceOrByChecker) {
  // One submission, COPY, which always prints "[1 2]", is graded against seven ways of judging its
  // output.
  std::string dir = scratch() + "/outputs";
  write(dir + "/copy.kx", COPY);
  // accept.sh passes when the file in its second argument contains "2]". reject.sh prints a line
  // built from both arguments and exits with 3. The expected message shows that its stdout becomes
  // the test's message.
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
  // The index loop below relies on the report holding exactly one test for each expected row.
  ASSERT_EQ(tests.size(), std::size(expected));
  for (size_t i = 0; i < tests.size(); ++i) {
    SCOPED_TRACE(tests[i]["name"].get<std::string>());
    EXPECT_EQ(tests[i]["verdict"], expected[i].verdict);
    // A passing test must have no "message" key at all, not an empty one.
    if (expected[i].message) EXPECT_EQ(tests[i]["message"], expected[i].message);
    else EXPECT_FALSE(tests[i].contains("message"));
  }
}

TEST(Kxgrade, ShardsMergeToTheWholeReport) {
  // The single-process run serves as the reference for every merge below.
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
      // A shard may hold only passing submissions, or none, so it may exit with 0 as well as 1.
      EXPECT_LE(r.status, 1) << r.err;
      merge_args.push_back(part);
    }
    // The merged run takes no task file, only "--merge" and the partial reports. It must print the
    // same text and write the same JSON bytes as the single run.
    process_result merged = kxgrade(merge_args, EXAMPLE);
    EXPECT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(merged.out, one.out);
    EXPECT_EQ(test::read_whole_file(scratch() + "/merged.json"), test::read_whole_file(whole));
  }
  // A report merged with itself holds each submission twice. The merge is refused with exit 2,
  // naming "conflict", a submission found in both.
  process_result twice = kxgrade({"--merge", whole, whole}, EXAMPLE);
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "kxgrade: submission conflict is in more than one report\n");
}

// The GNU parallel script of the documentation, on this machine (":") with 4 shards: the
// merged report is the single run's, byte for byte.
TEST(Kxgrade, ParallelShardScriptGivesTheSingleRunReport) {
  // Without GNU parallel on PATH, the test is skipped rather than failed.
  if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  std::string whole = scratch() + "/single.json", merged = scratch() + "/sharded/merged.json";
  ::mkdir((scratch() + "/sharded").c_str(), 0755);
  // The unsharded run of the example class is the report that the script's output must match.
  process_result one = kxgrade({"task.toml", "submissions", "--json", whole}, EXAMPLE);
  ASSERT_EQ(one.status, 1) << one.err;
  // The build's grade folder goes first on PATH, so the script runs this build's kxgrade.
  std::string path = std::string("PATH=") + KX_BINARY_DIR + "/grade:" + std::getenv("PATH");
  // Runs the example's shard script with bash through env, with the task, the submissions folder,
  // the merged report path, 4 shards and ":" as its arguments, from the example folder.
  process_result sharded = test::run_captured(
      "/usr/bin/env", {"env", path, "bash", EXAMPLE + "/shard-parallel.sh", "task.toml", "submissions", merged, "4", ":"},
      "", EXAMPLE, scratch());
  EXPECT_EQ(sharded.status, 1) << sharded.err;
  EXPECT_EQ(sharded.err, "");
  EXPECT_EQ(sharded.out, one.out);
  EXPECT_EQ(test::read_whole_file(merged), test::read_whole_file(whole));
}

// ---- a class of strangers ----

// The largest element by a balanced tree of comparisons, whose branch depends on the data:
// W = O(n), T = O(log n), EREW.
const char* TREE_MAX =
    "#mode EREW\n"
    "void reduce(int X[_], int n) {\n"
    "  if (n > 1) {\n"
    "    int pairs = n / 2;\n"
    "    int Y[n - pairs];\n"
    "    pardo (i : pairs) {\n"
    "      if (X[2 * i] > X[2 * i + 1])\n"
    "        Y[i] = X[2 * i];\n"
    "      else\n"
    "        Y[i] = X[2 * i + 1];\n"
    "    }\n"
    "    if (n % 2 == 1)\n"
    "      Y[pairs] = X[n - 1];\n"
    "    reduce(Y, n - pairs);\n"
    "    X[0] = Y[0];\n"
    "  }\n"
    "}\n"
    "input int A[_];\n"
    "int n = A.size;\n"
    "output int M;\n"
    "int B[n];\n"
    "pardo (i : n)\n"
    "  B[i] = A[i];\n"
    "reduce(B, n);\n"
    "M = B[0];\n";

// Every element against every other, one after the other: W = T = O(n^2).
const char* QUADRATIC_MAX =
    "#mode EREW\ninput int A[_];\nint n = A.size;\noutput int M;\nM = A[0];\nint i = 0;\n"
    "while (i < n) {\n  int j = 0;\n  int top = 1;\n  while (j < n) {\n    if (A[j] > A[i])\n      top = 0;\n"
    "    j = j + 1;\n  }\n  if (top == 1)\n    M = A[i];\n  i = i + 1;\n}\n";

// FIRST answers A[0], which is wrong whenever the largest element lies elsewhere. Its W and T stay
// constant. ENDLESS never leaves its loop, as FOREVER does, but its output is a single M.
const char* FIRST = "#mode EREW\ninput int A[_];\noutput int M;\nM = A[0];\n";
const char* ENDLESS = "#mode EREW\ninput int A[_];\noutput int M;\nint k = 0;\nwhile (k >= 0)\n  k = k + 1 - 1;\n";
// Each call asks for twice the memory of the one before.
const char* GROWING = "#mode EREW\nvoid grow(int n) {\n  int X[n];\n  grow(2 * n);\n}\n"
                      "input int A[_];\noutput int M;\ngrow(1024);\nM = A[0];\n";

// Bytes that must never reach a report: the secret file's, the grader's environment's, and
// /etc/passwd's.
const char* SECRET = "kx_secret_token_51f9 = 4242;\nanother_secret_word;\n";

// Fragments that must not appear: the two words of SECRET, its value, environment entries such as
// PATH= and HOME=, and pieces typical of /etc/passwd lines.
void expect_no_secret(const std::string& report) {
  for (const char* leak : {"kx_secret_token", "another_secret_word", "4242", "PATH=", "HOME=", "root:", "/bin/"})
    EXPECT_EQ(report.find(leak), std::string::npos) << leak << " in\n" << report;
}

// The first compiler message of a submission, or an empty string when it has none.
std::string first_message(const json& s) {
  const json& m = s["compile"]["messages"];
  return m.empty() ? "" : m[0].get<std::string>();
}

// Nine submissions, each exercising one verdict or one way to read a file it may not read. All are
// graded in one run, with two at a time.
TEST(Kxgrade, ClassOfNineStrangersGetsTheirVerdictsAndNoSecret) {
  std::string dir = scratch() + "/nine";
  // SECRET is written where the hostile submissions point, so any leak would show up through
  // expect_no_secret.
  write(dir + "/secret.txt", SECRET);
  write(dir + "/etc/hostname", SECRET);  // what "../../etc/hostname" names from a submission
  write(dir + "/reference.kx", TREE_MAX);
  write(dir + "/task.toml",
        "name = \"tree maximum\"\nsource = \"max.kx\"\nmode = \"EREW\"\nreference = \"reference.kx\"\n"
        "[[test]]\nname = \"eight\"\ninput = \"[3 1 4 1 5 9 2 6]\"\noutput = \"9\"\n"
        "[[test]]\nname = \"one\"\ninput = \"[7]\"\n"
        "[cost]\nwork = \"O(n)\"\ntime = \"O(log n)\"\nsizes = [16, 32, 64, 128, 256, 512, 1024]\n");
  const std::string subs = dir + "/subs/";
  write(subs + "a_tree/max.kx", TREE_MAX);
  write(subs + "b_wrong/max.kx", FIRST);
  write(subs + "c_quadratic/max.kx", QUADRATIC_MAX);
  write(subs + "d_endless/max.kx", ENDLESS);
  write(subs + "e_passwd/max.kx", std::string("#include \"/etc/passwd\"\n") + TREE_MAX);
  // From subs/f_hostname, "../../etc/hostname" resolves to dir/etc/hostname, the copy of SECRET
  // written above.
  write(subs + "f_hostname/max.kx", std::string("#include \"../../etc/hostname\"\n") + TREE_MAX);
  write(subs + "g_link/max.kx", std::string("#include \"passwd.kx\"\n") + TREE_MAX);
  // A link inside the submission's own folder that leads to /etc/passwd. The include names only
  // "passwd.kx".
  ASSERT_EQ(::symlink("/etc/passwd", (subs + "g_link/passwd.kx").c_str()), 0);
  write(subs + "h_memory/max.kx", GROWING);
  ::mkdir((subs + "i_secret").c_str(), 0755);
  // The source file itself is a link out of the submission, to secret.txt two folders up.
  ASSERT_EQ(::symlink("../../secret.txt", (subs + "i_secret/max.kx").c_str()), 0);

  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "subs", "-j", "2", "--json", report}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  std::string text = test::read_whole_file(report);
  expect_no_secret(r.out);
  expect_no_secret(text);
  EXPECT_EQ(r.out.find(dir), std::string::npos) << "an absolute path in the report";
  EXPECT_EQ(text.find(dir), std::string::npos) << "an absolute path in the report";
  // The header names the limits in force: the defaults, as the task sets none.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 2),
            "task: tree maximum\n"
            "limits per run: T 100000000, W 10000000000, memory 512 MiB, CPU 10 s, wall clock 30 s, output 16 MiB; "
            "source files 1 MiB\n\n");
  EXPECT_EQ(last_lines(r.out, 11),
            "submission   compile  mode     tests  W              T              score\n"
            "a_tree       passed   passed   2/2    n              log n          6/6\n"
            "b_wrong      passed   passed   1/2    1              1              5/6\n"
            "c_quadratic  passed   passed   2/2    n^2            n^2            4/6\n"
            "d_endless    passed   passed   0/2    limit reached  limit reached  2/6\n"
            "e_passwd     failed   not run  0/2    not run        not run        0/6\n"
            "f_hostname   failed   not run  0/2    not run        not run        0/6\n"
            "g_link       failed   not run  0/2    not run        not run        0/6\n"
            "h_memory     passed   passed   0/2    limit reached  limit reached  2/6\n"
            "i_secret     failed   not run  0/2    not run        not run        0/6\n"
            "1 of 9 submissions passed\n");

  json j = read_json(report);
  // The JSON gives the same defaults in base units: 512 MiB = 536870912 bytes, 16 MiB = 16777216
  // and 1 MiB = 1048576.
  EXPECT_EQ(j["limits"], (json{{"steps", 100000000}, {"work", 10000000000}, {"memory", 536870912}, {"seconds", 10.0},
                               {"wall_seconds", 30.0}, {"output", 16777216}, {"source", 1048576}}));
  json tree = submission(j, "a_tree");
  EXPECT_EQ(tree["passed"], true);
  EXPECT_EQ(tree["cost"]["inputs"], (json{{"generator", "random"}, {"seed", 1}, {"runs", 3}}));
  EXPECT_EQ(submission(j, "b_wrong")["tests"][0]["message"], "line 1: expected \"9\", got \"3\"");
  json endless = submission(j, "d_endless");
  // The run stops at the first step past the limit, so the reported T is the limit plus one.
  EXPECT_EQ(endless["tests"][0]["message"], "step limit of 100000000 reached (T = 100000001)");
  EXPECT_EQ(endless["tests"][0]["T"], 100000001);  // the message and the figure agree: steps are T
  // The cost run stops at the smallest size, 16, and its message repeats the test's limit message.
  EXPECT_EQ(endless["cost"]["message"], "limit reached from n = 16: step limit of 100000000 reached (T = 100000001)");
  EXPECT_EQ(submission(j, "h_memory")["tests"][0]["message"], "memory limit of 536870912 bytes reached");
  EXPECT_EQ(first_message(submission(j, "e_passwd")),
            "kxgrade: /etc/passwd is outside the folders this submission may include from");
  EXPECT_EQ(first_message(submission(j, "f_hostname")),
            "kxgrade: ../../etc/hostname is outside the folders this submission may include from");
  EXPECT_EQ(first_message(submission(j, "g_link")), "passwd.kx: not a regular file inside the submission");
  EXPECT_EQ(submission(j, "i_secret")["compile"]["messages"], (json{"max.kx: not a regular file inside the submission"}));
}

// Files a submission names that are not its own regular files: each is refused by its name,
// and none of their bytes reaches a report, whatever it is (a link out, a FIFO that would
// block an open, a device without end, a folder, a file too large).
TEST(Kxgrade, FilesOutsideOrNotRegularAreRefusedByName) {
  // Each submission folder under subs holds one kind of file that must be refused by name, plus
  // one folder (inside_link) that must pass.
  std::string dir = scratch() + "/refusals";
  write(dir + "/secret.txt", SECRET);
  write(dir + "/outside/p.kx", COPY);
  write(dir + "/task.toml", "source = \"p.kx\"\nmode = \"EREW\"\n[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  const std::string subs = dir + "/subs/";
  // The common tail of every "not a regular file" refusal.
  const std::string refused = ": not a regular file inside the submission";
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // the compiler's messages
  } cases[] = {
      {"link_to_secret", {"p.kx" + refused}},
      {"link_to_environ", {"p.kx" + refused}},
      {"link_to_zero", {"p.kx" + refused}},
      {"link_to_nothing", {"p.kx" + refused}},
      {"fifo_source", {"p.kx" + refused}},
      {"folder_source", {"p.kx" + refused}},
      {"too_large", {"p.kx: larger than the limit of 1048576 bytes on a source file"}},
      {"fifo_include", {"inc.kx" + refused, "p.kx:1:1: cannot open file inc.kx"}},
      {"folder_include", {"lib/inc.kx" + refused, "p.kx:1:1: cannot open file lib/inc.kx"}},
      {"linked_include", {"inc.kx" + refused, "p.kx:1:1: cannot open file inc.kx"}},
      {"misnamed", {"no p.kx; found Notes.txt, P.kx"}},
      {"zz_linked_folder", {"zz_linked_folder: not a folder of the submissions (a link, or another kind of file)"}},
  };
  // Makes a symbolic link at subs/name that points to target. A failure stops the test right away,
  // naming the link.
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (subs + name).c_str()), 0) << name;
  };
  ::mkdir(dir.c_str(), 0755);
  ::mkdir(subs.c_str(), 0755);
  // The folders that hold only a link, a FIFO or an oversized file must exist before those entries
  // are created in them.
  for (const char* d : {"link_to_secret", "link_to_environ", "link_to_zero", "link_to_nothing", "fifo_source", "too_large"})
    ::mkdir((subs + d).c_str(), 0755);
  link("../../secret.txt", "link_to_secret/p.kx");
  link("/proc/self/environ", "link_to_environ/p.kx");
  link("/dev/zero", "link_to_zero/p.kx");
  link("nowhere.kx", "link_to_nothing/p.kx");
  ASSERT_EQ(::mkfifo((subs + "fifo_source/p.kx").c_str(), 0644), 0);
  ::mkdir((subs + "folder_source").c_str(), 0755);
  ::mkdir((subs + "folder_source/p.kx").c_str(), 0755);
  // COPY plus a comment of 2^20 'x' characters is more than 1048576 bytes, the default limit on a
  // source file.
  write(subs + "too_large/p.kx", std::string(COPY) + "//" + std::string(size_t(1) << 20, 'x') + "\n");
  write(subs + "fifo_include/p.kx", std::string("#include \"inc.kx\"\n") + COPY);
  ASSERT_EQ(::mkfifo((subs + "fifo_include/inc.kx").c_str(), 0644), 0);
  write(subs + "folder_include/p.kx", std::string("#include \"lib/inc.kx\"\n") + COPY);
  ::mkdir((subs + "folder_include/lib").c_str(), 0755);
  ::mkdir((subs + "folder_include/lib/inc.kx").c_str(), 0755);
  write(subs + "linked_include/p.kx", std::string("#include \"inc.kx\"\n") + COPY);
  link("../../secret.txt", "linked_include/inc.kx");
  // Only P.kx exists, not p.kx. The message lists the files found, Notes.txt and P.kx, by name
  // only, never Notes.txt's contents.
  write(subs + "misnamed/P.kx", COPY);
  write(subs + "misnamed/Notes.txt", SECRET);
  // A submission folder that is itself a link out of subs must be refused as a folder.
  link("../outside", "zz_linked_folder");
  // A link that stays inside the submission is its own file: it is read.
  write(subs + "inside_link/real.kx", COPY);
  // The link stays inside inside_link, so p.kx is read through it and the submission passes.
  link("real.kx", "inside_link/p.kx");

  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "subs", "--json", report, "-j", "2"}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_no_secret(r.out);
  expect_no_secret(test::read_whole_file(report));
  json j = read_json(report);
  // The twelve refusal cases plus inside_link make thirteen submissions.
  EXPECT_EQ(j["total"], std::size(cases) + 1);
  EXPECT_EQ(submission(j, "inside_link")["passed"], true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json s = submission(j, c.name);
    EXPECT_EQ(s["compile"]["verdict"], "failed");
    EXPECT_EQ(s["compile"]["messages"], json(c.messages));
    // Every refused submission leaves its only test "not run".
    EXPECT_EQ(s["tests"][0]["verdict"], "not run");
  }
}

// A run that uses no CPU time (here a checker that sleeps) is ended by the wall clock; an
// output far longer than the expected one is cut at the output limit; neither holds up the
// submissions after it.
TEST(Kxgrade, WallClockAndOutputLimitsEndARunAndTheOthersGoOn) {
  // Three submissions, three tests each, under a 1-second wall clock and a 1 MiB output limit,
  // graded one at a time.
  std::string dir = scratch() + "/wall";
  // sleep.sh uses almost no CPU, so only the wall clock can end it. The 60 seconds are far past
  // the 1-second limit.
  write(dir + "/sleep.sh", "#!/bin/sh\nsleep 60\n");
  ::chmod((dir + "/sleep.sh").c_str(), 0755);
  write(dir + "/class/a_copy.kx", COPY);
  // b_bomb's output array has 20000 × 20000 elements, and c_long's (next line) has 1000000. Either
  // is far beyond the 1 MiB output limit.
  write(dir + "/class/b_bomb.kx", "#mode EREW\ninput int A[_];\noutput int Z[20000, 20000, 0];\n");
  write(dir + "/class/c_long.kx", "#mode EREW\ninput int A[_];\noutput int Z[1000000];\n");
  write(dir + "/task.toml",
        "source = \"p.kx\"\nmode = \"EREW\"\n[limits]\nwall_seconds = 1\noutput = \"1M\"\n"
        "[[test]]\nname = \"exact\"\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n"
        "[[test]]\nname = \"checked\"\ninput = \"[1 2]\"\nchecker = \"sleep.sh\"\n"
        "[[test]]\nname = \"last\"\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "class", "--json", report, "-j", "1"}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("limits per run: T 100000000, W 10000000000, memory 512 MiB, CPU 10 s, wall clock 1 s, "
                       "output 1 MiB; source files 1 MiB\n"),
            std::string::npos);
  json j = read_json(report);
  json copy = submission(j, "a_copy");
  // After the wall-clock limit on "checked", the third test "last" is not run.
  EXPECT_EQ(verdicts(copy["tests"]), (std::vector<std::string>{"passed", "limit reached", "not run"}));
  EXPECT_EQ(copy["tests"][1]["message"], "wall-clock limit of 1.0 seconds reached");
  json bomb = submission(j, "b_bomb");
  EXPECT_EQ(bomb["tests"][0]["verdict"], "limit reached");
  // With an expected output to compare against, the message gives the excess over it.
  EXPECT_EQ(bomb["tests"][0]["message"], "output limit reached (longer than the expected output by over 4 KiB)");
  json longer = submission(j, "c_long");
  EXPECT_EQ(longer["tests"][0]["message"], "output limit reached (longer than the expected output by over 4 KiB)");
  // The checker test has no expected output, so the message names the limit itself.
  EXPECT_EQ(longer["tests"][1]["message"], "output limit reached (1 MiB)");  // a checker sees the output: no expected size
}

// The reference is graded against its own task before any submission.
TEST(Kxgrade, ReferenceThatFailsItsOwnTaskStopsTheRun) {
  // Each case gives the task a reference that fails it in one way: a cost, a wrong output, or a
  // limit. The grader then stops with exit 2 before any submission is graded.
  std::string dir = scratch() + "/reference";
  write(dir + "/class/a.kx", COPY);
  write(dir + "/copy.kx", COPY);
  write(dir + "/first.kx", FIRST);
  const std::string head = "source = \"p.kx\"\nmode = \"EREW\"\n";
  const std::string test = "[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n";
  // COPY's W grows as n, so a required work class of "1" fails it over sizes 16 to 256.
  const std::string cost = "[cost]\nwork = \"1\"\ntime = \"1\"\nsizes = [16, 32, 64, 128, 256]\n";
  const std::string advice =
      "kxgrade: if the reference is right, the task asks too much of it: for a cost, widen 'sizes' or raise 'runs' in "
      "[cost] (or 'extend'); for a limit, raise it in [limits]\n";
  struct Case {
    std::string task;
    std::string why;
  } cases[] = {
      {head + "reference = \"copy.kx\"\n" + test + cost, "W fitted as n (required 1) over n = 16..256"},
      {head + "reference = \"copy.kx\"\n[[test]]\ninput = \"[1 2]\"\noutput = \"[2 1]\"\n",
       "test '1': wrong output: line 1: expected \"[2 1]\", got \"[1 2]\""},
      {head + "reference = \"copy.kx\"\n[limits]\nsteps = 10\n[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n",
       "test '1': limit reached: step limit of 10 reached (T = 11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    write(dir + "/task.toml", c.task);
    process_result r = kxgrade({"task.toml", "class"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kxgrade: reference fails its own task: " + c.why + "\n" + advice);
  }
  // The reference is the teacher's: a link to a copy kept elsewhere is read where it leads.
  write(scratch() + "/solutions/copy.kx", COPY);
  ASSERT_EQ(::symlink("../solutions/copy.kx", (dir + "/linked.kx").c_str()), 0);
  write(dir + "/task.toml", head + "reference = \"linked.kx\"\n" + test +
                                "[cost]\nwork = \"n\"\ntime = \"1\"\nsizes = [16, 32, 64, 128]\n");
  process_result passing = kxgrade({"task.toml", "class"}, dir);
  EXPECT_EQ(passing.err, "");
  EXPECT_EQ(passing.status, 0);
}

// A data-dependent branch makes T vary from input to input: one input per size leaves the fit
// between log n and log^2 n undecided over 16..1024; the largest of 3 inputs, or sizes doubled
// until the fit decides, give log n. A class below the required one passes.
TEST(Kxgrade, CostOfDataDependentProgramsIsTheWorstOfSeveralInputs) {
  // tree.kx is checked for its time class under three settings of runs and extend. first.kx only
  // checks that a class below the required one passes.
  std::string dir = scratch() + "/worst";
  write(dir + "/class/tree.kx", TREE_MAX);
  write(dir + "/class/first.kx", FIRST);
  const std::string head =
      "source = \"max.kx\"\nmode = \"EREW\"\n[cost]\nwork = \"O(n)\"\ntime = \"O(log n)\"\n"
      "sizes = [16, 32, 64, 128, 256, 512, 1024]\n";
  struct Case {
    std::string options;
    std::string time_verdict, measured, fitted_to;
  } cases[] = {
      {"runs = 1\nextend = 0\n", "inconclusive", "inconclusive (log n or log^2 n)", "1024"},
      {"runs = 1\n", "passed", "log n", "2048"},  // extended by one doubling
      {"", "passed", "log n", "1024"},             // the default: 3 inputs a size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    write(dir + "/task.toml", head + c.options);
    std::string report = dir + "/report.json";
    process_result r = kxgrade({"task.toml", "class", "--json", report}, dir);
    json j = read_json(report);
    json tree = submission(j, "tree");
    EXPECT_EQ(tree["cost"]["time"]["verdict"], c.time_verdict);
    EXPECT_EQ(tree["cost"]["time"]["measured"], c.measured);
    // dump() writes the number as text, so it compares with the strings "1024" and "2048".
    EXPECT_EQ(tree["cost"]["fitted"]["to"].dump(), c.fitted_to);
    EXPECT_EQ(tree["cost"]["table"].back()["n"].dump(), c.fitted_to);
    EXPECT_EQ(tree["cost"]["work"]["measured"], "n");
    json first = submission(j, "first");  // W = T = O(1): below what is required
    EXPECT_EQ(first["cost"]["work"]["verdict"], "passed");
    EXPECT_EQ(first["cost"]["time"]["verdict"], "passed");
  }
  // Each size's figures are the largest over its inputs: never below one input's alone.
  write(dir + "/task.toml", head + "runs = 1\nextend = 0\n");
  // One report per setting: one input per size with no extension, then the default three inputs
  // per size.
  kxgrade({"task.toml", "class", "--json", dir + "/one.json"}, dir);
  write(dir + "/task.toml", head);
  kxgrade({"task.toml", "class", "--json", dir + "/three.json"}, dir);
  json one = submission(read_json(dir + "/one.json"), "tree")["cost"]["table"];
  json three = submission(read_json(dir + "/three.json"), "tree")["cost"]["table"];
  // Both runs use the same seven sizes, so their tables line up row by row.
  ASSERT_EQ(one.size(), three.size());
  bool larger = false;
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_GE(three[i]["T"].get<double>(), one[i]["T"].get<double>());
    EXPECT_EQ(three[i]["W"].get<double>() >= one[i]["W"].get<double>(), true);
    // The row maximum over three inputs can only equal or exceed the single input's value. At
    // least one row must be strictly larger, or the inputs would not differ in T.
    larger = larger || three[i]["T"].get<double>() > one[i]["T"].get<double>();
  }
  EXPECT_TRUE(larger);  // the inputs do differ in T
}

// A limit that stops the larger sizes leaves the table of those that ran, fitted when there
// are at least 5 of them, and says from which size.
TEST(Kxgrade, CostStoppedByALimitShowsTheSizesThatRan) {
  // QUADRATIC_MAX's W grows as n^2, and the work limit stops it before the largest sizes.
  std::string dir = scratch() + "/stopped";
  write(dir + "/class/quadratic.kx", QUADRATIC_MAX);
  const std::string task = "source = \"max.kx\"\nmode = \"EREW\"\n[limits]\nwork = 20000000\n"
                           "[cost]\nwork = \"O(n)\"\nsizes = [16, 32, 64, 128, 256, 512, 1024, 2048]\nruns = 1\n";
  struct Case {
    std::string task;
    std::string verdict, message;
    size_t sizes;
  } cases[] = {
      {task, "failed", "limit reached from n = 1024: work limit of 20000000 reached (W = 20000001)", 6},
      {std::string(task).replace(task.find("16, 32, "), 8, ""), "limit reached",
       "limit reached from n = 1024: work limit of 20000000 reached (W = 20000001)", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    write(dir + "/task.toml", c.task);
    std::string report = dir + "/report.json";
    process_result r = kxgrade({"task.toml", "class", "--json", report}, dir);
    EXPECT_EQ(r.status, 1);
    json cost = submission(read_json(report), "quadratic")["cost"];
    EXPECT_EQ(cost["verdict"], c.verdict);
    EXPECT_EQ(cost["message"], c.message);
    EXPECT_EQ(cost["table"].size(), c.sizes);
    // Five or more sizes carry a fitted work class. Fewer leave no "work" key at all.
    if (c.sizes >= 5) EXPECT_EQ(cost["work"]["measured"], "n^2");
    else EXPECT_FALSE(cost.contains("work"));
    // A table row for n = 512 appears in the text report, right-aligned in its column.
    EXPECT_NE(r.out.find("         512"), std::string::npos) << "the table is in the text report";
  }
}

// kxgrade with its standard error on a terminal (a pseudo-terminal) and its standard output
// in a file: what reached the terminal.
std::string terminal_errors(const std::vector<std::string>& args, const std::string& cwd, const std::string& out_file) {
  // Opens a pseudo-terminal master. Without one, the returned text cannot match the caller's
  // expectations, so the test fails instead of hanging.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
  std::string slave_name = ::ptsname(master);
  pid_t pid = ::fork();
  // In the child, stderr becomes the terminal's slave side and stdout becomes the file, before
  // kxgrade is executed. Any setup failure ends the child with 127.
  if (pid == 0) {
    int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (slave < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(slave, STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    std::vector<char*> argv;
    std::vector<std::string> all = {"kxgrade"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KX_BINARY_DIR "/grade/kxgrade", argv.data());
    ::_exit(127);
  }
  std::string seen;
  // Reads the master in 100 ms polls. When a poll times out and the child has exited, the loop
  // ends.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Data is appended as it comes. A read that fails for a reason other than EINTR ends the loop.
    if (::poll(&p, 1, 100) > 0) {
      char block[4096];
      ssize_t n = ::read(master, block, sizeof block);
      if (n > 0) seen.append(block, size_t(n));
      else if (n < 0 && errno != EINTR) break;  // the last writer has closed the terminal
    } else if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  // When the loop ended on a read error, the child is still unreaped, so it is waited for here.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ::close(master);
  return seen;
}

// On a terminal, a progress line on standard error, rewritten in place and cleared at the
// end; the report on standard output is the same as without one.
TEST(Kxgrade, ProgressLineOnlyOnATerminal) {
  std::string dir = scratch() + "/progress";
  write(dir + "/class/a.kx", COPY);
  write(dir + "/class/b.kx", FOREVER);
  write(dir + "/task.toml", "source = \"p.kx\"\nmode = \"EREW\"\n[limits]\nsteps = 1000\n"
                            "[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  std::string seen = terminal_errors({"task.toml", "class", "-j", "1"}, dir, dir + "/out.txt");
  // "\r" returns to the line start and "\033[K" clears to the end of the line, so each count
  // rewrites the same line. The last state counts b's step limit.
  EXPECT_NE(seen.find("\rgraded 0/2, 0 running, 0 limit reached\033[K"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rgraded 2/2, 0 running, 1 limit reached\033[K"), std::string::npos) << seen;
  // The last four bytes, "\r\033[K", clear the progress line when grading ends.
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << seen;
  process_result plain = kxgrade({"task.toml", "class", "-j", "1"}, dir);
  EXPECT_EQ(plain.err, "");
  // The stdout written while stderr was a terminal must equal the plain run's stdout.
  EXPECT_EQ(test::read_whole_file(dir + "/out.txt"), plain.out);
}

// The pids of the processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  // Every all-digit entry of /proc is a process. Its stat line gives the parent pid.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_whole_file(e.path().string() + "/stat");
    // The parse starts after the last ')' because the command name in parentheses may itself hold
    // spaces or ')'. The state letter and parent pid follow.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// A grading process that dies of a signal the grader did not send (as a crash of the compiler
// or the machine would) is an internal error of kx, named on standard error: never the
// student's limit.
TEST(Kxgrade, CrashOfTheGraderIsAnInternalErrorNotALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer catches the signal and ends the process with status 1 itself";
#endif
  // FOREVER with steps set to "none" keeps the one grading process busy long enough to be
  // signalled from outside.
  std::string dir = scratch() + "/crash";
  write(dir + "/class/a_forever.kx", FOREVER);
  write(dir + "/task.toml", "source = \"p.kx\"\nmode = \"EREW\"\n[limits]\nsteps = \"none\"\n"
                            "[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  std::string report = dir + "/report.json", err = dir + "/err.txt";
  // kxgrade runs in a forked child with stdout and stderr in files, so the parent can find its
  // children by pid.
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || errors < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::execl(KX_BINARY_DIR "/grade/kxgrade", "kxgrade", "task.toml", "class", "--json", report.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The child runs the endless test (at most 10 s of CPU time): stop it as a crash would.
  std::vector<pid_t> grading;
  // Polls every 10 ms, up to 500 tries (about 5 s), for the grading process to appear as kxgrade's
  // child.
  for (int tries = 0; tries < 500 && grading.empty(); ++tries) {
    ::usleep(10000);
    grading = children_of(pid);
  }
  ASSERT_EQ(grading.size(), 1u);
  ::usleep(100000);  // into its test
  ::kill(grading[0], SIGSEGV);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash of the grading process ends kxgrade with status 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  json s = submission(read_json(report), "a_forever");
  // The signal may land while compiling or while testing. Whichever step was running must carry
  // the internal-error verdict.
  json failed = s["compile"]["verdict"] == "passed" ? s["tests"][0] : s["compile"];
  EXPECT_EQ(failed["verdict"], "internal error");
  EXPECT_EQ(failed["message"], "internal error (signal 11, Segmentation fault): a fault of kx, not of the submission");
  // stderr names the submission and its file, relative to the run's folder.
  EXPECT_EQ(test::read_whole_file(err),
            "kxgrade: internal error while grading a_forever (class/a_forever.kx); please report it with the submission\n");
}

// --timeout-total ends the run with the submissions graded so far, and exit 3. (a_copy takes a
// fraction of a second; b_forever cannot end before its 10 s of CPU time.)
TEST(Kxgrade, TimeoutTotalGivesAPartialReport) {
  // With -j 1, c_copy waits behind b_forever. The 4-second total ends the run with only a_copy
  // graded.
  std::string dir = scratch() + "/timeout";
  write(dir + "/class/a_copy.kx", COPY);
  write(dir + "/class/b_forever.kx", FOREVER);
  write(dir + "/class/c_copy.kx", COPY);
  write(dir + "/task.toml", "source = \"p.kx\"\nmode = \"EREW\"\n[limits]\nsteps = \"none\"\n" 
                            "[[test]]\ninput = \"[1 2]\"\noutput = \"[1 2]\"\n");
  std::string report = dir + "/report.json";
  process_result r = kxgrade({"task.toml", "class", "--json", report, "-j", "1", "--timeout-total", "4"}, dir);
  // Exit 3 marks a report stopped by --timeout-total.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(last_lines(r.out, 4),
            "submission  compile  mode    tests  W  T  score\n"
            "a_copy      passed   passed  1/1    -  -  3/3\n"
            "1 of 1 submissions passed\n"
            "stopped by --timeout-total after 4.0 seconds: 2 not graded\n");
  json j = read_json(report);
  // The report lists, in name order, the submissions left ungraded.
  EXPECT_EQ(j["stopped"], (json{{"after_seconds", 4.0}, {"not_graded", {"b_forever", "c_copy"}}}));
  // A partial report cannot be merged: exit 2, with the report's path named.
  process_result merged = kxgrade({"--merge", report}, dir);
  EXPECT_EQ(merged.status, 2);
  EXPECT_EQ(merged.err, "kxgrade: " + report + " is a partial report (stopped by --timeout-total)\n");
}

}  // namespace
}  // namespace kx
