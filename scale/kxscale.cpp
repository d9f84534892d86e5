// kxscale: runs a program on generated inputs of growing size n, and reports W and T against
// n with their fitted growth classes, the parallelism W/T and Brent's bound, as a table, JSON,
// CSV and an SVG plot.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/inputs.h"
#include "analysis/report.h"
#include "analysis/run.h"
#include "common/cli.h"
#include "common/errors.h"
#include "vm/limits.h"

namespace kx {
namespace {

// Exit statuses returned by run(); the overall status is 1 when a report file fails and 2 when any
// size failed.
constexpr int STATUS_OK = 0;
constexpr int STATUS_USAGE = 1;   // bad command line, unreadable or invalid file
constexpr int STATUS_FAILED = 2;  // a size failed (the reports are written all the same)

// Filled by parse_options. The sizes stay empty until the default is applied after the options are
// read.
struct settings_t {
  const char* program = nullptr;
  std::vector<int64_t> sizes;
  input_options_t inputs;
  std::string input_cmd;
  int runs = 1;
  int jobs = 1;
  run_limits_t limits;
  fit_options_t fit;
  const char* plot = nullptr;
  const char* json = nullptr;
  const char* csv = nullptr;
};

void print_usage(FILE* f, const char* self) {
  std::fprintf(f,
               "usage: %s [options] file\n"
               "Runs the binary file on generated inputs of growing size n and fits W and T to growth classes.\n"
               "options:\n"
               "  --sizes LIST        sizes n: numbers and ranges A..B (A, 2A, 4A, ... up to B),\n"
               "                      separated by commas (default 16..16384)\n"
               "  --gen NAME          int arrays: random, sorted, reversed, permutation, list, forest,\n"
               "                      const (default random)\n"
               "  --range LO,HI       range of random ints (default 0,999); const uses LO\n"
               "  --seed S            seed of the generated inputs (default 1)\n"
               "  --shape LIST        dimensions of arrays of that rank, each n or a number (default n,...)\n"
               "  --input-cmd CMD     make each input with the shell command CMD, {n} replaced by n\n"
               "  --runs R            runs per size, each on its own input (default 1)\n"
               "  -j, --jobs N        run N sizes at once, each in a child process (default 1: in this process)\n"
               "  --max-steps N       stop a run when its time T would pass N\n"
               "  --max-work N        stop a run when its work W would pass N\n"
               "  --max-memory BYTES  limit the storage each run's machine holds (K, M, G suffixes; default 4G)\n"
               "  --max-depth N       stop a run whose calls nest deeper than N (default 100000)\n"
               "                      (0 means no limit, for each of these options; a size that passes\n"
               "                      a limit is reported as such and the sweep goes on)\n"
               "  --fit-points K      fit the classes on the K largest sizes (default 10)\n"
               "  --plot FILE.svg     write the plot\n"
               "  --json FILE         write the results as JSON\n"
               "  --csv FILE          write the results as CSV\n"
               "  -h, --help          print this text and exit\n"
               "  --version           print the version and exit\n",
               self);
}

// Accepts only a whole decimal string. The empty string is rejected up front, and errno catches
// overflow: "12x" and "99999999999999999999" both fail.
bool parse_i64(const char* text, int64_t& out) {
  if (!*text) return false;
  errno = 0;
  char* end;
  long long v = std::strtoll(text, &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

// "1024", "16..4096" and lists of them.
bool parse_sizes(const char* text, std::vector<int64_t>& sizes) {
  std::string s = text;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t dots = item.find("..");
    int64_t a, b;
    if (dots == std::string::npos) {
      if (!parse_i64(item.c_str(), a) || a < 1 || a > INT32_MAX) return false;
      sizes.push_back(a);
    } else {
      if (!parse_i64(item.substr(0, dots).c_str(), a) || !parse_i64(item.substr(dots + 2).c_str(), b) || a < 1 ||
          b < a || b > INT32_MAX)
        return false;
      for (int64_t v = a; v <= b; v *= 2) sizes.push_back(v);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !sizes.empty();
}

// A limit's value: a count or a size with an optional K, M or G suffix; 0 is no limit.
bool parse_limit(const char* text, uint64_t& out) { return parse_size(text, &out) && out <= uint64_t(INT64_MAX); }

// 0, or the exit status when the command line asks to stop (help) or is wrong.
int parse_options(int argc, char** argv, settings_t& s, bool& stop) {
  enum {
    SIZES = LONG_OPTION, GEN, RANGE, SEED, SHAPE, INPUT_CMD, RUNS, MAX_STEPS, MAX_WORK, MAX_MEMORY, MAX_DEPTH,
    FIT_POINTS, PLOT, JSON, CSV, VERSION
  };
  static const option longs[] = {{"sizes", required_argument, nullptr, SIZES},
                                 {"gen", required_argument, nullptr, GEN},
                                 {"range", required_argument, nullptr, RANGE},
                                 {"seed", required_argument, nullptr, SEED},
                                 {"shape", required_argument, nullptr, SHAPE},
                                 {"input-cmd", required_argument, nullptr, INPUT_CMD},
                                 {"runs", required_argument, nullptr, RUNS},
                                 {"jobs", required_argument, nullptr, 'j'},
                                 {"max-steps", required_argument, nullptr, MAX_STEPS},
                                 {"max-work", required_argument, nullptr, MAX_WORK},
                                 {"max-memory", required_argument, nullptr, MAX_MEMORY},
                                 {"max-depth", required_argument, nullptr, MAX_DEPTH},
                                 {"fit-points", required_argument, nullptr, FIT_POINTS},
                                 {"plot", required_argument, nullptr, PLOT},
                                 {"json", required_argument, nullptr, JSON},
                                 {"csv", required_argument, nullptr, CSV},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, VERSION},
                                 {nullptr, 0, nullptr, 0}};
  const char* self = argc > 0 ? argv[0] : "kxscale";
  const command_line_t cl{self, print_usage};
  auto bad = [&](const char* what, const char* value) {
    std::fprintf(stderr, "%s: invalid %s: %s\n", self, what, value);
    return STATUS_USAGE;
  };
  int c;
  int64_t v;
  uint64_t u;
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  // The leading ':' makes getopt_long return ':' for a missing argument, rather than '?'. Both
  // reach the default case.
  while ((c = getopt_long(argc, argv, ":hj:", longs, nullptr)) != -1) {
    switch (c) {
      case 'h':
        print_usage(stdout, self);
        stop = true;
        return STATUS_OK;
      case VERSION:
        print_version(stdout, "kxscale");
        stop = true;
        return STATUS_OK;
      // Cleared first, so the last --sizes wins rather than adding to earlier ones.
      case SIZES:
        s.sizes.clear();
        if (!parse_sizes(optarg, s.sizes)) return bad("sizes", optarg);
        break;
      case GEN:
        s.inputs.generator = generator_code(optarg);
        if (s.inputs.generator < 0) return bad("generator", optarg);
        break;
      case RANGE: {
        const char* comma = std::strchr(optarg, ',');
        int64_t lo, hi;
        // Splits at the first comma. "5,3" fails because lo > hi. Both ends must fit in int32_t.
        if (!comma || !parse_i64(std::string(optarg, size_t(comma - optarg)).c_str(), lo) ||
            !parse_i64(comma + 1, hi) || lo > hi || lo < INT32_MIN || hi > INT32_MAX)
          return bad("range", optarg);
        s.inputs.lo = int32_t(lo);
        s.inputs.hi = int32_t(hi);
        break;
      }
      case SEED:
        if (!parse_i64(optarg, v)) return bad("seed", optarg);
        // A negative seed wraps: -1 becomes 2^64 - 1.
        s.inputs.seed = uint64_t(v);
        break;
      // "n" is stored as 0, and a number as itself: "n,4" gives {0, 4}.
      case SHAPE: {
        s.inputs.shape.clear();
        std::string list = optarg;
        size_t start = 0;
        for (;;) {
          size_t comma = list.find(',', start);
          std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (item == "n")
            s.inputs.shape.push_back(0);
          else if (parse_i64(item.c_str(), v) && v >= 1 && v <= INT32_MAX)
            s.inputs.shape.push_back(v);
          else
            return bad("shape", optarg);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        break;
      }
      case INPUT_CMD:
        s.input_cmd = optarg;
        break;
      case RUNS:
        if (!parse_i64(optarg, v) || v < 1 || v > 1000) return bad("number of runs", optarg);
        s.runs = int(v);
        break;
      case 'j':
        if (!parse_i64(optarg, v) || v < 1 || v > 1024) return bad("number of jobs", optarg);
        s.jobs = int(v);
        break;
      case MAX_STEPS:
        if (!parse_limit(optarg, u)) return bad("step limit", optarg);
        s.limits.max_steps = int64_t(u);
        break;
      case MAX_WORK:
        if (!parse_limit(optarg, u)) return bad("work limit", optarg);
        s.limits.max_work = int64_t(u);
        break;
      case MAX_MEMORY:
        if (!parse_limit(optarg, u)) return bad("memory limit", optarg);
        s.limits.max_memory = u;
        break;
      case MAX_DEPTH:
        if (!parse_limit(optarg, u)) return bad("depth limit", optarg);
        s.limits.max_depth = int64_t(u);
        break;
      case FIT_POINTS:
        if (!parse_i64(optarg, v) || v < 3 || v > 1000) return bad("number of fit points", optarg);
        s.fit.points = int(v);
        break;
      case PLOT:
        s.plot = optarg;
        break;
      case JSON:
        s.json = optarg;
        break;
      case CSV:
        s.csv = optarg;
        break;
      default: {
        int status = rejected_option_status(cl, argc, argv, c);
        stop = status == 0;  // "-?" asked for help
        return status;
      }
    }
  }
  // Exactly one operand must remain. With none, only the usage is printed.
  if (optind != argc - 1) {
    if (optind < argc) std::fprintf(stderr, "%s: one binary file is measured at a time\n", self);
    print_usage(stderr, self);
    return STATUS_USAGE;
  }
  s.program = argv[optind];
  // The default gives the 11 powers of two from 16 to 16384.
  if (s.sizes.empty()) parse_sizes("16..16384", s.sizes);
  // The fit and the plot take the sizes in ascending order, each once.
  std::sort(s.sizes.begin(), s.sizes.end());
  // "64,16..64" sorts to 16, 32, 64, 64 and keeps 16, 32, 64.
  s.sizes.erase(std::unique(s.sizes.begin(), s.sizes.end()), s.sizes.end());
  return STATUS_OK;
}

// The standard output of the user's command for size n. 0, or -1 with a message.
int command_input(const std::string& cmd, int64_t n, std::string& text, std::string& error) {
  std::string line = cmd;
  std::string value = std::to_string(n);
  for (size_t at = line.find("{n}"); at != std::string::npos; at = line.find("{n}", at + value.size()))
    line.replace(at, 3, value);
  std::fflush(nullptr);
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    error = "cannot run the input command: " + std::string(std::strerror(errno));
    return -1;
  }
  char block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, p)) > 0) text.append(block, got);
  int status = ::pclose(p);
  if (status != 0) {
    error = "the input command '" + line + "' failed (status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
    return -1;
  }
  return 0;
}

// The result of fclose is checked because buffered data can still fail to be written at close.
bool write_text_file(const char* name, const std::string& text) {
  FILE* f = std::fopen(name, "wb");
  if (!f) {
    std::fprintf(stderr, "kxscale: cannot write %s: %s\n", name, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "kxscale: cannot write %s\n", name);
  return ok;
}

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int run(int argc, char** argv) {
  settings_t s;
  bool stop = false;
  if (int status = parse_options(argc, argv, s, stop); status != STATUS_OK || stop) return status;
  register_error_handler(nullptr);  // the machine's messages reach the results

  std::vector<unsigned char> binary;
  std::string error;
  if (read_file_bytes(s.program, binary, error) != 0) {
    std::fprintf(stderr, "kxscale: %s\n", error.c_str());
    return STATUS_USAGE;
  }
  // This machine is loaded only to read the input variables' shapes.
  std::unique_ptr<virtual_machine_t, void (*)(virtual_machine_t*)> layout(load_machine(binary, error),
                                                                          virtual_machine_t_delete);
  if (!layout) {
    std::fprintf(stderr, "kxscale: %s: %s\n", s.program, error.c_str());
    return STATUS_USAGE;
  }

  sweep_t sweep;
  sweep.program = base_name(s.program);
  sweep.inputs = s.input_cmd.empty() ? std::string(generator_name(s.inputs.generator)) + " inputs, seed " +
                                           std::to_string(s.inputs.seed)
                                     : "inputs from " + s.input_cmd;
  // Each point starts as RUN_OK with zero counters, and add_run() fills it in.
  for (int64_t n : s.sizes) sweep.points.push_back(sweep_point_t{n, RUN_OK, 0, 0, 0, 0, 0, {}});

  // The input variables' shapes, kept apart: the machine they come from goes before the runs,
  // so that its storage is not counted in theirs.
  std::vector<std::vector<uint8_t>> layouts;
  std::vector<io_variable_t> in_vars;
  for (uint32_t i = 0; i < layout->n_in; i++) {
    layouts.emplace_back(layout->in_vars[i].layout, layout->in_vars[i].layout + layout->in_vars[i].layout_len);
    in_vars.push_back(layout->in_vars[i]);
  }
  // The pointers are set only once layouts has stopped growing.
  for (size_t i = 0; i < in_vars.size(); i++) in_vars[i].layout = layouts[i].data();
  layout.reset();
  // Each run r of a size gets its own input from the generator. A command gets the same line for
  // every r.
  auto make_input = [&s, &in_vars](int64_t n, int r, std::string& text, std::string& err) {
    if (!s.input_cmd.empty()) return command_input(s.input_cmd, n, text, err);
    return generate_input(in_vars.data(), uint32_t(in_vars.size()), n, r, s.inputs, text, err);
  };

  // finished is counted even when nothing is shown. The "\r\033[K" sequences rewrite one terminal
  // line.
  bool progress = ::isatty(STDERR_FILENO);
  size_t total = s.sizes.size() * size_t(s.runs), finished = 0;
  auto report_progress = [&](size_t point, const run_result_t& r) {
    finished++;
    if (!progress) return;
    const sweep_point_t& p = sweep.points[point];
    if (r.status == RUN_OK)
      std::fprintf(stderr, "\r\033[K[%zu/%zu] n=%lld W=%lld T=%lld", finished, total, (long long)p.n, (long long)r.W,
                   (long long)r.T);
    else
      std::fprintf(stderr, "\r\033[K[%zu/%zu] n=%lld %s", finished, total, (long long)p.n, run_status_name(r.status));
    std::fflush(stderr);
  };

  if (s.jobs <= 1) {
    for (size_t i = 0; i < sweep.points.size(); i++)
      for (int r = 0; r < s.runs; r++) {
        std::string text, err;
        run_result_t result;
        // A failed input is recorded as RUN_BAD_INPUT and the program is not run.
        if (make_input(sweep.points[i].n, r, text, err) != 0) {
          result.status = RUN_BAD_INPUT;
          result.error = err + "\n";
        } else {
          result = run_program(binary, text, s.limits, false);
        }
        add_run(sweep.points[i], result);
        report_progress(i, result);
      }
  } else {
    // One job per size and run, in the same order as the sequential loop. point_of maps a job back
    // to its point. The jobs hold copies of make_input, which refers to s and in_vars, so these
    // must outlive run_isolated.
    std::vector<run_job_t> jobs;
    std::vector<size_t> point_of;
    for (size_t i = 0; i < sweep.points.size(); i++)
      for (int r = 0; r < s.runs; r++) {
        int64_t n = sweep.points[i].n;
        jobs.push_back(run_job_t{[make_input, n, r](std::string& text, std::string& err) {
                                   return make_input(n, r, text, err);
                                 },
                                 {}});
        point_of.push_back(i);
      }
    run_isolated(binary, jobs, s.limits, s.jobs, false,
                 [&](size_t j) { report_progress(point_of[j], jobs[j].result); });
    // Results are added in job order, after every job has finished.
    for (size_t j = 0; j < jobs.size(); j++) add_run(sweep.points[point_of[j]], jobs[j].result);
  }
  // Clears the progress line before the table.
  if (progress) std::fprintf(stderr, "\r\033[K");

  // The fit must come before every report. The table always goes to standard output.
  fit_sweep(sweep, s.fit);
  write_table(stdout, sweep);
  bool written = true;
  if (s.plot) written &= write_text_file(s.plot, sweep_svg(sweep));
  if (s.json) written &= write_text_file(s.json, sweep_json(sweep));
  if (s.csv) written &= write_text_file(s.csv, sweep_csv(sweep));
  // A failed write takes precedence over failed sizes in the exit status.
  if (!written) return STATUS_USAGE;
  for (const sweep_point_t& p : sweep.points)
    if (!p.ok()) return STATUS_FAILED;
  return STATUS_OK;
}

}  // namespace
}  // namespace kx

// The reports have already been written, so only the status remains to pass on.
int main(int argc, char** argv) {
  int status = kx::run(argc, argv);
  std::fflush(stdout);
  kx::delete_errors();
  return status;
}
