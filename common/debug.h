// The debug section: decoded records, the reader, and code-address maps.
#pragma once
#include <cstdint>

namespace kx {

struct code_map_t {
  uint32_t* addresses;  // strictly ascending code addresses
  uint32_t count;
  uint32_t* values;
};

struct debug_item_t {
  uint32_t file;  // file index, -1 when unknown
  uint32_t first_line, first_column, last_line, last_column;
};

struct type_info_t {
  char* name;
  uint32_t n_members;  // 0 for a built-in type
  uint32_t* member_types;
  char** member_names;
};

struct debug_variable_t {
  char* name;
  uint32_t type;
  uint32_t dims;
  uint32_t visible_from;  // code address from which the variable is visible
  uint32_t addr;          // absolute in the root scope, frame-relative elsewhere
};

struct debug_scope_t {
  uint32_t parent;  // scope index, -2 (as u32) for none
  uint32_t n_vars;
  debug_variable_t* vars;
};

struct debug_info_t {
  char** files;
  uint32_t n_files;
  char** function_names;
  uint32_t* function_items;
  uint32_t n_functions;
  debug_item_t* items;
  uint32_t n_items;
  code_map_t* item_map;
  type_info_t* types;
  uint32_t n_types;
  code_map_t* scope_map;
  debug_scope_t* scopes;
  uint32_t n_scopes;
};

constexpr uint32_t DEBUG_NO_ITEM = uint32_t(-2);
constexpr uint32_t DEBUG_NO_SCOPE = uint32_t(-2);
constexpr uint32_t DEBUG_NO_FILE = uint32_t(-1);

// Decodes the section starting at *pos (just after its tag); advances *pos past it.
// Returns none after reporting a "corrupted debug section" error.
debug_info_t* debug_info_t_new(const unsigned char* bytes, uint32_t* pos, uint32_t length);
void debug_info_t_delete(debug_info_t* info);
int populate_type_info(type_info_t* type, const unsigned char* bytes, uint32_t* pos, uint32_t length);
void clear_type_info(type_info_t* type);
code_map_t* code_map_t_new(const unsigned char* bytes, uint32_t* pos, uint32_t length);
void code_map_t_delete(code_map_t* map);
int code_map_find(const code_map_t* map, uint32_t address);

// A source position: the first line and column of the debug item of a code address.
struct source_position_t {
  const char* file;  // "?" when the item names no known file
  uint32_t line, column;
};

// The position of the instruction at code address pc: 1 when the section has an item for it
// (*out is filled), 0 otherwise. The trace, the listings, the debugger's stops and the
// machine's error messages all go through this one lookup.
int debug_position(const debug_info_t* d, uint32_t pc, source_position_t* out);
// The position where function f is declared: 1, or 0 when the section does not tell.
int debug_function_position(const debug_info_t* d, uint32_t f, source_position_t* out);
// The name of function f, "main" for f = -1 (code outside every function), "?" when unknown.
const char* debug_function_name(const debug_info_t* d, int32_t f);
// The name of type number t of the section, "?" when there is no such type.
const char* debug_type_name(const debug_info_t* d, uint32_t t);

}  // namespace kx
