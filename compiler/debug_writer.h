// The debug section written by the compiler: source files, the nodes that have code, the
// scopes and their variables, and for every code byte its node and scope.
#pragma once
#include "common/writer.h"
#include "compiler/ast.h"

namespace kx {

// Writes the whole section (tag 0xCC first) for the compiled unit whose code is code_size
// bytes long. Numbers the unit's types as it goes.
void emit_debug_section(writer_t* writer, ast_t* ast, int code_size);
// Adds what one node (children first) contributes to the section being collected.
void gather_node(ast_node_t* node);

}  // namespace kx
