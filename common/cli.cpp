#include "common/cli.h"

#include <getopt.h>

#include <cstring>

namespace kx {

void print_version(FILE* out, const char* program) { std::fprintf(out, "%s (kx) %s\n", program, KX_VERSION); }

std::string rejected_option(int argc, char** argv) {
  // getopt_long leaves the rejected letter in optopt; for a long option optopt is 0 (unknown)
  // or the option's value, and optind has stepped past the argument that holds it.
  if (optopt > 0 && optopt < LONG_OPTION) return std::string("-") + char(optopt);
  int index = optind - 1;
  if (index < 1 || index >= argc) return "?";
  const char* arg = argv[index];
  const char* eq = std::strchr(arg, '=');
  return eq ? std::string(arg, size_t(eq - arg)) : std::string(arg);
}

int help_status(const command_line_t& cl) {
  cl.print_help(cl.out, cl.program);
  std::fflush(cl.out);
  return 0;
}

int usage_error(const command_line_t& cl, const std::string& reason) {
  std::fprintf(cl.err, "%s: %s\n", cl.program, reason.c_str());
  if (cl.short_reminder)
    std::fprintf(cl.err, "try '%s --help'\n", cl.program);
  else
    cl.print_help(cl.err, cl.program);
  std::fflush(cl.err);
  return cl.wrong_status;
}

int rejected_option_status(const command_line_t& cl, int argc, char** argv, int c) {
  if (c == '?' && optopt == '?') return help_status(cl);  // "-?" is help too
  if (c == ':') return usage_error(cl, "option " + rejected_option(argc, argv) + " needs a value");
  return usage_error(cl, "unknown option " + rejected_option(argc, argv));
}

int operand_count_status(const command_line_t& cl, int argc, int most, const char* too_many) {
  if (optind >= argc) return help_status(cl);
  if (argc - optind > most) return usage_error(cl, too_many);
  return KEEP_GOING;
}

}  // namespace kx
