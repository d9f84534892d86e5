// Thread groups, calls, jumps, breakpoints and the run loop: what each control instruction
// does to the groups and frames, and the work and time it adds.
#include "tests/vm/vm_fixture.h"
#include "vm/limits.h"

namespace kx::test {
namespace {

// Forks n children of the root thread (data segment of 8 bytes) with their index at 8, the
// first byte of their own memory: 3 units of work and time.
std::string fork_children(int n) { return "PUSHC " + std::to_string(n) + "\nPUSHC 8\nFORK\n"; }

// The pardo index of a child (stored at the start of its own memory).
int32_t index_of(const thread_t* t) { return mem_cell(t, 0); }

TEST(SchedGroups, ForkOfFourChildrenAndThreeSteps) {
  vm_ptr vm = load_program(fork_children(4) + "PUSHC 1\nPUSHC 2\nADD_INT\nJOIN\nENDVM\n", with_data(8));
  thread_t* root = vm->threads[0];
  ASSERT_EQ(run(vm.get(), 7).result, EXEC_CONTINUE);  // stop before the JOIN
  ASSERT_EQ(vm->n_thr, 4);
  EXPECT_EQ(vm->a_thr, 4);
  for (int i = 0; i < 4; i++) {
    thread_t* t = vm->threads[i];
    EXPECT_EQ(index_of(t), i);
    EXPECT_EQ(t->mem_base, 8u);
    EXPECT_EQ(t->parent, root);
    EXPECT_EQ(cells(t->stack), std::vector<int32_t>{3});
  }
  EXPECT_EQ(vm->live_forked, 4);
  uint64_t first_child = vm->threads[0]->id;
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  // Two pushes, then the fork, three steps of four threads and the join: W 1 + 12 + 1, T 5.
  EXPECT_EQ(vm->W, 2 + 14);
  EXPECT_EQ(vm->T, 2 + 5);
  EXPECT_EQ(vm->n_thr, 1);
  EXPECT_EQ(vm->groups.size, sizeof(thread_group_t*));
  EXPECT_EQ(vm->live_forked, 0);
  EXPECT_EQ(get_thread(first_child), nullptr);  // the join freed the children
}

TEST(SchedGroups, ForkOfNoChildrenWalksTheBodyOnceWithoutCost) {
  vm_ptr vm = load_program(fork_children(0) +
                               "PUSHC 3\nPUSHC 8\nFORK\nPUSHC 1\nSPLIT\nJOIN\nJOIN\nJOIN\nJOIN\nENDVM\n",
                           with_data(8));
  ASSERT_EQ(run(vm.get(), 4).result, EXEC_CONTINUE);
  EXPECT_EQ(vm->n_thr, 0);
  EXPECT_EQ(vm->a_thr, 0);
  ASSERT_EQ(run(vm.get(), 6).result, EXEC_CONTINUE);  // the nested FORK and SPLIT
  EXPECT_EQ(vm->virtual_grps, 3);
  EXPECT_EQ(vm->groups.size, 2 * sizeof(thread_group_t*));
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(vm->virtual_grps, 0);
  EXPECT_EQ(vm->groups.size, sizeof(thread_group_t*));
  EXPECT_EQ(vm->W, 3);  // only the two pushes and the first FORK cost
  EXPECT_EQ(vm->T, 3);
}

TEST(SchedGroups, SplitRunsTheFalseThreadsFirst) {
  // Condition: the index is even (1, 0, 1, 0 for threads 0..3).
  vm_ptr vm = load_program(fork_children(4) +
                               "PUSHC 8\nLDC\nPUSHC 1\nBIT_AND\nNOT\nSPLIT\n"
                               "PUSHC 10\nALLOC\nJOIN\nPUSHC 10\nALLOC\nJOIN\nJOIN\nENDVM\n",
                           with_data(8));
  ASSERT_EQ(run(vm.get(), 10).result, EXEC_CONTINUE);  // just after the SPLIT
  EXPECT_EQ(vm->groups.size, 4 * sizeof(thread_group_t*));
  ASSERT_EQ(vm->n_thr, 2);
  EXPECT_EQ(vm->a_thr, 2);
  EXPECT_EQ(index_of(vm->threads[0]), 1);
  EXPECT_EQ(index_of(vm->threads[1]), 3);
  EXPECT_EQ(vm->threads[0]->refs, 2);
  EXPECT_EQ(vm->W, 3 + 5 * 4 + 1);
  EXPECT_EQ(vm->T, 3 + 5 + 1);
  ASSERT_EQ(run(vm.get(), 4).result, EXEC_CONTINUE);  // else-branch and its JOIN
  ASSERT_EQ(vm->n_thr, 2);
  EXPECT_EQ(index_of(vm->threads[0]), 0);
  EXPECT_EQ(index_of(vm->threads[1]), 2);
  EXPECT_EQ(vm->threads[0]->refs, 2);
  ASSERT_EQ(run(vm.get(), 3).result, EXEC_CONTINUE);  // then-branch
  // ALLOC ran for threads 1 and 3 first, then 0 and 2, each in group order.
  ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);
  ASSERT_EQ(vm->n_thr, 4);
  std::vector<int32_t> offsets;
  for (int i = 0; i < 4; i++) offsets.push_back(cells(vm->threads[i]->stack).at(0));
  EXPECT_EQ(offsets, (std::vector<int32_t>{20, 0, 30, 10}));
  EXPECT_EQ(vm->threads[0]->refs, 1);
}

// while (c > 0) c = c - 1, on the root thread with c at address 0; labels mark the loop.
const char* countdown_loop =
    "PUSHC 2\nPUSHC 0\nSTC\n"
    "L:\nPUSHC 0\nPUSHC 0\nLDC\nGT_INT\nSPLIT\nJOIN\n"
    "PUSHC 1\nPUSHC 0\nLDC\nSUB_INT\nPUSHC 0\nSTC\n"
    "JMP @back\nJOIN_JMP @out\nback:\nJOIN_JMP @L\nout:\nENDVM\n";

TEST(SchedGroups, WhileLoopCosts) {
  vm_ptr vm = load_program(countdown_loop, with_data(4));
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(mem_cell(vm->threads[0], 0), 0);
  // Two rounds of condition 4, SPLIT 1, JOIN of the empty false group 0, body 6, JMP 1 and
  // JOIN_JMP 1; then condition, SPLIT and JOIN, with the rest of the loop free.
  EXPECT_EQ(vm->W, 3 + 2 * 13 + 6);
  EXPECT_EQ(vm->T, 3 + 2 * 13 + 6);
  EXPECT_EQ(vm->groups.size, sizeof(thread_group_t*));
}

TEST(SchedGroups, WhileLoopFalseForEveryThread) {
  vm_ptr vm = load_program(
      "L:\nPUSHC 0\nSPLIT\nJOIN\nPUSHC 9\nPOP\nJMP @back\nJOIN_JMP @out\nback:\nJOIN_JMP @L\nout:\nENDVM\n");
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(vm->W, 3);
  EXPECT_EQ(vm->T, 3);
  EXPECT_EQ(vm->groups.size, sizeof(thread_group_t*));
}

TEST(SchedGroups, JumpTargetsAreRelativeToTheOperand) {
  // JMP -1 at address 0 jumps to itself.
  vm_ptr self = load_program("JMP -1\nENDVM\n");
  EXPECT_EQ(run(self.get(), 5).result, EXEC_CONTINUE);
  EXPECT_EQ(self->pc, 0);
  EXPECT_EQ(self->W, 4);
  // A forward jump skips the PUSHC; JOIN_JMP jumps also when its group ends.
  std::string code = "JMP @t\nPUSHC 1\nt:\nPUSHC 2\nENDVM\n";
  vm_ptr fwd = load_program(code);
  EXPECT_EQ(read_i32(fwd->code + 1), 9);  // target 10 = operand address 1 + 9
  EXPECT_EQ(run(fwd.get()).result, EXEC_END);
  EXPECT_EQ(stack_of(fwd.get()), std::vector<int32_t>{2});
  EXPECT_EQ(fwd->W, 2);
}

TEST(SchedGroups, WithoutActiveThreadsInstructionsOnlyAdvance) {
  program_spec setup;
  setup.functions = {{0, 0}};  // a call would loop back to the start
  // Invalid opcodes go unnoticed too; operands are skipped.
  vm_ptr vm = load_program(fork_children(0) + "JMP -1\nCALL 0\nPUSHC 1\nNOOP\n.byte 75\nIDX 3\nJOIN\nENDVM\n", setup);
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END);
  EXPECT_EQ(o.errors, std::vector<std::string>{});
  EXPECT_EQ(vm->W, 3);
  EXPECT_EQ(vm->frames.size, sizeof(frame_t*));
}

// A function called by the three children of the root: SETR makes them inactive until RETURN.
TEST(SchedGroups, SetrInAFunctionCalledByThreeThreads) {
  std::string code = fork_children(3) + "CALL 0\nPOP\nJOIN\nENDVM\nfn:\nPUSHC 5\nSETR\nPUSHC 1\nPOP\nMEM_FREE\nRETURN\n";
  program_spec setup = with_data(8);
  setup.functions = {{label_address(code, "fn"), 4}};
  vm_ptr vm = load_program(code, setup);
  ASSERT_EQ(run(vm.get(), 7).result, EXEC_CONTINUE);  // after SETR
  EXPECT_EQ(vm->a_thr, 0);
  EXPECT_EQ(vm->frame->fbase, 12);  // the first child's memory ends at 8 + 4
  int64_t w = vm->W, t = vm->T;
  ASSERT_EQ(run(vm.get(), 4).result, EXEC_CONTINUE);  // PUSHC, POP, MEM_FREE cost nothing
  EXPECT_EQ(vm->W, w);
  ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);  // RETURN
  EXPECT_EQ(vm->W, w + 3);
  EXPECT_EQ(vm->T, t + 1);
  EXPECT_EQ(vm->a_thr, 3);
  EXPECT_EQ(vm->frames.size, sizeof(frame_t*));
  for (int i = 0; i < 3; i++) EXPECT_EQ(cells(vm->threads[i]->stack), std::vector<int32_t>{5});
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(vm->W, 3 + 1 + 3 + 1 + 3 + 3 + 1);
  EXPECT_EQ(vm->T, 9);
}

// A return inside an if: the threads that took it stay inactive in the call's group, skip
// the following instructions and cost nothing until RETURN wakes them.
TEST(SchedGroups, ReturnInsideABranchLeavesSomeThreadsInactive) {
  std::string code = fork_children(3) +
                     "CALL 0\nJOIN\nENDVM\n"
                     "fn:\nPUSHC 1\nPUSHC 8\nLDC\nEQ_INT\nSPLIT\nJOIN\nSETR\nJOIN\nafter:\nPUSHC 7\nRETURN\n";
  program_spec setup = with_data(8);
  setup.functions = {{label_address(code, "fn"), 0}};
  vm_ptr vm = load_program(code, setup);
  int steps_to_after = 3 + 1 + 8;
  ASSERT_EQ(run(vm.get(), steps_to_after + 1).result, EXEC_CONTINUE);
  ASSERT_EQ(vm->pc, label_address(code, "after"));
  EXPECT_EQ(vm->n_thr, 3);
  EXPECT_EQ(vm->a_thr, 2);
  EXPECT_EQ(vm->threads[1]->inactive, 1);
  int64_t w = vm->W;
  ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);  // PUSHC 7 by the two active threads
  EXPECT_EQ(vm->W, w + 2);
  EXPECT_EQ(cells(vm->threads[0]->stack), std::vector<int32_t>{7});
  EXPECT_EQ(cells(vm->threads[1]->stack), std::vector<int32_t>{});
  ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);  // RETURN: W + 3, all active again
  EXPECT_EQ(vm->W, w + 2 + 3);
  EXPECT_EQ(vm->a_thr, 3);
  EXPECT_EQ(vm->threads[1]->inactive, 0);
  EXPECT_EQ(run(vm.get()).result, EXEC_END);
}

TEST(SchedGroups, SortOfEightElementsInTwoThreads) {
  // Both children sort the same 8-element array (cCRCW allows it): W 2 x 8 x 3 + 2, T 3 + 1.
  std::string code = "PUSHC 32\nALLOC\nPOP\nPUSHC 0\nPUSHC 0\nSTC\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 8\nPUSHC 8\nSTC\n"
                     "PUSHC 2\nPUSHC 12\nFORK\nPUSHC 0\nPUSHC 0\nPUSHC 4\nPUSHC 0\nSORT\nJOIN\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(12, 119));
  ASSERT_EQ(run(vm.get(), 20).result, EXEC_CONTINUE);  // up to the SORT
  int64_t w = vm->W, t = vm->T;
  ASSERT_EQ(run(vm.get(), 2).result, EXEC_CONTINUE);
  EXPECT_EQ(vm->W - w, 2 * 8 * 3 + 2);
  EXPECT_EQ(vm->T - t, 3 + 1);
}

TEST(SchedGroups, ReturnSetsTheStackHeightAndRestoresMarks) {
  // f(a, b) with an int result: stack delta 4 - 8. The body grows the frame's memory and the
  // heap; RETURN cuts the stack to one cell above the height before the arguments.
  std::string code =
      "PUSHC 16\nALLOC\nPOP\n"
      "PUSHC 7\nPUSHC 10\nPUSHC 20\nCALL 0\nat:\nENDVM\n"
      "fn:\nPUSHC 30\nPUSHC 99\nPUSHC 0\nFBASE\nSTC\nPUSHC 8\nALLOC\nPOP\nRETURN\n";
  program_spec setup = with_data(4);
  setup.functions = {{label_address(code, "fn"), -4}};
  vm_ptr vm = load_program(code, setup);
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(vm->main_pc, label_address(code, "at"));
  EXPECT_EQ(stack_of(vm.get()), (std::vector<int32_t>{7, 10}));
  EXPECT_EQ(vm->threads[0]->mem.size, 4u);  // the callee wrote at fbase 4
  EXPECT_EQ(vm->heap.size, 16u);
  EXPECT_EQ(frame_marks(vm.get()), 0u);
  EXPECT_EQ(vm->marks.size, 0u);
}

TEST(SchedGroups, ReturnAppendsZeroCells) {
  std::string code = "PUSHC 7\nPUSHC 7\nPOP\nPOP\nCALL 0\nENDVM\nfn:\nRETURN\n";
  program_spec setup;
  setup.functions = {{label_address(code, "fn"), 8}};
  vm_ptr vm = load_program(code, setup);
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(stack_of(vm.get()), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(vm->W, 4 + 1 + 1);
}

TEST(SchedGroups, MemFreeRestoresSizesAndFreedHeapStaysReadable) {
  std::string code =
      "MEM_MARK\nPUSHC 8\nALLOC\nPOP\nPUSHC 77\nPUSHC 4\nSTCH\nPUSHC 1\nPUSHC 20\nSTC\nMEM_FREE\n"
      "PUSHC 4\nLDCH\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(4));
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(vm->heap.size, 0u);
  EXPECT_EQ(vm->threads[0]->mem.size, 4u);
  EXPECT_EQ(stack_of(vm.get()), std::vector<int32_t>{77});
  EXPECT_EQ(vm->W, 11);  // MEM_MARK and MEM_FREE cost nothing
}

TEST(SchedGroups, BreakpointStopsWithItsNumber) {
  // Conditions: index != 1, true for threads 0 and 2 of 3.
  std::string code = fork_children(3) + "PUSHC 1\nPUSHC 8\nLDC\nEQ_INT\nNOT\nBREAK 5\nPUSHC 0\nPOP\nJOIN\nENDVM\n";
  vm_ptr on = load_program(code, with_data(8));
  EXPECT_EQ(run(on.get(), -1, 0, 1).result, 5);
  EXPECT_EQ(on->state, VM_RUNNING);
  int64_t w = on->W;
  EXPECT_EQ(w, 3 + 5 * 3);  // BREAK costs nothing
  ASSERT_EQ(on->n_thr, 3);
  EXPECT_EQ(on->threads[0]->hit, 1);
  EXPECT_EQ(on->threads[1]->hit, 0);
  EXPECT_EQ(on->threads[2]->hit, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(on->threads[i]->stack.size, 0u);
  EXPECT_EQ(on->pc, label_address(code + "x:\n", "x") - 8);  // just after BREAK's operand
  EXPECT_EQ(instruction(on.get(), 1), EXEC_CONTINUE);  // the next instruction clears the hits
  EXPECT_EQ(on->threads[0]->hit, 0);
  EXPECT_EQ(on->threads[2]->hit, 0);
  EXPECT_EQ(run(on.get(), -1, 0, 1).result, EXEC_END);

  vm_ptr off = load_program(code, with_data(8));
  EXPECT_EQ(run(off.get()).result, EXEC_END);
  EXPECT_EQ(off->W, w + 2 * 3 + 1);
}

TEST(SchedGroups, BreakpointZeroAndFalseConditionsDoNotStop) {
  vm_ptr zero = load_program("PUSHC 1\nBREAK 0\nENDVM\n");
  EXPECT_EQ(run(zero.get(), -1, 0, 1).result, EXEC_END);
  vm_ptr none = load_program("PUSHC 0\nBREAK 3\nENDVM\n");
  EXPECT_EQ(run(none.get(), -1, 0, 1).result, EXEC_END);
  EXPECT_EQ(none->threads[0]->hit, 0);
}

TEST(SchedGroups, ForkAfterJoinReusesTheThreadAndGroupRecords) {
  // 1 000 rounds of forking and joining one child: each child has a new id, but the
  // machine keeps and reuses one thread record and the group records, instead of making
  // new ones; a reused child's own memory starts zeroed.
  vm_ptr vm = load_program("L:\nPUSHC 1\nPUSHC 8\nFORK\nPUSHC 9\nPUSHC 12\nSTC\nJOIN\nJMP @L\n", with_data(8));
  ASSERT_EQ(run(vm.get(), 8 + 4).result, EXEC_CONTINUE);  // in the second round, just after the FORK
  thread_t* first = vm->threads[0];
  uint64_t first_id = first->id;
  const int64_t held = storage_in_use();
  ASSERT_EQ(run(vm.get(), 8 * 1000 + 1).result, EXEC_CONTINUE);
  EXPECT_EQ(storage_in_use(), held);  // no record or storage more
  ASSERT_EQ(vm->n_thr, 1);
  thread_t* child = vm->threads[0];
  EXPECT_EQ(child, first);
  EXPECT_EQ(child->id, first_id + 1000);
  EXPECT_EQ(index_of(child), 0);
  EXPECT_EQ(child->mem.size, 4u);
  EXPECT_EQ(mem_cell(child, 4), 0);  // the cell the previous child stored 9 in, not yet grown into
  EXPECT_EQ(vm->live_forked, 1);
  EXPECT_EQ(find_thread(vm.get(), child->id), child);
  EXPECT_EQ(get_thread(child->id), child);
  EXPECT_EQ(find_thread(vm.get(), child->id - 1), nullptr);
  EXPECT_EQ(find_thread(vm.get(), vm->threads[0]->parent->id), vm->threads[0]->parent);
}

// Children whose memory grew past their records end with small storage that the records
// keep. Later FORKs take those records before plain ones: round after round no storage more
// is taken, and each child starts with its index and zeroed memory.
TEST(SchedGroups, ForkReusesTheRecordsThatKeptStorage) {
  // Child i stores 9 at 8 + 4 * i: children 1 and 2 grow their memory out of their records.
  const char* code =
      "L:\nPUSHC 3\nPUSHC 8\nFORK\n"
      "PUSHC 9\nPUSHC 8\nLDC\nPUSHC 4\nMULT_INT\nPUSHC 8\nADD_INT\nSTC\n"
      "JOIN\nJMP @L\n";
  const int round = 3 + 8 + 2;  // steps
  vm_ptr vm = load_program(code, with_data(8));
  ASSERT_EQ(run(vm.get(), 3 * round + 4).result, EXEC_CONTINUE);  // just after the fourth FORK
  const int64_t held = storage_in_use();
  ASSERT_EQ(run(vm.get(), 100 * round + 1).result, EXEC_CONTINUE);
  EXPECT_EQ(storage_in_use(), held);
  ASSERT_EQ(vm->n_thr, 3);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const thread_t* child = vm->threads[i];
    EXPECT_EQ(index_of(child), i);
    EXPECT_EQ(child->mem.size, 4u);
    ASSERT_FALSE(stack_in_place(&child->mem));  // every record has kept storage by now
    EXPECT_EQ(mem_cell(child, 4), 0);
    EXPECT_EQ(mem_cell(child, 8), 0);
  }
}

TEST(SchedGroups, StepLimitExecutesOneInstructionLess) {
  const char* code = "PUSHC 1\nPUSHC 2\nPUSHC 3\nPUSHC 4\nENDVM\n";
  vm_ptr vm = load_program(code);
  EXPECT_EQ(run(vm.get(), 3).result, EXEC_CONTINUE);
  EXPECT_EQ(vm->W, 2);
  EXPECT_EQ(vm->pc, 10);
  EXPECT_EQ(run(vm.get(), 1).result, EXEC_CONTINUE);
  EXPECT_EQ(vm->W, 2);
  EXPECT_EQ(run(vm.get(), 0).result, EXEC_END);  // 0, like any non-positive limit, is no limit
  EXPECT_EQ(vm->W, 4);
  EXPECT_EQ(vm->state, VM_FINISHED);
}

}  // namespace
}  // namespace kx::test
