// Warnings about the traps of PRAM programs, found on the finished tree: a guard with &&
// or || whose other side is evaluated anyway, an EREW pardo whose threads all read one
// variable, and an assignment used as a condition.
#include "compiler/warnings.h"

#include <set>

#include "compiler/diagnostics.h"

namespace kx {

namespace {

// Whether scope lies inside (or is) outer.
bool scope_within(const scope_t* scope, const scope_t* outer) {
  for (; scope; scope = scope->parent)
    if (scope == outer) return true;
  return false;
}

// Whether the expression mentions the variable anywhere.
bool mentions(ast_node_t* node, const variable_t* v) {
  expression_t* e = node_expression(node);
  if (!e) return false;
  if (e->variable == v && (e->expr_type == EXPR_VAR_NAME || e->expr_type == EXPR_ARRAY_ELEMENT)) return true;
  bool found = false;
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { found = found || mentions(child, v); });
  return found;
}

// Whether the expression uses the pardo's index or a variable of the pardo's own (which
// each thread has for itself).
bool private_to_thread(ast_node_t* node, const scope_t* pardo_scope) {
  expression_t* e = node_expression(node);
  if (!e) return false;
  if (e->variable && (e->expr_type == EXPR_VAR_NAME || e->expr_type == EXPR_ARRAY_ELEMENT) &&
      scope_within(e->variable->scope, pardo_scope))
    return true;
  bool found = false;
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { found = found || private_to_thread(child, pardo_scope); });
  return found;
}

// The scalar variables the expression reads by name.
void variables_named(ast_node_t* node, std::set<const variable_t*>& out) {
  expression_t* e = node_expression(node);
  if (!e) return;
  if (e->expr_type == EXPR_VAR_NAME && e->variable && e->variable->num_dim == 0) out.insert(e->variable);
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { variables_named(child, out); });
}

// An array element of the right side whose index uses a variable of the guard.
bool indexes_with(ast_node_t* node, const std::set<const variable_t*>& guard) {
  expression_t* e = node_expression(node);
  if (!e) return false;
  if (e->expr_type == EXPR_ARRAY_ELEMENT)
    for (ast_node_t* i = e->indices; i; i = i->next)
      for (const variable_t* v : guard)
        if (mentions(i, v)) return true;
  bool found = false;
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { found = found || indexes_with(child, guard); });
  return found;
}

bool is_comparison(int op) {
  return op == '<' || op == '>' || op == OP_LE || op == OP_GE || op == OP_EQ || op == OP_NE;
}

// Whether the guard compares something (the left side of && or ||, through && and ||).
bool compares(ast_node_t* node) {
  expression_t* e = node_expression(node);
  if (!e || e->expr_type != EXPR_BINARY) return false;
  if (is_comparison(e->op)) return true;
  return (e->op == OP_AND || e->op == OP_OR) && (compares(e->left) || compares(e->right));
}

struct walker {
  ast_t* ast;
  int counted = 0;  // warnings that count as errors

  void warn_guard(ast_node_t* node) {
    expression_t* e = node_expression(node);
    if (!compares(e->left)) return;
    std::set<const variable_t*> guard;
    variables_named(e->left, guard);
    if (guard.empty() || !indexes_with(e->right, guard)) return;
    const char* op = e->op == OP_AND ? "&&" : "||";
    counted += report_warning(WARN_GUARDED_INDEX, &node->loc,
                              "both sides of %s are always evaluated; the index may be out of range when the guard "
                              "is false \xe2\x80\x94 use nested if",
                              op);
  }

  void warn_condition(ast_node_t* cond) {
    scope_t* list = node_scope(cond);
    ast_node_t* value = cond;
    if (list)
      for (value = list->items; value && value->next;) value = value->next;
    expression_t* e = node_expression(value);
    if (e && e->expr_type == EXPR_BINARY && e->op == '=')
      counted += report_warning(WARN_ASSIGN_CONDITION, &value->loc, "assignment used as a condition");
  }

  // The reads of variables from outside the pardo in node, a part of its body; pardo_scope
  // holds the index and the body. An array element is read by every thread alike when no
  // index uses anything of the thread's own.
  void warn_shared_reads(ast_node_t* node, const scope_t* pardo_scope, std::set<const variable_t*>& told,
                         bool written) {
    expression_t* e = node_expression(node);
    if (e) {
      const variable_t* v = e->variable;
      bool outside = v && !scope_within(v->scope, pardo_scope);
      bool read = false;
      if (outside && e->expr_type == EXPR_VAR_NAME && v->num_dim == 0 && !written) read = true;
      if (outside && e->expr_type == EXPR_ARRAY_ELEMENT && !written) {
        bool own = false;
        for (ast_node_t* i = e->indices; i; i = i->next) own = own || private_to_thread(i, pardo_scope);
        read = !own;
      }
      if (read && told.insert(v).second)
        counted += report_warning(WARN_EREW_SHARED_READ, &node->loc,
                                  "in EREW mode every thread of this pardo reads '%s': a read conflict at run time "
                                  "when the pardo has 2 or more threads",
                                  v->name);
      // The place an assignment writes is no read (its indices are).
      if (e->expr_type == EXPR_BINARY && e->op == '=') {
        warn_shared_reads(e->left, pardo_scope, told, true);
        warn_shared_reads(e->right, pardo_scope, told, false);
        return;
      }
      ast_for_each_child(node, [&](ast_node_t* child, int role, int) {
        bool writes_here = written && role == CHILD_OPERAND && e->expr_type != EXPR_ARRAY_ELEMENT;
        warn_shared_reads(child, pardo_scope, told, writes_here);
      });
      return;
    }
    ast_for_each_child(node, [&](ast_node_t* child, int role, int) {
      if (role == CHILD_COUNT) return;  // a nested pardo's count is read by each thread once
      warn_shared_reads(child, pardo_scope, told, false);
    });
  }

  void visit(ast_node_t* node) {
    if (!node) return;
    if (expression_t* e = node_expression(node))
      if (e->expr_type == EXPR_BINARY && (e->op == OP_AND || e->op == OP_OR)) warn_guard(node);
    if (statement_t* st = node_statement(node)) {
      if (st->stmt_type == STMT_COND || st->stmt_type == STMT_WHILE || st->stmt_type == STMT_DO)
        warn_condition(st->par[0]);
      if (st->stmt_type == STMT_FOR) {
        scope_t* parts = node_scope(st->par[0]);
        if (parts && parts->items && parts->items->next) warn_condition(parts->items->next);
      }
      if (st->stmt_type == STMT_PARDO && ast->mode == TOK_MODE_EREW) {
        scope_t* s = node_scope(st->par[0]);
        std::set<const variable_t*> told;
        if (s && s->items)
          for (ast_node_t* n = s->items->next; n; n = n->next) warn_shared_reads(n, s, told, false);
      }
    }
    ast_for_each_child(node, [&](ast_node_t* child, int, int) { visit(child); });
  }
};

}  // namespace

int warn_about_traps(ast_t* ast) {
  walker w{ast};
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) w.visit(fn);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) w.visit(n);
  return w.counted;
}

}  // namespace kx
