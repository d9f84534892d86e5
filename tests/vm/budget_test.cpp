// The run budget that execute honours (steps, work, memory), sizes a file may ask for, and the
// size syntax of the command line's limits.
#include <gtest/gtest.h>

#include "vm/limits.h"
#include "tests/vm/vm_fixture.h"

namespace kx::test {
namespace {

// A loop without end: JMP back to itself, one unit of work and time per step.
const char* const kForever = "JMP -1\n";  // relative to its operand

TEST(Budget, StepAndWorkLimitsStopTheRunAfterTheStepThatPassesThem) {
  struct Case {
    int64_t steps, work;
    const char* message;
  } cases[] = {
      {10, 0, "step limit reached: T = 11 > 10"},
      {0, 7, "work limit reached: W = 8 > 7"},
      {5, 5, "step limit reached: T = 6 > 5"},
  };
  for (const Case& c : cases) {
    vm_ptr vm = load_program(kForever);
    vm->budget.max_steps = c.steps;
    vm->budget.max_work = c.work;
    outcome o = run(vm.get(), -1);
    EXPECT_EQ(o.result, EXEC_LIMIT);
    EXPECT_EQ(o.errors, std::vector<std::string>{c.message});
    EXPECT_EQ(vm->state, VM_ERROR);
    EXPECT_EQ(vm->fault.kind, c.steps && (!c.work || c.steps <= c.work) ? FAULT_STEP_LIMIT : FAULT_WORK_LIMIT);
  }
}

TEST(Budget, MemoryLimitStopsAnAllocationBeforeItIsMade) {
  // ALLOC of 1 MiB under a limit of 64 KiB: refused, the heap stays small.
  vm_ptr vm = load_program("PUSHC 1048576\nALLOC\nENDVM\n");
  vm->budget.max_memory = 64 << 10;
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_LIMIT);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[0].rfind("memory limit reached: ", 0), 0u) << o.errors[0];
  EXPECT_LT(vm->heap.capacity, 1u << 20);
  EXPECT_EQ(vm->fault.kind, FAULT_MEMORY_LIMIT);

  // The same run with the default limit ends.
  vm_ptr fine = load_program("PUSHC 1048576\nALLOC\nENDVM\n");
  EXPECT_EQ(fine->budget.max_memory, DEFAULT_MEMORY_LIMIT);
  EXPECT_EQ(run(fine.get()).result, EXEC_END);
}

// A function that calls itself without end: CALL 0 at address 6, the start of the function.
const char* const kRecurse = "CALL 0\nENDVM\nfn:\nCALL 0\nRETURN\n";

TEST(Budget, DepthLimitStopsTheCallThatWouldPassIt) {
  struct Case {
    int64_t depth;       // the limit
    int64_t calls_made;  // calls that ran before the stop
  } cases[] = {{1, 1}, {3, 3}, {1000, 1000}, {DEFAULT_DEPTH_LIMIT, DEFAULT_DEPTH_LIMIT}};
  for (const Case& c : cases) {
    program_spec setup;
    setup.functions = {{6, 0}};
    vm_ptr vm = load_program(kRecurse, setup);
    vm->budget.max_depth = c.depth;
    outcome o = run(vm.get(), -1);
    EXPECT_EQ(o.result, EXEC_LIMIT);
    EXPECT_EQ(o.errors, std::vector<std::string>{"recursion too deep: " + std::to_string(c.depth) +
                                                 " nested calls of the function at code address 6"});
    EXPECT_EQ(vm->fault.kind, FAULT_DEPTH_LIMIT);
    EXPECT_EQ(vm->fault.pc, 6);
    // Every call before the stop cost one step; the refused one none.
    EXPECT_EQ(vm->T, c.calls_made);
    EXPECT_EQ(vm->frames.size / sizeof(frame_t*), uint64_t(c.calls_made) + 1);
  }
  // The limit is on by default; 0 lifts it (the memory limit ends the run instead).
  EXPECT_EQ(run_budget_t{}.max_depth, DEFAULT_DEPTH_LIMIT);
  program_spec setup;
  setup.functions = {{6, 0}};
  vm_ptr vm = load_program(kRecurse, setup);
  EXPECT_EQ(vm->budget.max_depth, DEFAULT_DEPTH_LIMIT);
  vm->budget.max_depth = 0;
  vm->budget.max_memory = 64 << 20;
  outcome o = run(vm.get(), -1);
  EXPECT_EQ(o.result, EXEC_LIMIT);
  EXPECT_EQ(vm->fault.kind, FAULT_MEMORY_LIMIT);
  EXPECT_GT(vm->T, DEFAULT_DEPTH_LIMIT);
}

TEST(Budget, MemoryLimitStopsAThreadsGrowth) {
  // A store far above the thread's memory would grow it by 32 MiB.
  vm_ptr vm = load_program("PUSHC 1\nPUSHC 33554432\nSTC\nENDVM\n");
  vm->budget.max_memory = 1 << 20;
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_LIMIT);
  EXPECT_LT(vm->threads[0]->mem.capacity, 1u << 20);
}

TEST(Budget, AbsurdSizesAreRefusedAtLoad) {
  struct Case {
    int32_t data_size;
    int32_t delta;
    int expected;
  } cases[] = {
      {1 << 30, 0, LOAD_TOO_LARGE},          // a 9-byte header asking for 1 GiB
      {int32_t(DATA_SEGMENT_LIMIT), 0, LOAD_OK},
      {0, 1 << 30, LOAD_TOO_LARGE},          // RETURN would pad every stack to 1 GiB
      {0, -(1 << 30), LOAD_TOO_LARGE},
      {0, 8, LOAD_OK},
  };
  for (const Case& c : cases) {
    binary_file f;
    f.data_size = c.data_size;
    f.functions = {{0, c.delta}};
    f.code = assemble("ENDVM\n");
    bytes_t bytes = f.bytes();
    virtual_machine_t* vm = nullptr;
    EXPECT_EQ(virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm), c.expected) << c.data_size << " " << c.delta;
    EXPECT_EQ(vm != nullptr, c.expected == LOAD_OK);
    virtual_machine_t_delete(vm);
  }
}

TEST(Budget, SizesWithSuffixes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},       {"123", true, 123},        {"4K", true, 4096},       {"3m", true, 3u << 20},
      {"4G", true, 4ull << 30}, {"", false, 0},        {"G", false, 0},          {"-1", false, 0},
      {"12Q", false, 0},    {"1KB", false, 0},         {"17179869184G", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parse_size(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kx::test
