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

}  // namespace kx
