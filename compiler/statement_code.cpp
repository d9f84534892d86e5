// Declaration and statement code: a declaration initialises its variable (an array gets
// its descriptor and heap block), each statement kind has its own function, and
// emit_code_node compiles one item of a scope, recording the code range it covers.
#include <cstring>

#include "common/opcodes.h"
#include "compiler/code_generation_internal.h"

namespace kx {

namespace {

// The item at a position of a scope node's chain.
ast_node_t* scope_item(ast_node_t* scope_node, int position) {
  scope_t* s = node_scope(scope_node);
  ast_node_t* n = s ? s->items : nullptr;
  while (n && position-- > 0) n = n->next;
  return n;
}

bool emit_declaration(code_block_t* b, ast_node_t* node) {
  variable_t* v = node_variable(node);
  auto address = [&]() { push_variable_address(b, v); };
  if (v->num_dim > 0) {
    if (v->initializer) {
      error(&node->loc, "initializers are not supported for arrays");
      return false;
    }
    if (!v->dims) return true;  // input arrays and array parameters
    int n = v->num_dim;
    emit_instr(b, PUSHC, n, 0);
    address();
    emit_instr(b, PUSHB, 4, ADD_INT, STC, 0);
    int i = 0;
    for (ast_node_t* d = v->dims; d; d = d->next, i++) {
      emit_scalar_beside_waiting_cells(b, d);
      emit_instr(b, S2A, 0);
      address();
      emit_instr(b, PUSHC, 8 + 4 * i, ADD_INT, STC, 0);
    }
    emit_instr(b, PUSHB, 1, 0);
    for (int k = 0; k < n; k++) emit_instr(b, A2S, POPA, MULT_INT, 0);
    emit_instr(b, PUSHC, v->type->size, MULT_INT, ALLOC, 0);
    address();
    emit_instr(b, STC, 0);
    return true;
  }
  if (v->initializer) {
    expression_t* ie = node_expression(v->initializer);
    int_list conv;
    if (!ie || !inferred_type_compatible(v->type, ie->type, &conv.items, &conv.count)) {
      error(&node->loc, "incompatible types in initializer (maybe add explicit cast)");
      return false;
    }
    emit_code_expression(b, v->initializer, 0, 0);
    address();
    emit_code_store_value(b, 0, conv.items, conv.count);
    return true;
  }
  if (v->zero_init) {
    int_list layout;
    layout.count = static_type_layout(v->type, &layout.items);
    int o = 0;
    for (int i = 0; i < layout.count; i++) {
      emit_instr(b, PUSHB, 0, 0);
      address();
      if (o != 0) emit_instr(b, PUSHC, o, ADD_INT, 0);
      emit_instr(b, layout.items[i] == BASIC_CHAR ? STB : STC, 0);
      o += element_bytes(layout.items[i]);
    }
  }
  return true;
}

// Marks a scope node that a statement compiles itself as covering [from, to].
void mark_inner_scope(ast_node_t* scope_node, int from, int to) {
  if (!scope_node) return;
  scope_node->emitted = 1;
  scope_node->code_from = from;
  scope_node->code_to = to;
}

// The expression that gives a condition its value: the last one of a wrapped list.
ast_node_t* condition_value(ast_node_t* cond) {
  scope_t* s = node_scope(cond);
  if (!s) return cond;
  ast_node_t* last = s->items;
  while (last && last->next) last = last->next;
  return last;
}

bool condition_ok(ast_node_t* cond) {
  ast_node_t* value = condition_value(cond);
  return value && expr_is_int(value);
}

// Compiles a condition (checked beforehand): its value is left on the stack.
void emit_condition(code_block_t* b, ast_node_t* cond) {
  int from = b->size;
  scope_t* s = node_scope(cond);
  ast_node_t* value = condition_value(cond);
  if (s) {
    for (ast_node_t* n = s->items; n != value; n = n->next) emit_code_node(b, n);
  }
  value->emitted = 1;
  value->code_from = b->size;
  emit_code_expression(b, value, 0, 0);
  value->code_to = b->size - 1;
  if (s) mark_inner_scope(cond, from, b->size - 1);
}

// The loop end shared by while, do and for: JMP 9 reaches the backward JOIN_JMP, the
// forward JOIN_JMP 9 leaves the loop.
void emit_loop_end(code_block_t* b, int start) {
  add_instr(b, JMP, 9, JOIN_JMP, 9, 0);
  int p = b->size;
  add_instr(b, JOIN_JMP, start - p - 1, 0);
}

bool report_bad_condition(ast_node_t* node) {
  error(&node->loc, "condition must be of integral type");
  return false;
}

// if (cond) then_branch else else_branch: par[1] is a scope holding the two branches.
bool emit_if(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* cond = st->par[0];
  if (!cond || !node_scope(st->par[1])) return true;
  if (!condition_ok(cond)) return report_bad_condition(node);
  ast_node_t* then_branch = scope_item(st->par[1], 0);
  ast_node_t* else_branch = scope_item(st->par[1], 1);
  emit_condition(b, cond);
  add_instr(b, SPLIT, 0);
  int from = b->size;
  emit_code_node(b, else_branch);
  add_instr(b, JOIN, 0);
  emit_code_node(b, then_branch);
  add_instr(b, JOIN, 0);
  mark_inner_scope(st->par[1], from, b->size - 1);
  return true;
}

// while (cond) body: par[1] is a scope holding the body.
bool emit_while(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* cond = st->par[0];
  if (!cond || !node_scope(st->par[1])) return true;
  if (!condition_ok(cond)) return report_bad_condition(node);
  int start = node->code_from;
  emit_condition(b, cond);
  add_instr(b, SPLIT, JOIN, 0);
  int from = b->size;
  emit_code_node(b, scope_item(st->par[1], 0));
  mark_inner_scope(st->par[1], from, b->size - 1);
  emit_loop_end(b, start);
  return true;
}

// do body while (cond): par[1] is a scope holding the body.
bool emit_do(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* cond = st->par[0];
  if (!cond || !node_scope(st->par[1])) return true;
  if (!condition_ok(cond)) return report_bad_condition(node);
  int start = node->code_from;
  emit_code_node(b, scope_item(st->par[1], 0));
  mark_inner_scope(st->par[1], start, b->size - 1);
  emit_condition(b, cond);
  add_instr(b, SPLIT, JOIN, 0);
  emit_loop_end(b, start);
  return true;
}

// for (init; cond; step) body: par[0] is a scope holding the four parts.
bool emit_for(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* scope_node = st->par[0];
  if (!node_scope(scope_node)) return true;
  ast_node_t* init = scope_item(scope_node, 0);
  ast_node_t* cond = scope_item(scope_node, 1);
  ast_node_t* step = scope_item(scope_node, 2);
  ast_node_t* body = scope_item(scope_node, 3);
  if (!cond) return true;
  if (!condition_ok(cond)) return report_bad_condition(node);
  int from = b->size;
  add_instr(b, MEM_MARK, 0);
  if (node_scope(init)) {
    // Several declarations or expressions as the first part: they belong to the
    // loop, so no memory mark of their own.
    init->emitted = 1;
    init->code_from = b->size;
    for (ast_node_t* n = node_scope(init)->items; n; n = n->next) emit_code_node(b, n);
    init->code_to = b->size - 1;
  } else {
    emit_code_node(b, init);
  }
  int start = b->size;
  emit_condition(b, cond);
  add_instr(b, SPLIT, JOIN, 0);
  emit_code_node(b, body);
  emit_code_node(b, step);
  emit_loop_end(b, start);
  add_instr(b, MEM_FREE, 0);
  mark_inner_scope(scope_node, from, b->size - 1);
  return true;
}

// pardo (index : count) body: par[0] is a scope holding the index variable and the body,
// par[1] the thread count.
bool emit_pardo(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* count = st->par[1];
  ast_node_t* scope_node = st->par[0];
  ast_node_t* index = scope_item(scope_node, 0);
  variable_t* iv = node_variable(index);
  if (!count || !iv) return true;
  if (!expr_is_int(count)) return report_bad_condition(node);
  emit_code_expression(b, count, 0, 0);
  push_variable_address(b, iv);
  add_instr(b, FORK, 0);
  // The index variable is set by FORK itself: its declaration has no code and the
  // variable is visible from the first instruction of the body.
  index->emitted = 1;
  index->code_from = b->size + 1;
  index->code_to = b->size;
  emit_code_node(b, scope_node);
  add_instr(b, JOIN, 0);
  return true;
}

// return [value]: par[0] is the value.
bool emit_return(code_block_t* b, ast_node_t* node, statement_t* st) {
  function_t* f = st->function;
  if (!f) {
    error(&node->loc, "return statement outside of function");
    return false;
  }
  ast_node_t* value = st->par[0];
  if (!value) {
    if (std::strcmp(f->return_type->name, "void") != 0) {
      error(&node->loc, "return statement without parameter in a function returning %s", f->return_type->name);
      return false;
    }
    add_instr(b, SETR, 0);
    return true;
  }
  int_list conv;
  expression_t* ve = node_expression(value);
  if (!ve || !inferred_type_compatible(f->return_type, ve->type, &conv.items, &conv.count)) {
    error(&node->loc, "incpomatible types in return satement: function %s should return %s", f->name,
          f->return_type->name);
    return false;
  }
  emit_code_expression(b, value, 0, 0);
  emit_code_cast_value(b, conv.items, conv.count);
  add_instr(b, SETR, 0);
  return true;
}

// @n (cond): par[0] is the condition.
bool emit_breakpoint(code_block_t* b, ast_node_t* node, statement_t* st) {
  ast_node_t* cond = st->par[0];
  if (!cond) return true;
  if (!expr_is_int(cond)) {
    error(&node->loc, "breakpoint condition must be of integral type");
    return false;
  }
  emit_code_expression(b, cond, 0, 0);
  add_instr(b, BREAK, st->breakpoint, 0);
  return true;
}

bool emit_statement(code_block_t* b, ast_node_t* node) {
  statement_t* st = node_statement(node);
  switch (st->stmt_type) {
    case STMT_COND: return emit_if(b, node, st);
    case STMT_WHILE: return emit_while(b, node, st);
    case STMT_DO: return emit_do(b, node, st);
    case STMT_FOR: return emit_for(b, node, st);
    case STMT_PARDO: return emit_pardo(b, node, st);
    case STMT_RETURN: return emit_return(b, node, st);
    case STMT_BREAKPOINT: return emit_breakpoint(b, node, st);
    default: return true;
  }
}

}  // namespace

void emit_code_node(code_block_t* block, ast_node_t* node) {
  if (!node || node->emitted) return;
  node->emitted = 1;
  node->code_from = block->size;
  aux_stack_reset();  // statements begin with an empty auxiliary stack
  int errors_before = codegen_error_count();
  bool ok = true;
  switch (node->node_type) {
    case AST_NODE_VARIABLE:
      ok = emit_declaration(block, node) && codegen_error_count() == errors_before;
      break;
    case AST_NODE_SCOPE:
      add_instr(block, MEM_MARK, 0);
      for (ast_node_t* n = node_scope(node)->items; n; n = n->next) emit_code_node(block, n);
      add_instr(block, MEM_FREE, 0);
      break;
    case AST_NODE_EXPRESSION:
      emit_code_expression(block, node, 0, 1);
      ok = codegen_error_count() == errors_before;
      break;
    case AST_NODE_STATEMENT:
      ok = emit_statement(block, node);
      break;
    default:
      break;
  }
  if (ok) node->code_to = block->size - 1;
}

void check_pardo_return(ast_node_t* node, int inside) {
  statement_t* st = node_statement(node);
  if (st && st->stmt_type == STMT_RETURN) {
    if (inside) error(&node->loc, "return statement inside pardo");
    return;
  }
  if (!st && !node_scope(node)) return;
  int inner = inside || (st && st->stmt_type == STMT_PARDO);
  ast_for_each_child(node, [&](ast_node_t* child, int role, int) {
    if (role == CHILD_ITEM || role == CHILD_BODY) check_pardo_return(child, inner);
  });
}
}  // namespace kx
