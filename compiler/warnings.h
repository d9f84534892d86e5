// Warnings about the traps of PRAM programs (see diagnostics.h for their names).
#pragma once
#include "compiler/ast.h"

namespace kx {

// Reports the warnings of a parsed unit; returns how many of them count as errors
// (-Werror).
int warn_about_traps(ast_t* ast);

// Literals are checked as they are read: an int literal of more than 32 bits (its digits as
// written, and whether it is 2147483648, which a '-' in front makes the smallest int).
void literal_out_of_range(const location_t* loc, const char* digits, int value, bool smallest);
// A '-' in front of the literal (an EXPR_LITERAL node).
void literal_negated(const ast_node_t* literal);
// Reports the literals of this compilation that did not fit; returns how many of the
// warnings count as errors. Forgets them, as warnings_reset does.
int warn_about_literals();
void warnings_reset();

}  // namespace kx
