// The predefined types and functions, and the declaration and expression
// builders that check each construct as the parser reduces it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "compiler/ast.h"
#include "compiler/driver.h"
#include "compiler/parse_actions.h"

namespace kx {

namespace {

ast_node_t* new_type_node(ast_t* ast, const char* name, int size) {
  ast_node_t* n = ast_node_t_new(nullptr, AST_NODE_STATIC_TYPE, name);
  node_static_type(n)->size = size;
  indexed_append(&ast->types, n);
  return n;
}

ast_node_t* new_expr(const location_t* loc, int kind) {
  return ast_node_t_new(loc, AST_NODE_EXPRESSION, kind);
}

void set_simple_type(expression_t* e, static_type_t* t) {
  inferred_type_t_delete(e->type);
  e->type = inferred_type_t_new();
  e->type->type = t;
}

bool simple_is(const inferred_type_t* t, const static_type_t* s) {
  return t && !t->compound && t->type == s;
}

}  // namespace

void add_basic_types(ast_t* ast) {
  // A unit prepared before its parse (an expression's) has them already.
  if (ast_node_t* n = indexed_find(&ast->types, "int")) {
    __type__int = node_static_type(n);
    __type__float = node_static_type(indexed_find(&ast->types, "float"));
    __type__void = node_static_type(indexed_find(&ast->types, "void"));
    __type__char = node_static_type(indexed_find(&ast->types, "char"));
    return;
  }
  __type__int = node_static_type(new_type_node(ast, "int", 4));
  __type__float = node_static_type(new_type_node(ast, "float", 4));
  __type__void = node_static_type(new_type_node(ast, "void", 0));
  __type__char = node_static_type(new_type_node(ast, "char", 1));
}

void add_builtin_functions(ast_t* ast) {
  struct Builtin {
    const char* name;
    static_type_t* ret;
    static_type_t* param;
  };
  const Builtin table[] = {{"sqrtf", __type__float, __type__float},
                           {"sqrt", __type__int, __type__int},
                           {"logf", __type__float, __type__float},
                           {"log", __type__int, __type__int}};
  if (indexed_find(&ast->functions, table[0].name)) return;  // a prepared unit has them
  for (const Builtin& b : table) {
    ast_node_t* fn = ast_node_t_new(nullptr, AST_NODE_FUNCTION, b.name);
    function_t* f = node_function(fn);
    f->return_type = b.ret;
    f->params = ast_node_t_new(nullptr, AST_NODE_VARIABLE, "x");
    node_variable(f->params)->type = b.param;
    indexed_append(&ast->functions, fn);
  }
}

void make_typedef(ast_t* ast, const location_t* loc, char* name, static_type_member_t* members) {
  if (!name || !members) {
    static_type_member_t_delete(members);
    free(name);
    return;
  }
  int bits = ident_role(ast, name, nullptr);
  if (bits) {
    yyerror(loc, ast, "name of the newly defined type '%s' already belongs to a %s", name, role_name(bits));
    static_type_member_t_delete(members);
    free(name);
    return;
  }
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_STATIC_TYPE, name);
  static_type_t* t = node_static_type(node);
  t->members = members;
  bool self_named = false;
  for (static_type_member_t* m = members; m; m = m->next) {
    m->offset = t->size;
    m->record = t;
    t->size += m->type ? m->type->size : 0;
    if (strcmp(m->name, name) == 0) self_named = true;
  }
  if (self_named) {
    yyerror(loc, ast, "name of a member is the same as the newly defined type '%s'", name);
    ast_node_t_delete(node);
    free(name);
    return;
  }
  // A value's layout length is stored in one byte of the binary file.
  if (static_type_layout(t, nullptr) > 255) {
    yyerror(loc, ast, "type '%s' has more than 255 basic elements", name);
    ast_node_t_delete(node);
    free(name);
    return;
  }
  free(name);
  indexed_append(&ast->types, node);
}

void add_variable_flag(int flag, ast_node_t* chain) {
  for (ast_node_t* n = chain; n; n = n->next)
    if (variable_t* v = node_variable(n)) v->io_flag = static_cast<uint8_t>(flag);
}

void append_variables(ast_t* ast, ast_node_t* chain) {
  while (chain) {
    ast_node_t* node = chain;
    chain = chain->next;
    node->next = nullptr;
    variable_t* v = node_variable(node);
    if (ident_role(ast, v->name, nullptr) & ROLE_LOCAL) {
      yyerror(&node->loc, ast, "redefinition of local variable %s", v->name);
      ast_node_t_delete(node);
      continue;
    }
    scope_append(ast->current_scope, node);
    v->scope = ast->current_scope;
  }
}

namespace {
std::set<std::pair<std::string, int>> redefined;  // redefinitions reported, with their lines
}  // namespace

ast_node_t* init_variable(ast_t* ast, const location_t* loc, char* name) {
  if (!name) return nullptr;
  int bits = ident_role(ast, name, nullptr);
  if (bits & ROLE_LOCAL) {
    // Once for each name on a line: a list that recovery reads on names it again.
    if (redefined.insert({name, loc ? loc->first_line : 0}).second)
      yyerror(loc, ast, "redefinition of variable %s", name);
    ast->error = 1;
    free(name);
    return nullptr;
  }
  if (bits & ROLE_FUNCTION) {
    yyerror(loc, ast, "redefinition of %s as different kind of symbol", name);
    free(name);
    return nullptr;
  }
  ast_node_t* node = ast_node_t_new(loc, AST_NODE_VARIABLE, name);
  free(name);
  return node;
}

void init_array(ast_t* ast, ast_node_t* var, ast_node_t* sizes) {
  variable_t* v = node_variable(var);
  if (!v) {
    ast_node_t_delete(sizes);
    return;
  }
  if (!sizes) {
    yyerror(&var->loc, ast, "array '%s' must have at least one dimension", v->name);
    return;
  }
  int i = 1;
  for (ast_node_t* s = sizes; s; s = s->next, i++) {
    expression_t* e = node_expression(s);
    if (!expr_int(e)) {
      char* tn = inferred_type_name(e ? e->type : nullptr);
      yyerror(&s->loc, ast, "%d-th array dimesion must be integral expression, has type %s", i, tn);
      free(tn);
      ast_node_t_delete(sizes);
      return;
    }
  }
  v->num_dim = length(sizes);
  v->dims = sizes;
}

void init_input_array(ast_t* ast, ast_node_t* var, int count) {
  variable_t* v = node_variable(var);
  if (!v) return;
  if (count >= 1) {
    v->num_dim = count;
    return;
  }
  yyerror(&var->loc, ast, "input array '%s' must have at least one dimension", v->name);
}

ast_node_t* define_function(ast_t* ast, const location_t* loc, static_type_t* return_type, char* name,
                            const location_t* name_loc, ast_node_t* params) {
  if (!name) {
    ast_node_t_delete(params);
    return nullptr;
  }
  ast_node_t* found = nullptr;
  int bits = ident_role(ast, name, &found);
  if (bits == 0) {
    ast_node_t* node = ast_node_t_new(loc, AST_NODE_FUNCTION, name);
    function_t* f = node_function(node);
    f->params = params;
    f->return_type = return_type;
    indexed_append(&ast->functions, node);
    free(name);
    return node;
  }
  auto reject = [&]() -> ast_node_t* {
    free(name);
    ast_node_t_delete(params);
    return nullptr;
  };
  if (bits != ROLE_FUNCTION) {
    yyerror(name_loc, ast, "redefinition of %s as different kind of symbol", name);
    return reject();
  }
  function_t* f = node_function(found);
  if (f->body) {
    yyerror(name_loc, ast, "redefinition of function %s", name);
    return reject();
  }
  if (f->return_type != return_type) {
    yyerror(loc, ast, "type mismatch in function definition");
    return reject();
  }
  if (length(f->params) != length(params)) {
    yyerror(loc, ast, "definition and declaration of %s disagree on number of parameters", name);
    return reject();
  }
  for (ast_node_t *p = params, *q = f->params; p && q; p = p->next, q = q->next) {
    variable_t* pv = node_variable(p);
    variable_t* qv = node_variable(q);
    if (strcmp(pv->name, qv->name) != 0) {
      yyerror(&p->loc, ast, "parameter name mismatch (%s was previously defined as %s)", pv->name, qv->name);
      return reject();
    }
    if (pv->type != qv->type) {
      yyerror(&q->loc, ast, "parameter type mismatch");
      return reject();
    }
    if (pv->num_dim != qv->num_dim) {
      yyerror(&q->loc, ast, "parameter number of dimensions mismatch");
      return reject();
    }
  }
  free(name);
  ast_node_t_delete(params);
  return found;
}

ast_node_t* expression_literal(const location_t* loc, static_type_t* type, const void* bytes, int n) {
  ast_node_t* node = new_expr(loc, EXPR_LITERAL);
  expression_t* e = node_expression(node);
  set_simple_type(e, type);
  e->value = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));
  if (n > 0) memcpy(e->value, bytes, n);
  e->value_size = n;
  return node;
}

ast_node_t* expression_int_val(int value) { return literal_int(nullptr, value); }

namespace {

// Undeclared names already reported, with the function they were used in (none for the
// main program): one message for each.
std::set<std::pair<const function_t*, std::string>> reported_names;
bool told_once_only = false;
std::set<std::string> lost_names;  // identifiers dropped by error recovery

}  // namespace

void checks_reset() {
  reported_names.clear();
  told_once_only = false;
  lost_names.clear();
  redefined.clear();
}

void name_lost(const char* name) {
  if (name) lost_names.insert(name);
}

// The innermost variable of that name, reporting "%s is not a variable" when
// there is none (once in each function).
static variable_t* find_variable(ast_t* ast, const location_t* loc, const char* name) {
  ast_node_t* found = nullptr;
  int bits = ident_role(ast, name, &found);
  if (!(bits & (ROLE_GLOBAL | ROLE_LOCAL | ROLE_PARENT_LOCAL))) {
    const function_t* f = ast->current_scope ? ast->current_scope->function : nullptr;
    if (lost_names.count(name)) {
      // Declared, most likely, by the declaration that failed to parse.
    } else if (!bits && (strcmp(name, "break") == 0 || strcmp(name, "continue") == 0)) {
      yyerror(loc, ast, "kx has no %s statement; leave the loop through its condition", name);
    } else if (reported_names.insert({f, name}).second) {
      yyerror(loc, ast, "%s is not a variable", name);
    } else if (!told_once_only) {
      told_once_only = true;
      report_note(loc, "each undeclared name is reported only once for each function it appears in");
    }
    ast->error = 1;
    return nullptr;
  }
  return node_variable(found);
}

ast_node_t* expression_variable(ast_t* ast, const location_t* loc, char* name) {
  if (!name) return nullptr;
  variable_t* v = find_variable(ast, loc, name);
  free(name);
  if (!v) return nullptr;
  ast_node_t* node = new_expr(loc, EXPR_VAR_NAME);
  expression_t* e = node_expression(node);
  e->variable = v;
  set_simple_type(e, v->type);
  return node;
}

int add_expression_array_parameters(ast_node_t* node, ast_node_t* indices) {
  expression_t* e = node_expression(node);
  e->expr_type = EXPR_ARRAY_ELEMENT;
  e->indices = indices;
  return 1;
}

ast_node_t* expression_sizeof(ast_t* ast, const location_t* loc, char* name, ast_node_t* dim) {
  if (!name) {
    ast_node_t_delete(dim);
    return nullptr;
  }
  variable_t* v = find_variable(ast, loc, name);
  bool ok = v != nullptr;
  if (ok && v->num_dim == 0) {
    yyerror(loc, ast, "%s is not an array", name);
    ok = false;
  }
  if (ok && dim && !expr_int(node_expression(dim))) {
    yyerror(loc, ast, "non integral array dimension");
    ok = false;
  }
  free(name);
  if (!ok) {
    ast_node_t_delete(dim);
    return nullptr;
  }
  ast_node_t* node = new_expr(loc, EXPR_SIZEOF);
  expression_t* e = node_expression(node);
  set_simple_type(e, __type__int);
  e->variable = v;
  e->dim = dim ? dim : expression_int_val(0);
  return bounded_expression(ast, loc, node);
}

ast_node_t* array_dimensions(ast_t* ast, const location_t* loc, char* name) {
  if (!name) return nullptr;
  variable_t* v = find_variable(ast, loc, name);
  if (v && v->num_dim == 0) {
    yyerror(loc, ast, "%s is not an array", name);
    v = nullptr;
  }
  free(name);
  return v ? expression_int_val(v->num_dim) : nullptr;
}

ast_node_t* create_specifier_expr(const location_t* loc, ast_t* ast, ast_node_t* operand, char* member) {
  expression_t* oe = node_expression(operand);
  if (!oe || !member) {
    free(member);
    ast_node_t_delete(operand);
    return nullptr;
  }
  static_type_member_t* m = nullptr;
  if (oe->type->compound) {
    yyerror(loc, ast, "specifier of uncasted type");
  } else {
    static_type_t* t = oe->type->type;
    m = t ? static_type_member_find(t->members, member) : nullptr;
    bool array = oe->expr_type == EXPR_VAR_NAME && oe->variable && oe->variable->num_dim > 0;
    const char* const sizes[] = {"length", "len", "size", "count"};
    bool size_like = false;
    for (const char* s : sizes) size_like = size_like || strcmp(member, s) == 0;
    if (!m && array && size_like)
      yyerror(loc, ast, "%s is an array and has no member %s; did you mean %s.size?", oe->variable->name, member,
              oe->variable->name);
    else if (!m)
      yyerror(loc, ast, "type %s does not have a member %s", t ? t->name : "", member);
  }
  free(member);
  if (!m) {
    ast_node_t_delete(operand);
    return nullptr;
  }
  ast_node_t* node = new_expr(loc, EXPR_SPECIFIER);
  expression_t* e = node_expression(node);
  set_simple_type(e, m->type);
  e->member = m;
  e->operand = operand;
  return bounded_expression(ast, loc, node);
}

ast_node_t* expression_call(ast_t* ast, const location_t* loc, char* name, ast_node_t* args) {
  ast_node_t* fn = name ? indexed_find(&ast->functions, name) : nullptr;
  if (!fn) {
    if (name) yyerror(loc, ast, "%s is not a function", name);
    if (name && (strcmp(name, "printf") == 0 || strcmp(name, "scanf") == 0 || strcmp(name, "puts") == 0))
      report_note(loc, "kx has no %s: a program reads its input variables and prints its output variables "
                  "(input int n; output int x;)", name);
    free(name);
    ast_node_t_delete(args);
    return nullptr;
  }
  free(name);
  function_t* f = node_function(fn);
  ast_node_t* node = new_expr(loc, EXPR_CALL);
  expression_t* e = node_expression(node);
  set_simple_type(e, f->return_type);
  e->function = f;
  e->args = args;
  return bounded_expression(ast, loc, node);
}

ast_node_t* expression_sort(ast_t* ast, const location_t* loc, char* name, ast_node_t* key) {
  if (!key || !name) {
    free(name);
    ast_node_t_delete(key);
    return nullptr;
  }
  variable_t* v = find_variable(ast, loc, name);
  bool ok = v != nullptr;
  if (ok && v->num_dim != 1) {
    yyerror(loc, ast, "only 1-dimensional arrays can be sorted; %s has %d dimensions", name, v->num_dim);
    ok = false;
  }
  if (ok) {
    ast_node_t* base = key;
    while (node_expression(base) && node_expression(base)->expr_type == EXPR_SPECIFIER &&
           node_expression(base)->operand)
      base = node_expression(base)->operand;
    expression_t* be = node_expression(base);
    if (!be || be->type->compound || be->type->type != v->type) {
      yyerror(loc, ast, "type mismatch");
      ok = false;
    }
  }
  free(name);
  if (!ok) {
    ast_node_t_delete(key);
    return nullptr;
  }
  ast_node_t* node = new_expr(loc, EXPR_SORT);
  expression_t* e = node_expression(node);
  set_simple_type(e, v->type);
  e->variable = v;
  e->key = key;
  return bounded_expression(ast, loc, node);
}

bool fix_expression_type(ast_t* ast, const location_t* loc, ast_node_t* node) {
  expression_t* e = node_expression(node);
  if (!e) return false;
  switch (e->expr_type) {
    case EXPR_BINARY: {
      expression_t* l = node_expression(e->left);
      expression_t* r = node_expression(e->right);
      if (!l || !r) return false;
      int op = e->op;
      if (inferred_type_equal(l->type, r->type)) {
        if ((op == OP_EQ || op == OP_NE) && !l->type->compound) {
          set_simple_type(e, __type__int);
          return true;
        }
        if (op == '=') {
          inferred_type_t_delete(e->type);
          e->type = inferred_type_copy(l->type);
          return true;
        }
      }
      bool l_int = simple_is(l->type, __type__int), r_int = simple_is(r->type, __type__int);
      bool l_float = simple_is(l->type, __type__float), r_float = simple_is(r->type, __type__float);
      if (l_int && r_int) {
        set_simple_type(e, __type__int);
        return true;
      }
      if (!(l_int || l_float) || !(r_int || r_float)) {
        yyerror(loc, ast, "type check error");
        return false;
      }
      switch (op) {
        case '<': case '>': case OP_EQ: case OP_NE: case OP_LE: case OP_GE: case OP_AND: case OP_OR:
          set_simple_type(e, __type__int);
          break;
        case '=': case OP_ADD_ASSIGN: case OP_SUB_ASSIGN: case OP_MUL_ASSIGN: case OP_DIV_ASSIGN:
        case OP_MOD_ASSIGN:
          set_simple_type(e, l_int ? __type__int : __type__float);
          break;
        default:
          set_simple_type(e, __type__float);
          break;
      }
      return true;
    }
    case EXPR_CAST:
      if (e->cast_type) set_simple_type(e, e->cast_type);
      return true;
    case EXPR_PREFIX:
    case EXPR_POSTFIX: {
      expression_t* o = node_expression(e->operand);
      if (o) {
        inferred_type_t_delete(e->type);
        e->type = inferred_type_copy(o->type);
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace kx

namespace kx {

void set_expression_height(ast_node_t* node) {
  expression_t* e = node_expression(node);
  if (!e) return;
  int height = 0;
  ast_for_each_child(node, [&](ast_node_t* child, int, int) {
    if (expression_t* c = node_expression(child)) height = std::max(height, c->height + 1);
  });
  e->height = height;
}

ast_node_t* bounded_expression(ast_t* ast, const location_t* loc, ast_node_t* node) {
  set_expression_height(node);
  expression_t* e = node_expression(node);
  if (!e || e->height <= MAX_EXPRESSION_HEIGHT) return node;
  yyerror(loc, ast, "expression nested too deeply (more than %d operators in a chain)", MAX_EXPRESSION_HEIGHT);
  ast_node_t_delete(node);
  return nullptr;
}

}  // namespace kx
