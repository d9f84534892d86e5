// Groups without active threads cost nothing, so no step or work limit stops damaged code
// that goes round in one: the machine counts such steps and stops the run past a bound that
// compiled code never reaches (the code's bytes and the furthest look for where such a group
// resumes), with a message, status 253, and W and T as they were.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/vm/vm_fixture.h"
#include "vm/exec_internal.h"

namespace kx::test {
namespace {

// SETR leaves the root group without an active thread; FORK then opens a group without
// threads, and JOIN_JMP ends it and goes back: round for ever, at no cost. (A fuzzing
// campaign's findings of fuzz_run in fuzz/findings/run/ are of this kind.)
const char* const kRoundForEver = "SETR\nL:\nFORK\nJOIN_JMP @L\nENDVM\n";

TEST(IdleSteps, AGroupWithoutActiveThreadsThatGoesRoundIsStopped) {
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general step" : "fast paths");
    vm_ptr vm = load_program(kRoundForEver);
    vm->general_step_only = general;
    const outcome o = run(vm.get(), -1);
    EXPECT_EQ(o.result, EXEC_BAD_CODE);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], "code the machine cannot run: a group without active threads runs on without end (1).");
    EXPECT_EQ(vm->state, VM_ERROR);
    EXPECT_EQ(vm->W, 1);  // the SETR
    EXPECT_EQ(vm->T, 1);
    EXPECT_EQ(vm->idle_steps, idle_step_limit(vm.get()) + 1);
  }
}

// One instruction at a time (as the debugger and a step count run), the count goes on across
// calls and stops the run all the same.
TEST(IdleSteps, StepByStepRunsAreStoppedToo) {
  vm_ptr vm = load_program(kRoundForEver);
  int result = EXEC_CONTINUE;
  uint64_t steps = 0;
  for (; steps < 2 * idle_step_limit(vm.get()) + 10; steps++) {
    result = execute(vm.get(), 2, 0, 0);
    if (result != EXEC_CONTINUE) break;
  }
  EXPECT_EQ(result, EXEC_BAD_CODE);
  EXPECT_EQ(steps, idle_step_limit(vm.get()) + 1);  // the SETR, then the steps allowed
  ASSERT_GE(errnum(), 1);
  EXPECT_STREQ(get_error_msg(errnum() - 1),
               "code the machine cannot run: a group without active threads runs on without end (1).");
}

// A long walk without active threads, as the general step takes it through code that a
// group without threads skips (here 200,000 instructions, more than the furthest look for
// where the group resumes), is no loop: it ends.
TEST(IdleSteps, ALongWalkThroughCodeEnds) {
  std::string code = "SETR\n";
  for (int i = 0; i < 100000; i++) code += "PUSHB 1\nPOP\n";
  code += "ENDVM\n";
  vm_ptr vm = load_program(code);
  vm->general_step_only = true;
  const outcome o = run(vm.get(), -1);
  EXPECT_EQ(o.result, EXEC_END);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(vm->T, 1);
  EXPECT_EQ(vm->idle_steps, 200001u);  // and the ENDVM
}

// A step that costs time begins the count again: a loop whose threads all leave it, one per
// turn, walks its body without them each time, however often it turns.
TEST(IdleSteps, TheCountBeginsAgainWhenTimeGrows) {
  vm_ptr vm = load_program("PUSHC 1\nSETR\nPUSHC 0\nPOP\nENDVM\n");
  vm->general_step_only = true;
  vm->idle_from_t = 5;
  vm->idle_steps = idle_step_limit(vm.get());  // as if the limit were reached at T = 5
  const outcome o = run(vm.get(), 4);          // PUSHC and SETR take T to 2, then one step without threads
  EXPECT_EQ(o.result, EXEC_CONTINUE);
  EXPECT_EQ(vm->idle_from_t, 2);
  EXPECT_EQ(vm->idle_steps, 1u);
}

}  // namespace
}  // namespace kx::test
