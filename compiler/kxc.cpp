// kxc: compiles one source file (and what it includes) into a binary file, or prints its
// syntax tree with -D.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

[[noreturn]] void print_help(const char* program) {
  std::printf("usage: %s [-h][-?][-D][-o file] file\n", program);
  std::printf("options:\n");
  std::printf("-h,-?         print this screen and exit\n");
  std::printf("-o file       write output to file \n");
  std::printf("-x            don't write debug info \n");
  std::printf("-D            print intermediate AST instead of code \n");
  std::fflush(stdout);
  std::exit(0);
}

void parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "-?") == 0) {
      print_help(argv[0]);
    } else if (std::strcmp(arg, "-o") == 0) {
      if (i + 1 >= argc) print_help(argv[0]);
      outf = argv[++i];
    } else if (std::strcmp(arg, "-x") == 0) {
      no_debug = 1;
    } else if (std::strcmp(arg, "-D") == 0) {
      ast_debug = 1;
    } else {
      inf = arg;
    }
  }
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
  parse_options(argc, argv);
  if (!inf) print_help(argv[0]);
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
