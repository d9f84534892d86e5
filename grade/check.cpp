// What a submission's process does, and how its parent turns the events into a record.
#include "grade/check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "analysis/fit.h"
#include "analysis/inputs.h"
#include "analysis/report.h"
#include "analysis/run.h"
#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/reader.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_generation.h"
#include "compiler/driver.h"
#include "grade/files.h"
#include "vm/diagnose.h"
#include "vm/exec.h"
#include "vm/fault.h"
#include "vm/io.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// ---- compiling ----

std::string g_messages;               // what the error log reported since the last clear
std::vector<std::string> g_folders;   // folders the submission may include from (real paths)
bool g_own_folder = false;            // the working folder is the submission's own
int64_t g_source_limit = 0;

void collect_message(error_t* e) {
  g_messages += e->writer->buffer;
  g_messages += '\n';
}

// Whether a name as the driver gives it stays, as written, in the working folder.
bool names_inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  return fs::path(name).lexically_normal().begin()->string() != "..";
}

// Why a file of the submission is refused, naming it as the submission does and never
// quoting a byte of it; "" for a file that is not there (the compiler says so).
std::string refusal(const std::string& name, int read) {
  switch (read) {
    case READ_OUTSIDE:
      if (g_own_folder && names_inside(name)) return name + ": not a regular file inside the submission";
      return "kxgrade: " + name + " is outside the folders this submission may include from";
    case READ_NOT_REGULAR: return name + ": not a regular file inside the submission";
    case READ_TOO_LARGE:
      return name + ": larger than the limit of " + std::to_string(g_source_limit) + " bytes on a source file";
    case READ_FAILED: return name + ": cannot be read";
    default: return "";
  }
}

// The driver's source of file texts: regular files inside the allowed folders only.
bool read_allowed_file(const char* name, std::string* text) {
  int r = read_inside(name, g_folders, g_source_limit, *text);
  if (r == READ_OK) return true;
  std::string why = refusal(name, r);
  if (!why.empty()) g_messages += why + "\n";
  errno = 0;  // the refusal above says why; the driver adds no reason of the system's
  return false;
}

// Compiles the text of the main file called name; includes go through the file hook when
// it is set. 0, or -1.
int compile_text(const std::string& name, const std::string& text, bool restricted, std::vector<unsigned char>& binary) {
  register_error_handler(collect_message);
  driver_init();
  driver_set_file_hook(restricted ? read_allowed_file : nullptr);
  ast_t* ast = driver_parse_text(name.c_str(), text.data(), text.size());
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
  return status;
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

// The next compilation or run starts: its CPU time is counted from now, and the parent
// holds it to the wall-clock limit from now.
void start(const task_t& task, json what) {
  limit_cpu(task.limits.seconds);
  what["event"] = "start";
  send(g_event_fd, what);
}

// ---- runs ----

// The output of a run, kept up to a cap: what passes it is counted and dropped.
struct capped_output_t {
  std::string* text;
  size_t cap;
  bool over = false;
};

ssize_t capped_write(void* cookie, const char* data, size_t size) {
  auto* o = static_cast<capped_output_t*>(cookie);
  size_t room = o->cap - o->text->size();
  if (size > room) {
    o->text->append(data, room);
    o->over = true;
  } else {
    o->text->append(data, size);
  }
  return ssize_t(size);
}

// The messages in the error log from entry `from` on, one per line.
std::string messages_from(int from) {
  std::string text;
  for (int i = from; i < errnum(); i++) {
    text += get_error_msg(i);
    text += '\n';
  }
  return text;
}

std::string fault_lines(virtual_machine_t* vm) {
  writer_t* context = writer_t_new(WRITER_BUFFER);
  describe_fault(context, vm);
  std::string text(context->buffer, size_t(context->length));
  writer_t_delete(context);
  return text;
}

// A size in bytes for people: "512 MiB", "1 MiB", "1000 bytes".
std::string bytes_text(int64_t b) {
  if (b >= (int64_t(1) << 30) && b % (int64_t(1) << 30) == 0) return std::to_string(b >> 30) + " GiB";
  if (b >= (int64_t(1) << 20) && b % (int64_t(1) << 20) == 0) return std::to_string(b >> 20) + " MiB";
  if (b >= (int64_t(1) << 10) && b % (int64_t(1) << 10) == 0) return std::to_string(b >> 10) + " KiB";
  return std::to_string(b) + " bytes";
}

// The fewest bytes the outputs of a finished run print: every list of an output array prints
// at least its two brackets. An output past the limit by this count alone is not printed.
uint64_t least_output_bytes(virtual_machine_t* vm) {
  uint64_t total = 0;
  thread_t* root = group_count(vm) > 0 ? group_thread(group_at(vm, 0), 0) : nullptr;
  if (!root) return 0;
  for (uint32_t i = 0; i < vm->n_out; i++) {
    const io_variable_t* var = &vm->out_vars[i];
    if (var->dims == 0) continue;
    const unsigned char* desc = get_addr(vm, root, var->address, 8 + 4 * uint32_t(var->dims));
    if (!desc) continue;
    uint64_t lists = 1;
    for (int j = 0; j < var->dims && lists < (uint64_t(1) << 40); j++) {
      total += 2 * lists;
      int32_t size = read_i32(desc + 8 + 4 * j);
      lists *= uint64_t(std::max(size, 0));
    }
  }
  return total;
}

}  // namespace

grade_run_t run_limited(const std::vector<unsigned char>& binary, const std::string& input, const grade_limits_t& limits,
                        bool want_output, int64_t expected_size) {
  grade_run_t result;
  clear_errors();
  int from = errnum();
  virtual_machine_t* vm = load_machine(binary, result.error);
  if (!vm) {
    result.status = RUN_BAD_BINARY;
    return result;
  }
  vm->budget.max_steps = limits.steps;
  vm->budget.max_work = limits.work;
  vm->budget.max_memory = uint64_t(limits.memory);
  std::string text = input;  // the reader walks a string of its own
  reader_t* in = reader_t_new(READER_STRING, text.data());
  int read = read_input(in, vm);
  reader_t_delete(in);
  if (read != 0) {
    result.status = RUN_BAD_INPUT;
    result.error = messages_from(from) + fault_lines(vm);
    virtual_machine_t_delete(vm);
    return result;
  }
  int r = execute(vm, -1, 0, 0);
  result.W = vm->W;
  result.T = vm->T;
  result.has_figures = true;
  if (r != EXEC_END) {
    switch (vm->fault.kind) {
      case FAULT_STEP_LIMIT:
        result.status = GRADE_LIMIT;
        result.limit = "step limit of " + std::to_string(limits.steps) + " reached (T = " + std::to_string(vm->T) + ")";
        break;
      case FAULT_WORK_LIMIT:
        result.status = GRADE_LIMIT;
        result.limit = "work limit of " + std::to_string(limits.work) + " reached (W = " + std::to_string(vm->W) + ")";
        break;
      case FAULT_MEMORY_LIMIT:
        result.status = GRADE_LIMIT;
        result.limit = "memory limit of " + std::to_string(limits.memory) + " bytes reached";
        break;
      default:
        result.status = RUN_ERROR;
        result.error = messages_from(from) + fault_lines(vm);
    }
  } else if (want_output) {
    size_t cap = limits.output > 0 ? size_t(limits.output) : SIZE_MAX;
    bool by_expected = false;
    if (expected_size >= 0) {
      // An output this much longer than the expected one cannot be right.
      size_t enough = size_t(expected_size) + std::max<size_t>(4096, size_t(expected_size) / 4);
      if (enough < cap) {
        cap = enough;
        by_expected = true;
      }
    }
    capped_output_t sink{&result.output, cap};
    if (least_output_bytes(vm) > cap) sink.over = true;
    FILE* stream = ::fopencookie(&sink, "w", cookie_io_functions_t{nullptr, capped_write, nullptr, nullptr});
    if (!stream) {
      result.status = RUN_ERROR;
      result.error = "cannot keep the output\n";
    } else {
      writer_t w = stream_writer(stream);
      for (uint32_t i = 0; i < vm->n_out && !sink.over; i++)
        if (write_output(&w, vm, i) != 0) {
          result.status = RUN_ERROR;
          break;
        }
      std::fclose(stream);
      if (result.status != RUN_OK) {
        result.error = messages_from(from);
      } else if (sink.over) {
        result.status = GRADE_LIMIT;
        result.limit = by_expected ? "output limit reached (longer than the expected output by over " +
                                         bytes_text(int64_t(cap) - expected_size) + ")"
                                   : "output limit reached (" + bytes_text(limits.output) + ")";
        result.output.clear();
      }
    }
  }
  virtual_machine_t_delete(vm);
  return result;
}

namespace {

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
  int64_t expected_size = test.checker.empty() && test.has_expected ? int64_t(test.expected.size()) : -1;
  grade_run_t run = run_limited(binary, test.input, task.limits, true, expected_size);
  if (run.has_figures) {
    r["W"] = run.W;
    r["T"] = run.T;
  }
  if (run.status == GRADE_LIMIT) {
    r["verdict"] = "limit reached";
    r["message"] = run.limit;
  } else if (run.status != RUN_OK) {
    r["verdict"] = "run-time error";
    r["message"] = trim_end(run.error);
  } else {
    std::string diff = !test.checker.empty() ? run_checker(test.checker, test.input, run.output)
                                             : first_difference(test.expected, run.output, test.tolerance);
    r["verdict"] = diff.empty() ? "passed" : "wrong output";
    if (!diff.empty()) r["message"] = diff;
  }
  return r;
}

// ---- cost ----

// W and T of one size: the largest over its runs.
struct cost_point_t {
  int64_t n;
  double W, T;
};

// Whether a measured class meets the required one: "passed", "failed" or "inconclusive".
// Requirements are upper bounds: a class at or below the required one keeps it.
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

// The cost check from the sizes that ran. limit_from > 0: a limit stopped the runs at that
// size (limit says which); failure: a run failed otherwise.
json cost_check(const task_t& task, const std::vector<cost_point_t>& points, int64_t limit_from, const std::string& limit,
                const std::string& failure, bool lenient) {
  json r;
  json table = json::array();
  for (const cost_point_t& p : points) table.push_back(json{{"n", p.n}, {"W", p.W}, {"T", p.T}});
  r["table"] = table;
  r["inputs"] = {{"generator", generator_name(task.inputs.generator)}, {"seed", task.inputs.seed}, {"runs", task.runs}};
  if (!failure.empty()) {
    r["verdict"] = "failed";
    r["message"] = failure;
    return r;
  }
  std::string stopped;
  if (limit_from > 0) stopped = "limit reached from n = " + std::to_string(limit_from) + ": " + limit;
  // Sizes cut short by a limit are fitted when there are enough of them to tell classes apart.
  bool enough = limit_from == 0 ? points.size() >= 3 : points.size() >= 5 || points.size() >= task.sizes.size();
  if (!enough) {
    r["verdict"] = limit_from > 0 ? "limit reached" : "failed";
    r["message"] = limit_from > 0 ? stopped : "fewer than 3 sizes ran";
    return r;
  }
  sweep_t sweep;
  for (const cost_point_t& p : points) {
    sweep_point_t s;
    s.n = p.n;
    s.W = p.W;
    s.T = p.T;
    s.runs = task.runs;
    sweep.points.push_back(s);
  }
  fit_sweep(sweep);
  r["fitted"] = {{"from", points.front().n}, {"to", points.back().n}};
  bool ok = true;
  if (task.work_class >= 0) {
    r["work"] = figure_check(sweep, sweep.work, task.work_class, task.work_bound, true, lenient);
    ok = ok && r["work"]["verdict"] == "passed";
  }
  if (task.time_class >= 0) {
    r["time"] = figure_check(sweep, sweep.time, task.time_class, task.time_bound, false, lenient);
    ok = ok && r["time"]["verdict"] == "passed";
  }
  if (!stopped.empty()) r["message"] = stopped;
  r["verdict"] = ok ? "passed" : "failed";
  return r;
}

bool inconclusive(const json& cost) {
  for (const char* figure : {"work", "time"})
    if (cost.contains(figure) && cost[figure]["verdict"] == "inconclusive") return true;
  return false;
}

// Runs the program at every size of the task, `runs` inputs each, sending each size's
// figures as it is measured; while a fit is inconclusive, doubles the largest size (at most
// task.extend times). Ends with a "cost_end" event saying why the sizes stopped.
void measure_cost(const task_t& task, const std::vector<unsigned char>& binary) {
  json end{{"event", "cost_end"}};
  std::string error;
  virtual_machine_t* vm = load_machine(binary, error);
  if (!vm) {
    end["failure"] = error;
    send(g_event_fd, end);
    return;
  }
  std::vector<cost_point_t> points;
  std::vector<int64_t> sizes = task.sizes;
  int extended = 0;
  for (size_t i = 0;; ++i) {
    if (i == sizes.size()) {
      if (extended >= task.extend || !inconclusive(cost_check(task, points, 0, "", "", false))) break;
      sizes.push_back(sizes.back() * 2);
      ++extended;
    }
    int64_t n = sizes[i];
    cost_point_t point{n, 0, 0};
    bool stop = false;
    for (int run = 0; run < task.runs && !stop; ++run) {
      start(task, json{{"check", "cost"}, {"n", n}});
      std::string input;
      if (generate_input(vm->in_vars, vm->n_in, n, run, task.inputs, input, error) != 0) {
        if (i < task.sizes.size()) end["failure"] = "no input of size " + std::to_string(n) + ": " + error;
        stop = true;  // (a size added to decide a fit stops quietly)
        break;
      }
      grade_run_t r = run_limited(binary, input, task.limits, false, -1);
      if (r.status == GRADE_LIMIT) {
        end["limit_from"] = n;
        end["limit"] = r.limit;
        stop = true;
      } else if (r.status != RUN_OK) {
        end["failure"] = "the run of size " + std::to_string(n) + " failed (" +
                         run_status_name(r.status == RUN_BAD_INPUT ? RUN_BAD_INPUT : RUN_ERROR) + "): " + trim_end(r.error);
        stop = true;
      } else {
        point.W = std::max(point.W, double(r.W));
        point.T = std::max(point.T, double(r.T));
      }
    }
    if (stop) break;
    points.push_back(point);
    send(g_event_fd, json{{"event", "point"}, {"n", point.n}, {"W", point.W}, {"T", point.T}});
  }
  virtual_machine_t_delete(vm);
  send(g_event_fd, end);
}

// ---- the submission's own process ----

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

void replace_all(std::string& text, const std::string& what, const std::string& by) {
  if (what.empty()) return;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += by.size()) text.replace(at, what.size(), by);
}

// Compiles the submission's source, read from its folder (which becomes the working folder,
// so that every name in a message is relative to the submission).
json compile_check(const task_t& task, const submission_t& sub, std::vector<unsigned char>& binary) {
  g_messages.clear();
  g_source_limit = task.limits.source;
  g_own_folder = sub.own_folder;
  int status = -1;
  int dir = ::open(sub.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sub.own_folder ? O_NOFOLLOW : 0));
  if (dir < 0 || ::fchdir(dir) != 0) {
    g_messages = sub.name + ": not a folder of the submissions (a link, or another kind of file)\n";
  } else {
    std::string here = real_folder(".");
    g_folders.clear();
    for (const std::string& d : task.include_dirs) g_folders.push_back(real_folder(d));
    if (sub.own_folder) g_folders.push_back(here);
    std::string text;
    // (The reference may be a link to the teacher's copy elsewhere: it is read where it leads.)
    int r = read_inside(sub.file, {sub.trusted ? std::string("/") : here}, task.limits.source, text);
    if (r == READ_OK) {
      status = compile_text(sub.file, text, !sub.trusted, binary);
      // A file of the task's include folders is named in messages as it is included, not
      // by the teacher's path.
      for (const std::string& d : task.include_dirs)
        for (const std::string& folder : {d, real_folder(d)}) replace_all(g_messages, folder + "/", "");
    } else if (r == READ_MISSING) {
      std::vector<std::string> found = folder_names(".", 10);
      g_messages = "no " + sub.file + "; " + (found.empty() ? "the folder is empty" : "found " + joined(found)) + "\n";
    } else {
      g_messages = refusal(sub.file, r == READ_OUTSIDE ? READ_NOT_REGULAR : r) + "\n";
    }
  }
  if (dir >= 0) ::close(dir);
  json compile{{"verdict", status == 0 ? "passed" : "failed"}};
  json all = json::array(), warnings = json::array();
  for (const std::string& line : lines_of(g_messages)) {
    all.push_back(line);
    if (line.find("warning") != std::string::npos) warnings.push_back(line);
  }
  compile["messages"] = all;
  compile["warnings"] = warnings;
  return compile;
}

}  // namespace

int compile_source(const std::string& source, std::vector<unsigned char>& binary, std::string& messages) {
  g_messages.clear();
  std::ifstream in(source, std::ios::binary);
  std::stringstream s;
  if (in) s << in.rdbuf();
  int status = -1;
  if (!in) g_messages = "cannot open file " + source + "\n";
  else status = compile_text(source, s.str(), false, binary);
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

void check_submission(const task_t& task, const submission_t& sub, int fd) {
  g_event_fd = fd;
  rlim_t room = 0;
  if (task.limits.memory > 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer reserves more address space than any such limit.) Compiling gets the
    // memory limit as the process's whole address space; then the machine keeps its storage
    // to the limit itself, and the process as a whole gets twice that and some room for the
    // program's own code.
    room = rlim_t(task.limits.memory) * 2 + (rlim_t(256) << 20);
    rlimit rl{rlim_t(task.limits.memory), room};
    ::setrlimit(RLIMIT_AS, &rl);
#endif
  }
  std::set_new_handler(out_of_memory);
  start(task, json{{"check", "compile"}});
  std::vector<unsigned char> binary;
  json compile = compile_check(task, sub, binary);
  if (room > 0) {
    rlimit rl{room, room};
    ::setrlimit(RLIMIT_AS, &rl);
  }
  send(fd, json{{"event", "compile"}, {"check", compile}});
  if (compile["verdict"] != "passed") return;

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
  for (size_t i = 0; i < task.tests.size(); ++i) {
    start(task, json{{"check", "test"}, {"index", i}});
    send(fd, json{{"event", "test"}, {"check", run_test(task, task.tests[i], binary)}});
  }
  if (task.has_cost) measure_cost(task, binary);
}

namespace {

// How a submission's process ended, as the verdict of the check it was in.
struct end_t {
  bool clean = true;  // it finished its checks
  bool limit = false;
  std::string verdict, message;
  json check() const { return json{{"verdict", verdict}, {"message", message}}; }
};

std::string seconds_text(double s) { return json(s).dump(); }

end_t how_it_ended(const task_t& task, bool out_of_memory, const ending_t& ending) {
  end_t e;
  int wstatus = ending.wstatus;
  e.clean = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && !out_of_memory && !ending.wall;
  if (e.clean) return e;
  e.limit = true;
  e.verdict = "limit reached";
  std::string memory = "memory limit of " + std::to_string(task.limits.memory) + " bytes reached";
  if (ending.wall) {
    e.message = "wall-clock limit of " + seconds_text(task.limits.wall_seconds) + " seconds reached";
  } else if (out_of_memory) {
    e.message = memory;
  } else if (WIFSIGNALED(wstatus) &&
             (WTERMSIG(wstatus) == SIGXCPU || (WTERMSIG(wstatus) == SIGKILL && task.limits.seconds > 0))) {
    // (Past the soft CPU limit comes SIGXCPU; past the hard one, a second later, SIGKILL.)
    e.message = "host time limit of " + seconds_text(task.limits.seconds) + " seconds reached";
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 252 && task.limits.memory > 0) {
    // The machine's allocation failure handler ends the process with 252 ("out of memory").
    e.message = memory + " (out of memory)";
  } else {
    // A crash of the compiler or the machine is a fault of kx, never of the submission.
    e.limit = false;
    e.verdict = "internal error";
    e.message = WIFSIGNALED(wstatus)
                    ? "internal error (signal " + std::to_string(WTERMSIG(wstatus)) + ", " + strsignal(WTERMSIG(wstatus)) + ")"
                    : "internal error (the grading process ended with status " +
                          std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) + ")";
    e.message += ": a fault of kx, not of the submission";
  }
  return e;
}

}  // namespace

json submission_record(const task_t& task, const submission_t& sub, const std::string& events, const ending_t& ending,
                       bool lenient) {
  json record{{"name", sub.name}, {"source", sub.source}};
  json compile, mode, cost_end, running;
  json tests = json::array();
  std::vector<cost_point_t> points;
  bool out_of_memory = false;
  for (const std::string& line : lines_of(events)) {
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || !e.contains("event") || !e["event"].is_string()) continue;
    std::string kind = e["event"];
    if (kind == "start") running = e;
    else if (kind == "compile") compile = e["check"];
    else if (kind == "mode") mode = e["check"];
    else if (kind == "test") tests.push_back(e["check"]);
    else if (kind == "point") points.push_back({e.value("n", int64_t(0)), e.value("W", 0.0), e.value("T", 0.0)});
    else if (kind == "cost_end") cost_end = e;
    else if (kind == "memory") out_of_memory = true;
  }
  end_t ended = how_it_ended(task, out_of_memory, ending);
  // The check the process was in when it ended; the checks after it did not run.
  std::string in_check = running.is_object() ? running.value("check", "") : "compile";
  auto not_run = [] { return json{{"verdict", "not run"}}; };

  if (compile.is_null()) compile = ended.clean ? json{{"verdict", "failed"}, {"messages", json::array()}} : ended.check();
  bool compiled = compile["verdict"] == "passed";
  if (mode.is_null()) {
    mode = not_run();
    mode["required"] = mode_name(task.mode);
  }
  for (size_t i = tests.size(); i < task.tests.size(); ++i) {
    bool this_one = compiled && !ended.clean && in_check == "test" && running.value("index", size_t(0)) == i;
    json t = this_one ? ended.check() : not_run();
    t["name"] = task.tests[i].name;
    tests.push_back(t);
  }
  json cost;
  if (task.has_cost) {
    if (cost_end.is_object()) {
      cost = cost_check(task, points, cost_end.value("limit_from", int64_t(0)), cost_end.value("limit", ""),
                        cost_end.value("failure", ""), lenient);
    } else if (compiled && !ended.clean && in_check == "cost") {
      if (ended.limit) {
        cost = cost_check(task, points, running.value("n", int64_t(0)), ended.message, "", lenient);
      } else {
        cost = ended.check();
        cost["table"] = cost_check(task, points, 0, "", "", lenient)["table"];
      }
    } else {
      cost = not_run();
    }
  }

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
