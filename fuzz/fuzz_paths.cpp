// Binary file bytes, optionally followed by "KXINPUT:" and a program input text -> the run
// with the machine's fast paths and the run with every instruction taken by the general step,
// each within the fuzzing budget; the first difference between their ends (result, messages,
// printed text, outputs, W, T, positions, stacks, memories, groups, heap, storage) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"
#include "tests/vm/paths/both_ways.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char marker[] = "KXINPUT:";
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t at = all.find(marker);
  const std::string binary = all.substr(0, at);
  const std::string input = at == std::string::npos ? "" : all.substr(at + sizeof marker - 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(binary.data());
  if (binary.size() > UINT32_MAX || !kx::fuzz::load_within_budget(bytes, binary.size())) return 0;
  kx::paths::way_limits limits;
  limits.steps = kx::fuzz::STEP_BUDGET;
  limits.work = kx::fuzz::WORK_BUDGET;
  limits.memory = kx::fuzz::MACHINE_MEMORY_BUDGET;
  static kx::paths::captured_stdout* out = new kx::paths::captured_stdout;  // for the whole process
  const uint32_t length = uint32_t(binary.size());
  const kx::paths::end_state fast =
      kx::paths::run_one_way(bytes, length, input, false, limits, out, kx::fuzz::output_within_budget);
  const kx::paths::end_state general =
      kx::paths::run_one_way(bytes, length, input, true, limits, out, kx::fuzz::output_within_budget);
  const std::string difference = kx::paths::first_difference(fast, general);
  if (!difference.empty()) {
    std::fprintf(stderr, "fuzz_paths: the fast paths and the general step end differently: %s\n",
                 difference.c_str());
    std::abort();
  }
  kx::fuzz::forget_errors();
  return 0;
}
