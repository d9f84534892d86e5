/*
 * Starts kxdb and kxc as child processes for tests in two ways. run_process feeds standard input
 * from a file in a scratch_dir, waits for the child, then reads the captured output and error
 * files. pipe_session keeps kxdb running behind two pipes and reads its output up to each prompt.
 * The colour constants are the escape sequences found in session text, and BRIGHT alone marks
 * where a prompt begins on a pipe. A pipe_session is used as start, then any number of send calls,
 * then finish; err may be called between them.
 */
#include "tests/debugger/kxdb_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kx::test {

const std::string INFO = "\033[36;1m", ERR = "\033[31;1m", WARN = "\033[93;1m", HIT = "\033[32;1m",
                  BRIGHT = "\033[37;1m", PRIVATE = "\033[37;0m", RESET = "\033[0m";
const std::string PROMPT = BRIGHT + RESET;
const std::string GREETING = "type " + BRIGHT + "help" + RESET + " for the list of commands\n";

// The paths are fixed at build time by pasting the KX_BINARY_DIR literal in front of the file
// name; kxc_available is true only when that file exists and this process may execute it.
std::string kxdb_path() { return KX_BINARY_DIR "/debugger/kxdb"; }
std::string kxc_path() { return KX_BINARY_DIR "/compiler/kxc"; }
bool kxc_available() { return access(kxc_path().c_str(), X_OK) == 0; }

namespace {

// A file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

scratch_dir::scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kxdb_test_XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, so the pattern must be a writable buffer; on
  // failure path_ stays empty and the destructor removes nothing.
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::write(const std::string& name, const std::string& contents) const {
  std::string full = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::ofstream(full, std::ios::binary) << contents;
  return full;
}

std::string scratch_dir::write(const std::string& name, const bytes_t& contents) const {
  return write(name, std::string(contents.begin(), contents.end()));
}

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const std::string& directory) {
  // The three I/O files live in this directory and are removed when run_process returns, after
  // both captures have been read.
  scratch_dir io;
  std::string in_path = io.write("stdin", input);
  std::string out_path = io.path() + "/stdout", err_path = io.path() + "/stderr";
  process_result result;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 126 means setup failed and 127 means execv returned; the caller sees them as
    // ordinary statuses.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // The sessions compare kxdb's colours, which it writes to pipes and files on request only.
    std::string always = "--color=always";
    // This flag goes before the caller's arguments.
    if (program == kxdb_path()) argv.push_back(always.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // For example, a child killed by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace kx::test

namespace kx::test {

pipe_session::pipe_session(const std::vector<std::string>& args, const std::string& directory) {
  signal(SIGPIPE, SIG_IGN);  // a write after kxdb ended fails instead of ending the test
  err_path_ = directory + "/kxdb.stderr";
  int in[2], out[2];
  // If a pipe cannot be made, the descriptors stay -1, so a later send returns "<write failed>".
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err, 2);
    // The child drops the parent's ends, so closing to_child_ in the parent gives kxdb end of
    // input.
    close(in[1]);
    close(out[0]);
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::string program = kxdb_path();
    std::string always = "--color=always";
    std::vector<char*> argv{program.data(), always.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // With the parent's write end closed, reads return 0 once kxdb exits.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

pipe_session::~pipe_session() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// In a pipe, kxdb's prompt is only its colour: the output stops with it while the next line
// is awaited. The limit only keeps a hung program from hanging the suite.
std::string pipe_session::read_to_prompt() {
  for (;;) {
    // For example, pending_ "x\n" followed by BRIGHT returns "x\n" and empties pending_.
    if (pending_.size() >= BRIGHT.size() && pending_.compare(pending_.size() - BRIGHT.size(), BRIGHT.size(), BRIGHT) == 0) {
      std::string before = pending_.substr(0, pending_.size() - BRIGHT.size());
      pending_.clear();
      return before;
    }
    struct pollfd p = {from_child_, POLLIN, 0};
    // The poll waits at most 30 s. On timeout or end of output, pending_ is returned with a marker
    // but not cleared.
    if (poll(&p, 1, 30000) <= 0) return pending_ + "<no prompt>";
    char buffer[4096];
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return pending_ + "<end of output>";
    pending_.append(buffer, size_t(n));
  }
}

std::string pipe_session::start() { return read_to_prompt(); }

std::string pipe_session::send(const std::string& line) {
  std::string text = line + "\n";
  if (write(to_child_, text.data(), text.size()) != ssize_t(text.size())) return "<write failed>";
  std::string out = read_to_prompt();
  // This drops the RESET that completes the previous prompt after the line is read.
  if (out.compare(0, RESET.size(), RESET) == 0) out.erase(0, RESET.size());
  return out;
}

std::string pipe_session::err() {
  std::string all = slurp(err_path_);
  // err_seen_ counts the bytes already returned, so each call yields only text added since the
  // last one.
  std::string fresh = all.size() > err_seen_ ? all.substr(err_seen_) : "";
  err_seen_ = all.size();
  return fresh;
}

process_result pipe_session::finish(const std::string* line) {
  process_result result;
  if (line) {
    std::string text = *line + "\n";
    if (write(to_child_, text.data(), text.size()) != ssize_t(text.size())) return result;
  }
  // Closing standard input lets kxdb finish. Output is then drained until end of file or a 30 s
  // silence, and the child is reaped; pid_ is set to -1 so the destructor kills nothing.
  close(to_child_);
  to_child_ = -1;
  result.out = pending_;
  pending_.clear();
  char buffer[4096];
  for (;;) {
    struct pollfd p = {from_child_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, size_t(n));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = err();
  return result;
}

}  // namespace kx::test
