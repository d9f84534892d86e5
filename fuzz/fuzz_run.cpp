// Binary file bytes, optionally followed by "KXINPUT:" and a program input text -> load,
// read the input, run within a budget, print the outputs.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/reader.h"
#include "common/writer.h"
#include "fuzz/harness.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The search uses sizeof marker - 1 to skip the NUL, so "ABKXINPUT:5" gives the binary "AB" and
  // the input "5"; with no marker, find gives npos and the whole input is the binary with empty
  // input text.
  static const char marker[] = "KXINPUT:";
  const std::string all(reinterpret_cast<const char*>(data), size);
  size_t at = all.find(marker);
  std::string binary = all.substr(0, at);
  std::string input = at == std::string::npos ? "" : all.substr(at + sizeof marker - 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(binary.data());
  // Also refuses lengths above UINT32_MAX, so the uint32_t cast in the load cannot truncate.
  if (!kx::fuzz::load_within_budget(bytes, binary.size())) return 0;
  kx::virtual_machine_t* vm = nullptr;
  if (kx::virtual_machine_load(bytes, uint32_t(binary.size()), &vm) == kx::LOAD_OK) {
    int result = 0;
    // Machines with no input variables read nothing and keep result 0.
    if (vm->n_in > 0) {
      kx::reader_t* r = kx::reader_t_new(kx::READER_STRING, input.data());
      result = kx::read_input(r, vm);
      kx::reader_t_delete(r);
    }
    // A run stopped by the budget comes back as 0, not EXEC_END, so only a run that finished
    // prints its outputs.
    if (result == 0 && kx::fuzz::run_within_budget(vm, 0) == kx::EXEC_END) {
      kx::writer_t* w = kx::writer_t_new(kx::WRITER_BUFFER);
      for (uint32_t i = 0; i < vm->n_out; i++)
        if (kx::fuzz::output_within_budget(vm, i)) kx::write_output(w, vm, i);
      // The printed text is thrown away; only the printing itself is exercised.
      kx::writer_t_delete(w);
    }
    kx::virtual_machine_t_delete(vm);
  }
  kx::fuzz::forget_errors();
  return 0;
}
