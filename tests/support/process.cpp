/*
 * Runs a program as a child with its three standard streams redirected to files in scratch, waits
 * for it, then reads those files back and deletes them. PrintTo formats results for GoogleTest.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kx::test {

void PrintTo(const process_result& r, std::ostream* os) {
  *os << "{status " << r.status << ", out \"" << r.out << "\", err \"" << r.err << "\"}";
}

std::string read_whole_file(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = bool(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

process_result run_captured(const std::string& path, const std::vector<std::string>& argv, const std::string& input,
                            const std::string& cwd, const std::string& scratch) {
  // The pid and counter keep file names distinct between calls and between test processes that
  // share scratch.
  static std::atomic<int> counter{0};
  std::string tag = scratch + "/run" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string in_path = tag + ".in", out_path = tag + ".out", err_path = tag + ".err";
  {
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so the three opens above resolve against this process's directory,
  // not cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  process_result r;
  pid_t pid;
  int started = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 reports 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_whole_file(out_path);
    r.err = read_whole_file(err_path);
  } else {
    // The status stays -1, and out stays empty.
    r.err = "cannot start " + path;
  }
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

}  // namespace kx::test
