// Storage layout: the sizes of variables and of what a call leaves on the stack, and the
// addresses of variables. Top-level variables follow each other in the data segment; the
// variables of a function are frame-relative, its parameters first. A nested scope starts
// at the running address of the scope around it, so the variables of sibling scopes share
// addresses (their lifetimes do not overlap).
#include "compiler/code_generation_internal.h"

namespace kx {

int variable_size(const variable_t* v) {
  if (v->num_dim > 0) return 8 + 4 * v->num_dim;
  return v->type ? v->type->size : 0;
}

// Bytes on the operand stack: one 4-byte cell per basic element, an array descriptor for
// an array parameter.
int function_stack_delta(const function_t* f) {
  int delta = 4 * static_type_layout(f->return_type, nullptr);
  for (ast_node_t* p = f->params; p; p = p->next) {
    variable_t* v = node_variable(p);
    if (!v) continue;
    delta -= v->num_dim > 0 ? 8 + 4 * v->num_dim : 4 * static_type_layout(v->type, nullptr);
  }
  return delta;
}

int data_segment_size(const ast_t* ast) {
  int end = 0;
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) {
    variable_t* v = node_variable(n);
    if (v && v->addr + variable_size(v) > end) end = v->addr + variable_size(v);
  }
  return end;
}

bool frame_relative(const variable_t* v) { return v->scope && v->scope->function; }

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

namespace {

// The items of a scope node one after the other from r; the running address after them.
int assign_items(int r, ast_node_t* scope_node) {
  ast_for_each_child(scope_node, [&](ast_node_t* item, int role, int) {
    if (role == CHILD_ITEM) r = assign_node_variable_addresses(r, item);
  });
  return r;
}

// A for loop's parts. A first part that declares several variables is wrapped in a block:
// its variables live as long as the loop, so they advance the loop's own address.
void assign_for_parts(int r, ast_node_t* scope_node) {
  bool first = true;
  ast_for_each_child(scope_node, [&](ast_node_t* part, int role, int) {
    if (role != CHILD_ITEM) return;
    r = first && part->node_type == AST_NODE_SCOPE ? assign_items(r, part) : assign_node_variable_addresses(r, part);
    first = false;
  });
}

}  // namespace

int assign_node_variable_addresses(int r, ast_node_t* node) {
  if (!node) return r;
  if (variable_t* v = node_variable(node)) {
    v->addr = r;
    return r + variable_size(v);
  }
  if (node->node_type == AST_NODE_SCOPE) {
    assign_items(r, node);
    return r;
  }
  // The scopes a statement runs start at the running address; what they declare ends with
  // them, so the address after the statement is the one before it.
  statement_t* st = node_statement(node);
  if (!st) return r;
  ast_for_each_child(node, [&](ast_node_t* child, int role, int) {
    if (role != CHILD_BODY) return;
    if (st->stmt_type == STMT_FOR)
      assign_for_parts(r, child);
    else
      assign_node_variable_addresses(r, child);
  });
  return r;
}

int assign_unit_addresses(ast_t* ast) {
  // Functions first (which numbers them), then the main program.
  int index = 0;
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (!f || !f->body) continue;
    f->index = index++;
    int r = 0;
    ast_for_each_child(fn, [&](ast_node_t* child, int, int) { r = assign_node_variable_addresses(r, child); });
  }
  int r = 0;
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next)
    if (n->node_type == AST_NODE_VARIABLE) r = assign_node_variable_addresses(r, n);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next)
    if (n->node_type != AST_NODE_VARIABLE) assign_node_variable_addresses(r, n);
  return index;
}


}  // namespace kx
