// The parser's reduce actions, one named builder per rule, so that the grammar
// reads like the language.
#pragma once
#include "compiler/ast.h"

namespace kx {

// Scopes.
ast_node_t* enter_scope(ast_t* ast, const location_t* loc);
void leave_scope(ast_t* ast);
void append_item(ast_t* ast, ast_node_t* chain);

// Type definitions.
static_type_member_t* typedef_member(const location_t* loc, char* name);
// Unlike typedef_member, this also takes the ast and an existing member list, and it returns the
// same pointer type as that list.
static_type_member_t* typedef_member_append(ast_t* ast, static_type_member_t* list, const location_t* loc,
                                            char* name);
// Pairs a declared type with a member list, and returns a member pointer like the other typedef
// builders.
static_type_member_t* typedef_item(static_type_t* type, static_type_member_t* list);
// Joins two member lists, item onto list, with access to the ast.
static_type_member_t* typedef_list_append(ast_t* ast, static_type_member_t* list, static_type_member_t* item);

// Variable declarations.
ast_node_t* declare_variable(ast_t* ast, const location_t* loc, char* name);
// Takes and returns a variable node, with no ast or location, so it cannot report errors itself.
ast_node_t* plain_declarator(ast_node_t* var);
// set_initializer and set_initializer_list both take the declared variable node and return a node;
// they differ only in whether the second node is a single expression or an initializer list.
ast_node_t* set_initializer(ast_node_t* var, ast_node_t* expr);
ast_node_t* set_initializer_list(ast_node_t* var, ast_node_t* list);
// Takes two nodes and returns one, with no ast, so it cannot report anything.
ast_node_t* first_of(ast_node_t* first, ast_node_t* next);
ast_node_t* wrong_placeholders(ast_t* ast, const location_t* loc, ast_node_t* var);

// Functions.
ast_node_t* parameter(ast_t* ast, const location_t* loc, static_type_t* type, char* name, int num_dim);
// Takes the list built so far and the new parameter, plus a location that the ast can use for
// reports.
ast_node_t* append_parameter(ast_t* ast, ast_node_t* list, ast_node_t* param, const location_t* loc);
ast_node_t* leave_parameter_scope(ast_t* ast, ast_node_t* scope_node, ast_node_t* params);
ast_node_t* enter_function_body(ast_t* ast, const location_t* loc, ast_node_t* fn);
void leave_function_body(ast_t* ast, ast_node_t* body_node);

// Expressions.
ast_node_t* binary(ast_t* ast, const location_t* loc, ast_node_t* left, int op, ast_node_t* right);
// Like the other operator builders, it takes the ast and the operator's location besides its
// operands.
ast_node_t* cast(ast_t* ast, const location_t* loc, static_type_t* type, ast_node_t* operand);
ast_node_t* prefix(ast_t* ast, const location_t* loc, int op, ast_node_t* operand);
ast_node_t* postfix(ast_t* ast, const location_t* loc, ast_node_t* operand, int op);
ast_node_t* array_element(ast_t* ast, const location_t* loc, char* name, ast_node_t* indices);
// The literal builders take no ast, so they cannot report errors.
ast_node_t* literal_int(const location_t* loc, int value);
ast_node_t* literal_float(const location_t* loc, float value);
ast_node_t* literal_char(const location_t* loc, char value);
ast_node_t* sort_key_type(const location_t* loc, static_type_t* type);
// Returns a node without taking the ast, so appending cannot report anything.
ast_node_t* chain_append(ast_node_t* chain, ast_node_t* node);
// Reports "expected a single expression" at loc when the chain holds more than
// one expression, and keeps only the first.
ast_node_t* single_expression(ast_t* ast, const location_t* loc, ast_node_t* chain);

// Initializers.
ast_node_t* initializer_item(const location_t* loc, ast_node_t* expr);
ast_node_t* initializer_nested(ast_node_t* list);
ast_node_t* initializer_string(const location_t* loc, char* text);
ast_node_t* initializer_append(ast_node_t* list, ast_node_t* item);

// Statements.
ast_node_t* if_entry(ast_t* ast, const location_t* loc, ast_node_t* cond, const location_t* cond_loc);
// then_done, else_missing and if_end return nothing, so any node they work on comes through the
// ast or the stmt argument.
void then_done(ast_t* ast, const location_t* loc);
void else_missing(ast_t* ast, const location_t* loc);
void if_end(ast_t* ast, ast_node_t* stmt, const location_t* loc);
ast_node_t* while_entry(ast_t* ast, const location_t* loc, ast_node_t* cond, const location_t* cond_loc);
ast_node_t* do_entry(ast_t* ast, const location_t* loc);
void loop_end(ast_t* ast, ast_node_t* stmt);
void do_end(ast_t* ast, ast_node_t* stmt, ast_node_t* cond, const location_t* cond_loc);
void for_empty_init(ast_t* ast, const location_t* loc);
// The only statement action here that returns an int; for_end is the only one that takes an int
// count. The condition and the step each come with their own location, like the conditions of the
// other statements.
int for_specifier(ast_t* ast, ast_node_t* cond, const location_t* cond_loc, ast_node_t* step,
                  const location_t* step_loc);
void for_end(ast_t* ast, ast_node_t* scope_node, int init_count, const location_t* loc);
// Takes separate locations for the statement and for the index name.
ast_node_t* pardo_entry(ast_t* ast, const location_t* loc, const location_t* name_loc, char* name);
void pardo_end(ast_t* ast, ast_node_t* scope_node, ast_node_t* count, const location_t* count_loc,
               const location_t* loc);
void return_stmt(ast_t* ast, const location_t* loc, ast_node_t* value, const location_t* value_loc);
// Takes the breakpoint's number as an int, with an optional condition and its own location.
void breakpoint_stmt(ast_t* ast, const location_t* loc, int number, ast_node_t* cond,
                     const location_t* cond_loc);

// An identifier dropped by error recovery (a declaration that failed to parse): later uses
// of an undeclared name of that kind are not reported, as the error is.
void name_lost(const char* name);

// Values dropped by error recovery.
void discard_scope_node(ast_t* ast, ast_node_t* node);
// The three discard actions take the ast with the dropped node, so they can act on state the ast
// holds.
void discard_statement_node(ast_t* ast, ast_node_t* node);
void discard_function_body(ast_t* ast, ast_node_t* node);

}  // namespace kx
