// The compiler's back end: the code buffer and its instruction assembler, the storage
// layout of variables, the code of declarations, statements and expressions, and the
// binary file written at the end of a successful compilation.
#pragma once
#include "common/writer.h"
#include "compiler/ast.h"

namespace kx {

// The code being generated. Appending n bytes doubles the capacity (from 16) until the
// free room is greater than n.
struct code_block_t {
  unsigned char* bytes;
  int size;
  int capacity;
};

code_block_t* code_block_t_new();
void code_block_t_delete(code_block_t* block);
void code_block_push(code_block_t* block, const void* bytes, int n);
void add_code_block(code_block_t* dst, const code_block_t* src);
// Appends instructions: opcodes, each followed by its operand when it has one (an int for
// PUSHC, JMP, CALL, JOIN_JMP, BREAK; an int holding a byte for PUSHB, IDX), ended by 0.
// The instructions of one call are assembled in a buffer of 4096 bytes first.
void add_instr(code_block_t* block, int op, ...);

// Compiles the whole unit and, when no error was reported, writes the binary file through
// the stream- or buffer-mode writer (no_debug nonzero leaves the debug section out).
// Returns 0 on success, 1 when any error was reported (nothing is written then).
int emit_code(ast_t* ast, writer_t* writer, int no_debug);

// Compiles one declaration, scope, expression statement or statement.
void emit_code_node(code_block_t* block, ast_node_t* node);
// The running address after node under the nested-scope rule.
int assign_node_variable_addresses(int r, ast_node_t* node);
// Writes the input (flag 1) or output (flag 2) variable entries of the unit being compiled.
void write_io_variables(writer_t* writer, int flag);
// Reports every return statement inside a pardo body of the function body item node.
void check_pardo_return(ast_node_t* node, int inside);

// Expressions.
void emit_code_expression(code_block_t* block, ast_node_t* node, int want_address, int discard);
void emit_code_load_value(code_block_t* block, int heap, int length, const int* layout);
void emit_code_store_value(code_block_t* block, int heap, const int* conversions, int count);
void emit_code_cast_value(code_block_t* block, const int* conversions, int count);

// Reports a code-generation error at a source location ("%s %d %d: " prefix) and marks the
// compilation as failed.
void error(const location_t* loc, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Size in bytes of a variable in memory: its type's size, or its array descriptor.
int variable_size(const variable_t* v);
// Bytes that a function's CALL leaves on each thread's operand stack after RETURN,
// relative to the height at the CALL.
int function_stack_delta(const function_t* f);
// Largest end address of the top-level variables.
int data_segment_size(const ast_t* ast);

}  // namespace kx
