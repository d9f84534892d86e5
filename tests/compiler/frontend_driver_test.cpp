// The source-file driver: include trees on disk, include-once, circular and
// missing files, normalised names in messages, preloaded texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend_support.h"

namespace kx {
namespace {

// Runs each test inside a fresh temporary directory holding the source tree.
class DriverTest : public test::FrontEndTest {
 protected:
  // Path of the per-test temporary directory; TearDown deletes it with everything the test wrote
  // into it.
  std::string dir;
  // Working directory before the test, restored before the temporary directory is deleted.
  std::string old_cwd;

  // The base fixture is set up first. mkdtemp rewrites the XXXXXX of tmpl in place, which is why
  // tmpl is a writable array. The chdir makes every relative name in a test, and in the include
  // directives it writes, resolve inside the new directory.
  void SetUp() override {
    test::FrontEndTest::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd = cwd;
    char tmpl[] = "/tmp/kx_driver_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // The base fixture is torn down first. The chdir back must come before rm -rf, otherwise the
  // process would be left in a directory that no longer exists.
  void TearDown() override {
    test::FrontEndTest::TearDown();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // For a name such as "lib/a.kx" the directory "lib" is made first with mkdir -p. fputs stops at
  // the first NUL byte, so texts holding NUL bytes are written with fwrite instead.
  void write(const std::string& name, const std::string& text) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      std::string cmd = "mkdir -p '" + name.substr(0, slash) + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // The result is kept in the fixture's ast, where errors() and the node lookups of each test read
  // it.
  ast_t* compile(const char* main) {
    ast = driver_parse(main);
    return ast;
  }
};

// Both reports point at 2:3, so the second include rescans lib/a.kx from its first line and column
// instead of continuing from where the first one ended.
TEST_F(DriverTest, PlainIncludesAreReadEachTimeFromTheirStart) {
  write("main.kx", "#include \"lib/a.kx\"\n#include \"lib/a.kx\"\n$ 1;\n");
  write("lib/a.kx", "\n  $ 1;\n");
  compile("main.kx");
  EXPECT_EQ(errors(),
            "lib/a.kx:2:3: lexical error, unexpected token $\n"
            "lib/a.kx:2:3: lexical error, unexpected token $\n"
            "main.kx:3:1: lexical error, unexpected token $\n");
}

// "#includeonce" without a space counts as include-once as well. The include once in c.kx is
// skipped because main.kx already read b.kx, which leaves three items.
TEST_F(DriverTest, IncludeOnceReadsAFileOnlyAtItsFirstPlace) {
  write("main.kx", "#include once \"b.kx\"\n#includeonce\"b.kx\" #include \"c.kx\"\nx = 1;");
  write("b.kx", "int x;\n");
  write("c.kx", "#include once \"b.kx\" x = 2;\n");
  compile("main.kx");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(length(ast->root_scope->items), 3);  // x, x = 2, x = 1
}

// The included text "x" joins the surrounding tokens, so "x = 3;" becomes one statement: int x, x
// = 3 and @1.
TEST_F(DriverTest, DirectiveMayBeFollowedByTokensOnItsLine) {
  write("main.kx", "int x; #include \"one.kx\" = 3; @1;");
  write("one.kx", "x");
  compile("main.kx");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(length(ast->root_scope->items), 3);
}

TEST_F(DriverTest, SelfIncludeIsCircularUnlessOnce) {
  write("main.kx", "int x;\n#include \"main.kx\"\n#include once \"main.kx\"\nx = 1;\n");
  compile("main.kx");
  EXPECT_EQ(errors(), "main.kx:2:1: circular includes not allowed (main.kx)\n");
  EXPECT_EQ(ast->error, 1);
}

// The cycle is reported at the include in c.kx that leads back to a.kx, naming a.kx.
TEST_F(DriverTest, CycleThroughSeveralFiles) {
  write("a.kx", "int a;\n#include \"b.kx\"\n");
  write("b.kx", "#include \"c.kx\"\n");
  write("c.kx", "#include \"a.kx\"\nint c;\n");
  compile("a.kx");
  EXPECT_EQ(errors(), "c.kx:1:1: circular includes not allowed (a.kx)\n");
  EXPECT_EQ(ast->error, 1);
  EXPECT_NE(ast_node_find(ast->root_scope->items, "c"), nullptr);  // scanning went on in c.kx
}

TEST_F(DriverTest, MissingIncludeFailsTheCompilationAndScanningGoesOn) {
  write("src/main.kx", "#include \"none.kx\"\n#include once \"none.kx\"\nint y;\n#include \"none.kx\"\n");
  compile("src/main.kx");
  EXPECT_EQ(errors(),
            "src/main.kx:1:1: cannot open file src/none.kx\n  No such file or directory\n"
            "src/main.kx:4:1: cannot open file src/none.kx\n  No such file or directory\n");
  EXPECT_EQ(ast->error, 1);
  EXPECT_NE(ast_node_find(ast->root_scope->items, "y"), nullptr);
}

// The main file name is normalised in the message: "./nothere/../nothere.kx" becomes nothere.kx.
// The failed unit still has a default mode and no types.
TEST_F(DriverTest, MissingMainFileGivesAnEmptyFailedUnit) {
  compile("./nothere/../nothere.kx");
  EXPECT_EQ(errors(), "driver error: cannot open file nothere.kx\n  No such file or directory\n");
  EXPECT_EQ(ast->error, 1);
  EXPECT_EQ(ast->types, nullptr);
  EXPECT_EQ(ast->mode, TOK_MODE_CREW);
}

TEST_F(DriverTest, DirectoryIsNotASourceFile) {
  write("sub/x.kx", "int x;");
  write("main.kx", "#include \"sub\"\nint y;");
  compile("main.kx");
  EXPECT_EQ(errors(), "main.kx:1:1: cannot open file sub\n  Is a directory\n");
}

// "./deeper/../z.kx" inside inc/x.kx is reported as src/../inc/z.kx, so the "deeper/.." part is
// removed while the leading ".." stays.
TEST_F(DriverTest, RelativeAndAbsoluteNames) {
  write("src/main.kx", "#include \"../inc/x.kx\"\n#include \"" + dir + "/abs.kx\"\nx = y;");
  write("inc/x.kx", "int x;\n#include \"./deeper/../z.kx\"");
  write("inc/z.kx", "q;");
  write("abs.kx", "int y;");
  compile("src/main.kx");
  // ".." at the start of an include name stays under the including file's
  // directory; an absolute name is taken unchanged.
  EXPECT_EQ(errors(), "src/../inc/z.kx:1:1: q is not a variable\n");
  // y comes from abs.kx, and its location keeps the absolute name exactly as it was written.
  variable_t* y = node_variable(ast_node_find(ast->root_scope->items, "y"));
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(ast_node_find(ast->root_scope->items, "y")->loc.first_file, dir + "/abs.kx");
}

TEST_F(DriverTest, NamesThatNormaliseDifferentlyAreDifferentFiles) {
  write("lib/a.kx", "#include once \"../c.kx\"\n#include once \"c.kx\"\n");
  write("lib/c.kx", "int c;\n");
  write("c.kx", "int top;\n");
  compile("lib/a.kx");
  // "lib/../c.kx" and "lib/c.kx" are two files.
  EXPECT_EQ(errors(), "");
  EXPECT_NE(ast_node_find(ast->root_scope->items, "top"), nullptr);
  EXPECT_NE(ast_node_find(ast->root_scope->items, "c"), nullptr);
}

TEST_F(DriverTest, LocationsReturnToTheIncludingFile) {
  write("main.kx", "int a;\n  #include \"i.kx\" b;\nc;\n");
  write("i.kx", "\n\nz;");
  compile("main.kx");
  EXPECT_EQ(errors(),
            "i.kx:3:1: z is not a variable\n"
            "main.kx:2:19: b is not a variable\n"
            "main.kx:3:1: c is not a variable\n");
}

// The unterminated comment stops at the end of i.kx, and "a = 1;" in main.kx still parses, giving
// three items: a, b and the assignment.
TEST_F(DriverTest, BlockCommentOpenAtTheEndOfAnIncludeEndsThere) {
  write("main.kx", "int a;\n#include \"i.kx\" a = 1;\n");
  write("i.kx", "int b; /* open");
  compile("main.kx");
  EXPECT_EQ(errors(), "i.kx:1:8: unterminated comment\n");
  EXPECT_EQ(length(ast->root_scope->items), 3);
}

TEST_F(DriverTest, AbandonedParseInsideAnIncludeLeavesTheDriverReusable) {
  write("main.kx", "int a;\n#include \"i.kx\"\n");
  write("i.kx", "a = " + std::string(10000, '(') + "a;");
  compile("main.kx");
  EXPECT_EQ(errors(), "i.kx:1:10000: memory exhausted\n");
  test::FrontEndTest::TearDown();
  test::FrontEndTest::SetUp();
  write("ok.kx", "int b; b = 2;");
  compile("ok.kx");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(length(ast->root_scope->items), 2);
  EXPECT_EQ(ast->root_scope->items->loc.first_line, 1);
}

// Before any file is pushed, every position query gives null or -1, and setting a position has no
// effect.
TEST_F(DriverTest, PositionsAndPreloading) {
  EXPECT_EQ(driver_current_file(), nullptr);
  EXPECT_EQ(driver_current_line(), -1);
  EXPECT_EQ(driver_current_column(), -1);
  driver_set_current_pos(5, 5);  // nothing is current: ignored

  driver_set_file("p.kx", "int x;");
  driver_push_file("p.kx", false);
  EXPECT_STREQ(driver_current_file(), "p.kx");
  EXPECT_EQ(driver_current_line(), 1);
  driver_set_current_pos(3, 7);
  EXPECT_EQ(driver_current_column(), 7);
  driver_set_file("p.kx", "int y;");
  EXPECT_EQ(errors(), "driver error: declined to preload current file, skipping\n");
  // Popping the only open file returns false and leaves nothing current.
  EXPECT_FALSE(driver_pop_file());
  EXPECT_EQ(driver_current_file(), nullptr);

  // A preloaded text replaces the file on disk.
  write("q.kx", "garbage $");
  // Clears the earlier decline message so it does not appear in this compilation's errors.
  clear_errors();
  driver_set_file("q.kx", "int fine;");
  compile("q.kx");
  EXPECT_EQ(errors(), "");
  EXPECT_NE(ast_node_find(ast->root_scope->items, "fine"), nullptr);
}

// Text held in memory is compiled exactly as the same bytes read from a file, NUL bytes too.
TEST_F(DriverTest, TextInMemoryReadsLikeTheSameBytesInAFile) {
  // The explicit lengths keep the embedded NUL bytes, for example 16 bytes for the second text; a
  // plain C string would end at the NUL.
  const std::string cases[] = {
      std::string("int x;\nint y;\n"),
      std::string("int x;\0 int y;\n", 16),
      std::string("int a; /* \0 */ int b;", 22),
      std::string("\0", 1),
  };
  for (const std::string& text : cases) {
    FILE* f = fopen("disk.kx", "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    compile("disk.kx");
    std::string from_disk = errors();
    int disk_error = ast->error;
    bool disk_has_x = ast_node_find(ast->root_scope->items, "x") != nullptr;
    // Driver, AST and messages are reset by hand so that the in-memory parse starts from the same
    // empty state the disk parse had.
    driver_destroy();
    ast_t_delete(ast);
    clear_errors();
    driver_init();

    ast = driver_parse_text("disk.kx", text.data(), text.size());
    EXPECT_EQ(errors(), from_disk) << text;
    EXPECT_EQ(ast->error, disk_error) << text;
    EXPECT_EQ(ast_node_find(ast->root_scope->items, "x") != nullptr, disk_has_x) << text;
    driver_destroy();
    ast_t_delete(ast);
    ast = nullptr;
    clear_errors();
    driver_init();
  }
}

// With a file hook, files that were not preloaded come from the hook and never from disk.
bool served_file(const char* name, std::string* text) {
  // The hook answers only for "src/lib.kx" and declines every other name by returning false.
  if (std::string(name) != "src/lib.kx") return false;
  *text = "int from_hook;";
  return true;
}

TEST_F(DriverTest, AFileHookReplacesTheFileSystem) {
  write("src/lib.kx", "int from_disk;");
  write("src/other.kx", "int other;");
  // The hook is removed right after the parse, so it affects only this compilation.
  driver_set_file_hook(served_file);
  const char main_text[] = "#include \"lib.kx\"\n#include \"other.kx\"\nint y;\n";
  ast = driver_parse_text("src/main.kx", main_text, sizeof main_text - 1);
  driver_set_file_hook(nullptr);
  // src/other.kx exists on disk, but the hook declines it, so opening it fails. Unlike disk
  // failures, this message has no system reason line.
  EXPECT_EQ(errors(), "src/main.kx:2:1: cannot open file src/other.kx\n");
  EXPECT_NE(ast_node_find(ast->root_scope->items, "from_hook"), nullptr);
  EXPECT_EQ(ast_node_find(ast->root_scope->items, "from_disk"), nullptr);
  EXPECT_NE(ast_node_find(ast->root_scope->items, "y"), nullptr);
}

}  // namespace
}  // namespace kx
