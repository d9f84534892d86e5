// The guide (docs/). The worked examples of its cost model (docs/cost-model.md): each program in
// docs/cost/ is shown in the guide, and kxrun must print exactly the work and time that the
// guide derives for it by hand from the cost rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/examples/harness.h"

namespace kx_examples {
namespace {

struct worked_example_t {
  const char* file;      // docs/cost/<file>.kx
  const char* input;
  const char* output;    // the output variables, as printed
  long work, time;       // as derived in the guide
};

const worked_example_t worked_examples[] = {
    {"sequential", "", "5\n", 8, 8},
    {"pardo", "", "", 152, 40},
    {"branches", "", "", 179, 59},
    {"loop", "", "4\n", 61, 61},
    {"call", "", "9\n", 19, 19},
    {"sort", "[5 3 8 1 9 2 7 4]\n", "", 29, 8},
};

TEST(Guide, EveryWorkedExampleOfTheCostModelCostsWhatTheGuideDerives) {
  std::string guide = read_text(source_path("docs/cost-model.md"));
  ASSERT_FALSE(guide.empty());
  for (const auto& w : worked_examples) {
    std::string source = std::string("docs/cost/") + w.file + ".kx";
    std::string text = read_text(source_path(source));
    ASSERT_FALSE(text.empty()) << source;
    // The guide shows the program exactly as it is run here.
    EXPECT_NE(guide.find("```\n" + text + "```\n"), std::string::npos) << source << " is not shown in the guide";
    EXPECT_NE(guide.find("`" + source + "`"), std::string::npos) << source << " is not named in the guide";
    example_run_t r = run_example(source, w.input);
    ASSERT_EQ(r.raw.status, 0) << source << ": " << r.raw.err;
    EXPECT_EQ(r.output, w.output) << source;
    EXPECT_TRUE(r.has_wt) << source;
    EXPECT_EQ(r.work, w.work) << source;
    EXPECT_EQ(r.time, w.time) << source;
  }
}

// The runs the guide shows as transcripts: the guide must show exactly what kxrun prints.
struct transcript_t {
  const char* doc;                 // the page that shows the run
  const char* source;              // the program, under docs/
  const char* kxc_option;          // "" or "-x"
  const char* kxrun_option;        // "" or "-i"
  const char* input;
};

const transcript_t transcripts[] = {
    {"docs/guide.md", "first", "", "", "[3 1 4 1 5]"},
    {"docs/guide.md", "first", "", "-i", "[3 1 4 1 5]"},
    {"docs/formats.md", "points", "", "-i", "2 [{0 0} {1 1}]"},
    {"docs/formats.md", "points", "-x", "-i", "2 [{0 0} {1 1}]"},
};

TEST(Guide, EveryTranscriptShowsWhatKxrunPrints) {
  for (const auto& t : transcripts) {
    std::string source = std::string("docs/") + t.source + ".kx";
    std::string page = read_text(source_path(t.doc));
    std::string text = read_text(source_path(source));
    EXPECT_NE(page.find("```\n" + text + "```\n"), std::string::npos) << source << " is not shown in " << t.doc;
    std::vector<std::string> kxc_options;
    if (*t.kxc_option) kxc_options.push_back(t.kxc_option);
    std::string messages, binary = compiled(source, &messages, kxc_options);
    ASSERT_FALSE(binary.empty()) << messages;
    std::vector<std::string> argv = {KX_BINARY_DIR "/runner/kxrun"};
    if (*t.kxrun_option) argv.push_back(t.kxrun_option);
    argv.push_back(binary);
    run_result_t r = run_program(argv, std::string(t.input) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string shown = std::string("$ echo '") + t.input + "' | kxrun " + (*t.kxrun_option ? std::string(t.kxrun_option) + " " : "") +
                        t.source + ".kxb\n" + r.out + "```";
    EXPECT_NE(page.find(shown), std::string::npos) << t.doc << " does not show this run:\n" << shown;
  }
}

// The debugging session of the guide, replayed through a pipe: the commands typed after the
// prompt go to kxdb's standard input, and everything else the guide shows must be exactly
// what kxdb prints (colours removed).
TEST(Guide, TheDebuggingSessionShowsWhatKxdbPrints) {
  namespace fs = std::filesystem;
  std::string kxdb = KX_BINARY_DIR "/debugger/kxdb";
  if (!fs::exists(kxdb)) GTEST_SKIP() << "kxdb is not built";
  std::string page = read_text(source_path("docs/guide.md"));
  const std::string start = "$ kxdb first.kxb\n";
  size_t from = page.find(start);
  ASSERT_NE(from, std::string::npos);
  from += start.size();
  std::string session = page.substr(from, page.find("```", from) - from);
  std::string commands, expected;
  std::istringstream lines(session);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(">> ", 0) == 0)
      commands += l.substr(3) + "\n";
    else
      expected += l + "\n";
  }
  // Compiled as the guide does, from the program's own directory, so that the source file
  // is named first.kx.
  fs::path dir = fs::path(scratch_dir()) / "session";
  fs::create_directories(dir);
  fs::copy_file(source_path("docs/first.kx"), dir / "first.kx", fs::copy_options::overwrite_existing);
  run_result_t c = run_program({KX_BINARY_DIR "/compiler/kxc", "-o", "first.kxb", "first.kx"}, "", dir.string());
  ASSERT_EQ(c.status, 0) << c.err;
  run_result_t r = run_program({kxdb, "first.kxb"}, commands, dir.string());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string shown = std::regex_replace(r.out + r.err, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace kx_examples
