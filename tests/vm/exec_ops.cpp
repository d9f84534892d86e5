// Per-thread instructions on the root thread: effect on the stacks and memory, and cost.
#include <cmath>

#include "tests/vm/vm_fixture.h"

namespace kx::test {
namespace {

// Builds one assembler line pushing v as a 32-bit constant; each case's code is a chain of such
// newline-ended lines, which count_instructions relies on.
std::string P(int32_t v) { return "PUSHC " + std::to_string(v) + "\n"; }
// Pushes the float through the bit pattern float_bits gives, so the float instructions see f; bits
// converts an expected result to the int cell that stack_of reports.
std::string F(float f) { return "PUSHC " + float_bits(f) + "\n"; }
int32_t bits(float f) { return float_to_bits(f); }

// One program for the table below, with the operand stack expected after it, listed bottom first:
// P(1) + P(2) + "SWS\n" leaves {2, 1}.
struct stack_case {
  std::string name;
  std::string code;  // without the final ENDVM
  std::vector<int32_t> stack;
};

// Every instruction counts one unit of work and time on the single root thread.
int count_instructions(const std::string& code) {
  // Counts newlines, so it gives one per instruction only for code with no label lines such as
  // "at:"; P(3) + P(4) + "ADD_INT\n" gives 3.
  int n = 0;
  for (char c : code) n += c == '\n';
  return n;
}

TEST(ExecOps, EffectAndCostOnOneThread) {
  const float nan = std::nanf("");
  // Binary instructions take the top cell as their first operand: P(7) + P(10) + "SUB_INT\n" gives
  // 10 - 7 = 3, and P(2) + P(-7) + "DIV_INT\n" gives -7 / 2 = -3.
  const std::vector<stack_case> cases = {
      {"pushc", P(-5), {-5}},
      {"pushb is zero-extended", "PUSHB 200\n", {200}},
      {"fbase of the root frame", P(12) + "FBASE\n", {12}},
      {"sws", P(1) + P(2) + "SWS\n", {2, 1}},
      {"pop", P(1) + P(2) + "POP\n", {1}},
      {"s2a a2s", P(7) + "S2A\nPOP\nA2S\nA2S\n", {7, 7}},
      {"popa", P(1) + "S2A\n" + P(2) + "S2A\nPOPA\nA2S\n", {1, 2, 1}},
      {"rva", P(1) + "S2A\n" + P(2) + "S2A\n" + P(3) + "S2A\nRVA\nA2S\nPOPA\nA2S\nPOPA\nA2S\n", {1, 2, 3, 1, 2, 3}},
      {"rva of an empty stack", "RVA\n" + P(4), {4}},
      {"swa", P(1) + "S2A\n" + P(2) + "S2A\nSWA\nA2S\nPOPA\nA2S\n", {1, 2, 1, 2}},
      {"add", P(3) + P(4) + "ADD_INT\n", {7}},
      {"add wraps", P(1) + P(2147483647) + "ADD_INT\n", {INT32_MIN}},
      {"sub is last pushed minus first", P(7) + P(10) + "SUB_INT\n", {3}},
      {"mult wraps", P(65536) + P(65536) + "MULT_INT\n", {0}},
      {"div truncates", P(2) + P(-7) + "DIV_INT\n", {-3}},
      {"mod has the sign of a", P(2) + P(-7) + "MOD_INT\n", {-1}},
      {"mod by negative", P(-2) + P(7) + "MOD_INT\n", {1}},
      {"min int div -1", P(-1) + P(INT32_MIN) + "DIV_INT\n", {INT32_MIN}},
      {"min int mod -1", P(-1) + P(INT32_MIN) + "MOD_INT\n", {0}},
      {"add float", F(0.25f) + F(1.5f) + "ADD_FLOAT\n", {bits(1.75f)}},
      {"sub float", F(0.25f) + F(1.5f) + "SUB_FLOAT\n", {bits(1.25f)}},
      {"mult float", F(3.0f) + F(1.5f) + "MULT_FLOAT\n", {bits(4.5f)}},
      {"div float", F(4.0f) + F(1.0f) + "DIV_FLOAT\n", {bits(0.25f)}},
      {"div float by zero", F(0.0f) + F(1.0f) + "DIV_FLOAT\n", {bits(INFINITY)}},
      {"pow int", P(10) + P(2) + "POW_INT\n", {1024}},
      {"pow int negative exponent", P(-3) + P(2) + "POW_INT\n", {8}},
      {"pow float", F(0.5f) + F(2.0f) + "POW_FLOAT\n", {bits(float(std::sqrt(2.0)))}},
      {"not", P(0) + "NOT\n" + P(5) + "NOT\n", {1, 0}},
      {"or", P(0) + P(0) + "OR\n" + P(0) + P(-3) + "OR\n", {0, 1}},
      {"and", P(2) + P(0) + "AND\n" + P(2) + P(-3) + "AND\n", {0, 1}},
      {"bit ops", P(12) + P(10) + "BIT_OR\n" + P(12) + P(10) + "BIT_AND\n" + P(12) + P(10) + "BIT_XOR\n", {14, 8, 6}},
      {"eq int", P(4) + P(4) + "EQ_INT\n" + P(4) + P(5) + "EQ_INT\n", {1, 0}},
      {"gt int is signed", P(-1) + P(1) + "GT_INT\n" + P(1) + P(-1) + "GT_INT\n", {1, 0}},
      {"geq lt leq int", P(3) + P(3) + "GEQ_INT\n" + P(3) + P(2) + "LT_INT\n" + P(2) + P(3) + "LEQ_INT\n", {1, 1, 0}},
      {"float compares", F(1.0f) + F(2.0f) + "GT_FLOAT\n" + F(2.0f) + F(2.0f) + "GEQ_FLOAT\n" + F(2.0f) + F(1.0f) +
                             "LT_FLOAT\n" + F(1.0f) + F(1.0f) + "LEQ_FLOAT\n" + F(1.0f) + F(1.0f) + "EQ_FLOAT\n",
       {1, 1, 1, 1, 1}},
      {"nan compares false", F(nan) + F(nan) + "EQ_FLOAT\n" + F(1.0f) + F(nan) + "LT_FLOAT\n" + F(nan) + F(1.0f) +
                                 "GEQ_FLOAT\n",
       {0, 0, 0}},
      {"float2int truncates", F(-2.75f) + "FLOAT2INT\n" + F(2.75f) + "FLOAT2INT\n", {-2, 2}},
      {"float2int out of range", F(nan) + "FLOAT2INT\n" + F(3e9f) + "FLOAT2INT\n" + F(-3e9f) + "FLOAT2INT\n",
       {INT32_MIN, INT32_MIN, INT32_MIN}},
      {"int2float", P(-7) + "INT2FLOAT\n" + P(16777217) + "INT2FLOAT\n", {bits(-7.0f), bits(16777216.0f)}},
      {"last bit", P(12) + "LAST_BIT\n" + P(1) + "LAST_BIT\n" + P(0) + "LAST_BIT\n" + P(INT32_MIN) + "LAST_BIT\n",
       {2, 0, 0, 31}},
      {"log rounds up", P(1) + "LOG\n" + P(5) + "LOG\n" + P(0) + "LOG\n" + P(1024) + "LOG\n", {0, 3, -1, 10}},
      {"log of a negative int works on its bits", P(-1) + "LOG\n", {32}},
      {"sqrt rounds up", P(16) + "SQRT\n" + P(17) + "SQRT\n" + P(0) + "SQRT\n", {4, 5, 0}},
      {"sqrt of a negative int works on its bits", P(-1) + "SQRT\n", {65536}},
      {"logf", F(8.0f) + "LOGF\n", {bits(std::log(8.0f) / bits_to_float(0x3F317218))}},
      {"sqrtf", F(2.25f) + "SQRTF\n", {bits(1.5f)}},
      {"ldd loads a cell as ldc does", P(-9) + P(8) + "STC\n" + P(8) + "LDD\n", {-9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ENDVM is added here so that the run ends with EXEC_END; it is not part of c.code and so not
    // part of the cost counted below.
    vm_ptr vm = load_program(c.code + "ENDVM\n");
    outcome o = run(vm.get());
    EXPECT_EQ(o.result, EXEC_END);
    EXPECT_EQ(o.errors, std::vector<std::string>{});
    EXPECT_EQ(vm->state, VM_FINISHED);
    EXPECT_EQ(stack_of(vm.get()), c.stack);
    // One thread running every instruction once makes work and time equal, one unit each; ENDVM
    // adds nothing to either, as the next test checks.
    int n = count_instructions(c.code);
    EXPECT_EQ(vm->W, n);
    EXPECT_EQ(vm->T, n);
  }
}

// Steps one instruction at a time to see the machine's state between the instructions and after
// the end.
TEST(ExecOps, EndvmLeavesPcOnItselfAndCostsNothing) {
  vm_ptr vm = load_program("PUSHC 1\nENDVM\n");
  EXPECT_EQ(instruction(vm.get(), 0), EXEC_CONTINUE);
  EXPECT_EQ(vm->state, VM_RUNNING);
  EXPECT_EQ(instruction(vm.get(), 0), EXEC_END);
  // PUSHC takes 5 bytes (opcode and a 4-byte operand), so ENDVM sits at 5, and pc, instr_pc and
  // main_pc all stay there instead of moving past it.
  EXPECT_EQ(vm->pc, 5);
  EXPECT_EQ(vm->instr_pc, 5);
  EXPECT_EQ(vm->main_pc, 5);
  EXPECT_EQ(vm->state, VM_FINISHED);
  // Only the PUSHC counts as work.
  EXPECT_EQ(vm->W, 1);
  // Because pc did not move, running the finished machine again meets ENDVM again and reports the
  // end once more.
  EXPECT_EQ(instruction(vm.get(), 0), EXEC_END);
}

// Memory of the root thread: cells and bytes, growth on first access.
TEST(ExecOps, LoadsAndStoresInThreadMemory) {
  // The value is pushed before the address; STB of 0x2A3 at 13 keeps only its low byte 0xA3, and
  // LDB at 8 reads the low byte 0x41 of the cell 0x141.
  vm_ptr vm = load_program(P(0x141) + P(8) + "STC\n" + P(0x2A3) + P(13) + "STB\n" + P(8) + "LDC\n" + P(8) + "LDB\n" +
                               P(13) + "LDB\n" + P(12) + "LDC\n" + "ENDVM\n",
                           with_data(12));
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END);
  thread_t* root = vm->threads[0];
  EXPECT_EQ(root->mem.size, 16u);  // grown by the byte store at 13 and the load at 12
  EXPECT_EQ(mem_cell(root, 8), 0x141);
  EXPECT_EQ(root->mem.data[13], 0xA3);
  std::vector<int32_t> s = stack_of(vm.get());
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], 0x141);
  EXPECT_EQ(s[1], 0x41);
  EXPECT_EQ(s[2], 0xA3);  // zero-extended
  // The cell read at 12 holds byte 13 as its second byte, so 0xA3 lands in bits 8 to 15; its other
  // bytes are not checked.
  EXPECT_EQ(s[3] & 0xFF00, 0xA300);
}

TEST(ExecOps, HeapAllocLoadsAndStores) {
  // Each ALLOC pushes the heap's size before it grows, so the 10-byte and the 6-byte block give 0
  // and 10; STBH of 0x7F7 keeps only the byte 0xF7.
  vm_ptr vm = load_program(P(10) + "ALLOC\n" + P(6) + "ALLOC\n" + P(0x141) + P(0) + "STCH\n" + P(0x7F7) + P(0) +
                           "STBH\n" + P(0) + "LDCH\n" + P(0) + "LDBH\n" + P(1) + "LDBH\nENDVM\n");
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END) << (o.errors.empty() ? "" : o.errors[0]);
  // The two allocations add up to 10 + 6 bytes.
  EXPECT_EQ(vm->heap.size, 16u);
  // The byte store changed only the first byte: 0x141 became 0x1F7.
  EXPECT_EQ(stack_of(vm.get()), (std::vector<int32_t>{0, 10, 0x1F7, 0xF7, 0x01}));
}

// IDX on a 3 x 4 array whose descriptor is at address 0: heap offset, 2 dimensions, sizes.
const std::string descriptor_3x4 = P(100) + P(0) + "STC\n" + P(2) + P(4) + "STC\n" + P(3) + P(8) + "STC\n" + P(4) +
                                   P(12) + "STC\n";

TEST(ExecOps, IndexAndSizeOfArrays) {
  // IDX 2 pops the descriptor's address, then the index of the first dimension (2, of 3), then
  // that of the second (3, of 4), giving the flat index 2 * 4 + 3 = 11; SIZE pops a descriptor
  // address, then a dimension number.
  vm_ptr vm = load_program(descriptor_3x4 + P(3) + P(2) + P(0) + "IDX 2\n" + P(1) + P(0) + "SIZE\n" + P(0) + P(0) +
                           "SIZE\nENDVM\n");
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END);
  EXPECT_EQ(stack_of(vm.get()), (std::vector<int32_t>{11, 4, 3}));
  // Four stores of three instructions each build the descriptor, then 4 instructions for IDX and 3
  // for each SIZE.
  EXPECT_EQ(vm->W, 12 + 4 + 3 + 3);
}

struct error_case {
  std::string name;
  std::string code;
  int result;
  std::string message;
};

// Run-time errors of per-thread instructions: exact message, result and state. The
// instruction after the label "at:" fails; its address is the one the messages name.
TEST(ExecOps, RunTimeErrors) {
  // The messages differ in form: the unknown-instruction ones give the opcode in hex and the
  // address, and end in a newline, while SIZE's names no address; two 5-byte PUSHC put DIV_INT at
  // 10.
  const std::vector<error_case> cases = {
      {"range check in dimension 1", descriptor_3x4 + P(4) + P(2) + P(0) + "at:\nIDX 2\n", EXEC_RANGE_ERROR,
       "range check error 0 (@)."},
      {"negative index", descriptor_3x4 + P(0) + P(-1) + P(0) + "at:\nIDX 2\n", EXEC_RANGE_ERROR,
       "range check error 0 (@)."},
      {"mismatch in dimensions", descriptor_3x4 + P(0) + P(0) + "at:\nIDX 1\n", EXEC_BAD_CODE,
       "mismatch in dimensions 1 2 (@)"},
      {"size of dimension -1", descriptor_3x4 + P(-1) + P(0) + "SIZE\n", EXEC_RANGE_ERROR, "bad array dimension"},
      {"size of dimension 2", descriptor_3x4 + P(2) + P(0) + "SIZE\n", EXEC_RANGE_ERROR, "bad array dimension"},
      {"noop", P(1) + "NOOP\n", EXEC_BAD_CODE, "unknown instruction NOOP (opcode 0) at 5\n"},
      {"byte beyond the table", ".byte 75\n", EXEC_BAD_CODE, "unknown instruction ??? (opcode 4b) at 0\n"},
      {"byte 70, the first that is no instruction", P(0) + ".byte 70\n", EXEC_BAD_CODE,
       "unknown instruction ??? (opcode 46) at 5\n"},
      {"byte 200", P(0) + ".byte 200\n", EXEC_BAD_CODE, "unknown instruction ??? (opcode c8) at 5\n"},
      {"div by zero", P(0) + P(1) + "DIV_INT\n", EXEC_RANGE_ERROR, "division by zero (10)."},
      {"mod by zero", P(0) + P(1) + "MOD_INT\n", EXEC_RANGE_ERROR, "division by zero (10)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    // '@' in an expected message is replaced by the address of the label "at", the failing
    // instruction.
    if (auto at = message.find('@'); at != std::string::npos)
      message.replace(at, 1, std::to_string(label_address(c.code, "at")));
    vm_ptr vm = load_program(c.code + "ENDVM\n");
    outcome o = run(vm.get());
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.errors, std::vector<std::string>{message});
    EXPECT_EQ(vm->state, VM_ERROR);
  }
}

TEST(ExecOps, FailedIndexLeavesPoppedIndicesPoppedAndPcAfterOpcode) {
  std::string code = descriptor_3x4 + P(77) + P(4) + P(2) + P(0) + "at:\nIDX 2\nENDVM\n";
  vm_ptr vm = load_program(code);
  outcome o = run(vm.get());
  EXPECT_EQ(o.result, EXEC_RANGE_ERROR);
  // The descriptor's address and both indices are gone although IDX failed; only the cell pushed
  // before them, 77, is left.
  EXPECT_EQ(stack_of(vm.get()), std::vector<int32_t>{77});
  int idx_at = label_address(code, "at");
  // After the failure pc stands one byte past IDX's opcode, while instr_pc still names the
  // instruction that failed.
  EXPECT_EQ(vm->pc, idx_at + 1);
  EXPECT_EQ(vm->instr_pc, idx_at);
}

// SORT on the root thread: descriptor at 0 (heap offset 0, 1 dimension, n elements).
std::string sort_program(const std::vector<int32_t>& words, int n, int elem_size, int key_offset, int key_type) {
  // ALLOC's pushed offset is 0 on a new machine and is dropped, because sort_program stores each
  // word at its own offset 4 * i.
  std::string s = P(int32_t(words.size() * 4)) + "ALLOC\nPOP\n";
  for (size_t i = 0; i < words.size(); i++) s += P(words[i]) + P(int32_t(i * 4)) + "STCH\n";
  // Descriptor at 0: heap offset 0, 1 dimension, n elements; n may be smaller than the number of
  // words written.
  s += P(0) + P(0) + "STC\n" + P(1) + P(4) + "STC\n" + P(n) + P(8) + "STC\n";
  // SORT pops the descriptor's address first, then the element size, the key offset and the key
  // type; the program costs 3 + 3 * words + 9 + 5 instructions, ENDVM free.
  s += P(key_type) + P(key_offset) + P(elem_size) + P(0) + "SORT\nENDVM\n";
  return s;
}

// Reads the heap's first n cells in order, whatever the heap's size.
std::vector<int32_t> heap_words(const virtual_machine_t* vm, size_t n) {
  std::vector<int32_t> v;
  for (size_t i = 0; i < n; i++) v.push_back(read_i32(vm->heap.data + 4 * i));
  return v;
}

TEST(ExecOps, SortOrdersKeysOfEachType) {
  struct sort_case {
    std::string name;
    std::vector<int32_t> words;
    int n, elem_size, key_offset, key_type;
    std::vector<int32_t> sorted;
  };
  // Key types: 0 int, 1 float, 2 char; any other makes every pair compare equal, so the order
  // stays as it was.
  const std::vector<sort_case> cases = {
      {"ints", {2147483647, -2, 5, 0}, 4, 4, 0, 0, {-2, 0, 5, 2147483647}},
      {"floats", {bits(2.5f), bits(-1.0f), bits(0.5f)}, 3, 4, 0, 1, {bits(-1.0f), bits(0.5f), bits(2.5f)}},
      // Chars compare as signed bytes: 0x80 (-128) before 0x7f.
      {"chars", {0x7f, 0x80, 0x01}, 3, 4, 0, 2, {0x80, 0x01, 0x7f}},
      // Records of two cells sorted by the second; the first travels with its key.
      {"records by key offset", {10, 3, 20, 1, 30, 2}, 3, 8, 4, 0, {20, 1, 30, 2, 10, 3}},
      {"unknown key type keeps all equal", {3, 1, 2}, 3, 4, 0, 9, {3, 1, 2}},
      {"only the first n elements", {9, 8, 7, 6}, 2, 4, 0, 0, {8, 9, 7, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm_ptr vm = load_program(sort_program(c.words, c.n, c.elem_size, c.key_offset, c.key_type));
    outcome o = run(vm.get());
    ASSERT_EQ(o.result, EXEC_END) << (o.errors.empty() ? "" : o.errors[0]);
    EXPECT_EQ(heap_words(vm.get(), c.words.size()), c.sorted);
    // SORT leaves none of its four operands on the stack.
    EXPECT_EQ(vm->threads[0]->stack.size, 0u);
  }
}

TEST(ExecOps, SortCompareFollowsKeyType) {
  int32_t a[2] = {1, 2};
  // The second argument selects the key type, with the same numbers as SORT's key types above.
  set_sort_param(0, 0);
  EXPECT_LT(sort_compare(&a[0], &a[1]), 0);
  EXPECT_GT(sort_compare(&a[1], &a[0]), 0);
  EXPECT_EQ(sort_compare(&a[0], &a[0]), 0);
  // Floats compare exactly, also far below any fixed threshold.
  struct { float a, b; int expected; } floats[] = {
      {1.0f, 1.0f, 0}, {2.0f, 1.0f, 1}, {1.0f, 2.0f, -1}, {3e-20f, 5e-20f, -1}, {5e-20f, 3e-20f, 1}, {-0.0f, 0.0f, 0}};
  set_sort_param(0, 1);
  for (const auto& c : floats) {
    float f[2] = {c.a, c.b};
    EXPECT_EQ(sort_compare(&f[0], &f[1]), c.expected) << c.a << " " << c.b;
  }
  unsigned char c[2] = {0x80, 0x01};
  set_sort_param(0, 2);
  // The result is the difference of the keys as signed bytes: -128 - 1 = -129.
  EXPECT_EQ(sort_compare(&c[0], &c[1]), -129);
  set_sort_param(0, 7);
  // An unknown key type compares even different values as equal.
  EXPECT_EQ(sort_compare(&a[0], &a[1]), 0);
}

TEST(ExecOps, SortCostOnOneThread) {
  // 8 elements: the sort adds 8 * 3 work and 3 time beyond its own step.
  std::vector<int32_t> words = {8, 7, 6, 5, 4, 3, 2, 1};
  vm_ptr vm = load_program(sort_program(words, 8, 4, 0, 0));
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END);
  // 3 instructions allocate, 3 * 8 fill the heap, 9 build the descriptor and 5 push SORT's
  // operands and run it.
  int steps = 3 + 3 * 8 + 9 + 5;
  // The sort adds n * log2 n = 8 * 3 = 24 units of work, and its time adds log2 8 = 3.
  EXPECT_EQ(vm->W, steps + 24);
  EXPECT_EQ(vm->T, steps + 3);
  EXPECT_EQ(heap_words(vm.get(), 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ExecOps, SortOfAnEmptyArrayLowersTimeByOne) {
  vm_ptr vm = load_program(sort_program({}, 0, 4, 0, 0));
  outcome o = run(vm.get());
  ASSERT_EQ(o.result, EXEC_END);
  // With no words only the allocation, the descriptor and the sort remain, and 0 elements add no
  // work.
  int steps = 3 + 9 + 5;
  EXPECT_EQ(vm->W, steps);
  EXPECT_EQ(vm->T, steps - 1);  // log2 of 0 counts as -1
}

}  // namespace
}  // namespace kx::test
