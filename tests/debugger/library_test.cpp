// The command loop as a library function over streams, without a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "debugger/debugger.h"
#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

// Rewinds first, because the debugger's writes leave the position at the end; then reads byte by
// byte until EOF, so the whole stream comes back as one string.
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
  // The code pushes 7 and address 0, then STC stores 7 into the one int output, which is why the
  // expected output prints 7.
  f.outputs = {{0, 0, {0}}};
  f.code = assemble("PUSHC 7\nPUSHC 0\nSTC\nENDVM\n");
  std::string file = dir.write("seven.bin", f.bytes());
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(in && out && err);
  // The trailing "run" after "quit" is never executed: the expected output shows a single "program
  // finished" and ends at the prompt where "quit" was read.
  std::fputs("run\nquit\nrun\n", in);
  std::rewind(in);
  char program[] = "kxdb", color[] = "--color=always";
  char* argv[] = {program, file.data(), color, nullptr};
  // argc is 3 because the nullptr terminator is not counted; "--color=always" makes the INFO and
  // RESET codes appear even though out is a temporary file.
  EXPECT_EQ(debugger_main(3, argv, in, out, err), 0);
  EXPECT_EQ(contents(out), "loaded file:  " + INFO + file + RESET + "\nmemory mode:  CREW\n" + INFO +
                               "input variables" + RESET + "\n" + INFO + "output variables" + RESET + "\n" +
                               "0000000000 (00000000)     : int \n" + GREETING + PROMPT + INFO + "program finished" +
                               RESET + "\n7\n" + INFO + "work: 3\ntime: 3" + RESET + "\n" + PROMPT);
  EXPECT_EQ(contents(err), "");
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

// With a file hook, the binary and "set input file" come from memory: no file is opened.
std::string hooked_binary;

// Only "mem.bin" and "in.txt" are served; false for any other name lets the debugger report it, as
// the "cannot open /etc/hostname" check expects.
bool serve_from_memory(const char* name, std::string* contents) {
  if (std::string(name) == "mem.bin") {
    *contents = hooked_binary;
    return true;
  }
  if (std::string(name) == "in.txt") {
    *contents = "41";
    return true;
  }
  return false;
}

TEST(KxdbLibrary, AFileHookServesTheBinaryAndTheInputFile) {
  binary_file f;
  f.data_size = 4;
  f.inputs = {{0, 0, {0}}};
  f.outputs = {{0, 0, {0}}};
  // Loads the input at address 0, adds 1 and stores it back, so the "41" served for in.txt yields
  // 42.
  f.code = assemble("PUSHC 0\nLDC\nPUSHC 1\nADD_INT\nPUSHC 0\nSTC\nENDVM\n");
  bytes_t bytes = f.bytes();
  hooked_binary.assign(bytes.begin(), bytes.end());
  // The hook is process-wide state, so it is cleared after debugger_main and later tests open real
  // files.
  debugger_set_file_hook(serve_from_memory);
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_TRUE(in && out && err);
  std::fputs("set input file in.txt\nrun\nset input file /etc/hostname\n", in);
  std::rewind(in);
  char program[] = "kxdb", name[] = "mem.bin", color[] = "--color=always";
  char* argv[] = {program, name, color, nullptr};
  EXPECT_EQ(debugger_main(3, argv, in, out, err), 0);
  debugger_set_file_hook(nullptr);
  std::string text = contents(out);
  // A find result of 0 means the output begins with the loaded-file line.
  EXPECT_EQ(text.find("loaded file:  " + INFO + "mem.bin" + RESET + "\n"), 0u) << text;
  EXPECT_NE(text.find(INFO + "program finished" + RESET + "\n42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot open /etc/hostname"), std::string::npos) << text;
  EXPECT_EQ(contents(err), "");
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kx::test
