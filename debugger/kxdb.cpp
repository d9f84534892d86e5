// kxdb: loads a compiled program into an interactive command loop.
#include <cstdio>

#include "common/oom.h"
#include "debugger/debugger.h"

int main(int argc, char** argv) {
  kx::install_out_of_memory_handler();
  return kx::debugger_main(argc, argv, stdin, stdout, stderr);
}
