// The instruction sequences of declarations, statements and expressions, the storage
// layout and the sections of the binary file. Input variables are used wherever a test
// needs variables, because their declarations produce no code.
#include "tests/compiler/codegen_support.h"

namespace kx::test {
namespace {

using CodegenShape = CodegenTest;

TEST_F(CodegenShape, LoneIntDeclarationIsTheWholeProgram) {
  ASSERT_EQ(compile("int x;"), 0) << errors();
  EXPECT_EQ(all_code(), "MEM_MARK; PUSHB 0; PUSHC 0; STC; MEM_FREE; ENDVM");
  EXPECT_EQ(file.version, 1);
  EXPECT_EQ(file.data_size, 4);
  EXPECT_EQ(file.mode, 118);
  EXPECT_TRUE(file.inputs.empty());
  EXPECT_TRUE(file.outputs.empty());
  EXPECT_TRUE(file.functions.empty());
  EXPECT_TRUE(file.has_debug);
}

TEST_F(CodegenShape, WithoutDebugInformationTheCodeFollowsTheFunctionTable) {
  ASSERT_EQ(compile("int x;", 1), 0) << errors();
  EXPECT_FALSE(file.has_debug);
  const std::vector<unsigned char> expected = {
      0x77, 1, 4, 0, 0, 0, 118,                                     // header
      0x88, 0, 0, 0, 0, 0x99, 0, 0, 0, 0, 0xAA, 0, 0, 0, 0,         // no variables, no functions
      0xBB, MEM_MARK, PUSHB, 0, PUSHC, 0, 0, 0, 0, STC, MEM_FREE, ENDVM};
  EXPECT_EQ(bytes, expected);
}

TEST_F(CodegenShape, ModeDirectiveSelectsTheHeaderByte) {
  struct Case {
    const char* source;
    int mode;
  } cases[] = {{"#mode EREW\nint x;", 117}, {"#mode cCRCW\nint x;", 119}, {"#mode CREW\nint x;", 118},
               {"#mode EREW\n#mode cCRCW\nint x;", 119}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    file = {};
    ASSERT_EQ(compile(c.source), 0) << c.source << errors();
    EXPECT_EQ(file.mode, c.mode) << c.source;
  }
}

TEST_F(CodegenShape, SiblingScopesShareAddressesAboveTheGlobals) {
  ASSERT_EQ(compile("int a; { int b; } { int c; } int d;"), 0) << errors();
  EXPECT_EQ(variable("a")->addr, 0);
  EXPECT_EQ(variable("d")->addr, 4);
  EXPECT_EQ(variable("b")->addr, 8);
  EXPECT_EQ(variable("c")->addr, 8);
  EXPECT_EQ(file.data_size, 8);
}

TEST_F(CodegenShape, NestedScopesStackTheirVariables) {
  ASSERT_EQ(compile("int a; { int b; { int c; } int d; pardo (i : 2) { int e; } float f; }"), 0) << errors();
  EXPECT_EQ(variable("b")->addr, 4);
  EXPECT_EQ(variable("c")->addr, 8);
  EXPECT_EQ(variable("d")->addr, 8);
  EXPECT_EQ(variable("i")->addr, 12);
  EXPECT_EQ(variable("e")->addr, 16);
  EXPECT_EQ(variable("f")->addr, 12);
  EXPECT_EQ(file.data_size, 4);
}

TEST_F(CodegenShape, FunctionFrameAndStackDelta) {
  ASSERT_EQ(compile("int f(int x, int A[_]) { int y; return x; }"), 0) << errors();
  EXPECT_EQ(function_variable("f", "x")->addr, 0);
  EXPECT_EQ(function_variable("f", "A")->addr, 4);
  EXPECT_EQ(function_variable("f", "y")->addr, 16);
  ASSERT_EQ(file.functions.size(), 1u);
  EXPECT_EQ(file.functions[0].code_address, 3);  // after MEM_MARK; MEM_FREE; ENDVM
  EXPECT_EQ(file.functions[0].stack_delta, -12);
  EXPECT_EQ(function_code("f"),
            "PUSHC 0; FBASE; STC; "                                              // x
            "PUSHC 4; FBASE; STC; PUSHC 8; FBASE; STC; PUSHC 12; FBASE; STC; "   // A's descriptor
            "MEM_MARK; PUSHB 0; PUSHC 16; FBASE; STC; "                          // int y;
            "PUSHC 0; FBASE; LDC; SETR; MEM_FREE; RETURN");
}

// The stack delta counts operand-stack bytes: one 4-byte cell per basic element, chars
// included, so that RETURN leaves whole cells.
TEST_F(CodegenShape, StackDeltaCountsCellsForCharsAndRecords) {
  ASSERT_EQ(compile("type R { char c; int i; }\n"
                    "char g(char c) { return c; }\n"
                    "int h(char c, float x) { return 1; }\n"
                    "R k(R r, char A[_, _]) { return r; }\n"
                    "void v() { }\n"),
            0)
      << errors();
  ASSERT_EQ(file.functions.size(), 4u);
  EXPECT_EQ(file.functions[0].stack_delta, 0);
  EXPECT_EQ(file.functions[1].stack_delta, -4);
  EXPECT_EQ(file.functions[2].stack_delta, 8 - 8 - 16);
  EXPECT_EQ(file.functions[3].stack_delta, 0);
  // A record parameter is stored element by element, the char as a byte.
  EXPECT_EQ(function_code("k").rfind("PUSHC 0; FBASE; S2A; STB; A2S; PUSHC 1; ADD_INT; STC; POPA; ", 0), 0u)
      << function_code("k");
}

TEST_F(CodegenShape, OnlyDefinedFunctionsAreNumbered) {
  ASSERT_EQ(compile("int p(int a);\n"
                    "int q(int a) { return a; }\n"
                    "output int r;\n"
                    "r = q(2);\n"),
            0)
      << errors();
  ASSERT_EQ(file.functions.size(), 1u);
  EXPECT_EQ(item_code(1), "PUSHC 2; CALL 0; PUSHC 0; STC");
}

TEST_F(CodegenShape, ArrayOfRecordsAllocatesElementsTimesSize) {
  ASSERT_EQ(compile("type R { char c; int i; }\nR m[3, 4];"), 0) << errors();
  EXPECT_EQ(file.data_size, 16);
  EXPECT_EQ(item_code(0),
            "PUSHC 2; PUSHC 0; PUSHB 4; ADD_INT; STC; "
            "PUSHC 3; S2A; PUSHC 0; PUSHC 8; ADD_INT; STC; "
            "PUSHC 4; S2A; PUSHC 0; PUSHC 12; ADD_INT; STC; "
            "PUSHB 1; A2S; POPA; MULT_INT; A2S; POPA; MULT_INT; PUSHC 5; MULT_INT; ALLOC; PUSHC 0; STC");
}

TEST_F(CodegenShape, DeclarationsZeroInitialiseOrStoreTheInitializer) {
  ASSERT_EQ(compile("type R { char c; float f; }\nR r;\nfloat x = 1;\nR s = {'a', 2};\n"), 0) << errors();
  EXPECT_EQ(item_code(0), "PUSHB 0; PUSHC 0; STB; PUSHB 0; PUSHC 0; PUSHC 1; ADD_INT; STC");
  EXPECT_EQ(item_code(1), "PUSHC 1; PUSHC 5; S2A; POP; INT2FLOAT; A2S; POPA; STC");
  // The list's first item ends on top; the second is converted to float on its way.
  EXPECT_EQ(item_code(2),
            "PUSHC 2; PUSHB 97; PUSHC 9; S2A; STB; A2S; PUSHC 1; ADD_INT; S2A; POP; INT2FLOAT; A2S; POPA; STC; "
            "POPA");
}

TEST_F(CodegenShape, IfWithoutElseCompilesAnEmptyElseBranch) {
  ASSERT_EQ(compile("input int x; input int y; if (x) y = 1;"), 0) << errors();
  EXPECT_EQ(item_code(2), "PUSHC 0; LDC; SPLIT; JOIN; PUSHC 1; PUSHC 4; STC; JOIN");
}

TEST_F(CodegenShape, IfElsePutsTheElseBranchFirst) {
  ASSERT_EQ(compile("input int x; input int y; if (x) y = 1; else y = 2;"), 0) << errors();
  EXPECT_EQ(item_code(2), "PUSHC 0; LDC; SPLIT; PUSHC 2; PUSHC 4; STC; JOIN; PUSHC 1; PUSHC 4; STC; JOIN");
}

TEST_F(CodegenShape, WhileLoopJumpsBackToItsCondition) {
  ASSERT_EQ(compile("input int i; while (i < 3) i++;"), 0) << errors();
  // The loop starts at 1; its backward JOIN_JMP stands at 38.
  EXPECT_EQ(item_code(1),
            "PUSHC 3; PUSHC 0; LDC; LT_INT; SPLIT; JOIN; "
            "PUSHB 1; PUSHC 0; S2A; LDC; ADD_INT; A2S; POPA; STC; "
            "JMP 9; JOIN_JMP 9; JOIN_JMP -38");
}

TEST_F(CodegenShape, DoLoopJumpsBackToItsBody) {
  ASSERT_EQ(compile("input int n; do n--; while (n > 0);"), 0) << errors();
  EXPECT_EQ(item_code(1),
            "PUSHB 1; PUSHC 0; S2A; LDC; SUB_INT; A2S; POPA; STC; "
            "PUSHC 0; PUSHC 0; LDC; GT_INT; SPLIT; JOIN; JMP 9; JOIN_JMP 9; JOIN_JMP -38");
}

TEST_F(CodegenShape, ForLoopKeepsItsVariableUntilItsEnd) {
  ASSERT_EQ(compile("input int n; output int s; for (int k = 0; k < n; k++) s += k;"), 0) << errors();
  EXPECT_EQ(variable("k")->addr, 8);
  // s += k reads k first, then s, adds and stores the sum back into s.
  EXPECT_EQ(item_code(2),
            "MEM_MARK; PUSHC 0; PUSHC 8; STC; "
            "PUSHC 0; LDC; PUSHC 8; LDC; LT_INT; SPLIT; JOIN; "
            "PUSHC 8; LDC; PUSHC 4; S2A; LDC; ADD_INT; A2S; POPA; STC; "
            "PUSHB 1; PUSHC 8; S2A; LDC; ADD_INT; A2S; POPA; STC; "
            "JMP 9; JOIN_JMP 9; JOIN_JMP -56; MEM_FREE");
}

TEST_F(CodegenShape, ForLoopWithSeveralDeclarationsKeepsThemAll) {
  ASSERT_EQ(compile("output int s; for (int a = 1, b = 2; a < b; a++) { int c = a; s = c; }"), 0) << errors();
  // Both loop variables live as long as the loop: the body's variable lies above them.
  EXPECT_EQ(variable("a")->addr, 4);
  EXPECT_EQ(variable("b")->addr, 8);
  EXPECT_EQ(variable("c")->addr, 12);
  EXPECT_EQ(item_code(1).rfind("MEM_MARK; PUSHC 1; PUSHC 4; STC; PUSHC 2; PUSHC 8; STC; ", 0), 0u) << item_code(1);
}

TEST_F(CodegenShape, PardoForksOverItsIndexVariable) {
  ASSERT_EQ(compile("input int n; output int s; pardo (i : n) s = i;"), 0) << errors();
  EXPECT_EQ(variable("i")->addr, 8);
  EXPECT_EQ(item_code(2), "PUSHC 0; LDC; PUSHC 8; FORK; MEM_MARK; PUSHC 8; LDC; PUSHC 4; STC; MEM_FREE; JOIN");
}

TEST_F(CodegenShape, PardoInsideAFunctionUsesFrameAddresses) {
  ASSERT_EQ(compile("void f(int n) { pardo (i : n) { int j = i; } }"), 0) << errors();
  EXPECT_EQ(function_code("f"),
            "PUSHC 0; FBASE; STC; MEM_MARK; "
            "PUSHC 0; FBASE; LDC; PUSHC 4; FBASE; FORK; "
            "MEM_MARK; MEM_MARK; PUSHC 4; FBASE; LDC; PUSHC 8; FBASE; STC; MEM_FREE; MEM_FREE; JOIN; "
            "MEM_FREE; RETURN");
}

TEST_F(CodegenShape, BreakpointsPushTheirCondition) {
  ASSERT_EQ(compile("input int x; @3; @4 (x > 1);"), 0) << errors();
  EXPECT_EQ(item_code(1), "PUSHC 1; BREAK 3");
  EXPECT_EQ(item_code(2), "PUSHC 1; PUSHC 0; LDC; GT_INT; BREAK 4");
}

TEST_F(CodegenShape, ReturnWithoutValueInAVoidFunction) {
  ASSERT_EQ(compile("void f() { return; }"), 0) << errors();
  EXPECT_EQ(function_code("f"), "MEM_MARK; SETR; MEM_FREE; RETURN");
}

TEST_F(CodegenShape, ReturnConvertsItsValue) {
  ASSERT_EQ(compile("float f(int x) { return x; }"), 0) << errors();
  EXPECT_EQ(function_code("f"), "PUSHC 0; FBASE; STC; MEM_MARK; PUSHC 0; FBASE; LDC; INT2FLOAT; SETR; MEM_FREE; RETURN");
}

struct ExpressionCase {
  const char* source;  // declarations first, then the statement under test
  int item;            // position of that statement among the root items
  const char* code;
};

TEST_F(CodegenShape, Expressions) {
  const ExpressionCase cases[] = {
      // Assignment with a conversion, the address on top while the value is converted.
      {"input int x; input float y; x = y;", 2, "PUSHC 4; LDC; PUSHC 0; S2A; POP; FLOAT2INT; A2S; POPA; STC"},
      // Binary operators compute the right operand first.
      {"input int a; input float b; output float r; r = a - b;", 3,
       "PUSHC 4; LDC; PUSHC 0; LDC; INT2FLOAT; SUB_FLOAT; PUSHC 8; STC"},
      {"input int a; input int b; input int i; i++;", 3, "PUSHB 1; PUSHC 8; S2A; LDC; ADD_INT; A2S; POPA; STC"},
      {"input char c; c++;", 1, "PUSHB 1; PUSHC 0; S2A; LDB; ADD_INT; A2S; POPA; STB"},
      {"input float f; f--;", 1, "PUSHB 1; INT2FLOAT; PUSHC 0; S2A; LDC; SUB_FLOAT; A2S; POPA; STC"},
      {"input int i; output int r; r = i++;", 2,
       "PUSHB 1; PUSHC 0; S2A; LDC; S2A; SWA; ADD_INT; A2S; POPA; STC; A2S; POPA; PUSHC 4; STC"},
      {"input int i; output int r; r = ++i;", 2,
       "PUSHB 1; PUSHC 0; S2A; LDC; ADD_INT; S2A; SWA; A2S; STC; POPA; A2S; POPA; PUSHC 4; STC"},
      {"input int i; ++i;", 1, "PUSHB 1; PUSHC 0; S2A; LDC; ADD_INT; A2S; STC; POPA"},
      {"float f(float x, float y) { return x; } f(1, 2.0);", 0, "PUSHC 1073741824; PUSHC 1; INT2FLOAT; CALL 0; POP"},
      {"input int A[_, _]; input int i; input int j; output int r; r = A[i, j];", 4,
       "PUSHC 16; LDC; S2A; POP; PUSHC 20; LDC; S2A; POP; A2S; POPA; A2S; POPA; "
       "PUSHC 0; S2A; IDX 2; PUSHC 4; MULT_INT; A2S; POPA; LDD; ADD_INT; LDCH; PUSHC 24; STC"},
      {"input char A[_]; A[1] = 'x';", 1,
       "PUSHB 120; PUSHC 1; PUSHC 0; S2A; IDX 1; PUSHC 1; MULT_INT; A2S; POPA; LDD; ADD_INT; STBH"},
      {"type P { int x; int y; } input int a; input int b; input int c; input P p; output int r; r = p.y;", 5,
       "PUSHC 12; PUSHC 4; ADD_INT; LDC; PUSHC 20; STC"},
      {"type P { int x; float y; } input P A[_]; A[0].y = 1.5;", 1,
       "PUSHC 1069547520; PUSHC 0; PUSHC 0; S2A; IDX 1; PUSHC 8; MULT_INT; A2S; POPA; LDD; ADD_INT; "
       "PUSHC 4; ADD_INT; STCH"},
      {"input float x; output float r; r = -x;", 2, "PUSHC 0; LDC; PUSHB 0; SUB_FLOAT; PUSHC 4; STC"},
      // Logical operators evaluate both sides: the call is made.
      {"int f() { return 1; } output int x; x = 1 || f();", 1, "CALL 0; PUSHC 1; OR; PUSHC 0; STC"},
      {"input int a; input float b; output int r; r = a < b;", 3,
       "PUSHC 4; LDC; PUSHC 0; LDC; INT2FLOAT; LT_FLOAT; PUSHC 8; STC"},
      {"input int a; output int r; r = a != 2;", 2, "PUSHC 2; PUSHC 0; LDC; EQ_INT; NOT; PUSHC 4; STC"},
      {"input int a; output int r; r = !a;", 2, "PUSHC 0; LDC; NOT; PUSHC 4; STC"},
      {"input int a; output int r; r = a~|;", 2, "PUSHC 0; LDC; LAST_BIT; PUSHC 4; STC"},
      {"input int a; output int r; r = 2 ^ a;", 2, "PUSHC 0; LDC; PUSHC 2; POW_INT; PUSHC 4; STC"},
      {"input float a; output int r; r += a;", 2, "PUSHC 0; LDC; FLOAT2INT; PUSHC 4; S2A; LDC; ADD_INT; A2S; POPA; STC"},
      {"input int a; output int r; output int s; s = r *= a;", 3,
       "PUSHC 0; LDC; PUSHC 4; S2A; LDC; MULT_INT; S2A; SWA; A2S; POPA; STC; A2S; POPA; PUSHC 8; STC"},
      {"input int a; output int r; output int s; s = r = a;", 3,
       "PUSHC 0; LDC; PUSHC 4; S2A; STC; A2S; POPA; LDC; PUSHC 8; STC"},
      {"input int A[_]; output int r; r = A.size;", 2, "PUSHC 0; PUSHC 0; SIZE; PUSHC 12; STC"},
      {"input int A[_, _]; output int r; r = A.size(1) + A.dim;", 2,
       "PUSHC 2; PUSHC 1; PUSHC 0; SIZE; ADD_INT; PUSHC 16; STC"},
      {"output float r; r = sqrtf(2) + logf(4.0);", 1,
       "PUSHC 1082130432; LOGF; PUSHC 2; INT2FLOAT; SQRTF; ADD_FLOAT; PUSHC 0; STC"},
      {"output int r; r = sqrt(17) + log(5);", 1, "PUSHC 5; LOG; PUSHC 17; SQRT; ADD_INT; PUSHC 0; STC"},
      {"type P { int x; float y; } input P A[_]; sort(A, P.y);", 1, "PUSHB 1; PUSHC 4; PUSHC 8; PUSHC 0; SORT"},
      {"input char A[_]; sort(A, char);", 1, "PUSHB 2; PUSHC 0; PUSHC 1; PUSHC 0; SORT"},
      {"input float f; output int r; r = (int)f;", 2, "PUSHC 0; LDC; FLOAT2INT; PUSHC 4; STC"},
      // A member of a value: the other members are dropped.
      {"type P { int x; float y; char c; } P f() { P p; return p; } output float r; r = f().y;", 1,
       "CALL 0; POP; S2A; POP; POP; A2S; POPA; PUSHC 0; STC"},
      // A record variable as a whole: the first member ends on top.
      {"type P { int x; char c; } input P p; output P q; q = p;", 2,
       "PUSHC 0; S2A; PUSHC 4; ADD_INT; LDB; A2S; LDC; POPA; PUSHC 5; S2A; STC; A2S; PUSHC 4; ADD_INT; STB; POPA"},
      // An array as an argument is its descriptor, the heap offset on top.
      {"int f(int A[_]) { return 0; } input int B[_]; f(B);", 1,
       "PUSHC 0; S2A; PUSHC 8; ADD_INT; LDD; A2S; PUSHC 4; ADD_INT; LDD; A2S; LDD; POPA; CALL 0; POP"},
      // Records compare member by member. The right value waits on the auxiliary stack
      // with its first element on top: a variable is loaded the other way round for that.
      {"type P { int x; float y; } input P p; input P q; output int r; r = p == q;", 3,
       "PUSHC 8; S2A; LDC; A2S; PUSHC 4; ADD_INT; LDC; POPA; S2A; POP; S2A; POP; "
       "PUSHC 0; S2A; PUSHC 4; ADD_INT; LDC; A2S; LDC; POPA; "
       "A2S; POPA; EQ_INT; SWS; A2S; POPA; EQ_FLOAT; AND; PUSHC 16; STC"},
      // A value on the right: the left variable is loaded the other way round and the pairs
      // meet from the last element.
      {"type P { int x; float y; } P f() { P p; return p; } input P q; output int r; r = q != f();", 2,
       "CALL 0; S2A; POP; S2A; POP; PUSHC 0; S2A; LDC; A2S; PUSHC 4; ADD_INT; LDC; POPA; "
       "A2S; POPA; EQ_FLOAT; SWS; A2S; POPA; EQ_INT; AND; NOT; PUSHC 8; STC"},
      // Two values: both are computed, then the left one is reversed on the auxiliary stack.
      {"type P { int x; float y; } P f() { P p; return p; } output int r; r = f() == f();", 1,
       "CALL 0; CALL 0; S2A; POP; S2A; POP; RVA; A2S; POPA; EQ_INT; SWS; A2S; POPA; EQ_FLOAT; AND; PUSHC 0; STC"},
      // So too when the left one calls a function: nothing may wait on the auxiliary stack
      // during a call.
      {"type P { int x; float y; } P f() { P p; return p; } input P q; output int r; r = f() == q;", 2,
       "PUSHC 0; S2A; PUSHC 4; ADD_INT; LDC; A2S; LDC; POPA; CALL 0; S2A; POP; S2A; POP; RVA; "
       "A2S; POPA; EQ_INT; SWS; A2S; POPA; EQ_FLOAT; AND; PUSHC 8; STC"},
      // A single element has no order: an ordinary comparison.
      {"type P { int x; } input P p; input P q; output int r; r = p == q;", 3,
       "PUSHC 4; LDC; PUSHC 0; LDC; EQ_INT; PUSHC 8; STC"},
  };
  for (const ExpressionCase& c : cases) {
    TearDown();
    SetUp();
    file = {};
    ASSERT_EQ(compile(c.source), 0) << c.source << "\n" << errors();
    EXPECT_EQ(item_code(c.item), c.code) << c.source;
  }
}

TEST_F(CodegenShape, DiscardedValuesLeaveNothing) {
  ASSERT_EQ(compile("input int x; 5; x; 'c'; x + 1; x == 2;"), 0) << errors();
  EXPECT_EQ(item_code(1), "");
  EXPECT_EQ(item_code(2), "");
  EXPECT_EQ(item_code(3), "");
  EXPECT_EQ(item_code(4), "PUSHC 1; PUSHC 0; LDC; ADD_INT; POP");
  EXPECT_EQ(item_code(5), "PUSHC 2; PUSHC 0; LDC; EQ_INT; POP");
}

// A comparison of two record values inside a two-dimensional index runs while the first
// index waits on the auxiliary stack: since RVA reverses that whole stack, the waiting cell
// is parked on the operand stack meanwhile and put back afterwards.
TEST_F(CodegenShape, RecordComparisonKeepsTheAuxiliaryStackOfItsContext) {
  ASSERT_EQ(compile("type P { int x; int y; }\n"
                    "input int A[_, _]; output int r; r = A[0, (P){1, 2} == (P){1, 3}];"),
            0)
      << errors();
  EXPECT_EQ(item_code(2),
            "PUSHC 0; S2A; POP; "
            "A2S; POPA; "                                 // park the first index
            "PUSHC 3; PUSHC 1; PUSHC 2; PUSHC 1; S2A; POP; S2A; POP; RVA; "
            "A2S; POPA; EQ_INT; SWS; A2S; POPA; EQ_INT; AND; "
            "SWS; S2A; POP; "                             // and put it back
            "S2A; POP; A2S; POPA; A2S; POPA; "
            "PUSHC 0; S2A; IDX 2; PUSHC 4; MULT_INT; A2S; POPA; LDD; ADD_INT; LDCH; PUSHC 16; STC");
}

// A function called while the first index waits on the auxiliary stack must not find it
// there: the waiting cell is parked on the operand stack during the call.
TEST_F(CodegenShape, CallsInAnIndexFindAnEmptyAuxiliaryStack) {
  ASSERT_EQ(compile("int f() { return 1; } input int A[_, _]; output int r; r = A[0, f()];"), 0) << errors();
  EXPECT_EQ(item_code(2),
            "PUSHC 0; S2A; POP; A2S; POPA; CALL 0; SWS; S2A; POP; S2A; POP; A2S; POPA; A2S; POPA; "
            "PUSHC 0; S2A; IDX 2; PUSHC 4; MULT_INT; A2S; POPA; LDD; ADD_INT; LDCH; PUSHC 16; STC");
}

TEST_F(CodegenShape, InputAndOutputVariableSections) {
  ASSERT_EQ(compile("type P { int x; float y; char c; }\n"
                    "input int n;\n"
                    "output P best;\n"
                    "input char text[_];\n"
                    "int scratch;\n"
                    "output float grid[n, 2];\n"),
            0)
      << errors();
  ASSERT_EQ(file.inputs.size(), 2u);
  EXPECT_EQ(file.inputs[0].address, 0);
  EXPECT_EQ(file.inputs[0].dims, 0);
  EXPECT_EQ(file.inputs[0].layout, (std::vector<int>{0}));
  EXPECT_EQ(file.inputs[1].address, 13);
  EXPECT_EQ(file.inputs[1].dims, 1);
  EXPECT_EQ(file.inputs[1].layout, (std::vector<int>{2}));
  ASSERT_EQ(file.outputs.size(), 2u);
  EXPECT_EQ(file.outputs[0].address, 4);
  EXPECT_EQ(file.outputs[0].layout, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(file.outputs[1].address, 29);
  EXPECT_EQ(file.outputs[1].dims, 2);
  EXPECT_EQ(file.outputs[1].layout, (std::vector<int>{1}));
  EXPECT_EQ(file.data_size, 29 + 16);
}

}  // namespace
}  // namespace kx::test
