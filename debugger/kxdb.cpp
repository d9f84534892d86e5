// kxdb: loads a compiled program into an interactive command loop.
#include <cstdio>

#include "debugger/debugger.h"

int main(int argc, char** argv) { return kx::debugger_main(argc, argv, stdin, stdout, stderr); }
