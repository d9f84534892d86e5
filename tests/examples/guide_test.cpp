// The guide (docs/). The worked examples of its cost model (docs/cost-model.md): each program in
// docs/cost/ is shown in the guide, and kxrun must print exactly the work and time that the
// guide derives for it by hand from the cost rules.
#include <gtest/gtest.h>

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

// The first program of the guide prints what the guide shows.
TEST(Guide, TheFirstProgramPrintsWhatTheGuideShows) {
  std::string guide = read_text(source_path("docs/guide.md"));
  std::string text = read_text(source_path("docs/first.kx"));
  EXPECT_NE(guide.find("```\n" + text + "```\n"), std::string::npos);
  example_run_t r = run_example("docs/first.kx", "[3 1 4 1 5]\n");
  ASSERT_EQ(r.raw.status, 0) << r.raw.err;
  EXPECT_NE(guide.find("$ echo '[3 1 4 1 5]' | kxrun first.kxb\n" + r.raw.out + "```"), std::string::npos)
      << "the guide does not show this output:\n" << r.raw.out;
}

}  // namespace
}  // namespace kx_examples
