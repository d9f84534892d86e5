// kxc: compiles one source file (and what it includes) into a binary file, or prints its
// syntax tree with -D.
#include <getopt.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/ast_debug_print.h"
#include "compiler/code_generation.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"

namespace kx {
namespace {

// Settings from the command line.
const char* inf = nullptr;   // the source file
const char* outf = nullptr;  // the name given with -o
int ast_debug = 0;           // -D
int no_debug = 0;            // -x
diagnostic_options_t diagnostics;  // --color, -w, -Werror, -Wno-NAME, --max-errors
int color_mode = -1;         // --color: 0 never, 1 always, -1 when standard error is a terminal

void print_help(FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [-h][-?][-D][-x][-w][-Werror][-Wno-NAME][-o file] [--color=WHEN] [--max-errors N] [--version] file\n", program);
  std::fprintf(to, "options:\n");
  std::fprintf(to, "-h,-?         print this screen and exit\n");
  std::fprintf(to, "-o file       write output to file \n");
  std::fprintf(to, "-x            don't write debug info \n");
  std::fprintf(to, "-D            print intermediate AST instead of code \n");
  std::fprintf(to, "-w            report no warnings\n");
  std::fprintf(to, "-Werror       make every warning an error\n");
  std::fprintf(to, "-Wno-NAME     turn warning NAME off (guarded-index, erew-shared-read, assign-condition)\n");
  std::fprintf(to, "--color=WHEN  colour messages and show the source line: auto (on a terminal), always, never\n");
  std::fprintf(to, "--max-errors N stop after N errors (50; 0 for no limit)\n");
  std::fprintf(to, "--help        print this screen and exit\n");
  std::fprintf(to, "--version     print the version and exit\n");
  std::fflush(to);
}

// What the command line asks for: a compilation, or an end with this exit status.
constexpr int COMPILE = -1;

// A wrong command line: the reason and the usage text on standard error, status 1.
int usage_error(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
  print_help(stderr, program);
  return 1;
}

// Reads the options and the one source file name into the settings above. Returns COMPILE,
// or the exit status after help, the version or a wrong command line.
int parse_options(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "kxc";
  enum { OPT_VERSION = LONG_OPTION, OPT_COLOR, OPT_MAX_ERRORS };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"color", optional_argument, nullptr, OPT_COLOR},
      {"max-errors", required_argument, nullptr, OPT_MAX_ERRORS},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":ho:xDwW:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': print_help(stdout, program); return 0;
      case 'o': outf = optarg; break;
      case 'x': no_debug = 1; break;
      case 'D': ast_debug = 1; break;
      case OPT_VERSION: print_version(stdout, "kxc"); return 0;
      case 'w': diagnostics.warnings = false; break;
      case 'W': {
        int w = std::strncmp(optarg, "no-", 3) == 0 ? warning_by_name(optarg + 3) : -1;
        if (std::strcmp(optarg, "error") == 0)
          diagnostics.warnings_are_errors = true;
        else if (w >= 0)
          diagnostics.disabled[w] = true;
        else
          return usage_error(program, std::string("unknown option -W") + optarg);
        break;
      }
      case OPT_COLOR:
        if (!optarg || std::strcmp(optarg, "always") == 0)
          color_mode = 1;
        else if (std::strcmp(optarg, "never") == 0)
          color_mode = 0;
        else if (std::strcmp(optarg, "auto") == 0)
          color_mode = -1;
        else
          return usage_error(program, std::string("--color takes auto, always or never, not ") + optarg);
        break;
      case OPT_MAX_ERRORS: {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || n < 0 || n > 1000000000)
          return usage_error(program, std::string("--max-errors takes a number, not ") + optarg);
        diagnostics.max_errors = int(n);
        break;
      }
      case ':':
        if (optopt == 'o') {  // "-o" without a name shows the help
          print_help(stdout, program);
          return 0;
        }
        return usage_error(program, "option " + rejected_option(argc, argv) + " needs an argument");
      default:
        if (optopt == '?') {  // "-?" is help too
          print_help(stdout, program);
          return 0;
        }
        return usage_error(program, "unknown option " + rejected_option(argc, argv));
    }
  }
  if (optind == argc) {
    print_help(stdout, program);
    return 0;
  }
  if (argc - optind > 1) return usage_error(program, "too many arguments; give one source file");
  inf = argv[optind];
  return COMPILE;
}

void error_handler(error_t* e) { std::fprintf(stderr, "%s\n", e->writer->buffer); }

// The output stream: the dump goes to standard output unless a file is named, the binary
// file to "a.out" unless another name (or "-" for standard output) is given.
FILE* open_output() {
  if (ast_debug) {
    if (!outf || std::strcmp(outf, "-") == 0) return stdout;
    return std::fopen(outf, "w");
  }
  if (!outf) return std::fopen("a.out", "wb");
  if (std::strcmp(outf, "-") == 0) return stdout;
  return std::fopen(outf, "wb");
}

int run(int argc, char** argv) {
  inf = nullptr;
  outf = nullptr;
  diagnostics = diagnostic_options_t{};
  color_mode = -1;
  int command_line = parse_options(argc, argv);
  if (command_line != COMPILE) return command_line;
  diagnostics.color = color_mode == 1 || (color_mode < 0 && isatty(2));
  diagnostics_configure(diagnostics);
  register_error_handler(error_handler);

  driver_init();
  ast_t* ast = driver_parse(inf);

  int status = 0;
  writer_t* writer = writer_t_new(WRITER_STREAM);
  writer->stream = open_output();
  if (!writer->stream) {
    report_error("cannot open output file %s", outf ? outf : "a.out");
    status = 1;
  } else if (!ast || ast->error) {
    report_error("there were errors");
    status = 1;
  } else if (ast_debug) {
    ast_debug_print(ast, writer);
  } else if (emit_code(ast, writer, no_debug) != 0) {
    report_error("there were errors");
    status = 1;
  }

  driver_destroy();
  ast_t_delete(ast);
  writer_t_delete(writer);
  return status;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) { return kx::run(argc, argv); }
