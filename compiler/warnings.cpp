// Warnings about the traps of PRAM programs and the habits of C, found on the finished
// tree: a guard with && or || whose other side is evaluated anyway, an EREW pardo whose
// threads all read one variable, an assignment used as a condition, a variable never used,
// a pardo's index assigned, a constant negative exponent of an int '^', a function main
// that nothing calls, and an if/else in a pardo whose branches share what one writes; and
// int literals beyond 32 bits, found as they are read.
#include "compiler/warnings.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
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

bool is_assignment(int op) {
  return op == '=' || op == OP_ADD_ASSIGN || op == OP_SUB_ASSIGN || op == OP_MUL_ASSIGN || op == OP_DIV_ASSIGN ||
         op == OP_MOD_ASSIGN;
}

// The place an expression changes: the left side of an assignment, the operand of ++ and --.
ast_node_t* changed_place(expression_t* e) {
  if (e->expr_type == EXPR_BINARY && is_assignment(e->op)) return e->left;
  if ((e->expr_type == EXPR_PREFIX || e->expr_type == EXPR_POSTFIX) && (e->op == OP_INC || e->op == OP_DEC))
    return e->operand;
  return nullptr;
}

// The variables of the program the tree mentions, and the functions it calls.
void collect_uses(ast_node_t* node, std::set<const variable_t*>& variables, std::set<const function_t*>& called) {
  if (expression_t* e = node_expression(node)) {
    if (e->variable) variables.insert(e->variable);
    if (e->expr_type == EXPR_CALL && e->function) called.insert(e->function);
  }
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { collect_uses(child, variables, called); });
}

// What a branch of an if reads and writes of the variables from outside the pardo (the
// first node of each).
struct accesses_t {
  std::map<const variable_t*, std::vector<ast_node_t*>> reads, writes;
};

// Whether two expressions are written alike.
bool same_expression(ast_node_t* a, ast_node_t* b) {
  expression_t* x = node_expression(a);
  expression_t* y = node_expression(b);
  if (!x || !y || x->expr_type != y->expr_type || x->op != y->op || x->variable != y->variable ||
      x->function != y->function || x->value_size != y->value_size ||
      (x->value_size > 0 && std::memcmp(x->value, y->value, size_t(x->value_size)) != 0))
    return false;
  std::vector<ast_node_t*> xs, ys;
  ast_for_each_child(a, [&](ast_node_t* child, int, int) { xs.push_back(child); });
  ast_for_each_child(b, [&](ast_node_t* child, int, int) { ys.push_back(child); });
  if (xs.size() != ys.size()) return false;
  for (size_t i = 0; i < xs.size(); i++)
    if (!same_expression(xs[i], ys[i])) return false;
  return true;
}

// Whether a write and a read of one array touch each thread's own element: indices
// written alike that depend on the thread.
bool own_element(ast_node_t* write, ast_node_t* read, const scope_t* pardo_scope) {
  expression_t* w = node_expression(write);
  expression_t* r = node_expression(read);
  if (w->expr_type != EXPR_ARRAY_ELEMENT || r->expr_type != EXPR_ARRAY_ELEMENT) return false;
  bool own = false;
  ast_node_t *i = w->indices, *j = r->indices;
  for (; i && j; i = i->next, j = j->next) {
    if (!same_expression(i, j)) return false;
    own = own || private_to_thread(i, pardo_scope);
  }
  return own && !i && !j;
}

// The first write of one side that the other side reads of another thread, or none.
ast_node_t* shared_write(const accesses_t& writer, const accesses_t& reader, const scope_t* pardo_scope,
                         const variable_t** variable) {
  for (const auto& [v, writes] : writer.writes) {
    auto reads = reader.reads.find(v);
    if (reads == reader.reads.end()) continue;
    for (ast_node_t* w : writes)
      for (ast_node_t* r : reads->second)
        if (!own_element(w, r, pardo_scope)) {
          *variable = v;
          return w;
        }
  }
  return nullptr;
}

void collect_accesses(ast_node_t* node, const scope_t* pardo_scope, accesses_t& out, bool target) {
  expression_t* e = node_expression(node);
  if (e && e->variable && (e->expr_type == EXPR_VAR_NAME || e->expr_type == EXPR_ARRAY_ELEMENT) &&
      !scope_within(e->variable->scope, pardo_scope)) {
    // A few places of each variable tell enough (and keep the pairs compared few).
    std::vector<ast_node_t*>& places = (target ? out.writes : out.reads)[e->variable];
    if (places.size() < 32) places.push_back(node);
  }
  ast_node_t* place = e ? changed_place(e) : nullptr;
  ast_for_each_child(node, [&](ast_node_t* child, int, int) {
    if (child == place) {
      collect_accesses(child, pardo_scope, out, true);
      if (e->op != '=') collect_accesses(child, pardo_scope, out, false);  // x += 1 reads x too
    } else {
      collect_accesses(child, pardo_scope, out, false);
    }
  });
}

// Whether the int expression is a constant below zero: a literal, or '-' before one.
bool negative_constant(ast_node_t* node, long long* value) {
  expression_t* e = node_expression(node);
  if (!e || !expr_int(e)) return false;
  if (e->expr_type == EXPR_LITERAL && e->value_size == 4) {
    *value = read_i32(e->value);
    return *value < 0;
  }
  expression_t* o = e->expr_type == EXPR_PREFIX && e->op == '-' ? node_expression(e->operand) : nullptr;
  if (o && o->expr_type == EXPR_LITERAL && o->value_size == 4 && expr_int(o)) {
    *value = -(long long)read_i32(o->value);
    return *value < 0;
  }
  return false;
}

struct walker {
  ast_t* ast = nullptr;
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

  std::vector<const scope_t*> pardos;  // the pardos around the node visited, innermost last
  std::vector<const variable_t*> indices;  // their indices

  void warn_index_assigned(ast_node_t* node, expression_t* e) {
    ast_node_t* place = changed_place(e);
    expression_t* p = node_expression(place);
    if (!p || p->expr_type != EXPR_VAR_NAME) return;
    for (const variable_t* index : indices)
      if (p->variable == index)
        counted += report_warning(WARN_PARDO_INDEX_ASSIGNED, &node->loc,
                                  "assignment to the pardo index '%s' changes only this thread's copy; the threads "
                                  "keep their places",
                                  index->name);
  }

  void warn_exponent(ast_node_t* node, expression_t* e) {
    long long exponent = 0;
    if (!expr_int(node_expression(e->left)) || !negative_constant(e->right, &exponent)) return;
    counted += report_warning(WARN_NEGATIVE_EXPONENT, &e->right->loc,
                              "negative exponent %lld of an int '^': the result is base^%lld, as for the "
                              "exponent's absolute value",
                              exponent, -exponent);
    (void)node;
  }

  // An if/else in a pardo splits the threads: the else branch runs first, then the then
  // branch, so a shared place one branch writes and the other reads is seen changed by the
  // then branch and unchanged by the else branch.
  void warn_split(statement_t* st) {
    scope_t* parts = node_scope(st->par[1]);
    if (!parts || !parts->items || !parts->items->next) return;
    ast_node_t* then_part = parts->items;
    ast_node_t* else_part = parts->items->next;
    expression_t* empty = node_expression(else_part);
    if (empty && empty->expr_type == EXPR_EMPTY) return;  // no else
    accesses_t then_side, else_side;
    collect_accesses(then_part, pardos.back(), then_side, false);
    collect_accesses(else_part, pardos.back(), else_side, false);
    const variable_t* v = nullptr;
    if (ast_node_t* write = shared_write(else_side, then_side, pardos.back(), &v)) {
      counted += report_warning(WARN_SPLIT_HAZARD, &write->loc,
                                "in a pardo the else branch runs before the then branch: the then branch reads '%s' "
                                "after the else branch has written it",
                                v->name);
    } else if (ast_node_t* write = shared_write(then_side, else_side, pardos.back(), &v)) {
      counted += report_warning(WARN_SPLIT_HAZARD, &write->loc,
                                "in a pardo the else branch runs before the then branch: the else branch reads '%s' "
                                "before the then branch writes it",
                                v->name);
    }
  }

  void visit(ast_node_t* node) {
    if (!node) return;
    if (expression_t* e = node_expression(node)) {
      if (!indices.empty() && changed_place(e)) warn_index_assigned(node, e);
      if (e->expr_type == EXPR_BINARY && e->op == '^') warn_exponent(node, e);
    }
    if (statement_t* st = node_statement(node)) {
      if (st->stmt_type == STMT_COND && !pardos.empty()) warn_split(st);
      if (st->stmt_type == STMT_PARDO) {
        scope_t* s = node_scope(st->par[0]);
        variable_t* index = s && s->items ? node_variable(s->items) : nullptr;
        visit(st->par[1]);
        pardos.push_back(s);
        indices.push_back(index);
        visit(st->par[0]);
        pardos.pop_back();
        indices.pop_back();
        warn_erew(node, st);
        return;
      }
    }
    visit_traps(node);
  }

  void warn_erew(ast_node_t*, statement_t* st) {
    if (ast->mode != TOK_MODE_EREW) return;
    scope_t* s = node_scope(st->par[0]);
    std::set<const variable_t*> told;
    if (s && s->items)
      for (ast_node_t* n = s->items->next; n; n = n->next) warn_shared_reads(n, s, told, false);
  }

  void visit_traps(ast_node_t* node) {
    if (expression_t* e = node_expression(node))
      if (e->expr_type == EXPR_BINARY && (e->op == OP_AND || e->op == OP_OR)) warn_guard(node);
    if (statement_t* st = node_statement(node)) {
      if (st->stmt_type == STMT_COND || st->stmt_type == STMT_WHILE || st->stmt_type == STMT_DO)
        warn_condition(st->par[0]);
      if (st->stmt_type == STMT_FOR) {
        scope_t* parts = node_scope(st->par[0]);
        if (parts && parts->items && parts->items->next) warn_condition(parts->items->next);
      }
    }
    ast_for_each_child(node, [&](ast_node_t* child, int, int) { visit(child); });
  }
};

// The variables declared in the tree, but for the pardos' indices.
void declared_variables(ast_node_t* node, std::vector<ast_node_t*>& out) {
  if (node_variable(node)) out.push_back(node);
  statement_t* st = node_statement(node);
  ast_for_each_child(node, [&](ast_node_t* child, int role, int) {
    scope_t* s = st && st->stmt_type == STMT_PARDO && role == CHILD_BODY ? node_scope(child) : nullptr;
    if (!s) {
      declared_variables(child, out);
      return;
    }
    for (ast_node_t* n = s->items ? s->items->next : nullptr; n; n = n->next) declared_variables(n, out);
  });
}

}  // namespace

int warn_about_traps(ast_t* ast) {
  walker w;
  w.ast = ast;
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) w.visit(fn);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) w.visit(n);

  std::set<const variable_t*> used;
  std::set<const function_t*> called;
  std::vector<ast_node_t*> declared;
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    collect_uses(fn, used, called);
    if (function_t* f = node_function(fn))
      if (f->body)
        for (ast_node_t* n = f->body->items; n; n = n->next) declared_variables(n, declared);
  }
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) {
    collect_uses(n, used, called);
    declared_variables(n, declared);
  }
  for (ast_node_t* n : declared) {
    variable_t* v = node_variable(n);
    if (v->io_flag == IO_FLAG_NONE && !used.count(v))
      w.counted += report_warning(WARN_UNUSED_VARIABLE, &n->loc, "unused variable '%s'", v->name);
  }
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (f && f->body && std::string(f->name) == "main" && !called.count(f) && warning_enabled(WARN_MAIN_FUNCTION)) {
      w.counted += report_warning(WARN_MAIN_FUNCTION, &fn->loc,
                                  "function 'main' is never called: a program runs its statements outside functions");
      report_note(&fn->loc, "a kx program needs no main; write its statements at the top level of the file");
    }
  }
  return w.counted;
}

// ---------------------------------------------------------------------------
// Int literals beyond 32 bits
// ---------------------------------------------------------------------------
namespace {

struct wide_literal_t {
  location_t loc;
  std::string digits;
  int value;
  bool smallest;
  bool negated;
};
std::vector<wide_literal_t> wide_literals;

bool same_place(const location_t& a, const location_t& b) {
  return a.first_file == b.first_file && a.first_line == b.first_line && a.first_column == b.first_column;
}

}  // namespace

void literal_out_of_range(const location_t* loc, const char* digits, int value, bool smallest) {
  std::string shown = digits;
  while (shown.size() > 1 && shown[0] == '0') shown.erase(0, 1);
  if (shown.size() > 24) shown = shown.substr(0, 20) + "... (" + std::to_string(shown.size()) + " digits)";
  wide_literals.push_back(wide_literal_t{*loc, shown, value, smallest, false});
}

void literal_negated(const ast_node_t* literal) {
  expression_t* e = node_expression(literal);
  if (!e || e->expr_type != EXPR_LITERAL) return;
  // The literal is the last one read, or the one before (the parser may look one ahead).
  size_t n = wide_literals.size();
  for (size_t i = n; i > 0 && i + 2 > n; i--)
    if (same_place(wide_literals[i - 1].loc, literal->loc)) wide_literals[i - 1].negated = true;
}

int warn_about_literals() {
  int counted = 0;
  for (const wide_literal_t& w : wide_literals) {
    if (w.smallest && w.negated) continue;  // -2147483648
    counted += report_warning(WARN_LITERAL_RANGE, &w.loc, "integer literal %s does not fit in 32 bits; it becomes %d",
                              w.digits.c_str(), w.value);
  }
  wide_literals.clear();
  return counted;
}

void warnings_reset() { wide_literals.clear(); }

}  // namespace kx
