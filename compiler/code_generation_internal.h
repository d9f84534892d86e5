// What the parts of the back end share among themselves.
#pragma once
#include <cstdlib>

#include "compiler/code_generation.h"

namespace kx {

// Frees a malloc'ed int list when leaving a scope.
struct int_list {
  int* items = nullptr;
  int count = 0;
  int_list() = default;
  int_list(const int_list&) = delete;
  int_list& operator=(const int_list&) = delete;
  ~int_list() { std::free(items); }
};

// Errors reported so far in this compilation (to see whether a node failed).
int codegen_error_count();

// Storage layout: whether a variable's address is relative to the frame of its function.
bool frame_relative(const variable_t* v);

// Expression code.
// The static type of an expression when it is not a list, else none.
static_type_t* expr_static_type(const ast_node_t* node);
bool expr_is(const ast_node_t* node, const static_type_t* t);
bool expr_is_int(const ast_node_t* node);
bool expr_is_float(const ast_node_t* node);
// Bytes of one element of a layout code.
int element_bytes(int code);
void push_variable_address(code_block_t* b, const variable_t* v);
// The auxiliary stack is empty where a statement or a function begins.
void aux_stack_reset();
// add_instr for code that may keep cells on the auxiliary stack: follows its depth.
void emit_instr(code_block_t* b, int op, ...);
// Compiles a one-cell value while cells of the enclosing code wait on the auxiliary stack.
void emit_scalar_beside_waiting_cells(code_block_t* b, ast_node_t* node);

}  // namespace kx
