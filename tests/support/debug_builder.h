// Hand-made debug sections for tests that run programs assembled by hand: a section built
// field by field, in the order the binary file lays it out.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/assembler.h"

namespace kx::test {

struct debug_builder {
  struct type_spec {
    std::string name;
    std::vector<std::pair<std::string, uint32_t>> members;  // member name, type index
  };
  struct var_spec {
    std::string name;
    uint32_t type, dims, visible_from, addr;
  };
  struct scope_spec {
    uint32_t parent;
    std::vector<var_spec> vars;
  };
  std::vector<std::string> files;
  std::vector<std::pair<uint32_t, std::string>> functions;  // item of the declaration, name
  std::vector<std::array<uint32_t, 5>> items;               // file, first line/column, last line/column
  std::vector<std::pair<uint32_t, uint32_t>> item_map, scope_map;  // code address -> item / scope
  std::vector<type_spec> types = {{"int", {}}, {"float", {}}, {"void", {}}, {"char", {}}};
  std::vector<scope_spec> scopes;

  // The section's bytes after its 0xCC tag.
  bytes_t bytes() const {
    bytes_t out;
    put_u32(out, uint32_t(files.size()));
    for (const auto& f : files) put_str(out, f);
    put_u32(out, uint32_t(functions.size()));
    for (const auto& [item, name] : functions) {
      put_u32(out, item);
      put_str(out, name);
    }
    put_u32(out, uint32_t(items.size()));
    for (const auto& item : items)
      for (uint32_t v : item) put_u32(out, v);
    put_u32(out, uint32_t(item_map.size()));
    for (const auto& [address, item] : item_map) {
      put_u32(out, address);
      put_u32(out, item);
    }
    put_u32(out, uint32_t(types.size()));
    for (const auto& t : types) {
      put_str(out, t.name);
      put_u32(out, uint32_t(t.members.size()));
      for (const auto& [name, type] : t.members) {
        put_str(out, name);
        put_u32(out, type);
      }
    }
    put_u32(out, uint32_t(scope_map.size()));
    for (const auto& [address, scope] : scope_map) {
      put_u32(out, address);
      put_u32(out, scope);
    }
    put_u32(out, uint32_t(scopes.size()));
    for (const auto& s : scopes) {
      put_u32(out, s.parent);
      put_u32(out, uint32_t(s.vars.size()));
      for (const auto& v : s.vars) {
        put_str(out, v.name);
        put_u32(out, v.type);
        put_u32(out, v.dims);
        put_u32(out, v.visible_from);
        put_u32(out, v.addr);
      }
    }
    return out;
  }
};

}  // namespace kx::test
