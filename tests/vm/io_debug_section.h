// Hand-made debug sections for tests of the listings and of the runner: source files,
// functions with their items, the four built-in types followed by record types, and the
// variables of the root scope.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/assembler.h"
#include "tests/support/debug_builder.h"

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
  debug_builder d;
  d.files = files;
  d.items.push_back({0, 1, 1, 1, 1});
  for (size_t i = 0; i < functions.size(); i++) {
    const debug_function& f = functions[i];
    d.functions.emplace_back(uint32_t(i + 1), f.name);
    d.items.push_back({0, f.first_line, f.first_column, f.first_line, f.first_column + 1});
  }
  d.item_map.emplace_back(0, 0);
  for (const auto& r : records) d.types.push_back({r.name, r.members});
  d.scope_map.emplace_back(0, 0);
  debug_builder::scope_spec root{uint32_t(-2), {}};  // one scope, the root
  for (const auto& g : globals) root.vars.push_back({g.name, g.type, g.dims, 0, g.addr});
  d.scopes.push_back(root);
  return d.bytes();
}

}  // namespace kx::test
