// The code buffer's growth rule and the instruction assembler's encoding.
#include "tests/compiler/codegen_support.h"

namespace kx::test {
namespace {

// Capacity starts at 16 and doubles until the free room is strictly larger than the append: 15
// then 1 leaves no room and gives 32, 16 more exactly fills 32 and gives 64, and 100 onto 32
// passes 128 to reach 256; appending 0 changes nothing.
TEST(CodeBlock, GrowsByDoublingUntilTheFreeRoomExceedsTheAppend) {
  struct Step {
    int append;
    int size, capacity;
  } steps[] = {{15, 15, 16}, {1, 16, 32}, {0, 16, 32}, {16, 32, 64}, {100, 132, 256}};
  code_block_t* b = code_block_t_new();
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(b->capacity, 16);
  unsigned char bytes[100];
  for (int i = 0; i < 100; i++) bytes[i] = static_cast<unsigned char>(i);
  for (const Step& s : steps) {
    code_block_push(b, bytes, s.append);
    EXPECT_EQ(b->size, s.size);
    EXPECT_EQ(b->capacity, s.capacity);
  }
  // The last append copied bytes 0 to 99, so byte 131 is 99.
  EXPECT_EQ(b->bytes[131], 99);
  code_block_t* c = code_block_t_new();
  add_code_block(c, b);
  EXPECT_EQ(c->size, 132);
  EXPECT_EQ(std::vector<unsigned char>(c->bytes, c->bytes + c->size), std::vector<unsigned char>(b->bytes, b->bytes + b->size));
  code_block_t_delete(b);
  code_block_t_delete(c);
  code_block_t_delete(nullptr);
}

// Each opcode is followed by its operand if it has one, and a 0 ends the list. Four-byte operands
// are little-endian two's complement (-5 as FB FF FF FF), one-byte operands keep only that byte,
// and SWS and ENDVM take none.
TEST(CodeBlock, AddInstrEncodesEachOperandWidth) {
  code_block_t* b = code_block_t_new();
  add_instr(b, PUSHC, -5, PUSHB, 200, IDX, 3, SWS, JMP, 9, JOIN_JMP, -38, CALL, 2, BREAK, 7, ENDVM, 0);
  const std::vector<unsigned char> expected = {PUSHC, 0xFB, 0xFF, 0xFF, 0xFF, PUSHB, 200, IDX, 3, SWS,
                                               JMP, 9, 0, 0, 0, JOIN_JMP, 0xDA, 0xFF, 0xFF, 0xFF,
                                               CALL, 2, 0, 0, 0, BREAK, 7, 0, 0, 0, ENDVM};
  EXPECT_EQ(std::vector<unsigned char>(b->bytes, b->bytes + b->size), expected);
  add_instr(b, 0);  // an empty list appends nothing
  EXPECT_EQ(b->size, int(expected.size()));
  code_block_t_delete(b);
}

}  // namespace
}  // namespace kx::test
