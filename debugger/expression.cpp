// "print EXPR": an expression of the language, read by the compiler's own front end against
// the variables the stop can see, then evaluated over the machine's memory in the focused
// thread's view. Evaluation never changes the run: no memory is written, no W or T counted.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/driver.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

namespace {

// The name under which the front end reads the typed text; its messages are shown without
// this location.
constexpr const char* EXPRESSION_FILE = "<print>";

// The kinds of value_t::place. NONE is a computed value, which cannot be watched. MEMORY is an
// address in machine memory, read through the focused thread. HEAP is an offset into
// vm->heap.data; locate_expression turns it into heap = true.
constexpr int PLACE_NONE = 0;
constexpr int PLACE_MEMORY = 1;
constexpr int PLACE_HEAP = 2;

// The longest expression read (print, display, conditions).
constexpr size_t EXPRESSION_LENGTH_LIMIT = 4096;

// Where a variable of the unit lives: its debug record and the scope that holds it.
struct placed_t {
  // The index of the debug scope that holds the variable; it is passed to absolute_address
  // together with the record.
  uint32_t scope;
  const debug_variable_t* var;
};

// A unit made for one expression: the program's types and the variables the stop can see.
struct view_t {
  // Owned by the view: the destructor deletes the unit, and the expression tree read into it goes
  // with it.
  ast_t* ast = nullptr;
  // Keyed by the variable_t that make_view creates for each visible name. The evaluator finds an
  // expression's variable here to get its scope and record.
  std::map<const variable_t*, placed_t> places;
  ~view_t() { ast_t_delete(ast); }
};

// Also bounds the recursion of type_builder_t::get through nested members.
constexpr uint32_t TYPE_DEPTH_LIMIT = 64;  // records nested deeper are taken as damaged

// The static type of debug type number i, made with its members (sizes and offsets as the
// compiler lays records out); none for a damaged one.
struct type_builder_t {
  ast_t* ast;
  const debug_info_t* info;
  std::vector<static_type_t*> made;
  // A type reached again while it is still being made (state 1) gives none, which marks the record
  // that contains it as damaged.
  std::vector<int> state;  // 0 not made, 1 being made, 2 made

  // Memoised by state and made. A type without members is looked up by name among the unit's
  // types. A record gets its members laid end to end with no padding: members of sizes 4, 1 and 4
  // get offsets 0, 4 and 5, and a record size of 9.
  static_type_t* get(uint32_t i, uint32_t depth) {
    if (i >= info->n_types || depth > TYPE_DEPTH_LIMIT) return nullptr;
    if (state[i] == 2) return made[i];
    if (state[i] == 1) return nullptr;  // a record that contains itself
    state[i] = 1;
    const type_info_t& t = info->types[i];
    static_type_t* st = nullptr;
    if (t.n_members == 0) {
      ast_node_t* n = indexed_find(&ast->types, t.name ? t.name : "");
      st = node_static_type(n);
    } else {
      ast_node_t* n = ast_node_t_new(nullptr, AST_NODE_STATIC_TYPE, t.name ? t.name : "?");
      st = node_static_type(n);
      st->size = 0;
      static_type_member_t** tail = &st->members;
      bool damaged = false;
      for (uint32_t m = 0; m < t.n_members && !damaged; m++) {
        // Each member's type is built first, one level deeper; a damaged or cyclic member type
        // damages the whole record.
        static_type_t* mt = get(t.member_types[m], depth + 1);
        if (!mt) {
          damaged = true;
          break;
        }
        static_type_member_t* member = static_type_member_t_new(t.member_names[m], mt);
        member->record = st;
        member->offset = st->size;
        st->size += mt->size;
        *tail = member;
        tail = &member->next;
      }
      // A damaged record's node is deleted instead of being added to the unit, and made[i] keeps
      // none with state 2, so later lookups of it fail at once without rebuilding.
      if (damaged) {
        ast_node_t_delete(n);
        st = nullptr;
      } else {
        indexed_append(&ast->types, n);
      }
    }
    made[i] = st;
    state[i] = 2;
    return st;
  }
};

// The unit for the current stop: every type of the program and, by name, the innermost
// variable visible there.
std::unique_ptr<view_t> make_view(virtual_machine_t* vm) {
  auto view = std::make_unique<view_t>();
  view->ast = ast_t_new();
  ast_t* ast = view->ast;
  add_basic_types(ast);
  add_builtin_functions(ast);
  const debug_info_t* info = vm->debug;
  type_builder_t types{ast, info, std::vector<static_type_t*>(info->n_types, nullptr),
                       std::vector<int>(info->n_types, 0)};
  // Every type is built before any variable, so the lookups of variables' types below hit the
  // memo.
  for (uint32_t i = 0; i < info->n_types; i++) types.get(i, 0);
  int scope = current_scope(vm);
  // Without a current scope the unit has types but no variables; print_expression and the others
  // check for this before they read.
  if (scope < 0) return view;
  for (uint32_t s : scope_chain(vm, scope)) {
    const debug_scope_t& sc = info->scopes[s];
    for (uint32_t v = 0; v < sc.n_vars; v++) {
      const debug_variable_t& dv = sc.vars[v];
      // Skips unnamed variables, those not visible at the stop and names already added. Going
      // through the chain in order, the first variable of a name wins, and later ones of that name
      // are hidden.
      if (!dv.name || !variable_visible(vm, s, v) || scope_find(ast->root_scope, dv.name)) continue;
      static_type_t* type = types.get(dv.type, 0);
      // A variable whose type is damaged is left out, so the front end reports its name as
      // unknown.
      if (!type) continue;
      ast_node_t* n = ast_node_t_new(nullptr, AST_NODE_VARIABLE, dv.name);
      variable_t* var = node_variable(n);
      var->type = type;
      // Every variable goes into the unit's root scope whatever its real scope; the true scope is
      // kept in places, for the address.
      var->scope = ast->root_scope;
      var->num_dim = int(dv.dims);
      scope_append(ast->root_scope, n);
      view->places[var] = {s, &dv};
    }
  }
  return view;
}

// The messages of the front end while it reads the expression.
std::vector<std::string>* g_messages = nullptr;

// Installed only while an expression is read; with g_messages null, any message is dropped.
void keep_message(error_t* e) {
  if (g_messages) g_messages->emplace_back(e->writer->buffer);
}

// A value: the bytes of a basic or record value, or a whole array by its descriptor.
struct value_t {
  static_type_t* type = nullptr;
  std::vector<unsigned char> bytes;
  bool array = false;
  // The machine address of the array's descriptor: the cell at +0 holds the heap offset of the
  // elements, and the cells from +8 hold one size per dimension.
  uint32_t descriptor = 0;
  const debug_variable_t* var = nullptr;  // the array's variable
  // Where a variable, element or member lies: machine memory as the thread sees it, or the
  // heap; none for a computed value.
  int place = PLACE_NONE;
  // A machine address for PLACE_MEMORY, or a heap offset for PLACE_HEAP; a member adds its offset
  // to this.
  uint32_t address = 0;
};

// Reads memory only, through one thread's view; threads_where makes one evaluator per thread. A
// failure returns false and keeps the first message for message().
class evaluator_t {
 public:
  evaluator_t(virtual_machine_t* vm, thread_t* t, const view_t& view) : vm_(vm), t_(t), view_(view) {}

  // A literal is accepted only with a basic type, and its bytes are copied as the front end
  // encoded them. Calls and other kinds of expression are refused.
  bool eval(const ast_node_t* node, value_t* out) {
    const expression_t* e = node_expression(node);
    if (!e) return fail("the expression cannot be evaluated");
    switch (e->expr_type) {
      case EXPR_LITERAL:
        out->type = simple(e);
        out->bytes.assign(e->value, e->value + e->value_size);
        return out->type != nullptr;
      case EXPR_VAR_NAME: return variable(e, out);
      case EXPR_ARRAY_ELEMENT: return element(e, out);
      case EXPR_SIZEOF: return size_of(e, out);
      case EXPR_SPECIFIER: return member(e, out);
      case EXPR_CAST: return cast(e, out);
      case EXPR_PREFIX: return prefix(e, out);
      case EXPR_POSTFIX: return postfix(e, out);
      case EXPR_BINARY: return binary(e, out);
      case EXPR_CALL: return fail("a function call cannot be evaluated here");
      default: return fail("the expression cannot be evaluated here");
    }
  }

  const std::string& message() const { return message_; }

 private:
  virtual_machine_t* vm_;
  thread_t* t_;
  const view_t& view_;
  std::string message_;

  // Only the first message is kept, so the innermost reason reaches the user: a failing index
  // keeps "an index must be an int" rather than an outer message.
  bool fail(const std::string& text) {
    if (message_.empty()) message_ = text;
    return false;
  }

  // Compound types, arrays, give none.
  static static_type_t* simple(const expression_t* e) { return e->type && !e->type->compound ? e->type->type : nullptr; }

  static bool is(const value_t& v, const static_type_t* t) { return !v.array && v.type == t; }

  static int32_t as_int(const value_t& v) {
    // A char is read as an unsigned byte, 0 to 255. Bytes too short for the type read as 0.
    if (v.type == __type__char) return v.bytes.empty() ? 0 : int32_t(v.bytes[0]);
    return v.bytes.size() >= 4 ? read_i32(v.bytes.data()) : 0;
  }
  static float as_float(const value_t& v) {
    if (v.type == __type__float) return v.bytes.size() >= 4 ? read_f32(v.bytes.data()) : 0.0f;
    return float(as_int(v));
  }
  static void set_int(value_t* v, int32_t x) {
    v->type = __type__int;
    v->array = false;
    v->bytes.assign(4, 0);
    write_i32(v->bytes.data(), x);
  }
  static void set_float(value_t* v, float x) {
    v->type = __type__float;
    v->array = false;
    v->bytes.assign(4, 0);
    write_f32(v->bytes.data(), x);
  }

  // A char index is accepted too, with values 0 to 255.
  bool evaluate_int(const ast_node_t* node, int32_t* out) {
    value_t v;
    if (!eval(node, &v)) return false;
    if (v.array || (v.type != __type__int && v.type != __type__char)) return fail("an index must be an int");
    *out = as_int(v);
    return true;
  }

  // The absolute address of a variable, when the focused thread can see its storage.
  bool place_of(const variable_t* var, uint32_t* address, const debug_variable_t** dv) {
    auto found = view_.places.find(var);
    if (found == view_.places.end()) return fail(std::string("no visible variable ") + var->name);
    *dv = found->second.var;
    *address = absolute_address(vm_, found->second.scope, *found->second.var);
    if (!thread_sees(vm_, t_, *address))
      return fail("no visible variable " + std::string(var->name) + " in thread " + std::to_string(t_->id));
    return true;
  }

  bool variable(const expression_t* e, value_t* out) {
    uint32_t address;
    const debug_variable_t* dv;
    if (!place_of(e->variable, &address, &dv)) return false;
    out->type = e->variable->type;
    // An array is not read here. The value carries the descriptor's address, and element, sizeof
    // or the whole-array printer reads from it.
    if (e->variable->num_dim > 0) {
      out->array = true;
      out->descriptor = address;
      out->var = dv;
      return true;
    }
    if (out->type->size == 0) return fail(std::string(e->variable->name) + " is of type void and has no value");
    out->bytes.assign(size_t(out->type->size), 0);
    read_thread_memory(t_, address, out->bytes.data(), uint32_t(out->bytes.size()));
    out->place = PLACE_MEMORY;
    out->address = address;
    return true;
  }

  // The sizes and the element offset are read through the thread, as the machine lays out a
  // descriptor: the offset at +0, the size of dimension i at +8 + 4*i.
  bool descriptor_of(const variable_t* var, uint32_t* address, std::vector<int32_t>* sizes, int32_t* offset) {
    const debug_variable_t* dv;
    if (!place_of(var, address, &dv)) return false;
    sizes->clear();
    for (int i = 0; i < var->num_dim; i++) sizes->push_back(read_thread_cell(t_, *address + 8 + 4 * uint32_t(i)));
    *offset = read_thread_cell(t_, *address);
    return true;
  }

  // The number of indices must match the dimensions, and each index must lie within its own size
  // before they are combined in row-major order. For sizes {3, 4} and A[2][1], flat = 2*4 + 1 = 9,
  // and the element begins at offset + 9*size. 64-bit arithmetic keeps flat*size from wrapping
  // before the heap check.
  bool element(const expression_t* e, value_t* out) {
    const variable_t* var = e->variable;
    int count = length(e->indices);
    if (count != var->num_dim)
      return fail(std::string(var->name) + " has " + std::to_string(var->num_dim) + " dimension(s), " +
                  std::to_string(count) + " index(es) given");
    std::vector<int32_t> indices;
    for (const ast_node_t* i = e->indices; i; i = i->next) {
      int32_t x;
      if (!evaluate_int(i, &x)) return false;
      indices.push_back(x);
    }
    uint32_t address;
    std::vector<int32_t> sizes;
    int32_t offset;
    if (!descriptor_of(var, &address, &sizes, &offset)) return false;
    int64_t flat = 0;
    for (size_t d = 0; d < sizes.size(); d++) {
      if (indices[d] < 0 || indices[d] >= sizes[d])
        return fail("index " + std::to_string(indices[d]) + " out of range for dimension " + std::to_string(d) +
                    " of " + var->name + " (size " + std::to_string(sizes[d]) + ")");
      flat = flat * sizes[d] + indices[d];
    }
    int64_t size = var->type->size;
    int64_t at = int64_t(offset) + flat * size;
    if (offset < 0 || size <= 0 || at + size > int64_t(heap_bound(vm_)))
      return fail(std::string("the elements of ") + var->name + " lie outside the heap");
    out->type = var->type;
    out->bytes.assign(vm_->heap.data + at, vm_->heap.data + at + size);
    out->place = PLACE_HEAP;
    out->address = uint32_t(at);
    return true;
  }

  bool size_of(const expression_t* e, value_t* out) {
    int32_t dim = 0;
    // Without a dimension expression, dimension 0 is asked for; the dimension must lie within the
    // array's own count of dimensions.
    if (e->dim && !evaluate_int(e->dim, &dim)) return false;
    uint32_t address;
    std::vector<int32_t> sizes;
    int32_t offset;
    if (!descriptor_of(e->variable, &address, &sizes, &offset)) return false;
    if (dim < 0 || dim >= int32_t(sizes.size())) return fail("bad array dimension");
    set_int(out, sizes[size_t(dim)]);
    return true;
  }

  // The member is cut from the record's bytes already read, with no new memory read. Its place and
  // address are carried on, so a member can be watched: the address is the record's address plus
  // the member's offset.
  bool member(const expression_t* e, value_t* out) {
    value_t record;
    if (!eval(e->operand, &record)) return false;
    const static_type_member_t* m = e->member;
    if (record.array || !m || !m->type || size_t(m->offset + m->type->size) > record.bytes.size())
      return fail("the member cannot be read");
    out->type = m->type;
    out->bytes.assign(record.bytes.begin() + m->offset, record.bytes.begin() + m->offset + m->type->size);
    out->place = record.place;
    out->address = record.address + uint32_t(m->offset);
    return true;
  }

  // Float to int truncates toward zero: 3.9 gives 3, -3.9 gives -3. Values outside the int range,
  // and NaN (which fails both comparisons), give INT32_MIN. To char keeps the low byte: 300 gives
  // 44. A record can be read as another record type of the same size. Any other cast fails.
  bool cast(const expression_t* e, value_t* out) {
    value_t v;
    if (!eval(e->operand, &v)) return false;
    static_type_t* to = e->cast_type;
    if (v.array) return fail("operation not permitted for arrays");
    if (to == __type__float) {
      set_float(out, as_float(v));
    } else if (to == __type__int) {
      if (v.type == __type__float) {
        float f = as_float(v);
        set_int(out, f >= -2147483648.0f && f < 2147483648.0f ? int32_t(f) : INT32_MIN);
      } else {
        set_int(out, as_int(v));
      }
    } else if (to == __type__char) {
      int32_t x = v.type == __type__float ? int32_t(as_float(v)) : as_int(v);
      out->type = __type__char;
      out->bytes.assign(1, static_cast<unsigned char>(x));
    } else if (to && to->size == int(v.bytes.size())) {
      out->type = to;  // a record seen as another of the same layout
      out->bytes = v.bytes;
    } else {
      return fail("the cast cannot be evaluated");
    }
    return true;
  }

  // Increments are refused before the operand is evaluated. The result is a fresh value with no
  // place, so it cannot be watched.
  bool prefix(const expression_t* e, value_t* out) {
    if (e->op == OP_INC || e->op == OP_DEC) return fail("++ and -- would change the program's memory");
    value_t v;
    if (!eval(e->operand, &v)) return false;
    if (v.array) return fail("operation not permitted for arrays");
    if (e->op == '!') {
      set_int(out, v.type == __type__float ? as_float(v) == 0.0f : as_int(v) == 0);
    } else if (e->op == '-') {
      if (v.type == __type__float)
        set_float(out, -as_float(v));
      else
        set_int(out, int32_t(0u - uint32_t(as_int(v))));
    } else {
      return fail("the operator cannot be evaluated");
    }
    return true;
  }

  bool postfix(const expression_t* e, value_t* out) {
    if (e->op == OP_INC || e->op == OP_DEC) return fail("++ and -- would change the program's memory");
    value_t v;
    if (!eval(e->operand, &v)) return false;
    if (v.array) return fail("operation not permitted for arrays");
    if (e->op != OP_TILDE_OR) return fail("the operator cannot be evaluated");
    int32_t a = as_int(v);
    // The number of trailing zero bits: 12 gives 2. Zero gives 0, because __builtin_ctz has no
    // defined result for zero.
    set_int(out, a == 0 ? 0 : __builtin_ctz(uint32_t(a)));
    return true;
  }

  // Assignments are refused before any operand is evaluated. Equal types other than int and float
  // compare their bytes for == and !=. Everything else must be int or float, so 'a' + 1 fails the
  // type check. Two ints use integer arithmetic; with any float, both sides become floats.
  bool binary(const expression_t* e, value_t* out) {
    int op = e->op;
    if (op == '=' || op == OP_ADD_ASSIGN || op == OP_SUB_ASSIGN || op == OP_MUL_ASSIGN || op == OP_DIV_ASSIGN ||
        op == OP_MOD_ASSIGN)
      return fail("an assignment would change the program's memory");
    value_t l, r;
    // Both sides are evaluated, as the machine does.
    if (!eval(e->left, &l) || !eval(e->right, &r)) return false;
    if (l.array || r.array) return fail("operation not permitted for arrays");
    if ((op == OP_EQ || op == OP_NE) && l.type == r.type && l.type != __type__int && l.type != __type__float) {
      bool same = l.bytes == r.bytes;  // chars and records: equal bytes
      set_int(out, op == OP_EQ ? same : !same);
      return true;
    }
    bool l_num = is(l, __type__int) || is(l, __type__float), r_num = is(r, __type__int) || is(r, __type__float);
    if (!l_num || !r_num) return fail("type check error");
    if (is(l, __type__int) && is(r, __type__int)) return int_op(op, as_int(l), as_int(r), out);
    return float_op(op, as_float(l), as_float(r), out);
  }

  // +, - and * wrap through unsigned arithmetic. Division and remainder truncate toward zero: -7 /
  // 2 is -3 and -7 % 2 is -1. A divisor of -1 is handled apart, so INT32_MIN / -1 wraps to
  // INT32_MIN and % gives 0. '~' between two operands is exclusive or.
  bool int_op(int op, int32_t a, int32_t b, value_t* out) {
    uint32_t ua = uint32_t(a), ub = uint32_t(b);
    switch (op) {
      case '+': set_int(out, int32_t(ua + ub)); return true;
      case '-': set_int(out, int32_t(ua - ub)); return true;
      case '*': set_int(out, int32_t(ua * ub)); return true;
      case '/':
      case '%':
        if (b == 0) return fail("division by zero");
        if (b == -1) set_int(out, op == '%' ? 0 : int32_t(0u - ua));
        else set_int(out, op == '%' ? a % b : a / b);
        return true;
      case '^': set_int(out, ipow(a, b)); return true;
      case '&': set_int(out, a & b); return true;
      case '|': set_int(out, a | b); return true;
      case '~': set_int(out, a ^ b); return true;
      case OP_AND: set_int(out, a != 0 && b != 0); return true;
      case OP_OR: set_int(out, a != 0 || b != 0); return true;
      case OP_EQ: set_int(out, a == b); return true;
      case OP_NE: set_int(out, a != b); return true;
      case '<': set_int(out, a < b); return true;
      case '>': set_int(out, a > b); return true;
      case OP_LE: set_int(out, a <= b); return true;
      case OP_GE: set_int(out, a >= b); return true;
      default: return fail("the operator cannot be evaluated");
    }
  }

  // IEEE rules apply, so dividing by zero gives an infinity or NaN instead of failing. Logical and
  // comparison operators give an int 0 or 1; the remainder and bitwise operators fail for floats.
  bool float_op(int op, float a, float b, value_t* out) {
    switch (op) {
      case '+': set_float(out, a + b); return true;
      case '-': set_float(out, a - b); return true;
      case '*': set_float(out, a * b); return true;
      case '/': set_float(out, a / b); return true;
      case '^': set_float(out, float(std::pow(double(a), double(b)))); return true;
      case OP_AND: set_int(out, a != 0.0f && b != 0.0f); return true;
      case OP_OR: set_int(out, a != 0.0f || b != 0.0f); return true;
      case OP_EQ: set_int(out, a == b); return true;
      case OP_NE: set_int(out, a != b); return true;
      case '<': set_int(out, a < b); return true;
      case '>': set_int(out, a > b); return true;
      case OP_LE: set_int(out, a <= b); return true;
      case OP_GE: set_int(out, a >= b); return true;
      default: return fail("the operator cannot be evaluated for float");
    }
  }
};

// The layout codes of a static type for the printers of values.
bool layout_of(const static_type_t* type, io_variable_t* layout) {
  int* codes = nullptr;
  int n = static_type_layout(type, &codes);
  if (n <= 0) {
    std::free(codes);
    return false;
  }
  *layout = io_variable_t{};
  layout->layout = static_cast<uint8_t*>(std::malloc(size_t(n)));
  for (int i = 0; i < n; i++) layout->layout[i] = uint8_t(codes[i]);
  layout->layout_len = uint32_t(n);
  std::free(codes);
  return true;
}

// Leading blanks are only spaces and tabs; trailing ones also include CR and LF, so "  A[i] \n"
// gives "A[i]".
std::string trimmed(const char* text) {
  std::string s(text);
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(start, end - start + 1);
}

}  // namespace

namespace {

// Reads text against the stop: the view with its expression, or none with the front end's
// first message (without the location, which is that of the typed text).
std::unique_ptr<view_t> read_at_stop(virtual_machine_t* vm, const std::string& text, std::string* message) {
  // The front end and the evaluator follow the expression's tree, whose depth can reach the
  // number of its characters: a bound on the length keeps them within the stack.
  if (text.size() > EXPRESSION_LENGTH_LIMIT) {
    *message = "the expression is too long: " + std::to_string(text.size()) + " characters, at most " +
               std::to_string(EXPRESSION_LENGTH_LIMIT);
    return nullptr;
  }
  // A fresh unit for each text, so a view reflects the variables visible at this stop.
  std::unique_ptr<view_t> view = make_view(vm);
  std::vector<std::string> messages;
  // The handler is swapped only around the parse, then debugger_error_handler is restored and
  // g_messages cleared, so messages outside the parse are not collected here.
  g_messages = &messages;
  register_error_handler(keep_message);
  driver_parse_expression(view->ast, EXPRESSION_FILE, text.c_str());
  register_error_handler(debugger_error_handler);
  g_messages = nullptr;
  clear_errors();
  // Success is judged by whether the front end produced an expression.
  if (view->ast->expression) return view;
  *message = messages.empty() ? "cannot read the expression" : messages[0];
  std::string prefix = std::string(EXPRESSION_FILE) + ":";
  // Removes the location: "<print>:1:5: unknown name" is cut after the first ": " that follows
  // "<print>:", leaving "unknown name".
  if (message->compare(0, prefix.size(), prefix) == 0) {
    size_t colon = message->find(": ", prefix.size());
    if (colon != std::string::npos) *message = message->substr(colon + 2);
  }
  return nullptr;
}

}  // namespace

void print_expression(const char* text) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  // With no run, no debug information, no focused thread or no current scope, nothing is printed.
  if (!vm || !vm->debug) return;
  thread_t* t = focused_thread_for_print(vm);
  if (!t || current_scope(vm) < 0) return;
  std::string expression = trimmed(text);
  std::string message;
  std::unique_ptr<view_t> view = read_at_stop(vm, expression, &message);
  if (!view) {
    error_printf(d.out, "%s%s%s\n", COLOR_ERROR, message.c_str(), COLOR_RESET);
    return;
  }
  evaluator_t evaluator(vm, t, *view);
  value_t value;
  if (!evaluator.eval(view->ast->expression, &value)) {
    error_printf(d.out, "%s%s%s\n", COLOR_ERROR, evaluator.message().c_str(), COLOR_RESET);
    return;
  }
  // A whole array is printed by the variable printer from its descriptor, under the text as typed.
  if (value.array) {
    print_variable_value(t, value.descriptor, value.var, expression.c_str());
    return;
  }
  io_variable_t layout;
  if (!layout_of(value.type, &layout)) {
    // Without a layout only the type and the text are shown, with no value.
    std::fprintf(d.out, "%s %s\n", value.type->name, expression.c_str());
    return;
  }
  std::fprintf(d.out, "%s %s = ", value.type->name, expression.c_str());
  // out is flushed before print_var writes the value through d.outw, so the "TYPE EXPR = " text
  // comes first.
  std::fflush(d.out);
  print_var(d.outw, value.bytes.data(), &layout);
  std::fprintf(d.out, "\n");
  std::free(layout.layout);
}

// Turns the text into the byte range a watchpoint covers: a place in machine memory, a place on
// the heap, or every element of a whole array.
bool locate_expression(virtual_machine_t* vm, thread_t* t, const char* text, watched_place_t* out,
                       std::string* message) {
  if (!vm->debug || current_scope(vm) < 0) {
    *message = "no debug information here";
    return false;
  }
  std::unique_ptr<view_t> view = read_at_stop(vm, trimmed(text), message);
  if (!view) return false;
  evaluator_t evaluator(vm, t, *view);
  value_t value;
  if (!evaluator.eval(view->ast->expression, &value)) {
    *message = evaluator.message();
    return false;
  }
  *out = watched_place_t{};
  out->type_name = value.type && value.type->name ? value.type->name : "?";
  out->is_float = value.type == __type__float;
  out->is_char = value.type == __type__char;
  if (value.array) {
    // A whole array: every element of it on the heap.
    const int dims = int(value.var->dims);
    // The dimension count must lie between 1 and 256, or the debug record is taken as damaged.
    if (dims <= 0 || dims > 256) {
      *message = "the array's record is damaged";
      return false;
    }
    int64_t count = 1;
    for (int i = 0; i < dims; i++) {
      int32_t size = read_thread_cell(t, value.descriptor + 8 + 4 * uint32_t(i));
      // A negative size means the array's elements have not been allocated yet.
      if (size < 0) {
        *message = "the array has no elements yet";
        return false;
      }
      out->sizes.push_back(size);
      count *= size;
      // Multiplying stops once the count passes 2^32, which keeps count within int64 as each size
      // is at most 2^31 - 1.
      if (count > (int64_t(1) << 32)) break;
    }
    int32_t offset = read_thread_cell(t, value.descriptor);
    int64_t element = value.type ? value.type->size : 0;
    if (offset < 0 || element <= 0 || int64_t(offset) + count * element > int64_t(heap_bound(vm))) {
      *message = "the array's elements lie outside the heap";
      return false;
    }
    // The whole array as one heap range: sizes {3, 4} with 4-byte elements give length 48, with
    // element 4.
    out->heap = true;
    out->begin = uint32_t(offset);
    out->length = uint32_t(count * element);
    out->element = uint32_t(element);
    out->whole_array = true;
    return true;
  }
  // A computed value such as "i + 1" has no place to watch.
  if (value.place == PLACE_NONE) {
    *message = "only a variable, an array element or a member can be watched";
    return false;
  }
  out->heap = value.place == PLACE_HEAP;
  out->begin = value.address;
  out->length = uint32_t(value.bytes.size());
  // A single place is one element of its full length.
  out->element = out->length;
  return out->length > 0;
}

// The text is read once, then evaluated separately in each active thread. The result is true
// whenever the text could be read, even if no thread holds it; holding lists the threads where it
// does.
bool threads_where(virtual_machine_t* vm, const char* text, std::vector<thread_t*>* holding, std::string* message) {
  holding->clear();
  if (!vm->debug || current_scope(vm) < 0) {
    *message = "no debug information here";
    return false;
  }
  std::unique_ptr<view_t> view = read_at_stop(vm, trimmed(text), message);
  if (!view) return false;
  for (int i = 0; i < vm->n_thr; i++) {
    thread_t* t = vm->threads[i];
    if (t->inactive) continue;
    // A thread where the condition cannot be evaluated (an index out of its range) does
    // not stop the run.
    evaluator_t evaluator(vm, t, *view);
    value_t value;
    // A thread whose evaluation fails, or whose value is a whole array, does not hold the
    // condition.
    if (!evaluator.eval(view->ast->expression, &value) || value.array) continue;
    // Any nonzero float, int or char holds; a value of any other type never does.
    bool holds = value.type == __type__float ? read_f32(value.bytes.data()) != 0.0f
                 : value.type == __type__int   ? read_i32(value.bytes.data()) != 0
                 : value.type == __type__char  ? value.bytes[0] != 0
                                               : false;
    if (holds) holding->push_back(t);
  }
  return true;
}

}  // namespace kx
