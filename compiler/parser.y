/* The grammar of the source language. Reduce actions build the syntax tree
   through the named builders of parse_actions.h and the checks of ast.h. */
%require "3.0"
%define api.pure full
%define api.prefix {kx_yy}
%define api.token.prefix {YYTOK_}
%define api.location.type {kx::location_t}
%define parse.error custom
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
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

/* What the syntax messages need to know of the tokens read so far. */
struct token_seen {
  int kind = 0;
  kx::location_t loc{};
  std::string text;  /* an identifier's or type name's name */
};
token_seen last_token, token_before;
int statement_first = 0;             /* the first token of the current statement */
std::string indexed_name;            /* the name before the last '[' */
std::vector<kx::location_t> open_braces;
bool expression_start_sent = false;  /* the first token of an expression-only parse */
/* The syntax error just reported was a missing ';' before a token that starts a declaration
   or statement: the parse goes on from that token. Otherwise it goes on after the next ';'. */
bool semicolon_missing = false;
bool skip_to_semicolon = false;      /* the scanner's tokens are dropped up to the next ';' */
int open_parens = 0;                 /* '(' read and not closed yet (a for header's) */

void forget_tokens() {
  expression_start_sent = false;
  last_token = token_before = token_seen{};
  statement_first = 0;
  semicolon_missing = skip_to_semicolon = false;
  open_parens = 0;
  indexed_name.clear();
  open_braces.clear();
}

}  // namespace

/* The value of a token that is dropped without being parsed. */
static void drop_token_value(int kind, KX_YYSTYPE* value) {
  if (kind == kx::TOK_IDENT || kind == kx::TOK_STRING_LITERAL) {
    if (kind == kx::TOK_IDENT) kx::name_lost(value->text);
    free(value->text);
    value->text = nullptr;
  }
}

/* After an error rule that stands for a missing ';': the parse goes on from the lookahead
   when the ';' was missing before it, else from the token after the next ';'. */
#define RESUME_AFTER_ERROR()                                                  \
  do {                                                                        \
    if (!semicolon_missing && open_parens == 0 && yychar != YYTOK_KX_YYEMPTY && yychar != YYTOK_YYEOF) { \
      if (yychar != ';' && yychar != '{' && yychar != '}') skip_to_semicolon = true; \
      yyerrok; /* the next statement is read afresh */                        \
      if (yychar != '{' && yychar != '}') {                                   \
        drop_token_value(yychar, &yylval);                                    \
        yyclearin;                                                            \
      }                                                                       \
    }                                                                         \
    semicolon_missing = false;                                                \
  } while (0)

static int kx_yylex(KX_YYSTYPE* yylval, kx::location_t* yylloc, kx::ast_t* ast) {
  if (ast->expression_only && !expression_start_sent) {
    expression_start_sent = true;
    *yylloc = kx::location_t{};
    return YYTOK_EXPRESSION_START;
  }
  int kind = kx::next_token(yylval, yylloc, ast);
  while (skip_to_semicolon) {
    if (kind == 0 || kind == '{' || kind == '}') {  /* the parse goes on from a brace */
      skip_to_semicolon = false;
      break;
    }
    if (kind == ';') skip_to_semicolon = false;  /* and from the token after a ';' */
    drop_token_value(kind, yylval);
    kind = kx::next_token(yylval, yylloc, ast);
  }
  token_before = last_token;
  last_token.kind = kind;
  last_token.loc = *yylloc;
  last_token.text.clear();
  if (kind == kx::TOK_IDENT && yylval->text) last_token.text = yylval->text;
  if (kind == kx::TOK_TYPENAME && yylval->type) last_token.text = yylval->type->name;
  if (token_before.kind == ';' || token_before.kind == '{' || token_before.kind == '}' || token_before.kind == 0)
    statement_first = kind;
  if (kind == '[' && token_before.kind == kx::TOK_IDENT) indexed_name = token_before.text;
  if (kind == '(') open_parens++;
  if (kind == ')' && open_parens > 0) open_parens--;
  if (kind == ';' && token_before.kind != '(' && open_parens > 0 && statement_first != kx::TOK_FOR) open_parens = 0;
  if (kind == '{') open_braces.push_back(*yylloc);
  if (kind == '}' && !open_braces.empty()) open_braces.pop_back();
  return kind;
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
%token YYEOF 0 "end of file"
%token <ival> INT_LITERAL 258 "integer"
%token <ival> BREAKPOINT 259 "breakpoint"
%token <fval> FLOAT_LITERAL 260 "floating-point number"
%token <cval> CHAR_LITERAL 261 "character"
%token <text> STRING_LITERAL 262 "string"
%token <text> IDENT 263 "identifier"
%token <type> TYPENAME 264 "type name"
%token TYPE 265 "'type'" INPUT 266 "'input'" OUTPUT 267 "'output'" IF 268 "'if'" ELSE 269 "'else'"
%token FOR 270 "'for'" WHILE 271 "'while'" PARDO 272 "'pardo'" DO 273 "'do'" RETURN 274 "'return'"
%token SIZE 275 "'.size'" DIM 276 "'.dim'" SORT 277 "'sort'" MODE_CREW 278 "'#mode CREW'"
%token MODE_EREW 279 "'#mode EREW'" MODE_CCRCW 280 "'#mode cCRCW'"
%token EQ 281 "==" NE 282 "!=" LE 283 "<=" GE 284 ">=" AND 285 "&&" OR 286 "||"
%token TILDE_OR 287 "~|" INC 288 "++" DEC 289 "--" ADD_ASSIGN 290 "+=" SUB_ASSIGN 291 "-="
%token MUL_ASSIGN 292 "*=" DIV_ASSIGN 293 "/=" MOD_ASSIGN 294 "%=" UNDERSCORE 295 "_"
%token EXPRESSION_START 296 "start of an expression"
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

%destructor { kx::name_lost($$); free($$); } <text>
%destructor { kx::static_type_member_t_delete($$); } <members>
%destructor { kx::ast_node_t_delete($$); } <expr> <params>
%destructor { kx::discard_scope_node(ast, $$); } <scope>
%destructor { kx::discard_statement_node(ast, $$); } <stmtnode>
%destructor { kx::discard_function_body(ast, $$); } <fbody>

%initial-action {
  @$ = kx::location_t{};  /* the bottom of the stack has an all-zero location */
  forget_tokens();
  kx::add_basic_types(ast);
  kx::add_builtin_functions(ast);
  ast->mode = kx::TOK_MODE_CREW;
}

%start unit

%%

unit
  : program
  | EXPRESSION_START expr_assign   { kx::ast_node_t_delete(ast->expression); ast->expression = $2; }
  ;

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

/* A declaration whose ';' is missing ends where the error is found (the message has been
   given); the next token is read as if the ';' were there. */
variable_declaration
  : type_decl variable_declarator_list ';'  { $$ = $2; }
  | type_decl variable_declarator_list error  { $$ = $2; RESUME_AFTER_ERROR(); }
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
  | type_decl input_variable_declarator_list error  { $$ = $2; RESUME_AFTER_ERROR(); }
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
  | IDENT '[' expr_list close_bracket       { $$ = kx::array_element(ast, &@1, $1, $3); }
  | SORT '(' IDENT ',' specifier_list ')'   { $$ = kx::expression_sort(ast, &@$, $3, $5); }
  | IDENT '(' expr_list close_paren         { $$ = kx::expression_call(ast, &@$, $1, $3); }
  | IDENT '(' ')'                           { $$ = kx::expression_call(ast, &@$, $1, nullptr); }
  | '(' expr close_paren                    { $$ = kx::single_expression(ast, &@2, $2); }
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

/* A ')' or ']' missing (before '{' or ';', say) is reported once, and the parse goes on as
   if it were there. */
close_paren
  : ')'
  | error
  ;

close_bracket
  : ']'
  | error
  ;

stmt
  : stmt_scope
  | stmt_expr
  | stmt_cond
  | stmt_iter
  | stmt_jump ';'
  | stmt_jump error   { RESUME_AFTER_ERROR(); }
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
  : expr ';'     { kx::append_item(ast, $1); }
  | expr error   { kx::append_item(ast, $1); RESUME_AFTER_ERROR(); }
  ;

stmt_cond
  : IF '(' expr close_paren <stmtnode>{ $$ = kx::if_entry(ast, &@$, $3, &@3); $3 = nullptr; }
    stmt maybe_else   { kx::if_end(ast, $5, &@7); }
  ;

maybe_else
  : %empty                                 { kx::else_missing(ast, &@$); }
  | ELSE { kx::then_done(ast, &@1); } stmt
  ;

stmt_iter
  : WHILE '(' expr close_paren <stmtnode>{ $$ = kx::while_entry(ast, &@$, $3, &@3); $3 = nullptr; }
    stmt   { kx::loop_end(ast, $5); }
  | DO <stmtnode>{ $$ = kx::do_entry(ast, &@$); }
    stmt WHILE '(' expr ')' ';'   { kx::do_end(ast, $2, $6, &@6); }
  | FOR '(' <scope>{ $$ = kx::enter_scope(ast, &@$); }
    for_specifier for_stmt   { kx::for_end(ast, $3, $4, &@$); }
  | PARDO '(' IDENT ':' <scope>{ $$ = kx::pardo_entry(ast, &@$, &@3, $3); $3 = nullptr; }
    expr close_paren stmt   { kx::pardo_end(ast, $5, $6, &@6, &@$); }
  | PARDO '(' error ')' stmt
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

/* A token as syntax messages name it: its alias, an operator in quotes. */
static std::string token_display(yysymbol_kind_t kind) {
  std::string name = yysymbol_name(kind);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name[0] != '\'' && !isalpha(static_cast<unsigned char>(name[0]))) name = "'" + name + "'";
  return name;
}

static bool expects(const yysymbol_kind_t* expected, int n, const char* name) {
  for (int i = 0; i < n; i++)
    if (token_display(expected[i]) == name) return true;
  return false;
}

/* Syntax messages name what was written and what would fit; the common slips get a
   message of their own. */
static int yyreport_syntax_error(const yypcontext_t* ctx, kx::ast_t* ast) {
  semicolon_missing = false;
  yysymbol_kind_t token = yypcontext_token(ctx);
  kx::location_t loc = *yypcontext_location(ctx);
  yysymbol_kind_t expected[YYNTOKENS];
  int n = yypcontext_expected_tokens(ctx, expected, YYNTOKENS);
  if (n < 0) n = 0;
  if (token == YYSYMBOL_YYEMPTY) {
    kx::report_syntax_error(&loc, ast, "syntax error");
    return 0;
  }
  if (token == YYSYMBOL_YYEOF && !open_braces.empty() && expects(expected, n, "'}'")) {
    kx::report_syntax_error(&loc, ast, "expected '}' at end of file");
    kx::report_note(&open_braces.back(), "to match this '{'");
    return 0;
  }
  bool new_line = token == YYSYMBOL_YYEOF || loc.first_line > token_before.loc.last_line;
  if (expects(expected, n, "';'") && new_line && token_before.kind != 0) {
    /* Just after the token that the ';' should follow. */
    kx::location_t after = token_before.loc;
    after.first_line = after.last_line;
    after.first_column = after.last_column = after.last_column + 1;
    bool declaration = statement_first == kx::TOK_TYPENAME || statement_first == kx::TOK_INPUT ||
                       statement_first == kx::TOK_OUTPUT;
    kx::report_syntax_error(&after, ast, declaration ? "expected ';' after the declaration" : "expected ';' after the expression");
    semicolon_missing = true;
    return 0;
  }
  if (token == YYSYMBOL_TYPENAME &&
      (token_before.kind == ')' || token_before.kind == kx::TOK_ELSE || token_before.kind == kx::TOK_DO)) {
    kx::report_syntax_error(&loc, ast, "a declaration needs a block { } around it here");
    return 0;
  }
  /* Habits from C, explained after the message. */
  const char* hint = nullptr;
  if (statement_first == kx::TOK_PARDO && (expects(expected, n, "':'") || expects(expected, n, "identifier")))
    hint = "a pardo header names the index and the number of threads: write pardo (i : n)";
  else if ((token_display(token) == "'<'" || token_display(token) == "'>'") && token_before.kind == last_token.kind &&
           token_before.loc.last_line == loc.first_line && token_before.loc.last_column + 1 == loc.first_column)
    hint = "kx has no shift operators; multiply or divide by a power of two instead (x * 2^k)";
  else if (token_display(token) == "';'" && token_before.kind == '}')
    hint = "no ';' follows the '}' that ends a type definition or a block";
  /* A ';' missing before a word that starts a declaration or statement: the parse goes on
     from that word. */
  static const yysymbol_kind_t starts[] = {YYSYMBOL_TYPENAME, YYSYMBOL_INPUT, YYSYMBOL_OUTPUT, YYSYMBOL_IF,
                                           YYSYMBOL_WHILE,    YYSYMBOL_FOR,   YYSYMBOL_PARDO,  YYSYMBOL_DO,
                                           YYSYMBOL_RETURN,   YYSYMBOL_TYPE};
  if (expects(expected, n, "';'"))
    for (yysymbol_kind_t k : starts) semicolon_missing = semicolon_missing || token == k;
  std::string msg = "syntax error, unexpected " + token_display(token);
  if (token == YYSYMBOL_IDENT || token == YYSYMBOL_TYPENAME) msg += " '" + last_token.text + "'";
  if (token_display(token) == "'['" && token_before.kind == ']' && !indexed_name.empty()) {
    msg += "; the indices of an array are written in one pair of brackets: " + indexed_name + "[i, j]";
  } else if (n > 0 && n <= 4) {
    for (int i = 0; i < n; i++) msg += (i == 0 ? ", expecting " : " or ") + token_display(expected[i]);
  }
  kx::report_syntax_error(&loc, ast, msg.c_str());
  if (hint) kx::report_note(&loc, "%s", hint);
  return 0;
}
