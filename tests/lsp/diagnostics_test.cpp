// Diagnostics: the compiler's errors, warnings and notes, each over the token it concerns,
// and the messages of included files shown at the #include.
#include <gtest/gtest.h>

#include "tests/lsp/support.h"

namespace kx::lsp::test {
namespace {

struct expected_t {
  int severity;
  json range;
  std::string message;
};

std::vector<expected_t> published(const json& d) {
  std::vector<expected_t> out;
  for (const json& one : d["diagnostics"]) out.push_back({one["severity"], one["range"], one["message"]});
  return out;
}

bool operator==(const expected_t& a, const expected_t& b) {
  return a.severity == b.severity && a.range == b.range && a.message == b.message;
}

std::ostream& operator<<(std::ostream& o, const expected_t& e) {
  return o << e.severity << " " << e.range.dump() << " " << e.message;
}

TEST(Diagnostics, MessagesCoverTheirToken) {
  struct Case {
    const char* text;
    std::vector<expected_t> expected;
  } cases[] = {
      {"int x = ;\n", {{1, span(0, 8, 9), "syntax error, unexpected ';'"}}},
      {"float y = zed;\n", {{1, span(0, 10, 13), "zed is not a variable"}}},
      {"int x;\nif (x = 1) x = 2;\n", {{2, span(1, 4, 5), "assignment used as a condition [-Wassign-condition]"}}},
      {"pardo (i : 3) {\n  int y = i;\n",
       {{1, span(2, 0, 0), "expected '}' at end of file"}, {3, span(0, 14, 15), "to match this '{'"}}},
      // Columns count UTF-16 units: the 'é' of the comment is one, though two bytes.
      {"/* é */ int x = ;\n", {{1, span(0, 16, 17), "syntax error, unexpected ';'"}}},
  };
  for (const Case& c : cases) {
    folder_t files;
    session_t s;
    s.initialize();
    std::string uri = files.uri("p.kx");
    s.open(uri, c.text);
    s.server.flush();
    EXPECT_EQ(published(s.diagnostics(uri)), c.expected) << c.text;
  }
}

TEST(Diagnostics, IncludedFilesAreReadFromTheDiskOrTheEditor) {
  folder_t files;
  files.write("bad.kx", "int a = 1;\nint b = a +;\n");
  session_t s;
  s.initialize();
  std::string uri = files.uri("main.kx");
  s.open(uri, "#include \"bad.kx\"\nint c;\n");
  s.server.flush();
  json d = s.diagnostics(uri);
  ASSERT_EQ(d["diagnostics"].size(), 1u) << d.dump();
  const json& one = d["diagnostics"][0];
  EXPECT_EQ(one["range"], span(0, 0, 17));
  EXPECT_EQ(one["message"], "in included file bad.kx:2:12: syntax error, unexpected ';'");
  EXPECT_EQ(one["relatedInformation"][0]["location"]["uri"], files.uri("bad.kx"));
  EXPECT_EQ(one["relatedInformation"][0]["location"]["range"], span(1, 11, 12));
  // The included file opened and mended in the editor: its text there counts, unsaved.
  s.open(files.uri("bad.kx"), "int a = 1;\nint b = a + 1;\n");
  s.change(uri, "#include \"bad.kx\"\nint c = b;\n", 2);
  s.server.flush();
  EXPECT_EQ(s.diagnostics(uri)["diagnostics"], json::array());
  // An edit of the included file compiles the file that includes it again.
  s.change(files.uri("bad.kx"), "int a = 1;\nint bb = a + 1;\n", 2);
  s.server.flush();
  ASSERT_EQ(s.diagnostics(uri)["diagnostics"].size(), 1u);
  EXPECT_EQ(s.diagnostics(uri)["diagnostics"][0]["message"], "b is not a variable");
  s.change(files.uri("bad.kx"), "int a = 1;\nint b = a + 1;\n", 3);
  // A missing file is reported at its #include.
  s.change(uri, "int c;\n#include \"nothere.kx\"\n", 3);
  s.server.flush();
  d = s.diagnostics(uri);
  ASSERT_EQ(d["diagnostics"].size(), 1u);
  EXPECT_EQ(d["diagnostics"][0]["message"], "cannot open file " + (files.dir / "nothere.kx").string() + "\n  No such file or directory");
  EXPECT_EQ(d["diagnostics"][0]["range"]["start"]["line"], 1);
}

TEST(Diagnostics, EditsWaitForAFlush) {
  folder_t files;
  session_t s;
  s.initialize();
  std::string uri = files.uri("p.kx");
  s.open(uri, "int x;\n");
  EXPECT_TRUE(s.server.pending());
  EXPECT_TRUE(s.diagnostics(uri).is_null());
  s.server.flush();
  EXPECT_FALSE(s.server.pending());
  for (int v = 2; v <= 5; v++) s.change(uri, "int x = ;\n", v);
  EXPECT_EQ(s.diagnostics(uri)["diagnostics"], json::array());  // the edits have not settled
  s.server.flush();
  EXPECT_EQ(s.diagnostics(uri)["version"], 5);
  EXPECT_EQ(s.diagnostics(uri)["diagnostics"].size(), 1u);
  // An incremental change is applied to the text too.
  s.notify("textDocument/didChange",
           {{"textDocument", {{"uri", uri}, {"version", 6}}},
            {"contentChanges", {{{"range", {{"start", {{"line", 0}, {"character", 8}}}, {"end", {{"line", 0}, {"character", 8}}}}},
                                 {"text", "1"}}}}});
  s.server.flush();
  EXPECT_EQ(s.diagnostics(uri)["version"], 6);
  EXPECT_EQ(s.diagnostics(uri)["diagnostics"], json::array());
}

}  // namespace
}  // namespace kx::lsp::test
