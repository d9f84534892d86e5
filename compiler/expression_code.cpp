// Expression code: loads, stores and conversions of values, and the code of every kind of
// expression. An expression leaves its value on the operand stack (nothing when discarded,
// an address when one is wanted); cells it keeps for later wait on the auxiliary stack,
// whose depth is followed here while the code is emitted.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/opcodes.h"
#include "compiler/code_generation_internal.h"

namespace kx {

namespace {

// Count of cells that emitted code has put on the auxiliary stack and not yet removed. emit_instr
// keeps it current, and emit_scalar_beside_waiting_cells and emit_record_equality read it to know
// how many enclosing cells they must park.
int a_depth = 0;  // cells on the auxiliary stack at this point of a statement

}  // namespace

// ---------------------------------------------------------------------------
// Instructions and the auxiliary stack
// ---------------------------------------------------------------------------

void aux_stack_reset() { a_depth = 0; }

// Appends the instructions given as variadic arguments, each opcode followed by its operands (as
// in PUSHC, value), with the list ending in 0 where an opcode would come. It then rescans only the
// bytes just appended.
void emit_instr(code_block_t* b, int op, ...) {
  int from = b->size;
  va_list args;
  va_start(args, op);
  add_instr_va(b, op, args);
  va_end(args);
  // The auxiliary stack's depth is known statically inside a statement.
  for (int k = from; k < b->size; k += 1 + instr_width(b->bytes[k])) {
    // Each S2A adds one cell and each POPA removes one. A2S, SWA and RVA leave the count
    // unchanged, so S2A then POP moves a cell onto the auxiliary stack and A2S then POPA takes one
    // off. The guard keeps the count from going below zero.
    if (b->bytes[k] == S2A) a_depth++;
    if (b->bytes[k] == POPA && a_depth > 0) a_depth--;
  }
}

// ---------------------------------------------------------------------------
// Types of expressions
// ---------------------------------------------------------------------------

static_type_t* expr_static_type(const ast_node_t* node) {
  // Gives nullptr for non-expressions, for untyped expressions and for compound (initializer-list)
  // types, so every type test built on it treats those as not matching.
  expression_t* e = node_expression(node);
  if (!e || !e->type || e->type->compound) return nullptr;
  return e->type->type;
}

// Types are compared by the identity of their static_type_t pointer.
bool expr_is(const ast_node_t* node, const static_type_t* t) {
  static_type_t* s = expr_static_type(node);
  return s && s == t;
}
bool expr_is_int(const ast_node_t* node) { return expr_is(node, __type__int); }
bool expr_is_float(const ast_node_t* node) { return expr_is(node, __type__float); }

// Bytes one layout element takes in memory: 1 for BASIC_CHAR and 4 for any other code. Load and
// store offsets are sums of these; for example, {char, int, float} sits at offsets 0, 1 and 5.
int element_bytes(int code) { return code == BASIC_CHAR ? 1 : 4; }

// Leaves one cell, the variable's addr, with FBASE applied when the variable is frame-relative.
void push_variable_address(code_block_t* b, const variable_t* v) {
  emit_instr(b, PUSHC, v->addr, 0);
  if (frame_relative(v)) emit_instr(b, FBASE, 0);
}

namespace {

// A record or an initializer list.
bool expr_is_compound(const ast_node_t* node) {
  // True for compound inferred types and for static types that have members (records).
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
  // Only a bare variable name counts; an indexed element of an array variable does not.
  expression_t* e = node_expression(node);
  return e && e->expr_type == EXPR_VAR_NAME && e->variable && e->variable->num_dim > 0;
}

// Follows casts and member accesses inwards.
ast_node_t* place_base(ast_node_t* node) {
  // Returns the first node that is not a cast or a specifier with an operand; for (int) r.a.b it
  // reaches r.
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
  // A cast around a place still leaves it assignable, because place_base looks through the cast.
  expression_t* e = node_expression(place_base(node));
  if (!e) return false;
  if (e->expr_type == EXPR_ARRAY_ELEMENT) return true;
  return e->expr_type == EXPR_VAR_NAME && e->variable && e->variable->num_dim == 0;
}

// Array elements are loaded and stored with the heap forms (LDCH, STCH and the like). Members of
// an element follow their base, and variables use the plain forms.
bool is_heap_place(ast_node_t* node) {
  expression_t* e = node_expression(place_base(node));
  return e && e->expr_type == EXPR_ARRAY_ELEMENT;
}

// Fills out with the element codes of the expression's inferred type and returns their count, or 0
// for a node without an expression.
int layout_of_expr(const ast_node_t* node, int_list& out) {
  expression_t* e = node_expression(node);
  out.count = e ? inferred_type_layout(e->type, &out.items) : 0;
  return out.count;
}

// Only a change between int and float needs an instruction: float to int gives FLOAT2INT, and int
// to float gives INT2FLOAT. A char destination is handled by the width of the store instead.
bool conversion_needed(int c) { return ((c & CONV_SRC_FLOAT) != 0) != ((c & CONV_DST_FLOAT) != 0); }
int conversion_instr(int c) { return (c & CONV_DST_FLOAT) ? INT2FLOAT : FLOAT2INT; }

}  // namespace

// ---------------------------------------------------------------------------
// Loads, stores and conversions
// ---------------------------------------------------------------------------

void emit_code_load_value(code_block_t* b, int heap, int length, const int* layout) {
  // Uses one-byte loads for BASIC_CHAR elements and cell loads for everything else; heap selects
  // the ...H forms.
  auto load = [&](int code) {
    if (code == BASIC_CHAR)
      emit_instr(b, heap ? LDBH : LDB, 0);
    else
      emit_instr(b, heap ? LDCH : LDC, 0);
  };
  // Expects the value's address on top of the operand stack and replaces it with the value's
  // cells, element 0 on top. A zero-length layout emits nothing and leaves the address in place.
  if (length <= 0) return;
  if (length == 1) {
    load(layout[0]);
    return;
  }
  // Holds each element's byte offset from the start; for example, layout {int, char, int} gives
  // offsets 0, 4 and 5.
  std::vector<int> offsets(size_t(length), 0);
  for (int i = 1; i < length; i++) offsets[size_t(i)] = offsets[size_t(i - 1)] + element_bytes(layout[i - 1]);
  // A copy of the base address waits on the auxiliary stack. Elements are loaded from last to
  // first, so element 0 ends on top. Each load replaces the address it used, and A2S copies the
  // base back for the next element.
  emit_instr(b, S2A, 0);
  for (int i = length - 1; i >= 0; i--) {
    if (offsets[size_t(i)] != 0) emit_instr(b, PUSHC, offsets[size_t(i)], ADD_INT, 0);
    load(layout[i]);
    if (i != 0) emit_instr(b, A2S, 0);
  }
  // Drops the waiting base address; the final iteration (element 0, offset 0) loads from the base
  // itself without copying it again.
  emit_instr(b, POPA, 0);
}

namespace {

// The conversion of one element while the address waits on top of it.
void wrapped_conversion(code_block_t* b, int c) {
  // Expects the element's value under its address. The address is parked on the auxiliary stack
  // while the value beneath it is converted, then put back on top.
  if (!conversion_needed(c)) return;
  emit_instr(b, S2A, POP, conversion_instr(c), A2S, POPA, 0);
}

// CONV_DST_CHAR selects a one-byte store; every other code stores a cell. heap selects the heap
// forms.
void store_element(code_block_t* b, int heap, int c) {
  if (c & CONV_DST_CHAR)
    emit_instr(b, heap ? STBH : STB, 0);
  else
    emit_instr(b, heap ? STCH : STC, 0);
}

}  // namespace

// Expects the value's cells (element 0 on top) under the destination address and stores them all,
// consuming both. Each conversion code tells how one element is converted and how wide it is
// stored.
void emit_code_store_value(code_block_t* b, int heap, const int* conversions, int count) {
  if (count == 1) {
    wrapped_conversion(b, conversions[0]);
    store_element(b, heap, conversions[0]);
    return;
  }
  if (count == 0) {  // nothing to store: drop the address
    emit_instr(b, POP, 0);
    return;
  }
  // With several elements, the base address waits on the auxiliary stack and A2S copies it back
  // after each store. o follows the destination widths; for example, conversions to {char, int}
  // store at offsets 0 and 1.
  emit_instr(b, S2A, 0);
  int o = 0;
  for (int i = 0; i < count; i++) {
    if (o != 0) emit_instr(b, PUSHC, o, ADD_INT, 0);
    wrapped_conversion(b, conversions[i]);
    store_element(b, heap, conversions[i]);
    if (i != count - 1) emit_instr(b, A2S, 0);
    o += (conversions[i] & CONV_DST_CHAR) ? 1 : 4;
  }
  emit_instr(b, POPA, 0);
}

// Converts a value's cells on the operand stack (element 0 on top) in place, keeping their order.
// It emits nothing when no element changes between int and float.
void emit_code_cast_value(code_block_t* b, const int* conversions, int count) {
  bool any = false;
  for (int i = 0; i < count; i++) any = any || conversion_needed(conversions[i]);
  if (!any) return;
  // Each element is converted while on top, then moved to the auxiliary stack, except the last,
  // which stays. With three elements, 0 and 1 are moved away and 2 is converted where it is.
  for (int i = 0; i < count; i++) {
    if (conversion_needed(conversions[i])) emit_instr(b, conversion_instr(conversions[i]), 0);
    if (i != count - 1) emit_instr(b, S2A, POP, 0);
  }
  // Brings the moved elements back, last moved first, so element 0 ends on top again.
  for (int i = 0; i < count - 1; i++) emit_instr(b, A2S, POPA, 0);
}

// ---------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------

namespace {

void emit_expression(code_block_t* b, ast_node_t* node, int want_address, int discard);

// Reports an error and returns true only when an address was asked for; callers then return
// without emitting code.
bool refuse_address(ast_node_t* node, int want_address) {
  if (!want_address) return false;
  error(&node->loc, "cannot take address of expression");
  return true;
}

// Pushes the literal's bytes from the end backwards: whole 4-byte words first, then the leading
// bytes that don't fill a word, one PUSHB each. The start of the value ends on top. With 6 bytes,
// this pushes the word of bytes 2–5, then byte 1, then byte 0.
void emit_literal(code_block_t* b, expression_t* e, int discard) {
  if (discard) return;
  int remaining = e->value_size;
  while (remaining >= 4) {
    emit_instr(b, PUSHC, read_i32(e->value + remaining - 4), 0);
    remaining -= 4;
  }
  while (remaining > 0) {
    emit_instr(b, PUSHB, int(e->value[remaining - 1]), 0);
    remaining--;
  }
}

// array_argument: the variable is passed whole as the argument of an array parameter.
void emit_var_name(code_block_t* b, ast_node_t* node, int want_address, int discard, bool array_argument) {
  expression_t* e = node_expression(node);
  variable_t* v = e->variable;
  // A discarded variable emits nothing, not even the array check.
  if (discard) return;
  if (v->num_dim > 0 && !want_address && !array_argument) {
    // A whole array is a value only as the argument of an array parameter.
    error(&node->loc, "operation not permitted for arrays");
    return;
  }
  push_variable_address(b, v);
  if (want_address) return;
  // For an array argument, the descriptor is pushed as num_dim + 2 words read at offsets
  // 4*(num_dim+1) down to 0, so the word at offset 0 ends on top. Two dimensions push the words at
  // 12, 8, 4 and 0. The variable's address waits on the auxiliary stack meanwhile.
  if (v->num_dim > 0) {
    emit_instr(b, S2A, 0);
    for (int k = v->num_dim + 1; k >= 1; k--) emit_instr(b, PUSHC, 4 * k, ADD_INT, LDD, A2S, 0);
    emit_instr(b, LDD, POPA, 0);
    return;
  }
  // A non-array variable is read with the plain loads (heap 0).
  int_list layout;
  layout.count = static_type_layout(v->type, &layout.items);
  emit_code_load_value(b, 0, layout.count, layout.items);
}

// Whether evaluating the expression calls a function of the program.
bool node_calls_a_function(ast_node_t* node) {
  // Only calls of functions that have a body count; calls of functions that were only declared do
  // not.
  const expression_t* e = node_expression(node);
  if (!e) return false;
  if (e->expr_type == EXPR_CALL && e->function && e->function->body) return true;
  bool found = false;
  // Searches all children recursively.
  ast_for_each_child(node, [&](ast_node_t* child, int, int) { found = found || node_calls_a_function(child); });
  return found;
}

// Whether evaluating the expression chain from node on calls a function of the program.
bool calls_a_function(ast_node_t* node) {
  // Follows the next links, so one call covers a whole list of arguments or indices.
  for (; node; node = node->next)
    if (node_calls_a_function(node)) return true;
  return false;
}

}  // namespace

// Compiles a one-cell value while cells of the enclosing code wait on the auxiliary stack.
// The auxiliary stack belongs to the thread, not to a call: a function called here must not
// find those cells there (reversing the stack would move them), so they are parked on the
// operand stack during a call and put back under the value afterwards.
void emit_scalar_beside_waiting_cells(code_block_t* b, ast_node_t* node) {
  // Example with two waiting cells and a call in the expression: both cells come off (the POPAs
  // bring a_depth to 0) before the expression runs. Afterwards, each SWS lifts one cell above the
  // value so that S2A, POP can move it back. The last cell taken off is the first put back, which
  // restores their order.
  int waiting = a_depth;
  // Parking is skipped when nothing waits or no function of the program is called.
  bool park = waiting > 0 && calls_a_function(node);
  if (park)
    for (int i = 0; i < waiting; i++) emit_instr(b, A2S, POPA, 0);
  emit_expression(b, node, 0, 0);
  if (park)
    for (int i = 0; i < waiting; i++) emit_instr(b, SWS, S2A, POP, 0);
}

namespace {

void emit_array_element(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  variable_t* v = e->variable;
  // Indexing a variable that has no dimensions is reported here.
  if (v->num_dim == 0) {
    error(&node->loc, "%s is not an array", v->name);
    return;
  }
  int n = length(e->indices);
  // A discarded element still evaluates its indices for their effects but reads nothing.
  if (discard) {
    for (ast_node_t* i = e->indices; i; i = i->next) emit_expression(b, i, 0, 1);
    return;
  }
  // With two or more indices, each one is moved to the auxiliary stack once computed. The next
  // index is then computed with the earlier ones waiting there, and they are parked around calls.
  for (ast_node_t* i = e->indices; i; i = i->next) {
    emit_scalar_beside_waiting_cells(b, i);
    if (n >= 2) emit_instr(b, S2A, POP, 0);
  }
  // Taking the indices back reverses them, so the first index ends on top. A single index simply
  // stays on the operand stack.
  if (n >= 2)
    for (int k = 0; k < n; k++) emit_instr(b, A2S, POPA, 0);
  push_variable_address(b, v);
  // The variable's address waits on the auxiliary stack across IDX n. IDX's result is multiplied
  // by the element size and added to the word LDD reads at that address. The resulting element
  // address is read with heap loads.
  emit_instr(b, S2A, IDX, n, PUSHC, v->type->size, MULT_INT, A2S, POPA, LDD, ADD_INT, 0);
  if (want_address) return;
  int_list layout;
  layout.count = static_type_layout(v->type, &layout.items);
  emit_code_load_value(b, 1, layout.count, layout.items);
}

void emit_specifier(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  static_type_member_t* m = e->member;
  // The operand, seen through casts and member accesses, decides the route: if it is a place, the
  // member is addressed in memory; otherwise the member is cut out of a computed record value.
  ast_node_t* base = place_base(e->operand);
  expression_t* be = node_expression(base);
  int_list layout;
  layout.count = static_type_layout(m->type, &layout.items);
  bool place = be && (be->expr_type == EXPR_ARRAY_ELEMENT ||
                      (be->expr_type == EXPR_VAR_NAME && be->variable && be->variable->num_dim == 0));
  // In memory, the result is the operand's address plus the member's offset, built up through the
  // recursion. For r.a.b, with a at offset 8 and b at offset 4, this gives r's address + 8 + 4. An
  // array element base selects heap loads.
  if (place) {
    emit_expression(b, e->operand, 1, 0);
    emit_instr(b, PUSHC, m->offset, ADD_INT, 0);
    if (want_address) return;
    emit_code_load_value(b, be->expr_type == EXPR_ARRAY_ELEMENT, layout.count, layout.items);
  } else {
    if (be && be->type && be->type->compound) {
      error(&node->loc, "cannot apply specifier to compound type");
      return;
    }
    if (refuse_address(node, want_address)) return;
    // For a computed record, its cells sit on the operand stack with the first member's on top.
    // Walking the members in order pops every cell, and each cell of m is copied to the auxiliary
    // stack first.
    emit_expression(b, e->operand, 0, 0);
    static_type_t* record = expr_static_type(e->operand);
    for (static_type_member_t* x = record ? record->members : nullptr; x; x = x->next) {
      int cells = static_type_layout(x->type, nullptr);
      for (int i = 0; i < cells; i++) {
        if (x == m) emit_instr(b, S2A, 0);
        emit_instr(b, POP, 0);
      }
    }
    // Takes m's cells back in reverse order, so its first cell is on top again.
    for (int i = 0; i < layout.count; i++) emit_instr(b, A2S, POPA, 0);
  }
  // In both branches, the member's cells are dropped when the value is not wanted.
  if (discard)
    for (int i = 0; i < layout.count; i++) emit_instr(b, POP, 0);
}

void emit_call(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  function_t* f = e->function;
  // A call never yields an address.
  if (refuse_address(node, want_address)) return;
  // A call of a void function gives no value: where one is needed and no check of the
  // context has refused it already (operands, indices, sizes), it fails the type check.
  if (!discard && static_type_layout(f->return_type, nullptr) == 0) {
    error(&node->loc, "type check error");
    return;
  }
  // A count mismatch reports the expected and given numbers, for example "f expects 1 argument,
  // got 2".
  if (length(e->args) != length(f->params)) {
    int want = length(f->params), got = length(e->args);
    error(&node->loc, "%s expects %d argument%s, got %d", f->name, want, want == 1 ? "" : "s", got);
    return;
  }
  // Arguments from the last to the first, so that the first ends on top.
  std::vector<ast_node_t*> args, params;
  for (ast_node_t* a = e->args; a; a = a->next) args.push_back(a);
  for (ast_node_t* p = f->params; p; p = p->next) params.push_back(p);
  // k counts down from the last argument, and params[k] is the parameter the k-th argument is
  // matched with.
  for (size_t k = args.size(); k-- > 0;) {
    ast_node_t* arg = args[k];
    variable_t* p = node_variable(params[k]);
    expression_t* ae = node_expression(arg);
    // An array on either side must be a whole array variable with the parameter's dimension count
    // and the same element type object.
    if (p->num_dim > 0 || is_whole_array(arg)) {
      // An array is passed as its descriptor: same element type and dimensions only.
      if (!is_whole_array(arg) || p->num_dim != ae->variable->num_dim || p->type != ae->variable->type) {
        error(&arg->loc, "incompatible type in function call");
        return;
      }
      // emit_var_name is called directly rather than through emit_expression, so the emitted mark
      // is set here.
      arg->emitted = 1;
      emit_var_name(b, arg, 0, 0, true);
      continue;
    }
    int_list conv;
    // conv receives the conversions from the argument's type to the parameter's type; they are
    // applied to the argument's cells once it is computed.
    if (!ae || !inferred_type_compatible(p->type, ae->type, &conv.items, &conv.count)) {
      error(&arg->loc, "incompatible type in function call");
      return;
    }
    emit_expression(b, arg, 0, 0);
    emit_code_cast_value(b, conv.items, conv.count);
  }
  // These four names become single instructions instead of a CALL, whether or not the function has
  // a body. Any other function needs a body, and its index is the operand of CALL.
  if (std::strcmp(f->name, "sqrt") == 0) {
    emit_instr(b, SQRT, 0);
  } else if (std::strcmp(f->name, "sqrtf") == 0) {
    emit_instr(b, SQRTF, 0);
  } else if (std::strcmp(f->name, "log") == 0) {
    emit_instr(b, LOG, 0);
  } else if (std::strcmp(f->name, "logf") == 0) {
    emit_instr(b, LOGF, 0);
  } else if (!f->body) {
    error(&node->loc, "function was only declared without definition");
    return;
  } else {
    emit_instr(b, CALL, f->index, 0);
  }
  // A discarded call drops as many cells as the return type's layout has.
  if (discard) {
    int cells = static_type_layout(f->return_type, nullptr);
    for (int i = 0; i < cells; i++) emit_instr(b, POP, 0);
  }
}

void emit_cast(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  // Whole arrays are refused before the type check.
  if (is_whole_array(e->operand)) {
    error(&node->loc, "cannot cast array");
    return;
  }
  expression_t* oe = node_expression(e->operand);
  int_list conv;
  // An address request passes straight to the operand, and then no conversion is emitted, so a
  // place under a cast can be assigned through. Casting a float to int appends FLOAT2INT after the
  // operand's value.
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
  // The key must have a static, non-record type with a basic code (static_type_basic not
  // negative).
  if (!key_type || key_type->members || static_type_basic(key_type) < 0) {
    error(&node->loc, "can sort only based on numeric key");
    return;
  }
  // The key's byte offset within an element is the sum of the member offsets on its specifier
  // chain: key x.p.q, with p at 4 and q at 8, gives 12. The walk stops at the first node that is
  // not a specifier.
  int offset = 0;
  for (ast_node_t* k = e->key; k; k = node_expression(k)->operand) {
    expression_t* ke = node_expression(k);
    if (!ke || ke->expr_type != EXPR_SPECIFIER) break;
    offset += ke->member->offset;
  }
  // From deepest to top, SORT receives the key's basic code, the key offset, the element size and
  // the array variable's address.
  emit_instr(b, PUSHB, static_type_basic(key_type), PUSHC, offset, PUSHC, e->variable->type->size, 0);
  push_variable_address(b, e->variable);
  emit_instr(b, SORT, 0);
  // A sort leaves nothing; where its value is used, zeros of the element's layout stand in.
  if (!discard)
    for (int i = 0; i < static_type_layout(e->variable->type, nullptr); i++) emit_instr(b, PUSHB, 0, 0);
}

void emit_sizeof(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (refuse_address(node, want_address)) return;
  // The dimension's value is pushed under the variable's address for SIZE; one cell is popped when
  // the result is discarded.
  emit_expression(b, e->dim, 0, 0);
  push_variable_address(b, e->variable);
  emit_instr(b, SIZE, 0);
  if (discard) emit_instr(b, POP, 0);
}

// Checks shared by the operators: whole arrays, records and lists.
bool operator_operands_ok(ast_node_t* node, ast_node_t* left, ast_node_t* right, int op) {
  // Void operands are refused for every operator except '='; for '=', emit_assignment's
  // compatibility check decides.
  if (op != '=' && (expr_is(left, __type__void) || (right && expr_is(right, __type__void)))) {
    error(&node->loc, "type check error");  // a void value, such as a void function's call
    return false;
  }
  // For example, a + b, where a names a whole array variable, fails here whatever b is.
  if (is_whole_array(left) || is_whole_array(right)) {
    error(&node->loc, "operation not permitted for arrays");
    return false;
  }
  // Compound operands are allowed only for '=' and for == or != between two records. The node's
  // own type is checked too, so an operator with a compound result is refused.
  bool record_equality = (op == OP_EQ || op == OP_NE) && expr_is_record(left) && expr_is_record(right);
  if (op != '=' && !record_equality &&
      (expr_is_compound(left) || (right && expr_is_compound(right)) || expr_is_compound(node))) {
    error(&node->loc, "operation not supported on compound types");
    return false;
  }
  return true;
}

// Maps an operator or its compound-assignment form to one instruction. '%' and the bitwise
// operators have only integer forms, a binary '~' gives BIT_XOR, and any operator not listed gives
// 0.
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

// The right value is computed first, then the destination address on top of it; this is the layout
// emit_code_store_value expects.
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
  // conv receives one conversion code per element of the destination. An incompatible pair is
  // reported and nothing is emitted.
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
  // When the value is wanted, the address waits on the auxiliary stack across the store and is
  // copied back. With want_address, that address is the result; otherwise the place is read again.
  emit_instr(b, S2A, 0);
  emit_code_store_value(b, heap, conv.items, conv.count);
  emit_instr(b, A2S, POPA, 0);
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
  // The right operand is converted to the left side's kind before the operation, and % refuses a
  // float on either side.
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
  if (!l_float && r_float) emit_instr(b, FLOAT2INT, 0);
  if (l_float && !r_float) emit_instr(b, INT2FLOAT, 0);
  emit_expression(b, l, 1, 0);
  // After the load, the old value is on top with the right value beneath, the order
  // emit_arithmetic uses, so x -= 3 computes old x - 3. The address waits on the auxiliary stack.
  emit_instr(b, S2A, load, arithmetic_instr(e->op, l_float), 0);
  if (!want_address && !discard) {
    // The result is copied to the auxiliary stack, and SWA lifts the address above it. The address
    // comes back for the store, then the result comes back as the expression's value.
    emit_instr(b, S2A, SWA, A2S, POPA, store, A2S, POPA, 0);
  } else if (want_address) {
    // With want_address, the address comes back for the store and, unless discarded, once more as
    // the result.
    emit_instr(b, A2S, store, 0);
    if (!discard) emit_instr(b, A2S, 0);
    emit_instr(b, POPA, 0);
  } else {
    // When discarded, the address comes back and the store consumes both cells.
    emit_instr(b, A2S, POPA, store, 0);
  }
}

void emit_arithmetic(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  // The result's type decides the kind. Integer operands of a float result get INT2FLOAT right
  // after they are pushed, so 1 + 2.5 converts the 1.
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
  // The right operand goes first so that the left one is on top when the instruction runs.
  emit_expression(b, e->right, 0, 0);
  if (result_float && !expr_is_float(e->right)) emit_instr(b, INT2FLOAT, 0);
  emit_expression(b, e->left, 0, 0);
  if (result_float && !expr_is_float(e->left)) emit_instr(b, INT2FLOAT, 0);
  emit_instr(b, arithmetic_instr(e->op, result_float), 0);
  if (discard) emit_instr(b, POP, 0);
}

// Loads the value at the address on top of S with its elements the other way round: the
// last element ends on top.
void emit_load_reversed(code_block_t* b, int heap, int length, const int* layout) {
  // The base address waits on the auxiliary stack. Element 0 is loaded first and ends deepest:
  // {int, char} is read at offsets 0 and then 4, with the char on top.
  emit_instr(b, S2A, 0);
  int o = 0;
  for (int i = 0; i < length; i++) {
    if (o != 0) emit_instr(b, PUSHC, o, ADD_INT, 0);
    if (layout[i] == BASIC_CHAR)
      emit_instr(b, heap ? LDBH : LDB, 0);
    else
      emit_instr(b, heap ? LDCH : LDC, 0);
    if (i != length - 1) emit_instr(b, A2S, 0);
    o += element_bytes(layout[i]);
  }
  emit_instr(b, POPA, 0);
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
  // Compares the element on top of the operand stack with the one taken back from the auxiliary
  // stack. For each later pair, SWS first lifts the next element above the running result, and AND
  // joins the new result to it.
  auto compare = [&](int i, bool first) {
    if (!first) emit_instr(b, SWS, 0);
    emit_instr(b, A2S, POPA, layout.items[i] == BASIC_FLOAT ? EQ_FLOAT : EQ_INT, 0);
    if (!first) emit_instr(b, AND, 0);
  };
  // With zero elements, both sides are still evaluated and the pair counts as equal.
  if (n <= 1) {  // a single element has no order: an ordinary comparison
    emit_expression(b, e->right, 0, 0);
    emit_expression(b, e->left, 0, 0);
    if (n == 1)
      emit_instr(b, layout.items[0] == BASIC_FLOAT ? EQ_FLOAT : EQ_INT, 0);
    else
      emit_instr(b, PUSHB, 1, 0);
  } else if (!calls_a_function(e->left) && (is_assignable(e->right) || is_assignable(e->left))) {
    // This route needs a place on one side and no call in the left operand, the only part
    // evaluated while cells of the right one wait on the auxiliary stack.
    if (is_assignable(e->right)) {
      // The right place is read reversed and moved away, leaving its element 0 on top of the
      // auxiliary stack, facing the left value's element 0. Pairs are compared from 0 upwards.
      emit_expression(b, e->right, 1, 0);
      emit_load_reversed(b, is_heap_place(e->right), n, layout.items);
      for (int i = 0; i < n; i++) emit_instr(b, S2A, POP, 0);
      emit_expression(b, e->left, 0, 0);
      for (int i = 0; i < n; i++) compare(i, i == 0);
    } else {
      // The right value is moved away, which leaves its last element on top; the left place is
      // read reversed, so its last element is on top too. Pairs are compared from the last
      // downwards.
      emit_expression(b, e->right, 0, 0);
      for (int i = 0; i < n; i++) emit_instr(b, S2A, POP, 0);
      emit_expression(b, e->left, 1, 0);
      emit_load_reversed(b, is_heap_place(e->left), n, layout.items);
      for (int i = n - 1; i >= 0; i--) compare(i, i == n - 1);
    }
  } else {
    // Enclosing cells are parked on the operand stack first. The left value is then moved to the
    // auxiliary stack (last element on top), and RVA turns it so element 0 is on top, facing the
    // right value's element 0.
    int outer = a_depth;
    for (int i = 0; i < outer; i++) emit_instr(b, A2S, POPA, 0);
    emit_expression(b, e->right, 0, 0);
    emit_expression(b, e->left, 0, 0);
    for (int i = 0; i < n; i++) emit_instr(b, S2A, POP, 0);
    emit_instr(b, RVA, 0);
    for (int i = 0; i < n; i++) compare(i, i == 0);
    // This branch returns early, so NOT is applied here, before the parked cells go back under the
    // one-cell result.
    if (e->op == OP_NE) emit_instr(b, NOT, 0);
    for (int i = 0; i < outer; i++) emit_instr(b, SWS, S2A, POP, 0);
    if (discard) emit_instr(b, POP, 0);
    return;
  }
  if (e->op == OP_NE) emit_instr(b, NOT, 0);
  if (discard) emit_instr(b, POP, 0);
}

void emit_comparison(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (refuse_address(node, want_address)) return;
  if ((e->op == OP_EQ || e->op == OP_NE) && expr_is_record(e->left)) {
    emit_record_equality(b, node, discard);
    return;
  }
  // Mixed int and float operands are compared as floats, with the int side converted right after
  // it is pushed.
  bool lf = expr_is_float(e->left);
  bool rf = expr_is_float(e->right);
  emit_expression(b, e->right, 0, 0);
  if (lf && !rf) emit_instr(b, INT2FLOAT, 0);
  emit_expression(b, e->left, 0, 0);
  if (!lf && rf) emit_instr(b, INT2FLOAT, 0);
  bool f = lf || rf;
  int instr = 0;
  switch (e->op) {
    case OP_EQ: case OP_NE: instr = f ? EQ_FLOAT : EQ_INT; break;
    case '<': instr = f ? LT_FLOAT : LT_INT; break;
    case '>': instr = f ? GT_FLOAT : GT_INT; break;
    case OP_LE: instr = f ? LEQ_FLOAT : LEQ_INT; break;
    case OP_GE: instr = f ? GEQ_FLOAT : GEQ_INT; break;
  }
  emit_instr(b, instr, 0);
  // != is emitted as == followed by NOT.
  if (e->op == OP_NE) emit_instr(b, NOT, 0);
  if (discard) emit_instr(b, POP, 0);
}

void emit_logical(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (expr_is_float(e->left) || expr_is_float(e->right)) {
    error(&node->loc, "logical operation needs integral type");
    return;
  }
  if (refuse_address(node, want_address)) return;
  // Both operands are always evaluated, right first; AND or OR then combines them.
  emit_expression(b, e->right, 0, 0);
  emit_expression(b, e->left, 0, 0);
  emit_instr(b, e->op == OP_AND ? AND : OR, 0);
  if (discard) emit_instr(b, POP, 0);
}

void emit_binary(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  // A node missing an operand emits nothing.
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
  // The step 1 is pushed first (converted for floats), then the place's address. Loads and stores
  // use byte forms for char places and heap forms for array elements.
  bool is_float = expr_is_float(x);
  bool is_char = expr_is(x, __type__char);
  bool heap = is_heap_place(x);
  int load = is_char ? (heap ? LDBH : LDB) : (heap ? LDCH : LDC);
  int store = is_char ? (heap ? STBH : STB) : (heap ? STCH : STC);
  int op = e->op == OP_INC ? (is_float ? ADD_FLOAT : ADD_INT) : (is_float ? SUB_FLOAT : SUB_INT);
  emit_instr(b, PUSHB, 1, 0);
  if (is_float) emit_instr(b, INT2FLOAT, 0);
  emit_expression(b, x, 1, 0);
  // For prefix forms, the new value is stored. When the value is wanted, a copy of it goes to the
  // auxiliary stack beneath the address (through SWA) and comes back after the store; with
  // want_address, the address is left instead.
  if (prefix) {
    emit_instr(b, S2A, load, op, 0);
    if (!discard && !want_address) emit_instr(b, S2A, SWA, 0);
    emit_instr(b, A2S, store, 0);
    if (!want_address) emit_instr(b, POPA, 0);
    if (!discard) emit_instr(b, A2S, POPA, 0);
  } else if (!discard) {
    // For postfix forms with the value wanted, the old value is copied to the auxiliary stack
    // under the address, the new value is stored, and the old value comes back as the result: x++
    // with x = 5 stores 6 and leaves 5.
    emit_instr(b, S2A, load, S2A, SWA, op, A2S, POPA, store, A2S, POPA, 0);
  } else {
    // A discarded postfix does the same as a discarded prefix: load, step, store.
    emit_instr(b, S2A, load, op, A2S, POPA, store, 0);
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
      // '!' and OP_TILDE_OR accept only int operands and apply NOT or LAST_BIT to the value.
      if (!expr_is_int(e->operand)) {
        error(&node->loc, "operation needs integral type");
        return;
      }
      if (refuse_address(node, want_address)) return;
      emit_expression(b, e->operand, 0, discard);
      if (!discard) emit_instr(b, e->op == '!' ? NOT : LAST_BIT, 0);
      return;
    case '-':
      if (refuse_address(node, want_address)) return;
      emit_expression(b, e->operand, 0, 0);
      // Negation pushes 0 above the operand and subtracts, in emit_arithmetic's order, giving 0 -
      // x.
      emit_instr(b, PUSHB, 0, expr_is_float(e->operand) ? SUB_FLOAT : SUB_INT, 0);
      if (discard) emit_instr(b, POP, 0);
      return;
    // Other unary operators emit nothing.
    default:
      return;
  }
}

void emit_expression(code_block_t* b, ast_node_t* node, int want_address, int discard) {
  expression_t* e = node_expression(node);
  if (!e) return;
  // The node is marked emitted even when its code reports an error and emits nothing.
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
      // Elements are emitted last to first, so element 0 ends on top, the order loads and stores
      // use.
      for (size_t k = items.size(); k-- > 0;) emit_expression(b, items[k], 0, discard);
      return;
    }
    case EXPR_VAR_NAME:
      emit_var_name(b, node, want_address, discard, false);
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

// want_address asks for a place's address instead of its value; discard asks for no value at all.
void emit_code_expression(code_block_t* block, ast_node_t* node, int want_address, int discard) {
  emit_expression(block, node, want_address, discard);
}
}  // namespace kx
