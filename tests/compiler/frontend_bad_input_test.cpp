// Hostile sources: the front end must report, recover and finish, without
// crashing, hanging or touching memory it does not own (run these under the
// sanitizer build as well), and must stay usable for the next compilation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "frontend_support.h"

namespace kx {
namespace {

class BadInputTest : public test::FrontEndTest {
 protected:
  // Parses `source` in a fresh compilation and returns the messages.
  std::string run(const std::string& source) {
    FrontEndTest::TearDown();
    FrontEndTest::SetUp();
    parse(source.c_str());
    EXPECT_NE(ast, nullptr);
    return errors();
  }
};

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

TEST_F(BadInputTest, Table) {
  struct Case {
    std::string source;
    std::string messages;  // "*" when only the absence of a crash and an error flag matter
    int error;
  };
  std::string garbage;
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; i++) garbage += static_cast<char>(rng() % 255 + 1);
  const Case cases[] = {
      {"int x; /* never closed\n x = 1;", "main.kx:1:8: unterminated comment\n", 1},
      {"int x; x = 1; \"never closed\n x = 2;", "*", 1},
      {"int x;\n#include \"never closed\nint y;", "main.kx:2:10: lexical error, unexpected token \"\n", 1},
      {"int x;\n#include once \"", "main.kx:2:15: lexical error, unexpected token \"\n", 1},
      {"int x; x = " + std::string(10000, '(') + "x" + std::string(10000, ')') + ";",
       "main.kx:1:10007: memory exhausted\n", 1},
      {std::string(20000, '{'), "main.kx:1:5000: memory exhausted\n", 1},
      {"int f() { " + repeat("if (1) { ", 6000), "*", 1},
      {"int x; x = " + repeat("x = ", 3000) + "1;", "", 0},
      {"int x; x = " + repeat("x = ", 6000) + "1;", "main.kx:1:20002: memory exhausted\n", 1},
      {"type P { int a; } P p = " + std::string(3000, '{') + "1" + std::string(3000, '}') + ";", "", 0},
      {"int " + std::string(1 << 20, 'a') + " = " + std::string(100000, '9') + ";",
       "main.kx:1:1048584: warning: integer literal 99999999999999999999... (100000 digits) does not fit in 32 bits; it "
       "becomes -1 [-Wliteral-range]\n",
       0},
      {"float f = " + std::string(5000, '1') + "." + std::string(5000, '2') + "e99999;", "", 0},
      {garbage, "*", 1},
      {std::string("int x;\0\0x = 1;", 14), "", 0},  // the text ends at its first NUL byte
      {"int f(int a) { while (a) { pardo (i : a) { for (int j = 0; j < a; j++) { do { if (a) {", "*", 1},
      {"int f(int a) { return a; ", "main.kx:1:26: expected '}' at end of file\nmain.kx:1:14: note: to match this '{'\n", 1},
      {"type T { int a; float", "*", 1},
      {"input int a[_, _, ", "*", 1},
      {"sort(x, int.a.b.c); int q[2]; sort(q, int.a);", "*", 1},
      {"@1 (; @2 (x) ; @0;", "*", 1},
      {repeat("}", 50) + repeat(")", 50) + repeat(";", 50), "*", 1},
      {"int x; x = 1;\n" + repeat("x = x + 1;\n", 5000), "", 0},
  };
  for (const Case& c : cases) {
    std::string got = run(c.source);
    std::string shown = c.source.substr(0, 60);
    if (c.messages != "*") {
      EXPECT_EQ(got, c.messages) << "source: " << shown;
    }
    EXPECT_EQ(ast->error, c.error) << "source: " << shown;
  }
  // The next compilation is unaffected.
  EXPECT_EQ(run("int ok; ok = 1;"), "");
  EXPECT_EQ(length(ast->root_scope->items), 2);
}

// Random token soup drives error recovery through every kind of discarded
// value (open scopes, statements, expression chains, member lists, texts).
TEST_F(BadInputTest, RandomTokenSequences) {
  const char* const words[] = {"int", "float", "char", "void", "type", "T", "input", "output", "if", "else",
                               "for", "while", "pardo", "do", "return", "sort", "x", "y", "f", "sqrt",
                               "1", "2.5", "'c'", "\"s\"", "@3", ".size", ".dim", "#mode EREW", "(", ")",
                               "{", "}", "[", "]", ":", ";", ".", ",", "<", ">", "!", "+", "-", "*", "/",
                               "%", "^", "=", "&", "|", "~", "==", "~|", "++", "+=", "_", "&&", "||"};
  const int n_words = sizeof words / sizeof words[0];
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; round++) {
    std::string src = "int x; float y; type T { int a; float b; } int f(int a) { return a; }\n";
    int len = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < len; i++) {
      src += words[rng() % n_words];
      src += ' ';
    }
    run(src);
    ASSERT_NE(ast, nullptr);
    // Only a parse that reported an error may stop inside a scope.
    if (ast->current_scope != ast->root_scope) {
      ASSERT_EQ(ast->error, 1) << src;
    }
  }
}

class BadIncludeTest : public BadInputTest {
 protected:
  std::string dir, old_cwd;
  void SetUp() override {
    BadInputTest::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd = cwd;
    char tmpl[] = "/tmp/kx_badinc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    BadInputTest::TearDown();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void write(const std::string& name, const std::string& text) {
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string compile_file(const char* name) {
    FrontEndTest::TearDown();
    FrontEndTest::SetUp();
    ast = driver_parse(name);
    return errors();
  }
};

TEST_F(BadIncludeTest, ManyIncludesLongChainsAndCycles) {
  // One file plainly included thousands of times, one include after another:
  // a hundred thousand statements, which name lookup and appending must not
  // turn into a quadratic crawl.
  write("b.kx", repeat("x = x + 1;\n", 50));
  write("main.kx", "int x;\n" + repeat("#include \"b.kx\"\n", 2000));
  EXPECT_EQ(compile_file("main.kx"), "");
  EXPECT_EQ(length(ast->root_scope->items), 100001);

  // A chain of nested includes deeper than the open-file limit allows ends
  // in a reported failure, not a crash.
  const int depth = 1500;
  for (int i = 0; i < depth; i++)
    write("c" + std::to_string(i) + ".kx", "#include \"c" + std::to_string(i + 1) + ".kx\"\n");
  write("c" + std::to_string(depth) + ".kx", "int deep;");
  std::string msgs = compile_file("c0.kx");
  EXPECT_EQ(ast->error, msgs.empty() ? 0 : 1);

  // A cycle through several files, each also included once elsewhere.
  write("p.kx", "#include \"q.kx\"\n#include once \"r.kx\"\n");
  write("q.kx", "#include \"r.kx\"\n");
  write("r.kx", "#include \"p.kx\"\nint r;\n");
  EXPECT_EQ(compile_file("p.kx"), "r.kx:1:1: circular includes not allowed (p.kx)\n");

  // Files that each include the next one twice would be read 2^30 times; the
  // compilation stops entering files after a hundred thousand.
  for (int i = 0; i < 30; i++) {
    std::string next = "#include \"e" + std::to_string(i + 1) + ".kx\"\n";
    write("e" + std::to_string(i) + ".kx", next + next);
  }
  write("e30.kx", "x;\n");
  write("expo.kx", "int x;\n#include \"e0.kx\"\n");
  std::string expo = compile_file("expo.kx");
  EXPECT_EQ(expo, "e28.kx:1:1: too many files included (more than 100000), skipping e29.kx and further includes\n");
  EXPECT_EQ(std::count(expo.begin(), expo.end(), '\n'), 1);
  EXPECT_EQ(ast->error, 1);

  // An include name without its closing quote inside an included file.
  write("open.kx", "int o;\n#include \"nowhere");
  write("main2.kx", "#include \"open.kx\"\no = 1;");
  EXPECT_EQ(compile_file("main2.kx"), "open.kx:2:10: lexical error, unexpected token \"\n");
  EXPECT_EQ(length(ast->root_scope->items), 2);
}

}  // namespace
}  // namespace kx
