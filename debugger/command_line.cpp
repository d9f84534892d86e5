// kxdb's command line: options, help and version.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "common/cli.h"
#include "debugger/debugger.h"

namespace kx {

void print_help(FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [--version] file\n", program);
  std::fprintf(out, "options:\n");
  std::fprintf(out, "-h,-?         print this screen and exit\n");
  std::fprintf(out, "--help        print this screen and exit\n");
  std::fprintf(out, "--version     print the version and exit\n");
}

namespace {

// A wrong command line: the reason and the usage text, status 1.
int usage_error(FILE* err, const char* program, const std::string& reason) {
  std::fprintf(err, "%s: %s\n", program, reason.c_str());
  print_help(err, program);
  std::fflush(err);
  return 1;
}

}  // namespace

int parse_command_line(int argc, char** argv, FILE* out, FILE* err, std::string& file) {
  const char* program = argc > 0 ? argv[0] : "kxdb";
  enum { OPT_VERSION = LONG_OPTION };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan: the debugger may be started more than once in a process
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': print_help(out, program); return 0;
      case OPT_VERSION: print_version(out, "kxdb"); return 0;
      default:
        if (optopt == '?') {  // "-?" is help too
          print_help(out, program);
          return 0;
        }
        return usage_error(err, program, "unknown option " + rejected_option(argc, argv));
    }
  }
  if (optind == argc) {
    print_help(out, program);
    return 0;
  }
  if (argc - optind > 1) return usage_error(err, program, "too many arguments; give one binary file");
  file = argv[optind];
  return START_SESSION;
}

}  // namespace kx
