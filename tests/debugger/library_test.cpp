// The command loop as a library function over streams, without a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "debugger/debugger.h"
#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

std::string contents(FILE* f) {
  std::string text;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) text += char(c);
  return text;
}

TEST(KxdbLibrary, CommandLoopOverStreams) {
  scratch_dir dir;
  binary_file f;
  f.data_size = 4;
  f.outputs = {{0, 0, {0}}};
  f.code = assemble("PUSHC 7\nPUSHC 0\nSTC\nENDVM\n");
  std::string file = dir.write("seven.bin", f.bytes());
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(in && out && err);
  std::fputs("run\nquit\nrun\n", in);
  std::rewind(in);
  char program[] = "kxdb";
  char* argv[] = {program, file.data(), nullptr};
  EXPECT_EQ(debugger_main(2, argv, in, out, err), 0);
  EXPECT_EQ(contents(out), "loaded file:  " + INFO + file + RESET + "\nmemory mode:  CREW\n" + INFO +
                               "input variables" + RESET + "\n" + INFO + "output variables" + RESET + "\n" +
                               "0000000000 (00000000)     : int \n" + GREETING + PROMPT + INFO + "program finished" +
                               RESET + "\n7\n" + INFO + "work: 3\ntime: 3" + RESET + "\n" + PROMPT);
  EXPECT_EQ(contents(err), "");
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kx::test
