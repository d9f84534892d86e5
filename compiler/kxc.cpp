// kxc: compiles one source file (and what it includes) into a binary file, or prints its
// syntax tree with -D.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/ast_debug_print.h"
#include "compiler/code_generation.h"
#include "compiler/driver.h"

namespace kx {
namespace {

// Settings from the command line.
const char* inf = nullptr;   // the source file
const char* outf = nullptr;  // the name given with -o
int ast_debug = 0;           // -D
int no_debug = 0;            // -x

void print_help(FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [-h][-?][-D][-x][-o file] [--version] file\n", program);
  std::fprintf(to, "options:\n");
  std::fprintf(to, "-h,-?         print this screen and exit\n");
  std::fprintf(to, "-o file       write output to file \n");
  std::fprintf(to, "-x            don't write debug info \n");
  std::fprintf(to, "-D            print intermediate AST instead of code \n");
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
  enum { OPT_VERSION = LONG_OPTION };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":ho:xD", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': print_help(stdout, program); return 0;
      case 'o': outf = optarg; break;
      case 'x': no_debug = 1; break;
      case 'D': ast_debug = 1; break;
      case OPT_VERSION: print_version(stdout, "kxc"); return 0;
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
  int command_line = parse_options(argc, argv);
  if (command_line != COMPILE) return command_line;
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
