// The run loop has quick paths (a group with one active thread, a group with none) beside
// the general step that runs one instruction at a time. Each program here runs both ways —
// with no step limit, and one instruction per call of execute, which always takes the
// general step — and must end the same: result, messages, W and T, pc, and stacks.
#include <gtest/gtest.h>

#include "tests/vm/vm_fixture.h"

namespace kx::test {
namespace {

struct end_state {
  outcome o;
  int64_t W, T;
  int32_t pc, instr_pc, main_pc, n_thr, a_thr;
  std::vector<std::vector<int32_t>> stacks;
};

end_state finish(virtual_machine_t* vm, outcome o) {
  end_state e{o, vm->W, vm->T, vm->pc, vm->instr_pc, vm->main_pc, vm->n_thr, vm->a_thr, {}};
  for (int32_t i = 0; i < vm->n_thr; i++) e.stacks.push_back(cells(vm->threads[i]->stack));
  return e;
}

end_state run_through(const std::string& code, const program_spec& setup) {
  vm_ptr vm = load_program(code, setup);
  return finish(vm.get(), run(vm.get()));
}

end_state run_stepwise(const std::string& code, const program_spec& setup) {
  vm_ptr vm = load_program(code, setup);
  outcome o;
  for (int steps = 0; steps < 100000; steps++) {
    o = run(vm.get(), 2);  // one instruction
    if (o.result != EXEC_CONTINUE) break;
  }
  return finish(vm.get(), o);
}

TEST(ExecPaths, QuickPathsEndAsTheGeneralStepDoes) {
  const std::string loop =  // while (i < 5) { x = x + i * 3; H[i] = i; i++ }, shaped as kxc makes loops
      "PUSHC 40\nALLOC\nPOP\nL:\nPUSHC 0\nLDC\nPUSHC 5\nSWS\nLT_INT\nSPLIT\nJOIN\n"
      "PUSHC 0\nLDC\nPUSHC 3\nMULT_INT\nPUSHC 4\nLDC\nADD_INT\nPUSHC 4\nSTC\n"
      "PUSHC 0\nLDC\nPUSHC 0\nLDC\nPUSHC 4\nMULT_INT\nSTCH\n"
      "PUSHB 1\nPUSHC 0\nLDC\nADD_INT\nPUSHC 0\nSTC\nJMP @B\nJOIN_JMP @X\nB:\nJOIN_JMP @L\nX:\nPUSHC 8\nLDCH\nENDVM\n";
  struct Case {
    const char* name;
    std::string code;
    int data;
    int result;  // how both runs end
  };
  const Case cases[] = {
      {"arithmetic", "PUSHC 7\nPUSHC -3\nDIV_INT\nPUSHC 5\nPUSHC 17\nMOD_INT\nPUSHB 200\nBIT_XOR\nNOT\nPUSHC 2\nPUSHC 9\nGEQ_INT\nENDVM\n", 0, EXEC_END},
      {"division by zero", "PUSHC 0\nPUSHC 4\nDIV_INT\nENDVM\n", 0, EXEC_RANGE_ERROR},
      {"division by -1", "PUSHC -1\nPUSHC -2147483648\nDIV_INT\nPUSHC -1\nPUSHC 7\nMOD_INT\nENDVM\n", 0, EXEC_END},
      {"underflow", "PUSHC 1\nADD_INT\nENDVM\n", 0, EXEC_BAD_CODE},
      {"loop over memory and heap", loop, 8, EXEC_END},  // ends with H[2] = 2 and x = 30 on the stack
      {"memory grows", "PUSHC 5\nPUSHC 100\nSTC\nPUSHC 100\nLDC\nPUSHC 101\nLDB\nENDVM\n", 8, EXEC_END},
      {"heap out of range", "PUSHC 4\nALLOC\nPOP\nPUSHC 1\nPUSHC 100\nSTCH\nENDVM\n", 0, EXEC_RANGE_ERROR},
      {"index in range", "PUSHC 1\nPUSHC 4\nSTC\nPUSHC 3\nPUSHC 8\nSTC\nPUSHC 2\nPUSHC 0\nIDX 1\nENDVM\n", 16, EXEC_END},
      {"index out of range", "PUSHC 1\nPUSHC 4\nSTC\nPUSHC 3\nPUSHC 8\nSTC\nPUSHC 3\nPUSHC 0\nIDX 1\nENDVM\n", 16, EXEC_RANGE_ERROR},
      {"auxiliary stack", "PUSHC 4\nS2A\nS2A\nA2S\nPOPA\nA2S\nPOPA\nPOPA\nENDVM\n", 0, EXEC_BAD_CODE},
      {"children", "PUSHC 3\nPUSHC 8\nFORK\nPUSHC 8\nLDC\nPUSHC 0\nLDC\nADD_INT\nJOIN\nENDVM\n", 8, EXEC_END},
      {"one child of three", "PUSHC 3\nPUSHC 8\nFORK\nPUSHC 8\nLDC\nSPLIT\nPUSHC 1\nPUSHC 2\nADD_INT\nJOIN\nPUSHC 8\nLDC\nJOIN\nJOIN\nENDVM\n", 8, EXEC_END},
      {"cut off code", "PUSHC 1\nPUSHC 2\nADD_INT\nJMP @X\nX:\n", 0, EXEC_BAD_CODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_state a = run_through(c.code, with_data(c.data));
    end_state b = run_stepwise(c.code, with_data(c.data));
    EXPECT_EQ(a.o.result, c.result);
    EXPECT_EQ(b.o.result, c.result);
    EXPECT_EQ(a.o.errors, b.o.errors);
    EXPECT_EQ(a.W, b.W);
    EXPECT_EQ(a.T, b.T);
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.instr_pc, b.instr_pc);
    EXPECT_EQ(a.main_pc, b.main_pc);
    EXPECT_EQ(a.n_thr, b.n_thr);
    EXPECT_EQ(a.a_thr, b.a_thr);
    EXPECT_EQ(a.stacks, b.stacks);
  }
}

}  // namespace
}  // namespace kx::test
