// The debug-section reader and code-address maps.
#include <gtest/gtest.h>

#include <string>

#include "common/debug.h"
#include "common/errors.h"
#include "tests/support/assembler.h"

namespace kx {
namespace {

using test::bytes_t;
using test::put_str;
using test::put_u32;

// A section with two files, one function, two items, item and scope maps, the four
// built-in types and one record, and two scopes with variables. Offsets of some fields
// are remembered for the cut tests.
struct sample_section {
  // These hold byte offsets recorded while building, either at table boundaries or inside a field,
  // so a test can cut or patch the section at a known place.
  bytes_t bytes;
  uint32_t after_file_count, in_function_name, after_item_count, in_item_map, in_type_name, in_member_count,
      in_scope_map, in_variable_name, in_variable_fields;

  sample_section() {
    put_u32(bytes, 2);
    after_file_count = uint32_t(bytes.size());
    put_str(bytes, "main.kx");
    put_str(bytes, "lib.kx");
    put_u32(bytes, 1);
    // Function 0 starts at item 1, and its name is "twice"; the offset two bytes into the name
    // cuts inside the string.
    put_u32(bytes, 1);
    in_function_name = uint32_t(bytes.size()) + 2;
    put_str(bytes, "twice");
    put_u32(bytes, 2);
    after_item_count = uint32_t(bytes.size());
    // There are two items of five words each; the second has file 1 and ends at column 20.
    for (uint32_t v : {0u, 3u, 1u, 3u, 9u, 1u, 1u, 2u, 1u, 20u}) put_u32(bytes, v);
    put_u32(bytes, 3);
    in_item_map = uint32_t(bytes.size()) + 6;
    // Three code-map entries as address and value pairs; the first maps to DEBUG_NO_ITEM.
    for (uint32_t v : {0u, DEBUG_NO_ITEM, 5u, 0u, 12u, 1u}) put_u32(bytes, v);
    // Five types: the four built-ins with no members, then the record "point".
    put_u32(bytes, 5);
    for (const char* name : {"int", "float", "char", "void"}) {
      put_str(bytes, name);
      put_u32(bytes, 0);
    }
    in_type_name = uint32_t(bytes.size()) + 1;
    put_str(bytes, "point");
    in_member_count = uint32_t(bytes.size()) + 1;
    // The two members are x of type 0 and y of type 1.
    put_u32(bytes, 2);
    put_str(bytes, "x");
    put_u32(bytes, 0);
    put_str(bytes, "y");
    put_u32(bytes, 1);
    // Two scope-map entries follow as address and scope pairs.
    put_u32(bytes, 2);
    in_scope_map = uint32_t(bytes.size()) + 5;
    for (uint32_t v : {0u, 0u, 12u, 1u}) put_u32(bytes, v);
    // Scope 0 has no parent and one variable, A.
    put_u32(bytes, 2);
    put_u32(bytes, DEBUG_NO_SCOPE);
    put_u32(bytes, 1);
    in_variable_name = uint32_t(bytes.size()) + 1;
    put_str(bytes, "A");
    in_variable_fields = uint32_t(bytes.size()) + 6;
    // These are A's four fields; the test reads dims 1 and visible_from 5 from them.
    for (uint32_t v : {0u, 1u, 5u, 0u}) put_u32(bytes, v);
    // Scope 1 has parent 0 and one variable p of type 4, the record, at address 8.
    put_u32(bytes, 0);
    put_u32(bytes, 1);
    put_str(bytes, "p");
    for (uint32_t v : {4u, 0u, 0u, 8u}) put_u32(bytes, v);
  }
};

// The copy is cut to exactly length bytes, so a read past the cut reaches memory the sanitizer
// flags. pos is reset so the reader starts at 0.
debug_info_t* decode(const bytes_t& bytes, uint32_t length, uint32_t* pos) {
  bytes_t exact(bytes.begin(), bytes.begin() + length);  // so the sanitizer sees over-reads
  *pos = 0;
  return debug_info_t_new(exact.data(), pos, length);
}

TEST(DebugSection, DecodesEveryTable) {
  sample_section s;
  uint32_t pos;
  delete_errors();
  debug_info_t* d = decode(s.bytes, uint32_t(s.bytes.size()), &pos);
  ASSERT_NE(d, nullptr);
  // pos ending at the size means the reader consumed the whole section.
  EXPECT_EQ(pos, s.bytes.size());
  EXPECT_EQ(errnum(), 0);
  ASSERT_EQ(d->n_files, 2u);
  EXPECT_STREQ(d->files[1], "lib.kx");
  ASSERT_EQ(d->n_functions, 1u);
  EXPECT_STREQ(d->function_names[0], "twice");
  EXPECT_EQ(d->function_items[0], 1u);
  ASSERT_EQ(d->n_items, 2u);
  EXPECT_EQ(d->items[1].file, 1u);
  EXPECT_EQ(d->items[1].last_column, 20u);
  EXPECT_EQ(d->item_map->count, 3u);
  EXPECT_EQ(d->item_map->values[0], DEBUG_NO_ITEM);
  ASSERT_EQ(d->n_types, 5u);
  EXPECT_STREQ(d->types[4].name, "point");
  ASSERT_EQ(d->types[4].n_members, 2u);
  EXPECT_STREQ(d->types[4].member_names[1], "y");
  EXPECT_EQ(d->types[4].member_types[1], 1u);
  EXPECT_EQ(d->types[0].n_members, 0u);
  ASSERT_EQ(d->n_scopes, 2u);
  EXPECT_EQ(d->scopes[0].parent, DEBUG_NO_SCOPE);
  EXPECT_STREQ(d->scopes[0].vars[0].name, "A");
  EXPECT_EQ(d->scopes[0].vars[0].dims, 1u);
  EXPECT_EQ(d->scopes[0].vars[0].visible_from, 5u);
  EXPECT_EQ(d->scopes[1].vars[0].type, 4u);
  EXPECT_EQ(d->scopes[1].vars[0].addr, 8u);
  debug_info_t_delete(d);
}

// Each length cuts the section inside a different table. Each cut must fail with exactly one error
// whose text, trailing spaces included, names the table being read.
TEST(DebugSection, EveryCutReportsItsMessage) {
  sample_section s;
  const std::string info = "corrupted debug section (cannot read debug info)";
  struct Case {
    uint32_t length;
    std::string message;
  } cases[] = {
      {2, info},
      {s.after_file_count + 3, "corrupted debug section (cannot read files) "},
      {s.in_function_name, "corrupted debug section (cannot read function names)"},
      {s.after_item_count, info},
      {s.after_item_count + 30, info},
      {s.in_item_map, "corrupted debug section (cannot read code map)"},
      {s.in_type_name, "corrupted debug section (cannot read type info) "},
      {s.in_member_count, "corrupted debug section (cannot read type info)"},
      {s.in_scope_map, "corrupted debug section (cannot read code map)"},
      {s.in_variable_name, "corrupted debug section (cannot read variables)"},
      {s.in_variable_fields, info},
      {uint32_t(s.bytes.size()) - 1, info},
  };
  for (const Case& c : cases) {
    delete_errors();
    uint32_t pos;
    EXPECT_EQ(decode(s.bytes, c.length, &pos), nullptr) << c.length;
    ASSERT_EQ(errnum(), 1) << c.length;
    EXPECT_EQ(get_error_msg(0), c.message) << "cut at " << c.length;
  }
  delete_errors();
}

// Indices outside their tables and cycles are refused, so readers can follow them freely.
TEST(DebugSection, RefusesInconsistentIndices) {
  sample_section base;
  auto patched = [&](uint32_t offset, uint32_t value) {
    bytes_t b = base.bytes;
    // The four bytes are written low byte first, matching put_u32.
    for (int i = 0; i < 4; i++) b[offset + uint32_t(i)] = static_cast<unsigned char>(value >> (8 * i));
    return b;
  };
  // Stepping back 5, 4 and 4 bytes from in_scope_map passes the scope-map count and lands on y's
  // type word.
  uint32_t member_type_y = base.in_scope_map - 5 - 4 - 4;  // last member's type index
  // Stepping back from A's name passes the variable count and lands on scope 0's parent.
  uint32_t scope0_parent = base.in_variable_name - 1 - 8;
  // Stepping back from the end passes p's four fields, its name and the variable count, and lands
  // on scope 1's parent.
  uint32_t scope1_parent = uint32_t(base.bytes.size()) - 16 - 2 - 8;
  // 12 bytes past the first map entry is the second entry's scope value, 1; setting it to 2 points
  // past the two scopes.
  uint32_t scope_map_value = base.in_scope_map - 5 + 12;
  struct Case {
    const char* what;
    bytes_t bytes;
  } cases[] = {
      {"member type beyond the table", patched(member_type_y, 9)},
      {"record containing itself", patched(member_type_y, 4)},
      {"scope parent beyond the table", patched(scope0_parent, 7)},
      {"scope parents in a cycle", patched(scope0_parent, 1)},
      {"scope map value beyond the table", patched(scope_map_value, 2)},
      {"function item above the item count", patched(base.in_function_name - 2 - 4, 3)},
  };
  // The untouched parent of scope 1 must be 0 for the cycle case to be a cycle.
  ASSERT_EQ(base.bytes[scope1_parent], 0);
  for (const Case& c : cases) {
    delete_errors();
    uint32_t pos = 0;
    debug_info_t* d = debug_info_t_new(c.bytes.data(), &pos, uint32_t(c.bytes.size()));
    EXPECT_EQ(d, nullptr) << c.what;
    debug_info_t_delete(d);
    ASSERT_EQ(errnum(), 1) << c.what;
    EXPECT_STREQ(get_error_msg(0), "corrupted debug section (cannot read debug info)") << c.what;
  }
  delete_errors();
}

// code_map_find returns the index of the last entry whose address is not above the one asked, or
// -1 when none is; for example, in {0, 10, 20}, address 19 gives 1 and 25 gives 2.
TEST(CodeMap, FindsTheLastEntryNotAboveTheAddress) {
  auto map_of = [](std::initializer_list<uint32_t> addresses) {
    bytes_t b;
    put_u32(b, uint32_t(addresses.size()));
    uint32_t i = 0;
    for (uint32_t a : addresses) {
      put_u32(b, a);
      // Each value is its own index, so the index found can be compared directly.
      put_u32(b, i++);
    }
    uint32_t pos = 0;
    return std::make_pair(code_map_t_new(b.data(), &pos, uint32_t(b.size())), b);
  };
  struct Case {
    std::initializer_list<uint32_t> addresses;
    uint32_t address;
    int index;
  } cases[] = {{{0}, 0, 0},           {{0}, 1000, 0},        {{0, 10, 20}, 10, 1}, {{0, 10, 20}, 19, 1},
               {{0, 10, 20}, 25, 2},  {{0, 10, 20}, 9, 0},   {{5, 9}, 4, -1},      {{}, 0, -1},
               {{0, 2, 4, 6, 8, 10, 12}, 7, 3}, {{0, 2, 4, 6, 8, 10, 12}, 12, 6}, {{0, 2, 4, 6, 8, 10, 12}, 1, 0}};
  for (const Case& c : cases) {
    auto [map, bytes] = map_of(c.addresses);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(code_map_find(map, c.address), c.index) << "address " << c.address;
    code_map_t_delete(map);
  }
}

}  // namespace
}  // namespace kx
