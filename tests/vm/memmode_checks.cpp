// Simultaneous memory accesses within one parallel step under EREW, CREW and cCRCW.
#include "tests/vm/vm_fixture.h"

#include "common/binary.h"
#include "vm/memcheck.h"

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

// A large step in which only its first and its last thread meet: n children, child i at
// cell (i mod (n - 1)) * 4, so children 0 and n - 1 share cell 0 and every other cell has one
// child. The cell is a heap element (n * 4 bytes of heap) or a global of the root (data of
// n * 4 bytes, the children's index just above it). Each child stores value(i) or loads.
struct large_step_case {
  std::string name;
  int mode;
  bool heap;
  std::string value;  // code pushing the stored value from the index on the stack; "" loads
  const char* store;  // STC, STB, STCH or STBH
  int result;
  std::string out;
};

TEST(MemMode, FirstAndLastThreadOfALargeStep) {
  const int n = 1000;
  const std::string N = std::to_string(n), D = std::to_string(4 * n);
  const std::string cell = "PUSHC " + std::to_string(n - 1) + "\nPUSHC " + D + "\nLDC\nMOD_INT\nPUSHC 4\nMULT_INT\n";
  const std::string index = "PUSHC " + D + "\nLDC\n";
  const std::string times256 = "PUSHC 256\nMULT_INT\nPUSHC 65\nADD_INT\n";  // low byte 65 for all
  const std::vector<large_step_case> cases = {
      {"erew heap loads", MODE_EREW, true, "", "LDCH", EXEC_MEM_VIOLATION, ""},
      {"erew global loads", MODE_EREW, false, "", "LDC", EXEC_MEM_VIOLATION, ""},
      {"crew heap loads", MODE_CREW, true, "", "LDCH", EXEC_END, ""},
      {"crew heap stores", MODE_CREW, true, index, "STCH", EXEC_MEM_VIOLATION, "76 0 999\n"},
      {"crew global stores", MODE_CREW, false, index, "STC", EXEC_MEM_VIOLATION, "76 0 999\n"},
      {"ccrcw heap stores of different values", MODE_CCRCW, true, index, "STCH", EXEC_MEM_VIOLATION, "77 0 999\n"},
      {"ccrcw equal heap stores", MODE_CCRCW, true, "PUSHC 7\n", "STCH", EXEC_END, ""},
      // Char cells compare the stored byte and print the values before truncation.
      {"ccrcw heap char stores of one byte", MODE_CCRCW, true, index + times256, "STBH", EXEC_END, ""},
      {"ccrcw heap char stores of different bytes", MODE_CCRCW, true, index + "PUSHC 321\nADD_INT\n", "STBH",
       EXEC_MEM_VIOLATION, "77 321 1320\n"},
      {"ccrcw global char stores of one byte", MODE_CCRCW, false, index + times256, "STB", EXEC_END, ""},
      {"ccrcw global char stores of different bytes", MODE_CCRCW, false, index + "PUSHC 321\nADD_INT\n", "STB",
       EXEC_MEM_VIOLATION, "77 321 1320\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alloc = c.heap ? "PUSHC " + D + "\nALLOC\nPOP\n" : "";
    const std::string access = c.value.empty() ? cell + c.store + "\nPOP\n" : c.value + cell + c.store + "\n";
    // Two steps run clean first: each child touches its own cell (i * 4), in both kinds.
    const std::string own = index + "PUSHC 4\nMULT_INT\n" + (c.heap ? "LDCH" : "LDC") + "\nPOP\n";
    std::string code = alloc + "PUSHC " + N + "\nPUSHC " + D + "\nFORK\n" + own + own + access + "JOIN\nENDVM\n";
    vm_ptr vm = load_program(code, with_data(4 * n, static_cast<unsigned char>(c.mode)));
    outcome o = run(vm.get());
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.out, c.out);
    if (c.result != EXEC_MEM_VIOLATION) continue;
    // The context names both threads and both values.
    ASSERT_EQ(vm->a_thr, n);
    EXPECT_EQ(vm->fault.first, vm->threads[0]);
    EXPECT_EQ(vm->fault.thread, vm->threads[n - 1]);
    EXPECT_EQ(vm->fault.location >> 63, c.heap ? 1u : 0u);
    if (c.heap) {
      EXPECT_EQ(uint32_t(vm->fault.location), 0u);
    }
    if (!c.out.empty()) {
      EXPECT_EQ(vm->fault.first_value, std::stoi(c.out.substr(3)));
      EXPECT_EQ(vm->fault.value, std::stoi(c.out.substr(c.out.rfind(' ') + 1)));
    }
  }
}

// The stamps of heap cells count steps up to the largest 32-bit number and then start over:
// steps on both sides of that point keep apart, and a conflict after it is still found.
TEST(MemMode, HeapChecksAcrossTheWrapOfTheirStepNumbers) {
  const std::string index = "PUSHC 16\nLDC\n", own = index + "PUSHC 4\nMULT_INT\nLDCH\nPOP\n";
  std::string code = "PUSHC 16\nALLOC\nPOP\nPUSHC 4\nPUSHC 16\nFORK\n" + own;
  for (int i = 0; i < 8; i++) code += own;
  code += "PUSHC 0\nat:\nLDCH\nJOIN\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(16, MODE_EREW));
  // Each step of the 4 children takes 16 stamps: the wrap falls among the steps of own cells.
  vm->mem_table->base = UINT32_MAX - 40;
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_MEM_VIOLATION);
  EXPECT_EQ(o.errors, std::vector<std::string>{"read memory access violation"});
  EXPECT_EQ(vm->fault.pc, label_address(code, "at"));
  EXPECT_EQ(vm->fault.first, vm->threads[0]);
  EXPECT_EQ(vm->fault.thread, vm->threads[1]);
}

// Accesses keyed by different offsets of one 4-byte heap cell do not meet; those at the same
// offset do, whether the first of them holds the cell's stamp or not. Three children store
// their index as a char at the heap offset of the case.
TEST(MemMode, OffsetsWithinOneHeapCell) {
  struct offsets_case {
    const char* name;
    std::string offset;  // code pushing the offset
    int result;
    std::string out;
    int first, second;  // the children that meet
    uint32_t location;
  };
  // The divisor goes first: DIV_INT and MOD_INT divide the top by the cell below it.
  const std::string next = std::string(index) + "PUSHC 1\nADD_INT\n";
  const std::vector<offsets_case> cases = {
      {"offsets 1 2 0", "PUSHC 3\n" + next + "MOD_INT\n", EXEC_END, "", 0, 0, 0},
      {"offsets 0 1 1: the second and third meet", "PUSHC 2\n" + next + "DIV_INT\n", EXEC_MEM_VIOLATION,
       "76 1 2\n", 1, 2, 1},
      {"offsets 1 0 1: the first and third meet", "PUSHC 2\n" + next + "MOD_INT\n", EXEC_MEM_VIOLATION,
       "76 0 2\n", 0, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = children(3) + index + c.offset + "STBH\nJOIN\nENDVM\n";
    vm_ptr vm = load_program(code, with_data(8, MODE_CREW));
    outcome o = run(vm.get());
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.out, c.out);
    if (c.result != EXEC_MEM_VIOLATION) continue;
    EXPECT_EQ(vm->fault.first, vm->threads[c.first]);
    EXPECT_EQ(vm->fault.thread, vm->threads[c.second]);
    EXPECT_EQ(vm->fault.location, heap_key(c.location));
  }
}

// Stamps cover the heap as it grows: a step after a larger allocation checks the new cells.
TEST(MemMode, HeapChecksFollowTheHeapAsItGrows) {
  const std::string index = "PUSHC 8\nLDC\n";
  std::string code = "PUSHC 8\nALLOC\nPOP\nPUSHC 2\nPUSHC 8\nFORK\n" + index + "PUSHC 4\nMULT_INT\nLDCH\nPOP\n" +
                     "JOIN\nPUSHC 4096\nALLOC\nPUSHC 2\nPUSHC 8\nFORK\nPUSHC 4000\nat:\nLDCH\nJOIN\nENDVM\n";
  vm_ptr vm = load_program(code, with_data(8, MODE_EREW));
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_MEM_VIOLATION);
  EXPECT_EQ(vm->fault.pc, label_address(code, "at"));
  EXPECT_EQ(vm->fault.location, heap_key(4000));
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
