// Source text -> compile. A compilation is repeatable (the same bytes twice), leaving out the
// debug section changes nothing else, and what the compiler writes loads into a machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/debug.h"
#include "fuzz/harness.h"
#include "vm/vm.h"

namespace {

// The bytes of a binary file without its debug section (the file is the compiler's own).
std::string without_debug_section(const std::string& file) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t n = uint32_t(file.size());
  uint32_t p = 0;
  while (p < n) {
    switch (bytes[p]) {
      case kx::TAG_HEADER: p += 7; break;
      case kx::TAG_INPUT:
      case kx::TAG_OUTPUT: {
        int32_t count = kx::read_i32(bytes + p + 1);
        p += 5;
        for (int32_t i = 0; i < count; i++) p += 9 + bytes[p + 8];
        break;
      }
      case kx::TAG_FUNCTIONS: p += 5 + 8 * uint32_t(kx::read_i32(bytes + p + 1)); break;
      case kx::TAG_DEBUG: {
        uint32_t from = p;
        p += 1;
        kx::debug_info_t* info = kx::debug_info_t_new(bytes, &p, n);
        if (!info) {
          std::fprintf(stderr, "the compiler wrote a debug section that does not decode\n");
          std::abort();
        }
        kx::debug_info_t_delete(info);
        return file.substr(0, from) + file.substr(p);
      }
      default: return file;  // the code section runs to the end
    }
  }
  return file;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string source(reinterpret_cast<const char*>(data), size);
  std::string first, second, bare;
  bool ok = kx::fuzz::compile_text(source, false, &first);
  kx::fuzz::forget_errors();
  bool again = kx::fuzz::compile_text(source, false, &second);
  kx::fuzz::forget_errors();
  bool ok_bare = kx::fuzz::compile_text(source, true, &bare);
  kx::fuzz::forget_errors();
  check(ok == again && ok == ok_bare, "compiling the same text twice gave different outcomes");
  if (!ok) return 0;
  check(first == second, "compiling the same text twice gave different bytes");
  check(without_debug_section(first) == bare, "-x changed more than the debug section");
  for (const std::string* file : {&first, &bare}) {
    kx::virtual_machine_t* vm = nullptr;
    int result = kx::virtual_machine_load(reinterpret_cast<const unsigned char*>(file->data()), uint32_t(file->size()), &vm);
    check(result == kx::LOAD_OK, "a compiled binary does not load");
    kx::virtual_machine_t_delete(vm);
  }
  kx::fuzz::forget_errors();
  return 0;
}
