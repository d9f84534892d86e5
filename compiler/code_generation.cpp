// Code generation of a whole unit: addresses, the main program's code, each function's
// code, and the binary file when nothing failed.
#include "compiler/code_generation.h"

#include <cstdarg>

#include "common/opcodes.h"
#include "compiler/code_generation_internal.h"
#include "compiler/driver.h"

namespace kx {

namespace {

int g_was_error = 0;    // set by every reported error
int g_error_count = 0;  // errors reported so far, to see whether a node failed

// A function's code: its parameters are stored from the operand stack (the caller leaves
// the first argument on top), then its body runs between a memory mark and its release.
void emit_function(code_block_t* code, ast_node_t* fn) {
  function_t* f = node_function(fn);
  f->code_addr = code->size;
  fn->code_from = code->size;
  fn->emitted = 1;
  aux_stack_reset();
  for (ast_node_t* p = f->params; p; p = p->next) {
    variable_t* v = node_variable(p);
    if (v->num_dim > 0) {
      for (int k = 0; k < v->num_dim + 2; k++) add_instr(code, PUSHC, v->addr + 4 * k, FBASE, STC, 0);
    } else {
      int_list conv;
      static_type_compatible(v->type, v->type, &conv.items, &conv.count);
      add_instr(code, PUSHC, v->addr, FBASE, 0);
      emit_code_store_value(code, 0, conv.items, conv.count);
    }
  }
  for (ast_node_t* n = f->body->items; n; n = n->next) check_pardo_return(n, 0);
  add_instr(code, MEM_MARK, 0);
  for (ast_node_t* n = f->body->items; n; n = n->next) emit_code_node(code, n);
  add_instr(code, MEM_FREE, RETURN, 0);
  fn->code_to = code->size;
}

}  // namespace

void error(const location_t* loc, const char* format, ...) {
  g_was_error = 1;
  g_error_count++;
  va_list args;
  va_start(args, format);
  report_located_va(loc, format, args);
  va_end(args);
}

int codegen_error_count() { return g_error_count; }

int emit_code(ast_t* ast, writer_t* writer, int no_debug) {
  g_was_error = 0;
  aux_stack_reset();
  int function_count = assign_unit_addresses(ast);

  // The main program starts at code address 0.
  code_block_t* code = code_block_t_new();
  add_instr(code, MEM_MARK, 0);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) emit_code_node(code, n);
  add_instr(code, MEM_FREE, ENDVM, 0);

  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (f && f->body) emit_function(code, fn);
  }

  if (!g_was_error) write_binary_file(writer, ast, code, function_count, no_debug);
  code_block_t_delete(code);
  return g_was_error ? 1 : 0;
}

}  // namespace kx
