#include "compiler/debug_writer.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/binary.h"

namespace kx {

namespace {

constexpr int NONE = -2;

// A list in order of first addition, with the position of each entry at hand.
template <typename T, typename Key = T>
struct ordered_set {
  std::vector<T> list;
  std::unordered_map<Key, int> position;

  int index_of(const Key& key) const {
    auto found = position.find(key);
    return found == position.end() ? -1 : found->second;
  }
  // The entry's position, adding it at the end when it is new.
  int add(T value, const Key& key) {
    auto [it, added] = position.emplace(key, int(list.size()));
    if (added) list.push_back(value);
    return it->second;
  }
  size_t size() const { return list.size(); }
};

// What one call of emit_debug_section collects.
struct debug_writer_state {
  ordered_set<const char*, std::string> files;  // not owned: point into the source-file records
  ordered_set<ast_node_t*> items;               // nodes with code and a source position
  ordered_set<scope_t*> scopes;                 // scope 0 is the root scope
  ordered_set<ast_node_t*> variables;
  int code_size = 0;
  std::vector<int> code_source;                 // item index per code byte
  std::vector<int> code_scope;                  // scope index per code byte
};

debug_writer_state g_state;

int file_index(const char* name) { return name ? g_state.files.index_of(name) : -1; }

void claim(std::vector<int>& map, int from, int to, int value) {
  for (int k = from < 0 ? 0 : from; k <= to && k < g_state.code_size; k++)
    if (map[size_t(k)] == NONE) map[size_t(k)] = value;
}

void out_u32(writer_t* w, uint32_t v) {
  unsigned char bytes[4];
  write_i32(bytes, int32_t(v));
  out_raw(w, bytes, 4);
}

void out_string(writer_t* w, const char* s) { out_raw(w, s, int(std::strlen(s)) + 1); }

// Map entries at every address where the value changes (address 0 only when asked).
void write_map(writer_t* w, const std::vector<int>& map, bool entry_at_zero) {
  std::vector<int> addresses;
  if (entry_at_zero && g_state.code_size > 0) addresses.push_back(0);
  for (int k = 1; k < g_state.code_size; k++)
    if (map[size_t(k)] != map[size_t(k - 1)]) addresses.push_back(k);
  out_u32(w, uint32_t(addresses.size()));
  for (int k : addresses) {
    out_u32(w, uint32_t(k));
    out_u32(w, uint32_t(map[size_t(k)]));
  }
}

}  // namespace

void gather_node(ast_node_t* node) {
  if (!node) return;
  // Children first, so that an inner node claims its code bytes before its container:
  // the items of scopes and bodies, parameters and the scopes statements run (not their
  // conditions and values, which are parts of the statement's own range).
  ast_for_each_child(node, [](ast_node_t* child, int role, int) {
    if (role == CHILD_ITEM || role == CHILD_PARAM || role == CHILD_BODY) gather_node(child);
  });

  if (node->loc.first_file && node->code_from >= 0 && node->code_to >= 0) {
    g_state.files.add(node->loc.first_file, node->loc.first_file);
    int e = g_state.items.add(node, node);
    claim(g_state.code_source, node->code_from, node->code_to, e);
  }

  scope_t* scope = nullptr;
  if (node->node_type == AST_NODE_SCOPE) scope = node_scope(node);
  if (node->node_type == AST_NODE_FUNCTION) scope = node_function(node)->body;
  if (scope) {
    int e = g_state.scopes.add(scope, scope);
    if (node->code_from >= 0 && node->code_from <= node->code_to)
      claim(g_state.code_scope, node->code_from, node->code_to, e);
  }

  if (node->node_type == AST_NODE_VARIABLE) g_state.variables.add(node, node);
}

void emit_debug_section(writer_t* w, ast_t* ast, int code_size) {
  g_state = debug_writer_state{};
  g_state.scopes.add(ast->root_scope, ast->root_scope);
  unsigned char tag = TAG_DEBUG;
  out_raw(w, &tag, 1);
  g_state.code_size = code_size < 0 ? 0 : code_size;
  g_state.code_source.assign(size_t(g_state.code_size), NONE);
  g_state.code_scope.assign(size_t(g_state.code_size), NONE);

  for (ast_node_t* f = ast->functions; f; f = f->next) gather_node(f);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) gather_node(n);

  // Files.
  out_u32(w, uint32_t(g_state.files.size()));
  for (const char* f : g_state.files.list) out_string(w, f);

  // Functions with a body: their item and name.
  uint32_t n_functions = 0;
  for (ast_node_t* f = ast->functions; f; f = f->next)
    if (node_function(f)->body) n_functions++;
  out_u32(w, n_functions);
  for (ast_node_t* f = ast->functions; f; f = f->next) {
    function_t* fn = node_function(f);
    if (!fn->body) continue;
    int e = g_state.items.index_of(f);
    out_u32(w, uint32_t(e < 0 ? int(g_state.items.size()) : e));
    out_string(w, fn->name);
  }

  // Items and the item map.
  out_u32(w, uint32_t(g_state.items.size()));
  for (ast_node_t* item : g_state.items.list) {
    out_u32(w, uint32_t(file_index(item->loc.first_file)));
    out_u32(w, uint32_t(item->loc.first_line));
    out_u32(w, uint32_t(item->loc.first_column));
    out_u32(w, uint32_t(item->loc.last_line));
    out_u32(w, uint32_t(item->loc.last_column));
  }
  write_map(w, g_state.code_source, false);

  // Types, numbered in chain order (the four basic types first).
  uint32_t n_types = 0;
  for (ast_node_t* t = ast->types; t; t = t->next) node_static_type(t)->number = int(n_types++);
  out_u32(w, n_types);
  for (ast_node_t* t = ast->types; t; t = t->next) {
    static_type_t* type = node_static_type(t);
    uint32_t n_members = 0;
    for (static_type_member_t* m = type->members; m; m = m->next) n_members++;
    out_string(w, type->name);
    out_u32(w, n_members);
    for (static_type_member_t* m = type->members; m; m = m->next) {
      out_string(w, m->name);
      out_u32(w, uint32_t(m->type->number));
    }
  }

  // Scope map: code outside every scope belongs to the root scope.
  for (int& s : g_state.code_scope)
    if (s == NONE) s = 0;
  write_map(w, g_state.code_scope, true);

  // Scopes and their variables.
  out_u32(w, uint32_t(g_state.scopes.size()));
  // The variables of each scope, in collection order.
  std::unordered_map<scope_t*, std::vector<ast_node_t*>> scope_variables;
  for (ast_node_t* v : g_state.variables.list) scope_variables[node_variable(v)->scope].push_back(v);
  for (scope_t* scope : g_state.scopes.list) {
    int parent = scope->parent ? g_state.scopes.index_of(scope->parent) : -1;
    out_u32(w, uint32_t(parent >= 0 ? parent : NONE));
    const std::vector<ast_node_t*>& vars = scope_variables[scope];
    out_u32(w, uint32_t(vars.size()));
    for (ast_node_t* node : vars) {
      variable_t* v = node_variable(node);
      if (node->code_from < 0) node->code_from = 0;
      out_string(w, v->name);
      out_u32(w, uint32_t(v->type ? v->type->number : 0));
      out_u32(w, uint32_t(v->num_dim));
      out_u32(w, uint32_t(node->code_from));
      out_u32(w, uint32_t(v->addr));
    }
  }
}

}  // namespace kx
