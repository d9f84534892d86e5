// Keyword parsing, command texts and completion of the debugger's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debugger/debugger.h"

namespace kx {
namespace {

TEST(DebuggerParse, KeywordsAndRest) {
  struct Case {
    const char* line;
    int kw[4];
    int rest;
    const char* text;
  };
  const Case cases[] = {
      {"", {15, 15, 15, 15}, -1, ""},
      {" \t ", {15, 15, 15, 15}, -1, ""},
      {"run", {8, 15, 15, 15}, -1, "run "},
      {"set \t input   string 5 7", {1, 2, 4, 15}, 21, "set input string 5 7"},
      {"set input string   5  7 ", {1, 2, 4, 15}, 19, "set input string 5  7 "},
      {"print x y", {7, 15, 15, 15}, 6, "print x y"},
      {"runner", {15, 15, 15, 15}, 0, "runner"},
      {"Run", {15, 15, 15, 15}, 0, "Run"},
      {"????", {15, 15, 15, 15}, 0, "????"},
      // After four keywords the fifth word is not looked at and drops out of the text.
      {"set input string input 3", {1, 2, 4, 2}, -1, "set input string input "},
      {"list thread", {12, 13, 15, 15}, -1, "list thread "},
  };
  for (const Case& c : cases) {
    int kw[4];
    EXPECT_EQ(parse(c.line, kw), c.rest) << c.line;
    for (int i = 0; i < 4; i++) EXPECT_EQ(kw[i], c.kw[i]) << c.line << " slot " << i;
    EXPECT_EQ(command_text(c.line), c.text) << c.line;
  }
}

TEST(DebuggerCompletion, OffersWholeLines) {
  struct Case {
    const char* line;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"", {"quit", "set", "input", "reload", "print", "run", "continue", "help", "describe", "thread",
            "variable"}},
      {"set i", {"set input"}},
      {"set  input ", {"set input string", "set input file"}},
      // A complete keyword already counts as typed: completion goes on to the next word.
      {"set", {"set input", "set thread"}},
      {"set ", {"set input", "set thread"}},
      {"r", {"reload", "run"}},
      {"th", {"thread"}},
      {"thread ", {"thread list"}},
      {"print x", {}},
      {"print r", {}},
      {"list", {}},
      {"x", {}},
      // A first word that begins no word of the loop's commands: the further commands.
      {"tb", {"tbreak"}},
      {"fin", {"finish"}},
      {"d", {"describe"}},
      {"u", {"until", "up", "undisplay"}},
      {"info w", {}},
  };
  for (const Case& c : cases) {
    line_completions_t found;
    completion(c.line, &found);
    EXPECT_EQ(found.lines, c.offered) << "line '" << c.line << "'";
  }
}

}  // namespace
}  // namespace kx
