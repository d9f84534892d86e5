// The instruction table and the disassembler.
#include <gtest/gtest.h>

#include "common/opcodes.h"
#include "common/writer.h"
#include "tests/support/assembler.h"

namespace kx {
namespace {

// Each case checks one opcode three ways: its entry in instr_names, the byte width of its operand
// (0, 1 or 4), and that opcode_by_name maps the name back to the same value.
TEST(Opcodes, NamesAndValues) {
  struct Case {
    int op;
    const char* name;
    int width;
  } cases[] = {{NOOP, "NOOP", 0},   {PUSHC, "PUSHC", 4},     {PUSHB, "PUSHB", 1}, {IDX, "IDX", 1},
               {LEQ_FLOAT, "LEQ_FLOAT", 0}, {JMP, "JMP", 4}, {CALL, "CALL", 4},   {JOIN_JMP, "JOIN_JMP", 4},
               {ENDVM, "ENDVM", 0}, {BREAK, "BREAK", 4}};
  for (const Case& c : cases) {
    EXPECT_STREQ(instr_names[c.op], c.name);
    EXPECT_EQ(instr_width(c.op), c.width) << c.name;
    EXPECT_EQ(opcode_by_name(c.name), c.op);
  }
  EXPECT_EQ(N_OPCODES, 70);
  EXPECT_EQ(LDD, 69);
  EXPECT_STREQ(instr_names[LDD], "LDD");
  EXPECT_EQ(instr_width(LDD), 0);
  EXPECT_EQ(BREAK, 68);
  EXPECT_STREQ(instr_names[70], "???");
  EXPECT_STREQ(instr_name(70), "???");
  EXPECT_STREQ(instr_name(255), "???");
  EXPECT_EQ(opcode_by_name("???"), -1);
}

TEST(Opcodes, DisassemblerReturnsTheNextOffset) {
  std::string err;
  test::bytes_t code = test::assemble("PUSHC -7\nPUSHB 200\nIDX 2\nloop:\nJMP @loop\n.byte 70\n.byte 49\n.byte 1", &err);
  ASSERT_EQ(err, "");
  writer_t* w = writer_t_new(WRITER_BUFFER);
  int off = 0;
  std::vector<int> offsets;
  while (off < int(code.size())) {
    off = disassemble_instr(w, code.data(), int(code.size()), off);
    offsets.push_back(off);
    out_text(w, "|");
  }
  // Byte 70 at offset 14 is past the table and takes one byte. The opcode at 15 needs four operand
  // bytes but only one remains, so it prints <cut> and returns the code size, 17, which ends the
  // loop.
  EXPECT_STREQ(w->buffer, "PUSHC -7|PUSHB 200|IDX 2|JMP -1|???|CALL <cut>|");
  EXPECT_EQ(offsets, (std::vector<int>{5, 7, 9, 14, 15, 17}));
  writer_t_delete(w);
}

TEST(Assembler, ReportsUnknownNamesAndLabels) {
  std::string err;
  EXPECT_TRUE(test::assemble("FROB 1", &err).empty());
  EXPECT_EQ(err, "unknown instruction FROB");
  EXPECT_TRUE(test::assemble("JMP @nowhere", &err).empty());
  EXPECT_EQ(err, "unknown label @nowhere");
}

}  // namespace
}  // namespace kx
