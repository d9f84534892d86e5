// kxrun: loads a binary file, reads the program's input variables from standard input,
// runs the program to its end, and prints its output variables and its work and time.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/cli.h"
#include "common/file.h"
#include "common/errors.h"
#include "common/oom.h"
#include "common/reader.h"
#include "common/writer.h"
#include "analysis/profile.h"
#include "vm/exec.h"
#include "vm/diagnose.h"
#include "vm/io.h"
#include "vm/limits.h"
#include "vm/vm.h"

namespace kx {
namespace {

// Settings from the command line.
const char* inf = nullptr;  // the binary file to run
int print_io = 0;           // -i: list the expected input and label the outputs
int trace_on = 0;           // -t: trace every instruction
int print_stats = 1;        // cleared by -x: no "W/T" line
run_budget_t budget;  // --max-steps, --max-work, --max-memory, --max-depth
int profile_on = 0;                 // --profile and its companions: keep a W/T profile
const char* profile_file = nullptr;  // --profile=FILE: where it goes (standard error otherwise)
int profile_sort = PROFILE_SORT_W;  // --profile-sort=w|t
int profile_json_format = 0;        // --profile-format=json
int profile_annotate_on = 0;        // --profile-annotate

// The one machine of the run and the writer on standard output; both live until the run
// ends, whatever its outcome, and are released by main.
virtual_machine_t* machine = nullptr;
writer_t* out = nullptr;

void print_help(FILE* to, const char* self) {
  std::fprintf(to, "usage: %s [-h?itx] [--version] file\n", self);
  std::fprintf(to, "options:\n");
  std::fprintf(to, "-h,-?     print this screen and exit\n");
  std::fprintf(to, "-i        interactive mode (prints the expected input format) \n");
  std::fprintf(to, "-x        don't print W/T stats \n");
  std::fprintf(to, "-t        trace run (for debugging only)\n");
  std::fprintf(to, "--help    print this screen and exit\n");
  std::fprintf(to, "--version print the version and exit\n");
  std::fprintf(to, "--max-steps N    stop the run when its time T would pass N (status 252)\n");
  std::fprintf(to, "--max-work N     stop the run when its work W would pass N (status 252)\n");
  std::fprintf(to, "--max-memory S   limit the machine's storage to S bytes; K, M, G suffixes (default 4G)\n");
  std::fprintf(to, "--max-depth N    stop a call nested N calls deep (default 100000)\n");
  std::fprintf(to, "--max-output S   stop printing the outputs after S bytes; K, M, G suffixes (status 252)\n");
  std::fprintf(to, "                 (0 means no limit, for each of these options)\n");
  std::fprintf(to, "--profile[=FILE] after the run, write where W and T went (to standard error or FILE)\n");
  std::fprintf(to, "--profile-sort=w|t        order the profile's lines by W (default) or by T\n");
  std::fprintf(to, "--profile-format=text|json the profile as tables (default) or one JSON document\n");
  std::fprintf(to, "--profile-annotate        the profile as the source with W and T left of each line\n");
}

// What the command line asks for: a run, or an end with this exit status.
constexpr int RUN = -1;

// The value of --max-steps, --max-work, --max-depth (counts) or --max-memory, --max-output (sizes, with
// an optional K, M or G suffix; the counts take the same suffixes); 0 is no limit. False
// when it is none of these.
bool limit_value(int which, const char* text) {
  uint64_t v;
  if (!parse_size(text, &v) || v > uint64_t(INT64_MAX)) return false;
  if (which == 0) budget.max_steps = int64_t(v);
  if (which == 1) budget.max_work = int64_t(v);
  if (which == 2) budget.max_memory = v;
  if (which == 3) budget.max_depth = int64_t(v);
  if (which == 4) budget.max_output = v;
  return true;
}

// Reads the options and the one file name into the settings above. Returns RUN, or the
// exit status after help, the version or a wrong command line.
int parse_options(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "kxrun";
  const command_line_t cl{self, print_help};
  enum {
    OPT_VERSION = LONG_OPTION,
    OPT_MAX_STEPS,
    OPT_MAX_WORK,
    OPT_MAX_MEMORY,
    OPT_MAX_DEPTH,
    OPT_MAX_OUTPUT,
    OPT_PROFILE,
    OPT_PROFILE_SORT,
    OPT_PROFILE_FORMAT,
    OPT_PROFILE_ANNOTATE
  };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"max-steps", required_argument, nullptr, OPT_MAX_STEPS},
      {"max-work", required_argument, nullptr, OPT_MAX_WORK},
      {"max-memory", required_argument, nullptr, OPT_MAX_MEMORY},
      {"max-depth", required_argument, nullptr, OPT_MAX_DEPTH},
      {"max-output", required_argument, nullptr, OPT_MAX_OUTPUT},
      {"profile", optional_argument, nullptr, OPT_PROFILE},
      {"profile-sort", required_argument, nullptr, OPT_PROFILE_SORT},
      {"profile-format", required_argument, nullptr, OPT_PROFILE_FORMAT},
      {"profile-annotate", no_argument, nullptr, OPT_PROFILE_ANNOTATE},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":hitx", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': return help_status(cl);
      case 'i': print_io = 1; break;
      case 't': trace_on = 1; break;
      case 'x': print_stats = 0; break;
      case OPT_VERSION: print_version(stdout, "kxrun"); return 0;
      case OPT_MAX_STEPS:
      case OPT_MAX_WORK:
      case OPT_MAX_MEMORY:
      case OPT_MAX_DEPTH:
      case OPT_MAX_OUTPUT:
        if (!limit_value(c - OPT_MAX_STEPS, optarg))
          return usage_error(cl, std::string("invalid value '") + optarg + "' for --" +
                                       long_options[c - OPT_MAX_STEPS + 2].name);
        break;
      case OPT_PROFILE:
        profile_on = 1;
        if (optarg && !*optarg) return usage_error(cl, "invalid value '' for --profile");
        profile_file = optarg;
        break;
      case OPT_PROFILE_SORT:
        profile_on = 1;
        if (std::strcmp(optarg, "w") == 0 || std::strcmp(optarg, "W") == 0)
          profile_sort = PROFILE_SORT_W;
        else if (std::strcmp(optarg, "t") == 0 || std::strcmp(optarg, "T") == 0)
          profile_sort = PROFILE_SORT_T;
        else
          return usage_error(cl, std::string("invalid value '") + optarg + "' for --profile-sort");
        break;
      case OPT_PROFILE_FORMAT:
        profile_on = 1;
        if (std::strcmp(optarg, "text") == 0)
          profile_json_format = 0;
        else if (std::strcmp(optarg, "json") == 0)
          profile_json_format = 1;
        else
          return usage_error(cl, std::string("invalid value '") + optarg + "' for --profile-format");
        break;
      case OPT_PROFILE_ANNOTATE:
        profile_on = 1;
        profile_annotate_on = 1;
        break;
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  int operands = operand_count_status(cl, argc, 1, "too many arguments; the input is read from standard input");
  if (operands != KEEP_GOING) return operands;
  inf = argv[optind];
  return RUN;
}

// Writes the profile of the run that ended with result (an execute() result) where
// --profile asked; false when FILE cannot be written.
bool write_profile(virtual_machine_t* vm, const profile_t& profile, int result) {
  profile_t closed = profile_snapshot(profile, vm);
  profile_report_t report = profile_report(closed, vm, profile_sort);
  std::string text;
  if (profile_json_format) {
    const char* outcome = result == EXEC_END ? "ok" : result == EXEC_LIMIT ? "limit" : "error";
    text = profile_json(report, profile_sort, inf, outcome);
  } else if (profile_annotate_on) {
    text = profile_annotate(report);
  } else {
    text = profile_text(report, profile_sort);
  }
  std::fflush(stdout);
  FILE* to = profile_file ? std::fopen(profile_file, "w") : stderr;
  if (!to) {
    report_error("cannot write the profile to %s", profile_file);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), to) == text.size();
  if (profile_file) ok = std::fclose(to) == 0 && ok;
  if (!ok) report_error("cannot write the profile to %s", profile_file ? profile_file : "standard error");
  return ok;
}

void error_handler(error_t* e) { std::fprintf(stderr, "%s\n", e->writer->buffer); }

// How the -i listing and the labelled output name a variable: by its name from the debug
// section, or by its address, dimensions and layout.
void print_var_label(writer_t* w, virtual_machine_t* vm, const io_variable_t* var) {
  if (vm->debug) {
    print_var_name(w, vm, var->address);
    return;
  }
  out_text(w, "%010u (%08x) ", var->address, var->address);
  if (var->dims > 0)
    out_text(w, "(%d) ", var->dims);
  else
    out_text(w, "    ");
  print_var_layout(w, var);
}

int run(int argc, char** argv) {
  int command_line = parse_options(argc, argv);
  if (command_line != RUN) return command_line;
  register_error_handler(error_handler);

  std::vector<unsigned char> bytes;
  if (read_whole_file(inf, bytes) != FILE_OK) {
    report_error("cannot open file %s", inf);
    return 1;
  }
  if (bytes.size() < 2 || bytes[0] != TAG_HEADER || bytes[1] != BINARY_VERSION || bytes.size() > UINT32_MAX) {
    std::printf("invalid input file\n");
    // (A lone header byte is a binary cut short: it reads as the letter w.)
    if (looks_like_text(bytes) && !(bytes.size() < 2 && bytes[0] == TAG_HEADER)) {
      std::fflush(stdout);
      std::fprintf(stderr, "  %s is source text, not a compiled program: compile it with kxc\n", inf);
    }
    return 1;
  }
  int loaded = virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &machine);
  virtual_machine_t* vm = machine;
  if (loaded == LOAD_TOO_LARGE) report_error("the file asks for more memory than a program can use");
  if (!vm) return 1;  // a damaged debug section has been reported
  vm->budget = budget;
  std::vector<unsigned char>().swap(bytes);

  // All further output goes through this writer.
  static writer_t standard_output;
  standard_output = stream_writer(stdout);
  out = &standard_output;

  if (print_io) {
    print_types(out, vm);
    out_text(out, "input:\n");
    for (uint32_t i = 0; i < vm->n_in; i++) {
      print_var_label(out, vm, &vm->in_vars[i]);
      out_text(out, "\n");
    }
  }

  reader_t* in = reader_t_new(READER_STREAM, stdin);
  int input = read_input(in, vm);
  reader_t_delete(in);
  if (input != 0) {
    writer_t err = stream_writer(stderr);
    describe_fault(&err, vm);
    return input == EXEC_LIMIT ? 252 : 255;
  }

  profile_t profile;
  if (profile_on) profile_init(&profile, vm);
  int result = profile_on ? profile_execute(vm, &profile, -1, trace_on, 0) : execute(vm, -1, trace_on, 0);
  if (result != EXEC_END) {
    std::fflush(stdout);
    writer_t err = stream_writer(stderr);
    describe_fault(&err, vm);
    if (profile_on) write_profile(vm, profile, result);
    return result;
  }

  if (print_io) out_text(out, "output\n");
  for (uint32_t i = 0; i < vm->n_out; i++) {
    if (print_io) {
      print_var_label(out, vm, &vm->out_vars[i]);
      out_text(out, " = ");
    }
    int status = write_output(out, vm, i);
    if (status != 0) {
      if (profile_on) write_profile(vm, profile, result);
      return status;
    }
  }
  if (print_stats) out_text(out, "W/T: %lld %lld\n", (long long)vm->W, (long long)vm->T);
  if (profile_on && !write_profile(vm, profile, result)) return 1;
  return 0;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  kx::install_out_of_memory_handler();
  // Program input is read character by character: a larger buffer means fewer reads. (The C
  // library sizes a buffer it allocates itself by the file, 4 KiB for most: the buffer is
  // given here.)
  static char input_buffer[1 << 16];
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
  int status = kx::run(argc, argv);
  kx::virtual_machine_t_delete(kx::machine);
  std::fflush(stdout);
  kx::delete_errors();
  return status;
}
