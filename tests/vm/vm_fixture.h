// Shared helpers of the machine's tests: build a machine from assembled code, run it while
// capturing standard output and the errors it reports, and look at threads and memory.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "tests/support/assembler.h"
#include "vm/exec.h"
#include "vm/vm.h"

namespace kx::test {

struct vm_deleter {
  void operator()(virtual_machine_t* vm) const { virtual_machine_t_delete(vm); }
};
using vm_ptr = std::unique_ptr<virtual_machine_t, vm_deleter>;

struct program_spec {
  unsigned char mode = 118;
  int32_t data_size = 0;
  std::vector<function_spec> functions;
  bool has_debug = false;
  bytes_t debug;
};

inline program_spec with_data(int32_t data_size, unsigned char mode = 118) {
  program_spec s;
  s.data_size = data_size;
  s.mode = mode;
  return s;
}

inline vm_ptr load_code(const bytes_t& code, const program_spec& setup = {}) {
  binary_file f;
  f.mode = setup.mode;
  f.data_size = setup.data_size;
  f.functions = setup.functions;
  f.has_debug = setup.has_debug;
  f.debug = setup.debug;
  f.code = code;
  bytes_t bytes = f.bytes();
  virtual_machine_t* vm = nullptr;
  EXPECT_EQ(virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm), LOAD_OK);
  return vm_ptr(vm);
}

inline vm_ptr load_program(const std::string& text, const program_spec& setup = {}) {
  std::string error;
  bytes_t code = assemble(text, &error);
  EXPECT_EQ(error, "") << text;
  return load_code(code, setup);
}

struct outcome {
  int result = 0;
  std::vector<std::string> errors;  // messages reported during the run
  std::string out;                  // standard output of the run
};

// Far more steps than any test program takes: a program that runs into it has lost its way
// (a loop that never ends), and the test fails instead of hanging.
constexpr int TEST_STEP_LIMIT = 1 << 24;

inline outcome run(virtual_machine_t* vm, int step_limit = TEST_STEP_LIMIT, int trace = 0, int breakpoints = 0) {
  outcome o;
  int before = errnum();
  testing::internal::CaptureStdout();
  o.result = execute(vm, step_limit, trace, breakpoints);
  o.out = testing::internal::GetCapturedStdout();
  if (step_limit == TEST_STEP_LIMIT && o.result == EXEC_CONTINUE)
    ADD_FAILURE() << "the program did not end within " << TEST_STEP_LIMIT << " steps";
  for (int i = before; i < errnum(); i++) o.errors.push_back(get_error_msg(i));
  return o;
}

// The operand stack of a thread as cells, bottom first.
inline std::vector<int32_t> cells(const stack_t& s) {
  std::vector<int32_t> v;
  for (uint32_t i = 0; i + 4 <= s.size; i += 4) v.push_back(read_i32(s.data + i));
  return v;
}

inline std::vector<int32_t> stack_of(const virtual_machine_t* vm, int thread = 0) {
  return cells(vm->threads[thread]->stack);
}

inline int32_t mem_cell(const thread_t* t, uint32_t offset) { return read_i32(t->mem.data + offset); }

inline std::string float_bits(float f) { return std::to_string(float_to_bits(f)); }

}  // namespace kx::test
