// Every message of the code generator, with its "file line column: " prefix, and what an
// error leaves behind: no bytes at all, while compilation goes on to report the rest.
#include "tests/compiler/codegen_support.h"

namespace kx::test {
namespace {

using CodegenErrors = CodegenTest;

struct ErrorCase {
  const char* source;
  const char* messages;  // every reported line
};

TEST_F(CodegenErrors, EachMessageAtItsLocation) {
  const ErrorCase cases[] = {
      {"int A[2] = {1, 2};", "main.kx:1:5: initializers are not supported for arrays\n"},
      {"char c = 1.5;", "main.kx:1:6: incompatible types in initializer (maybe add explicit cast)\n"},
      {"void f() { } int x = f();", "main.kx:1:18: incompatible types in initializer (maybe add explicit cast)\n"},
      // A condition's statement is located just after the ")" that ends the condition.
      {"while (1.5) { }", "main.kx:1:11: condition must be of integral type\n"},
      {"char c; if (c) { }", "main.kx:1:14: condition must be of integral type\n"},
      {"int x; do x = 1; while (2.5);", "main.kx:1:9: condition must be of integral type\n"},
      {"for (int i = 0; 1.5; i++) { }", "main.kx:1:1: condition must be of integral type\n"},
      {"pardo (i : 2.5) { }", "main.kx:1:1: condition must be of integral type\n"},
      {"@1 (2.5);", "main.kx:1:1: breakpoint condition must be of integral type\n"},
      {"return 1;", "main.kx:1:1: return statement outside of function\n"},
      {"int f() { return; }", "main.kx:1:11: return statement without parameter in a function returning int\n"},
      {"char f() { return 1.5; }",
       "main.kx:1:12: incpomatible types in return satement: function f should return char\n"},
      {"void g() { return 1; }",
       "main.kx:1:12: incpomatible types in return satement: function g should return void\n"},
      {"void f() { pardo (i : 2) { return; } }", "main.kx:1:28: return statement inside pardo\n"},
      {"void f() { if (1) { while (1) { pardo (i : 2) { if (i) return; } } } }",
       "main.kx:1:56: return statement inside pardo\n"},
      {"int x; x[1] = 2;", "main.kx:1:8: x is not an array\n"},
      {"input int A[_]; output int r; r = (int)A;", "main.kx:1:35: cannot cast array\n"},
      {"type P { int x; } P p; int i = (int)p;", "main.kx:1:32: incompatible types for cast\n"},
      {"int f(int a) { return a; } f(1, 2);", "main.kx:1:28: wrong number of parameters in call to 'f'\n"},
      {"int f(char c) { return 1; } f(1.5);", "main.kx:1:31: incompatible type in function call\n"},
      // An array argument needs an array parameter of the same element type and dimensions.
      {"int f(int A[_]) { return 0; } input float B[_]; f(B);", "main.kx:1:51: incompatible type in function call\n"},
      {"int f(int A[_]) { return 0; } int b; f(b);", "main.kx:1:40: incompatible type in function call\n"},
      {"int f(int a) { return 0; } input int B[_]; f(B);", "main.kx:1:46: incompatible type in function call\n"},
      {"int f(int a); f(1);", "main.kx:1:15: function was only declared without definition\n"},
      {"type P { int x; int y; } int r = ((P){1, 2}).x;", "main.kx:1:34: cannot apply specifier to compound type\n"},
      {"input int A[_]; int r = A + 1;", "main.kx:1:25: operation not permitted for arrays\n"},
      {"input int A[_]; input int B[_]; A = B;", "main.kx:1:33: operation not permitted for arrays\n"},
      {"input int A[_]; A++;", "main.kx:1:17: operation not permitted for arrays\n"},
      // Elsewhere than as an argument a whole array is no value.
      {"input int A[_]; int x = A;", "main.kx:1:25: operation not permitted for arrays\n"},
      {"input int A[_]; if (A) { }", "main.kx:1:21: operation not permitted for arrays\n"},
      {"input int A[_]; int B[A];", "main.kx:1:23: operation not permitted for arrays\n"},
      {"type P { int x; } P p; P q; -q;", "main.kx:1:29: operation not supported on compound types\n"},
      {"type P { int x; } P q; q++;", "main.kx:1:24: operation not supported on compound types\n"},
      {"float f; f = f % 2.0;", "main.kx:1:14: remainder not supported on floats\n"},
      {"int i; i %= 2.0;", "main.kx:1:8: remainder not supported on floats\n"},
      {"float f; f = f & 1;", "main.kx:1:14: bitwise operator not supported on floats\n"},
      {"float f; f = f ~ 1;", "main.kx:1:14: bitwise operator not supported on floats\n"},
      {"int i = 2.5 && 1;", "main.kx:1:9: logical operation needs integral type\n"},
      {"float f; int i = 1 || f;", "main.kx:1:18: logical operation needs integral type\n"},
      {"float f; int i = !f;", "main.kx:1:18: operation needs integral type\n"},
      {"float f; f~|;", "main.kx:1:10: operation needs integral type\n"},
      {"int a; int b; ++(a + b);", "main.kx:1:15: expression is not assignable\n"},
      {"int a; (a + 1) += 2;", "main.kx:1:8: expression is not assignable\n"},
      {"type P { int a; int b; } type Q { P p; } input Q A[_]; sort(A, Q.p);",
       "main.kx:1:56: can sort only based on numeric key\n"},
      // A void function's call gives no value: operators and other uses refuse it.
      {"void f() { } output int x; x = f() == f();", "main.kx:1:32: type check error\n"},
      {"void f() { } -f();", "main.kx:1:14: type check error\n"},
      {"void f() { } int A[3]; A[f()] = 1;", "main.kx:1:26: type check error\n"},
      {"void f() { } int g(int a) { return a; } g(f());", "main.kx:1:43: incompatible type in function call\n"},
      // Compilation goes on after an error, so that every error is reported.
      {"return 1; while (1.5) { } int x; x[0] = 1;",
       "main.kx:1:1: return statement outside of function\n"
       "main.kx:1:21: condition must be of integral type\n"
       "main.kx:1:34: x is not an array\n"},
  };
  for (const ErrorCase& c : cases) {
    TearDown();
    SetUp();
    file = {};
    EXPECT_EQ(compile(c.source), 1) << c.source;
    EXPECT_EQ(errors(), c.messages) << c.source;
    EXPECT_TRUE(bytes.empty()) << c.source << ": nothing may be written after an error";
  }
}

// Two messages cannot be provoked from source text, because the checks of the parser refuse
// those programs first; they are reached here by changing a parsed tree.
TEST_F(CodegenErrors, AddressOfAValueIsRefused) {
  driver_set_file("main.kx", "input int x; 1 + x;");
  ast = driver_parse("main.kx");
  ASSERT_TRUE(ast && !ast->error);
  code_block_t* block = code_block_t_new();
  emit_code_expression(block, ast->root_scope->items->next, 1, 0);
  EXPECT_EQ(errors(), "main.kx:1:14: cannot take address of expression\n");
  code_block_t_delete(block);
}

TEST_F(CodegenErrors, AssignmentOfIncompatibleTypes) {
  driver_set_file("main.kx", "type P { int a; } type Q { float b; char c; } P p; Q q; p = p;");
  ast = driver_parse("main.kx");
  ASSERT_TRUE(ast && !ast->error) << errors();
  // Make the right side a Q: records of different shapes do not convert.
  ast_node_t* assignment = ast->root_scope->items->next->next;
  expression_t* right = node_expression(node_expression(assignment)->right);
  right->variable = node_variable(ast->root_scope->items->next);
  right->type->type = right->variable->type;
  writer_t* w = writer_t_new(WRITER_BUFFER);
  EXPECT_EQ(emit_code(ast, w, 0), 1);
  EXPECT_EQ(w->length, 0);
  writer_t_delete(w);
  EXPECT_EQ(errors(), "main.kx:1:57: assignment of incompatible types (maybe add explicit cast)\n");
}

TEST_F(CodegenErrors, ErroneousStatementsKeepNoCodeRange) {
  EXPECT_EQ(compile("int x; while (1.5) { } x = 1;"), 1);
  ast_node_t* loop = ast->root_scope->items->next;
  EXPECT_GE(loop->code_from, 0);
  EXPECT_EQ(loop->code_to, -1);
  EXPECT_GT(loop->next->code_to, loop->next->code_from);
}

}  // namespace
}  // namespace kx::test
