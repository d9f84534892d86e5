// The syntax tree and the instruction set in one translation unit. compiler/ast.h names the
// parser's token codes, and three of them (SIZE, SORT, RETURN) are also opcode names of
// common/opcodes.h. Code that needs both includes this header before anything else: the
// AST's token codes are then TOKEN_SIZE, TOKEN_SORT and TOKEN_RETURN, and the plain names
// are the opcodes.
#pragma once
#define SIZE TOKEN_SIZE
#define SORT TOKEN_SORT
#define RETURN TOKEN_RETURN
#include "compiler/ast.h"
#undef SIZE
#undef SORT
#undef RETURN
#include "common/opcodes.h"
