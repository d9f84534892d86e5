// The compiler's syntax tree: types, nodes, scopes, and the declaration and
// expression checks that build the tree while the parser reduces its rules.
#pragma once
#include <cstdint>
#include <type_traits>

#include "common/binary.h"

namespace kx {

// ---------------------------------------------------------------------------
// Token codes shared by the scanner, the parser and the expression operators.
// The unit's `mode` holds one of TOK_MODE_CREW, TOK_MODE_EREW, TOK_MODE_CCRCW
// (the header's memory-mode byte constants MODE_* are in common/binary.h).
// The grammar (parser.y) numbers its tokens the same way and checks each code at compile
// time against its own number.
// ---------------------------------------------------------------------------
constexpr int TOK_INT_LITERAL = 258;
constexpr int TOK_BREAKPOINT = 259;
constexpr int TOK_FLOAT_LITERAL = 260;
constexpr int TOK_CHAR_LITERAL = 261;
constexpr int TOK_STRING_LITERAL = 262;
constexpr int TOK_IDENT = 263;
constexpr int TOK_TYPENAME = 264;
constexpr int TOK_TYPE = 265;
constexpr int TOK_INPUT = 266;
constexpr int TOK_OUTPUT = 267;
constexpr int TOK_IF = 268;
constexpr int TOK_ELSE = 269;
constexpr int TOK_FOR = 270;
constexpr int TOK_WHILE = 271;
constexpr int TOK_PARDO = 272;
constexpr int TOK_DO = 273;
constexpr int TOK_RETURN = 274;
constexpr int TOK_SIZE = 275;
constexpr int TOK_DIM = 276;
constexpr int TOK_SORT = 277;
constexpr int TOK_MODE_CREW = 278;
constexpr int TOK_MODE_EREW = 279;
constexpr int TOK_MODE_CCRCW = 280;
// Two-character operators ("op" codes of expressions).
constexpr int OP_EQ = 281;          // ==
constexpr int OP_NE = 282;          // !=
constexpr int OP_LE = 283;          // <=
constexpr int OP_GE = 284;          // >=
constexpr int OP_AND = 285;         // &&
constexpr int OP_OR = 286;          // ||
constexpr int OP_TILDE_OR = 287;    // ~|
constexpr int OP_INC = 288;         // ++
constexpr int OP_DEC = 289;         // --
constexpr int OP_ADD_ASSIGN = 290;  // +=
constexpr int OP_SUB_ASSIGN = 291;  // -=
constexpr int OP_MUL_ASSIGN = 292;  // *=
constexpr int OP_DIV_ASSIGN = 293;  // /=
constexpr int OP_MOD_ASSIGN = 294;  // %=
constexpr int TOK_UNDERSCORE = 295; // _

// The source range of a token or node.
struct location_t {
  int first_line;
  int first_column;
  int last_line;
  int last_column;
  const char* first_file;  // not owned: points into the driver's file records
  const char* last_file;
};

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
struct static_type_member_t;

// A declared type: one of the basic types or a record type.
struct static_type_t {
  int size;                      // bytes of one value
  char* name;                    // owned
  static_type_member_t* members; // owned chain; none for a basic type
  int number;                    // type number given by the debug-section writer
};

struct static_type_member_t {
  char* name;                    // owned
  static_type_t* type;           // member type, not owned
  static_type_t* record;         // the record this member belongs to, not owned
  int offset;                    // byte offset inside the record
  static_type_member_t* next;
  location_t loc;                // where the member's name was written (zero when unknown)
};

struct inferred_type_item_t;

// The type of an expression: one static type, or (compound) a list of types.
struct inferred_type_t {
  int compound;
  union {
    static_type_t* type;         // compound == 0, not owned
    inferred_type_item_t* items; // compound != 0, owned chain
  };
};

struct inferred_type_item_t {
  inferred_type_t* type;         // owned
  inferred_type_item_t* next;
};

// Conversion-code bits of the compatibility test.
constexpr int CONV_SRC_INT = 1;    // source element is int or char
constexpr int CONV_SRC_FLOAT = 2;  // source element is float
constexpr int CONV_DST_INT = 4;
constexpr int CONV_DST_FLOAT = 8;
constexpr int CONV_DST_CHAR = 16;

// Basic type codes (also the layout codes of the binary file).
constexpr int BASIC_INT = 0;
constexpr int BASIC_FLOAT = 1;
constexpr int BASIC_CHAR = 2;

// The basic types of the current compilation (set by add_basic_types).
extern static_type_t* __type__int;
extern static_type_t* __type__float;
extern static_type_t* __type__void;
extern static_type_t* __type__char;

static_type_t* static_type_t_new(const char* name);
void static_type_t_delete(static_type_t* t);
static_type_member_t* static_type_member_t_new(const char* name, static_type_t* type);
void static_type_member_t_delete(static_type_member_t* m);  // and all chained after it
static_type_member_t* static_type_member_find(static_type_member_t* first, const char* name);

inferred_type_t* inferred_type_t_new();  // non-compound void
void inferred_type_t_delete(inferred_type_t* t);
inferred_type_item_t* inferred_type_item_t_new(inferred_type_t* type);
void inferred_type_item_t_delete(inferred_type_item_t* i);  // and all chained after it

char* inferred_type_name(const inferred_type_t* t);  // malloc'ed, caller frees
inferred_type_t* inferred_type_copy(const inferred_type_t* t);
inferred_type_t* inferred_type_append(inferred_type_t* a, inferred_type_t* b);  // consumes b
int inferred_type_equal(const inferred_type_t* a, const inferred_type_t* b);
int static_type_basic(const static_type_t* t);
// Layout length; when out is given, *out receives a malloc'ed array of codes
// (nullptr for an empty layout).
int static_type_layout(const static_type_t* t, int** out);
int inferred_type_layout(const inferred_type_t* t, int** out);
int inferred_type_size(const inferred_type_t* t);
// 1 when a value of type source may be stored into a place of type target.
// On success and when list is given, *list receives a malloc'ed conversion
// list and *count its length (the caller frees the list).
int static_type_compatible(const static_type_t* target, const static_type_t* source, int** list,
                           int* count);
int inferred_type_compatible(const static_type_t* target, const inferred_type_t* source, int** list,
                             int* count);

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------
constexpr int AST_NODE_STATIC_TYPE = 52;
constexpr int AST_NODE_VARIABLE = 53;
constexpr int AST_NODE_SCOPE = 54;
constexpr int AST_NODE_FUNCTION = 55;
constexpr int AST_NODE_EXPRESSION = 56;
constexpr int AST_NODE_STATEMENT = 57;

constexpr int EXPR_EMPTY = 18;
constexpr int EXPR_LITERAL = 19;
constexpr int EXPR_INITIALIZER = 20;
constexpr int EXPR_CALL = 21;
constexpr int EXPR_ARRAY_ELEMENT = 22;
constexpr int EXPR_VAR_NAME = 23;
constexpr int EXPR_SIZEOF = 24;
constexpr int EXPR_POSTFIX = 25;
constexpr int EXPR_PREFIX = 26;
constexpr int EXPR_BINARY = 27;
constexpr int EXPR_CAST = 28;
constexpr int EXPR_SPECIFIER = 29;
constexpr int EXPR_SORT = 30;

constexpr int STMT_COND = 69;
constexpr int STMT_WHILE = 70;
constexpr int STMT_DO = 71;
constexpr int STMT_FOR = 72;
constexpr int STMT_PARDO = 73;
constexpr int STMT_BREAK = 74;
constexpr int STMT_RETURN = 75;
constexpr int STMT_BREAKPOINT = 76;

constexpr int IO_FLAG_NONE = 0;  // IO_FLAG_IN, IO_FLAG_OUT: common/binary.h

struct scope_t;
struct function_t;

struct ast_node_t {
  int node_type;
  location_t loc;
  int code_from;  // -1 until code generation
  int code_to;    // -1 until code generation
  void* payload;  // the kind's record, owned (see the accessors below)
  ast_node_t* next;
  int emitted;
};

struct variable_t {
  uint8_t io_flag;           // IO_FLAG_NONE, IO_FLAG_IN, IO_FLAG_OUT
  char* name;                // owned
  static_type_t* type;       // element type, reference
  scope_t* scope;            // scope whose items hold the variable, reference
  int addr;                  // set by code generation
  ast_node_t* initializer;   // owned EXPR_INITIALIZER node or none
  int num_dim;               // 0 for a scalar
  int zero_init;
  ast_node_t* dims;          // owned chain of dimension-size expressions
};

struct scope_t {
  scope_t* parent;           // reference; none for the root scope
  ast_node_t* items;         // owned chain
  function_t* function;      // reference; the function whose body contains the scope
};

struct function_t {
  char* name;                // owned
  static_type_t* return_type;// reference
  ast_node_t* params;        // owned chain of AST_NODE_VARIABLE
  scope_t* body;             // owned; none for a prototype or built-in
  int index;                 // set by code generation
  int code_addr;             // set by code generation
};

struct statement_t {
  int stmt_type;
  ast_node_t* par[2];        // owned chains
  int breakpoint;            // STMT_BREAKPOINT: its number
  function_t* function;      // STMT_RETURN: enclosing function, reference
};

// An expression. Only the fields of its kind are used; every node field is
// owned, every record field (variable, function, cast_type, member) is a
// reference.
struct expression_t {
  inferred_type_t* type;     // owned; non-compound void at creation
  int expr_type;
  int op;                    // EXPR_POSTFIX, EXPR_PREFIX, EXPR_BINARY: operator code
  uint8_t* value;            // EXPR_LITERAL: owned bytes (4 for int/float, 1 for char)
  int value_size;            // EXPR_LITERAL: number of bytes in value
  ast_node_t* elements;      // EXPR_INITIALIZER: element chain
  function_t* function;      // EXPR_CALL
  ast_node_t* args;          // EXPR_CALL: argument chain
  variable_t* variable;      // EXPR_VAR_NAME, EXPR_ARRAY_ELEMENT, EXPR_SIZEOF, EXPR_SORT
  ast_node_t* indices;       // EXPR_ARRAY_ELEMENT: index chain
  ast_node_t* dim;           // EXPR_SIZEOF: dimension expression
  ast_node_t* operand;       // EXPR_POSTFIX, EXPR_PREFIX, EXPR_CAST, EXPR_SPECIFIER
  ast_node_t* left;          // EXPR_BINARY
  ast_node_t* right;         // EXPR_BINARY
  static_type_t* cast_type;  // EXPR_CAST: target type
  static_type_member_t* member;  // EXPR_SPECIFIER
  ast_node_t* key;           // EXPR_SORT: key expression (specifier chain)
  int height;                // operators on the longest way down to a leaf (0 for a leaf)
};

struct ast_t {
  ast_node_t* types;         // owned chain of AST_NODE_STATIC_TYPE
  ast_node_t* functions;     // owned chain of AST_NODE_FUNCTION
  scope_t* root_scope;       // owned
  scope_t* current_scope;    // reference
  static_type_t* decl_type;  // reference
  int error;
  int mode;                  // TOK_MODE_CREW, TOK_MODE_EREW, TOK_MODE_CCRCW
  int expression_only;       // the parse reads one expression against the unit as prepared
                             // (types and variables already in place), not a program
  ast_node_t* expression;    // owned: that expression once read
};

// Typed views of a node's payload (nullptr when the node is absent or of
// another kind).
static_type_t* node_static_type(const ast_node_t* n);
variable_t* node_variable(const ast_node_t* n);
scope_t* node_scope(const ast_node_t* n);
function_t* node_function(const ast_node_t* n);
expression_t* node_expression(const ast_node_t* n);
statement_t* node_statement(const ast_node_t* n);

ast_t* ast_t_new();
void ast_t_delete(ast_t* ast);

// Kind arguments after `kind`:
//   AST_NODE_STATIC_TYPE, AST_NODE_VARIABLE, AST_NODE_FUNCTION: const char* name (copied)
//   AST_NODE_SCOPE: scope_t* parent
//   AST_NODE_EXPRESSION: int expr kind, then
//     EXPR_POSTFIX: ast_node_t* operand, int op
//     EXPR_PREFIX: int op, ast_node_t* operand
//     EXPR_BINARY: ast_node_t* left, int op, ast_node_t* right
//     EXPR_CAST: static_type_t* type, ast_node_t* operand
//   AST_NODE_STATEMENT: int stmt kind
ast_node_t* ast_node_t_new(const location_t* loc, int kind, ...);
void ast_node_t_delete(ast_node_t* node);  // the node and the rest of its chain

variable_t* variable_t_new(const char* name);
void variable_t_delete(variable_t* v);
function_t* function_t_new(const char* name);
void function_t_delete(function_t* f);
scope_t* scope_t_new();
void scope_t_delete(scope_t* s);
expression_t* expression_t_new(int kind);
void expression_t_delete(expression_t* e);
statement_t* statement_t_new(int kind);
void statement_t_delete(statement_t* s);

const char* ast_node_name(const ast_node_t* node);
ast_node_t* ast_node_find(ast_node_t* chain, const char* name);
int length(const ast_node_t* chain);
// Appends node (and whatever is chained after it) to the end of *chain.
void ast_node_append(ast_node_t** chain, ast_node_t* node);

// Chains with a name index, for chains that grow only at their end (scope
// items, the unit's types and functions): indexed_append appends and
// indexed_find finds the first node of a name (as ast_node_find does), both in
// constant time. Appends made directly are picked up on the next use; code
// that rearranges such a chain otherwise calls index_forget afterwards.
void indexed_append(ast_node_t** head, ast_node_t* chain);
ast_node_t* indexed_find(ast_node_t** head, const char* name);
void index_forget(ast_node_t** head);
// The same for a scope's items.
void scope_append(scope_t* s, ast_node_t* chain);
ast_node_t* scope_find(scope_t* s, const char* name);
void scope_items_changed(scope_t* s);

// ---------------------------------------------------------------------------
// Walking the tree. ast_visit_children calls visit once for every child node of node, in
// source order, with the child's role and its slot (the position of the field that holds
// it: a statement's par index; nodes of one chain share their slot). Every pass that
// descends into the tree takes the children from here and picks them by role, so a new
// kind of node has its children listed in one place.
// ---------------------------------------------------------------------------
constexpr int CHILD_ITEM = 1;         // an item of a scope or of a function's body
constexpr int CHILD_PARAM = 2;        // a function's parameter
constexpr int CHILD_DIM = 3;          // a declared array's dimension size
constexpr int CHILD_INITIALIZER = 4;  // a declaration's initializer
constexpr int CHILD_BODY = 5;         // the scope a statement runs: branches, loop body, a for
                                      // loop's parts, a pardo's index and body
constexpr int CHILD_CONDITION = 6;    // the condition of if, while, do and a breakpoint
constexpr int CHILD_COUNT = 7;        // a pardo's thread count
constexpr int CHILD_VALUE = 8;        // a return statement's value
constexpr int CHILD_OPERAND = 9;      // an operand, argument, index, dimension or element
constexpr int CHILD_KEY = 10;         // a sort's key

using ast_child_visitor = void (*)(ast_node_t* child, int role, int slot, void* context);
void ast_visit_children(ast_node_t* node, ast_child_visitor visit, void* context);

// The same with a callable f(child, role, slot).
template <typename F>
void ast_for_each_child(ast_node_t* node, F&& f) {
  using callable = std::remove_reference_t<F>;
  ast_visit_children(
      node,
      [](ast_node_t* child, int role, int slot, void* context) { (*static_cast<callable*>(context))(child, role, slot); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

constexpr int ROLE_FUNCTION = 1;
constexpr int ROLE_GLOBAL = 2;
constexpr int ROLE_LOCAL = 4;
constexpr int ROLE_PARENT_LOCAL = 8;
int ident_role(ast_t* ast, const char* name, ast_node_t** out);
const char* role_name(int role);
bool expr_int(const expression_t* e);

// ---------------------------------------------------------------------------
// Declaration and expression checks (run by the parser's reduce actions).
// Names passed in are owned by the callee and freed; node chains that are not
// kept are deleted on failure.
// ---------------------------------------------------------------------------
// Starts a compilation: no names reported yet.
void checks_reset();
void add_basic_types(ast_t* ast);
void add_builtin_functions(ast_t* ast);
void make_typedef(ast_t* ast, const location_t* loc, char* name, static_type_member_t* members);
void add_variable_flag(int flag, ast_node_t* chain);
void append_variables(ast_t* ast, ast_node_t* chain);
ast_node_t* init_variable(ast_t* ast, const location_t* loc, char* name);
void init_array(ast_t* ast, ast_node_t* var, ast_node_t* sizes);
void init_input_array(ast_t* ast, ast_node_t* var, int count);
ast_node_t* define_function(ast_t* ast, const location_t* loc, static_type_t* return_type, char* name,
                            const location_t* name_loc, ast_node_t* params);
ast_node_t* expression_int_val(int value);
// An EXPR_LITERAL of the given basic type holding a copy of n bytes.
ast_node_t* expression_literal(const location_t* loc, static_type_t* type, const void* bytes, int n);
ast_node_t* expression_variable(ast_t* ast, const location_t* loc, char* name);
int add_expression_array_parameters(ast_node_t* node, ast_node_t* indices);
ast_node_t* expression_sizeof(ast_t* ast, const location_t* loc, char* name, ast_node_t* dim);
ast_node_t* array_dimensions(ast_t* ast, const location_t* loc, char* name);
ast_node_t* create_specifier_expr(const location_t* loc, ast_t* ast, ast_node_t* operand, char* member);
ast_node_t* expression_call(ast_t* ast, const location_t* loc, char* name, ast_node_t* args);
ast_node_t* expression_sort(ast_t* ast, const location_t* loc, char* name, ast_node_t* key);
bool fix_expression_type(ast_t* ast, const location_t* loc, ast_node_t* node);

// Every pass over the tree descends into expressions by recursion, so an expression is at
// most this many operators high: a longer chain is refused when it is built.
#ifdef KX_MAX_EXPRESSION_HEIGHT
constexpr int MAX_EXPRESSION_HEIGHT = KX_MAX_EXPRESSION_HEIGHT;  // the playground's module
#else
constexpr int MAX_EXPRESSION_HEIGHT = 5000;
#endif
// Sets the height of an expression node from its children's.
void set_expression_height(ast_node_t* node);
// The same for a new node, which is reported at loc ("expression nested too deeply"),
// deleted and replaced by none when it is higher than the limit.
ast_node_t* bounded_expression(ast_t* ast, const location_t* loc, ast_node_t* node);

}  // namespace kx
