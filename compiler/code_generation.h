// The compiler's back end. Its parts: the code buffer and assembler (code_block.h), the
// storage layout of variables (storage_layout.cpp), expression code (expression_code.cpp),
// declaration and statement code (statement_code.cpp), and the binary file written at the
// end of a successful compilation (binary_file.cpp).
#pragma once
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_block.h"

namespace kx {

// Compiles the whole unit and, when no error was reported, writes the binary file through
// the stream- or buffer-mode writer (no_debug nonzero leaves the debug section out).
// Returns 0 on success, 1 when any error was reported (nothing is written then).
int emit_code(ast_t* ast, writer_t* writer, int no_debug);

// Compiles one declaration, scope, expression statement or statement.
void emit_code_node(code_block_t* block, ast_node_t* node);
// Reports every return statement inside a pardo body of the function body item node.
void check_pardo_return(ast_node_t* node, int inside);

// Storage layout.
// The running address after node under the nested-scope rule.
int assign_node_variable_addresses(int r, ast_node_t* node);
// Assigns the addresses of every variable of the unit and numbers the functions that have
// a body; returns their count.
int assign_unit_addresses(ast_t* ast);
// Size in bytes of a variable in memory: its type's size, or its array descriptor.
int variable_size(const variable_t* v);
// Bytes that a function's CALL leaves on each thread's operand stack after RETURN,
// relative to the height at the CALL.
int function_stack_delta(const function_t* f);
// Largest end address of the top-level variables.
int data_segment_size(const ast_t* ast);

// Expressions.
void emit_code_expression(code_block_t* block, ast_node_t* node, int want_address, int discard);
void emit_code_load_value(code_block_t* block, int heap, int length, const int* layout);
void emit_code_store_value(code_block_t* block, int heap, const int* conversions, int count);
void emit_code_cast_value(code_block_t* block, const int* conversions, int count);

// The binary file.
// Writes the input (flag 1) or output (flag 2) variable entries of the unit.
void write_io_variables(writer_t* writer, const ast_t* ast, int flag);
// Writes the whole file for the unit whose code (function_count functions) is compiled.
void write_binary_file(writer_t* writer, ast_t* ast, const code_block_t* code, int function_count, int no_debug);

// Reports a code-generation error at a source location ("%s:%d:%d: " prefix) and marks the
// compilation as failed.
void error(const location_t* loc, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kx
