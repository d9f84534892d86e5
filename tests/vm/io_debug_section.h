// Hand-made debug sections for tests of the listings and of the runner: source files,
// functions with their items, the four built-in types followed by record types, and the
// variables of the root scope.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/assembler.h"

namespace kx::test {

struct debug_record {
  std::string name;
  std::vector<std::pair<std::string, uint32_t>> members;  // member name, type index
};

struct debug_global {
  std::string name;
  uint32_t type;  // 0 int, 1 float, 2 void, 3 char, 4... the records in order
  uint32_t dims;
  uint32_t addr;
};

struct debug_function {
  std::string name;
  uint32_t first_line, first_column;
};

// The section's bytes after its 0xCC tag. Item 0 covers the whole code (file 0, line 1,
// column 1), and function i gets item i + 1 with its own line and column.
inline bytes_t debug_section(const std::vector<std::string>& files, const std::vector<debug_record>& records,
                             const std::vector<debug_global>& globals,
                             const std::vector<debug_function>& functions = {}) {
  bytes_t b;
  put_u32(b, uint32_t(files.size()));
  for (const auto& f : files) put_str(b, f);
  put_u32(b, uint32_t(functions.size()));
  for (size_t i = 0; i < functions.size(); i++) {
    put_u32(b, uint32_t(i + 1));
    put_str(b, functions[i].name);
  }
  put_u32(b, uint32_t(1 + functions.size()));  // items
  for (uint32_t v : {0u, 1u, 1u, 1u, 1u}) put_u32(b, v);
  for (const auto& f : functions)
    for (uint32_t v : {0u, f.first_line, f.first_column, f.first_line, f.first_column + 1}) put_u32(b, v);
  put_u32(b, 1);  // item map: address 0 -> item 0
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, uint32_t(4 + records.size()));
  for (const char* name : {"int", "float", "void", "char"}) {
    put_str(b, name);
    put_u32(b, 0);
  }
  for (const auto& r : records) {
    put_str(b, r.name);
    put_u32(b, uint32_t(r.members.size()));
    for (const auto& m : r.members) {
      put_str(b, m.first);
      put_u32(b, m.second);
    }
  }
  put_u32(b, 1);  // scope map: address 0 -> scope 0
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 1);  // one scope, the root
  put_u32(b, uint32_t(-2));
  put_u32(b, uint32_t(globals.size()));
  for (const auto& g : globals) {
    put_str(b, g.name);
    put_u32(b, g.type);
    put_u32(b, g.dims);
    put_u32(b, 0);
    put_u32(b, g.addr);
  }
  return b;
}

}  // namespace kx::test
