// Runs the real kxdb (and kxc) as child processes for scripted sessions: commands go to
// standard input from a file, standard output and standard error are captured whole.
#pragma once
#include <string>
#include <vector>

#include "tests/support/assembler.h"

namespace kx::test {

struct process_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Runs program with the arguments (argv[0] is the program path) and the given standard input.
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const std::string& directory = "");

// kxdb driven one command at a time through pipes, for sessions that change files between
// commands. Standard error goes to a file that is read after each command.
class pipe_session {
 public:
  pipe_session(const std::vector<std::string>& args, const std::string& directory);
  ~pipe_session();
  pipe_session(const pipe_session&) = delete;
  pipe_session& operator=(const pipe_session&) = delete;

  // Standard output up to the first prompt: the start-up text.
  std::string start();
  // Sends one line; returns the standard output of the command, that is everything after
  // the colour reset that follows the read line up to the start of the next prompt.
  std::string send(const std::string& line);
  // Standard error written since the last call.
  std::string err();
  // Sends the line (when given), closes standard input and waits for the end: the rest of
  // standard output, the rest of standard error and the exit status.
  process_result finish(const std::string* line = nullptr);

 private:
  std::string read_to_prompt();
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string err_path_;
  size_t err_seen_ = 0;
  std::string pending_;
};

// A fresh directory for one test's files, removed with its contents at destruction.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the directory and returns its full path.
  std::string write(const std::string& name, const std::string& contents) const;
  std::string write(const std::string& name, const bytes_t& contents) const;

 private:
  std::string path_;
};

// The debugger's colours and the bytes one command's prompt leaves on a non-terminal.
extern const std::string INFO, ERR, WARN, HIT, BRIGHT, PRIVATE, RESET, PROMPT, GREETING;

std::string kxdb_path();
std::string kxc_path();
bool kxc_available();

}  // namespace kx::test
