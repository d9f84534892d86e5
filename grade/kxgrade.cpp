// kxgrade: grades submissions against a task file — compiles each, checks its memory mode,
// runs the tests and measures the growth of W and T — each in a child process of its own.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/run.h"
#include "common/cli.h"
#include "grade/check.h"
#include "grade/task.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_BAD = 2;  // a wrong command line, task file or report

struct settings_t {
  std::string task;
  std::vector<std::string> paths;
  std::string json_file;
  int parallel = 0;
  int shard = 1, shards = 1;
  bool merge = false;
  bool lenient = false;
};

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
  std::fprintf(to, "-h, --help      print this screen and exit\n");
  std::fprintf(to, "--version       print the version and exit\n");
  std::fflush(to);
}

constexpr int GO = -1;

int parse_options(int argc, char** argv, settings_t& s) {
  const char* program = "kxgrade";
  command_line_t cl{program, print_help};
  cl.wrong_status = EXIT_BAD;
  cl.short_reminder = true;
  enum { OPT_VERSION = LONG_OPTION, OPT_JSON, OPT_SHARD, OPT_MERGE, OPT_LENIENT };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, OPT_VERSION},
      {"json", required_argument, nullptr, OPT_JSON}, {"shard", required_argument, nullptr, OPT_SHARD},
      {"merge", no_argument, nullptr, OPT_MERGE}, {"lenient", no_argument, nullptr, OPT_LENIENT},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":hj:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': return help_status(cl);
      case OPT_VERSION: print_version(stdout, "kxgrade"); return 0;
      case OPT_JSON: s.json_file = optarg; break;
      case OPT_MERGE: s.merge = true; break;
      case OPT_LENIENT: s.lenient = true; break;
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
        if (std::sscanf(optarg, "%d/%d%c", &k, &n, &tail) != 2 || n < 1 || k < 1 || k > n)
          return usage_error(cl, std::string("--shard needs K/N with 1 <= K <= N, not '") + optarg + "'");
        s.shard = k;
        s.shards = n;
        break;
      }
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  if (s.merge) {
    if (optind == argc) return usage_error(cl, "--merge needs report files");
    s.paths.assign(argv + optind, argv + argc);
    return GO;
  }
  if (argc - optind < 2) {
    if (optind == argc) return help_status(cl);
    return usage_error(cl, "give a task file and at least one submission");
  }
  s.task = argv[optind];
  s.paths.assign(argv + optind + 1, argv + argc);
  if (s.parallel == 0) s.parallel = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return GO;
}

// ---- submissions ----

struct submission_t {
  std::string name;    // the folder's name, or the .kx file's name without ".kx"
  std::string source;  // the source file as named on the command line
  bool own_folder;     // a folder submission: it may include its own files
};

bool is_kx_file(const fs::path& p) { return p.extension() == ".kx"; }

// The submissions the paths name, sorted by name. 0, or -1 with a message.
int find_submissions(const task_t& task, const std::vector<std::string>& paths, std::vector<submission_t>& out,
                     std::string& error) {
  std::error_code ec;
  auto folder_submission = [&](const fs::path& dir) {
    out.push_back({dir.filename().string(), (dir / task.source).string(), true});
  };
  for (const std::string& p : paths) {
    fs::path path = fs::path(p).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    if (fs::is_regular_file(path, ec)) {
      if (!is_kx_file(path)) {
        error = "not a .kx file or folder: " + p;
        return -1;
      }
      out.push_back({path.stem().string(), path.string(), false});
    } else if (fs::is_directory(path, ec)) {
      if (fs::exists(path / task.source, ec)) {  // one submission's own folder
        folder_submission(path);
        continue;
      }
      std::vector<fs::path> entries;
      for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) entries.push_back(e.path());
      if (ec) {
        error = "cannot read folder " + p;
        return -1;
      }
      for (const fs::path& e : entries) {
        if (fs::is_directory(e, ec)) folder_submission(e);
        else if (fs::is_regular_file(e, ec) && is_kx_file(e)) out.push_back({e.stem().string(), e.string(), false});
      }
    } else {
      error = "no such file or folder: " + p;
      return -1;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const submission_t& a, const submission_t& b) { return a.name < b.name; });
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
  for (const grade_test_t& t : task.tests) needed = needed || (!t.has_expected && t.checker.empty());
  if (!needed) return 0;
  std::vector<unsigned char> binary;
  std::string messages;
  if (compile_source(task.reference, {}, false, false, binary, messages) != 0) {
    error = task.reference + ": the reference program does not compile:\n" + messages;
    return -1;
  }
  for (grade_test_t& t : task.tests) {
    if (t.has_expected || !t.checker.empty()) continue;
    run_result_t r = run_program(binary, t.input, run_limits_t{}, true);
    if (r.status != RUN_OK) {
      error = task.file + ":" + std::to_string(t.line) + ": the reference program fails on test '" + t.name +
              "': " + r.error;
      while (!error.empty() && error.back() == '\n') error.pop_back();
      return -1;
    }
    t.expected = r.output;
    t.has_expected = true;
  }
  return 0;
}

// ---- child processes ----

struct child_t {
  pid_t pid;
  int fd;
  size_t index;
  std::string events;
};

// Grades every submission, `parallel` at once; records[i] is submission i's.
std::vector<json> grade_all(const task_t& task, const std::vector<submission_t>& subs, int parallel, bool lenient) {
  std::vector<json> records(subs.size());
  std::vector<child_t> running;
  size_t next = 0;
  std::fflush(stdout);
  std::fflush(stderr);
  while (next < subs.size() || !running.empty()) {
    while (next < subs.size() && int(running.size()) < parallel) {
      int fds[2];
      if (::pipe(fds) != 0) break;
      pid_t pid = ::fork();
      if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        break;
      }
      if (pid == 0) {
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // a checker it starts must not hold the pipe open
        for (const child_t& c : running) ::close(c.fd);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, STDIN_FILENO);
          ::dup2(null, STDOUT_FILENO);
          ::dup2(null, STDERR_FILENO);
          ::close(null);
        }
        check_submission(task, subs[next].source, subs[next].own_folder, lenient, fds[1]);
        ::_exit(0);
      }
      ::close(fds[1]);
      running.push_back({pid, fds[0], next, ""});
      ++next;
    }
    if (running.empty()) {  // no child could be started: the rest report it
      for (; next < subs.size(); ++next)
        records[next] = submission_record(task, subs[next].name, subs[next].source, "", 0x7f00);
      break;
    }
    std::vector<pollfd> polls;
    for (const child_t& c : running) polls.push_back({c.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
    for (size_t i = running.size(); i-- > 0;) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      child_t& c = running[i];
      char block[65536];
      ssize_t n = ::read(c.fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        c.events.append(block, size_t(n));
        continue;
      }
      ::close(c.fd);
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      records[c.index] = submission_record(task, subs[c.index].name, subs[c.index].source, c.events, status);
      running.erase(running.begin() + long(i));
    }
  }
  return records;
}

// ---- the report ----

std::string str(const json& j, const char* key, const char* otherwise = "-") {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : otherwise;
}

std::string check_line(const json& check) {
  std::string line = str(check, "verdict");
  if (check.contains("message")) line += ": " + str(check, "message");
  return line;
}

// A class for the table: the measured one, or the verdict when there is none.
std::string class_cell(const json& cost, const char* figure) {
  if (!cost.is_object()) return "-";
  if (cost.contains(figure)) return str(cost[figure], "measured");
  return str(cost, "verdict");
}

void write_submission(FILE* f, const json& s) {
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
    if (t.contains("W") && str(t, "verdict") == "passed")
      text += " (W = " + t["W"].dump() + ", T = " + t["T"].dump() + ")";
    std::fprintf(f, "  test %s: %s\n", str(t, "name").c_str(), text.c_str());
  }
  if (!s.contains("cost")) return;
  const json& cost = s["cost"];
  if (cost.contains("message")) std::fprintf(f, "  cost: %s\n", check_line(cost).c_str());
  else if (!cost.contains("work") && !cost.contains("time")) std::fprintf(f, "  cost: %s\n", check_line(cost).c_str());
  for (const char* figure : {"work", "time"}) {
    if (!cost.contains(figure)) continue;
    const json& c = cost[figure];
    std::fprintf(f, "  %s: %s: %s (required %s)%s\n", figure[0] == 'w' ? "W" : "T", str(c, "verdict").c_str(),
                 str(c, "measured").c_str(), str(c, "required").c_str(),
                 c.contains("message") ? ("; " + str(c, "message")).c_str() : "");
  }
  if (cost.contains("table") && !cost["table"].empty()) {
    std::fprintf(f, "  %10s %14s %10s\n", "n", "W", "T");
    for (const json& p : cost["table"])
      std::fprintf(f, "  %10lld %14.0f %10.0f\n", static_cast<long long>(p["n"].get<int64_t>()), p["W"].get<double>(),
                   p["T"].get<double>());
  }
}

// The class table: one row per submission.
void write_table(FILE* f, const json& subs) {
  std::vector<std::vector<std::string>> rows = {{"submission", "compile", "mode", "tests", "W", "T", "score"}};
  for (const json& s : subs) {
    int passed = 0, total = 0;
    for (const json& t : s["tests"]) {
      ++total;
      passed += str(t, "verdict") == "passed";
    }
    const json& cost = s.contains("cost") ? s["cost"] : json();
    rows.push_back({str(s, "name"), str(s["compile"], "verdict"), str(s["mode"], "verdict"),
                    std::to_string(passed) + "/" + std::to_string(total), class_cell(cost, "work"),
                    class_cell(cost, "time"),
                    std::to_string(s["score"]["passed"].get<int>()) + "/" + std::to_string(s["score"]["total"].get<int>())});
  }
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

// Prints the report, writes the JSON where asked; the exit status.
int finish(const json& report, const settings_t& s) {
  const json& subs = report["submissions"];
  for (const json& sub : subs) {
    write_submission(stdout, sub);
    std::fprintf(stdout, "\n");
  }
  write_table(stdout, subs);
  std::fprintf(stdout, "%d of %d submissions passed\n", report["passed"].get<int>(), report["total"].get<int>());
  std::fflush(stdout);
  if (!s.json_file.empty()) {
    std::string text = report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (s.json_file == "-") {
      std::fputs(text.c_str(), stdout);
    } else {
      std::ofstream out(s.json_file, std::ios::binary);
      out << text;
      if (!out) {
        std::fprintf(stderr, "kxgrade: cannot write %s\n", s.json_file.c_str());
        return EXIT_BAD;
      }
    }
  }
  return report["passed"] == report["total"] ? 0 : 1;
}

json make_report(const std::string& task, bool lenient, json subs) {
  std::sort(subs.begin(), subs.end(), [](const json& a, const json& b) { return str(a, "name") < str(b, "name"); });
  int passed = 0;
  for (const json& s : subs) passed += s["passed"].get<bool>();
  return json{{"kxgrade", 1}, {"task", task}, {"lenient", lenient}, {"passed", passed},
              {"total", int(subs.size())}, {"submissions", subs}};
}

int merge(const settings_t& s) {
  json subs = json::array();
  std::string task;
  bool lenient = false;
  for (size_t i = 0; i < s.paths.size(); ++i) {
    const std::string& file = s.paths[i];
    std::ifstream in(file, std::ios::binary);
    json part = in ? json::parse(in, nullptr, false) : json();
    if (!in || part.is_discarded() || !part.is_object() || !part.contains("submissions") ||
        !part["submissions"].is_array() || !part.contains("task") || !part["task"].is_string()) {
      std::fprintf(stderr, "kxgrade: %s is not a kxgrade report\n", file.c_str());
      return EXIT_BAD;
    }
    if (i == 0) {
      task = part["task"];
      lenient = part.value("lenient", false);
    } else if (part["task"] != task || part.value("lenient", false) != lenient) {
      std::fprintf(stderr, "kxgrade: %s grades another task or with other options than %s\n", file.c_str(),
                   s.paths[0].c_str());
      return EXIT_BAD;
    }
    for (const json& sub : part["submissions"]) {
      for (const json& seen : subs)
        if (str(seen, "name") == str(sub, "name")) {
          std::fprintf(stderr, "kxgrade: submission %s is in more than one report\n", str(sub, "name").c_str());
          return EXIT_BAD;
        }
      subs.push_back(sub);
    }
  }
  return finish(make_report(task, lenient, subs), s);
}

int run(int argc, char** argv) {
  settings_t s;
  int command_line = parse_options(argc, argv, s);
  if (command_line != GO) return command_line;
  if (s.merge) return merge(s);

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
  size_t from = subs.size() * size_t(s.shard - 1) / size_t(s.shards), to = subs.size() * size_t(s.shard) / size_t(s.shards);
  std::vector<submission_t> part(subs.begin() + long(from), subs.begin() + long(to));
  json records = json::array();
  for (json& r : grade_all(task, part, s.parallel, s.lenient)) records.push_back(std::move(r));
  return finish(make_report(task.name, s.lenient, records), s);
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) { return kx::run(argc, argv); }
