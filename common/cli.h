// What the programs' command lines share: the version line and the naming of an option
// that getopt_long rejected.
#pragma once
#include <cstdio>
#include <string>

#include "common/version.h"

namespace kx {

// Values of long options without a short letter start here, above every letter, so that
// a rejected option can be told apart as short or long.
constexpr int LONG_OPTION = 256;

// Prints "<program> (kx) <version>" and a newline, as --version does.
void print_version(FILE* out, const char* program);

// The option getopt_long has just rejected (it returned '?' or ':'), as the user wrote it:
// "-q" for a short option, "--quiet" for a long one (without any "=value"). A long option
// whose value is a letter is named by that letter.
std::string rejected_option(int argc, char** argv);

// How a program answers a command line that asks for help or is wrong.
struct command_line_t {
  const char* program;                          // as the user called it (argv[0])
  void (*print_help)(FILE* to, const char* program);  // the usage screen
  FILE* out = stdout;                           // help asked for goes here
  FILE* err = stderr;                           // a wrong command line is told here
  int wrong_status = 1;                         // the status of a wrong command line
  bool short_reminder = false;  // a wrong command line ends with "try 'PROGRAM --help'", not the screen
};

// The status of a scan that goes on: every helper below returns it when nothing ends the scan.
constexpr int KEEP_GOING = -1;

// Prints the usage screen on cl.out and returns 0, as --help does.
int help_status(const command_line_t& cl);
// A wrong command line: "<program>: <reason>", then the usage screen (or the reminder) on
// cl.err; returns cl.wrong_status.
int usage_error(const command_line_t& cl, const std::string& reason);
// The answer to what getopt_long returned as c = '?' or ':' (with opterr 0): "-?" asks for
// help; otherwise "unknown option X" or "option X needs a value".
int rejected_option_status(const command_line_t& cl, int argc, char** argv, int c);
// The names left after the options (argv[optind..]): none asks for help, more than most is a
// wrong command line for the given reason; otherwise KEEP_GOING.
int operand_count_status(const command_line_t& cl, int argc, int most, const char* too_many);

}  // namespace kx
