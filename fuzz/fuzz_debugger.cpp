// Debugger command lines -> one kxdb session over a compiled program (with breakpoints,
// functions, a pardo and input variables). The binary and "set input file" are served from
// memory; no other file can be opened.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debugger/debugger.h"
#include "fuzz/harness.h"

namespace {

const char* const program_source =
    "type P { int k; float v; char c; }\n"
    "int twice(int x) { @2 (x > 3); return 2 * x; }\n"
    "input int A[_]; input char c;\n"
    "output int S[8]; output P p; output int n;\n"
    "int B[A.size];\n"
    "n = A.size;\n"
    "pardo (i : A.size) { B[i] = twice(A[i]); @1; if (i < 8) S[i] = B[i]; }\n"
    "p.k = n; p.v = 1.5; p.c = c;\n";
// The char follows the list at once: a char is read as the next character, blank or not.
const char* const input_text = "[1 2 3 4 5]x\n";
std::string binary;
FILE* sink = nullptr;

bool serve_file(const char* name, std::string* contents) {
  if (std::strcmp(name, "prog") == 0) {
    *contents = binary;
    return true;
  }
  if (std::strcmp(name, "input.txt") == 0) {
    *contents = input_text;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  if (!kx::fuzz::compile_text(program_source, false, &binary)) {
    std::fprintf(stderr, "the debugged program does not compile\n");
    std::abort();
  }
  kx::fuzz::forget_errors();
  kx::debugger_set_file_hook(serve_file);
  sink = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string commands(reinterpret_cast<const char*>(data), size);
  FILE* in = fmemopen(commands.empty() ? nullptr : commands.data(), commands.size(), "r");
  if (!in) in = std::fopen("/dev/null", "r");
  char self[] = "kxdb", file[] = "prog";
  char* argv[] = {self, file, nullptr};
  kx::debugger_main(2, argv, in, sink, sink);
  std::fclose(in);
  return 0;
}
