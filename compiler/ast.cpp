// Syntax-tree nodes, scopes, ownership and name lookup.
#include "compiler/ast.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace kx {

// Each accessor checks the node's kind before casting its payload, so a null node or a node of
// another kind yields nullptr rather than a wrongly typed pointer.
static_type_t* node_static_type(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_STATIC_TYPE ? static_cast<static_type_t*>(n->payload) : nullptr;
}
variable_t* node_variable(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_VARIABLE ? static_cast<variable_t*>(n->payload) : nullptr;
}
scope_t* node_scope(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_SCOPE ? static_cast<scope_t*>(n->payload) : nullptr;
}
function_t* node_function(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_FUNCTION ? static_cast<function_t*>(n->payload) : nullptr;
}
expression_t* node_expression(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_EXPRESSION ? static_cast<expression_t*>(n->payload) : nullptr;
}
statement_t* node_statement(const ast_node_t* n) {
  return n && n->node_type == AST_NODE_STATEMENT ? static_cast<statement_t*>(n->payload) : nullptr;
}

ast_t* ast_t_new() {
  ast_t* ast = new ast_t{};
  ast->root_scope = scope_t_new();
  ast->current_scope = ast->root_scope;
  ast->error = 0;
  return ast;
}

void ast_t_delete(ast_t* ast) {
  if (!ast) return;
  // These two indexes are keyed by the chains' head addresses inside ast and hold views of the
  // nodes' names, so they are dropped before the nodes and the ast are freed.
  index_forget(&ast->functions);
  index_forget(&ast->types);
  // Functions and scopes refer to types, so types go last.
  ast_node_t_delete(ast->expression);
  ast_node_t_delete(ast->functions);
  scope_t_delete(ast->root_scope);
  ast_node_t_delete(ast->types);
  delete ast;
}

variable_t* variable_t_new(const char* name) {
  variable_t* v = new variable_t{};
  // A null name becomes an empty owned string, so name points to an owned copy even when none is
  // given.
  v->name = strdup(name ? name : "");
  return v;
}

void variable_t_delete(variable_t* v) {
  if (!v) return;
  free(v->name);
  ast_node_t_delete(v->initializer);
  ast_node_t_delete(v->dims);
  delete v;
}

function_t* function_t_new(const char* name) {
  function_t* f = new function_t{};
  f->name = strdup(name ? name : "");
  return f;
}

void function_t_delete(function_t* f) {
  if (!f) return;
  free(f->name);
  ast_node_t_delete(f->params);
  scope_t_delete(f->body);
  delete f;
}

scope_t* scope_t_new() { return new scope_t{}; }

void scope_t_delete(scope_t* s) {
  if (!s) return;
  // The item index holds views of the items' names and is keyed by the address of s->items, so it
  // is forgotten before the items are freed; otherwise a scope later allocated at the same address
  // would find stale entries.
  scope_items_changed(s);
  ast_node_t_delete(s->items);
  delete s;
}

expression_t* expression_t_new(int kind) {
  expression_t* e = new expression_t{};
  e->type = inferred_type_t_new();
  e->expr_type = kind;
  return e;
}

void expression_t_delete(expression_t* e) {
  if (!e) return;
  inferred_type_t_delete(e->type);
  free(e->value);
  ast_node_t_delete(e->elements);
  ast_node_t_delete(e->args);
  ast_node_t_delete(e->indices);
  ast_node_t_delete(e->dim);
  ast_node_t_delete(e->operand);
  ast_node_t_delete(e->left);
  ast_node_t_delete(e->right);
  ast_node_t_delete(e->key);
  delete e;
}

statement_t* statement_t_new(int kind) {
  statement_t* s = new statement_t{};
  s->stmt_type = kind;
  return s;
}

void statement_t_delete(statement_t* s) {
  if (!s) return;
  ast_node_t_delete(s->par[0]);
  ast_node_t_delete(s->par[1]);
  delete s;
}

ast_node_t* ast_node_t_new(const location_t* loc, int kind, ...) {
  ast_node_t* node = new ast_node_t{};
  node->node_type = kind;
  if (loc) node->loc = *loc;
  node->code_from = -1;
  node->code_to = -1;
  va_list ap;
  va_start(ap, kind);
  switch (kind) {
    case AST_NODE_STATIC_TYPE:
      node->payload = static_type_t_new(va_arg(ap, const char*));
      break;
    case AST_NODE_VARIABLE:
      node->payload = variable_t_new(va_arg(ap, const char*));
      break;
    case AST_NODE_FUNCTION:
      node->payload = function_t_new(va_arg(ap, const char*));
      break;
    case AST_NODE_SCOPE: {
      scope_t* s = scope_t_new();
      s->parent = va_arg(ap, scope_t*);
      // A new scope inherits its parent's function, so every nested block of a function body
      // reaches the function's parameters through find_in_scope.
      if (s->parent) s->function = s->parent->function;
      node->payload = s;
      break;
    }
    case AST_NODE_EXPRESSION: {
      int ekind = va_arg(ap, int);
      expression_t* e = expression_t_new(ekind);
      // Only the four kinds below read more variadic arguments, in the order the kind lists them;
      // other kinds leave their fields zero for the caller to fill.
      switch (ekind) {
        case EXPR_POSTFIX:
          e->operand = va_arg(ap, ast_node_t*);
          e->op = va_arg(ap, int);
          break;
        case EXPR_PREFIX:
          e->op = va_arg(ap, int);
          e->operand = va_arg(ap, ast_node_t*);
          break;
        case EXPR_BINARY:
          e->left = va_arg(ap, ast_node_t*);
          e->op = va_arg(ap, int);
          e->right = va_arg(ap, ast_node_t*);
          break;
        case EXPR_CAST:
          e->cast_type = va_arg(ap, static_type_t*);
          e->operand = va_arg(ap, ast_node_t*);
          break;
        default:
          break;
      }
      node->payload = e;
      break;
    }
    case AST_NODE_STATEMENT:
      node->payload = statement_t_new(va_arg(ap, int));
      break;
    default:
      break;
  }
  va_end(ap);
  return node;
}

static void delete_payload(ast_node_t* node) {
  switch (node->node_type) {
    case AST_NODE_STATIC_TYPE: static_type_t_delete(node_static_type(node)); break;
    case AST_NODE_VARIABLE: variable_t_delete(node_variable(node)); break;
    case AST_NODE_SCOPE: scope_t_delete(node_scope(node)); break;
    case AST_NODE_FUNCTION: function_t_delete(node_function(node)); break;
    case AST_NODE_EXPRESSION: expression_t_delete(node_expression(node)); break;
    case AST_NODE_STATEMENT: statement_t_delete(node_statement(node)); break;
    default: break;
  }
}

void ast_node_t_delete(ast_node_t* node) {
  // Iterative along the chain so that long chains cannot exhaust the stack.
  while (node) {
    ast_node_t* next = node->next;
    delete_payload(node);
    delete node;
    node = next;
  }
}

namespace {

// The roles of a statement's two fields.
void statement_roles(int stmt_type, int roles[2]) {
  // Maps each par slot to the role visitors see: a for loop keeps all its parts as bodies, a pardo
  // has its body first and its thread count second, and unlisted kinds such as return and break
  // fall to CHILD_VALUE.
  switch (stmt_type) {
    case STMT_COND:
    case STMT_WHILE:
    case STMT_DO:
      roles[0] = CHILD_CONDITION;
      roles[1] = CHILD_BODY;
      return;
    case STMT_FOR:
      roles[0] = roles[1] = CHILD_BODY;
      return;
    case STMT_PARDO:
      roles[0] = CHILD_BODY;
      roles[1] = CHILD_COUNT;
      return;
    case STMT_BREAKPOINT:
      roles[0] = roles[1] = CHILD_CONDITION;
      return;
    default:
      roles[0] = roles[1] = CHILD_VALUE;
      return;
  }
}

}  // namespace

void ast_visit_children(ast_node_t* node, ast_child_visitor visit, void* context) {
  if (!node) return;
  auto chain = [&](ast_node_t* first, int role, int slot) {
    for (ast_node_t* n = first; n; n = n->next) visit(n, role, slot, context);
  };
  switch (node->node_type) {
    case AST_NODE_SCOPE:
      chain(node_scope(node)->items, CHILD_ITEM, 0);
      return;
    case AST_NODE_FUNCTION: {
      function_t* f = node_function(node);
      chain(f->params, CHILD_PARAM, 0);
      // Parameters take slot 0 and the body's items slot 1; a prototype or built-in with no body
      // yields only its parameters.
      if (f->body) chain(f->body->items, CHILD_ITEM, 1);
      return;
    }
    case AST_NODE_VARIABLE: {
      variable_t* v = node_variable(node);
      chain(v->dims, CHILD_DIM, 0);
      chain(v->initializer, CHILD_INITIALIZER, 1);
      return;
    }
    case AST_NODE_STATEMENT: {
      statement_t* st = node_statement(node);
      int roles[2];
      statement_roles(st->stmt_type, roles);
      for (int i = 0; i < 2; i++) chain(st->par[i], roles[i], i);
      return;
    }
    case AST_NODE_EXPRESSION: {
      expression_t* e = node_expression(node);
      // Every field is visited whatever the expression's kind, since fields a kind does not use
      // stay null from creation and chain skips them; the slots 0 to 7 tell the fields apart.
      chain(e->operand, CHILD_OPERAND, 0);
      chain(e->left, CHILD_OPERAND, 1);
      chain(e->right, CHILD_OPERAND, 2);
      chain(e->args, CHILD_OPERAND, 3);
      chain(e->indices, CHILD_OPERAND, 4);
      chain(e->dim, CHILD_OPERAND, 5);
      chain(e->elements, CHILD_OPERAND, 6);
      chain(e->key, CHILD_KEY, 7);
      return;
    }
    default:
      return;
  }
}

const char* ast_node_name(const ast_node_t* node) {
  if (!node) return nullptr;
  switch (node->node_type) {
    case AST_NODE_STATIC_TYPE: return node_static_type(node)->name;
    case AST_NODE_VARIABLE: return node_variable(node)->name;
    case AST_NODE_FUNCTION: return node_function(node)->name;
    default: return nullptr;
  }
}

// Linear scan that returns the first node of the name; unnamed nodes such as statements and
// expressions are passed over.
ast_node_t* ast_node_find(ast_node_t* chain, const char* name) {
  if (!name) return nullptr;
  for (ast_node_t* n = chain; n; n = n->next) {
    const char* nn = ast_node_name(n);
    if (nn && strcmp(nn, name) == 0) return n;
  }
  return nullptr;
}

int length(const ast_node_t* chain) {
  int n = 0;
  for (; chain; chain = chain->next) n++;
  return n;
}

void ast_node_append(ast_node_t** chain, ast_node_t* node) {
  while (*chain) chain = &(*chain)->next;
  *chain = node;
}

namespace {

// The name index of a chain that grows at its end (a scope's items, the
// unit's types or functions), keyed by the address of the chain's head: every
// named node up to `tail`, the first of each name. Nodes appended after
// `tail` are indexed on the next use.
struct chain_index_t {
  ast_node_t* tail = nullptr;
  // The keys view the names owned by the nodes' records, so the entry must be forgotten before
  // those nodes are freed.
  std::unordered_map<std::string_view, ast_node_t*> names;
};

std::unordered_map<ast_node_t* const*, chain_index_t>& chain_indexes() {
  static std::unordered_map<ast_node_t* const*, chain_index_t> indexes;
  return indexes;
}

// operator[] creates an empty entry on first use. The scan starts after tail, or at the head when
// nothing is indexed yet, and emplace keeps the earlier node when a name repeats. For example,
// with items a, b, a indexed and then c appended directly, the next call scans only c and the map
// still holds the first a.
chain_index_t& indexed(ast_node_t** head) {
  chain_index_t& ix = chain_indexes()[head];
  for (ast_node_t* n = ix.tail ? ix.tail->next : *head; n; n = n->next) {
    if (const char* name = ast_node_name(n)) ix.names.emplace(name, n);
    ix.tail = n;
  }
  return ix;
}

}  // namespace

// The first indexed call brings tail up to the chain's current end, so the new chain is linked
// after the true last node; the second indexes the new nodes. On an empty chain tail stays null
// and chain becomes the head.
void indexed_append(ast_node_t** head, ast_node_t* chain) {
  if (!chain) return;
  chain_index_t& ix = indexed(head);
  if (ix.tail)
    ix.tail->next = chain;
  else
    *head = chain;
  indexed(head);
}

ast_node_t* indexed_find(ast_node_t** head, const char* name) {
  if (!name) return nullptr;
  chain_index_t& ix = indexed(head);
  auto it = ix.names.find(name);
  return it == ix.names.end() ? nullptr : it->second;
}

void index_forget(ast_node_t** head) { chain_indexes().erase(head); }

void scope_append(scope_t* s, ast_node_t* chain) { indexed_append(&s->items, chain); }
ast_node_t* scope_find(scope_t* s, const char* name) { return indexed_find(&s->items, name); }
void scope_items_changed(scope_t* s) { index_forget(&s->items); }

// Looks the name up among a scope's own declarations: first the parameters of
// its function when it has one, then its items.
static ast_node_t* find_in_scope(scope_t* s, const char* name) {
  // Because parameters are searched first, a parameter shadows an item of the same name in any
  // scope of its function.
  ast_node_t* n = s->function ? ast_node_find(s->function->params, name) : nullptr;
  return n ? n : scope_find(s, name);
}

// Sets one bit per place the name is found, checked from the outermost inward: functions, the root
// scope, the nearest scope between the current one and the root, then the current scope. found
// keeps the last hit, so out gets the innermost declaration. For example, a name declared both
// globally and in the current scope returns ROLE_GLOBAL | ROLE_LOCAL with out pointing at the
// local.
int ident_role(ast_t* ast, const char* name, ast_node_t** out) {
  if (out) *out = nullptr;
  int bits = 0;
  ast_node_t* found = nullptr;
  ast_node_t* n = indexed_find(&ast->functions, name);
  if (n) {
    bits |= ROLE_FUNCTION;
    found = n;
  }
  n = scope_find(ast->root_scope, name);
  if (n) {
    bits |= ROLE_GLOBAL;
    found = n;
  }
  scope_t* cur = ast->current_scope;
  if (cur != ast->root_scope) {
    // The walk starts at the parent, stops at the first hit and never reaches the root scope,
    // which was searched above; from the root scope itself this search is skipped.
    for (scope_t* s = cur->parent; s && s != ast->root_scope; s = s->parent) {
      n = find_in_scope(s, name);
      if (n) {
        bits |= ROLE_PARENT_LOCAL;
        found = n;
        break;
      }
    }
  }
  n = find_in_scope(cur, name);
  if (n) {
    bits |= ROLE_LOCAL;
    found = n;
  }
  if (out) *out = found;
  return bits;
}

// Reports the first set bit in the order function, global, local, parent local, which need not
// match the declaration ident_role returned through out.
const char* role_name(int role) {
  if (role & ROLE_FUNCTION) return "function";
  if (role & ROLE_GLOBAL) return "global variable";
  if (role & ROLE_LOCAL) return "local variable";
  if (role & ROLE_PARENT_LOCAL) return "local variable in parent's scope";
  return "??? (this should not happen)";
}

// True for a plain int type, or for a compound type holding exactly one item that is itself a
// plain int.
bool expr_int(const expression_t* e) {
  if (!e || !e->type) return false;
  const inferred_type_t* t = e->type;
  if (!t->compound) return t->type == __type__int;
  return t->items && !t->items->next && !t->items->type->compound && t->items->type->type == __type__int;
}

}  // namespace kx
