// Text dump of a parsed unit.
#include "compiler/ast_debug_print.h"

#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"

namespace kx {

namespace {

writer_t* out = nullptr;

const char* const node_names[] = {"AST_NODE_STATIC_TYPE", "AST_NODE_VARIABLE",   "AST_NODE_SCOPE",
                                  "AST_NODE_FUNCTION",    "AST_NODE_EXPRESSION", "AST_NODE_STATEMENT"};
// Indexed by statement kind - STMT_COND; the last two kinds print one row late.
const char* const stmt_names[] = {"STMT_COND",  "STMT_WHILE", "STMT_DO",       "STMT_FOR",
                                  "STMT_PARDO", "STMT_BREAK", "STMT_CONTINUE", "STMT_RETURN"};
const char* const expr_names[] = {"EXPR_EMPTY",  "EXPR_LITERAL", "EXPR_INITIALIZER", "EXPR_CALL",
                                  "EXPR_ARRAY_ELEMENT", "EXPR_VAR_NAME", "EXPR_SIZEOF", "EXPR_POSTFIX",
                                  "EXPR_PREFIX", "EXPR_BINARY",  "EXPR_CAST",        "EXPR_SPECIFIER",
                                  "EXPR_SORT"};
const char* const io_names[] = {"IO_FLAG_NONE", "IO_FLAG_IN", "IO_FLAG_OUT"};
const char* const two_char_ops[] = {"==", "!=", "<=", ">=", "&&", "||", "~|",
                                    "++", "--", "+=", "-=", "*=", "/=", "%="};

const char* table_name(const char* const* table, int count, int index) {
  return index >= 0 && index < count ? table[index] : "?";
}

unsigned long id(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

void indent(int n) { out_text(out, "%*s", n, " "); }

const char* type_name(const static_type_t* t) { return t && t->name ? t->name : ""; }

void print_op(int op) {
  if (op >= OP_EQ && op <= OP_MOD_ASSIGN)
    out_text(out, "%s", two_char_ops[op - OP_EQ]);
  else if (op == TOK_UNDERSCORE)
    out_text(out, "_");
  else
    out_text(out, "%c", op);
}

int literal_int_value(const expression_t* e) { return e->value && e->value_size >= 4 ? read_i32(e->value) : 0; }

void print_node(int n, const ast_node_t* node);

void print_chain(int n, const ast_node_t* chain) {
  for (const ast_node_t* c = chain; c; c = c->next) print_node(n, c);
}

void print_scope(int n, const scope_t* s) {
  indent(n);
  if (!s) {
    out_text(out, "empty scope\n");
    return;
  }
  out_text(out, "scope this:%lx parent:%lx\n", id(s), id(s->parent));
  if (s->function) {
    indent(n);
    out_text(out, "params:\n");
    print_chain(n, s->function->params);
  }
  indent(n);
  out_text(out, "items:\n");
  print_chain(n, s->items);
  indent(n);
  out_text(out, "scope end (%lx)\n", id(s));
}

void print_node(int n, const ast_node_t* node) {
  indent(n);
  if (!node) {
    out_text(out, "[NULL]\n");
    return;
  }
  out_text(out, "[ %s ", table_name(node_names, 6, node->node_type - AST_NODE_STATIC_TYPE));
  const statement_t* st = node_statement(node);
  const expression_t* e = node_expression(node);
  const variable_t* v = node_variable(node);
  const static_type_t* t = node_static_type(node);
  if (st) out_text(out, "%s ", table_name(stmt_names, 8, st->stmt_type - STMT_COND));
  if (e) {
    out_text(out, "%s ", table_name(expr_names, 13, e->expr_type - EXPR_EMPTY));
    switch (e->expr_type) {
      case EXPR_VAR_NAME: out_text(out, "var:'%s' ", e->variable ? e->variable->name : ""); break;
      case EXPR_LITERAL:
        if (expr_int(e)) out_text(out, "value:%d ", literal_int_value(e));
        break;
      case EXPR_ARRAY_ELEMENT: out_text(out, "array:'%s' ", e->variable ? e->variable->name : ""); break;
      case EXPR_SIZEOF: out_text(out, "variable:'%s' ", e->variable ? e->variable->name : ""); break;
      case EXPR_POSTFIX:
      case EXPR_PREFIX:
      case EXPR_BINARY:
        out_text(out, "'");
        print_op(e->op);
        out_text(out, "' ");
        break;
      default: break;
    }
    char* tn = inferred_type_name(e->type);
    out_text(out, "type:'%s' ", tn);
    free(tn);
  }
  out_text(out, "this:%lx ", id(node));
  if (const char* name = ast_node_name(node)) out_text(out, "name:'%s' ", name);
  if (v) {
    out_text(out, "%s type:'%s' ", table_name(io_names, 3, v->io_flag), type_name(v->type));
    if (v->num_dim != 0) out_text(out, "num_dim=%d ", v->num_dim);
  }
  if (t && t->members) {
    out_text(out, "members:{ ");
    for (const static_type_member_t* m = t->members; m; m = m->next)
      out_text(out, "'%s':'%s' ", type_name(m->type), m->name);
    out_text(out, "} ");
    out_text(out, "size: %d ", t->size);
  }
  out_text(out, "next:%lx ", id(node->next));
  if (const scope_t* s = node_scope(node)) {
    out_text(out, "\n");
    print_scope(n + 5, s);
    indent(n);
    out_text(out, "]\n");
  } else {
    out_text(out, "]\n");
  }
  // The children: a statement's fields each under its "par" header, a declaration's
  // dimensions and then its initializer under "init", an expression's operands (a member
  // access and a sort print without their operand and key). A scope's items were printed
  // with the scope.
  int m = n + 5;
  if (e && e->expr_type == EXPR_SPECIFIER) return;
  int last_slot = -1;
  ast_for_each_child(const_cast<ast_node_t*>(node), [&](ast_node_t* child, int role, int slot) {
    if (role == CHILD_KEY || role == CHILD_ITEM || role == CHILD_PARAM) return;
    if (slot != last_slot) {
      if (st) {
        indent(m);
        out_text(out, "par%d\n", slot);
      } else if (role == CHILD_INITIALIZER) {
        indent(m);
        out_text(out, "init\n");
      }
      last_slot = slot;
    }
    print_node(m, child);
  });
}

}  // namespace

void ast_debug_print(ast_t* ast, writer_t* writer) {
  out = writer;
  out_text(out, "ast->types:\n");
  print_chain(0, ast->types);
  for (const ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    const function_t* f = node_function(fn);
    out_text(out, "\n%s %s(", type_name(f->return_type), f->name);
    for (const ast_node_t* p = f->params; p; p = p->next) {
      const variable_t* pv = node_variable(p);
      out_text(out, "%s %s", type_name(pv->type), pv->name);
    }
    out_text(out, "):\n");
    print_scope(0, f->body);
    out_text(out, "\n");
  }
  out_text(out, "\nast->root_scope:\n");
  print_scope(0, ast->root_scope);
  out = nullptr;
}

}  // namespace kx
