// kxdb's command line: options, help and version.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "debugger/debugger.h"

namespace kx {

// Passed to the shared command-line helpers as the help printer in command_line_t; it writes to
// whichever stream it is handed.
void print_help(FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [--version] file\n", program);
  std::fprintf(out, "options:\n");
  std::fprintf(out, "-h,-?         print this screen and exit\n");
  std::fprintf(out, "--help        print this screen and exit\n");
  std::fprintf(out, "--version     print the version and exit\n");
  std::fprintf(out, "also: %s [options] file [input-file]\n", program);
  std::fprintf(out, "--color=WHEN  colour the output: auto (when it is a terminal), always, never\n");
  std::fprintf(out, "--batch       run the commands given with -ex and --command, then end;\n");
  std::fprintf(out, "              exit status 1 when the file does not load or a command fails\n");
  std::fprintf(out, "-ex CMD       a command to run (repeatable)\n");
  std::fprintf(out, "--command F   run the commands in file F, one a line\n");
}

// Returns START_SESSION when a session should begin, 0 after --version, or whatever status the
// help, usage and operand helpers return.
int parse_command_line(int argc, char** argv, FILE* out, FILE* err, kxdb_options_t& options) {
  const char* program = argc > 0 ? argv[0] : "kxdb";
  const command_line_t cl{program, print_help, out, err};
  // Starts from default options, so a second call keeps no commands or flags from an earlier one.
  options = kxdb_options_t{};
  // "-ex CMD" is one option of two letters, as other debuggers spell it: taken out first.
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    // i > 0 skips the program name. The word after -ex is taken whole, even when it starts with
    // '-'.
    if (i > 0 && std::strcmp(argv[i], "-ex") == 0) {
      if (i + 1 >= argc) return usage_error(cl, "-ex needs a command");
      options.commands.emplace_back(argv[++i]);
      continue;
    }
    // So is --command, to keep the commands of both in the order given.
    if (i > 0 && (std::strcmp(argv[i], "--command") == 0 || std::strncmp(argv[i], "--command=", 10) == 0)) {
      // argv[i][9] is '=' in "--command=F" and the terminating NUL in plain "--command". For
      // example, "--command=a.cmd" gives the name "a.cmd".
      const char* name = argv[i][9] == '=' ? argv[i] + 10 : nullptr;
      if (!name) {
        if (i + 1 >= argc) return usage_error(cl, "--command needs a file");
        name = argv[++i];
      }
      FILE* f = std::fopen(name, "r");
      if (!f) return usage_error(cl, std::string("cannot open ") + name);
      char* line = nullptr;
      size_t capacity = 0;
      ssize_t n;
      // Each line becomes one command once its trailing '\n' and '\r' are stripped, blank lines
      // included. They are read in file order, so they sit between the -ex commands just as they
      // were given.
      while ((n = getline(&line, &capacity, f)) >= 0) {
        std::string text(line, size_t(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        options.commands.push_back(text);
      }
      std::free(line);
      std::fclose(f);
      continue;
    }
    rest.push_back(argv[i]);
  }
  // getopt_long needs a null-terminated argv. argc leaves out the null but still counts the
  // program name kept at rest[0].
  rest.push_back(nullptr);
  argc = int(rest.size()) - 1;
  argv = rest.data();
  enum { OPT_VERSION = LONG_OPTION, OPT_COLOR, OPT_BATCH };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"color", required_argument, nullptr, OPT_COLOR},
      {"batch", no_argument, nullptr, OPT_BATCH},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan: the debugger may be started more than once in a process
  opterr = 0;  // the messages are ours
  int c;
  // The leading ':' makes a missing option argument come back as ':' instead of '?'. Both cases go
  // to the default branch.
  while ((c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': return help_status(cl);
      case OPT_VERSION: print_version(out, "kxdb"); return 0;
      case OPT_BATCH: options.batch = true; break;
      case OPT_COLOR:
        if (std::strcmp(optarg, "auto") == 0) options.color = COLOR_MODE_AUTO;
        else if (std::strcmp(optarg, "always") == 0) options.color = COLOR_MODE_ALWAYS;
        else if (std::strcmp(optarg, "never") == 0) options.color = COLOR_MODE_NEVER;
        else return usage_error(cl, std::string("--color takes auto, always or never, not ") + optarg);
        break;
      default: return rejected_option_status(cl, argc, argv, c);
    }
  }
  // A status other than KEEP_GOING ends parsing. Up to two operands are accepted: the file and an
  // optional input file.
  int operands = operand_count_status(cl, argc, 2, "too many arguments; give one binary file");
  if (operands != KEEP_GOING) return operands;
  options.file = argv[optind];
  if (argc - optind == 2) options.input_file = argv[optind + 1];
  return START_SESSION;
}

}  // namespace kx
