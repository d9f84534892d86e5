// kxgrade: grades submissions against a task file — compiles each, checks its memory mode,
// runs the tests and measures the growth of W and T — each in a child process of its own.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "analysis/run.h"
#include "common/cli.h"
#include "grade/check.h"
#include "grade/task.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Returned for any refusal before grading and for a report that cannot be written; 0 means every
// submission passed and 1 that some failed.
constexpr int EXIT_BAD = 2;  // a wrong command line, task file or report

struct settings_t {
  std::string task;
  std::vector<std::string> paths;
  std::string json_file;
  int parallel = 0;
  // shard runs from 1 to shards; 1/1 grades everything.
  int shard = 1, shards = 1;
  bool merge = false;
  bool lenient = false;
  double timeout_total = 0;  // seconds for the whole run (0: none)
};

constexpr int EXIT_TIMEOUT = 3;  // --timeout-total ended the run: the report is partial

void print_help(FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [options] task.toml submission...\n", program);
  std::fprintf(to, "       %s --merge [--json file] report.json...\n", program);
  std::fprintf(to, "A submission is a folder holding the task's source file, or a .kx file; a folder\n");
  std::fprintf(to, "of submissions grades each of its sub-folders and .kx files.\n");
  std::fprintf(to, "options:\n");
  std::fprintf(to, "--json file     write the whole report as JSON to file (\"-\": standard output)\n");
  std::fprintf(to, "-j N            grade N submissions at once (default: the number of cores)\n");
  std::fprintf(to, "--shard K/N     grade only the K-th of N equal parts of the sorted submissions\n");
  std::fprintf(to, "--merge         join the JSON reports of shards into one report\n");
  std::fprintf(to, "--lenient       pass an inconclusive growth class\n");
  std::fprintf(to, "--timeout-total S  stop grading after S seconds with a partial report (exit 3)\n");
  std::fprintf(to, "-h, --help      print this screen and exit\n");
  std::fprintf(to, "--version       print the version and exit\n");
  std::fflush(to);
}

// No exit status is negative, so this tells run that the options were accepted and grading goes
// on.
constexpr int GO = -1;

int parse_options(int argc, char** argv, settings_t& s) {
  const char* program = "kxgrade";
  command_line_t cl{program, print_help};
  cl.wrong_status = EXIT_BAD;
  cl.short_reminder = true;
  enum { OPT_VERSION = LONG_OPTION, OPT_JSON, OPT_SHARD, OPT_MERGE, OPT_LENIENT, OPT_TIMEOUT_TOTAL };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, OPT_VERSION},
      {"json", required_argument, nullptr, OPT_JSON}, {"shard", required_argument, nullptr, OPT_SHARD},
      {"merge", no_argument, nullptr, OPT_MERGE}, {"lenient", no_argument, nullptr, OPT_LENIENT},
      {"timeout-total", required_argument, nullptr, OPT_TIMEOUT_TOTAL},
      {nullptr, 0, nullptr, 0},
  };
  // Zero makes getopt_long start over and reset its own state, not just the index.
  optind = 0;
  opterr = 0;
  int c;
  // The leading ':' together with opterr 0 makes getopt return ':' for a missing argument and '?'
  // for an unknown option without printing anything; both reach rejected_option_status.
  while ((c = getopt_long(argc, argv, ":hj:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': return help_status(cl);
      case OPT_VERSION: print_version(stdout, "kxgrade"); return 0;
      case OPT_JSON: s.json_file = optarg; break;
      case OPT_MERGE: s.merge = true; break;
      case OPT_LENIENT: s.lenient = true; break;
      case OPT_TIMEOUT_TOTAL: {
        char* end = nullptr;
        double v = std::strtod(optarg, &end);
        // The end pointer must reach the end of the text, so "5s" and "" are refused, as are
        // "inf", "nan", 0 and negative values.
        if (*optarg == 0 || *end || !std::isfinite(v) || v <= 0)
          return usage_error(cl, std::string("--timeout-total needs a number of seconds above 0, not '") + optarg + "'");
        s.timeout_total = v;
        break;
      }
      case 'j': {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (*optarg == 0 || *end || n < 1 || n > 1024) return usage_error(cl, "-j needs a count from 1 to 1024");
        s.parallel = int(n);
        break;
      }
      case OPT_SHARD: {
        int k = 0, n = 0;
        char tail = 0;
        // The %c catches trailing text and makes sscanf return 3: "2/3" is accepted, while "2/3x",
        // "2" and "0/3" are not.
        if (std::sscanf(optarg, "%d/%d%c", &k, &n, &tail) != 2 || n < 1 || k < 1 || k > n)
          return usage_error(cl, std::string("--shard needs K/N with 1 <= K <= N, not '") + optarg + "'");
        s.shard = k;
        s.shards = n;
        break;
      }
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  // With --merge the operands are report files and no task is read; -j and --shard are parsed but
  // play no part there.
  if (s.merge) {
    if (optind == argc) return usage_error(cl, "--merge needs report files");
    s.paths.assign(argv + optind, argv + argc);
    return GO;
  }
  if (argc - optind < 2) {
    // No operand at all prints the help screen; a task with no submission is an error.
    if (optind == argc) return help_status(cl);
    return usage_error(cl, "give a task file and at least one submission");
  }
  s.task = argv[optind];
  s.paths.assign(argv + optind + 1, argv + argc);
  // sysconf can return -1, so at least one submission is graded at a time.
  if (s.parallel == 0) s.parallel = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return GO;
}

// ---- submissions ----

bool is_kx_file(const fs::path& p) { return p.extension() == ".kx"; }

// A submission of one .kx file: its names are relative to the file's folder.
submission_t file_submission(const fs::path& file) {
  fs::path folder = file.parent_path();
  // A file with no folder part, such as "a.kx", gets "." as its folder, with name "a" and file
  // "a.kx".
  return {file.stem().string(), file.string(), folder.empty() ? "." : folder.string(), file.filename().string(), false};
}

// A folder submission: its names are relative to the folder.
submission_t folder_submission(const task_t& task, const fs::path& dir) {
  // For folder "s/ann" and source "main.kx" the name is "ann" and the source "s/ann/main.kx".
  return {dir.filename().string(), (dir / task.source).string(), dir.string(), task.source, true};
}

// The submissions the paths name, sorted by name. 0, or -1 with a message. Links and other
// files in a folder of submissions are submissions too: their own checks refuse them.
int find_submissions(const task_t& task, const std::vector<std::string>& paths, std::vector<submission_t>& out,
                     std::string& error) {
  std::error_code ec;
  for (const std::string& p : paths) {
    // A trailing slash leaves an empty filename after normalising ("subs/"), so the parent is
    // taken to get "subs" and a non-empty name.
    fs::path path = fs::path(p).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    // is_regular_file follows links, so a link to a .kx file named on the command line is one file
    // submission.
    if (fs::is_regular_file(path, ec)) {
      if (!is_kx_file(path)) {
        error = "not a .kx file or folder: " + p;
        return -1;
      }
      out.push_back(file_submission(path));
    } else if (fs::is_directory(path, ec)) {
      // symlink_status makes a source that is a dangling link still count, so such a folder is one
      // submission rather than a folder of submissions.
      if (fs::exists(fs::symlink_status(path / task.source, ec))) {  // one submission's own folder
        out.push_back(folder_submission(task, path));
        continue;
      }
      std::vector<fs::path> entries;
      // The iteration order is unspecified; the sort below fixes it.
      for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) entries.push_back(e.path());
      if (ec) {
        error = "cannot read folder " + p;
        return -1;
      }
      for (const fs::path& e : entries) {
        fs::file_status st = fs::symlink_status(e, ec);
        // A .kx entry that is not a folder (a file or a link) is a file submission. A folder, or a
        // link of any other name, is a folder submission. Other files are skipped.
        if (is_kx_file(e) && !fs::is_directory(st)) out.push_back(file_submission(e));
        else if (fs::is_directory(st) || fs::is_symlink(st)) out.push_back(folder_submission(task, e));
      }
    } else {
      error = "no such file or folder: " + p;
      return -1;
    }
  }
  // stable_sort keeps equal names in command-line order, so the duplicate message names them in
  // that order.
  std::stable_sort(out.begin(), out.end(), [](const submission_t& a, const submission_t& b) { return a.name < b.name; });
  // After the sort, equal names are neighbours: "a/" and "a.kx" both give "a" and are refused.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].name == out[i - 1].name) {
      error = "two submissions are called " + out[i].name + ": " + out[i - 1].source + " and " + out[i].source;
      return -1;
    }
  return 0;
}

// ---- the expected outputs of the reference ----

int reference_outputs(task_t& task, std::string& error) {
  bool needed = false;
  // The reference is compiled only when some test has neither an expected output nor a checker.
  for (const grade_test_t& t : task.tests) needed = needed || (!t.has_expected && t.checker.empty());
  if (!needed) return 0;
  std::vector<unsigned char> binary;
  std::string messages;
  if (compile_source(task.reference, binary, messages) != 0) {
    error = task.reference + ": the reference program does not compile:\n" + messages;
    return -1;
  }
  for (grade_test_t& t : task.tests) {
    if (t.has_expected || !t.checker.empty()) continue;
    // -1 sets no margin on the output beyond the task's output limit, since there is no expected
    // size yet.
    grade_run_t r = run_limited(binary, t.input, task.limits, true, -1);
    if (r.status != RUN_OK) {
      error = task.file + ":" + std::to_string(t.line) + ": the reference program fails on test '" + t.name +
              "': " + (r.status == GRADE_LIMIT ? r.limit : r.error);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      return -1;
    }
    // From here on the test has an expected output, for the children later forked with this task.
    t.expected = r.output;
    t.has_expected = true;
  }
  return 0;
}

// ---- child processes ----

using clock_type = std::chrono::steady_clock;

// One forked submission and the read end of its pipe; index is its place in subs, so that records
// land in order.
struct child_t {
  pid_t pid;
  int fd;
  size_t index;
  std::string events;
  // Bytes before scanned belong to complete lines already searched for a start event.
  size_t scanned = 0;                 // events up to here have been looked at
  // Set at fork and at each start event; once it passes, the parent kills the child's group.
  clock_type::time_point run_ends;    // the wall-clock limit of the run in progress
  bool wall = false;                  // ended for passing it
};

// The check comes before the append, so events can pass this by less than one 64 KiB block; after
// that, reads go on but are dropped.
constexpr size_t EVENTS_LIMIT = size_t(64) << 20;  // what one child may send

clock_type::time_point after(double seconds) {
  // time_point::max stands for no limit and keeps poll's timeout at -1 when nothing else sets one.
  if (seconds <= 0) return clock_type::time_point::max();
  return clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// A new "start" event in what the child sent begins a run: its wall-clock limit starts now.
void note_starts(const task_t& task, child_t& c) {
  size_t end;
  // Only complete lines are looked at; a line cut between two reads stays after scanned until its
  // newline arrives.
  while ((end = c.events.find('\n', c.scanned)) != std::string::npos) {
    std::string_view line(c.events.data() + c.scanned, end - c.scanned);
    // A plain substring test on the compact JSON line. Each start restarts the wall-clock limit,
    // so the limit applies to each run, not to the whole check.
    if (line.find("\"event\":\"start\"") != std::string_view::npos) c.run_ends = after(task.limits.wall_seconds);
    c.scanned = end + 1;
  }
}

// Grades subs, `parallel` at once, and calls done(i, record) as each one's record is ready.
// Stops at `deadline`, ending the children still running: false then.
bool grade_all(const task_t& task, const std::vector<submission_t>& subs, int parallel, bool lenient,
               clock_type::time_point deadline, const std::function<void(size_t, json)>& done) {
  std::vector<child_t> running;
  size_t next = 0;
  // Flushed before fork so that text still in the buffers is not written a second time by a child.
  std::fflush(stdout);
  std::fflush(stderr);
  while (next < subs.size() || !running.empty()) {
    while (next < subs.size() && int(running.size()) < parallel) {
      int fds[2];
      // When pipe or fork fails, starting stops for this round and is tried again on the next one.
      if (::pipe(fds) != 0) break;
      pid_t pid = ::fork();
      if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        break;
      }
      if (pid == 0) {
        ::setpgid(0, 0);  // a group of its own: a checker it starts ends with it
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // a checker it starts must not hold the pipe open
        // The read ends of the siblings, held by the parent, are not needed in this child.
        for (const child_t& c : running) ::close(c.fd);
        // The child's standard streams go to /dev/null, so nothing it prints mixes with the
        // parent's report; its only channel is the pipe.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, STDIN_FILENO);
          ::dup2(null, STDOUT_FILENO);
          ::dup2(null, STDERR_FILENO);
          ::close(null);
        }
        // _exit after the checks skips the exit handlers and the stdio flushing of the image
        // copied from the parent.
        check_submission(task, subs[next], fds[1]);
        ::_exit(0);
      }
      ::setpgid(pid, pid);
      ::close(fds[1]);
      // The wall-clock limit starts at fork too, so the time before the first start event is
      // limited as well.
      child_t c{pid, fds[0], next, "", 0, after(task.limits.wall_seconds), false};
      running.push_back(c);
      ++next;
    }
    // Reached only when no child could be started and none is running: the remaining submissions
    // get a record built from no events.
    if (running.empty()) {  // no child could be started: the rest report it
      for (; next < subs.size(); ++next) done(next, submission_record(task, subs[next], "", ending_t{0x7f00, false}, lenient));
      break;
    }
    clock_type::time_point wake = deadline;
    // Wakes at the earliest of the total deadline and every running child's wall-clock limit.
    for (const child_t& c : running) wake = std::min(wake, c.run_ends);
    int timeout = -1;
    if (wake != clock_type::time_point::max()) {
      // The extra millisecond keeps poll from waking just before the limit, and the clamp caps one
      // wait at a minute. With 2.5 s left the timeout is 2501 ms.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now()).count() + 1;
      timeout = int(std::clamp<long long>(ms, 0, 60000));
    }
    std::vector<pollfd> polls;
    for (const child_t& c : running) polls.push_back({c.fd, POLLIN, 0});
    // Waits for any child's output or end; EINTR only starts this round's checks early.
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
    clock_type::time_point now = clock_type::now();
    // On the total deadline each running group is killed and reaped, and those submissions get no
    // record.
    if (now >= deadline) {
      for (child_t& c : running) {
        ::kill(-c.pid, SIGKILL);
        ::close(c.fd);
        while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      return false;
    }
    // Walking backwards lets an erase at i leave running[j] and polls[j] paired for every j below
    // i.
    for (size_t i = running.size(); i-- > 0;) {
      child_t& c = running[i];
      // A child is killed only once. It stays in running until its pipe reports the end, and its
      // record then carries wall.
      if (!c.wall && now >= c.run_ends) {  // a run that sleeps or blocks uses no CPU time
        ::kill(-c.pid, SIGKILL);
        c.wall = true;
      }
      // POLLHUP and POLLERR are read too, so an ended child shows up below as a read of 0 or an
      // error.
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char block[65536];
      ssize_t n = ::read(c.fd, block, sizeof block);
      // An interrupted read is retried on the next round of poll.
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (c.events.size() < EVENTS_LIMIT) c.events.append(block, size_t(n));
        note_starts(task, c);
        continue;
      }
      ::close(c.fd);
      // A read of 0 or an error ends the child's stream: the pipe is closed and the child reaped,
      // and its record is built from everything it sent.
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      json record = submission_record(task, subs[c.index], c.events, ending_t{status, c.wall}, lenient);
      size_t index = c.index;
      running.erase(running.begin() + long(i));
      done(index, std::move(record));
    }
  }
  return true;
}

// ---- the report ----

std::string str(const json& j, const char* key, const char* otherwise = "-") {
  // A missing key, a value that is not a string, or a non-object gives otherwise, which is "-" by
  // default.
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : otherwise;
}

// A check's verdict and message; the message's further lines (a run-time error's context)
// indented under it.
std::string check_line(const json& check, const char* indent = "    ") {
  std::string line = str(check, "verdict");
  if (!check.contains("message")) return line;
  std::string message = str(check, "message");
  // When the message starts with the verdict and a space, its first line replaces the verdict:
  // "failed" with "failed on 3" gives "failed on 3"; otherwise the result is "failed: " and the
  // first line.
  if (message.compare(0, line.size() + 1, line + " ") == 0) line = message.substr(0, message.find('\n'));  // it says so itself
  else line += ": " + message.substr(0, message.find('\n'));
  // Each further line is stripped of leading spaces and put under indent; blank lines are dropped.
  for (size_t at = message.find('\n'); at != std::string::npos;) {
    size_t end = message.find('\n', at + 1);
    std::string next = message.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    size_t text = next.find_first_not_of(' ');
    if (text != std::string::npos) line += "\n" + std::string(indent) + next.substr(text);
    at = end;
  }
  return line;
}

// A class for the table: the measured one, or the verdict when there is none.
std::string class_cell(const json& cost, const char* figure) {
  if (!cost.is_object()) return "-";
  if (cost.contains(figure)) return str(cost[figure], "measured");
  return str(cost, "verdict");
}

// "n = 256..16384" for the sizes a cost was fitted over, or "".
std::string fitted_over(const json& cost) {
  if (!cost.is_object() || !cost.contains("fitted")) return "";
  return "n = " + cost["fitted"]["from"].dump() + ".." + cost["fitted"]["to"].dump();
}

void write_submission(FILE* f, const json& s) {
  // passed, score, compile, mode and tests are read without checks, so every record must carry
  // them all.
  const json& score = s["score"];
  std::fprintf(f, "%s (%s): %s, %d/%d\n", str(s, "name").c_str(), str(s, "source").c_str(),
               s["passed"].get<bool>() ? "passed" : "failed", score["passed"].get<int>(), score["total"].get<int>());
  const json& compile = s["compile"];
  std::fprintf(f, "  compile: %s\n", check_line(compile).c_str());
  if (compile.contains("messages"))
    for (const json& m : compile["messages"]) std::fprintf(f, "    %s\n", m.get<std::string>().c_str());
  const json& mode = s["mode"];
  std::string mode_text = check_line(mode);
  if (mode.contains("declared"))
    mode_text += " (declared " + str(mode, "declared") + ", the task requires " + str(mode, "required") + " or stricter)";
  std::fprintf(f, "  mode: %s\n", mode_text.c_str());
  for (const json& t : s["tests"]) {
    std::string text = check_line(t);
    // W and T are shown only for passed tests.
    if (t.contains("W") && str(t, "verdict") == "passed")
      text += " (W = " + t["W"].dump() + ", T = " + t["T"].dump() + ")";
    std::fprintf(f, "  test %s: %s\n", str(t, "name").c_str(), text.c_str());
  }
  if (!s.contains("cost")) return;
  const json& cost = s["cost"];
  // A cost line is printed when the cost carries a message or has neither figure; the per-figure
  // lines follow when they are present.
  if (cost.contains("message")) std::fprintf(f, "  cost: %s\n", check_line(cost).c_str());
  else if (!cost.contains("work") && !cost.contains("time")) std::fprintf(f, "  cost: %s\n", check_line(cost).c_str());
  std::string over = fitted_over(cost);
  for (const char* figure : {"work", "time"}) {
    if (!cost.contains(figure)) continue;
    const json& c = cost[figure];
    std::fprintf(f, "  %s: %s: %s (required %s) over %s%s\n", figure[0] == 'w' ? "W" : "T", str(c, "verdict").c_str(),
                 str(c, "measured").c_str(), str(c, "required").c_str(), over.c_str(),
                 c.contains("message") ? ("; " + str(c, "message")).c_str() : "");
  }
  // The table prints W and T with %.0f, so fractional figures are rounded.
  if (cost.contains("table") && !cost["table"].empty()) {
    std::string inputs;
    if (cost.contains("inputs"))
      inputs = "  (the largest of " + cost["inputs"]["runs"].dump() + " " + str(cost["inputs"], "generator") +
               " inputs, seed " + cost["inputs"]["seed"].dump() + ")";
    std::fprintf(f, "  %10s %14s %10s%s\n", "n", "W", "T", inputs.c_str());
    for (const json& p : cost["table"])
      std::fprintf(f, "  %10lld %14.0f %10.0f\n", static_cast<long long>(p["n"].get<int64_t>()), p["W"].get<double>(),
                   p["T"].get<double>());
  }
}

// The class table: one row per submission.
void write_table(FILE* f, const json& subs) {
  // The header row sets the column count; every row below has the same seven cells.
  std::vector<std::vector<std::string>> rows = {{"submission", "compile", "mode", "tests", "W", "T", "score"}};
  for (const json& s : subs) {
    int passed = 0, total = 0;
    for (const json& t : s["tests"]) {
      ++total;
      passed += str(t, "verdict") == "passed";
    }
    // A record without a cost gets an empty JSON value, which class_cell shows as "-".
    const json& cost = s.contains("cost") ? s["cost"] : json();
    rows.push_back({str(s, "name"), str(s["compile"], "verdict"), str(s["mode"], "verdict"),
                    std::to_string(passed) + "/" + std::to_string(total), class_cell(cost, "work"),
                    class_cell(cost, "time"),
                    std::to_string(s["score"]["passed"].get<int>()) + "/" + std::to_string(s["score"]["total"].get<int>())});
  }
  // Each column is as wide as its widest cell, header included. Cells are padded to that width
  // plus two spaces, except in the last column.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    std::fprintf(f, "%s\n", line.c_str());
  }
}

// ---- limits in force ----

json limit_value(int64_t v) { return v > 0 ? json(v) : json("none"); }
// Zero or a negative value means no limit and becomes "none", in both overloads.
json limit_value(double v) { return v > 0 ? json(v) : json("none"); }

json limits_json(const grade_limits_t& l) {
  return json{{"steps", limit_value(l.steps)},   {"work", limit_value(l.work)},
              {"memory", limit_value(l.memory)}, {"seconds", limit_value(l.seconds)},
              {"wall_seconds", limit_value(l.wall_seconds)}, {"output", limit_value(l.output)},
              {"source", limit_value(l.source)}};
}

std::string bytes_cell(const json& v) {
  if (!v.is_number_integer()) return "none";
  int64_t b = v.get<int64_t>();
  // Whole MiB are tried first, then whole KiB: 3145728 gives "3 MiB", 2048 gives "2 KiB" and 1536
  // gives "1536 bytes".
  if (b >= (int64_t(1) << 20) && b % (int64_t(1) << 20) == 0) return std::to_string(b >> 20) + " MiB";
  if (b >= (int64_t(1) << 10) && b % (int64_t(1) << 10) == 0) return std::to_string(b >> 10) + " KiB";
  return std::to_string(b) + " bytes";
}

std::string seconds_cell(const json& v) {
  if (!v.is_number()) return "none";
  char text[40];
  // %g drops trailing zeros: 2.5 gives "2.5 s" and 10 gives "10 s".
  std::snprintf(text, sizeof text, "%g s", v.get<double>());
  return text;
}

void write_header(FILE* f, const json& report) {
  std::fprintf(f, "task: %s\n", str(report, "task").c_str());
  // Only task and limits are read, so run can print this from a header holding just those two.
  if (!report.contains("limits")) return;
  const json& l = report["limits"];
  // The T and W counts print as JSON numbers, and as "none" otherwise.
  auto count = [](const json& v) { return v.is_number() ? v.dump() : std::string("none"); };
  std::fprintf(f, "limits per run: T %s, W %s, memory %s, CPU %s, wall clock %s, output %s; source files %s\n\n",
               count(l["steps"]).c_str(), count(l["work"]).c_str(), bytes_cell(l["memory"]).c_str(),
               seconds_cell(l["seconds"]).c_str(), seconds_cell(l["wall_seconds"]).c_str(),
               bytes_cell(l["output"]).c_str(), bytes_cell(l["source"]).c_str());
}

// The class table and the count; the JSON where asked; the exit status.
int finish(const json& report, const settings_t& s) {
  const json& subs = report["submissions"];
  write_table(stdout, subs);
  std::fprintf(stdout, "%d of %d submissions passed\n", report["passed"].get<int>(), report["total"].get<int>());
  // A report with "stopped" is partial, and that decides the exit status even when every graded
  // submission passed.
  bool partial = report.contains("stopped");
  if (partial) {
    const json& stopped = report["stopped"];
    std::fprintf(stdout, "stopped by --timeout-total after %s seconds: %zu not graded\n",
                 stopped["after_seconds"].dump().c_str(), stopped["not_graded"].size());
  }
  std::fflush(stdout);
  if (!s.json_file.empty()) {
    // The replace handler keeps dump from throwing on invalid UTF-8 in a program's output.
    std::string text = report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (s.json_file == "-") {
      std::fputs(text.c_str(), stdout);
    } else {
      std::ofstream out(s.json_file, std::ios::binary);
      out << text;
      // A failed write returns 2, even from a partial run.
      if (!out) {
        std::fprintf(stderr, "kxgrade: cannot write %s\n", s.json_file.c_str());
        return EXIT_BAD;
      }
    }
  }
  if (partial) return EXIT_TIMEOUT;
  // An empty report counts as all passed and returns 0, as for shard 1/3 of two submissions, whose
  // range is 0..0.
  return report["passed"] == report["total"] ? 0 : 1;
}

json make_report(const std::string& task, const json& limits, bool lenient, json subs) {
  // Sorted by name so that merged shard reports come out in the same order as one whole run.
  std::sort(subs.begin(), subs.end(), [](const json& a, const json& b) { return str(a, "name") < str(b, "name"); });
  int passed = 0;
  for (const json& s : subs) passed += s["passed"].get<bool>();
  return json{{"kxgrade", 1}, {"task", task}, {"limits", limits}, {"lenient", lenient}, {"passed", passed},
              {"total", int(subs.size())}, {"submissions", subs}};
}

int merge(const settings_t& s) {
  json subs = json::array();
  std::string task;
  json limits;
  bool lenient = false;
  // The first report fixes task, limits and lenient; each later one must match them exactly.
  for (size_t i = 0; i < s.paths.size(); ++i) {
    const std::string& file = s.paths[i];
    std::ifstream in(file, std::ios::binary);
    // Parsing without exceptions yields a discarded value on bad JSON, which the test below
    // catches.
    json part = in ? json::parse(in, nullptr, false) : json();
    if (!in || part.is_discarded() || !part.is_object() || !part.contains("submissions") ||
        !part["submissions"].is_array() || !part.contains("task") || !part["task"].is_string()) {
      std::fprintf(stderr, "kxgrade: %s is not a kxgrade report\n", file.c_str());
      return EXIT_BAD;
    }
    json part_limits = part.contains("limits") ? part["limits"] : json();
    if (i == 0) {
      task = part["task"];
      limits = part_limits;
      lenient = part.value("lenient", false);
    } else if (part["task"] != task || part.value("lenient", false) != lenient || part_limits != limits) {
      std::fprintf(stderr, "kxgrade: %s grades another task or with other options than %s\n", file.c_str(),
                   s.paths[0].c_str());
      return EXIT_BAD;
    }
    // A partial report is refused whatever it contains.
    if (part.contains("stopped")) {
      std::fprintf(stderr, "kxgrade: %s is a partial report (stopped by --timeout-total)\n", file.c_str());
      return EXIT_BAD;
    }
    for (const json& sub : part["submissions"]) {
      // Each new name is compared with every name kept so far; a submission in two reports is an
      // error.
      for (const json& seen : subs)
        if (str(seen, "name") == str(sub, "name")) {
          std::fprintf(stderr, "kxgrade: submission %s is in more than one report\n", str(sub, "name").c_str());
          return EXIT_BAD;
        }
      subs.push_back(sub);
    }
  }
  json report = make_report(task, limits, lenient, subs);
  write_header(stdout, report);
  // The merged records are printed in name order, and finish then prints the table.
  for (const json& sub : report["submissions"]) {
    write_submission(stdout, sub);
    std::fprintf(stdout, "\n");
  }
  return finish(report, s);
}

// Whether a record has a check that kx itself failed.
bool has_internal_error(const json& record) {
  // Only an object whose verdict is "internal error" counts; a missing cost is skipped.
  auto bad = [](const json& c) { return c.is_object() && str(c, "verdict") == "internal error"; };
  bool any = bad(record["compile"]) || bad(record["mode"]) || (record.contains("cost") && bad(record["cost"]));
  for (const json& t : record["tests"]) any = any || bad(t);
  return any;
}

bool has_limit(const json& record) {
  bool any = str(record["compile"], "verdict") == "limit reached";
  for (const json& t : record["tests"]) any = any || str(t, "verdict") == "limit reached";
  // A cost with a message counts as a reached limit even when its verdict says otherwise.
  if (record.contains("cost")) any = any || str(record["cost"], "verdict") == "limit reached" || record["cost"].contains("message");
  return any;
}

// Why the reference does not pass its own task, from its record; "" when it does.
std::string reference_failure(const json& r) {
  // When the record did not pass, the checks are tried in the order compile, mode, tests, cost,
  // and the first failing one is described.
  if (r["passed"].get<bool>()) return "";
  const json& compile = r["compile"];
  if (str(compile, "verdict") != "passed") {
    // The first compiler message is used when there is one, else the compile check's own line
    // indented by two spaces.
    std::string first = compile.contains("messages") && !compile["messages"].empty() ? compile["messages"][0].get<std::string>()
                                                                                     : check_line(compile, "  ");
    return "it does not compile: " + first;
  }
  const json& mode = r["mode"];
  if (str(mode, "verdict") != "passed")
    return "mode: declared " + str(mode, "declared") + ", the task requires " + str(mode, "required") + " or stricter";
  for (const json& t : r["tests"])
    if (str(t, "verdict") != "passed") return "test '" + str(t, "name") + "': " + check_line(t, "  ");
  const json& cost = r.contains("cost") ? r["cost"] : json();
  for (const char* figure : {"work", "time"}) {
    // A figure that passed or was not measured is skipped; the first failing one of W and T is
    // reported.
    if (!cost.contains(figure) || str(cost[figure], "verdict") == "passed") continue;
    const json& c = cost[figure];
    std::string why = std::string(figure[0] == 'w' ? "W" : "T") + " fitted as " + str(c, "measured") + " (required " +
                      str(c, "required") + ") over " + fitted_over(cost);
    if (c.contains("message")) why += "; " + str(c, "message");
    return why;
  }
  // Reached when no figure failed, so the cost's own verdict and message are given.
  return "cost: " + check_line(cost, "  ");
}

int run(int argc, char** argv) {
  settings_t s;
  int command_line = parse_options(argc, argv, s);
  if (command_line != GO) return command_line;
  if (s.merge) return merge(s);

  // The deadline starts before the task is loaded, so loading, the reference outputs and the
  // grading of the reference all count against --timeout-total.
  clock_type::time_point deadline = after(s.timeout_total);
  task_t task;
  std::string error;
  if (load_task(s.task, task, error) != 0 || reference_outputs(task, error) != 0) {
    std::fprintf(stderr, "kxgrade: %s\n", error.c_str());
    return EXIT_BAD;
  }
  std::vector<submission_t> subs;
  if (find_submissions(task, s.paths, subs, error) != 0) {
    std::fprintf(stderr, "kxgrade: %s\n", error.c_str());
    return EXIT_BAD;
  }
  if (subs.empty()) {
    std::fprintf(stderr, "kxgrade: no submissions found\n");
    return EXIT_BAD;
  }
  // Integer division splits the sorted list into nearly equal runs: 10 submissions in 3 shards
  // give 0..3, 3..6 and 6..10.
  size_t from = subs.size() * size_t(s.shard - 1) / size_t(s.shards), to = subs.size() * size_t(s.shard) / size_t(s.shards);
  std::vector<submission_t> part(subs.begin() + long(from), subs.begin() + long(to));

  // The reference is graded first: a task its own reference fails would fail everyone.
  if (!task.reference.empty()) {
    fs::path ref(task.reference);
    // The reference is graded as a trusted submission, with folder and file taken from its path,
    // under the task's own limits, one child at a time.
    std::vector<submission_t> reference = {{"reference", task.reference, ref.parent_path().string(), ref.filename().string(), true, true}};
    json record;
    bool in_time = grade_all(task, reference, 1, s.lenient, deadline, [&](size_t, json r) { record = std::move(r); });
    // Running out of time while grading the reference refuses the task as well, with exit status
    // 2.
    std::string why = in_time ? reference_failure(record) : "--timeout-total passed while grading it";
    if (!why.empty()) {
      std::fprintf(stderr, "kxgrade: reference fails its own task: %s\n", why.c_str());
      std::fprintf(stderr,
                   "kxgrade: if the reference is right, the task asks too much of it: for a cost, widen 'sizes' or "
                   "raise 'runs' in [cost] (or 'extend'); for a limit, raise it in [limits]\n");
      return EXIT_BAD;
    }
  }

  json limits = limits_json(task.limits);
  // The header needs only the task and its limits, so it is printed before any record exists.
  json header{{"task", task.name}, {"limits", limits}};
  write_header(stdout, header);
  std::fflush(stdout);

  // Each submission is printed as soon as it and all before it are graded.
  std::vector<json> records(part.size());
  // Records are printed strictly in the order of part; printed marks the first one not yet
  // printed.
  std::vector<bool> finished(part.size(), false);
  size_t printed = 0, graded = 0, limited = 0;
  bool progress = ::isatty(STDERR_FILENO);
  auto show_progress = [&](size_t running) {
    if (!progress) return;
    std::fprintf(stderr, "\rgraded %zu/%zu, %zu running, %zu limit reached\033[K", graded, part.size(), running, limited);
    std::fflush(stderr);
  };
  auto done = [&](size_t i, json record) {
    if (has_internal_error(record))
      std::fprintf(stderr, "%skxgrade: internal error while grading %s (%s); please report it with the submission\n",
                   progress ? "\r\033[K" : "", part[i].name.c_str(), part[i].source.c_str());
    ++graded;
    limited += has_limit(record);
    records[i] = std::move(record);
    finished[i] = true;
    // The finished prefix is printed: with 0 and 2 done and 1 still running, only 0 appears; when
    // 1 finishes, 1 and then 2 are printed.
    for (; printed < part.size() && finished[printed]; ++printed) {
      write_submission(stdout, records[printed]);
      std::fprintf(stdout, "\n");
    }
    std::fflush(stdout);
    size_t left = part.size() - graded;
    // The running count shown is an estimate: no more than parallel and no more than the
    // submissions left.
    show_progress(std::min<size_t>(left, size_t(s.parallel)));
  };
  show_progress(0);
  bool complete = grade_all(task, part, s.parallel, s.lenient, deadline, done);
  if (progress) std::fprintf(stderr, "\r\033[K");

  json done_records = json::array(), not_graded = json::array();
  for (size_t i = 0; i < part.size(); ++i) {
    // A submission the deadline stopped is listed by name in not_graded, not among the records.
    if (!finished[i]) {
      not_graded.push_back(part[i].name);
      continue;
    }
    // When the run was stopped, records finished behind an unfinished one were never printed, so
    // they are printed here.
    if (i >= printed) {  // graded after one before it was stopped
      write_submission(stdout, records[i]);
      std::fprintf(stdout, "\n");
    }
    done_records.push_back(records[i]);
  }
  json report = make_report(task.name, limits, s.lenient, done_records);
  // The report keeps the seconds given on the command line, not the time actually spent.
  if (!complete) report["stopped"] = {{"after_seconds", s.timeout_total}, {"not_graded", not_graded}};
  return finish(report, s);
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) { return kx::run(argc, argv); }
