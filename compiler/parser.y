/* The grammar of the source language. Reduce actions build the syntax tree
   through the named builders of parse_actions.h and the checks of ast.h. */
%require "3.0"
%define api.pure full
%define api.prefix {kx_yy}
%define api.token.prefix {YYTOK_}
%define api.location.type {kx::location_t}
%define parse.error verbose
%locations
%parse-param {kx::ast_t* ast}
%lex-param {kx::ast_t* ast}
%expect 1

%code requires {
#include "compiler/ast.h"
/* Values and locations are plain data, so the parser's stacks may be moved
   when they grow (from 200 up to 10000 entries). */
#define KX_YYLTYPE_IS_TRIVIAL 1
#define KX_YYSTYPE_IS_TRIVIAL 1
}

%code provides {
namespace kx {
/* The scanner's entry point: the next token with its value and location. */
int next_token(KX_YYSTYPE* yylval, location_t* yylloc, ast_t* ast);
}
int kx_yyparse(kx::ast_t* ast);
}

%code {
#include <cstdlib>
#include <cstring>

#include "compiler/parse_actions.h"
#include "compiler/driver.h"

/* A rule's range runs from its first to its last symbol and takes its file
   names from the last symbol; an empty rule is a point at the end of the
   symbol before it. */
#define YYLLOC_DEFAULT(Current, Rhs, N)                                   \
  do {                                                                    \
    if (N) {                                                              \
      (Current).first_line = YYRHSLOC(Rhs, 1).first_line;                 \
      (Current).first_column = YYRHSLOC(Rhs, 1).first_column;             \
      (Current).last_line = YYRHSLOC(Rhs, N).last_line;                   \
      (Current).last_column = YYRHSLOC(Rhs, N).last_column;               \
      (Current).first_file = YYRHSLOC(Rhs, N).first_file;                 \
      (Current).last_file = YYRHSLOC(Rhs, N).last_file;                   \
    } else {                                                              \
      (Current).first_line = (Current).last_line = YYRHSLOC(Rhs, 0).last_line;         \
      (Current).first_column = (Current).last_column = YYRHSLOC(Rhs, 0).last_column;   \
      (Current).first_file = (Current).last_file = YYRHSLOC(Rhs, 0).last_file;         \
    }                                                                     \
  } while (0)

/* The scanner returns the token codes of ast.h, which the expressions also keep as
   operator codes: each must be the grammar's number of the same token. */
#define TOKEN_IS(code, token) static_assert(kx::code == YYTOK_##token, #code " differs from the grammar's " #token)
TOKEN_IS(TOK_INT_LITERAL, INT_LITERAL);
TOKEN_IS(TOK_BREAKPOINT, BREAKPOINT);
TOKEN_IS(TOK_FLOAT_LITERAL, FLOAT_LITERAL);
TOKEN_IS(TOK_CHAR_LITERAL, CHAR_LITERAL);
TOKEN_IS(TOK_STRING_LITERAL, STRING_LITERAL);
TOKEN_IS(TOK_IDENT, IDENT);
TOKEN_IS(TOK_TYPENAME, TYPENAME);
TOKEN_IS(TOK_TYPE, TYPE);
TOKEN_IS(TOK_INPUT, INPUT);
TOKEN_IS(TOK_OUTPUT, OUTPUT);
TOKEN_IS(TOK_IF, IF);
TOKEN_IS(TOK_ELSE, ELSE);
TOKEN_IS(TOK_FOR, FOR);
TOKEN_IS(TOK_WHILE, WHILE);
TOKEN_IS(TOK_PARDO, PARDO);
TOKEN_IS(TOK_DO, DO);
TOKEN_IS(TOK_RETURN, RETURN);
TOKEN_IS(TOK_SIZE, SIZE);
TOKEN_IS(TOK_DIM, DIM);
TOKEN_IS(TOK_SORT, SORT);
TOKEN_IS(TOK_MODE_CREW, MODE_CREW);
TOKEN_IS(TOK_MODE_EREW, MODE_EREW);
TOKEN_IS(TOK_MODE_CCRCW, MODE_CCRCW);
TOKEN_IS(OP_EQ, EQ);
TOKEN_IS(OP_NE, NE);
TOKEN_IS(OP_LE, LE);
TOKEN_IS(OP_GE, GE);
TOKEN_IS(OP_AND, AND);
TOKEN_IS(OP_OR, OR);
TOKEN_IS(OP_TILDE_OR, TILDE_OR);
TOKEN_IS(OP_INC, INC);
TOKEN_IS(OP_DEC, DEC);
TOKEN_IS(OP_ADD_ASSIGN, ADD_ASSIGN);
TOKEN_IS(OP_SUB_ASSIGN, SUB_ASSIGN);
TOKEN_IS(OP_MUL_ASSIGN, MUL_ASSIGN);
TOKEN_IS(OP_DIV_ASSIGN, DIV_ASSIGN);
TOKEN_IS(OP_MOD_ASSIGN, MOD_ASSIGN);
TOKEN_IS(TOK_UNDERSCORE, UNDERSCORE);
#undef TOKEN_IS

static int kx_yylex(KX_YYSTYPE* yylval, kx::location_t* yylloc, kx::ast_t* ast) {
  return kx::next_token(yylval, yylloc, ast);
}

/* Display names of tokens in syntax messages: aliases without their double
   quotes, and the undefined token as "$undefined". */
#define yytnamerr kx_yytnamerr
static long kx_yytnamerr(char* res, const char* name) {
  const char* text = name;
  long len = static_cast<long>(strlen(name));
  if (strcmp(name, "\"invalid token\"") == 0) {
    text = "$undefined";
    len = 10;
  } else if (name[0] == '"' && len >= 2 && name[len - 1] == '"') {
    text = name + 1;
    len -= 2;
  }
  if (res) {
    memcpy(res, text, static_cast<size_t>(len));
    res[len] = 0;
  }
  return len;
}

/* Syntax messages are passed on as text, never as a format. */
static void kx_yyerror(kx::location_t* loc, kx::ast_t* ast, const char* msg) {
  kx::report_syntax_error(loc, ast, msg);
}
}

%union {
  int ival;
  float fval;
  char cval;
  char* text;
  kx::static_type_t* type;
  kx::static_type_member_t* members;
  kx::ast_node_t* expr;      /* expression chains and initializers, owned */
  kx::ast_node_t* params;    /* parameter chains, owned */
  kx::ast_node_t* owned;     /* nodes already owned by a scope or the unit */
  kx::ast_node_t* scope;     /* block, loop and parameter scope nodes */
  kx::ast_node_t* stmtnode;  /* if, while and do statement nodes */
  kx::ast_node_t* fbody;     /* a function's body scope node */
}

/* Token order fixes the numbering, and so the order of expected tokens in
   syntax messages. */
%token YYEOF 0 "$end"
%token <ival> INT_LITERAL 258
%token <ival> BREAKPOINT 259
%token <fval> FLOAT_LITERAL 260
%token <cval> CHAR_LITERAL 261
%token <text> STRING_LITERAL 262
%token <text> IDENT 263
%token <type> TYPENAME 264
%token TYPE 265 INPUT 266 OUTPUT 267 IF 268 ELSE 269 FOR 270 WHILE 271 PARDO 272 DO 273
%token RETURN 274 SIZE 275 DIM 276 SORT 277 MODE_CREW 278 MODE_EREW 279 MODE_CCRCW 280
%token EQ 281 "==" NE 282 "!=" LE 283 "<=" GE 284 ">=" AND 285 "&&" OR 286 "||"
%token TILDE_OR 287 "~|" INC 288 "++" DEC 289 "--" ADD_ASSIGN 290 "+=" SUB_ASSIGN 291 "-="
%token MUL_ASSIGN 292 "*=" DIV_ASSIGN 293 "/=" MOD_ASSIGN 294 "%=" UNDERSCORE 295 "_"
%token '{' '}' ';' ',' '=' '[' ']' '(' ')' '^' '.' '<' '>' '+' '-' '*' '/' '%' '|' '&' '~' '!' ':'

%type <members> typedef_list typedef_item typedef_ident_list
%type <owned> variable_declaration variable_declarator_list variable_init_declarator variable_declarator
%type <owned> input_variable_declaration input_variable_declarator_list input_variable_declarator
%type <owned> static_variable_declarator open_function
%type <ival> placeholder_list array_dim_spec for_specifier
%type <params> parameter_declarator_list nonempty_parameter_declarator_list parameter_declarator
%type <type> type_decl
%type <ival> assign_operator eq_operator rel_operator add_operator mult_operator unary_operator
%type <expr> expr expr_list expr_assign expr_or expr_and expr_eq expr_rel expr_add expr_mult expr_pow
%type <expr> expr_cast expr_unary expr_postfix expr_primary specifier_list expr_literal
%type <expr> initializer_list initializer_item maybe_expr

%destructor { free($$); } <text>
%destructor { kx::static_type_member_t_delete($$); } <members>
%destructor { kx::ast_node_t_delete($$); } <expr> <params>
%destructor { kx::discard_scope_node(ast, $$); } <scope>
%destructor { kx::discard_statement_node(ast, $$); } <stmtnode>
%destructor { kx::discard_function_body(ast, $$); } <fbody>

%initial-action {
  @$ = kx::location_t{};  /* the bottom of the stack has an all-zero location */
  kx::add_basic_types(ast);
  kx::add_builtin_functions(ast);
  ast->mode = kx::TOK_MODE_CREW;
}

%start program

%%

program
  : program_item
  | program program_item
  ;

program_item
  : typedef
  | variable_declaration
  | input_declaration
  | output_declaration
  | function_declaration
  | stmt
  | MODE_EREW   { ast->mode = kx::TOK_MODE_EREW; }
  | MODE_CREW   { ast->mode = kx::TOK_MODE_CREW; }
  | MODE_CCRCW  { ast->mode = kx::TOK_MODE_CCRCW; }
  ;

/* ---- type definitions ---- */

typedef
  : TYPE IDENT '{' typedef_list '}'   { kx::make_typedef(ast, &@$, $2, $4); }
  | TYPE error '}'
  ;

typedef_list
  : typedef_item                { $$ = $1; }
  | typedef_list typedef_item   { $$ = kx::typedef_list_append(ast, $1, $2); }
  ;

typedef_item
  : TYPENAME typedef_ident_list ';'   { $$ = kx::typedef_item($1, $2); }
  | TYPENAME error ';'                { $$ = nullptr; }
  ;

typedef_ident_list
  : error ',' IDENT                   { $$ = kx::typedef_member(&@3, $3); }
  | IDENT                             { $$ = kx::typedef_member(&@1, $1); }
  | typedef_ident_list ',' IDENT      { $$ = kx::typedef_member_append(ast, $1, &@3, $3); }
  ;

/* ---- variable declarations ---- */

input_declaration
  : INPUT input_variable_declaration  { kx::add_variable_flag(kx::IO_FLAG_IN, $2); }
  | INPUT error ';'
  ;

output_declaration
  : OUTPUT variable_declaration       { kx::add_variable_flag(kx::IO_FLAG_OUT, $2); }
  | OUTPUT error ';'
  ;

variable_declaration
  : type_decl variable_declarator_list ';'  { $$ = $2; }
  | type_decl error ';'                     { $$ = nullptr; }
  ;

variable_declarator_list
  : variable_init_declarator                               { $$ = $1; }
  | variable_declarator_list ',' variable_init_declarator  { $$ = kx::first_of($1, $3); }
  | error ',' variable_init_declarator                     { $$ = $3; }
  ;

variable_init_declarator
  : variable_declarator                                 { $$ = $1; }
  | variable_declarator '=' expr_assign                 { $$ = kx::set_initializer($1, $3); }
  | variable_declarator '=' '{' initializer_list '}'    { $$ = kx::set_initializer_list($1, $4); }
  ;

variable_declarator
  : static_variable_declarator                   { $$ = kx::plain_declarator($1); }
  | static_variable_declarator '[' expr_list ']' { kx::init_array(ast, $1, $3); $$ = $1; }
  ;

input_variable_declaration
  : type_decl input_variable_declarator_list ';'  { $$ = $2; }
  | type_decl error ';'                           { $$ = nullptr; }
  ;

input_variable_declarator_list
  : input_variable_declarator                                     { $$ = $1; }
  | input_variable_declarator_list ',' input_variable_declarator  { $$ = kx::first_of($1, $3); }
  | error ',' input_variable_declarator                           { $$ = $3; }
  ;

input_variable_declarator
  : static_variable_declarator                          { $$ = $1; }
  | static_variable_declarator '[' placeholder_list ']' { kx::init_input_array(ast, $1, $3); $$ = $1; }
  | static_variable_declarator '[' error ']'            { $$ = kx::wrong_placeholders(ast, &@1, $1); }
  ;

placeholder_list
  : "_"                       { $$ = 1; }
  | placeholder_list ',' "_"  { $$ = $1 + 1; }
  ;

static_variable_declarator
  : IDENT   { $$ = kx::declare_variable(ast, &@1, $1); }
  ;

/* ---- functions ---- */

function_declaration
  : open_function ';'
  | open_function '{' <fbody>{ $$ = kx::enter_function_body(ast, &@$, $1); }
    maybe_scope_item_list '}'   { kx::leave_function_body(ast, $3); }
  ;

open_function
  : type_decl IDENT '(' parameter_declarator_list ')'  { $$ = kx::define_function(ast, &@$, $1, $2, &@2, $4); }
  | error ')'                                          { $$ = nullptr; }
  ;

maybe_scope_item_list
  : %empty
  | scope_item_list
  | error
  ;

parameter_declarator_list
  : %empty  { $$ = nullptr; }
  | <scope>{ $$ = kx::enter_scope(ast, &@$); }
    nonempty_parameter_declarator_list  { $$ = kx::leave_parameter_scope(ast, $1, $2); }
  ;

nonempty_parameter_declarator_list
  : parameter_declarator                                         { $$ = $1; }
  | nonempty_parameter_declarator_list ',' parameter_declarator  { $$ = kx::append_parameter(ast, $1, $3, &@3); }
  ;

parameter_declarator
  : TYPENAME IDENT array_dim_spec   { $$ = kx::parameter(ast, &@2, $1, $2, $3); }
  ;

array_dim_spec
  : %empty                     { $$ = 0; }
  | '[' placeholder_list ']'   { $$ = $2; }
  ;

type_decl
  : TYPENAME   { ast->decl_type = $1; $$ = $1; }
  ;

/* ---- expressions ---- */

expr
  : expr_assign            { $$ = $1; }
  | expr ',' expr_assign   { $$ = kx::chain_append($1, $3); }
  ;

expr_assign
  : expr_or                                  { $$ = $1; }
  | expr_unary assign_operator expr_assign   { $$ = kx::binary(ast, &@$, $1, $2, $3); }
  ;

expr_or
  : expr_and                { $$ = $1; }
  | expr_or "||" expr_and   { $$ = kx::binary(ast, &@$, $1, kx::OP_OR, $3); }
  ;

expr_and
  : expr_eq                 { $$ = $1; }
  | expr_and "&&" expr_eq   { $$ = kx::binary(ast, &@$, $1, kx::OP_AND, $3); }
  ;

expr_eq
  : expr_rel                       { $$ = $1; }
  | expr_eq eq_operator expr_rel   { $$ = kx::binary(ast, &@$, $1, $2, $3); }
  ;

expr_rel
  : expr_add                        { $$ = $1; }
  | expr_rel rel_operator expr_add  { $$ = kx::binary(ast, &@$, $1, $2, $3); }
  ;

expr_add
  : expr_mult                         { $$ = $1; }
  | expr_add add_operator expr_mult   { $$ = kx::binary(ast, &@$, $1, $2, $3); }
  ;

expr_mult
  : expr_pow                          { $$ = $1; }
  | expr_mult mult_operator expr_pow  { $$ = kx::binary(ast, &@$, $1, $2, $3); }
  ;

expr_pow
  : expr_cast                  { $$ = $1; }
  | expr_cast '^' expr_pow     { $$ = kx::binary(ast, &@$, $1, '^', $3); }
  ;

expr_cast
  : expr_unary                                        { $$ = $1; }
  | '(' TYPENAME ')' expr_cast                        { $$ = kx::cast(ast, &@$, $2, $4); }
  | '(' TYPENAME ')' '{' initializer_list '}'         { $$ = kx::cast(ast, &@$, $2, $5); }
  ;

expr_unary
  : expr_postfix                  { $$ = $1; }
  | unary_operator expr_postfix   { $$ = kx::prefix(ast, &@$, $1, $2); }
  ;

expr_postfix
  : expr_primary               { $$ = $1; }
  | expr_postfix "~|"          { $$ = kx::postfix(ast, &@$, $1, kx::OP_TILDE_OR); }
  | expr_postfix '.' IDENT     { $$ = $1 ? kx::create_specifier_expr(&@$, ast, $1, $3) : (free($3), nullptr); }
  | expr_postfix "++"          { $$ = kx::postfix(ast, &@$, $1, kx::OP_INC); }
  | expr_postfix "--"          { $$ = kx::postfix(ast, &@$, $1, kx::OP_DEC); }
  ;

assign_operator
  : '='    { $$ = '='; }
  | "+="   { $$ = kx::OP_ADD_ASSIGN; }
  | "-="   { $$ = kx::OP_SUB_ASSIGN; }
  | "*="   { $$ = kx::OP_MUL_ASSIGN; }
  | "/="   { $$ = kx::OP_DIV_ASSIGN; }
  | "%="   { $$ = kx::OP_MOD_ASSIGN; }
  ;

eq_operator
  : "=="   { $$ = kx::OP_EQ; }
  | "!="   { $$ = kx::OP_NE; }
  ;

rel_operator
  : '<'    { $$ = '<'; }
  | '>'    { $$ = '>'; }
  | "<="   { $$ = kx::OP_LE; }
  | ">="   { $$ = kx::OP_GE; }
  ;

add_operator
  : '+'    { $$ = '+'; }
  | '-'    { $$ = '-'; }
  ;

mult_operator
  : '*'    { $$ = '*'; }
  | '/'    { $$ = '/'; }
  | '%'    { $$ = '%'; }
  | '|'    { $$ = '|'; }
  | '&'    { $$ = '&'; }
  | '~'    { $$ = '~'; }
  ;

unary_operator
  : '!'    { $$ = '!'; }
  | '-'    { $$ = '-'; }
  | "++"   { $$ = kx::OP_INC; }
  | "--"   { $$ = kx::OP_DEC; }
  ;

expr_primary
  : IDENT                                   { $$ = kx::expression_variable(ast, &@1, $1); }
  | IDENT DIM                               { $$ = kx::array_dimensions(ast, &@1, $1); }
  | IDENT SIZE                              { $$ = kx::expression_sizeof(ast, &@1, $1, nullptr); }
  | IDENT SIZE '(' expr_assign ')'          { $$ = kx::expression_sizeof(ast, &@1, $1, $4); }
  | IDENT '[' expr_list ']'                 { $$ = kx::array_element(ast, &@1, $1, $3); }
  | SORT '(' IDENT ',' specifier_list ')'   { $$ = kx::expression_sort(ast, &@$, $3, $5); }
  | IDENT '(' expr_list ')'                 { $$ = kx::expression_call(ast, &@$, $1, $3); }
  | IDENT '(' ')'                           { $$ = kx::expression_call(ast, &@$, $1, nullptr); }
  | '(' expr ')'                            { $$ = kx::single_expression(ast, &@2, $2); }
  | expr_literal                            { $$ = $1; }
  ;

specifier_list
  : TYPENAME                     { $$ = kx::sort_key_type(&@1, $1); }
  | specifier_list '.' IDENT     { $$ = $1 ? kx::create_specifier_expr(&@$, ast, $1, $3) : (free($3), nullptr); }
  | error '.' IDENT              { free($3); $$ = nullptr; }
  ;

expr_literal
  : INT_LITERAL     { $$ = kx::literal_int(&@1, $1); }
  | FLOAT_LITERAL   { $$ = kx::literal_float(&@1, $1); }
  | CHAR_LITERAL    { $$ = kx::literal_char(&@1, $1); }
  ;

initializer_list
  : initializer_item                        { $$ = $1; }
  | STRING_LITERAL                          { $$ = kx::initializer_string(&@1, $1); }
  | initializer_list ',' initializer_item   { $$ = kx::initializer_append($1, $3); }
  | error ',' initializer_item              { $$ = $3; }
  ;

initializer_item
  : expr_assign                   { $$ = kx::initializer_item(&@$, $1); }
  | '{' initializer_list '}'      { $$ = kx::initializer_nested($2); }
  ;

expr_list
  : expr_assign                 { $$ = $1; }
  | expr_list ',' expr_assign   { $$ = kx::chain_append($1, $3); }
  | error ',' expr_assign       { $$ = $3; }
  ;

/* ---- statements ---- */

stmt
  : stmt_scope
  | stmt_expr
  | stmt_cond
  | stmt_iter
  | stmt_jump ';'
  | error ';'
  ;

stmt_scope
  : '{' <scope>{ $$ = kx::enter_scope(ast, &@$); } scope_item_list '}'
      { kx::leave_scope(ast); kx::append_item(ast, $2); }
  | '{' '}'
  ;

scope_item_list
  : scope_item
  | scope_item_list scope_item
  ;

scope_item
  : variable_declaration
  | stmt
  ;

stmt_expr
  : expr ';'   { kx::append_item(ast, $1); }
  ;

stmt_cond
  : IF '(' expr ')' <stmtnode>{ $$ = kx::if_entry(ast, &@$, $3, &@3); $3 = nullptr; }
    stmt maybe_else   { kx::if_end(ast, $5, &@7); }
  ;

maybe_else
  : %empty                                 { kx::else_missing(ast, &@$); }
  | ELSE { kx::then_done(ast, &@1); } stmt
  ;

stmt_iter
  : WHILE '(' expr ')' <stmtnode>{ $$ = kx::while_entry(ast, &@$, $3, &@3); $3 = nullptr; }
    stmt   { kx::loop_end(ast, $5); }
  | DO <stmtnode>{ $$ = kx::do_entry(ast, &@$); }
    stmt WHILE '(' expr ')' ';'   { kx::do_end(ast, $2, $6, &@6); }
  | FOR '(' <scope>{ $$ = kx::enter_scope(ast, &@$); }
    for_specifier for_stmt   { kx::for_end(ast, $3, $4, &@$); }
  | PARDO '(' IDENT ':' <scope>{ $$ = kx::pardo_entry(ast, &@$, &@3, $3); $3 = nullptr; }
    expr ')' stmt   { kx::pardo_end(ast, $5, $6, &@6, &@$); }
  ;

for_stmt
  : ';'
  | stmt
  ;

for_specifier
  : first_for_item expr ';' maybe_expr ')'   { $$ = kx::for_specifier(ast, $2, &@2, $4, &@4); }
  | error ')'                                { $$ = -1; }
  ;

first_for_item
  : stmt_expr
  | variable_declaration
  | ';'                    { kx::for_empty_init(ast, &@1); }
  ;

stmt_jump
  : RETURN maybe_expr              { kx::return_stmt(ast, &@$, $2, &@2); }
  | BREAKPOINT                     { kx::breakpoint_stmt(ast, &@$, $1, nullptr, nullptr); }
  | BREAKPOINT '(' expr ')'        { kx::breakpoint_stmt(ast, &@$, $1, $3, &@3); }
  ;

maybe_expr
  : %empty   { $$ = nullptr; }
  | expr     { $$ = $1; }
  ;

%%
