// The debug section of a small program, written by the compiler and decoded by the reader
// that the runner and the debugger use.
#include "tests/compiler/codegen_support.h"

namespace kx::test {
namespace {

class CodegenDebug : public CodegenTest {
 protected:
  // The item (source line) and scope at a code address.
  int line_at(int address) {
    int e = code_map_find(file.debug->item_map, uint32_t(address));
    if (e < 0) return -1;
    uint32_t item = file.debug->item_map->values[e];
    if (item >= file.debug->n_items) return -1;
    return int(file.debug->items[item].first_line);
  }
  int scope_at(int address) {
    int e = code_map_find(file.debug->scope_map, uint32_t(address));
    return e < 0 ? -1 : int(file.debug->scope_map->values[e]);
  }
  std::string variables_of(int scope) {
    std::string s;
    const debug_scope_t& sc = file.debug->scopes[scope];
    for (uint32_t i = 0; i < sc.n_vars; i++) {
      const debug_variable_t& v = sc.vars[i];
      s += std::string(v.name) + ":" + file.debug->types[v.type].name + "/" + std::to_string(v.dims) + "@" +
           std::to_string(v.addr) + " from " + std::to_string(v.visible_from) + "; ";
    }
    return s;
  }
};

const char* const kProgram =
    "type P { int x; float y; }\n"  // 1
    "input int n;\n"                // 2
    "int f(int a) {\n"              // 3
    "  int b = a;\n"                // 4
    "  return b;\n"                 // 5
    "}\n"                           // 6
    "output P p;\n"                 // 7
    "pardo (i : n) {\n"             // 8
    "  int k = i;\n"                // 9
    "}\n"                           // 10
    "p.x = f(n);\n"                 // 11
    "int g(int c);\n";              // 12

TEST_F(CodegenDebug, FilesFunctionsAndTypes) {
  ASSERT_EQ(compile(kProgram), 0) << errors();
  ASSERT_TRUE(file.has_debug);
  const debug_info_t* d = file.debug;
  ASSERT_EQ(d->n_files, 1u);
  EXPECT_STREQ(d->files[0], "main.kx");
  // Only the function with a body is listed.
  ASSERT_EQ(d->n_functions, 1u);
  EXPECT_STREQ(d->function_names[0], "f");
  ASSERT_LT(d->function_items[0], d->n_items);
  EXPECT_EQ(d->items[d->function_items[0]].first_line, 3u);
  EXPECT_EQ(d->items[d->function_items[0]].file, 0u);
  // The basic types first, then the record with its members.
  ASSERT_EQ(d->n_types, 5u);
  const char* names[] = {"int", "float", "void", "char", "P"};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(d->types[i].name, names[i]);
  EXPECT_EQ(d->types[0].n_members, 0u);
  ASSERT_EQ(d->types[4].n_members, 2u);
  EXPECT_STREQ(d->types[4].member_names[0], "x");
  EXPECT_EQ(d->types[4].member_types[0], 0u);
  EXPECT_STREQ(d->types[4].member_names[1], "y");
  EXPECT_EQ(d->types[4].member_types[1], 1u);
}

TEST_F(CodegenDebug, ScopesAndVariables) {
  ASSERT_EQ(compile(kProgram), 0) << errors();
  const debug_info_t* d = file.debug;
  // Root scope, the function's body, then (children first) the pardo body's block and the
  // pardo scope itself.
  ASSERT_EQ(d->n_scopes, 4u);
  EXPECT_EQ(d->scopes[0].parent, DEBUG_NO_SCOPE);
  EXPECT_EQ(d->scopes[1].parent, 0u);
  EXPECT_EQ(d->scopes[2].parent, 3u);
  EXPECT_EQ(d->scopes[3].parent, 0u);
  // n has no code and is visible from the first instruction after the program's MEM_MARK;
  // the parameter a has no declaration of its own.
  EXPECT_EQ(variables_of(0), "n:int/0@0 from 1; p:P/0@4 from 1; ");
  int b_from = -1;  // b's declaration is the first item of f's body
  for (ast_node_t* fn = ast->functions; fn; fn = fn->next)
    if (std::strcmp(node_function(fn)->name, "f") == 0) b_from = node_function(fn)->body->items->code_from;
  EXPECT_EQ(b_from, file.functions[0].code_address + 8);  // after PUSHC 0; FBASE; STC; MEM_MARK
  EXPECT_EQ(variables_of(1), "a:int/0@0 from 0; b:int/0@4 from " + std::to_string(b_from) + "; ");
  // p is zero-filled at 1..22; the pardo's FORK is at 34, its MEM_MARK at 35.
  EXPECT_EQ(variables_of(3), "i:int/0@12 from 36; ");
  EXPECT_EQ(variables_of(2), "k:int/0@16 from 37; ");
}

TEST_F(CodegenDebug, CodeMapsGiveTheInnermostItemAndScope) {
  ASSERT_EQ(compile(kProgram), 0) << errors();
  // Address 0 (the program's MEM_MARK) belongs to no item and to the root scope.
  EXPECT_EQ(line_at(0), -1);
  EXPECT_EQ(scope_at(0), 0);
  EXPECT_EQ(line_at(1), 7);    // output P p;
  EXPECT_EQ(line_at(30), 8);   // the pardo's count and FORK
  EXPECT_EQ(scope_at(34), 0);
  EXPECT_EQ(scope_at(35), 3);  // the pardo scope's MEM_MARK
  EXPECT_EQ(line_at(40), 9);   // int k = i; inside the pardo, not the pardo itself
  EXPECT_EQ(scope_at(40), 2);
  EXPECT_EQ(scope_at(50), 3);
  EXPECT_EQ(line_at(51), 8);   // JOIN
  EXPECT_EQ(line_at(52), 11);  // p.x = f(n);
  // The function: prologue on its own line, the body's statements on theirs.
  ASSERT_EQ(file.functions.size(), 1u);
  int f = file.functions[0].code_address;
  EXPECT_EQ(line_at(f), 3);
  EXPECT_EQ(scope_at(f), 1);
  EXPECT_EQ(line_at(f + 10), 4);  // after PUSHC 0; FBASE; STC; MEM_MARK
  EXPECT_EQ(scope_at(int(file.code.size()) - 1), 1);  // the final RETURN
  EXPECT_EQ(line_at(int(file.code.size()) - 1), 3);
}

TEST_F(CodegenDebug, IncludedFilesAreListed) {
  driver_set_file("lib.kx", "int twice(int v) { return 2 * v; }\n");
  ASSERT_EQ(compile("#include \"lib.kx\"\noutput int r;\nr = twice(4);\n"), 0) << errors();
  const debug_info_t* d = file.debug;
  ASSERT_EQ(d->n_files, 2u);
  // The function is gathered first, so its file comes first.
  EXPECT_STREQ(d->files[0], "lib.kx");
  EXPECT_STREQ(d->files[1], "main.kx");
  EXPECT_EQ(d->items[d->function_items[0]].file, 0u);
  EXPECT_EQ(line_at(1), 2);
  int e = code_map_find(d->item_map, 1);
  ASSERT_GE(e, 0);
  EXPECT_EQ(d->items[d->item_map->values[e]].file, 1u);
}

}  // namespace
}  // namespace kx::test
