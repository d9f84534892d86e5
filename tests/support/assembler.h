// Test-side assembler: turns opcode names and operands into code bytes, and whole binary
// files (header, variable tables, function table, debug section, code) into bytes, so that
// the loader and the machine can be tested without the compiler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kx::test {

using bytes_t = std::vector<unsigned char>;

// Assembles one instruction per line (';' starts a comment; blank lines are skipped):
//   PUSHC 5          opcode with its operand (decimal or negative)
//   loop:            a label at the current address
//   JMP @loop        a relative operand (JMP, JOIN_JMP) resolved to the label
//   .byte 77         one raw byte (for damaged code)
// An unknown name or label makes the assembly fail: the returned string says why and
// *ok the bytes are then empty.
bytes_t assemble(const std::string& text, std::string* error = nullptr);

// Address of each label after assemble() of the same text, for tests that jump or call.
int label_address(const std::string& text, const std::string& label);

struct io_var_spec {
  int32_t address;
  int32_t dims;
  std::vector<unsigned char> layout;  // 0 int, 1 float, 2 char
};

struct function_spec {
  int32_t code_address;
  int32_t stack_delta;
};

struct binary_file {
  bool header = true;
  int32_t data_size = 0;
  unsigned char mode = 118;
  std::vector<io_var_spec> inputs;
  std::vector<io_var_spec> outputs;
  std::vector<function_spec> functions;
  bool has_debug = false;
  bytes_t debug;  // the section's bytes after the 0xCC tag
  bytes_t code;

  bytes_t bytes() const;
};

// Appends little-endian words and NUL-terminated strings, for hand-made debug sections.
void put_u32(bytes_t& out, uint32_t v);
void put_str(bytes_t& out, const std::string& s);

}  // namespace kx::test
