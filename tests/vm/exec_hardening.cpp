// Damaged or hostile code: every case ends the run with a reported error instead of touching
// memory outside the machine's buffers or exhausting the host.
#include <algorithm>
#include <random>

#include "common/opcodes.h"
#include "tests/vm/vm_fixture.h"

namespace kx::test {
namespace {

struct hard_case {
  std::string name;
  std::string code;  // "at:" marks the failing instruction, '@' in the message its address
  int result;
  std::string message;
  int32_t data_size = 0;
  std::vector<int32_t> functions = {};  // labels are not needed: function entries by address
};

void expect_error(const hard_case& c) {
  SCOPED_TRACE(c.name);
  program_spec setup = with_data(c.data_size);
  for (int32_t f : c.functions) setup.functions.push_back({f, 0});
  std::string message = c.message;
  if (auto at = message.find('@'); at != std::string::npos)
    message.replace(at, 1, std::to_string(label_address(c.code, "at")));
  vm_ptr vm = load_program(c.code, setup);
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.errors, std::vector<std::string>{message});
  EXPECT_EQ(vm->state, VM_ERROR);
}

TEST(ExecHardening, DamagedControlFlow) {
  const std::vector<hard_case> cases = {
      {"jump past the end", "JMP 1000\nENDVM\n", EXEC_BAD_CODE, "program counter outside the code (1001)."},
      {"jump before the start", "PUSHC 1\nJMP -100\n", EXEC_BAD_CODE, "program counter outside the code (-94)."},
      {"running off the end", "PUSHC 1\n", EXEC_BAD_CODE, "program counter outside the code (5)."},
      {"operand cut off", "PUSHC 1\nat:\n.byte 1\n.byte 0\n", EXEC_BAD_CODE,
       "instruction cut off by the end of the code (@)."},
      {"call outside the function table", "at:\nCALL 1\nENDVM\n", EXEC_BAD_CODE,
       "call of an unknown function 1 (@).", 0, {0}},
      {"negative call index", "at:\nCALL -1\nENDVM\n", EXEC_BAD_CODE, "call of an unknown function -1 (@)."},
      {"join of the root group", "at:\nJOIN\nENDVM\n", EXEC_BAD_CODE,
       "join without a thread group of its own (@)."},
      {"join_jmp of the root group", "at:\nJOIN_JMP 0\nENDVM\n", EXEC_BAD_CODE,
       "join without a thread group of its own (@)."},
      // Inside a function, JOIN may not end the group of the call.
      {"join of a call's group", "CALL 0\nENDVM\nat:\nJOIN\nRETURN\n", EXEC_BAD_CODE,
       "join without a thread group of its own (@).", 0, {6}},
      {"return from the main program", "at:\nRETURN\nENDVM\n", EXEC_BAD_CODE,
       "return without a call of its own (@)."},
      {"return inside an open group", "CALL 0\nENDVM\nPUSHC 1\nSPLIT\nat:\nRETURN\n", EXEC_BAD_CODE,
       "return without a call of its own (@).", 0, {6}},
      {"mem_free without a mark", "at:\nMEM_FREE\nENDVM\n", EXEC_BAD_CODE, "no memory mark to restore (@)."},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(ExecHardening, EmptyStacks) {
  const std::string under = "operand stack underflow (@).";
  const std::string aux = "auxiliary stack underflow (@).";
  const std::vector<hard_case> cases = {
      {"binary op on one cell", "PUSHC 1\nat:\nADD_INT\n", EXEC_BAD_CODE, under},
      {"unary op", "at:\nNOT\n", EXEC_BAD_CODE, under},
      {"division", "PUSHC 1\nat:\nDIV_INT\n", EXEC_BAD_CODE, under},
      {"pop", "at:\nPOP\n", EXEC_BAD_CODE, under},
      {"store with one cell", "PUSHC 1\nat:\nSTC\n", EXEC_BAD_CODE, under},
      {"heap load", "at:\nLDCH\n", EXEC_BAD_CODE, under},
      {"s2a", "at:\nS2A\n", EXEC_BAD_CODE, under},
      {"idx short of indices", "PUSHC 1\nPUSHC 4\nSTC\nPUSHC 0\nat:\nIDX 1\n", EXEC_BAD_CODE, under},
      {"sort with three cells", "PUSHC 0\nPUSHC 4\nPUSHC 0\nat:\nSORT\n", EXEC_BAD_CODE, under},
      {"sort's cost with none", "at:\nSORT\n", EXEC_BAD_CODE, under},
      {"fork", "PUSHC 1\nat:\nFORK\n", EXEC_BAD_CODE, under},
      {"split", "at:\nSPLIT\n", EXEC_BAD_CODE, under},
      {"break", "at:\nBREAK 1\n", EXEC_BAD_CODE, under},
      {"a2s", "at:\nA2S\n", EXEC_BAD_CODE, aux},
      {"popa", "at:\nPOPA\n", EXEC_BAD_CODE, aux},
      {"swa with one cell", "PUSHC 1\nS2A\nat:\nSWA\n", EXEC_BAD_CODE, aux},
      // A stack delta below the height at the call would cut under the stack's bottom.
      {"return below the bottom", "CALL 0\nENDVM\nat:\nRETURN\n", EXEC_BAD_CODE, under, 0, {-1}},
  };
  for (hard_case c : cases) {
    if (!c.functions.empty()) {  // a function entry at the RETURN with stack delta -4
      program_spec setup;
      setup.functions = {{label_address(c.code, "at"), -4}};
      vm_ptr vm = load_program(c.code, setup);
      outcome o = run(vm.get());
      EXPECT_EQ(o.result, EXEC_BAD_CODE);
      EXPECT_EQ(o.errors, std::vector<std::string>{"operand stack underflow (" +
                                                   std::to_string(label_address(c.code, "at")) + ")."});
      continue;
    }
    expect_error(c);
  }
}

TEST(ExecHardening, HeapAndMemoryLimits) {
  const std::string heap = "heap access out of range (@).";
  const std::vector<hard_case> cases = {
      // The heap's storage starts with 16 zeroed bytes; accesses are bounded by its storage.
      {"load past an empty heap's storage", "PUSHC 16\nat:\nLDCH\n", EXEC_RANGE_ERROR, heap},
      {"cell across the storage's end", "PUSHC 4\nALLOC\nPUSHC 13\nat:\nLDCH\n", EXEC_RANGE_ERROR, heap},
      {"byte past the storage's end", "PUSHC 4\nALLOC\nPUSHC 16\nat:\nLDBH\n", EXEC_RANGE_ERROR, heap},
      {"store to a negative offset", "PUSHC 1\nPUSHC -4\nat:\nSTCH\n", EXEC_RANGE_ERROR, heap},
      {"byte store past the end", "PUSHC 4\nALLOC\nPUSHC 1\nPUSHC 16\nat:\nSTBH\n", EXEC_RANGE_ERROR, heap},
      // Descriptor at 0: heap offset 0, 1 dimension of 5 ints, but the heap's storage holds 16 bytes.
      {"sort past the storage's end",
       "PUSHC 8\nALLOC\nPOP\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 5\nPUSHC 8\nSTC\nPUSHC 0\nPUSHC 0\nPUSHC 4\nPUSHC 0\n"
       "at:\nSORT\n",
       EXEC_RANGE_ERROR, heap, 12},
      // 4 ints fill the storage; an int key at offset 2 of the last one reaches byte 18.
      {"sort key beyond the element",
       "PUSHC 8\nALLOC\nPOP\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 4\nPUSHC 8\nSTC\nPUSHC 0\nPUSHC 2\nPUSHC 4\nPUSHC 0\n"
       "at:\nSORT\n",
       EXEC_RANGE_ERROR, heap, 12},
      {"memory beyond 1 GiB", "PUSHC 1\nPUSHC 1073741822\nat:\nSTC\n", EXEC_RANGE_ERROR,
       "memory limit exceeded (@)."},
      {"negative address", "PUSHC -4\nat:\nLDC\n", EXEC_RANGE_ERROR, "memory limit exceeded (@)."},
      {"descriptor beyond 1 GiB", "PUSHC 0\nPUSHC 1073741824\nat:\nSIZE\n", EXEC_RANGE_ERROR,
       "memory limit exceeded (@)."},
      {"negative allocation", "PUSHC -1\nat:\nALLOC\n", EXEC_RANGE_ERROR, "bad heap allocation of -1 bytes (@)."},
      {"heap beyond 2^31 - 1 bytes", "PUSHC 1\nALLOC\nPUSHC 2147483647\nat:\nALLOC\n", EXEC_RANGE_ERROR,
       "bad heap allocation of 2147483647 bytes (@)."},
      {"more than 2^26 threads", "PUSHC 67108864\nPUSHC 0\nat:\nFORK\n", EXEC_RANGE_ERROR, "too many threads (@)."},
      // A child whose memory starts at 6 reads the cell at 4: its last two bytes are not the
      // root's (which has 6) and not the child's own.
      {"cell across the parent's end", "PUSHC 1\nPUSHC 6\nFORK\nPUSHC 4\nat:\nLDC\n", EXEC_RANGE_ERROR,
       "memory access out of range (@).", 6},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(ExecHardening, HeapBytesReleasedByAReturnStayReadable) {
  // The callee allocates and fills 8 bytes; after RETURN the heap's size is 0 again, but the
  // bytes keep their values and may be read, up to the end of the heap's storage.
  std::string code = "CALL 0\nPUSHC 4\nLDCH\nPUSHC 16\nat:\nLDCH\nENDVM\nfn:\nPUSHC 8\nALLOC\nPOP\nPUSHC 42\nPUSHC 4\nSTCH\nRETURN\n";
  program_spec setup;
  setup.functions = {{label_address(code, "fn"), 0}};
  vm_ptr vm = load_program(code, setup);
  outcome o = run(vm.get());
  EXPECT_EQ(vm->heap.size, 0u);
  EXPECT_EQ(stack_of(vm.get()), std::vector<int32_t>{42});
  EXPECT_EQ(o.result, EXEC_RANGE_ERROR);  // offset 16 lies beyond the heap's storage
  EXPECT_EQ(o.errors, std::vector<std::string>{"heap access out of range (" +
                                               std::to_string(label_address(code, "at")) + ")."});
}

TEST(ExecHardening, MemFreeGrowsASmallerSiblingToTheMarkedSize) {
  // The first child's memory reaches 200 bytes past its index, the second's holds only the
  // index; the mark taken on the first thread's size gives both 204 bytes, and the second
  // may then use all of them (its storage must have grown, not only its size).
  std::string code = "PUSHC 2\nPUSHC 8\nFORK\n"
                     "PUSHC 1\nPUSHC 8\nLDC\nPUSHC 1\nSUB_INT\nPUSHC 200\nMULT_INT\nPUSHC 8\nADD_INT\nSTC\n"
                     "MEM_MARK\nMEM_FREE\nPUSHC 5\nPUSHC 204\nSTC\nPUSHC 204\nLDC\nJOIN\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(8));
  ASSERT_EQ(run(vm.get(), 16).result, EXEC_CONTINUE);  // after MEM_FREE
  ASSERT_EQ(vm->n_thr, 2);
  EXPECT_EQ(vm->threads[0]->mem.size, 204u);
  EXPECT_EQ(vm->threads[1]->mem.size, 204u);
  EXPECT_GT(vm->threads[1]->mem.capacity, 204u);
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_END);
  EXPECT_EQ(o.errors, std::vector<std::string>{});
}

TEST(ExecHardening, NestedGroupsHaveALimit) {
  // With no active thread every SPLIT counts two groups and the JOIN_JMP one: the count grows
  // until the limit stops the run. (Such a loop costs nothing, and the machine's count of
  // steps without active threads would stop it long before: the count of groups is set near
  // the limit once the group without threads is there.)
  vm_ptr vm = load_program("PUSHC 0\nPUSHC 8\nFORK\nL:\nat:\nSPLIT\nJOIN_JMP @L\n", with_data(8));
  ASSERT_EQ(run(vm.get(), 4).result, EXEC_CONTINUE);
  vm->virtual_grps = int32_t(GROUP_LIMIT) - 1000;
  outcome o = run(vm.get(), 10000);
  EXPECT_EQ(o.result, EXEC_RANGE_ERROR);
  EXPECT_EQ(o.errors, std::vector<std::string>{"too many nested thread groups (11)."});
  EXPECT_GT(vm->virtual_grps, int32_t(GROUP_LIMIT) - 4);
}

TEST(ExecHardening, FailedForkReleasesTheChildrenItMade) {
  // Two children each push a count and an address for a nested FORK; the second child's
  // cells are taken away by hand, so the FORK fails after the first child's children exist.
  vm_ptr vm = load_program("PUSHC 2\nPUSHC 8\nFORK\nPUSHC 3\nPUSHC 12\nFORK\nENDVM\n", with_data(8));
  ASSERT_EQ(run(vm.get(), 6).result, EXEC_CONTINUE);
  ASSERT_EQ(vm->n_thr, 2);
  vm->threads[1]->stack.size = 4;
  uint64_t next = next_thread_id();
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_BAD_CODE);
  EXPECT_EQ(vm->groups.size, 2 * sizeof(thread_group_t*));
  EXPECT_EQ(vm->live_forked, 2);
  for (uint64_t id = next; id < next_thread_id(); id++) EXPECT_EQ(get_thread(id), nullptr);
}

// Random code: whatever the bytes, the machine ends each run with a known result and every
// access stays inside its buffers (this test is meant for the sanitizer build). Values that
// could make one step allocate a lot are kept small by a check before each instruction.
TEST(ExecHardening, RandomCodeNeverEscapesTheMachine) {
  std::mt19937 rng(12345);
  const int known[] = {EXEC_CONTINUE, EXEC_END, EXEC_RANGE_ERROR, EXEC_BAD_CODE, EXEC_MEM_VIOLATION};
  int ended = 0, errors = 0;
  for (int round = 0; round < 3000; round++) {
    bytes_t code;
    int length = 1 + int(rng() % 48);
    for (int i = 0; i < length; i++) {
      int op = int(rng() % (N_OPCODES + 4));
      code.push_back(static_cast<unsigned char>(op));
      // Operands: mostly small numbers, so that jumps land near and counts stay low.
      int width = instr_width(op);
      int32_t operand = int32_t(rng() % 64) - 16;
      if (width == 4)
        for (int b = 0; b < 4; b++) code.push_back(static_cast<unsigned char>(uint32_t(operand) >> (8 * b)));
      else if (width == 1)
        code.push_back(static_cast<unsigned char>(operand & 7));
    }
    program_spec setup = with_data(int32_t(rng() % 16), static_cast<unsigned char>(117 + rng() % 3));
    setup.functions = {{int32_t(rng() % uint32_t(code.size())), int32_t(rng() % 5) * 4 - 8}};
    vm_ptr vm = load_code(code, setup);
    int before = errnum();
    testing::internal::CaptureStdout();
    int r = 0;
    for (int step = 0; step < 200 && r == 0; step++) {
      // Stop before a step whose threads hold values that could ask for a lot of memory.
      bool big = vm->n_thr > 64 || vm->groups.size > 64 * sizeof(thread_group_t*);
      for (int32_t i = 0; i < vm->n_thr && !big; i++) {
        for (const stack_t* s : {&vm->threads[i]->stack, &vm->threads[i]->astack})
          for (uint32_t p = 0; p + 4 <= s->size; p += 4) big = big || read_i32(s->data + p) > 4096;
        big = big || vm->threads[i]->mem.size > (1 << 20);
      }
      if (big) break;
      r = instruction(vm.get(), int(rng() % 2));
    }
    testing::internal::GetCapturedStdout();
    if (r < 0) {
      EXPECT_NE(std::find(std::begin(known), std::end(known), r), std::end(known)) << r;
      if (r == EXEC_END) {
        ended++;
        EXPECT_EQ(vm->state, VM_FINISHED);
      } else {
        errors++;
        EXPECT_EQ(vm->state, VM_ERROR);
        EXPECT_EQ(errnum(), before + 1);
      }
    }
  }
  EXPECT_GT(ended, 0);
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace kx::test
