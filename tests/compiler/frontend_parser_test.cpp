// The grammar, its parse actions and the declaration and expression checks:
// trees compared as masked dumps, messages compared whole.
#include <gtest/gtest.h>

#include <string>

#include "frontend_support.h"

namespace kx {
namespace {

using test::FrontEndTest;
using test::dump_of;
using test::root_dump;

// Fixture with no members of its own; every test uses the inherited parse, errors and ast, and
// calls TearDown then SetUp to get a fresh parser state before parsing a second source.
class ParserTest : public FrontEndTest {};

// The full dump covers the four basic types and the built-in sqrtf, sqrt, logf and log, which come
// before the user's function f and have empty scopes. The function's body scope (#5) has the root
// scope (#6) as its parent, so #6 is numbered after the body even though it encloses it.
TEST_F(ParserTest, DumpOfAFunctionAndItsScopes) {
  // The inner braces yield an AST_NODE_SCOPE whose scope (#14) has the function body (#5) as its
  // parent, and its dump repeats the function's params. The return statement carries k as par0.
  parse("int f(int x, float y[_]) { int k = x; { float z; } return k; }");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(dump_of(ast), R"(ast->types:
 [ AST_NODE_STATIC_TYPE this:#1 name:'int' next:#2 ]
 [ AST_NODE_STATIC_TYPE this:#2 name:'float' next:#3 ]
 [ AST_NODE_STATIC_TYPE this:#3 name:'void' next:#4 ]
 [ AST_NODE_STATIC_TYPE this:#4 name:'char' next:0 ]

float sqrtf(float x):
 empty scope


int sqrt(int x):
 empty scope


float logf(float x):
 empty scope


int log(int x):
 empty scope


int f(int xfloat y):
 scope this:#5 parent:#6
 params:
 [ AST_NODE_VARIABLE this:#7 name:'x' IO_FLAG_NONE type:'int' next:#8 ]
 [ AST_NODE_VARIABLE this:#8 name:'y' IO_FLAG_NONE type:'float' num_dim=1 next:0 ]
 items:
 [ AST_NODE_VARIABLE this:#9 name:'k' IO_FLAG_NONE type:'int' next:#10 ]
     init
     [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'int' this:#11 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#12 next:0 ]
 [ AST_NODE_SCOPE this:#10 next:#13 
     scope this:#14 parent:#5
     params:
     [ AST_NODE_VARIABLE this:#7 name:'x' IO_FLAG_NONE type:'int' next:#8 ]
     [ AST_NODE_VARIABLE this:#8 name:'y' IO_FLAG_NONE type:'float' num_dim=1 next:0 ]
     items:
     [ AST_NODE_VARIABLE this:#15 name:'z' IO_FLAG_NONE type:'float' next:0 ]
     scope end (#14)
 ]
 [ AST_NODE_STATEMENT STMT_CONTINUE this:#13 next:0 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'k' type:'int' this:#16 next:0 ]
 scope end (#5)


ast->root_scope:
 scope this:#6 parent:0
 items:
 scope end (#6)
)");
  // ast_node_find looks f up by name among the declared functions, so the built-ins listed before
  // it do not get in the way.
  function_t* f = node_function(ast_node_find(ast->functions, "f"));
  ASSERT_NE(f, nullptr);
  // Parameters belong to the body scope itself rather than to a separate parameter scope, so
  // locals and parameters share one scope object.
  EXPECT_EQ(node_variable(f->params)->scope, f->body);
  // The body items are, in order: the variable k, the nested block and the return statement; two
  // hops of next reach the return.
  ast_node_t* ret = f->body->items->next->next;
  EXPECT_EQ(node_statement(ret)->function, f);
}

// The outer STMT_COND has only a condition and one branch (par1), with no else part. Both
// assignments sit under the inner if, so the else has attached to the nearest if.
TEST_F(ParserTest, ElseBelongsToTheNearestIf) {
  parse("int a, b, x; if (a) if (b) x = 1; else x = 2;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'a' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_VARIABLE this:#7 name:'b' IO_FLAG_NONE type:'int' next:#8 ]
 [ AST_NODE_VARIABLE this:#8 name:'x' IO_FLAG_NONE type:'int' next:#9 ]
 [ AST_NODE_STATEMENT STMT_COND this:#9 next:0 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'a' type:'int' this:#10 next:0 ]
     par1
     [ AST_NODE_SCOPE this:#11 next:0 
          scope this:#12 parent:#5
          items:
          [ AST_NODE_STATEMENT STMT_COND this:#13 next:#14 ]
               par0
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'b' type:'int' this:#15 next:0 ]
               par1
               [ AST_NODE_SCOPE this:#16 next:0 
                    scope this:#17 parent:#12
                    items:
                    [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#18 next:#19 ]
                         [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#20 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#21 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#19 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#22 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_LITERAL value:2 type:'int' this:#23 next:0 ]
                    scope end (#17)
               ]
          [ AST_NODE_EXPRESSION EXPR_EMPTY type:'void' this:#14 next:0 ]
          scope end (#12)
     ]
 scope end (#5)
)");
}

// The empty braces of the then-branch become an EXPR_EMPTY item placed first, and the else
// assignment follows it in the same branch scope. The order of the items, not their count, tells
// the two branches apart.
TEST_F(ParserTest, EmptyThenBranchKeepsTheElseSecond) {
  parse("int x; if (x) {} else x = 1;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'x' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_STATEMENT STMT_COND this:#7 next:0 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#8 next:0 ]
     par1
     [ AST_NODE_SCOPE this:#9 next:0 
          scope this:#10 parent:#5
          items:
          [ AST_NODE_EXPRESSION EXPR_EMPTY type:'void' this:#11 next:#12 ]
          [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#12 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#13 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#14 next:0 ]
          scope end (#10)
     ]
 scope end (#5)
)");
}

// In -x^2 the prefix minus binds tighter than '^', giving (-x)^2. In x = x = x the assignment
// groups to the right, x = (x = x). In x < x < x the comparison groups to the left, (x < x) < x.
TEST_F(ParserTest, PrecedenceAndAssociativity) {
  parse("int x; x = -x^2; x = x = x; x = x < x < x;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'x' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#7 next:#8 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#9 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_BINARY '^' type:'int' this:#10 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_PREFIX '-' type:'int' this:#11 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#12 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_LITERAL value:2 type:'int' this:#13 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#8 next:#14 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#15 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#16 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#17 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#18 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#14 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#19 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_BINARY '<' type:'int' this:#20 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_BINARY '<' type:'int' this:#21 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#22 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#23 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#24 next:0 ]
 scope end (#5)
)");
}

// Each loop body gets its own scope, even a single statement such as n--. For the do-loop the
// condition !n is dumped as par0 and the body as par1. The braced body adds a second nested scope
// (#24 inside #22). The char literal is dumped with no value, the cast makes the sqrtf argument a
// float, and '~|' parses as a postfix operator keeping the char type.
TEST_F(ParserTest, LoopsCallsAndUnaryOperators) {
  parse("int n; float f; char c = 'z'; while (n) n--; do { f = sqrtf((float)n); ++n; } while (!n); c~|;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'n' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_VARIABLE this:#7 name:'f' IO_FLAG_NONE type:'float' next:#8 ]
 [ AST_NODE_VARIABLE this:#8 name:'c' IO_FLAG_NONE type:'char' next:#9 ]
     init
     [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'char' this:#10 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_LITERAL type:'char' this:#11 next:0 ]
 [ AST_NODE_STATEMENT STMT_WHILE this:#9 next:#12 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#13 next:0 ]
     par1
     [ AST_NODE_SCOPE this:#14 next:0 
          scope this:#15 parent:#5
          items:
          [ AST_NODE_EXPRESSION EXPR_POSTFIX '--' type:'int' this:#16 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#17 next:0 ]
          scope end (#15)
     ]
 [ AST_NODE_STATEMENT STMT_DO this:#12 next:#18 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_PREFIX '!' type:'int' this:#19 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#20 next:0 ]
     par1
     [ AST_NODE_SCOPE this:#21 next:0 
          scope this:#22 parent:#5
          items:
          [ AST_NODE_SCOPE this:#23 next:0 
               scope this:#24 parent:#22
               items:
               [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'float' this:#25 next:#26 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'f' type:'float' this:#27 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_CALL type:'float' this:#28 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_CAST type:'float' this:#29 next:0 ]
                              [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#30 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_PREFIX '++' type:'int' this:#26 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#31 next:0 ]
               scope end (#24)
          ]
          scope end (#22)
     ]
 [ AST_NODE_EXPRESSION EXPR_POSTFIX '~|' type:'char' this:#18 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'c' type:'char' this:#32 next:0 ]
 scope end (#5)
)");
}

// The type definition itself adds no item to the root scope. The initializer {1, {2}} is flattened
// into one '{int,int}' list of the literals 1 and 2, so the inner braces leave no node. The member
// access ((P){1, 2}).x is dumped as EXPR_SPECIFIER with the member's type int.
TEST_F(ParserTest, RecordsInitializersCastsAndMembers) {
  parse("type P { int x; char c; } P p = {1, {2}}; p = (P){3, 4}; ((P){1, 2}).x;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#6 parent:0
 items:
 [ AST_NODE_VARIABLE this:#7 name:'p' IO_FLAG_NONE type:'P' next:#8 ]
     init
     [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'{int,int}' this:#9 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#10 next:#11 ]
          [ AST_NODE_EXPRESSION EXPR_LITERAL value:2 type:'int' this:#11 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'P' this:#8 next:#12 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'p' type:'P' this:#13 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_CAST type:'P' this:#14 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'{int,int}' this:#15 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_LITERAL value:3 type:'int' this:#16 next:#17 ]
               [ AST_NODE_EXPRESSION EXPR_LITERAL value:4 type:'int' this:#17 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_SPECIFIER type:'int' this:#12 next:0 ]
 scope end (#6)
)");
  static_type_t* p = node_static_type(ast_node_find(ast->types, "P"));
  ASSERT_NE(p, nullptr);
  // A size of 5 is int x (4 bytes) plus char c (1 byte) with no padding, which matches the offsets
  // checked in the next test.
  EXPECT_EQ(p->size, 5);
  // The dump of a record type lists each member as 'type':'name' in declaration order, followed by
  // its size.
  EXPECT_NE(dump_of(ast).find("name:'P' members:{ 'int':'x' 'char':'c' } size: 5 next:0 ]"), std::string::npos);
  // The member expression keeps its operand and names the member.
  expression_t* member_expr = node_expression(ast->root_scope->items->next->next);
  EXPECT_EQ(member_expr->member, static_type_member_find(p->members, "x"));
  EXPECT_EQ(node_expression(member_expr->operand)->expr_type, EXPR_CAST);
}

// The nested initializer of q keeps its inner braces in the inferred type, unlike a scalar nested
// in braces. A string in braces becomes one char per character.
TEST_F(ParserTest, NestedListsStringsAndRecordOffsets) {
  parse("type P { int x, y; float w; } type Q { P p; char c; } Q q = {{1, 2, 3.0}, 'a'}; char s[2]; "
        "char t = {\"hi\"}; char e = {\"\"};");
  EXPECT_EQ(errors(), "");
  static_type_t* p = node_static_type(ast_node_find(ast->types, "P"));
  static_type_t* q = node_static_type(ast_node_find(ast->types, "Q"));
  // Members are laid out back to back. In P, x sits at 0, y at 4 and w at 8, so P is 12 bytes.
  EXPECT_EQ(static_type_member_find(p->members, "w")->offset, 8);
  EXPECT_EQ(p->size, 12);
  // In Q, the P member takes bytes 0 to 11, c sits at 12, and the total size is 12 + 1 = 13.
  EXPECT_EQ(static_type_member_find(q->members, "c")->offset, 12);
  EXPECT_EQ(q->size, 13);
  // inferred_type_name returns a heap string, which the lambda copies into a std::string and then
  // frees.
  auto init_type = [&](const char* name) {
    variable_t* v = node_variable(ast_node_find(ast->root_scope->items, name));
    char* n = inferred_type_name(node_expression(v->initializer)->type);
    std::string s = n;
    free(n);
    return s;
  };
  // The float literal 3.0 keeps the third element as float, while 'a' gives the final char.
  EXPECT_EQ(init_type("q"), "{{int,int,float},char}");
  // "hi" yields exactly two char elements, so no terminator element is added; the empty string ""
  // yields an empty list {}.
  EXPECT_EQ(init_type("t"), "{char,char}");
  EXPECT_EQ(init_type("e"), "{}");
  variable_t* t = node_variable(ast_node_find(ast->root_scope->items, "t"));
  EXPECT_EQ(length(node_expression(t->initializer)->elements), 2);
  // The first element's value holds the character 'h' in value[0].
  EXPECT_EQ(node_expression(node_expression(t->initializer)->elements)->value[0], 'h');
}

// The pardo body scope (par0) declares i as its first item, before the body statement. The count
// expression (par1) is resolved only after that, which is why i inside the count refers to the
// loop variable.
TEST_F(ParserTest, PardoDeclaresItsIndexBeforeTheCount) {
  parse("int n; pardo (i : i) n = i;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'n' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_STATEMENT STMT_PARDO this:#7 next:0 ]
     par0
     [ AST_NODE_SCOPE this:#8 next:0 
          scope this:#9 parent:#5
          items:
          [ AST_NODE_VARIABLE this:#10 name:'i' IO_FLAG_NONE type:'int' next:#11 ]
          [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#11 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'n' type:'int' this:#12 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'i' type:'int' this:#13 next:0 ]
          scope end (#9)
     ]
     par1
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'i' type:'int' this:#14 next:0 ]
 scope end (#5)
)");
  // The count names the loop variable, not an outer i.
  statement_t* st = node_statement(ast->root_scope->items->next);
  // par[1] is the count expression and par[0] is the loop scope; the count's variable pointer must
  // be identical to the first item of that scope.
  EXPECT_EQ(node_expression(st->par[1])->variable, node_variable(node_scope(st->par[0])->items));
}

// A top-level comma list becomes separate statement items. A comma list in a for-part is wrapped
// in its own scope (#20, #31, #36) so that each loop part stays one item. A single expression,
// such as x < 3, is not wrapped. An empty body becomes EXPR_EMPTY.
TEST_F(ParserTest, CommaListsKeepOneItemPerLoopPart) {
  // The second loop declares i and j in its first part, and j's initializer already sees i. The
  // condition part i < j, x is a comma list and gets wrapped like the others.
  parse("int x, y; x = 1, y = 2; for (x = 0, y = 0; x < 3; x++, y--) x = y, y = x; "
        "for (int i = 0, j = i; i < j, x; ) ;");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'x' IO_FLAG_NONE type:'int' next:#7 ]
 [ AST_NODE_VARIABLE this:#7 name:'y' IO_FLAG_NONE type:'int' next:#8 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#8 next:#9 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#10 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#11 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#9 next:#12 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'y' type:'int' this:#13 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_LITERAL value:2 type:'int' this:#14 next:0 ]
 [ AST_NODE_STATEMENT STMT_FOR this:#12 next:#15 ]
     par0
     [ AST_NODE_SCOPE this:#16 next:0 
          scope this:#17 parent:#5
          items:
          [ AST_NODE_SCOPE this:#18 next:#19 
               scope this:#20 parent:#17
               items:
               [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#21 next:#22 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#23 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_LITERAL value:0 type:'int' this:#24 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#22 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'y' type:'int' this:#25 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_LITERAL value:0 type:'int' this:#26 next:0 ]
               scope end (#20)
          ]
          [ AST_NODE_EXPRESSION EXPR_BINARY '<' type:'int' this:#19 next:#27 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#28 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_LITERAL value:3 type:'int' this:#29 next:0 ]
          [ AST_NODE_SCOPE this:#27 next:#30 
               scope this:#31 parent:#17
               items:
               [ AST_NODE_EXPRESSION EXPR_POSTFIX '++' type:'int' this:#32 next:#33 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#34 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_POSTFIX '--' type:'int' this:#33 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'y' type:'int' this:#35 next:0 ]
               scope end (#31)
          ]
          [ AST_NODE_SCOPE this:#30 next:0 
               scope this:#36 parent:#17
               items:
               [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#37 next:#38 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#39 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'y' type:'int' this:#40 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#38 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'y' type:'int' this:#41 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#42 next:0 ]
               scope end (#36)
          ]
          scope end (#17)
     ]
 [ AST_NODE_STATEMENT STMT_FOR this:#15 next:0 ]
     par0
     [ AST_NODE_SCOPE this:#43 next:0 
          scope this:#44 parent:#5
          items:
          [ AST_NODE_SCOPE this:#45 next:#46 
               scope this:#47 parent:#44
               items:
               [ AST_NODE_VARIABLE this:#48 name:'i' IO_FLAG_NONE type:'int' next:#49 ]
                    init
                    [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'int' this:#50 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_LITERAL value:0 type:'int' this:#51 next:0 ]
               [ AST_NODE_VARIABLE this:#49 name:'j' IO_FLAG_NONE type:'int' next:0 ]
                    init
                    [ AST_NODE_EXPRESSION EXPR_INITIALIZER type:'int' this:#52 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'i' type:'int' this:#53 next:0 ]
               scope end (#47)
          ]
          [ AST_NODE_SCOPE this:#46 next:#54 
               scope this:#55 parent:#44
               items:
               [ AST_NODE_EXPRESSION EXPR_BINARY '<' type:'int' this:#56 next:#57 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'i' type:'int' this:#58 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'j' type:'int' this:#59 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'x' type:'int' this:#57 next:0 ]
               scope end (#55)
          ]
          [ AST_NODE_EXPRESSION EXPR_EMPTY type:'void' this:#54 next:0 ]
          scope end (#44)
     ]
 scope end (#5)
)");
  // The variables of a wrapped first part stay in the loop's scope.
  scope_t* loop = node_scope(node_statement(ast->root_scope->items->next->next->next->next->next)->par[0]);
  ASSERT_NE(loop, nullptr);
  // The declared variable records the loop scope #44 as its scope, not the wrapper #47 it is
  // dumped under.
  EXPECT_EQ(node_variable(node_scope(loop->items)->items)->scope, loop);
}

// input and output set IO_FLAG_IN and IO_FLAG_OUT, and an input array is declared with '_'
// placeholders. v[3] keeps its dimension literal 3 under the variable. Both v.size and v.size(0)
// become EXPR_SIZEOF on dimension 0, while v.dim and a.dim are folded into the literals 1 and 2
// from the declared dimension counts. The '+' chain groups to the left.
TEST_F(ParserTest, ArrayQueriesSortAndBreakpoints) {
  parse("input int a[_, _]; output float r; int v[3]; int m; "
        "m = v.size + v.size(0) + v.dim + a.dim + v[m]; sort(v, int); @2; @3 (r > 1.0);");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(root_dump(ast), R"( scope this:#5 parent:0
 items:
 [ AST_NODE_VARIABLE this:#6 name:'a' IO_FLAG_IN type:'int' num_dim=2 next:#7 ]
 [ AST_NODE_VARIABLE this:#7 name:'r' IO_FLAG_OUT type:'float' next:#8 ]
 [ AST_NODE_VARIABLE this:#8 name:'v' IO_FLAG_NONE type:'int' num_dim=1 next:#9 ]
     [ AST_NODE_EXPRESSION EXPR_LITERAL value:3 type:'int' this:#10 next:0 ]
 [ AST_NODE_VARIABLE this:#9 name:'m' IO_FLAG_NONE type:'int' next:#11 ]
 [ AST_NODE_EXPRESSION EXPR_BINARY '=' type:'int' this:#11 next:#12 ]
     [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'m' type:'int' this:#13 next:0 ]
     [ AST_NODE_EXPRESSION EXPR_BINARY '+' type:'int' this:#14 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_BINARY '+' type:'int' this:#15 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_BINARY '+' type:'int' this:#16 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_BINARY '+' type:'int' this:#17 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_SIZEOF variable:'v' type:'int' this:#18 next:0 ]
                              [ AST_NODE_EXPRESSION EXPR_LITERAL value:0 type:'int' this:#19 next:0 ]
                         [ AST_NODE_EXPRESSION EXPR_SIZEOF variable:'v' type:'int' this:#20 next:0 ]
                              [ AST_NODE_EXPRESSION EXPR_LITERAL value:0 type:'int' this:#21 next:0 ]
                    [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#22 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_LITERAL value:2 type:'int' this:#23 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_ARRAY_ELEMENT array:'v' type:'int' this:#24 next:0 ]
               [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'m' type:'int' this:#25 next:0 ]
 [ AST_NODE_EXPRESSION EXPR_SORT type:'int' this:#12 next:#26 ]
 [ AST_NODE_STATEMENT STMT_RETURN this:#26 next:#27 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_LITERAL value:1 type:'int' this:#28 next:0 ]
 [ AST_NODE_STATEMENT STMT_RETURN this:#27 next:0 ]
     par0
     [ AST_NODE_EXPRESSION EXPR_BINARY '>' type:'int' this:#29 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_VAR_NAME var:'r' type:'float' this:#30 next:0 ]
          [ AST_NODE_EXPRESSION EXPR_LITERAL type:'float' this:#31 next:0 ]
 scope end (#5)
)");
  // Root items are a, r, v, m, the assignment, the sort and then @2, so six hops of next reach the
  // first breakpoint.
  ast_node_t* bp = ast->root_scope->items->next->next->next->next->next->next;
  EXPECT_EQ(node_statement(bp)->stmt_type, STMT_BREAKPOINT);
  // The number written after '@' is stored as the breakpoint field.
  EXPECT_EQ(node_statement(bp)->breakpoint, 2);
}

// Each expression statement's inferred type is checked in source order. Comparisons and && give
// int. Mixing int with float gives float, but a compound assignment such as i += f and a plain
// assignment both take the left side's type. Prefix and postfix operators keep the operand's type,
// and a call takes its function's return type.
TEST_F(ParserTest, ExpressionTypes) {
  parse("int i; float f; char c; type P { int x; } P p; "
        "c == 'a'; f < 2; i + f; i += f; f = i; f % 2; i && f; p == p; p = p; -f; c++; (float)i; sqrtf(f); i.x;");
  // Only i.x fails, and the message gives its column, 146.
  EXPECT_EQ(errors(), "main.kx:1:146: type int does not have a member x\n");
  // There are 13 types for 14 statements. The failing i.x adds no item, which is why the walk must
  // end at nullptr right after sqrtf(f).
  const char* expected[] = {"int", "int", "float", "int", "float", "float", "int", "int", "P", "float", "char",
                            "float", "float"};
  // The walk starts at the item after the declaration of p, skipping the variable declarations
  // before it.
  ast_node_t* n = ast_node_find(ast->root_scope->items, "p")->next;
  for (const char* t : expected) {
    ASSERT_NE(n, nullptr);
    char* name = inferred_type_name(node_expression(n)->type);
    EXPECT_EQ(std::string(name), t);
    free(name);
    n = n->next;
  }
  EXPECT_EQ(n, nullptr);
}

// A #mode directive can appear between statements and may be given in mixed case, as "cCRCW". Each
// one overwrites ast->mode, so the later CCRCW wins over EREW.
TEST_F(ParserTest, ModeDirectivesLastOneWins) {
  parse("int x; #mode EREW\nx = 1;\n#mode cCRCW\n");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(ast->mode, TOK_MODE_CCRCW);
  // After the fixture is reset, a source with no directive leaves the default mode CREW.
  TearDown();
  SetUp();
  parse("int x;");
  EXPECT_EQ(ast->mode, TOK_MODE_CREW);
}

// A record type can be used for a global declaration straight after its closing brace, and also
// inside a later block.
TEST_F(ParserTest, TypeNameUsableRightAfterItsDefinition) {
  parse("type T { int a; } T t; { T u; }");
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(node_variable(ast_node_find(ast->root_scope->items, "t"))->type,
            node_static_type(ast_node_find(ast->types, "T")));
}

TEST_F(ParserTest, LaterOuterDeclarationsAreInvisibleToEarlierBlocks) {
  // y is declared in the outer block after the inner block was parsed, so
  // inside the inner block y is not a variable, and x stays shadowable.
  parse("{ int x; { int x; y = 1; } int y; y = x; }");
  // Only the inner y = 1 is reported. The inner int x is accepted as a shadowing declaration, and
  // the outer y = x after int y resolves.
  EXPECT_EQ(errors(), "main.kx:1:19: y is not a variable\n");
}

// Pairs a source with the whole expected message text; an empty string means the source must parse
// without error.
struct MessageCase {
  const char* source;
  const char* messages;
};

// The cases cover these rules: a type name may not clash with a global variable, a function or one
// of its own members; record members must be unique; redeclaring a name in the same scope is an
// error; a nested block may shadow an outer variable, but a block directly in a function body may
// not reuse a parameter name; locals, parameters and pardo indices may shadow globals. The
// built-in functions count as declarations, so conflicts with them are reported at <built-in>:0:0,
// and a matching definition such as sqrtf is accepted. Declarations and definitions must agree on
// return type, parameter count, names, types and dimensions.
TEST_F(ParserTest, SemanticMessages) {
  // In "type T { int T; } T x;" the rejected type is never registered, so T x is then parsed as an
  // expression and two more errors follow.
  const MessageCase cases[] = {
      {"int T; type T { int a; }",
       "main.kx:1:8: name of the newly defined type 'T' already belongs to a global variable\n"},
      {"int f(int a); type f { int a; }",
       "main.kx:1:15: name of the newly defined type 'f' already belongs to a function\n"},
      {"type T { int T; } T x;",
       "main.kx:1:1: name of a member is the same as the newly defined type 'T'\n"
       "main.kx:1:19: T is not a variable\n"
       "main.kx:1:21: syntax error, unexpected identifier 'x', expecting ';' or ','\n"},
      {"type R { int x; char x; }", "main.kx:1:22: duplicate type member 'x' in type definition\n"},
      {"type R { int x, y, x; }", "main.kx:1:20: duplicate type member 'x' in type definition\n"},
      {"int a; float a;", "main.kx:1:14: redefinition of variable a\n"},
      {"{ int a; { int a; } }", ""},
      {"int f(int n) { { int n; } return n; }", "main.kx:1:22: redefinition of variable n\n"},
      {"int g; int f() { int g; return g; }", ""},
      {"int g; int f(int g) { return g; } pardo (g : 2) g + 1;", ""},
      {"float sqrt;", "main.kx:1:7: redefinition of sqrt as different kind of symbol\n"},
      {"int g; int g(int a);", "main.kx:1:12: redefinition of g as different kind of symbol\n"},
      {"int f(int a); int f(int b) { return 1; }",
       "main.kx:1:25: parameter name mismatch (b was previously defined as a)\n"},
      {"int f(int a); float f(int a) { return 1.0; }", "main.kx:1:15: type mismatch in function definition\n"},
      {"int f(int a) { return 1; } int f(int a) { return 2; }", "main.kx:1:32: redefinition of function f\n"},
      {"int f(int a); int f(int a, int b);",
       "main.kx:1:15: definition and declaration of f disagree on number of parameters\n"},
      {"int f(int a); int f(float a);", "main.kx:1:11: parameter type mismatch\n"},
      {"int f(int a[_]); int f(int a);", "main.kx:1:11: parameter number of dimensions mismatch\n"},
      {"int sqrt(float x);", "<built-in>:0:0: parameter type mismatch\n"},
      {"float sqrtf(float x) { return x; }", ""},
      {"int f(int a); int f(int a) { return f(a); }", ""},
      {"int f(int a, float a) { return a; }", "main.kx:1:14: redefinition of parameter\n"},
      {"int f(int sqrt) { return 1; }", "main.kx:1:11: redefinition of sqrt as different kind of symbol\n"},
      {"int a[2.5];", "main.kx:1:7: 1-th array dimesion must be integral expression, has type float\n"},
      {"int n; int a[n, 'c'];", "main.kx:1:17: 2-th array dimesion must be integral expression, has type char\n"},
      {"int x[3]; x.size(1.0);", "main.kx:1:11: non integral array dimension\n"},
      {"int s; s.size; s.dim; q.dim;",
       "main.kx:1:8: s is not an array\nmain.kx:1:16: s is not an array\nmain.kx:1:23: q is not a variable\n"},
      {"int m[2, 2]; sort(m, int); int s; sort(s, int);",
       "main.kx:1:14: only 1-dimensional arrays can be sorted; m has 2 dimensions\n"
       "main.kx:1:35: only 1-dimensional arrays can be sorted; s has 0 dimensions\n"},
      {"type P { int x; } P p[3]; int q[3]; sort(q, P.x); sort(p, int); sort(p, P.y); sort(p, P.x);",
       "main.kx:1:37: type mismatch\nmain.kx:1:51: type mismatch\nmain.kx:1:73: type P does not have a member y\n"},
      {"char c; c + 1; c == 'a';", "main.kx:1:9: type check error\n"},
      {"type P { int x; } int i; i.x; ((P){1}).y;",
       "main.kx:1:26: type int does not have a member x\nmain.kx:1:31: type P does not have a member y\n"},
      {"x = 1;", "main.kx:1:1: x is not a variable\n"},
      {"int a; a(1); sqrt(a);", "main.kx:1:8: a is not a function\n"},
      {"int a; if (a, a) a = 1; while (a, a) a--; do a--; while (a, a); @1 (a, a); a = (a, a);",
       "main.kx:1:12: expected a single expression\nmain.kx:1:32: expected a single expression\n"
       "main.kx:1:58: expected a single expression\nmain.kx:1:69: expected a single expression\n"
       "main.kx:1:81: expected a single expression\n"},
      {"int f() { return 1, 2; }", "main.kx:1:18: expected a single expression\n"},
  };
  // Each case starts from a fresh fixture, so no declaration or error carries over between
  // sources.
  for (const MessageCase& c : cases) {
    TearDown();
    SetUp();
    parse(c.source);
    EXPECT_EQ(errors(), c.messages) << "source: " << c.source;
    // ast->error is 1 exactly when some message is expected and 0 when the expected text is empty.
    EXPECT_EQ(ast->error, c.messages[0] ? 1 : 0) << "source: " << c.source;
    // After any error, the scope stack must have unwound back to the root scope.
    EXPECT_EQ(ast->current_scope, ast->root_scope) << "source: " << c.source;
  }
}

// The limit counts basic elements, not bytes. 255 int members (1020 bytes) are accepted, while one
// more char, making 256 elements, is rejected.
TEST_F(ParserTest, RecordWithTooManyBasicElementsIsRejected) {
  std::string members;
  for (int i = 0; i < 255; i++) members += "int m" + std::to_string(i) + "; ";
  std::string ok = "type A { " + members + "}";
  parse(ok.c_str());
  EXPECT_EQ(errors(), "");
  TearDown();
  SetUp();
  std::string big = "type B { " + members + "char last; }";
  parse(big.c_str());
  // The message is reported at the start of the type definition, and the rejected type is not
  // added to ast->types.
  EXPECT_EQ(errors(), "main.kx:1:1: type 'B' has more than 255 basic elements\n");
  EXPECT_EQ(ast_node_find(ast->types, "B"), nullptr);
}

// After a syntax error the parser resumes, so one source can produce several messages. Examples
// are the note about a ';' after a type's closing brace, and the "expected ';'" messages at end of
// input after an expression or a declaration. Two prefix operators in a row and a prefix operator
// before a cast are rejected, and so are empty for-parts and an empty initializer. The final case
// checks that x~| is accepted as a postfix operator, while a lone '~' is not.
TEST_F(ParserTest, SyntaxMessages) {
  const MessageCase cases[] = {
      {"input int a = 1;", "main.kx:1:13: syntax error, unexpected '=', expecting ';' or ','\n"},
      {"input int a[1];",
       "main.kx:1:11: wrong list of placeholders\nmain.kx:1:13: syntax error, unexpected integer, expecting '_'\n"},
      {"int a; a", "main.kx:1:9: expected ';' after the expression\n"},
      {"", "main.kx:1:1: syntax error, unexpected end of file\n"},
      {";", "main.kx:1:1: syntax error, unexpected ';'\n"},
      {"int x; x = - -x;", "main.kx:1:14: syntax error, unexpected '-'\n"},
      {"int x; x = -(float)x;", "main.kx:1:14: syntax error, unexpected type name 'float'\n"},
      {"type T { int a; };",
       "main.kx:1:18: syntax error, unexpected ';'\n"
       "main.kx:1:18: note: no ';' follows the '}' that ends a type definition or a block\n"},
      {"for (;;) ;", "main.kx:1:7: syntax error, unexpected ';'\n"},
      {"int x = {};", "main.kx:1:10: syntax error, unexpected '}'\n"},
      {"int x; x = 1 2; x = ; int y = x",
       "main.kx:1:14: syntax error, unexpected integer, expecting ';' or ','\n"
       "main.kx:1:21: syntax error, unexpected ';'\n"
       "main.kx:1:32: expected ';' after the declaration\n"},
      {"int f(int a { }", "main.kx:1:13: syntax error, unexpected '{', expecting ')'\n"},
      {"int x; x = x ~ ;", "main.kx:1:16: syntax error, unexpected ';'\n"},
      {"int x; x~|;", ""},
  };
  for (const MessageCase& c : cases) {
    TearDown();
    SetUp();
    parse(c.source);
    EXPECT_EQ(errors(), c.messages) << "source: " << c.source;
  }
}

// 4000 nested parentheses still parse without error.
TEST_F(ParserTest, StackGrowsToTenThousandEntriesThenMemoryIsExhausted) {
  std::string deep = "int x; x = " + std::string(4000, '(') + "x" + std::string(4000, ')') + ";";
  parse(deep.c_str());
  EXPECT_EQ(errors(), "");
  TearDown();
  SetUp();
  // With 10000 nested parentheses the parse stack runs out. The text "int x; x = " takes 11
  // columns, so the parentheses start at column 12, and the reported column 10007 falls within
  // that run, before the x is reached.
  std::string src = "int x; x = " + std::string(10000, '(') + "x" + std::string(10000, ')') + ";";
  parse(src.c_str());
  EXPECT_EQ(errors(), "main.kx:1:10007: memory exhausted\n");
  // Running out of memory on the stack also sets ast->error to 1.
  EXPECT_EQ(ast->error, 1);
}

}  // namespace
}  // namespace kx
