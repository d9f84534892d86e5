// The run loop has quick paths (a group with one active thread, a group with none) beside
// the general step that runs one instruction at a time. Each program here runs both ways —
// with no instruction count, and one instruction per call of execute, which always takes the
// general step — and must end the same: result, messages, W and T, positions, stacks, groups,
// frames and memory marks.
#include <gtest/gtest.h>

#include "common/binary.h"
#include "tests/vm/vm_fixture.h"
#include "vm/fault.h"
#include "vm/limits.h"

namespace kx::test {
namespace {

struct end_state {
  outcome o;
  int64_t W, T;
  int32_t pc, instr_pc, main_pc, n_thr, a_thr, virtual_grps, fault;
  std::vector<std::vector<int32_t>> stacks;
  std::vector<uint32_t> groups;  // the group stack: each group's size, bottom first
  uint32_t frames, marks, mem_size;
  int32_t fbase;
  int64_t storage;  // the storage account (the memory limit's figure)
  int32_t fault_thread;  // index in the current group of the thread that failed; -1: none
  std::vector<unsigned char> heap;
};

end_state finish(virtual_machine_t* vm, outcome o) {
  end_state e{o,           vm->W,        vm->T,          vm->pc, vm->instr_pc, vm->main_pc, vm->n_thr,
              vm->a_thr,   vm->virtual_grps, vm->fault.kind, {},  {},           0,           0,
              0,           vm->frame->fbase, storage_in_use(), -1, {}};
  for (int32_t i = 0; i < vm->n_thr; i++) e.stacks.push_back(cells(vm->threads[i]->stack));
  for (uint32_t i = 0; i < group_count(vm); i++) e.groups.push_back(group_size(group_at(vm, i)));
  e.frames = vm->frames.size;
  e.marks = vm->marks.size;
  e.mem_size = group_thread(group_at(vm, 0), 0)->mem.size;
  for (int32_t i = 0; i < vm->n_thr; i++)
    if (vm->threads[i] == vm->fault.thread) e.fault_thread = i;
  e.heap.assign(vm->heap.data, vm->heap.data + vm->heap.size);
  return e;
}

// The run budget of both ways; its step limit keeps a lost program from running for ever.
struct limits {
  int64_t steps = TEST_STEP_LIMIT, work = 0;
  uint64_t memory = DEFAULT_MEMORY_LIMIT;
};

vm_ptr load_with(const std::string& code, const program_spec& setup, const limits& l) {
  vm_ptr vm = load_program(code, setup);
  vm->budget.max_steps = l.steps;
  vm->budget.max_work = l.work;
  vm->budget.max_memory = l.memory;
  return vm;
}

end_state run_through(const std::string& code, const program_spec& setup, const limits& l = {}) {
  vm_ptr vm = load_with(code, setup, l);
  return finish(vm.get(), run(vm.get(), -1));  // no instruction count: the quick paths run
}

end_state run_stepwise(const std::string& code, const program_spec& setup, const limits& l = {}) {
  vm_ptr vm = load_with(code, setup, l);
  outcome o;
  for (int steps = 0; steps < 1000000; steps++) {
    o = run(vm.get(), 2);  // one instruction
    if (o.result != EXEC_CONTINUE) break;
  }
  return finish(vm.get(), o);
}

// ahead: threads of the current group before this one may differ in their operand stacks
// (where a run-time error stopped the others, nothing reads those stacks again).
void expect_same(const end_state& a, const end_state& b, int32_t ahead = 0) {
  EXPECT_EQ(a.o.result, b.o.result);
  EXPECT_EQ(a.o.errors, b.o.errors);
  EXPECT_EQ(a.W, b.W);
  EXPECT_EQ(a.T, b.T);
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.instr_pc, b.instr_pc);
  EXPECT_EQ(a.main_pc, b.main_pc);
  EXPECT_EQ(a.n_thr, b.n_thr);
  EXPECT_EQ(a.a_thr, b.a_thr);
  EXPECT_EQ(a.virtual_grps, b.virtual_grps);
  EXPECT_EQ(a.fault, b.fault);
  ASSERT_EQ(a.stacks.size(), b.stacks.size());
  for (size_t i = size_t(ahead); i < a.stacks.size(); i++) EXPECT_EQ(a.stacks[i], b.stacks[i]) << "thread " << i;
  EXPECT_EQ(a.fault_thread, b.fault_thread);
  EXPECT_EQ(a.heap, b.heap);
  EXPECT_EQ(a.groups, b.groups);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.marks, b.marks);
  EXPECT_EQ(a.mem_size, b.mem_size);
  EXPECT_EQ(a.fbase, b.fbase);
  EXPECT_EQ(a.storage, b.storage);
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
      // Pairs and triples that the one-thread loop runs as one, where their last part fails.
      {"heap read out of range", "PUSHC 4\nALLOC\nPUSHC 0\nSTC\nPUSHC 1000000\nPUSHC 0\nS2A\nPOP\nA2S\nPOPA\nLDD\nADD_INT\nLDCH\nENDVM\n", 8, EXEC_RANGE_ERROR},
      {"store without a value", "PUSHC 4\nSTC\nPUSHC 1\nENDVM\n", 8, EXEC_BAD_CODE},
      {"empty auxiliary stack", "PUSHC 1\nA2S\nPOPA\nPUSHC 1\nPUSHC 2\nENDVM\n", 0, EXEC_BAD_CODE},
      {"load beyond the memory limit", "PUSHC 1073741824\nLDC\nENDVM\n", 8, EXEC_RANGE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_state a = run_through(c.code, with_data(c.data));
    end_state b = run_stepwise(c.code, with_data(c.data));
    EXPECT_EQ(a.o.result, c.result);
    EXPECT_EQ(b.o.result, c.result);
    expect_same(a, b);
  }
}

// Programs of one thread whose control instructions (SPLIT and JOIN of ifs and loops, CALL,
// RETURN, SETR, memory marks) the quick path runs, shaped as kxc makes them. Both ways must
// end alike, also when a limit stops them at any step on the way.
std::string recursion(const char* condition) {  // s = f(3) with
  // int f(int n) { int k = n * 2; if (condition) return 1; return f(n - 1) + k; }
  return std::string("PUSHB 0\nPUSHC 0\nSTC\nPUSHC 3\nCALL 0\nPUSHC 0\nSTC\nENDVM\n"
                     "fn:\nPUSHC 0\nFBASE\nSTC\nMEM_MARK\nPUSHC 2\nPUSHC 0\nFBASE\nLDC\nMULT_INT\n"
                     "PUSHC 4\nFBASE\nSTC\n") +
         condition +
         "SPLIT\nJOIN\nPUSHC 1\nSETR\nJOIN\n"
         "PUSHC 4\nFBASE\nLDC\nPUSHC 1\nPUSHC 0\nFBASE\nLDC\nSUB_INT\nCALL 0\nADD_INT\nSETR\nMEM_FREE\nRETURN\n";
}

TEST(ExecPaths, ControlInstructionsOfOneThreadEndAsTheGeneralStepDoes) {
  const std::string ends = recursion("PUSHC 0\nPUSHC 0\nFBASE\nLDC\nLEQ_INT\n");  // n <= 0
  const std::string runaway = recursion("PUSHC 0\n");                                // never
  // for (i = 0; i < 6; i++) { if (i % 2 == 1) x = x + i; else { x = x * 2; } }, in a block
  // with a mark of its own
  const std::string loop =
      "MEM_MARK\nPUSHC 0\nPUSHC 0\nSTC\nL:\nPUSHC 6\nPUSHC 0\nLDC\nLT_INT\nSPLIT\nJOIN\n"
      "PUSHC 1\nPUSHC 2\nPUSHC 0\nLDC\nMOD_INT\nEQ_INT\nSPLIT\n"
      "PUSHC 2\nPUSHC 4\nLDC\nMULT_INT\nPUSHC 4\nSTC\nJOIN\n"
      "PUSHC 4\nLDC\nPUSHC 0\nLDC\nADD_INT\nPUSHC 4\nSTC\nJOIN\n"
      "PUSHB 1\nPUSHC 0\nLDC\nADD_INT\nPUSHC 0\nSTC\nJMP @B\nJOIN_JMP @X\nB:\nJOIN_JMP @L\nX:\n"
      "PUSHC 4\nLDC\nMEM_FREE\nENDVM\n";
  // for (i = 0; i < 6; i++) if (i % 2 == 1) x = x + i;
  const std::string loop_if =
      "PUSHC 0\nPUSHC 0\nSTC\nL:\nPUSHC 6\nPUSHC 0\nLDC\nLT_INT\nSPLIT\nJOIN\n"
      "PUSHC 1\nPUSHC 2\nPUSHC 0\nLDC\nMOD_INT\nEQ_INT\nSPLIT\nJOIN\n"
      "PUSHC 4\nLDC\nPUSHC 0\nLDC\nADD_INT\nPUSHC 4\nSTC\nJOIN\n"
      "PUSHB 1\nPUSHC 0\nLDC\nADD_INT\nPUSHC 0\nSTC\nJMP @B\nJOIN_JMP @X\nB:\nJOIN_JMP @L\nX:\n"
      "PUSHC 4\nLDC\nENDVM\nfn:\nRETURN\n";
  struct Case {
    const char* name;
    std::string code;
    int result;  // how the run without limits ends
  };
  // an array element read and a store, as kxc makes them: s = H[i] with H[2] = 77
  const std::string element =
      "PUSHC 16\nALLOC\nPUSHC 4\nSTC\nPUSHC 77\nPUSHC 8\nSTCH\nPUSHC 2\nPUSHC 0\nSTC\n"
      "PUSHC 0\nLDC\nPUSHC 4\nS2A\nPOP\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\nLDCH\n"
      "PUSHC 0\nSTC\nPUSHC 0\nLDC\nENDVM\nfn:\nRETURN\n";
  // s = A[i] as kxc reads an element (A of 3 ints, A[2] = 77, i = 2), its offset, then A[3]
  const std::string indexed = "PUSHC 12\nALLOC\nPUSHC 4\nSTC\nPUSHC 1\nPUSHC 8\nSTC\nPUSHC 3\nPUSHC 12\nSTC\n"
                              "PUSHC 77\nPUSHC 8\nSTCH\nPUSHC 2\nPUSHC 0\nSTC\n";
  const std::string a_of = "PUSHC 4\nS2A\nIDX 1\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\n";
  const Case cases[] = {
      {"array element", element, EXEC_END},
      {"indexed element", indexed + "PUSHC 0\nLDC\n" + a_of + "LDCH\nPUSHC 0\nLDC\n" + a_of + "ENDVM\nfn:\nRETURN\n",
       EXEC_END},
      {"indexed element out of range", indexed + "PUSHC 3\n" + a_of + "LDCH\nENDVM\nfn:\nRETURN\n", EXEC_RANGE_ERROR},
      {"recursion", ends, EXEC_END},
      {"loop with an if and an else", loop, EXEC_END},
      {"loop with an if", loop_if, EXEC_END},
      {"runaway recursion", runaway, EXEC_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program_spec setup = with_data(8);
    setup.functions = {{label_address(c.code, "fn"), 0}};
    const limits memory{TEST_STEP_LIMIT, 0, 1 << 18};  // ends the runaway recursion
    end_state whole = run_through(c.code, setup, memory);
    EXPECT_EQ(whole.o.result, c.result);
    expect_same(whole, run_stepwise(c.code, setup, memory));
    // Stops by the step and work limits at every step of the first hundred (before the end
    // of a run that ends in an error).
    for (int64_t n = 1; n <= 100 && n < whole.T - (c.result == EXEC_END ? 0 : 1); n++) {
      SCOPED_TRACE(n);
      for (const limits& l : {limits{n, 0, 1 << 20}, limits{TEST_STEP_LIMIT, n, 1 << 20}}) {
        end_state a = run_through(c.code, setup, l);
        EXPECT_EQ(a.o.result, EXEC_LIMIT);
        expect_same(a, run_stepwise(c.code, setup, l));
      }
    }
  }
}

// Sequential code as kxc makes it, which the one-thread loop runs with the groups of its loops
// and ifs counted rather than made and with compound assignments, assignments and pairs of
// loads as one step each: stopped at every step, at every unit of work and by memory limits
// below what the run takes, it must end as the general step does.
TEST(ExecPaths, SequentialCodeEndsAsTheGeneralStepDoes) {
  // i at 0, j at 4, x at 8, y at 12:
  // for (i = 0; i < 2; i++)
  //   for (j = 0; j < i + 2; j++) { x += j; if (y < x) y = x - 5; else y -= j; f(); x *= 2; y -= j; }
  const std::string nested =
      "PUSHC 0\nPUSHC 0\nSTC\n"
      "L:\nPUSHC 2\nPUSHC 0\nLDC\nLT_INT\nSPLIT\nJOIN\n"
      "PUSHC 0\nPUSHC 4\nSTC\n"
      "M:\nPUSHB 2\nPUSHC 0\nLDC\nADD_INT\nPUSHC 4\nLDC\nLT_INT\nSPLIT\nJOIN\n"
      "PUSHC 4\nLDC\nPUSHC 8\nS2A\nLDC\nADD_INT\nA2S\nPOPA\nSTC\n"
      "PUSHC 8\nLDC\nPUSHC 12\nLDC\nLT_INT\nSPLIT\n"
      "PUSHC 4\nLDC\nPUSHC 12\nS2A\nLDC\nSUB_INT\nA2S\nPOPA\nSTC\nJOIN\n"
      "PUSHB 5\nPUSHC 8\nLDC\nSUB_INT\nPUSHC 12\nSTC\nJOIN\n"
      "CALL 0\n"
      "PUSHB 2\nPUSHC 8\nS2A\nLDC\nMULT_INT\nA2S\nPOPA\nSTC\n"
      "PUSHC 4\nLDC\nPUSHC 12\nS2A\nLDC\nSUB_INT\nA2S\nPOPA\nSTC\n"
      "PUSHB 1\nPUSHC 4\nS2A\nLDC\nADD_INT\nA2S\nPOPA\nSTC\nJMP @B2\nJOIN_JMP @X2\nB2:\nJOIN_JMP @M\nX2:\n"
      "PUSHB 1\nPUSHC 0\nS2A\nLDC\nADD_INT\nA2S\nPOPA\nSTC\nJMP @B\nJOIN_JMP @X\nB:\nJOIN_JMP @L\nX:\n"
      "PUSHC 8\nLDC\nPUSHC 12\nLDC\nENDVM\nfn:\nRETURN\n";
  // The same forms on a variable beyond the thread's memory (the general step grows it), two
  // loads where the operand stack must grow for the second, and a compound assignment with
  // an empty stack.
  const std::string beyond =
      "PUSHC 3\nPUSHC 100\nS2A\nLDC\nADD_INT\nA2S\nPOPA\nSTC\n"
      "PUSHC 4\nPUSHC 104\nLDC\nMULT_INT\nPUSHC 200\nSTC\n"
      "PUSHC 100\nLDC\nPUSHC 204\nLDC\nPUSHC 200\nLDC\nPUSHC 100\nLDC\nENDVM\nfn:\nRETURN\n";
  const std::string empty = "PUSHC 8\nS2A\nLDC\nSUB_INT\nA2S\nPOPA\nSTC\nENDVM\nfn:\nRETURN\n";
  // 70 ifs one inside the other, by turns with the rest in the true branch (the else branch
  // empty) and in the else branch (the true one empty): more groups open than the loop
  // counts, and than the machine's first records hold (the general step takes more storage
  // on the way); twice, the second time with the group stack grown, so that the loop counts
  // as many groups as it may
  std::string deep, ends;
  for (int k = 0; k < 70; k++) {
    deep += k % 2 == 0 ? "PUSHC 1\nSPLIT\nJOIN\n" : "PUSHC 0\nSPLIT\n";
    ends = (k % 2 == 0 ? "JOIN\n" : "JOIN\nJOIN\n") + ends;
  }
  deep += "PUSHC 7\n" + ends;
  deep += deep + "ENDVM\nfn:\nRETURN\n";
  struct Case {
    const char* name;
    std::string code;
    int result;
    std::vector<int32_t> stack;  // the thread's stack at the end
  };
  const Case cases[] = {
      {"nested loops", nested, EXEC_END, {24, 5}},
      {"variables beyond the memory", beyond, EXEC_END, {3, 0, 0, 3}},
      {"compound assignment without a value", empty, EXEC_BAD_CODE, {0}},
      {"nested ifs", deep, EXEC_END, {7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program_spec setup = with_data(16);
    setup.functions = {{label_address(c.code, "fn"), 0}};
    end_state whole = run_through(c.code, setup);
    EXPECT_EQ(whole.o.result, c.result);
    ASSERT_EQ(whole.stacks.size(), 1u);
    EXPECT_EQ(whole.stacks[0], c.stack);
    expect_same(whole, run_stepwise(c.code, setup));
    // (With one thread every step but a JOIN of an empty group costs one unit of work, so
    // the work limit's stops past the first hundred are those of the step limit.)
    std::vector<limits> stops;
    for (int64_t n = 1; n < whole.T; n++) stops.push_back(limits{n, 0});
    for (int64_t n = 1; n < whole.W && n <= 100; n++) stops.push_back(limits{TEST_STEP_LIMIT, n});
    const int64_t start = run_through(c.code, setup, limits{1, 0}).storage;
    // (every 8 bytes near the start; further on only blocks of records are taken, and every
    // limit within one such step stops the run alike)
    for (int64_t m = start; m < whole.storage; m += m - start < 512 ? 8 : 256)
      stops.push_back(limits{TEST_STEP_LIMIT, 0, uint64_t(m)});
    for (const limits& l : stops) {
      SCOPED_TRACE(testing::Message() << l.steps << " " << l.work << " " << l.memory);
      end_state a = run_through(c.code, setup, l);
      expect_same(a, run_stepwise(c.code, setup, l));
    }
  }
}

// The threads whose operand stacks may differ between the ways: those before the thread that
// failed, or all of them when the memory limit stopped the run inside a fused sequence.
int32_t ahead(const end_state& e) {
  if (e.fault == FAULT_MEMORY_LIMIT) return int32_t(e.stacks.size());
  return std::max(e.fault_thread, 0);
}

// Sequences that the threads of a group run in one pass each (a variable's load, an array
// element's offset and value, a store to a thread's own variable), by the four children of
// pardo (i : 4) over an array A of 10 ints, shaped as kxc makes them.
TEST(ExecPaths, FusedSequencesOfAGroupEndAsTheGeneralStepDoes) {
  // A's descriptor at 0 (heap offset, 1 dimension, size 10); each child's i at 16, x at 20.
  const std::string fork = "PUSHC 40\nALLOC\nPUSHC 0\nSTC\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 10\nPUSHC 8\nSTC\n"
                           "PUSHC 4\nPUSHC 16\nFORK\nPUSHC 0\nS2A\nPOPA\nPOP\n";  // (each child's A stack takes storage)
  const std::string element = "PUSHC 0\nS2A\nIDX 1\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\n";  // offset of A[top]
  const std::string fork2 = "PUSHC 24\nALLOC\nPUSHC 0\nSTC\nPUSHC 2\nPUSHC 4\nSTC\nPUSHC 2\nPUSHC 8\nSTC\n"
                            "PUSHC 3\nPUSHC 12\nSTC\nPUSHC 4\nPUSHC 16\nFORK\nPUSHC 0\nS2A\nPOPA\nPOP\n";
  // offset of M[i & 1, i then column]: the indices go to A and come back in reverse, as kxc does
  auto element2 = [&](const std::string& column) {
    return "PUSHC 16\nLDC\nPUSHC 1\nBIT_AND\nS2A\nPOP\nPUSHC 16\nLDC\n" + column +
           "S2A\nPOP\nA2S\nPOPA\nA2S\nPOPA\nPUSHC 0\nS2A\nIDX 2\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\nADD_INT\n";
  };
  struct Case {
    const char* name;
    std::string code;
    unsigned char mode;
    int result;
    std::vector<std::vector<int32_t>> stacks = {};  // the children's stacks at the end, where given
    uint32_t data = 16;                             // bytes of the main thread's memory
    bool stops = true;                              // also stopped at every step, unit of work and memory limit
  };
  // P of 2 x 4 x 3 ints, its descriptor at 0; each child's i at 24
  const std::string fork3 = "PUSHC 96\nALLOC\nPUSHC 0\nSTC\nPUSHC 3\nPUSHC 4\nSTC\nPUSHC 2\nPUSHC 8\nSTC\n"
                            "PUSHC 4\nPUSHC 12\nSTC\nPUSHC 3\nPUSHC 16\nSTC\nPUSHC 4\nPUSHC 24\nFORK\n";
  // offset of P[i & 1, i, i & 2]
  const std::string element3 =
      "PUSHC 24\nLDC\nPUSHC 1\nBIT_AND\nS2A\nPOP\nPUSHC 24\nLDC\nS2A\nPOP\nPUSHC 24\nLDC\nPUSHC 2\nBIT_AND\n"
      "S2A\nPOP\nA2S\nPOPA\nA2S\nPOPA\nA2S\nPOPA\nPUSHC 0\nS2A\nIDX 3\nPUSHC 4\nMULT_INT\nA2S\nPOPA\nLDD\n"
      "ADD_INT\n";
  std::vector<Case> cases = {
      // A[i] = 7 * i; x = A[i]; and x, i on the stack
      {"loads, offsets and stores",
       fork + "PUSHC 16\nLDC\nPUSHC 7\nMULT_INT\nPUSHC 16\nLDC\n" + element + "STCH\nPUSHC 16\nLDC\n" + element +
           "LDCH\nPUSHC 20\nSTC\nPUSHC 20\nLDC\nPUSHC 16\nLDC\nENDVM\n",
       MODE_CREW, EXEC_END},
      // child 2 alone fills its operand stack's room first, so that it cannot load in the pass
      {"a fuller stack in one child",
       fork + "PUSHC 16\nLDC\nPUSHC 2\nEQ_INT\nSPLIT\nJOIN\nPUSHC 1\nPUSHC 1\nPUSHC 1\nJOIN\n"
              "PUSHC 16\nLDC\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_END},
      // A[4 * i]: child 3 is out of range
      {"an index out of range", fork + "PUSHC 16\nLDC\nPUSHC 4\nMULT_INT\n" + element + "ENDVM\n", MODE_CREW,
       EXEC_RANGE_ERROR},
      // every child reads A's descriptor cell 0 as a variable
      {"a shared read under EREW", fork + "PUSHC 0\nLDC\nENDVM\n", MODE_EREW, EXEC_MEM_VIOLATION},
      {"a shared read under CREW", fork + "PUSHC 0\nLDC\nPUSHC 0\nLDD\nENDVM\n", MODE_CREW, EXEC_END},
      // M[i & 1, i & 2] = i + 100 and back, M of 2 x 3 ints (its descriptor where A's was)
      {"two dimensions", fork2 + "PUSHC 16\nLDC\nPUSHC 100\nADD_INT\n" + element2("PUSHC 2\nBIT_AND\n") + "STCH\n" +
                             element2("PUSHC 2\nBIT_AND\n") + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_END},
      // x += i; x *= 3; x -= i; y = 1 + A's size (a shared read); then x, y and i on the stack
      // (y at 24)
      {"compound assignments, assignments and pairs of loads",
       fork + "PUSHC 16\nLDC\nPUSHC 20\nS2A\nLDC\nADD_INT\nA2S\nPOPA\nSTC\n"
              "PUSHB 3\nPUSHC 20\nS2A\nLDC\nMULT_INT\nA2S\nPOPA\nSTC\n"
              "PUSHC 16\nLDC\nPUSHC 20\nS2A\nLDC\nSUB_INT\nA2S\nPOPA\nSTC\n"
              "PUSHB 0\nPUSHC 24\nSTC\n"
              "PUSHB 1\nPUSHC 8\nLDC\nADD_INT\nPUSHC 24\nSTC\nPUSHC 20\nLDC\nPUSHC 24\nLDC\nPUSHC 16\nLDC\nENDVM\n",
       MODE_CREW, EXEC_END, {{0, 11, 0}, {2, 11, 1}, {4, 11, 2}, {6, 11, 3}}},
      // (the thread's memory grown to x first)
      {"an assignment from a shared variable under EREW",
       fork + "PUSHB 0\nPUSHC 20\nSTC\nPUSHB 1\nPUSHC 8\nLDC\nADD_INT\nPUSHC 20\nSTC\nENDVM\n", MODE_EREW,
       EXEC_MEM_VIOLATION},
      // child 2 alone has room for one more cell on its operand stack but not for two
      {"room for one load in one child",
       fork + "PUSHC 16\nLDC\nPUSHC 2\nEQ_INT\nSPLIT\nJOIN\nPUSHC 1\nPUSHC 1\nJOIN\n"
              "PUSHC 16\nLDC\nPUSHC 16\nLDC\nENDVM\n",
       MODE_CREW, EXEC_END},
      {"two loads, one shared, under EREW", fork + "PUSHC 16\nLDC\nPUSHC 8\nLDC\nENDVM\n", MODE_EREW,
       EXEC_MEM_VIOLATION},
      // each child i keeps x = 10 i and starts two of its own (their j at 24), which read their
      // parent's x and i (threads of one pass with different parents) and A's size
      {"variables of different parents",
       fork + "PUSHC 16\nLDC\nPUSHC 10\nMULT_INT\nPUSHC 20\nSTC\nPUSHC 2\nPUSHC 24\nFORK\n"
              "PUSHC 20\nLDC\nPUSHC 16\nLDC\nPUSHC 24\nLDC\nPUSHC 20\nLDC\nPUSHB 1\nADD_INT\n"
              "PUSHC 24\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_END,
       {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 0}, {10, 1, 0, 11, 0}, {10, 1, 1, 11, 0},
        {20, 2, 0, 21, 0}, {20, 2, 1, 21, 0}, {30, 3, 0, 31, 0}, {30, 3, 1, 31, 0}}},
      // 5 + i, 5 - i and 3 - A's size (the top cell is the first operand)
      {"a variable and a constant", fork + "PUSHC 16\nLDC\nPUSHC 5\nADD_INT\nPUSHC 16\nLDC\nPUSHC 5\nSUB_INT\n"
                                           "PUSHC 8\nLDC\nPUSHC 3\nSUB_INT\nENDVM\n",
       MODE_CREW, EXEC_END, {{5, 5, -7}, {6, 4, -7}, {7, 3, -7}, {8, 2, -7}}},
      // no child has room for the constant's cell in place: each loads i in a pass, alone
      {"stacks short of room for a constant", fork + "PUSHB 1\nPUSHB 2\nPUSHC 16\nLDC\nPUSHC 3\nADD_INT\nENDVM\n",
       MODE_CREW, EXEC_END, {{1, 2, 3}, {1, 2, 4}, {1, 2, 5}, {1, 2, 6}}},
      // A[i] = 3 i; x = A[i] under EREW; then A[i] = x + 1 and x beside A[i]
      {"elements at variables, stored and beside another variable",
       fork + "PUSHC 16\nLDC\nPUSHC 3\nMULT_INT\nPUSHC 16\nLDC\n" + element + "STCH\nPUSHC 16\nLDC\n" + element +
           "LDCH\nPUSHC 20\nSTC\nPUSHC 20\nLDC\nPUSHB 1\nADD_INT\nPUSHC 20\nSTC\nPUSHC 20\nLDC\nPUSHC 16\nLDC\n" +
           element + "STCH\nPUSHC 20\nLDC\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_EREW, EXEC_END, {{1, 1}, {4, 4}, {7, 7}, {10, 10}}},
      // (x made first, so that storing the element into it takes no storage)
      {"the same under CREW",
       fork + "PUSHB 0\nPUSHC 20\nSTC\nPUSHC 16\nLDC\nPUSHC 3\nMULT_INT\nPUSHC 16\nLDC\n" + element + "STCH\nPUSHC 16\nLDC\n" + element +
           "LDCH\nPUSHC 20\nSTC\nPUSHC 20\nLDC\nPUSHB 1\nADD_INT\nPUSHC 20\nSTC\nPUSHC 20\nLDC\nPUSHC 16\nLDC\n" +
           element + "STCH\nPUSHC 20\nLDC\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_END, {{1, 1}, {4, 4}, {7, 7}, {10, 10}}},
      {"a shared variable beside an element under EREW", fork + "PUSHC 4\nLDC\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_EREW, EXEC_MEM_VIOLATION},
      // one cell below: no child has room in place for the variable, the index and the
      // descriptor's cell
      {"stacks short of room beside an element",
       fork + "PUSHB 1\nPUSHC 16\nLDC\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n", MODE_CREW, EXEC_END,
       {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}}},
      // every child stores its element into the main thread's variable at 12
      {"an element stored into a shared variable", fork + "PUSHC 16\nLDC\n" + element + "LDCH\nPUSHC 12\nSTC\nENDVM\n",
       MODE_CREW, EXEC_MEM_VIOLATION},
      // A[x] with x = 4 i: child 3 is out of range
      {"an element at a variable out of range",
       fork + "PUSHC 16\nLDC\nPUSHC 4\nMULT_INT\nPUSHC 20\nSTC\nPUSHC 20\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_RANGE_ERROR},
      // (the variable is A's number of dimensions, 1)
      {"an element at a shared variable under EREW", fork + "PUSHC 4\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_EREW, EXEC_MEM_VIOLATION},
      // no child has room in place for the descriptor's cell above the index
      {"stacks short of room for a descriptor", fork + "PUSHB 1\nPUSHB 2\nPUSHC 16\nLDC\n" + element + "LDCH\nENDVM\n",
       MODE_CREW, EXEC_END, {{1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}}},
      {"a shared variable as an index under EREW", fork + "PUSHC 8\nLDC\nS2A\nPOP\nENDVM\n", MODE_EREW,
       EXEC_MEM_VIOLATION},
      {"a shared variable and a constant under EREW", fork + "PUSHC 8\nLDC\nPUSHC 1\nADD_INT\nENDVM\n", MODE_EREW,
       EXEC_MEM_VIOLATION},
      // P[i & 1, i, i & 2] = i + 100, read back; then its offset
      {"three dimensions", fork3 + "PUSHC 24\nLDC\nPUSHC 100\nADD_INT\n" + element3 + "STCH\n" + element3 +
                               "LDCH\n" + element3 + "ENDVM\n",
       MODE_CREW, EXEC_END, {{100, 0}, {101, 60}, {102, 32}, {103, 92}}, 24},
      // M[i & 1, i]: child 3 is out of range
      {"two dimensions out of range", fork2 + element2("") + "LDCH\nENDVM\n", MODE_CREW, EXEC_RANGE_ERROR},
      // i / (i - 2): child 2 divides by zero
      {"a division by zero in one child", fork + "PUSHB 2\nPUSHC 16\nLDC\nSUB_INT\nPUSHC 16\nLDC\nDIV_INT\nENDVM\n",
       MODE_CREW, EXEC_RANGE_ERROR},
      // 3 / i: child 0 divides by zero
      {"a division by zero in the first child", fork + "PUSHC 16\nLDC\nPUSHC 3\nDIV_INT\nENDVM\n", MODE_CREW,
       EXEC_RANGE_ERROR},
      {"an operation without its second operand", fork + "PUSHC 16\nLDC\nADD_INT\nENDVM\n", MODE_CREW,
       EXEC_BAD_CODE},
      {"a constant's operation without its second operand", fork + "PUSHC 3\nADD_INT\nENDVM\n", MODE_CREW,
       EXEC_BAD_CODE},
      // INT_MIN at 20 and -1 at 24: their quotient and remainder
      {"the quotient that wraps", fork + "PUSHC -2147483648\nPUSHC 20\nSTC\nPUSHC -1\nPUSHC 24\nSTC\n"
                                         "PUSHC 24\nLDC\nPUSHC 20\nLDC\nDIV_INT\nPUSHC 24\nLDC\nPUSHC 20\nLDC\nMOD_INT\nENDVM\n",
       MODE_CREW, EXEC_END, std::vector<std::vector<int32_t>>(4, {INT32_MIN, 0})},
  };
  // Each operation that ends a sequence, with an own variable x = i + 1 at 20 and A's size:
  // cell op top, c op cell, cell op cell and c op top (the stops above are enough for these).
  const char* const operations[] = {"ADD_INT", "SUB_INT", "MULT_INT", "BIT_AND", "BIT_OR", "BIT_XOR", "EQ_INT",
                                    "GT_INT",  "GEQ_INT", "LT_INT",   "LEQ_INT", "DIV_INT", "MOD_INT"};
  for (std::string op : operations) {
    const std::string x = fork + "PUSHC 16\nLDC\nPUSHB 1\nADD_INT\nPUSHC 20\nSTC\n";
    cases.push_back({"a cell and the top", x + "PUSHB 7\nPUSHC 20\nLDC\n" + op + "\nPUSHB -9\nPUSHC 20\nLDC\n" + op +
                                               "\nENDVM\n", MODE_CREW, EXEC_END, {}, 16, false});
    cases.push_back({"a constant and a cell", x + "PUSHC 20\nLDC\nPUSHC -7\n" + op + "\nPUSHC 8\nLDC\nPUSHC 6\n" + op +
                                                  "\nENDVM\n", MODE_CREW, EXEC_END, {}, 16, false});
    cases.push_back({"two cells", x + "PUSHC 8\nLDC\nPUSHC 20\nLDC\n" + op + "\nPUSHC 20\nLDC\nPUSHC 8\nLDC\n" + op +
                                      "\nENDVM\n", MODE_CREW, EXEC_END, {}, 16, false});
    cases.push_back({"a constant and the top", x + "PUSHC 20\nLDC\nPUSHC 2\nMULT_INT\nPUSHC -5\n" + op +
                                                   "\nPUSHB 4\nPUSHC 3\n" + op + "\nENDVM\n", MODE_CREW, EXEC_END, {}, 16, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const program_spec setup = with_data(c.data, c.mode);
    end_state whole = run_through(c.code, setup);
    EXPECT_EQ(whole.o.result, c.result);
    if (!c.stacks.empty()) {
      EXPECT_EQ(whole.stacks, c.stacks);
    }
    expect_same(whole, run_stepwise(c.code, setup), ahead(whole));
    // Stops by the step and work limits at every step, and by memory limits below what the
    // run takes (the storage a stopped machine held, from a run stopped at its first step).
    if (!c.stops) continue;
    std::vector<limits> stops;
    for (int64_t n = 1; n < whole.T; n++) stops.push_back(limits{n, 0});
    for (int64_t n = 1; n < whole.W; n++) stops.push_back(limits{TEST_STEP_LIMIT, n});
    const int64_t start = run_through(c.code, setup, limits{1, 0}).storage;
    for (int64_t m = start; m < whole.storage; m += 8) stops.push_back(limits{TEST_STEP_LIMIT, 0, uint64_t(m)});
    for (const limits& l : stops) {
      SCOPED_TRACE(testing::Message() << l.steps << " " << l.work << " " << l.memory);
      end_state a = run_through(c.code, setup, l);
      expect_same(a, run_stepwise(c.code, setup, l), ahead(a));
    }
  }
}

// A group pass tests a thread's room by its stack's capacity alone, which holds while no stack
// has more capacity than the stack limit; after a stack grew past it (to 2 GiB), the passes are
// left to the general step. Here one child's stack is made to look so, full to the limit.
TEST(ExecPaths, GroupPassesLeaveStacksBeyondTheLimitToTheGeneralStep) {
  vm_ptr vm = load_program("PUSHC 4\nPUSHC 16\nFORK\nPUSHC 16\nLDC\nENDVM\n", with_data(16, MODE_CREW));
  for (int steps = 0; vm->n_thr != 4 && steps < 10; steps++) ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);
  ASSERT_EQ(vm->n_thr, 4);
  stack_t* s = &vm->threads[2]->stack;
  const stack_t kept = *s;
  s->size = STACK_LIMIT;
  s->capacity = uint32_t(2) << 30;
  vm->big_stacks = true;
  const outcome o = run(vm.get(), -1);  // no instruction count: the group passes run
  *s = kept;
  EXPECT_EQ(o.result, EXEC_RANGE_ERROR);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[0], "stack limit exceeded (11).");
  EXPECT_EQ(vm->fault.thread, vm->threads[2]);
}

}  // namespace
}  // namespace kx::test
