// What a submission's process does, and how its parent turns the events into a record.
#include "grade/check.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "analysis/fit.h"
#include "analysis/report.h"
#include "analysis/run.h"
#include "common/binary.h"
#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_generation.h"
#include "compiler/driver.h"
#include "vm/io.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// ---- compiling ----

std::string g_messages;                 // what the error log reported since the last clear
std::vector<std::string> g_allowed;     // folders the source may include from (canonical)
std::string g_main_file;                // the source itself (canonical)

void collect_message(error_t* e) {
  g_messages += e->writer->buffer;
  g_messages += '\n';
}

bool inside(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

// The driver's source of file texts: files inside the allowed folders only.
bool read_allowed_file(const char* name, std::string* text) {
  std::error_code ec;
  std::string file = fs::weakly_canonical(fs::path(name), ec).string();
  if (ec) return false;
  bool ok = file == g_main_file;
  for (const std::string& folder : g_allowed) ok = ok || inside(file, folder);
  if (!ok) {
    g_messages += std::string("kxgrade: ") + name + " is outside the folders this submission may include from\n";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// ---- events ----

void send(int fd, const json& event) {
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

int g_event_fd = -1;

void out_of_memory() {
  send(g_event_fd, json{{"event", "memory"}});
  ::_exit(0);
}

// Host seconds for the next run: the process may use `seconds` more CPU time from now.
void limit_cpu(double seconds) {
  if (seconds <= 0) return;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  double now = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  rlim_t used = rlim_t(std::ceil(now));
  rlim_t soft = used + rlim_t(std::ceil(seconds));
  rlimit rl{soft, soft + 1};
  ::setrlimit(RLIMIT_CPU, &rl);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// The text's lines without trailing blanks, and without blank lines at its end.
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(trim_end(line));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct token_t {
  std::string text;
  int line;
};

// Numbers and words split at blanks and commas, and the brackets of arrays and records.
std::vector<token_t> tokens_of(const std::string& text) {
  std::vector<token_t> tokens;
  int line = 1;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) tokens.push_back({cur, line});
    cur.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == ',') {
      flush();
      if (c == '\n') ++line;
    } else if (c == '[' || c == ']' || c == '(' || c == ')' || c == '{' || c == '}') {
      flush();
      tokens.push_back({std::string(1, c), line});
    } else {
      cur += c;
    }
  }
  flush();
  return tokens;
}

bool as_number(const std::string& s, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && errno == 0;
}

// A text in quotes for a message, cut after 120 bytes (an output line may be very long).
std::string in_quotes(const std::string& s) {
  constexpr size_t SHOWN = 120;
  auto dump = [](const std::string& t) { return json(t).dump(-1, ' ', false, json::error_handler_t::replace); };
  if (s.size() <= SHOWN) return dump(s);
  return dump(s.substr(0, SHOWN)) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Runs an executable checker on the input and the output: "" when it accepts (status 0),
// else what it printed.
std::string run_checker(const std::string& checker, const std::string& input, const std::string& output) {
  char dir[] = "/tmp/kxgrade_XXXXXX";
  if (!::mkdtemp(dir)) return "cannot make a folder for the checker";
  std::string in_file = std::string(dir) + "/input", out_file = std::string(dir) + "/output";
  std::ofstream(in_file, std::ios::binary) << input;
  std::ofstream(out_file, std::ios::binary) << output;
  int fds[2];
  if (::pipe(fds) != 0) return "cannot start the checker";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(checker.c_str(), checker.c_str(), in_file.c_str(), out_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char block[4096];
  ssize_t n;
  while ((n = ::read(fds[0], block, sizeof block)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (said.size() < 65536) said.append(block, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (pid < 0) return "cannot start the checker";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  said = trim_end(said);
  if (said.empty()) said = "the checker rejected the output (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
  return said;
}

json run_test(const task_t& task, const grade_test_t& test, const std::vector<unsigned char>& binary) {
  json r{{"name", test.name}};
  run_limits_t limits;
  limits.max_steps = task.max_steps;
  limit_cpu(task.seconds);
  run_result_t run = run_program(binary, test.input, limits, true);
  if (run.status == RUN_OK || run.status == RUN_ERROR || run.status == RUN_STEP_LIMIT) {
    r["W"] = run.W;
    r["T"] = run.T;
  }
  std::string error = trim_end(run.error);
  if (run.status == RUN_STEP_LIMIT) {
    r["verdict"] = "limit reached";
    r["message"] = "step limit of " + std::to_string(task.max_steps) + " reached";
  } else if (run.status == RUN_ERROR || run.status == RUN_BAD_INPUT || run.status == RUN_BAD_BINARY) {
    r["verdict"] = "run-time error";
    r["message"] = error;
  } else if (task.max_work > 0 && run.W > task.max_work) {
    r["verdict"] = "limit reached";
    r["message"] = "work limit of " + std::to_string(task.max_work) + " passed (W = " + std::to_string(run.W) + ")";
  } else {
    std::string diff = !test.checker.empty() ? run_checker(test.checker, test.input, run.output)
                                             : first_difference(test.expected, run.output, test.tolerance);
    r["verdict"] = diff.empty() ? "passed" : "wrong output";
    if (!diff.empty()) r["message"] = diff;
  }
  return r;
}

// Whether a measured class meets the required one: "passed", "failed" or "inconclusive".
std::string class_verdict(const growth_fit_t& fit, int required) {
  if (fit.best < 0) return "failed";
  if (!fit.inconclusive) return fit.best <= required ? "passed" : "failed";
  int low = std::min(fit.best, fit.rival), high = std::max(fit.best, fit.rival);
  if (high <= required) return "passed";  // both candidates keep the requirement
  if (low > required) return "failed";
  return "inconclusive";
}

json figure_check(const sweep_t& sweep, const growth_fit_t& fit, int required, const cost_bound_t& bound,
                  bool is_work, bool lenient) {
  json r{{"required", growth_class_name(required)}, {"measured", describe_fit(fit)}};
  std::string verdict = class_verdict(fit, required);
  if (verdict == "inconclusive" && lenient) {
    verdict = "passed";
    r["message"] = "inconclusive, passed by --lenient";
  }
  if (verdict == "passed" && bound.set) {
    for (const sweep_point_t& p : sweep.points) {
      double y = is_work ? p.W : p.T;
      double limit = bound.per * growth_class_value(required, double(p.n)) + bound.plus;
      if (p.n <= bound.up_to && y > limit) {
        verdict = "failed";
        char text[200];
        std::snprintf(text, sizeof text, "%s = %.0f at n = %lld is above %g·%s + %g = %.0f", is_work ? "W" : "T", y,
                      static_cast<long long>(p.n), bound.per, growth_class_name(required), bound.plus, limit);
        r["message"] = text;
        break;
      }
    }
  }
  r["verdict"] = verdict;
  return r;
}

json measure_cost(const task_t& task, const std::vector<unsigned char>& binary, bool lenient) {
  json r;
  std::string error;
  virtual_machine_t* vm = load_machine(binary, error);
  if (!vm) return json{{"verdict", "failed"}, {"message", error}};
  sweep_t sweep;
  run_limits_t limits;
  limits.max_steps = task.max_steps;
  std::string failure;
  for (int64_t n : task.sizes) {
    std::string input;
    if (generate_input(vm->in_vars, vm->n_in, n, 0, task.inputs, input, error) != 0) {
      failure = "no input of size " + std::to_string(n) + ": " + error;
      break;
    }
    limit_cpu(task.seconds);
    run_result_t run = run_program(binary, input, limits, false);
    if (run.status != RUN_OK) {
      failure = "the run of size " + std::to_string(n) + " failed (" + run_status_name(run.status) +
                "): " + trim_end(run.error);
      break;
    }
    sweep_point_t point;
    point.n = n;
    add_run(point, run);
    sweep.points.push_back(point);
  }
  virtual_machine_t_delete(vm);
  json table = json::array();
  for (const sweep_point_t& p : sweep.points) table.push_back(json{{"n", p.n}, {"W", p.W}, {"T", p.T}});
  r["table"] = table;
  if (!failure.empty()) {
    r["verdict"] = "failed";
    r["message"] = failure;
    return r;
  }
  fit_sweep(sweep);
  bool ok = true;
  if (task.work_class >= 0) {
    r["work"] = figure_check(sweep, sweep.work, task.work_class, task.work_bound, true, lenient);
    ok = ok && r["work"]["verdict"] == "passed";
  }
  if (task.time_class >= 0) {
    r["time"] = figure_check(sweep, sweep.time, task.time_class, task.time_bound, false, lenient);
    ok = ok && r["time"]["verdict"] == "passed";
  }
  r["verdict"] = ok ? "passed" : "failed";
  return r;
}

}  // namespace

int compile_source(const std::string& source, const std::vector<std::string>& allowed, bool own_folder,
                   bool restricted, std::vector<unsigned char>& binary, std::string& messages) {
  g_messages.clear();
  g_allowed.clear();
  std::error_code ec;
  std::string main_file = fs::weakly_canonical(fs::path(source), ec).string();
  g_main_file = main_file;
  for (const std::string& d : allowed) g_allowed.push_back(fs::weakly_canonical(fs::path(d), ec).string());
  if (own_folder) g_allowed.push_back(fs::path(main_file).parent_path().string());
  register_error_handler(collect_message);
  driver_init();
  driver_set_file_hook(restricted ? read_allowed_file : nullptr);
  ast_t* ast = driver_parse(main_file.c_str());
  writer_t* writer = writer_t_new(WRITER_BUFFER);
  int status = 0;
  if (!ast || ast->error || emit_code(ast, writer, 0) != 0) {
    status = -1;
  } else {
    binary.assign(reinterpret_cast<unsigned char*>(writer->buffer),
                  reinterpret_cast<unsigned char*>(writer->buffer) + writer->length);
  }
  driver_set_file_hook(nullptr);
  driver_destroy();
  ast_t_delete(ast);
  writer_t_delete(writer);
  register_error_handler(nullptr);
  messages = g_messages;
  return status;
}

std::string first_difference(const std::string& expected, const std::string& got, double tolerance) {
  if (tolerance < 0) {
    std::vector<std::string> want = output_lines(expected), have = output_lines(got);
    for (size_t i = 0; i < want.size() || i < have.size(); ++i) {
      std::string line = "line " + std::to_string(i + 1) + ": ";
      if (i >= have.size()) return line + "expected " + in_quotes(want[i]) + ", the output ended";
      if (i >= want.size()) return line + "unexpected " + in_quotes(have[i]) + " after the expected output";
      if (want[i] != have[i]) return line + "expected " + in_quotes(want[i]) + ", got " + in_quotes(have[i]);
    }
    return "";
  }
  std::vector<token_t> want = tokens_of(expected), have = tokens_of(got);
  for (size_t i = 0; i < want.size() || i < have.size(); ++i) {
    if (i >= have.size())
      return "line " + std::to_string(want[i].line) + ": expected " + in_quotes(want[i].text) + ", the output ended";
    std::string line = "line " + std::to_string(have[i].line) + ": ";
    if (i >= want.size()) return line + "unexpected " + in_quotes(have[i].text) + " after the expected output";
    double a, b;
    if (as_number(want[i].text, a) && as_number(have[i].text, b)) {
      if (!(std::fabs(a - b) <= tolerance * std::max(1.0, std::fabs(a))))
        return line + "expected " + want[i].text + ", got " + have[i].text + " (tolerance " + json(tolerance).dump() + ")";
    } else if (want[i].text != have[i].text) {
      return line + "expected " + in_quotes(want[i].text) + ", got " + in_quotes(have[i].text);
    }
  }
  return "";
}

void check_submission(const task_t& task, const std::string& source, bool own_folder, bool lenient, int fd) {
  g_event_fd = fd;
  if (task.max_memory > 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer reserves more address space than any limit a task sets.)
    rlimit rl{rlim_t(task.max_memory), rlim_t(task.max_memory)};
    ::setrlimit(RLIMIT_AS, &rl);
#endif
    std::set_new_handler(out_of_memory);
  }
  limit_cpu(task.seconds);
  std::vector<unsigned char> binary;
  std::string messages;
  int compiled = compile_source(source, task.include_dirs, own_folder, true, binary, messages);
  json compile{{"verdict", compiled == 0 ? "passed" : "failed"}};
  json all = json::array(), warnings = json::array();
  for (const std::string& line : lines_of(messages)) {
    all.push_back(line);
    if (line.find("warning") != std::string::npos) warnings.push_back(line);
  }
  compile["messages"] = all;
  compile["warnings"] = warnings;
  send(fd, json{{"event", "compile"}, {"check", compile}});
  if (compiled != 0) return;

  std::string error;
  virtual_machine_t* vm = load_machine(binary, error);
  int declared = vm ? vm->mode : 0;
  if (vm) virtual_machine_t_delete(vm);
  const char* name = mode_name(declared);
  bool mode_ok = declared >= MODE_EREW && declared <= task.mode;
  send(fd, json{{"event", "mode"},
                {"check", {{"verdict", mode_ok ? "passed" : "failed"}, {"declared", name ? name : "?"},
                           {"required", mode_name(task.mode)}}}});

  register_error_handler(collect_message);  // run messages reach the results, not the terminal
  for (const grade_test_t& test : task.tests) send(fd, json{{"event", "test"}, {"check", run_test(task, test, binary)}});
  if (task.has_cost) send(fd, json{{"event", "cost"}, {"check", measure_cost(task, binary, lenient)}});
}

json submission_record(const task_t& task, const std::string& name, const std::string& source,
                       const std::string& events, int wstatus) {
  json record{{"name", name}, {"source", source}};
  json compile, mode, cost;
  json tests = json::array();
  bool out_of_memory = false;
  for (const std::string& line : lines_of(events)) {
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || !e.contains("event")) continue;
    std::string kind = e["event"];
    if (kind == "compile") compile = e["check"];
    else if (kind == "mode") mode = e["check"];
    else if (kind == "test") tests.push_back(e["check"]);
    else if (kind == "cost") cost = e["check"];
    else if (kind == "memory") out_of_memory = true;
  }
  // How the process ended, for the check it was in.
  std::string ended_verdict, ended_message;
  bool ended_clean = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && !out_of_memory;
  if (!ended_clean) {
    ended_verdict = "crashed";
    if (out_of_memory) {
      ended_verdict = "limit reached";
      ended_message = "memory limit of " + std::to_string(task.max_memory) + " bytes reached";
    } else if (WIFSIGNALED(wstatus)) {
      int sig = WTERMSIG(wstatus);
      if (sig == SIGXCPU || (sig == SIGKILL && task.seconds > 0)) {
        ended_verdict = "limit reached";
        ended_message = "host time limit of " + json(task.seconds).dump() + " seconds reached";
      } else {
        ended_message = std::string("the process was ended by signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
        if (task.max_memory > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT)) {
          // An allocation refused under the address-space limit can end the process this way.
          ended_verdict = "limit reached";
          ended_message = "memory limit of " + std::to_string(task.max_memory) + " bytes reached (" + ended_message + ")";
        }
      }
    } else if (task.max_memory > 0 && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 252) {
      // The machine's allocation failure handler ends the process with 252 ("out of memory").
      ended_verdict = "limit reached";
      ended_message = "memory limit of " + std::to_string(task.max_memory) + " bytes reached (out of memory)";
    } else {
      ended_message = "the process ended without finishing its checks";
    }
  }
  auto ended = [&] { return json{{"verdict", ended_verdict}, {"message", ended_message}}; };
  auto not_run = [] { return json{{"verdict", "not run"}}; };
  bool stopped = false;  // a check before this one did not finish
  if (compile.is_null()) {
    compile = ended_clean ? json{{"verdict", "failed"}, {"messages", json::array()}} : ended();
    stopped = true;
  }
  bool compiled = compile["verdict"] == "passed";
  if (mode.is_null()) {
    mode = not_run();
    mode["required"] = mode_name(task.mode);
    if (compiled && !ended_clean) {
      mode = ended();
      stopped = true;
    }
  }
  for (size_t i = tests.size(); i < task.tests.size(); ++i) {
    json t = (compiled && !stopped && !ended_clean) ? ended() : not_run();
    if (t["verdict"] != "not run") stopped = true;
    t["name"] = task.tests[i].name;
    tests.push_back(t);
  }
  if (task.has_cost && cost.is_null()) cost = (compiled && !stopped && !ended_clean) ? ended() : not_run();

  int passed = 0, total = 2 + int(tests.size());
  passed += compile["verdict"] == "passed";
  passed += mode["verdict"] == "passed";
  for (const json& t : tests) passed += t["verdict"] == "passed";
  record["compile"] = compile;
  record["mode"] = mode;
  record["tests"] = tests;
  if (task.has_cost) {
    for (const char* figure : {"work", "time"}) {
      bool required = std::string(figure) == "work" ? task.work_class >= 0 : task.time_class >= 0;
      if (!required) continue;
      ++total;
      passed += cost.contains(figure) && cost[figure]["verdict"] == "passed";
    }
    record["cost"] = cost;
  }
  record["score"] = {{"passed", passed}, {"total", total}};
  record["passed"] = passed == total;
  return record;
}

}  // namespace kx
