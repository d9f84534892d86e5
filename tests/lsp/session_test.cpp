// A whole editing session on a two-file program: every request the server answers, with
// the replies compared field by field.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <tuple>

#include "tests/lsp/support.h"

namespace kx::lsp::test {
namespace {

const char* const lib_text =
    "type point { int x, y; }\n"
    "int dist(point p) {\n"
    "  return p.x + p.y;\n"
    "}\n";

// The trailing numbers are the zero-based LSP line numbers that every position in the tests below
// refers to. Adding or removing a line, or shifting a column, moves all of the expected positions.
const char* const main_text =
    "#include \"lib.kx\"\n"        // 0
    "#mode CREW\n"                 // 1
    "input int A[_];\n"            // 2
    "int n = A.size;\n"            // 3
    "point P[n];\n"                // 4
    "output int total;\n"          // 5
    "// doubles a value\n"         // 6
    "int twice(int v) {\n"         // 7
    "  return 2 * v;\n"            // 8
    "}\n"                          // 9
    "pardo (i : n) {\n"            // 10
    "  P[i].x = A[i];\n"           // 11
    "  P[i].y = twice(A[i]);\n"    // 12
    "}\n"                          // 13
    "for (int k = 0; k < n; k++)\n"  // 14
    "  total = total + dist(P[k]);\n";  // 15

// Both files are written to disk, but only main is opened. Declarations from lib.kx must therefore
// be found by following the include, not from an open document.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files must exist before the server sees main, so that its include of lib.kx can be
    // read.
    files.write("lib.kx", lib_text);
    files.write("main.kx", main_text);
    main = files.uri("main.kx");
    lib = files.uri("lib.kx");
    // The server is initialized before the document is opened. The first publishDiagnostics then
    // carries version 1, the default that open sends.
    s.initialize();
    s.open(main, main_text);
    s.server.flush();
  }
  // Returns an empty string when the reply is null, so a case that expects "" checks that nothing
  // is shown at that place.
  std::string hover(int line, int character) {
    json r = s.result("textDocument/hover", at(main, line, character));
    return r.is_null() ? "" : r["contents"]["value"].get<std::string>();
  }
  // Keeps the labels in the order the server sent them; some tests compare that order exactly.
  std::vector<std::string> labels(int line, int character) {
    std::vector<std::string> out;
    for (const json& item : s.result("textDocument/completion", at(main, line, character)))
      out.push_back(item["label"]);
    return out;
  }
  folder_t files;
  session_t s;
  std::string main, lib;
};

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Uses a fresh session that SetUp has not initialized, so it reads the reply to its own first
// initialize. A textDocumentSync change of 1 means full-document sync, which matches
// session_t::change sending the whole text each time.
TEST_F(Session, InitializeAnnouncesEveryFeature) {
  session_t fresh;
  json r = fresh.result("initialize", {{"capabilities", json::object()}});
  const json& caps = r["capabilities"];
  EXPECT_EQ(r["serverInfo"]["name"], "kxls");
  EXPECT_EQ(caps["textDocumentSync"]["change"], 1);
  for (const char* p : {"hoverProvider", "definitionProvider", "referencesProvider", "documentSymbolProvider"})
    EXPECT_EQ(caps[p], true) << p;
  EXPECT_EQ(caps["completionProvider"]["triggerCharacters"], json({"."}));
  EXPECT_EQ(caps["executeCommandProvider"]["commands"], json({"kx.runWithProfile"}));
  EXPECT_TRUE(caps["semanticTokensProvider"]["full"].get<bool>());
  EXPECT_TRUE(caps.contains("codeLensProvider"));
}

// Version 1 comes from the didOpen that SetUp sent.
TEST_F(Session, OpeningACorrectProgramPublishesNoDiagnostics) {
  json d = s.diagnostics(main);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["version"], 1);
  EXPECT_EQ(d["diagnostics"], json::array());
}

TEST_F(Session, HoverShowsTypesSignaturesAndDimensions) {
  struct Case {
    int line, character;
    const char* expected;
  } cases[] = {
      {11, 2, "```kx\npoint P[n]\n```\nglobal variable, array of 1 dimension"},
      {2, 10, "```kx\ninput int A[_]\n```\nglobal variable, array of 1 dimension"},
      {15, 18, "```kx\nint dist(point p)\n```\nfunction"},   // defined in the included file
      {11, 7, "```kx\nint point.x\n```\nmember of point"},
      {4, 0, "```kx\ntype point { int x; int y; }\n```\nrecord type"},
      {8, 13, "```kx\nint v\n```\nparameter of twice"},
      {11, 4, "```kx\nint i\n```\nlocal variable"},
      {8, 11, "```kx\nint\n```\nexpression"},  // the '*' of 2 * v
      {6, 5, ""},                               // a comment
  };
  for (const Case& c : cases) EXPECT_EQ(hover(c.line, c.character), c.expected) << c.line << ":" << c.character;
  // Column 20 falls inside dist (columns 18 to 21), yet the hover range covers the whole name. The
  // end column, 22, is exclusive.
  json r = s.result("textDocument/hover", at(main, 15, 20));
  EXPECT_EQ(r["range"], span(15, 18, 22));
}

// The from and to fields are start and exclusive end columns on to_line. For example, twice in
// "int twice(int v) {" spans columns 4 to 9.
TEST_F(Session, DefinitionFollowsNamesAcrossTheInclude) {
  struct Case {
    int line, character;
    bool in_lib;
    int to_line, from, to;
  } cases[] = {
      {15, 18, true, 1, 4, 8},   // dist
      {11, 7, true, 0, 17, 18},  // the member x
      {4, 2, true, 0, 5, 10},    // the type point
      {15, 25, false, 14, 9, 10},  // k
      {12, 12, false, 7, 4, 9},  // twice
      {8, 13, false, 7, 14, 15},  // v
  };
  for (const Case& c : cases) {
    json r = s.result("textDocument/definition", at(main, c.line, c.character));
    EXPECT_EQ(r["uri"], c.in_lib ? lib : main) << c.line << ":" << c.character;
    EXPECT_EQ(r["range"], span(c.to_line, c.from, c.to)) << c.line << ":" << c.character;
  }
  EXPECT_TRUE(s.result("textDocument/definition", at(main, 6, 4)).is_null());
}

TEST_F(Session, ReferencesFindEveryUse) {
  // Reduces each location to file, line and start column, held in a set. This way neither the
  // order of the reply nor the end columns affect the comparison.
  auto places = [&](int line, int character, bool declaration) {
    json p = at(main, line, character);
    p["context"] = {{"includeDeclaration", declaration}};
    std::set<std::tuple<std::string, int, int>> out;
    for (const json& l : s.result("textDocument/references", p))
      out.insert({l["uri"] == lib ? "lib" : "main", l["range"]["start"]["line"], l["range"]["start"]["character"]});
    return out;
  };
  using P = std::set<std::tuple<std::string, int, int>>;
  EXPECT_EQ(places(4, 1, true), (P{{"lib", 0, 5}, {"lib", 1, 9}, {"main", 4, 0}}));
  EXPECT_EQ(places(10, 7, true), (P{{"main", 10, 7}, {"main", 11, 4}, {"main", 11, 13}, {"main", 12, 4}, {"main", 12, 19}}));
  EXPECT_EQ(places(10, 7, false), (P{{"main", 11, 4}, {"main", 11, 13}, {"main", 12, 4}, {"main", 12, 19}}));
  EXPECT_EQ(places(11, 7, true), (P{{"lib", 0, 17}, {"lib", 2, 11}, {"main", 11, 7}}));
  // The library open beside the program: its function's uses in the program are found from it.
  s.open(lib, lib_text);
  json p = at(lib, 1, 5);
  p["context"] = {{"includeDeclaration", false}};
  json r = s.result("textDocument/references", p);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["uri"], main);
  EXPECT_EQ(r[0]["range"], span(15, 18, 22));
}

TEST_F(Session, CompletionOffersWhatIsInScope) {
  std::vector<std::string> in_pardo = labels(11, 2);
  for (const char* name : {"i", "n", "A", "P", "total", "twice", "dist", "point", "sqrt", "pardo", "#mode", "int"})
    EXPECT_TRUE(has(in_pardo, name)) << name;
  EXPECT_FALSE(has(in_pardo, "k"));
  EXPECT_FALSE(has(in_pardo, "v"));
  std::vector<std::string> in_for = labels(15, 2);
  EXPECT_TRUE(has(in_for, "k"));
  EXPECT_FALSE(has(in_for, "i"));
  EXPECT_FALSE(has(labels(16, 0), "k"));
  EXPECT_TRUE(has(labels(8, 2), "v"));
  // Snippets are marked as such.
  int snippets = 0;
  for (const json& item : s.result("textDocument/completion", at(main, 11, 2))) {
    // LSP kind 15 is Snippet. Other items labelled pardo are skipped, and exactly one snippet item
    // is required.
    if (item["label"] != "pardo" || item["kind"] != 15) continue;
    // LSP insertTextFormat 2 means the insertText is in snippet syntax, with $1, $2 as tab stops
    // and $0 as the final cursor place.
    EXPECT_EQ(item["insertTextFormat"], 2);
    EXPECT_EQ(item["insertText"], "pardo (${1:i} : ${2:n}) {\n\t$0\n}");
    snippets++;
  }
  EXPECT_EQ(snippets, 1);
}

TEST_F(Session, CompletionAfterADotOffersMembersEvenWhileTheTextDoesNotParse) {
  EXPECT_EQ(labels(11, 7), (std::vector<std::string>{"x", "y", "size", "dim"}));
  std::string broken = main_text;
  broken.insert(broken.find("  P[i].y"), "  P[i].\n");  // line 12 now ends in a '.'
  s.change(main, broken, 2);
  EXPECT_EQ(labels(12, 7), (std::vector<std::string>{"x", "y", "size", "dim"}));
  ASSERT_TRUE(s.diagnostics(main).is_object());
  EXPECT_EQ(s.diagnostics(main)["version"], 2);
  EXPECT_FALSE(s.diagnostics(main)["diagnostics"].empty());
}

TEST_F(Session, DocumentSymbolsListFunctionsAndGlobals) {
  json r = s.result("textDocument/documentSymbol", {{"textDocument", {{"uri", main}}}});
  std::vector<std::tuple<std::string, int, std::string>> got;
  for (const json& sym : r) got.push_back({sym["name"], sym["kind"], sym["detail"]});
  // LSP kind 13 is Variable and 12 is Function. Only this file's globals and functions appear, in
  // source order. dist and point, which come from lib, do not appear, and neither do the locals i
  // and k.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int, std::string>>{{"A", 13, "input int A[_]"},
                                                                        {"n", 13, "int n"},
                                                                        {"P", 13, "point P[n]"},
                                                                        {"total", 13, "output int total"},
                                                                        {"twice", 12, "int twice(int v)"}}));
  // r[4] is twice, the one function here; its parameter v is its only child, and its
  // selectionRange covers just the name.
  ASSERT_EQ(r[4]["children"].size(), 1u);
  EXPECT_EQ(r[4]["children"][0]["name"], "v");
  EXPECT_EQ(r[4]["selectionRange"], span(7, 4, 9));
}

TEST_F(Session, SemanticTokensClassifyEveryName) {
  json r = s.result("textDocument/semanticTokens/full", {{"textDocument", {{"uri", main}}}});
  const json& data = r["data"];
  // Tokens come as groups of five integers: line delta, start delta, length, type and modifiers.
  ASSERT_EQ(data.size() % 5, 0u);
  std::map<std::pair<int, int>, std::tuple<int, int, int>> tokens;  // place -> length, type, modifiers
  int line = 0, start = 0;
  for (size_t i = 0; i < data.size(); i += 5) {
    int dl = data[i], ds = data[i + 1];
    line += dl;
    // The start delta is relative to the previous token's start only when both are on the same
    // line. For example, "input" at 2:0 followed by A gives dl 0 and ds 10, so A lands at 2:10.
    start = dl ? ds : start + ds;
    tokens[{line, start}] = {data[i + 2], data[i + 3], data[i + 4]};
  }
  // Types: keyword 0, type 1, struct 2, function 3, variable 4, parameter 5, property 6,
  // number 7, string 8, comment 9, macro 10; modifiers: declaration 1, defaultLibrary 2.
  using T = std::tuple<int, int, int>;
  struct Case {
    int line, character;
    T expected;
  } cases[] = {
      {0, 0, T{8, 10, 0}},  {0, 9, T{8, 8, 0}},  {2, 0, T{5, 0, 0}},  {2, 10, T{1, 4, 1}}, {3, 8, T{1, 4, 0}},
      {3, 9, T{5, 6, 0}},  {4, 0, T{5, 2, 0}},  {6, 0, T{18, 9, 0}}, {7, 4, T{5, 3, 1}},  {7, 14, T{1, 5, 1}},
      {10, 0, T{5, 0, 0}},  {11, 7, T{1, 6, 0}}, {15, 18, T{4, 3, 0}}, {8, 9, T{1, 7, 0}},
  };
  for (const Case& c : cases) {
    auto it = tokens.find({c.line, c.character});
    ASSERT_NE(it, tokens.end()) << c.line << ":" << c.character;
    EXPECT_EQ(it->second, c.expected) << c.line << ":" << c.character;
  }
}

// W and T as kxrun prints them for the program on the input.
std::pair<int64_t, int64_t> kxrun_figures(const folder_t& files, const std::string& input) {
  // Builds main.kx with the real compiler. On a failure the result is {-1, -1}, and the
  // comparisons that use these figures fail.
  std::string binary = (files.dir / "main.kxb").string();
  std::string compile = std::string(KX_BINARY_DIR) + "/compiler/kxc -o " + binary + " " + (files.dir / "main.kx").string();
  if (std::system(compile.c_str()) != 0) return {-1, -1};
  files.write("run.in", input);
  std::string run = std::string(KX_BINARY_DIR) + "/runner/kxrun " + binary + " < " + (files.dir / "run.in").string();
  FILE* p = popen(run.c_str(), "r");
  if (!p) return {-1, -1};
  char line[4096];
  long long W = -1, T = -1;
  // Reads kxrun's standard output line by line and stops at the first "W/T:" line. If none
  // appears, both figures stay -1.
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "W/T: %lld %lld", &W, &T) == 2) break;
  pclose(p);
  return {W, T};
}

TEST_F(Session, RunWithProfileGivesEachLineItsWorkAndTime) {
  // The first run gives no input argument; the reply's "input" field shows the run read main.in,
  // written here beside main.kx.
  files.write("main.in", "[1 2 3]");
  json r = s.result("workspace/executeCommand", {{"command", "kx.runWithProfile"}, {"arguments", {main}}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["input"], (files.dir / "main.in").string());
  // With A = [1 2 3], each P[i] is {A[i], 2 * A[i]}, and dist adds them, giving 3 + 6 + 9 = 18.
  EXPECT_EQ(r["output"], "18\n");  // the sum of 3 * A[i]
  // The run's figures are kxrun's; every unit of them is charged to some line.
  auto [W, T] = kxrun_figures(files, "[1 2 3]");
  EXPECT_EQ(r["W"], W);
  EXPECT_EQ(r["T"], T);
  int64_t sum_W = 0, sum_T = 0;
  std::map<int, json> by_line;
  // All lines are summed whatever their uri, so the cost of dist's body in lib is counted. Only
  // main's lines are kept by number.
  for (const json& l : r["lines"]) {
    sum_W += l["W"].get<int64_t>();
    sum_T += l["T"].get<int64_t>();
    if (l["uri"] == main) by_line[l["line"]] = l;
  }
  EXPECT_EQ(sum_W, W);
  EXPECT_EQ(sum_T, T);
  // The pardo body runs on one thread per element; its lines cost three times their time.
  ASSERT_TRUE(by_line.count(11));
  // One thread per element of the three-element input.
  EXPECT_EQ(by_line[11]["threads"], 3);
  EXPECT_EQ(by_line[11]["W"].get<int64_t>(), 3 * by_line[11]["T"].get<int64_t>());
  std::string expected_lens = "W " + std::to_string(by_line[11]["W"].get<int64_t>()) + " · T " +
                              std::to_string(by_line[11]["T"].get<int64_t>()) + " · 3 threads";
  bool found = false;
  for (const json& lens : s.result("textDocument/codeLens", {{"textDocument", {{"uri", main}}}}))
    if (lens["range"]["start"]["line"] == 11) {
      EXPECT_EQ(lens["command"]["title"], expected_lens);
      found = true;
    }
  EXPECT_TRUE(found);
  EXPECT_NE(hover(11, 2).find("line 12: " + expected_lens), std::string::npos) << hover(11, 2);
  // The input given as the argument: two elements, two threads.
  r = s.result("workspace/executeCommand", {{"command", "kx.runWithProfile"}, {"arguments", {main, "[5 6]"}}});
  ASSERT_EQ(r["status"], "ok");
  for (const json& l : r["lines"]) {
    if (l["uri"] == main && l["line"] == 11) {
      EXPECT_EQ(l["threads"], 2);
    }
  }
}

TEST_F(Session, RunWithProfileRefusesAProgramWithErrors) {
  s.change(main, "int x = ;\n", 2);
  // request is used instead of result, because the reply carries an error and no result.
  json r = s.request("workspace/executeCommand", {{"command", "kx.runWithProfile"}, {"arguments", {main, ""}}});
  EXPECT_EQ(r["error"]["code"], REQUEST_FAILED);
  EXPECT_EQ(r["error"]["message"], "kx.runWithProfile: the program has errors");
}

TEST_F(Session, RunWithProfileStopsAProgramThatRunsOn) {
  // The first argument to set_runs is nonzero here, and the endless loop ends with the status
  // "step limit". At 307 it is set to 0, after which runs are refused.
  s.server.set_runs(100000, true);
  s.change(main, "output int x;\nwhile (1) x = x + 1;\n", 2);
  json r = s.result("workspace/executeCommand", {{"command", "kx.runWithProfile"}, {"arguments", {main, ""}}});
  EXPECT_EQ(r["status"], "step limit");
  EXPECT_GT(r["T"].get<int64_t>(), 0);
  // Its figures so far are still charged to its lines.
  int64_t sum_T = 0;
  for (const json& l : r["lines"]) sum_T += l["T"].get<int64_t>();
  EXPECT_EQ(sum_T, r["T"].get<int64_t>());
  s.server.set_runs(0, true);
  EXPECT_EQ(s.request("workspace/executeCommand", {{"command", "kx.runWithProfile"}, {"arguments", {main, ""}}})["error"]["message"],
            "kx.runWithProfile: runs are turned off");
}

TEST_F(Session, ClosingADocumentClearsItsDiagnostics) {
  s.change(main, "int x = ;\n", 2);
  // Diagnostics are read after flush; the broken text must yield exactly one.
  s.server.flush();
  EXPECT_EQ(s.diagnostics(main)["diagnostics"].size(), 1u);
  s.notify("textDocument/didClose", {{"textDocument", {{"uri", main}}}});
  EXPECT_EQ(s.diagnostics(main)["diagnostics"], json::array());
  // lib was never opened in this test, so closing main leaves no documents.
  EXPECT_EQ(s.server.document_count(), 0u);
}

}  // namespace
}  // namespace kx::lsp::test
