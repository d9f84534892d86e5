// Warnings about the traps of PRAM programs (see diagnostics.h for their names).
#pragma once
#include "compiler/ast.h"

namespace kx {

// Reports the warnings of a parsed unit; returns how many of them count as errors
// (-Werror).
int warn_about_traps(ast_t* ast);

}  // namespace kx
