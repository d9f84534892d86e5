// Code generation: storage layout, declarations, statements, expressions and the binary
// file.
#include "compiler/code_generation.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/opcodes.h"
#include "compiler/debug_writer.h"

namespace kx {

namespace {

ast_t* g_ast = nullptr;   // the unit being compiled
int g_was_error = 0;      // set by every reported error
int g_error_count = 0;    // errors reported so far, to see whether a node failed
int g_a_depth = 0;        // cells on the auxiliary stack at this point of an expression
bool g_array_argument = false;  // an array variable is being passed whole to a function

constexpr int ADD_INSTR_BUFFER = 4096;

// Frees a malloc'ed int list when leaving a scope.
struct int_list {
  int* items = nullptr;
  int count = 0;
  ~int_list() { std::free(items); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Code buffer and instruction assembler
// ---------------------------------------------------------------------------

code_block_t* code_block_t_new() {
  auto* b = static_cast<code_block_t*>(std::malloc(sizeof(code_block_t)));
  b->capacity = 16;
  b->size = 0;
  b->bytes = static_cast<unsigned char*>(std::malloc(size_t(b->capacity)));
  return b;
}

void code_block_t_delete(code_block_t* block) {
  if (!block) return;
  std::free(block->bytes);
  std::free(block);
}

void code_block_push(code_block_t* block, const void* bytes, int n) {
  if (n <= 0) return;
  bool grown = false;
  while (block->capacity - block->size <= n) {
    block->capacity *= 2;
    grown = true;
  }
  if (grown) block->bytes = static_cast<unsigned char*>(std::realloc(block->bytes, size_t(block->capacity)));
  std::memcpy(block->bytes + block->size, bytes, size_t(n));
  block->size += n;
}

void add_code_block(code_block_t* dst, const code_block_t* src) { code_block_push(dst, src->bytes, src->size); }

void add_instr(code_block_t* block, int op, ...) {
  static unsigned char buffer[ADD_INSTR_BUFFER];
  int n = 0;
  va_list args;
  va_start(args, op);
  while (op != 0) {
    if (n > ADD_INSTR_BUFFER - 5) {  // flush a very long list in pieces
      code_block_push(block, buffer, n);
      n = 0;
    }
    buffer[n++] = static_cast<unsigned char>(op);
    int width = instr_width(op);
    if (width == 4) {
      write_i32(buffer + n, va_arg(args, int));
      n += 4;
    } else if (width == 1) {
      buffer[n++] = static_cast<unsigned char>(va_arg(args, int));
    }
    // The auxiliary stack's depth is known statically inside an expression.
    if (op == S2A) g_a_depth++;
    if (op == POPA && g_a_depth > 0) g_a_depth--;
    op = va_arg(args, int);
  }
  va_end(args);
  code_block_push(block, buffer, n);
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void error(const location_t* loc, const char* format, ...) {
  g_was_error = 1;
  g_error_count++;
  error_t* e = error_t_new();
  const char* file = loc && loc->first_file ? loc->first_file : "<built-in>";
  append_error_msg(e, "%s %d %d: ", file, loc ? loc->first_line : 0, loc ? loc->first_column : 0);
  va_list args;
  va_start(args, format);
  append_error_va(e, format, args);
  va_end(args);
  emit_error(e);
}

// ---------------------------------------------------------------------------
// Types and variables
// ---------------------------------------------------------------------------

namespace {

// The static type of an expression when it is not a list, else none.
static_type_t* expr_static_type(const ast_node_t* node) {
  expression_t* e = node_expression(node);
  if (!e || !e->type || e->type->compound) return nullptr;
  return e->type->type;
}

bool expr_is(const ast_node_t* node, const static_type_t* t) {
  static_type_t* s = expr_static_type(node);
  return s && s == t;
}
bool expr_is_int(const ast_node_t* node) { return expr_is(node, __type__int); }
bool expr_is_float(const ast_node_t* node) { return expr_is(node, __type__float); }

// A record or an initializer list.
bool expr_is_compound(const ast_node_t* node) {
  expression_t* e = node_expression(node);
  if (!e || !e->type) return false;
  if (e->type->compound) return true;
  return e->type->type && e->type->type->members;
}

bool expr_is_record(const ast_node_t* node) {
  static_type_t* s = expr_static_type(node);
  return s && s->members;
}

// An array variable named as a whole.
bool is_whole_array(const ast_node_t* node) {
  expression_t* e = node_expression(node);
  return e && e->expr_type == EXPR_VAR_NAME && e->variable && e->variable->num_dim > 0;
}

bool frame_relative(const variable_t* v) { return v->scope && v->scope->function; }

void push_variable_address(code_block_t* b, const variable_t* v) {
  add_instr(b, PUSHC, v->addr, 0);
  if (frame_relative(v)) add_instr(b, FBASE, 0);
}

// Follows casts and member accesses inwards.
ast_node_t* place_base(ast_node_t* node) {
  for (;;) {
    expression_t* e = node_expression(node);
    if (!e) return node;
    if ((e->expr_type == EXPR_CAST || e->expr_type == EXPR_SPECIFIER) && e->operand) {
      node = e->operand;
      continue;
    }
    return node;
  }
}

// A place that can be stored into: a non-array variable or an array element, possibly
// under casts and member accesses.
bool is_assignable(ast_node_t* node) {
  expression_t* e = node_expression(place_base(node));
  if (!e) return false;
  if (e->expr_type == EXPR_ARRAY_ELEMENT) return true;
  return e->expr_type == EXPR_VAR_NAME && e->variable && e->variable->num_dim == 0;
}

bool is_heap_place(ast_node_t* node) {
  expression_t* e = node_expression(place_base(node));
  return e && e->expr_type == EXPR_ARRAY_ELEMENT;
}

int layout_of_expr(const ast_node_t* node, int_list& out) {
  expression_t* e = node_expression(node);
  out.count = e ? inferred_type_layout(e->type, &out.items) : 0;
  return out.count;
}

int element_bytes(int code) { return code == BASIC_CHAR ? 1 : 4; }

bool conversion_needed(int c) { return ((c & CONV_SRC_FLOAT) != 0) != ((c & CONV_DST_FLOAT) != 0); }
int conversion_instr(int c) { return (c & CONV_DST_FLOAT) ? INT2FLOAT : FLOAT2INT; }

}  // namespace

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

// ---------------------------------------------------------------------------
// Storage layout
// ---------------------------------------------------------------------------

namespace {

// The item at a position of a scope node's chain.
ast_node_t* scope_item(ast_node_t* scope_node, int position) {
  scope_t* s = node_scope(scope_node);
  ast_node_t* n = s ? s->items : nullptr;
  while (n && position-- > 0) n = n->next;
  return n;
}

// Items of a scope, advancing the running address past every variable.
int assign_items(int r, ast_node_t* items) {
  for (ast_node_t* n = items; n; n = n->next) r = assign_node_variable_addresses(r, n);
  return r;
}

}  // namespace

int assign_node_variable_addresses(int r, ast_node_t* node) {
  if (!node) return r;
  switch (node->node_type) {
    case AST_NODE_VARIABLE: {
      variable_t* v = node_variable(node);
      v->addr = r;
      return r + variable_size(v);
    }
    case AST_NODE_SCOPE:
      assign_items(r, node_scope(node)->items);
      return r;
    case AST_NODE_STATEMENT: {
      statement_t* st = node_statement(node);
      switch (st->stmt_type) {
        case STMT_FOR: {
          // A for loop's first part that declares several variables is wrapped in a block:
          // its variables live as long as the loop, so they advance the loop's own address.
          scope_t* s = node_scope(st->par[0]);
          if (!s) return r;
          int loop_r = r;
          for (ast_node_t* n = s->items; n; n = n->next) {
            if (n == s->items && n->node_type == AST_NODE_SCOPE)
              loop_r = assign_items(loop_r, node_scope(n)->items);
            else
              loop_r = assign_node_variable_addresses(loop_r, n);
          }
          return r;
        }
        case STMT_PARDO:
          assign_node_variable_addresses(r, st->par[0]);
          return r;
        case STMT_COND:
        case STMT_WHILE:
        case STMT_DO:
          assign_node_variable_addresses(r, st->par[1]);
          return r;
        default:
          return r;
      }
    }
    default:
      return r;
  }
}

// ---------------------------------------------------------------------------
// Loads, stores and conversions
// ---------------------------------------------------------------------------

void emit_code_load_value(code_block_t* b, int heap, int length, const int* layout) {
  auto load = [&](int code) {
    if (code == BASIC_CHAR)
      add_instr(b, heap ? LDBH : LDB, 0);
    else
      add_instr(b, heap ? LDCH : LDC, 0);
  };
  if (length <= 0) return;
  if (length == 1) {
    load(layout[0]);
    return;
  }
  std::vector<int> offsets(size_t(length), 0);
  for (int i = 1; i < length; i++) offsets[size_t(i)] = offsets[size_t(i - 1)] + element_bytes(layout[i - 1]);
  add_instr(b, S2A, 0);
  for (int i = length - 1; i >= 0; i--) {
    if (offsets[size_t(i)] != 0) add_instr(b, PUSHC, offsets[size_t(i)], ADD_INT, 0);
    load(layout[i]);
    if (i != 0) add_instr(b, A2S, 0);
  }
  add_instr(b, POPA, 0);
}

namespace {

// The conversion of one element while the address waits on top of it.
void wrapped_conversion(code_block_t* b, int c) {
  if (!conversion_needed(c)) return;
  add_instr(b, S2A, POP, conversion_instr(c), A2S, POPA, 0);
}

void store_element(code_block_t* b, int heap, int c) {
  if (c & CONV_DST_CHAR)
    add_instr(b, heap ? STBH : STB, 0);
  else
    add_instr(b, heap ? STCH : STC, 0);
}

}  // namespace

void emit_code_store_value(code_block_t* b, int heap, const int* conversions, int count) {
  if (count == 1) {
    wrapped_conversion(b, conversions[0]);
    store_element(b, heap, conversions[0]);
    return;
  }
  if (count == 0) {  // nothing to store: drop the address
    add_instr(b, POP, 0);
    return;
  }
  add_instr(b, S2A, 0);
  int o = 0;
  for (int i = 0; i < count; i++) {
    if (o != 0) add_instr(b, PUSHC, o, ADD_INT, 0);
    wrapped_conversion(b, conversions[i]);
    store_element(b, heap, conversions[i]);
    if (i != count - 1) add_instr(b, A2S, 0);
    o += (conversions[i] & CONV_DST_CHAR) ? 1 : 4;
  }
  add_instr(b, POPA, 0);
}

void emit_code_cast_value(code_block_t* b, const int* conversions, int count) {
  bool any = false;
  for (int i = 0; i < count; i++) any = any || conversion_needed(conversions[i]);
  if (!any) return;
  for (int i = 0; i < count; i++) {
    if (conversion_needed(conversions[i])) add_instr(b, conversion_instr(conversions[i]), 0);
    if (i != count - 1) add_instr(b, S2A, POP, 0);
  }
  for (int i = 0; i < count - 1; i++) add_instr(b, A2S, POPA, 0);
}

// ---------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------

namespace {

void emit_expression(code_block_t* b, ast_node_t* node, int want_address, int discard);

bool refuse_address(ast_node_t* node, int want_address) {
  if (!want_address) return false;
  error(&node->loc, "cannot take address of expression");
  return true;
}

void emit_literal(code_block_t* b, expression_t* e, int discard) {
  if (discard) return;
  int remaining = e->value_size;
  while (remaining >= 4) {
    add_instr(b, PUSHC, read_i32(e->value + remaining - 4), 0);
    remaining -= 4;
  }
  while (remaining > 0) {
    add_instr(b, PUSHB, int(e->value[remaining - 1]), 0);
    remaining--;
  }
}

void emit_var_name(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  variable_t* v = e->variable;
  if (discard) return;
  if (v->num_dim > 0 && !want_address && !g_array_argument) {
    // A whole array is a value only as the argument of an array parameter.
    error(&node->loc, "operation not permitted for arrays");
    return;
  }
  push_variable_address(b, v);
  if (want_address) return;
  if (v->num_dim > 0) {
    add_instr(b, S2A, 0);
    for (int k = v->num_dim + 1; k >= 1; k--) add_instr(b, PUSHC, 4 * k, ADD_INT, LDD, A2S, 0);
    add_instr(b, LDD, POPA, 0);
    return;
  }
  int_list layout;
  layout.count = static_type_layout(v->type, &layout.items);
  emit_code_load_value(b, 0, layout.count, layout.items);
}

// Whether evaluating the expression calls a function of the program.
bool calls_a_function(const ast_node_t* node) {
  for (; node; node = node->next) {
    const expression_t* e = node_expression(node);
    if (!e) continue;
    if (e->expr_type == EXPR_CALL && e->function && e->function->body) return true;
    if (calls_a_function(e->args) || calls_a_function(e->indices) || calls_a_function(e->dim) ||
        calls_a_function(e->operand) || calls_a_function(e->left) || calls_a_function(e->right) ||
        calls_a_function(e->elements))
      return true;
  }
  return false;
}

// Compiles a one-cell value while cells of the enclosing code wait on the auxiliary stack.
// The auxiliary stack belongs to the thread, not to a call: a function called here must not
// find those cells there (reversing the stack would move them), so they are parked on the
// operand stack during a call and put back under the value afterwards.
void emit_scalar_beside_waiting_cells(code_block_t* b, ast_node_t* node) {
  int waiting = g_a_depth;
  bool park = waiting > 0 && calls_a_function(node);
  if (park)
    for (int i = 0; i < waiting; i++) add_instr(b, A2S, POPA, 0);
  emit_expression(b, node, 0, 0);
  if (park)
    for (int i = 0; i < waiting; i++) add_instr(b, SWS, S2A, POP, 0);
}

void emit_array_element(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  variable_t* v = e->variable;
  if (v->num_dim == 0) {
    error(&node->loc, "%s is not an array", v->name);
    return;
  }
  int n = length(e->indices);
  if (discard) {
    for (ast_node_t* i = e->indices; i; i = i->next) emit_expression(b, i, 0, 1);
    return;
  }
  for (ast_node_t* i = e->indices; i; i = i->next) {
    emit_scalar_beside_waiting_cells(b, i);
    if (n >= 2) add_instr(b, S2A, POP, 0);
  }
  if (n >= 2)
    for (int k = 0; k < n; k++) add_instr(b, A2S, POPA, 0);
  push_variable_address(b, v);
  add_instr(b, S2A, IDX, n, PUSHC, v->type->size, MULT_INT, A2S, POPA, LDD, ADD_INT, 0);
  if (want_address) return;
  int_list layout;
  layout.count = static_type_layout(v->type, &layout.items);
  emit_code_load_value(b, 1, layout.count, layout.items);
}

void emit_specifier(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  static_type_member_t* m = e->member;
  ast_node_t* base = place_base(e->operand);
  expression_t* be = node_expression(base);
  int_list layout;
  layout.count = static_type_layout(m->type, &layout.items);
  bool place = be && (be->expr_type == EXPR_ARRAY_ELEMENT ||
                      (be->expr_type == EXPR_VAR_NAME && be->variable && be->variable->num_dim == 0));
  if (place) {
    emit_expression(b, e->operand, 1, 0);
    add_instr(b, PUSHC, m->offset, ADD_INT, 0);
    if (want_address) return;
    emit_code_load_value(b, be->expr_type == EXPR_ARRAY_ELEMENT, layout.count, layout.items);
  } else {
    if (be && be->type && be->type->compound) {
      error(&node->loc, "cannot apply specifier to compound type");
      return;
    }
    if (refuse_address(node, want_address)) return;
    emit_expression(b, e->operand, 0, 0);
    static_type_t* record = expr_static_type(e->operand);
    for (static_type_member_t* x = record ? record->members : nullptr; x; x = x->next) {
      int cells = static_type_layout(x->type, nullptr);
      for (int i = 0; i < cells; i++) {
        if (x == m) add_instr(b, S2A, 0);
        add_instr(b, POP, 0);
      }
    }
    for (int i = 0; i < layout.count; i++) add_instr(b, A2S, POPA, 0);
  }
  if (discard)
    for (int i = 0; i < layout.count; i++) add_instr(b, POP, 0);
}

void emit_call(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  function_t* f = e->function;
  if (refuse_address(node, want_address)) return;
  // A call of a void function gives no value: where one is needed and no check of the
  // context has refused it already (operands, indices, sizes), it fails the type check.
  if (!discard && static_type_layout(f->return_type, nullptr) == 0) {
    error(&node->loc, "type check error");
    return;
  }
  if (length(e->args) != length(f->params)) {
    error(&node->loc, "wrong number of parameters in call to '%s'", f->name);
    return;
  }
  // Arguments from the last to the first, so that the first ends on top.
  std::vector<ast_node_t*> args, params;
  for (ast_node_t* a = e->args; a; a = a->next) args.push_back(a);
  for (ast_node_t* p = f->params; p; p = p->next) params.push_back(p);
  for (size_t k = args.size(); k-- > 0;) {
    ast_node_t* arg = args[k];
    variable_t* p = node_variable(params[k]);
    expression_t* ae = node_expression(arg);
    if (p->num_dim > 0 || is_whole_array(arg)) {
      // An array is passed as its descriptor: same element type and dimensions only.
      if (!is_whole_array(arg) || p->num_dim != ae->variable->num_dim || p->type != ae->variable->type) {
        error(&arg->loc, "incompatible type in function call");
        return;
      }
      g_array_argument = true;
      emit_expression(b, arg, 0, 0);
      g_array_argument = false;
      continue;
    }
    int_list conv;
    if (!ae || !inferred_type_compatible(p->type, ae->type, &conv.items, &conv.count)) {
      error(&arg->loc, "incompatible type in function call");
      return;
    }
    emit_expression(b, arg, 0, 0);
    emit_code_cast_value(b, conv.items, conv.count);
  }
  if (std::strcmp(f->name, "sqrt") == 0) {
    add_instr(b, SQRT, 0);
  } else if (std::strcmp(f->name, "sqrtf") == 0) {
    add_instr(b, SQRTF, 0);
  } else if (std::strcmp(f->name, "log") == 0) {
    add_instr(b, LOG, 0);
  } else if (std::strcmp(f->name, "logf") == 0) {
    add_instr(b, LOGF, 0);
  } else if (!f->body) {
    error(&node->loc, "function was only declared without definition");
    return;
  } else {
    add_instr(b, CALL, f->index, 0);
  }
  if (discard) {
    int cells = static_type_layout(f->return_type, nullptr);
    for (int i = 0; i < cells; i++) add_instr(b, POP, 0);
  }
}

void emit_cast(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (is_whole_array(e->operand)) {
    error(&node->loc, "cannot cast array");
    return;
  }
  expression_t* oe = node_expression(e->operand);
  int_list conv;
  if (!oe || !inferred_type_compatible(e->cast_type, oe->type, &conv.items, &conv.count)) {
    error(&node->loc, "incompatible types for cast");
    return;
  }
  emit_expression(b, e->operand, want_address, discard);
  if (!want_address && !discard) emit_code_cast_value(b, conv.items, conv.count);
}

void emit_sort(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (refuse_address(node, want_address)) return;
  static_type_t* key_type = expr_static_type(e->key);
  if (!key_type || key_type->members || static_type_basic(key_type) < 0) {
    error(&node->loc, "can sort only based on numeric key");
    return;
  }
  int offset = 0;
  for (ast_node_t* k = e->key; k; k = node_expression(k)->operand) {
    expression_t* ke = node_expression(k);
    if (!ke || ke->expr_type != EXPR_SPECIFIER) break;
    offset += ke->member->offset;
  }
  add_instr(b, PUSHB, static_type_basic(key_type), PUSHC, offset, PUSHC, e->variable->type->size, 0);
  push_variable_address(b, e->variable);
  add_instr(b, SORT, 0);
  // A sort leaves nothing; where its value is used, zeros of the element's layout stand in.
  if (!discard)
    for (int i = 0; i < static_type_layout(e->variable->type, nullptr); i++) add_instr(b, PUSHB, 0, 0);
}

void emit_sizeof(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (refuse_address(node, want_address)) return;
  emit_expression(b, e->dim, 0, 0);
  push_variable_address(b, e->variable);
  add_instr(b, SIZE, 0);
  if (discard) add_instr(b, POP, 0);
}

// Checks shared by the operators: whole arrays, records and lists.
bool operator_operands_ok(ast_node_t* node, ast_node_t* left, ast_node_t* right, int op) {
  if (op != '=' && (expr_is(left, __type__void) || (right && expr_is(right, __type__void)))) {
    error(&node->loc, "type check error");  // a void value, such as a void function's call
    return false;
  }
  if (is_whole_array(left) || is_whole_array(right)) {
    error(&node->loc, "operation not permitted for arrays");
    return false;
  }
  bool record_equality = (op == OP_EQ || op == OP_NE) && expr_is_record(left) && expr_is_record(right);
  if (op != '=' && !record_equality &&
      (expr_is_compound(left) || (right && expr_is_compound(right)) || expr_is_compound(node))) {
    error(&node->loc, "operation not supported on compound types");
    return false;
  }
  return true;
}

int arithmetic_instr(int op, bool is_float) {
  switch (op) {
    case '+': case OP_ADD_ASSIGN: return is_float ? ADD_FLOAT : ADD_INT;
    case '-': case OP_SUB_ASSIGN: return is_float ? SUB_FLOAT : SUB_INT;
    case '*': case OP_MUL_ASSIGN: return is_float ? MULT_FLOAT : MULT_INT;
    case '/': case OP_DIV_ASSIGN: return is_float ? DIV_FLOAT : DIV_INT;
    case '^': return is_float ? POW_FLOAT : POW_INT;
    case '%': case OP_MOD_ASSIGN: return MOD_INT;
    case '&': return BIT_AND;
    case '|': return BIT_OR;
    case '~': return BIT_XOR;
    default: return 0;
  }
}

void emit_assignment(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  ast_node_t* l = e->left;
  ast_node_t* r = e->right;
  if (!is_assignable(l)) {
    error(&node->loc, "expression is not assignable");
    return;
  }
  static_type_t* lt = expr_static_type(l);
  int_list conv;
  if (!lt || !inferred_type_compatible(lt, node_expression(r)->type, &conv.items, &conv.count)) {
    error(&node->loc, "assignment of incompatible types (maybe add explicit cast)");
    return;
  }
  bool heap = is_heap_place(l);
  emit_expression(b, r, 0, 0);
  emit_expression(b, l, 1, 0);
  if (discard) {
    emit_code_store_value(b, heap, conv.items, conv.count);
    return;
  }
  add_instr(b, S2A, 0);
  emit_code_store_value(b, heap, conv.items, conv.count);
  add_instr(b, A2S, POPA, 0);
  if (want_address) return;
  int_list layout;
  layout_of_expr(l, layout);
  emit_code_load_value(b, heap, layout.count, layout.items);
}

void emit_compound_assignment(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  ast_node_t* l = e->left;
  ast_node_t* r = e->right;
  if (!is_assignable(l)) {
    error(&node->loc, "expression is not assignable");
    return;
  }
  bool l_float = expr_is_float(l);
  bool r_float = expr_is_float(r);
  if (e->op == OP_MOD_ASSIGN && (l_float || r_float)) {
    error(&node->loc, "remainder not supported on floats");
    return;
  }
  bool heap = is_heap_place(l);
  int load = heap ? LDCH : LDC;
  int store = heap ? STCH : STC;
  emit_expression(b, r, 0, 0);
  if (!l_float && r_float) add_instr(b, FLOAT2INT, 0);
  if (l_float && !r_float) add_instr(b, INT2FLOAT, 0);
  emit_expression(b, l, 1, 0);
  add_instr(b, S2A, load, arithmetic_instr(e->op, l_float), 0);
  if (!want_address && !discard) {
    add_instr(b, S2A, SWA, A2S, POPA, store, A2S, POPA, 0);
  } else if (want_address) {
    add_instr(b, A2S, store, 0);
    if (!discard) add_instr(b, A2S, 0);
    add_instr(b, POPA, 0);
  } else {
    add_instr(b, A2S, POPA, store, 0);
  }
}

void emit_arithmetic(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  bool result_float = expr_is_float(node);
  if (e->op == '%' && result_float) {
    error(&node->loc, "remainder not supported on floats");
    return;
  }
  if ((e->op == '&' || e->op == '|' || e->op == '~') && result_float) {
    error(&node->loc, "bitwise operator not supported on floats");
    return;
  }
  if (refuse_address(node, want_address)) return;
  emit_expression(b, e->right, 0, 0);
  if (result_float && !expr_is_float(e->right)) add_instr(b, INT2FLOAT, 0);
  emit_expression(b, e->left, 0, 0);
  if (result_float && !expr_is_float(e->left)) add_instr(b, INT2FLOAT, 0);
  add_instr(b, arithmetic_instr(e->op, result_float), 0);
  if (discard) add_instr(b, POP, 0);
}

// Loads the value at the address on top of S with its elements the other way round: the
// last element ends on top.
void emit_load_reversed(code_block_t* b, int heap, int length, const int* layout) {
  add_instr(b, S2A, 0);
  int o = 0;
  for (int i = 0; i < length; i++) {
    if (o != 0) add_instr(b, PUSHC, o, ADD_INT, 0);
    if (layout[i] == BASIC_CHAR)
      add_instr(b, heap ? LDBH : LDB, 0);
    else
      add_instr(b, heap ? LDCH : LDC, 0);
    if (i != length - 1) add_instr(b, A2S, 0);
    o += element_bytes(layout[i]);
  }
  add_instr(b, POPA, 0);
}

// Member-by-member equality of two records; the pairwise results are joined with AND.
// The elements of the two values must meet pairwise, so one value has to wait on the
// auxiliary stack the other way round:
// - a place (a variable, an array element or a member of one) is loaded the other way round
//   and moved there, first or second;
// - otherwise both values are computed, the left one is moved to the auxiliary stack and
//   reversed there with RVA. RVA reverses the whole stack, so cells that enclosing code
//   keeps there are parked on the operand stack meanwhile.
// No call is made while a value waits on the auxiliary stack: that stack belongs to the
// thread, and a called function that compared records would reverse the waiting cells too.
void emit_record_equality(code_block_t* b, ast_node_t* node, int discard) {
  expression_t* e = node_expression(node);
  int_list layout;
  layout_of_expr(e->left, layout);
  int n = layout.count;
  auto compare = [&](int i, bool first) {
    if (!first) add_instr(b, SWS, 0);
    add_instr(b, A2S, POPA, layout.items[i] == BASIC_FLOAT ? EQ_FLOAT : EQ_INT, 0);
    if (!first) add_instr(b, AND, 0);
  };
  if (n <= 1) {  // a single element has no order: an ordinary comparison
    emit_expression(b, e->right, 0, 0);
    emit_expression(b, e->left, 0, 0);
    if (n == 1)
      add_instr(b, layout.items[0] == BASIC_FLOAT ? EQ_FLOAT : EQ_INT, 0);
    else
      add_instr(b, PUSHB, 1, 0);
  } else if (!calls_a_function(e->left) && (is_assignable(e->right) || is_assignable(e->left))) {
    if (is_assignable(e->right)) {
      emit_expression(b, e->right, 1, 0);
      emit_load_reversed(b, is_heap_place(e->right), n, layout.items);
      for (int i = 0; i < n; i++) add_instr(b, S2A, POP, 0);
      emit_expression(b, e->left, 0, 0);
      for (int i = 0; i < n; i++) compare(i, i == 0);
    } else {
      emit_expression(b, e->right, 0, 0);
      for (int i = 0; i < n; i++) add_instr(b, S2A, POP, 0);
      emit_expression(b, e->left, 1, 0);
      emit_load_reversed(b, is_heap_place(e->left), n, layout.items);
      for (int i = n - 1; i >= 0; i--) compare(i, i == n - 1);
    }
  } else {
    int outer = g_a_depth;
    for (int i = 0; i < outer; i++) add_instr(b, A2S, POPA, 0);
    emit_expression(b, e->right, 0, 0);
    emit_expression(b, e->left, 0, 0);
    for (int i = 0; i < n; i++) add_instr(b, S2A, POP, 0);
    add_instr(b, RVA, 0);
    for (int i = 0; i < n; i++) compare(i, i == 0);
    if (e->op == OP_NE) add_instr(b, NOT, 0);
    for (int i = 0; i < outer; i++) add_instr(b, SWS, S2A, POP, 0);
    if (discard) add_instr(b, POP, 0);
    return;
  }
  if (e->op == OP_NE) add_instr(b, NOT, 0);
  if (discard) add_instr(b, POP, 0);
}

void emit_comparison(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (refuse_address(node, want_address)) return;
  if ((e->op == OP_EQ || e->op == OP_NE) && expr_is_record(e->left)) {
    emit_record_equality(b, node, discard);
    return;
  }
  bool lf = expr_is_float(e->left);
  bool rf = expr_is_float(e->right);
  emit_expression(b, e->right, 0, 0);
  if (lf && !rf) add_instr(b, INT2FLOAT, 0);
  emit_expression(b, e->left, 0, 0);
  if (!lf && rf) add_instr(b, INT2FLOAT, 0);
  bool f = lf || rf;
  int instr = 0;
  switch (e->op) {
    case OP_EQ: case OP_NE: instr = f ? EQ_FLOAT : EQ_INT; break;
    case '<': instr = f ? LT_FLOAT : LT_INT; break;
    case '>': instr = f ? GT_FLOAT : GT_INT; break;
    case OP_LE: instr = f ? LEQ_FLOAT : LEQ_INT; break;
    case OP_GE: instr = f ? GEQ_FLOAT : GEQ_INT; break;
  }
  add_instr(b, instr, 0);
  if (e->op == OP_NE) add_instr(b, NOT, 0);
  if (discard) add_instr(b, POP, 0);
}

void emit_logical(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (expr_is_float(e->left) || expr_is_float(e->right)) {
    error(&node->loc, "logical operation needs integral type");
    return;
  }
  if (refuse_address(node, want_address)) return;
  emit_expression(b, e->right, 0, 0);
  emit_expression(b, e->left, 0, 0);
  add_instr(b, e->op == OP_AND ? AND : OR, 0);
  if (discard) add_instr(b, POP, 0);
}

void emit_binary(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (!e->left || !e->right) return;
  if (!operator_operands_ok(node, e->left, e->right, e->op)) return;
  switch (e->op) {
    case '=':
      emit_assignment(b, node, want_address, discard);
      return;
    case OP_ADD_ASSIGN: case OP_SUB_ASSIGN: case OP_MUL_ASSIGN: case OP_DIV_ASSIGN: case OP_MOD_ASSIGN:
      emit_compound_assignment(b, node, want_address, discard);
      return;
    case OP_EQ: case OP_NE: case '<': case '>': case OP_LE: case OP_GE:
      emit_comparison(b, node, want_address, discard);
      return;
    case OP_AND: case OP_OR:
      emit_logical(b, node, want_address, discard);
      return;
    default:
      emit_arithmetic(b, node, want_address, discard);
      return;
  }
}

// Prefix and postfix "++" and "--".
void emit_increment(code_block_t* b, ast_node_t* node, int want_address, int discard, bool prefix) {
  expression_t* e = node_expression(node);
  ast_node_t* x = e->operand;
  if (!is_assignable(x)) {
    error(&node->loc, "expression is not assignable");
    return;
  }
  bool is_float = expr_is_float(x);
  bool is_char = expr_is(x, __type__char);
  bool heap = is_heap_place(x);
  int load = is_char ? (heap ? LDBH : LDB) : (heap ? LDCH : LDC);
  int store = is_char ? (heap ? STBH : STB) : (heap ? STCH : STC);
  int op = e->op == OP_INC ? (is_float ? ADD_FLOAT : ADD_INT) : (is_float ? SUB_FLOAT : SUB_INT);
  add_instr(b, PUSHB, 1, 0);
  if (is_float) add_instr(b, INT2FLOAT, 0);
  emit_expression(b, x, 1, 0);
  if (prefix) {
    add_instr(b, S2A, load, op, 0);
    if (!discard && !want_address) add_instr(b, S2A, SWA, 0);
    add_instr(b, A2S, store, 0);
    if (!want_address) add_instr(b, POPA, 0);
    if (!discard) add_instr(b, A2S, POPA, 0);
  } else if (!discard) {
    add_instr(b, S2A, load, S2A, SWA, op, A2S, POPA, store, A2S, POPA, 0);
  } else {
    add_instr(b, S2A, load, op, A2S, POPA, store, 0);
  }
}

void emit_unary(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (!e->operand) return;
  if (!operator_operands_ok(node, e->operand, nullptr, e->op)) return;
  bool prefix = e->expr_type == EXPR_PREFIX;
  switch (e->op) {
    case OP_INC:
    case OP_DEC:
      emit_increment(b, node, want_address, discard, prefix);
      return;
    case '!':
    case OP_TILDE_OR:
      if (!expr_is_int(e->operand)) {
        error(&node->loc, "operation needs integral type");
        return;
      }
      if (refuse_address(node, want_address)) return;
      emit_expression(b, e->operand, 0, discard);
      if (!discard) add_instr(b, e->op == '!' ? NOT : LAST_BIT, 0);
      return;
    case '-':
      if (refuse_address(node, want_address)) return;
      emit_expression(b, e->operand, 0, 0);
      add_instr(b, PUSHB, 0, expr_is_float(e->operand) ? SUB_FLOAT : SUB_INT, 0);
      if (discard) add_instr(b, POP, 0);
      return;
    default:
      return;
  }
}

void emit_expression(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (!e) return;
  node->emitted = 1;
  switch (e->expr_type) {
    case EXPR_EMPTY:
      return;
    case EXPR_LITERAL:
      if (refuse_address(node, want_address)) return;
      emit_literal(b, e, discard);
      return;
    case EXPR_INITIALIZER: {
      if (refuse_address(node, want_address)) return;
      std::vector<ast_node_t*> items;
      for (ast_node_t* item = e->elements; item; item = item->next) items.push_back(item);
      for (size_t k = items.size(); k-- > 0;) emit_expression(b, items[k], 0, discard);
      return;
    }
    case EXPR_VAR_NAME:
      emit_var_name(b, node, want_address, discard);
      return;
    case EXPR_ARRAY_ELEMENT:
      emit_array_element(b, node, want_address, discard);
      return;
    case EXPR_SPECIFIER:
      emit_specifier(b, node, want_address, discard);
      return;
    case EXPR_SIZEOF:
      emit_sizeof(b, node, want_address, discard);
      return;
    case EXPR_CALL:
      emit_call(b, node, want_address, discard);
      return;
    case EXPR_PREFIX:
    case EXPR_POSTFIX:
      emit_unary(b, node, want_address, discard);
      return;
    case EXPR_BINARY:
      emit_binary(b, node, want_address, discard);
      return;
    case EXPR_CAST:
      emit_cast(b, node, want_address, discard);
      return;
    case EXPR_SORT:
      emit_sort(b, node, want_address, discard);
      return;
    default:
      return;
  }
}

}  // namespace

void emit_code_expression(code_block_t* block, ast_node_t* node, int want_address, int discard) {
  emit_expression(block, node, want_address, discard);
}

// ---------------------------------------------------------------------------
// Declarations and statements
// ---------------------------------------------------------------------------

namespace {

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
    add_instr(b, PUSHC, n, 0);
    address();
    add_instr(b, PUSHB, 4, ADD_INT, STC, 0);
    int i = 0;
    for (ast_node_t* d = v->dims; d; d = d->next, i++) {
      emit_scalar_beside_waiting_cells(b, d);
      add_instr(b, S2A, 0);
      address();
      add_instr(b, PUSHC, 8 + 4 * i, ADD_INT, STC, 0);
    }
    add_instr(b, PUSHB, 1, 0);
    for (int k = 0; k < n; k++) add_instr(b, A2S, POPA, MULT_INT, 0);
    add_instr(b, PUSHC, v->type->size, MULT_INT, ALLOC, 0);
    address();
    add_instr(b, STC, 0);
    return true;
  }
  if (v->initializer) {
    expression_t* ie = node_expression(v->initializer);
    int_list conv;
    if (!ie || !inferred_type_compatible(v->type, ie->type, &conv.items, &conv.count)) {
      error(&node->loc, "incompatible types in initializer (maybe add explicit cast)");
      return false;
    }
    emit_expression(b, v->initializer, 0, 0);
    address();
    emit_code_store_value(b, 0, conv.items, conv.count);
    return true;
  }
  if (v->zero_init) {
    int_list layout;
    layout.count = static_type_layout(v->type, &layout.items);
    int o = 0;
    for (int i = 0; i < layout.count; i++) {
      add_instr(b, PUSHB, 0, 0);
      address();
      if (o != 0) add_instr(b, PUSHC, o, ADD_INT, 0);
      add_instr(b, layout.items[i] == BASIC_CHAR ? STB : STC, 0);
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
  emit_expression(b, value, 0, 0);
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

bool emit_statement(code_block_t* b, ast_node_t* node) {
  statement_t* st = node_statement(node);
  switch (st->stmt_type) {
    case STMT_COND: {
      ast_node_t* cond = st->par[0];
      if (!cond || !node_scope(st->par[1])) return true;
      if (!condition_ok(cond)) {
        error(&node->loc, "condition must be of integral type");
        return false;
      }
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
    case STMT_WHILE:
    case STMT_DO: {
      ast_node_t* cond = st->par[0];
      if (!cond || !node_scope(st->par[1])) return true;
      if (!condition_ok(cond)) {
        error(&node->loc, "condition must be of integral type");
        return false;
      }
      int start = node->code_from;
      ast_node_t* body = scope_item(st->par[1], 0);
      if (st->stmt_type == STMT_WHILE) {
        emit_condition(b, cond);
        add_instr(b, SPLIT, JOIN, 0);
        int from = b->size;
        emit_code_node(b, body);
        mark_inner_scope(st->par[1], from, b->size - 1);
      } else {
        emit_code_node(b, body);
        mark_inner_scope(st->par[1], start, b->size - 1);
        emit_condition(b, cond);
        add_instr(b, SPLIT, JOIN, 0);
      }
      emit_loop_end(b, start);
      return true;
    }
    case STMT_FOR: {
      ast_node_t* scope_node = st->par[0];
      if (!node_scope(scope_node)) return true;
      ast_node_t* init = scope_item(scope_node, 0);
      ast_node_t* cond = scope_item(scope_node, 1);
      ast_node_t* step = scope_item(scope_node, 2);
      ast_node_t* body = scope_item(scope_node, 3);
      if (!cond) return true;
      if (!condition_ok(cond)) {
        error(&node->loc, "condition must be of integral type");
        return false;
      }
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
    case STMT_PARDO: {
      ast_node_t* count = st->par[1];
      ast_node_t* scope_node = st->par[0];
      ast_node_t* index = scope_item(scope_node, 0);
      variable_t* iv = node_variable(index);
      if (!count || !iv) return true;
      if (!expr_is_int(count)) {
        error(&node->loc, "condition must be of integral type");
        return false;
      }
      emit_expression(b, count, 0, 0);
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
    case STMT_RETURN: {
      function_t* f = st->function;
      if (!f) {
        error(&node->loc, "return statement outside of function");
        return false;
      }
      ast_node_t* value = st->par[0];
      if (!value) {
        if (std::strcmp(f->return_type->name, "void") != 0) {
          error(&node->loc, "return statement without parameter in a function returning %s",
                f->return_type->name);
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
      emit_expression(b, value, 0, 0);
      emit_code_cast_value(b, conv.items, conv.count);
      add_instr(b, SETR, 0);
      return true;
    }
    case STMT_BREAKPOINT: {
      ast_node_t* cond = st->par[0];
      if (!cond) return true;
      if (!expr_is_int(cond)) {
        error(&node->loc, "breakpoint condition must be of integral type");
        return false;
      }
      emit_expression(b, cond, 0, 0);
      add_instr(b, BREAK, st->breakpoint, 0);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

void emit_code_node(code_block_t* block, ast_node_t* node) {
  if (!node || node->emitted) return;
  node->emitted = 1;
  node->code_from = block->size;
  g_a_depth = 0;  // statements begin with an empty auxiliary stack
  int errors_before = g_error_count;
  bool ok = true;
  switch (node->node_type) {
    case AST_NODE_VARIABLE:
      ok = emit_declaration(block, node) && g_error_count == errors_before;
      break;
    case AST_NODE_SCOPE:
      add_instr(block, MEM_MARK, 0);
      for (ast_node_t* n = node_scope(node)->items; n; n = n->next) emit_code_node(block, n);
      add_instr(block, MEM_FREE, 0);
      break;
    case AST_NODE_EXPRESSION:
      emit_expression(block, node, 0, 1);
      ok = g_error_count == errors_before;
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
  if (!node) return;
  if (node->node_type == AST_NODE_SCOPE) {
    for (ast_node_t* n = node_scope(node)->items; n; n = n->next) check_pardo_return(n, inside);
    return;
  }
  statement_t* st = node_statement(node);
  if (!st) return;
  switch (st->stmt_type) {
    case STMT_COND:
    case STMT_WHILE:
    case STMT_DO:
      check_pardo_return(st->par[1], inside);
      break;
    case STMT_FOR:
      check_pardo_return(st->par[0], inside);
      break;
    case STMT_PARDO:
      check_pardo_return(st->par[0], 1);
      break;
    case STMT_RETURN:
      if (inside) error(&node->loc, "return statement inside pardo");
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The binary file
// ---------------------------------------------------------------------------

namespace {

void out_byte(writer_t* w, unsigned char c) { out_raw(w, &c, 1); }

void out_i32(writer_t* w, int32_t v) {
  unsigned char bytes[4];
  write_i32(bytes, v);
  out_raw(w, bytes, 4);
}

}  // namespace

void write_io_variables(writer_t* writer, int flag) {
  int count = 0;
  for (ast_node_t* n = g_ast->root_scope->items; n; n = n->next) {
    variable_t* v = node_variable(n);
    if (v && v->io_flag == flag) count++;
  }
  out_i32(writer, count);
  for (ast_node_t* n = g_ast->root_scope->items; n; n = n->next) {
    variable_t* v = node_variable(n);
    if (!v || v->io_flag != flag) continue;
    int_list layout;
    layout.count = static_type_layout(v->type, &layout.items);
    out_i32(writer, v->addr);
    out_i32(writer, v->num_dim);
    out_byte(writer, static_cast<unsigned char>(layout.count));
    for (int i = 0; i < layout.count; i++) out_byte(writer, static_cast<unsigned char>(layout.items[i]));
  }
}

int emit_code(ast_t* ast, writer_t* writer, int no_debug) {
  g_ast = ast;
  g_was_error = 0;
  g_a_depth = 0;

  // Addresses: functions first (which numbers them), then the main program.
  int index = 0;
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (!f || !f->body) continue;
    f->index = index++;
    int r = 0;
    for (ast_node_t* p = f->params; p; p = p->next) r = assign_node_variable_addresses(r, p);
    assign_items(r, f->body->items);
  }
  int r = 0;
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next)
    if (n->node_type == AST_NODE_VARIABLE) r = assign_node_variable_addresses(r, n);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next)
    if (n->node_type != AST_NODE_VARIABLE) assign_node_variable_addresses(r, n);

  // The main program starts at code address 0.
  code_block_t* code = code_block_t_new();
  add_instr(code, MEM_MARK, 0);
  for (ast_node_t* n = ast->root_scope->items; n; n = n->next) emit_code_node(code, n);
  add_instr(code, MEM_FREE, ENDVM, 0);

  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (!f || !f->body) continue;
    f->code_addr = code->size;
    fn->code_from = code->size;
    fn->emitted = 1;
    g_a_depth = 0;
    // The caller leaves the first argument on top: store the parameters in order.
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

  if (g_was_error) {
    code_block_t_delete(code);
    return 1;
  }

  out_byte(writer, TAG_HEADER);
  out_byte(writer, BINARY_VERSION);
  out_i32(writer, data_segment_size(ast));
  out_byte(writer, ast->mode == TOK_MODE_EREW ? MODE_EREW : ast->mode == TOK_MODE_CCRCW ? MODE_CCRCW : MODE_CREW);
  out_byte(writer, TAG_INPUT);
  write_io_variables(writer, IO_FLAG_IN);
  out_byte(writer, TAG_OUTPUT);
  write_io_variables(writer, IO_FLAG_OUT);
  out_byte(writer, TAG_FUNCTIONS);
  out_i32(writer, index);
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
    function_t* f = node_function(fn);
    if (!f || !f->body) continue;
    out_i32(writer, f->code_addr);
    out_i32(writer, function_stack_delta(f));
  }
  if (!no_debug) emit_debug_section(writer, ast, code->size);
  out_byte(writer, TAG_CODE);
  out_raw(writer, code->bytes, code->size);
  code_block_t_delete(code);
  return 0;
}

}  // namespace kx
