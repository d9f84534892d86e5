// Simultaneous memory accesses within one parallel step under EREW, CREW and cCRCW.
#include "tests/vm/vm_fixture.h"

#include "common/binary.h"

namespace kx::test {
namespace {

// The root thread owns a data segment of 8 bytes (a global at 0 and one at 4) and a heap of
// 16 bytes; it forks n children whose index lies at 8, the start of their own memory.
std::string children(int n) { return "PUSHC 16\nALLOC\nPOP\nPUSHC " + std::to_string(n) + "\nPUSHC 8\nFORK\n"; }
const char* index = "PUSHC 8\nLDC\n";

struct mode_case {
  std::string name;
  int mode;
  std::string body;  // run by the children; "at:" marks the instruction that fails
  int result;
  std::string out;    // standard output ("%x %d %d\n" of a write violation)
  std::string error;  // "" for none; '@' stands for the address of "at:"
};

TEST(MemMode, ConflictsWithinOneStep) {
  const std::vector<mode_case> cases = {
      {"erew: two loads of one global", MODE_EREW, "PUSHC 0\nat:\nLDC\n", EXEC_MEM_VIOLATION, "",
       "read memory access violation"},
      {"erew: loads of different globals", MODE_EREW, std::string(index) + "PUSHC 4\nMULT_INT\nLDC\n", EXEC_END, "",
       ""},
      {"erew: loads of different heap elements", MODE_EREW, std::string(index) + "PUSHC 4\nMULT_INT\nLDCH\n",
       EXEC_END, "", ""},
      {"erew: two loads of one heap cell", MODE_EREW, "PUSHC 4\nat:\nLDBH\n", EXEC_MEM_VIOLATION, "",
       "read memory access violation"},
      {"erew: each child loads its own index", MODE_EREW, index, EXEC_END, "", ""},
      // The descriptor at 0 (zeroed data: no dimensions) is shared by both children.
      {"erew: descriptor reads are not checked", MODE_EREW, "PUSHC 0\nIDX 0\n", EXEC_END, "", ""},
      {"erew: ldd of one descriptor cell is not checked", MODE_EREW, "PUSHC 0\nLDD\nPUSHC 4\nLDD\n", EXEC_END, "",
       ""},
      {"crew: loads of one global", MODE_CREW, "PUSHC 0\nLDC\nPUSHC 0\nLDBH\n", EXEC_END, "", ""},
      {"crew: equal stores to one global", MODE_CREW, "PUSHC 5\nPUSHC 0\nat:\nSTC\n", EXEC_MEM_VIOLATION,
       "76 5 5\n", "write memory access violation (@)."},
      {"crew: stores to one heap cell", MODE_CREW, std::string(index) + "PUSHC 12\nat:\nSTCH\n", EXEC_MEM_VIOLATION,
       "76 0 1\n", "write memory access violation (@)."},
      {"crew: stores to own memory", MODE_CREW, "PUSHC 5\nPUSHC 12\nSTC\n", EXEC_END, "", ""},
      {"ccrcw: equal stores", MODE_CCRCW, "PUSHC 1\nPUSHC 0\nSTC\nPUSHC 1\nPUSHC 0\nSTBH\n", EXEC_END, "", ""},
      {"ccrcw: different stores", MODE_CCRCW, std::string(index) + "PUSHC 1\nADD_INT\nPUSHC 0\nat:\nSTC\n",
       EXEC_MEM_VIOLATION, "77 1 2\n", "write memory access violation (@)."},
      // Both store the byte 0x41 (from 0x141 and 0x241): the stored bytes agree.
      {"ccrcw: byte stores compare the stored bytes", MODE_CCRCW,
       std::string(index) + "PUSHC 256\nMULT_INT\nPUSHC 321\nADD_INT\nPUSHC 0\nSTB\n", EXEC_END, "", ""},
      {"ccrcw: byte stores of different bytes", MODE_CCRCW,
       std::string(index) + "PUSHC 257\nMULT_INT\nPUSHC 321\nADD_INT\nPUSHC 0\nat:\nSTB\n", EXEC_MEM_VIOLATION,
       "77 321 578\n", "write memory access violation (@)."},
      {"ccrcw: heap byte stores compare the stored bytes", MODE_CCRCW,
       std::string(index) + "PUSHC 256\nMULT_INT\nPUSHC 65\nADD_INT\nPUSHC 4\nSTBH\n", EXEC_END, "", ""},
      // A location loaded by one thread may be stored by another in the next step.
      {"erew: steps do not meet", MODE_EREW,
       std::string(index) + "PUSHC 4\nMULT_INT\nLDCH\n" + "PUSHC 1\n" + index +
           "PUSHC 1\nSUB_INT\nPUSHC 4\nMULT_INT\nSTCH\n",
       EXEC_END, "", ""},
      {"any other mode byte acts as crew", 5, "PUSHC 0\nLDC\nPUSHC 1\nPUSHC 4\nat:\nSTC\n", EXEC_MEM_VIOLATION,
       "5 1 1\n", "write memory access violation (@)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = children(2) + c.body + "JOIN\nENDVM\n";
    vm_ptr vm = load_program(code, with_data(8, static_cast<unsigned char>(c.mode)));
    outcome o = run(vm.get());
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.out, c.out);
    std::string error = c.error;
    if (auto at = error.find('@'); at != std::string::npos)
      error.replace(at, 1, std::to_string(label_address(code, "at")));
    EXPECT_EQ(o.errors, error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error});
    EXPECT_EQ(vm->state, c.result == EXEC_END ? VM_FINISHED : VM_ERROR);
  }
}

TEST(MemMode, TheStoreThatConflictsIsMadeAndEarlierThreadsFinished) {
  std::string code = children(3) + std::string(index) + "PUSHC 0\nSTC\nJOIN\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(8, MODE_CREW));
  thread_t* root = vm->threads[0];
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_MEM_VIOLATION);
  EXPECT_EQ(o.out, "76 0 1\n");
  EXPECT_EQ(mem_cell(root, 0), 1);                        // the second child's store stands
  EXPECT_EQ(vm->threads[2]->stack.size, 8u);              // the third never ran the STC
  EXPECT_EQ(vm->threads[0]->stack.size, 0u);
}

TEST(MemMode, TwoThreadsSortingOneArray) {
  // The descriptor of a 2-element int array at heap offset 0 lies in the root's memory (0..11).
  std::string code =
      "PUSHC 8\nALLOC\nPOP\nPUSHC 0\nPUSHC 0\nSTC\nPUSHC 1\nPUSHC 4\nSTC\nPUSHC 2\nPUSHC 8\nSTC\n"
      "PUSHC 2\nPUSHC 12\nFORK\nPUSHC 0\nPUSHC 0\nPUSHC 4\nPUSHC 0\nat:\nSORT\nJOIN\nENDVM\n";
  for (int mode : {MODE_EREW, MODE_CREW, MODE_CCRCW}) {
    SCOPED_TRACE(mode);
    vm_ptr vm = load_program(code, with_data(12, static_cast<unsigned char>(mode)));
    outcome o = run(vm.get());
    if (mode == MODE_CCRCW) {
      EXPECT_EQ(o.result, EXEC_END);
      EXPECT_EQ(o.out, "");
      // 14 root steps; FORK; 4 pushes by 2; SORT: 2 x 2 x 1 more work and 1 more time; JOIN.
      EXPECT_EQ(vm->W, 14 + 1 + 8 + 2 + 4 + 1);
      EXPECT_EQ(vm->T, 14 + 1 + 4 + 1 + 1 + 1);
    } else {
      EXPECT_EQ(o.result, EXEC_MEM_VIOLATION);
      EXPECT_EQ(o.out, std::to_string(mode - 42) + " 1 1\n");  // 0x75 or 0x76
      EXPECT_EQ(o.errors, std::vector<std::string>{"write memory access violation (" +
                                                   std::to_string(label_address(code, "at")) + ")."});
    }
  }
}

TEST(MemMode, ForkIndexStoresAreNotChecked) {
  // The index variable at 0 lies below the children's memory: every child stores into the
  // root's cell, the last one winning.
  vm_ptr vm = load_program("PUSHC 3\nPUSHC 0\nFORK\nJOIN\nENDVM\n", with_data(8, MODE_EREW));
  thread_t* root = vm->threads[0];
  EXPECT_EQ(run(vm.get()).result, EXEC_END);
  EXPECT_EQ(mem_cell(root, 0), 2);
}

}  // namespace
}  // namespace kx::test
