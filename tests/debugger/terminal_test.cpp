// kxdb at a real pseudo-terminal: the prompt, tab completion of whole lines, cycling through
// candidates, the history under the up arrow, and end of input.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/debugger/kxdb_process.h"

namespace kx::test {
namespace {

// kxdb running on the slave side of a pty; the test types on the master side.
class terminal_session {
 public:
  explicit terminal_session(const std::string& binary) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 120;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      execl(kxdb_path().c_str(), kxdb_path().c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~terminal_session() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads until text appears after position from of everything shown so far; returns the
  // position just after it, or npos when the program stopped writing without showing it.
  // The generous limit only keeps a broken build from hanging the suite.
  size_t wait_for(const std::string& text, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t found = shown_.find(text, from);
      if (found != std::string::npos) return found + text.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string::npos;
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return std::string::npos;
      shown_.append(buffer, size_t(n));
    }
  }

  // Waits for the program to end and returns its exit status.
  int exit_status() {
    char buffer[4096];
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;  // silent for long: the status tells what happened
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, size_t(n));
    }
    kill(pid_, SIGKILL);  // no effect on a program that has ended; ends a hung one
    int status = 0;
    waitpid(pid_, &status, 0);
    finished_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Types keys that should end the program, again each time it stays silent and alive for
  // half a second (a key typed while the terminal changes modes may be lost), then returns
  // its exit status.
  int type_until_exit(const std::string& keys) {
    for (int attempt = 0; attempt < 40; attempt++) {
      type(keys);
      int status = 0;
      for (int wait = 0; wait < 10; wait++) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char buffer[4096];
          ssize_t n = read(master_, buffer, sizeof buffer);
          if (n > 0) shown_.append(buffer, size_t(n));
        }
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          finished_ = true;
          return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
    }
    return exit_status();
  }

  // Types keys until text appears after position from (again each time it has not appeared
  // within half a second: a key may reach the program before it listens for it). The
  // position just after the text, or npos.
  size_t type_until_shown(const std::string& keys, const std::string& text, size_t from) {
    for (int attempt = 0; attempt < 40; attempt++) {
      type(keys);
      for (int wait = 0; wait < 10; wait++) {
        size_t found = shown_.find(text, from);
        if (found != std::string::npos) return found + text.size();
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char buffer[4096];
          ssize_t n = read(master_, buffer, sizeof buffer);
          if (n <= 0) return std::string::npos;
          shown_.append(buffer, size_t(n));
        }
      }
    }
    return std::string::npos;
  }

  const std::string& shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool finished_ = false;
  std::string shown_;
};

// int output r = 42, and the end.
bytes_t answer_program() {
  binary_file f;
  f.data_size = 4;
  f.outputs = {{0, 0, {0}}};
  f.code = assemble("PUSHC 42\nPUSHC 0\nSTC\nENDVM\n");
  return f.bytes();
}

TEST(KxdbTerminal, CompletionHistoryAndEndOfInput) {
  scratch_dir dir;
  std::string file = dir.write("answer.bin", answer_program());
  terminal_session s(file);
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // A partial command completes to the whole line on Tab; Enter then runs it.
  s.type("descr");
  pos = s.wait_for("descr", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\t");
  pos = s.wait_for("ibe", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\r");
  pos = s.wait_for("loaded file:  " + INFO + file + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // The up arrow brings back the line as it was entered, completed.
  s.type("\033[A");
  pos = s.wait_for("describe", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\r");
  pos = s.wait_for("loaded file:  " + INFO + file + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // "r" offers reload and run: the first Tab shows reload, the second run.
  s.type("r\t");
  pos = s.wait_for("eload", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\t");
  pos = s.wait_for("un", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\r");
  pos = s.wait_for(INFO + "program finished" + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for("42", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // Control-D on an empty line ends the session with status 0.
  EXPECT_EQ(s.type_until_exit("\004"), 0) << s.shown();
}

TEST(KxdbTerminal, InterruptAtThePromptDropsTheLine) {
  scratch_dir dir;
  std::string file = dir.write("answer.bin", answer_program());
  terminal_session s(file);
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  // The half-typed line is dropped and a new prompt asks again; the session goes on.
  s.type("he\003");
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("run\r");
  pos = s.wait_for(INFO + "program finished" + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  EXPECT_EQ(s.shown().find("unknown command"), std::string::npos) << s.shown();
  // Control-D ends the session after an interrupt too, even when typed before the prompt is back.
  EXPECT_EQ(s.type_until_exit("\004"), 0) << s.shown();
}

// Tab after print completes a visible variable's name, after "set input file" a file name;
// several candidates are listed under the line, and Tab goes through them.
TEST(KxdbTerminal, CompletionOfVariablesAndFileNames) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("tallies.kx", "output int total = 4;\nint tally = 5;\nint n = total + tally;\n");
  process_result compiled = run_process(kxc_path(), {"-o", "tallies.bin", "tallies.kx"}, "", dir.path());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  dir.write("input_one.txt", "1");
  dir.write("input_two.txt", "2");
  terminal_session s(dir.path() + "/tallies.bin");
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("run\r");
  pos = s.wait_for(INFO + "program finished" + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // One candidate: the name is completed in place.
  s.type("print ta\t");
  pos = s.wait_for("lly", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type(" + t\t");
  // Two candidates: both listed, the first one shown.
  pos = s.wait_for("tally  total\r\n", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for("print tally + tally", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\t");
  pos = s.wait_for("otal", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\r");
  pos = s.wait_for("int tally + total = 9", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();

  // File names after set input file, from the directory typed.
  s.type("set input file " + dir.path() + "/inp\t");
  pos = s.wait_for("input_one.txt  input_two.txt\r\n", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\t\r");
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("input\r");
  pos = s.wait_for("<string>" + RESET + "\r\n2", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  // A further command completes from its beginning.
  s.type("tb\t");
  pos = s.wait_for("reak", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type(" 3\r");
  pos = s.wait_for("temporary breakpoint 1 at tallies.kx:3", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  // Control-D leaves the shell's prompt a line of its own.
  EXPECT_EQ(s.type_until_exit("\004"), 0) << s.shown();
  // (The terminal itself may echo the key as ^D first.)
  std::string after = s.shown().substr(pos);
  EXPECT_TRUE(after == RESET + "\r\n" || after == "^D" + RESET + "\r\n") << s.shown();
}

// A Control-D typed while a command is still running (here a long run) ends the session at
// the next prompt: between prompts the terminal is out of line mode, which would otherwise
// turn the key into an end-of-line marker that the editor then reads as a NUL character.
// Typed once, never again: a session that does not end fails at the silence limit.
TEST(KxdbTerminal, ControlDTypedWhileACommandRunsEndsTheSession) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("long.kx", "output int r;\nint i = 0;\nwhile (i < 3000000) i = i + 1;\nr = i;\n");
  process_result compiled = run_process(kxc_path(), {"-o", "long.bin", "long.kx"}, "", dir.path());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  terminal_session s(dir.path() + "/long.bin");
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("run\r");
  pos = s.wait_for("run", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("\004");
  EXPECT_EQ(s.exit_status(), 0) << s.shown();
  EXPECT_NE(s.shown().find("3000000", pos), std::string::npos) << s.shown();
}

// Control-C stops a program that would run for ever.
TEST(KxdbTerminal, ControlCInterruptsARunningProgram) {
  scratch_dir dir;
  binary_file f;
  f.data_size = 4;
  f.code = assemble("L:\nPUSHC 1\nPUSHC 0\nSTC\nJMP @L\nENDVM\n");
  std::string file = dir.write("forever.bin", f.bytes());
  terminal_session s(file);
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("run\r");
  pos = s.wait_for("run", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.type_until_shown("\003", WARN + "interrupted" + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  // The stopped run shows its work and time.
  s.type("info wt\r");
  pos = s.wait_for("live threads: 1", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  // Control-D ends the session after an interrupt too, even when typed before the prompt is back.
  EXPECT_EQ(s.type_until_exit("\004"), 0) << s.shown();
}

// Control-C stops a long command that runs no machine step: here the printing of an array
// of twenty million elements.
TEST(KxdbTerminal, ControlCStopsALongPrint) {
  if (!kxc_available()) GTEST_SKIP() << "kxc is not built";
  scratch_dir dir;
  dir.write("big.kx", "output int A[20000000];\n@1;\n");
  process_result compiled = run_process(kxc_path(), {"-o", "big.bin", "big.kx"}, "", dir.path());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  terminal_session s(dir.path() + "/big.bin");
  ASSERT_TRUE(s.started());
  const std::string prompt = BRIGHT + ">> ";
  size_t pos = s.wait_for("for the list of commands\r\n" + prompt, 0);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("run\r");
  pos = s.wait_for("breakpoint @1", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown();
  s.type("print A\r");
  pos = s.wait_for("int A[20000000] = [0 0 0", pos);
  ASSERT_NE(pos, std::string::npos) << s.shown().substr(0, 2000);
  pos = s.type_until_shown("\003", WARN + "(interrupted)" + RESET, pos);
  ASSERT_NE(pos, std::string::npos) << s.shown().substr(s.shown().size() > 2000 ? s.shown().size() - 2000 : 0);
  pos = s.wait_for(prompt, pos);
  ASSERT_NE(pos, std::string::npos);
  // Far less than the whole array was printed, and the session goes on.
  EXPECT_LT(s.shown().size(), size_t(20000000));
  s.type("info mode\r");
  pos = s.wait_for("memory mode: CREW", pos);
  ASSERT_NE(pos, std::string::npos);
  EXPECT_EQ(s.type_until_exit("\004"), 0);
}

}  // namespace
}  // namespace kx::test
