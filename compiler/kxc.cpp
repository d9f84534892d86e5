// kxc: compiles one source file (and what it includes) into a binary file, or prints its
// syntax tree with -D.
#include <getopt.h>
#include <pthread.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/errors.h"
#include "common/oom.h"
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
  std::fprintf(to, "usage: %s [-h][-?][-D][-x][-w][-Wall][-WNAME][-Werror][-Wno-NAME][-o file] [--color=WHEN] [--max-errors N] [--version] file\n", program);
  std::fprintf(to, "options:\n");
  std::fprintf(to, "-h,-?         print this screen and exit\n");
  std::fprintf(to, "-o file       write output to file \n");
  std::fprintf(to, "file          the source file; - reads the program from standard input\n");
  std::fprintf(to, "-x            don't write debug info \n");
  std::fprintf(to, "-D            print intermediate AST instead of code \n");
  std::fprintf(to, "-w            report no warnings\n");
  std::fprintf(to, "-Wall         turn on every warning (also unused-variable)\n");
  std::fprintf(to, "-WNAME        turn warning NAME on\n");
  std::fprintf(to, "-Werror       make every warning an error\n");
  std::fprintf(to, "-Wno-NAME     turn warning NAME off (guarded-index, erew-shared-read, assign-condition,\n");
  std::fprintf(to, "              unused-variable, pardo-index-assigned, negative-exponent, main-function,\n");
  std::fprintf(to, "              literal-range, split-hazard)\n");
  std::fprintf(to, "--color=WHEN  colour messages and show the source line: auto (on a terminal), always, never\n");
  std::fprintf(to, "--max-errors N stop after N errors (50; 0 for no limit)\n");
  std::fprintf(to, "--help        print this screen and exit\n");
  std::fprintf(to, "--version     print the version and exit\n");
  std::fflush(to);
}

// What the command line asks for: a compilation, or an end with this exit status.
constexpr int COMPILE = -1;

// Reads the options and the one source file name into the settings above. Returns COMPILE,
// or the exit status after help, the version or a wrong command line.
int parse_options(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "kxc";
  const command_line_t cl{program, print_help};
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
      case 'h': return help_status(cl);
      case 'o': outf = optarg; break;
      case 'x': no_debug = 1; break;
      case 'D': ast_debug = 1; break;
      case OPT_VERSION: print_version(stdout, "kxc"); return 0;
      case 'w': diagnostics.warnings = false; break;
      case 'W': {  // the last of -WNAME and -Wno-NAME holds
        bool off = std::strncmp(optarg, "no-", 3) == 0;
        int w = warning_by_name(off ? optarg + 3 : optarg);
        if (std::strcmp(optarg, "error") == 0) {
          diagnostics.warnings_are_errors = true;
        } else if (std::strcmp(optarg, "all") == 0) {
          diagnostics.all = true;
        } else if (w >= 0) {
          diagnostics.disabled[w] = off;
          diagnostics.enabled[w] = !off;
        } else {
          return usage_error(cl, std::string("unknown option -W") + optarg);
        }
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
          return usage_error(cl, std::string("--color takes auto, always or never, not ") + optarg);
        break;
      case OPT_MAX_ERRORS: {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || n < 0 || n > 1000000000)
          return usage_error(cl, std::string("--max-errors takes a number, not ") + optarg);
        diagnostics.max_errors = int(n);
        break;
      }
      case ':':
        if (optopt == 'o') return help_status(cl);  // "-o" without a name shows the help
        return rejected_option_status(cl, argc, argv, c);
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  int operands = operand_count_status(cl, argc, 1, "too many arguments; give one source file");
  if (operands != KEEP_GOING) return operands;
  inf = argv[optind];
  return COMPILE;
}

void error_handler(error_t* e) { std::fprintf(stderr, "%s\n", e->writer->buffer); }

// The output: the dump goes to standard output unless a file is named, the binary file to
// "a.out" unless another name (or "-" for standard output) is given. A named regular file is
// written through a temporary file beside it that replaces it only when everything was
// written, so a failed compilation leaves the file as it was (and makes none).
struct output_t {
  FILE* stream = nullptr;
  std::string target;     // the file to make; "" for standard output or a special file
  std::string temporary;  // the file written meanwhile
};

bool open_output(output_t* o) {
  const char* name = ast_debug ? outf : (outf ? outf : "a.out");
  if (!name || std::strcmp(name, "-") == 0) {
    o->stream = stdout;
    return true;
  }
  struct stat st;
  bool exists = stat(name, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {  // a device or a pipe is written in place
    o->stream = std::fopen(name, ast_debug ? "w" : "wb");
    return o->stream != nullptr;
  }
  std::string path(name);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string pattern = dir + ".kxc-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  // The mode the file would have had: its own when it exists, else the umask's.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
  o->stream = fdopen(fd, "wb");
  if (!o->stream) {
    close(fd);
    unlink(pattern.c_str());
    return false;
  }
  o->target = path;
  o->temporary = pattern;
  return true;
}

// Ends the output: a temporary file replaces its target when ok, and is removed otherwise.
// False when the output could not be completed.
bool close_output(output_t* o, bool ok) {
  if (o->stream == stdout) return std::fflush(stdout) == 0 || !ok;
  if (o->temporary.empty()) return std::fclose(o->stream) == 0 || !ok;  // a device or a pipe
  bool written = std::fflush(o->stream) == 0 && !std::ferror(o->stream);
  bool closed = std::fclose(o->stream) == 0;
  o->stream = nullptr;
  if (ok && written && closed && std::rename(o->temporary.c_str(), o->target.c_str()) == 0) return true;
  unlink(o->temporary.c_str());
  return !ok;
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
  ast_t* ast = nullptr;
  if (std::strcmp(inf, "-") == 0) {
    // The program from standard input, named <stdin> in messages; its includes are found
    // from the working folder.
    std::string text;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.append(chunk, n);
    if (std::ferror(stdin)) {
      report_error("cannot read standard input");
      driver_destroy();
      return 1;
    }
    ast = driver_parse_text("<stdin>", text.data(), text.size());
  } else {
    ast = driver_parse(inf);
  }

  int status = 0;
  output_t output;
  bool opened = open_output(&output);
  writer_t output_writer = stream_writer(output.stream);
  writer_t* writer = &output_writer;
  if (!opened) {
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
  if (opened && !close_output(&output, status == 0)) {
    const char* name = !output.target.empty() ? output.target.c_str() : output.stream == stdout ? "-" : outf;
    report_error("cannot write output file %s", name);
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace kx

namespace {

// The passes over the tree descend into expressions by recursion, as deep as the highest
// expression the parser accepts (MAX_EXPRESSION_HEIGHT) inside the deepest statements it
// accepts; the compilation runs on a thread whose stack holds that with room to spare, also
// in builds that make frames larger (the sanitizers').
constexpr size_t COMPILER_STACK_BYTES = size_t(256) << 20;

struct compilation_t {
  int argc;
  char** argv;
  int status;
};

void* compile_on_thread(void* p) {
  compilation_t* c = static_cast<compilation_t*>(p);
  c->status = kx::run(c->argc, c->argv);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  kx::install_out_of_memory_handler();
  compilation_t c{argc, argv, 1};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, COMPILER_STACK_BYTES) == 0 &&
              pthread_create(&thread, &attributes, compile_on_thread, &c) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) return kx::run(argc, argv);  // the process's own stack holds the usual programs
  pthread_join(thread, nullptr);
  return c.status;
}
