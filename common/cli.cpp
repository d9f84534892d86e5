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

}  // namespace kx
