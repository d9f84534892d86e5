// The reading of a submission's files on its own: what the real-path check lets through, and
// that the open after it follows no link, so that a link swapped in between is refused.
#include "grade/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kx {
namespace {

std::string folder() {
  static std::string dir = [] {
    char templ[] = "/tmp/kxgrade_files_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  return real_folder(dir);
}

void put(const std::string& name, const std::string& text) { std::ofstream(folder() + "/" + name) << text; }

TEST(GradeFiles, ReadsOnlyRegularFilesInsideTheFolder) {
  ::mkdir((folder() + "/sub").c_str(), 0755);
  ::mkdir((folder() + "/sub/inner").c_str(), 0755);
  put("sub/a.kx", "int a;\n");
  put("sub/big.kx", std::string(100, 'x'));
  put("outside.txt", "secret\n");
  ASSERT_EQ(::symlink("a.kx", (folder() + "/sub/to_a.kx").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.txt", (folder() + "/sub/out.kx").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder() + "/sub/fifo.kx").c_str(), 0644), 0);
  const std::string sub = folder() + "/sub";
  struct Case {
    const char* name;
    int64_t limit;
    int read;
    const char* text;
  } cases[] = {
      {"a.kx", 0, READ_OK, "int a;\n"},
      {"to_a.kx", 0, READ_OK, "int a;\n"},       // a link that stays inside
      {"inner/../a.kx", 0, READ_OK, "int a;\n"},
      {"out.kx", 0, READ_OUTSIDE, ""},
      {"../outside.txt", 0, READ_OUTSIDE, ""},
      {"fifo.kx", 0, READ_NOT_REGULAR, ""},       // opened without blocking, refused on fstat
      {"inner", 0, READ_NOT_REGULAR, ""},
      {"big.kx", 99, READ_TOO_LARGE, ""},
      {"big.kx", 100, READ_OK, nullptr},
      {"none.kx", 0, READ_MISSING, ""},
  };
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(read_inside(c.name, {sub}, c.limit, text), c.read);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// What read_inside opens after its check of the real path: a link met on the way down (as
// one swapped in after the check would be) is refused, in a folder or as the file.
TEST(GradeFiles, TheOpenAfterTheCheckFollowsNoLink) {
  ::mkdir((folder() + "/walk").c_str(), 0755);
  put("walk/plain.kx", "int p;\n");
  put("secret.txt", "secret\n");
  ASSERT_EQ(::symlink("../secret.txt", (folder() + "/walk/swapped.kx").c_str()), 0);
  ASSERT_EQ(::symlink("..", (folder() + "/walk/up").c_str()), 0);
  const std::string walk = folder() + "/walk";
  std::string text;
  EXPECT_EQ(read_beneath(walk, "plain.kx", 0, text), READ_OK);
  EXPECT_EQ(text, "int p;\n");
  text.clear();
  EXPECT_EQ(read_beneath(walk, "swapped.kx", 0, text), READ_NOT_REGULAR);
  EXPECT_EQ(read_beneath(walk, "up/secret.txt", 0, text), READ_NOT_REGULAR);
  EXPECT_EQ(read_beneath(walk, "../secret.txt", 0, text), READ_OUTSIDE);
  EXPECT_EQ(text, "");
}

TEST(GradeFiles, FolderNamesAreSortedAndCut) {
  ::mkdir((folder() + "/names").c_str(), 0755);
  for (const char* n : {"b", "A", "c"}) put(std::string("names/") + n, "");
  EXPECT_EQ(folder_names(folder() + "/names", 2), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(folder_names(folder() + "/nothing", 2), std::vector<std::string>{});
}

}  // namespace
}  // namespace kx
