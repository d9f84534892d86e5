// The parser's reduce actions.
#include "compiler/parse_actions.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "compiler/driver.h"
#include "compiler/warnings.h"

namespace kx {

namespace {

// Builds an EXPR_EMPTY expression at `loc`. Statement parts use it as a placeholder so that each
// part still takes one item slot, for example a missing else or an empty for condition.
ast_node_t* empty_expr(const location_t* loc) { return ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_EMPTY); }

// Replaces the expression's inferred type with a fresh one holding only `t`. The old inferred type
// is deleted first.
void set_simple(expression_t* e, static_type_t* t) {
  inferred_type_t_delete(e->type);
  e->type = inferred_type_t_new();
  e->type->type = t;
}

// Makes the parent of `s` current when `s` or a scope inside it is current.
void leave_if_inside(ast_t* ast, scope_t* s) {
  // A null scope, as error recovery can pass, changes nothing.
  if (!s) return;
  // Walks from the current scope up its parent chain. Finding `s` there means the parser is still
  // inside `s`. Example: current C, C->parent B, B->parent s; the third step finds s and makes
  // s->parent current.
  for (scope_t* c = ast->current_scope; c; c = c->parent) {
    if (c == s) {
      // A scope without a parent gives way to the root scope, so current_scope is never left null.
      ast->current_scope = s->parent ? s->parent : ast->root_scope;
      return;
    }
  }
}

// Returns the address of the link that points at item `index`, so callers can splice there. The
// walk stops at the end of the list: for items a->b, index 2 and index 5 both give &b->next, the
// null tail where an appended item would go.
ast_node_t** item_slot(scope_t* s, int index) {
  ast_node_t** slot = &s->items;
  for (int i = 0; i < index && *slot; i++) slot = &(*slot)->next;
  return slot;
}

// Moves `count` items of `s` starting at `from` into a new block scope node
// that takes their place, so that the part they form is one item.
void wrap_items(scope_t* s, int from, int count) {
  // Example: items [i0,i1,i2,i3] with from 1 and count 2 become [i0,W,i3], and W's items are
  // [i1,i2].
  ast_node_t** slot = item_slot(s, from);
  ast_node_t* first = *slot;
  ast_node_t* last = first;
  // A count larger than the items left stops at the last item.
  for (int i = 1; i < count && last->next; i++) last = last->next;
  // The wrapper's location runs from the start of the first moved item to the end of the last.
  location_t loc = first->loc;
  loc.last_line = last->loc.last_line;
  loc.last_column = last->loc.last_column;
  loc.last_file = last->loc.last_file;
  // The new scope node has `s` as its parent, as enter_scope gives a new scope the current one.
  ast_node_t* wrapper = ast_node_t_new(&loc, AST_NODE_SCOPE, s);
  *slot = wrapper;
  // The scope is told its item list changed as soon as the wrapper is spliced in.
  scope_items_changed(s);
  // The wrapper takes over the rest of the chain, and cutting last->next ends the moved run.
  wrapper->next = last->next;
  last->next = nullptr;
  node_scope(wrapper)->items = first;
  // Scopes among the moved items now sit one level deeper, so their parent becomes the wrapper's
  // scope. This keeps parent walks such as leave_if_inside correct.
  for (ast_node_t* n = first; n; n = n->next)
    if (scope_t* inner = node_scope(n)) inner->parent = node_scope(wrapper);
}

// Makes the items of `s` from index `from` on one item: several are wrapped in
// a block, none gives an empty expression when `empty_if_none` is set.
void settle_part(scope_t* s, int from, bool empty_if_none, const location_t* loc) {
  // Counts the items from `from` to the end. A count of 1 already is one item and is left alone.
  int count = length(*item_slot(s, from));
  // When the part is empty, an empty expression is appended at index `from`, so later indices stay
  // fixed.
  if (count == 0 && empty_if_none) scope_append(s, empty_expr(loc));
  if (count > 1) wrap_items(s, from, count);
}

// Creates the statement node, hands it out through `out` and returns its statement payload for the
// caller to fill.
statement_t* open_statement(const location_t* loc, int kind, ast_node_t** out) {
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_STATEMENT, kind);
  statement_t* st = node_statement(node);
  *out = node;
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scopes
// ---------------------------------------------------------------------------
ast_node_t* enter_scope(ast_t* ast, const location_t* loc) {
  // The new scope's parent is the current scope, and it becomes current. The node is returned
  // unattached; the caller decides where it goes.
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_SCOPE, ast->current_scope);
  ast->current_scope = node_scope(node);
  return node;
}

void leave_scope(ast_t* ast) {
  // At a scope with no parent this does nothing, so current_scope never becomes null.
  if (ast->current_scope->parent) ast->current_scope = ast->current_scope->parent;
}

void append_item(ast_t* ast, ast_node_t* chain) {
  scope_append(ast->current_scope, chain);
}

// ---------------------------------------------------------------------------
// Type definitions
// ---------------------------------------------------------------------------
static_type_member_t* typedef_member(const location_t* loc, char* name) {
  // A null name comes from an earlier error and gives no member.
  if (!name) return nullptr;
  // The member starts with no type; typedef_item sets it later for the whole list.
  static_type_member_t* m = static_type_member_t_new(name, nullptr);
  m->loc = *loc;
  free(name);
  return m;
}

static_type_member_t* typedef_member_append(ast_t* ast, static_type_member_t* list, const location_t* loc,
                                            char* name) {
  // A duplicate name is reported and dropped, and the list comes back unchanged.
  if (!name) return list;
  if (static_type_member_find(list, name)) {
    yyerror(loc, ast, "duplicate type member '%s' in type definition", name);
    free(name);
    return list;
  }
  static_type_member_t* m = typedef_member(loc, name);
  // Appends at the tail so members keep their written order.
  if (!list) return m;
  static_type_member_t* last = list;
  while (last->next) last = last->next;
  last->next = m;
  return list;
}

// Gives each member in `list` the one type they were declared with.
static_type_member_t* typedef_item(static_type_t* type, static_type_member_t* list) {
  for (static_type_member_t* m = list; m; m = m->next) m->type = type;
  return list;
}

// Moves the members of `item` into `list` one at a time. Each is checked against everything
// already in `list`, including members moved earlier in this same call.
static_type_member_t* typedef_list_append(ast_t* ast, static_type_member_t* list, static_type_member_t* item) {
  while (item) {
    static_type_member_t* m = item;
    item = item->next;
    // Each member is detached first, so deleting a duplicate frees that member alone and appending
    // one does not bring its old successors along.
    m->next = nullptr;
    if (static_type_member_find(list, m->name)) {
      yyerror(&m->loc, ast, "duplicate type member '%s' in type definition", m->name);
      static_type_member_t_delete(m);
      continue;
    }
    if (!list) {
      list = m;
    } else {
      static_type_member_t* last = list;
      while (last->next) last = last->next;
      last->next = m;
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Variable declarations
// ---------------------------------------------------------------------------
ast_node_t* declare_variable(ast_t* ast, const location_t* loc, char* name) {
  // init_variable may give null, and then nothing is declared.
  ast_node_t* node = init_variable(ast, loc, name);
  if (!node) return nullptr;
  variable_t* v = node_variable(node);
  // A name that already has ROLE_LOCAL is rejected and the node is deleted. Only a local clash is
  // checked here.
  if (ident_role(ast, v->name, nullptr) & ROLE_LOCAL) {
    yyerror(&node->loc, ast, "redefinition of local variable %s", v->name);
    ast_node_t_delete(node);
    return nullptr;
  }
  // The variable is appended to the current scope and takes ast->decl_type, the type in force for
  // the declaration being parsed.
  scope_append(ast->current_scope, node);
  v->scope = ast->current_scope;
  v->type = ast->decl_type;
  return node;
}

ast_node_t* plain_declarator(ast_node_t* var) {
  // A declarator with no initializer is marked zero_init.
  if (variable_t* v = node_variable(var)) v->zero_init = 1;
  return var;
}

// If `var` is not a variable, the list would have no owner, so it is deleted. A null list leaves
// any existing initializer in place.
ast_node_t* set_initializer_list(ast_node_t* var, ast_node_t* list) {
  variable_t* v = node_variable(var);
  if (!v) {
    ast_node_t_delete(list);
    return var;
  }
  if (list) v->initializer = list;
  return var;
}

// A single expression initialises as a list of one.
ast_node_t* set_initializer(ast_node_t* var, ast_node_t* expr) {
  return set_initializer_list(var, expr ? initializer_item(&expr->loc, expr) : nullptr);
}

// Returns `first` unless it is null, else `next`.
ast_node_t* first_of(ast_node_t* first, ast_node_t* next) { return first ? first : next; }

// The error is reported but `var` is kept, so parsing goes on with the declaration.
ast_node_t* wrong_placeholders(ast_t* ast, const location_t* loc, ast_node_t* var) {
  yyerror(loc, ast, "wrong list of placeholders");
  return var;
}

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------
ast_node_t* parameter(ast_t* ast, const location_t* loc, static_type_t* type, char* name, int num_dim) {
  // The parameter is not appended to a scope here. enter_function_body later sets its scope to the
  // function body.
  ast_node_t* node = init_variable(ast, loc, name);
  if (!node) return nullptr;
  variable_t* v = node_variable(node);
  v->type = type;
  v->num_dim = num_dim;
  return node;
}

// A null parameter keeps the list, and the first parameter starts it. A name already in the list
// is reported and the new node is deleted.
ast_node_t* append_parameter(ast_t* ast, ast_node_t* list, ast_node_t* param, const location_t* loc) {
  if (!param) return list;
  if (!list) return param;
  if (ast_node_find(list, node_variable(param)->name)) {
    yyerror(loc, ast, "redefinition of parameter");
    ast_node_t_delete(param);
    return list;
  }
  ast_node_append(&list, param);
  return list;
}

// The scope opened for the parameter list is discarded, leaving it first if it is still current,
// while the parameters themselves are passed on.
ast_node_t* leave_parameter_scope(ast_t* ast, ast_node_t* scope_node, ast_node_t* params) {
  discard_scope_node(ast, scope_node);
  return params;
}

// Enters the body scope and links it both ways with the function. Each parameter's scope becomes
// that body. When `fn` is not a function, the scope is still entered so that scope nesting stays
// balanced.
ast_node_t* enter_function_body(ast_t* ast, const location_t* loc, ast_node_t* fn) {
  ast_node_t* node = enter_scope(ast, loc);
  function_t* f = node_function(fn);
  if (f) {
    scope_t* s = node_scope(node);
    f->body = s;
    s->function = f;
    for (ast_node_t* p = f->params; p; p = p->next) node_variable(p)->scope = s;
  }
  return node;
}

// The function keeps its body scope; only the node wrapping it is deleted (see
// discard_function_body).
void leave_function_body(ast_t* ast, ast_node_t* body_node) { discard_function_body(ast, body_node); }

// ---------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------
ast_node_t* binary(ast_t* ast, const location_t* loc, ast_node_t* left, int op, ast_node_t* right) {
  // When fix_expression_type fails, the node is deleted and null goes up, as with operands that
  // are null after an earlier error.
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_BINARY, left, op, right);
  if (!fix_expression_type(ast, loc, node)) {
    ast_node_t_delete(node);
    return nullptr;
  }
  // A chain too long is reported where it went over the limit.
  return bounded_expression(ast, right ? &right->loc : loc, node);
}

ast_node_t* cast(ast_t* ast, const location_t* loc, static_type_t* type, ast_node_t* operand) {
  if (!operand) return nullptr;  // reported already
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_CAST, type, operand);
  fix_expression_type(ast, loc, node);
  return bounded_expression(ast, loc, node);
}

ast_node_t* prefix(ast_t* ast, const location_t* loc, int op, ast_node_t* operand) {
  if (!operand) return nullptr;  // reported already
  if (op == '-') literal_negated(operand);
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_PREFIX, op, operand);
  fix_expression_type(ast, loc, node);
  return bounded_expression(ast, loc, node);
}

ast_node_t* postfix(ast_t* ast, const location_t* loc, ast_node_t* operand, int op) {
  if (!operand) return nullptr;  // reported already
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_POSTFIX, operand, op);
  fix_expression_type(ast, loc, node);
  return bounded_expression(ast, loc, node);
}

ast_node_t* array_element(ast_t* ast, const location_t* loc, char* name, ast_node_t* indices) {
  // If the name does not resolve, the indices have no owner and are deleted.
  ast_node_t* node = expression_variable(ast, loc, name);
  if (!node) {
    ast_node_t_delete(indices);
    return nullptr;
  }
  add_expression_array_parameters(node, indices);
  return bounded_expression(ast, loc, node);
}

// The value is stored as four bytes in the layout write_i32 gives, and literal_float does the same
// with write_f32.
ast_node_t* literal_int(const location_t* loc, int value) {
  unsigned char b[4];
  write_i32(b, value);
  return expression_literal(loc, __type__int, b, 4);
}

ast_node_t* literal_float(const location_t* loc, float value) {
  unsigned char b[4];
  write_f32(b, value);
  return expression_literal(loc, __type__float, b, 4);
}

ast_node_t* literal_char(const location_t* loc, char value) {
  // The cast to uint8_t keeps the bit pattern, so a char of -1 is stored as the byte 255.
  uint8_t b = static_cast<uint8_t>(value);
  return expression_literal(loc, __type__char, &b, 1);
}

// An empty expression that carries only a type.
ast_node_t* sort_key_type(const location_t* loc, static_type_t* type) {
  ast_node_t* node = empty_expr(loc);
  set_simple(node_expression(node), type);
  return node;
}

// Either side may be null: a null node leaves the chain as it was, and a null chain starts with
// the node.
ast_node_t* chain_append(ast_node_t* chain, ast_node_t* node) {
  if (!node) return chain;
  if (!chain) return node;
  ast_node_append(&chain, node);
  return chain;
}

// Keeps the first expression of a comma chain. For a, b, c the error is reported and the chain
// from b on is deleted and cut off.
ast_node_t* single_expression(ast_t* ast, const location_t* loc, ast_node_t* chain) {
  if (chain && chain->next) {
    yyerror(loc, ast, "expected a single expression");
    ast_node_t_delete(chain->next);
    chain->next = nullptr;
  }
  return chain;
}

// ---------------------------------------------------------------------------
// Initializers
// ---------------------------------------------------------------------------
ast_node_t* initializer_item(const location_t* loc, ast_node_t* expr) {
  // Wraps `expr` as the one element of an initializer list, with its inferred type copied from
  // `expr`. The height is recomputed for the new level.
  if (!expr) return nullptr;
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_INITIALIZER);
  expression_t* e = node_expression(node);
  inferred_type_t_delete(e->type);
  e->type = inferred_type_copy(node_expression(expr)->type);
  e->elements = expr;
  set_expression_height(node);
  return node;
}

// The list's whole type becomes the single item of a compound type, so a nested list counts as one
// element of the list around it.
ast_node_t* initializer_nested(ast_node_t* list) {
  expression_t* e = node_expression(list);
  if (!e) return nullptr;
  inferred_type_t* wrapped = new inferred_type_t{};
  wrapped->compound = 1;
  wrapped->items = inferred_type_item_t_new(e->type);
  e->type = wrapped;
  return list;
}

// Each character becomes a char literal element, paired with a char type item. The loop stops at
// the terminating zero, which gets no element, and null text gives an empty list. `text` is freed
// afterwards.
ast_node_t* initializer_string(const location_t* loc, char* text) {
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_EXPRESSION, EXPR_INITIALIZER);
  expression_t* e = node_expression(node);
  inferred_type_t_delete(e->type);
  e->type = new inferred_type_t{};
  e->type->compound = 1;
  e->type->items = nullptr;
  inferred_type_item_t** tail = &e->type->items;
  ast_node_t** elem_tail = &e->elements;
  for (const char* p = text ? text : ""; *p; p++) {
    *elem_tail = literal_char(nullptr, *p);
    elem_tail = &(*elem_tail)->next;
    inferred_type_t* t = inferred_type_t_new();
    t->type = __type__char;
    *tail = inferred_type_item_t_new(t);
    tail = &(*tail)->next;
  }
  free(text);
  return node;
}

// Moves the item's type items and elements onto the list. The item's fields are cleared before it
// is deleted, so the delete does not free what was moved.
ast_node_t* initializer_append(ast_node_t* list, ast_node_t* item) {
  if (!item) return list;
  if (!list) return item;
  expression_t* l = node_expression(list);
  expression_t* i = node_expression(item);
  l->type = inferred_type_append(l->type, i->type);
  i->type = nullptr;
  ast_node_append(&l->elements, i->elements);
  i->elements = nullptr;
  ast_node_t_delete(item);
  set_expression_height(list);
  return list;
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------
ast_node_t* if_entry(ast_t* ast, const location_t* loc, ast_node_t* cond, const location_t* cond_loc) {
  // par[1] is a scope that becomes current. The then-part settles at index 0 and the else-part at
  // index 1.
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_COND, &node);
  st->par[0] = single_expression(ast, cond_loc, cond);
  st->par[1] = enter_scope(ast, loc);
  return node;
}

// Settles the then-part into the single item at index 0, or an empty expression when there is
// none.
void then_done(ast_t* ast, const location_t* loc) { settle_part(ast->current_scope, 0, true, loc); }

// An empty expression fills the else slot at index 1.
void else_missing(ast_t* ast, const location_t* loc) {
  then_done(ast, loc);
  append_item(ast, empty_expr(loc));
}

// Settles the else-part at index 1, returns to the enclosing scope and appends the finished
// statement there.
void if_end(ast_t* ast, ast_node_t* stmt, const location_t* loc) {
  statement_t* st = node_statement(stmt);
  scope_t* s = node_scope(st->par[1]);
  settle_part(s, 1, true, loc);
  ast->current_scope = s->parent;
  append_item(ast, stmt);
}

ast_node_t* while_entry(ast_t* ast, const location_t* loc, ast_node_t* cond, const location_t* cond_loc) {
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_WHILE, &node);
  st->par[0] = single_expression(ast, cond_loc, cond);
  st->par[1] = enter_scope(ast, loc);
  return node;
}

// The condition is not known yet; do_end sets par[0].
ast_node_t* do_entry(ast_t* ast, const location_t* loc) {
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_DO, &node);
  st->par[1] = enter_scope(ast, loc);
  return node;
}

// Unlike if, an empty body gets no placeholder, so the body scope may have no items.
void loop_end(ast_t* ast, ast_node_t* stmt) {
  statement_t* st = node_statement(stmt);
  scope_t* s = node_scope(st->par[1]);
  settle_part(s, 0, false, nullptr);
  ast->current_scope = s->parent;
  append_item(ast, stmt);
}

void do_end(ast_t* ast, ast_node_t* stmt, ast_node_t* cond, const location_t* cond_loc) {
  node_statement(stmt)->par[0] = single_expression(ast, cond_loc, cond);
  loop_end(ast, stmt);
}

void for_empty_init(ast_t* ast, const location_t* loc) { append_item(ast, empty_expr(loc)); }

// The current scope's items so far are the init items. Example: two init items give init_count 2,
// the condition at index 2, the step at index 3, and the body from index 4.
int for_specifier(ast_t* ast, ast_node_t* cond, const location_t* cond_loc, ast_node_t* step,
                  const location_t* step_loc) {
  scope_t* s = ast->current_scope;
  int init_count = length(s->items);
  // The condition and the step are one item each: a comma list becomes a
  // block (the condition's value is its last expression).
  scope_append(s, cond);
  settle_part(s, init_count, true, cond_loc);
  scope_append(s, step);
  settle_part(s, init_count + 1, true, step_loc);
  return init_count;
}

void for_end(ast_t* ast, ast_node_t* scope_node, int init_count, const location_t* loc) {
  scope_t* s = node_scope(scope_node);
  // A negative init_count skips the settling.
  if (init_count >= 0) {
    // The body starts after the init, condition and step items and is settled without a
    // placeholder.
    settle_part(s, init_count + 2, false, nullptr);
    // With no init item, an empty expression is put in front so the layout is [init, condition,
    // step, body] in every case.
    if (init_count == 0) {
      ast_node_t* e = empty_expr(loc);
      e->next = s->items;
      s->items = e;
      scope_items_changed(s);
    } else if (init_count > 1) {
      // Several expressions or declared variables form one block; the
      // variables stay in the loop's scope, which they were declared in.
      wrap_items(s, 0, init_count);
    }
  }
  // The whole loop scope becomes par[0] and is appended to the enclosing scope.
  ast->current_scope = s->parent;
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_FOR, &node);
  st->par[0] = scope_node;
  append_item(ast, node);
}

// The index variable is declared as int in the pardo's own scope, so it is the first item there.
ast_node_t* pardo_entry(ast_t* ast, const location_t* loc, const location_t* name_loc, char* name) {
  ast_node_t* node = enter_scope(ast, loc);
  ast_node_t* var = init_variable(ast, name_loc, name);
  if (var) {
    node_variable(var)->type = __type__int;
    append_variables(ast, var);
  }
  return node;
}

void pardo_end(ast_t* ast, ast_node_t* scope_node, ast_node_t* count, const location_t* count_loc,
               const location_t* loc) {
  scope_t* s = node_scope(scope_node);
  count = single_expression(ast, count_loc, count);
  // The body starts after the index variable when that is present, else at 0.
  int from = s->items && s->items->node_type == AST_NODE_VARIABLE ? 1 : 0;
  settle_part(s, from, false, nullptr);
  ast->current_scope = s->parent;
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_PARDO, &node);
  st->par[0] = scope_node;
  st->par[1] = count;
  append_item(ast, node);
}

void return_stmt(ast_t* ast, const location_t* loc, ast_node_t* value, const location_t* value_loc) {
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_RETURN, &node);
  st->par[0] = single_expression(ast, value_loc, value);
  // The function comes from the current scope's function field, which is null when that scope has
  // none set.
  st->function = ast->current_scope->function;
  append_item(ast, node);
}

void breakpoint_stmt(ast_t* ast, const location_t* loc, int number, ast_node_t* cond,
                     const location_t* cond_loc) {
  ast_node_t* node;
  statement_t* st = open_statement(loc, STMT_BREAKPOINT, &node);
  st->breakpoint = number;
  // Without a condition location, the condition is the constant 1.
  st->par[0] = cond_loc ? single_expression(ast, cond_loc, cond) : expression_int_val(1);
  append_item(ast, node);
}

// ---------------------------------------------------------------------------
// Values dropped by error recovery
// ---------------------------------------------------------------------------
void discard_scope_node(ast_t* ast, ast_node_t* node) {
  // Leaving first means current_scope never points into a scope being deleted.
  if (!node) return;
  leave_if_inside(ast, node_scope(node));
  ast_node_t_delete(node);
}

void discard_statement_node(ast_t* ast, ast_node_t* node) {
  if (!node) return;
  statement_t* st = node_statement(node);
  // A statement's scope is its par[1], as for if, while and do.
  if (st) leave_if_inside(ast, node_scope(st->par[1]));
  ast_node_t_delete(node);
}

void discard_function_body(ast_t* ast, ast_node_t* node) {
  if (!node) return;
  scope_t* s = node_scope(node);
  leave_if_inside(ast, s);
  // The payload is kept only when this scope really is the function's body, so the function's
  // pointer to it stays valid after the node is deleted.
  if (s && s->function && s->function->body == s) node->payload = nullptr;  // the function owns it
  ast_node_t_delete(node);
}

}  // namespace kx
