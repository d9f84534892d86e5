// Binary file bytes -> load, then every listing and dump of the loaded machine.
#include <cstdint>
#include <cstdlib>

#include "common/writer.h"
#include "fuzz/harness.h"
#include "vm/io.h"
#include "vm/vm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs whose header, variables or function stack deltas ask for more memory than the fuzz
  // budget allows are skipped without loading.
  if (!kx::fuzz::load_within_budget(data, size)) return 0;
  kx::virtual_machine_t* vm = nullptr;
  // A load that does not return LOAD_OK skips every dump; the output buffer lives only for this
  // input and its text is discarded.
  if (kx::virtual_machine_load(data, uint32_t(size), &vm) == kx::LOAD_OK) {
    kx::writer_t* w = kx::writer_t_new(kx::WRITER_BUFFER);
    kx::dump_header(w, vm);
    kx::dump_debug_info(w, vm);
    kx::print_types(w, vm);
    kx::print_io_vars(w, vm, vm->n_in, vm->in_vars);
    kx::print_io_vars(w, vm, vm->n_out, vm->out_vars);
    kx::print_code(w, vm->code, vm->code_size);
    for (uint32_t i = 0; i < vm->n_in; i++) kx::print_var_layout(w, &vm->in_vars[i]);
    kx::writer_t_delete(w);
    kx::virtual_machine_t_delete(vm);
  }
  // Clears whatever the load and dumps logged, so errors never pile up from one input to the next.
  kx::fuzz::forget_errors();
  return 0;
}
