// Text dump of a parsed unit (kxc -D).
#pragma once
#include "common/writer.h"
#include "compiler/ast.h"

namespace kx {

void ast_debug_print(ast_t* ast, writer_t* writer);

}  // namespace kx
