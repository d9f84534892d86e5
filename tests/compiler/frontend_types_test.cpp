// Types, layouts and compatibility; name lookup in scopes; file-name paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/ast.h"
#include "compiler/path.h"

namespace kx {
namespace {

// Each test gets a fresh ast with the basic types registered, and it is deleted after the test, so
// records defined by one test are not seen by another.
class TypesTest : public ::testing::Test {
 protected:
  ast_t* ast = nullptr;
  void SetUp() override {
    ast = ast_t_new();
    add_basic_types(ast);
  }
  void TearDown() override { ast_t_delete(ast); }

  // A record of the given (name, type) members, laid out as a definition does.
  static_type_t* record(const char* name, std::vector<std::pair<const char*, static_type_t*>> members) {
    // The tail pointer always points at the last next field, so members are chained in the order
    // given; layout, offsets and compatibility all follow that order.
    static_type_member_t* chain = nullptr;
    static_type_member_t** tail = &chain;
    for (auto& [n, t] : members) {
      *tail = static_type_member_t_new(n, t);
      tail = &(*tail)->next;
    }
    // The name passed to make_typedef is a heap copy. The new type is then found by name in
    // ast->types rather than taken from a return value.
    make_typedef(ast, nullptr, strdup(name), chain);
    return node_static_type(ast_node_find(ast->types, name));
  }

  // Wraps a static type in a non-compound inferred type, which is the form a single expression
  // value has.
  static inferred_type_t* simple(static_type_t* t) {
    inferred_type_t* i = inferred_type_t_new();
    i->type = t;
    return i;
  }

  static std::string name_of(const inferred_type_t* t) {
    // The returned name is heap memory, and it is freed once copied.
    char* n = inferred_type_name(t);
    std::string s = n;
    free(n);
    return s;
  }

  static std::vector<int> layout(const static_type_t* t) {
    int* codes = nullptr;
    // static_type_layout returns the number of codes and hands back a heap array of one code per
    // scalar leaf. The array is copied into a vector and then freed.
    int n = static_type_layout(t, &codes);
    std::vector<int> v(codes, codes + n);
    free(codes);
    return v;
  }

  // The conversion list, or {-1} when incompatible.
  static std::vector<int> conversions(const static_type_t* target, const inferred_type_t* source) {
    int* list = nullptr;
    // -7 is only a starting value. The count is read only after the call reports the types
    // compatible.
    int count = -7;
    if (!inferred_type_compatible(target, source, &list, &count)) return {-1};
    std::vector<int> v(list, list + count);
    free(list);
    return v;
  }
};

TEST_F(TypesTest, RecordsAreLaidOutWithoutGaps) {
  static_type_t* ci = record("CI", {{"c", __type__char}, {"i", __type__int}});
  ASSERT_NE(ci, nullptr);
  // With no padding, char (1 byte) plus int (4 bytes) makes 5, and i starts right after c at
  // offset 1.
  EXPECT_EQ(ci->size, 5);
  EXPECT_EQ(static_type_member_find(ci->members, "i")->offset, 1);
  EXPECT_EQ(static_type_member_find(ci->members, "i")->record, ci);
  EXPECT_EQ(layout(ci), (std::vector<int>{2, 0}));

  static_type_t* inner = record("IFC", {{"a", __type__int}, {"b", __type__float}, {"c", __type__char}});
  static_type_t* outer = record("O", {{"r", inner}, {"n", __type__int}});
  // IFC is int 4 + float 4 + char 1 = 9, so n in O sits at offset 9 and O totals 9 + 4 = 13. O's
  // layout flattens the nested record, which gives one code per leaf: int, float, char, int.
  EXPECT_EQ(outer->size, 13);
  EXPECT_EQ(static_type_member_find(outer->members, "n")->offset, 9);
  EXPECT_EQ(layout(outer), (std::vector<int>{0, 1, 2, 0}));
  // A null code pointer is accepted when only the count is wanted: void has no leaves and float
  // has one.
  EXPECT_EQ(static_type_layout(__type__void, nullptr), 0);
  EXPECT_EQ(static_type_layout(__type__float, nullptr), 1);
}

TEST_F(TypesTest, BasicCompatibilityTable) {
  struct Case {
    static_type_t** target;
    static_type_t** source;
    int code;  // -1: refused
  };
  // Each expected value is a single conversion code, or -1 for a refusal. A float into a char is
  // refused, and void is refused as either target or source, even void into void.
  const Case cases[] = {
      {&__type__int, &__type__int, 5},    {&__type__float, &__type__int, 9},
      {&__type__char, &__type__int, 17},  {&__type__int, &__type__float, 6},
      {&__type__float, &__type__float, 10}, {&__type__char, &__type__float, -1},
      {&__type__int, &__type__char, 5},   {&__type__float, &__type__char, 9},
      {&__type__char, &__type__char, 17}, {&__type__int, &__type__void, -1},
      {&__type__void, &__type__void, -1}, {&__type__void, &__type__int, -1},
  };
  for (const Case& c : cases) {
    inferred_type_t* src = simple(*c.source);
    std::vector<int> expected = {c.code};
    EXPECT_EQ(conversions(*c.target, src), expected) << (*c.target)->name << " <- " << (*c.source)->name;
    inferred_type_t_delete(src);
  }
}

// Members are paired by position, so their names never matter.
TEST_F(TypesTest, RecordCompatibilityLooksAtElementTypesOnly) {
  static_type_t* af = record("AF", {{"a", __type__int}, {"b", __type__float}});
  static_type_t* xy = record("XY", {{"x", __type__int}, {"y", __type__float}});
  static_type_t* yx = record("YX", {{"x", __type__float}, {"y", __type__int}});
  static_type_t* ic = record("IC", {{"a", __type__int}, {"c", __type__char}});
  static_type_t* three = record("T3", {{"a", __type__int}, {"b", __type__float}, {"c", __type__int}});

  inferred_type_t* t = simple(xy);
  EXPECT_EQ(conversions(af, t), (std::vector<int>{5, 10}));
  EXPECT_EQ(conversions(ic, t), (std::vector<int>{-1}));  // float into char
  t->type = yx;
  // YX into AF pairs int with float and float with int, giving the codes that the basic table
  // lists for those two single conversions: 6 and 9.
  EXPECT_EQ(conversions(af, t), (std::vector<int>{6, 9}));
  t->type = three;
  // A member count mismatch is refused (three members into two), and so is a scalar into a record
  // or a record into a scalar.
  EXPECT_EQ(conversions(af, t), (std::vector<int>{-1}));
  t->type = __type__int;
  EXPECT_EQ(conversions(af, t), (std::vector<int>{-1}));
  t->type = af;
  EXPECT_EQ(conversions(__type__int, t), (std::vector<int>{-1}));
  inferred_type_t_delete(t);
}

// An initializer list is matched against a record the same way, one item per member in order.
TEST_F(TypesTest, InitializerListsMatchRecordsMemberByMember) {
  static_type_t* af = record("AF", {{"a", __type__int}, {"b", __type__float}});
  static_type_t* fa = record("FA", {{"a", __type__float}, {"b", __type__int}});
  static_type_t* nest = record("N", {{"r", af}, {"c", __type__char}});
  inferred_type_t* list = inferred_type_append(simple(__type__int), simple(__type__float));
  EXPECT_EQ(name_of(list), "{int,float}");
  EXPECT_EQ(conversions(af, list), (std::vector<int>{5, 10}));
  // For {int,float} into FA, float gets int (9) and int gets float (6), which gives {9, 6}.
  EXPECT_EQ(conversions(fa, list), (std::vector<int>{9, 6}));
  EXPECT_EQ(conversions(__type__int, list), (std::vector<int>{-1}));

  // {{int,float},char} fits N (nested list into the record member).
  inferred_type_t* wrapped = new inferred_type_t{};
  wrapped->compound = 1;
  wrapped->items = inferred_type_item_t_new(inferred_type_copy(list));
  inferred_type_t* nested = inferred_type_append(wrapped, simple(__type__char));
  EXPECT_EQ(name_of(nested), "{{int,float},char}");
  // A nested list is matched against a nested record member, and the result is one code per leaf
  // in order: int, float, char.
  EXPECT_EQ(conversions(nest, nested), (std::vector<int>{5, 10, 17}));
  // AF is refused because the first item of the nested list is a list, not a scalar for member a.
  EXPECT_EQ(conversions(af, nested), (std::vector<int>{-1}));

  list = inferred_type_append(list, simple(__type__int));
  // A list with more items than the record has members is refused.
  EXPECT_EQ(conversions(af, list), (std::vector<int>{-1}));  // three items, two members
  inferred_type_t_delete(list);
  inferred_type_t_delete(nested);
}

TEST_F(TypesTest, NamesCopiesAppendAndEquality) {
  inferred_type_t* chars = inferred_type_append(simple(__type__char), simple(__type__char));
  inferred_type_t* wrapped = new inferred_type_t{};
  wrapped->compound = 1;
  wrapped->items = inferred_type_item_t_new(chars);
  inferred_type_t* t = inferred_type_append(simple(__type__int), wrapped);
  // A compound b is spliced item by item: its one item is the nested list.
  EXPECT_EQ(name_of(t), "{int,{char,char}}");

  inferred_type_t* fc = inferred_type_append(simple(__type__float), simple(__type__char));
  // Appending a compound splices its items, so {float,char} appended to int gives the flat
  // {int,float,char}, with three leaves and 4 + 4 + 1 = 9 bytes.
  inferred_type_t* three = inferred_type_append(simple(__type__int), fc);
  EXPECT_EQ(name_of(three), "{int,float,char}");
  EXPECT_EQ(inferred_type_layout(three, nullptr), 3);
  EXPECT_EQ(inferred_type_size(three), 9);

  // The copy has its own item chain, yet compares equal because the comparison goes item by item.
  inferred_type_t* copy = inferred_type_copy(t);
  EXPECT_NE(copy->items, t->items);
  EXPECT_TRUE(inferred_type_equal(copy, t));
  EXPECT_FALSE(inferred_type_equal(copy, three));
  // A compound with no items is named {}.
  inferred_type_t empty_list{};
  empty_list.compound = 1;
  empty_list.items = nullptr;
  EXPECT_EQ(name_of(&empty_list), "{}");

  static_type_t* a = record("A", {{"x", __type__int}});
  static_type_t* b = record("B", {{"x", __type__int}});
  inferred_type_t* ta = simple(a);
  inferred_type_t* tb = simple(b);
  // Two records with identical members are still distinct types.
  EXPECT_FALSE(inferred_type_equal(ta, tb));  // identity, not shape
  inferred_type_t_delete(ta);
  inferred_type_t_delete(tb);
  inferred_type_t_delete(t);
  inferred_type_t_delete(three);
  inferred_type_t_delete(copy);
}

TEST_F(TypesTest, ExprIntAcceptsAOneElementIntList) {
  // A fresh initializer expression has a void type, which expr_int rejects.
  expression_t* e = expression_t_new(EXPR_INITIALIZER);
  EXPECT_FALSE(expr_int(e));  // void
  // The old type is deleted before each replacement so that it is not leaked.
  inferred_type_t_delete(e->type);
  // Appending to nullptr creates a one-item list, and a one-item int list counts as int. A
  // one-item compound built by hand counts as int as well, but a second item makes it fail.
  e->type = inferred_type_append(nullptr, simple(__type__int));
  EXPECT_TRUE(expr_int(e));
  inferred_type_t* one = new inferred_type_t{};
  one->compound = 1;
  one->items = inferred_type_item_t_new(simple(__type__int));
  inferred_type_t_delete(e->type);
  e->type = one;
  EXPECT_TRUE(expr_int(e));
  e->type = inferred_type_append(e->type, simple(__type__int));
  EXPECT_FALSE(expr_int(e));
  expression_t_delete(e);
}

// ---------------------------------------------------------------------------
// Name lookup
// ---------------------------------------------------------------------------

class IdentRoleTest : public TypesTest {
 protected:
  // Sets the variable's scope back-link and appends it to that scope's items; the lookup tests
  // need both.
  ast_node_t* add_var(scope_t* s, const char* name) {
    ast_node_t* v = ast_node_t_new(nullptr, AST_NODE_VARIABLE, name);
    node_variable(v)->scope = s;
    ast_node_append(&s->items, v);
    return v;
  }
  // Opens a child scope under the current one, records it as an item of the parent, and makes it
  // current. Lookups then start from the new innermost scope.
  ast_node_t* enter() {
    ast_node_t* n = ast_node_t_new(nullptr, AST_NODE_SCOPE, ast->current_scope);
    ast_node_append(&ast->current_scope->items, n);
    ast->current_scope = node_scope(n);
    return n;
  }
};

TEST_F(IdentRoleTest, RolesFromTopLevelBlocksAndFunctions) {
  // The built-in functions must be registered for sqrt to be found; it is reported with role 1.
  add_builtin_functions(ast);
  ast_node_t* g = add_var(ast->root_scope, "g");
  ast_node_t* out = nullptr;
  EXPECT_EQ(ident_role(ast, "g", &out), 6);
  EXPECT_EQ(out, g);
  EXPECT_STREQ(role_name(6), "global variable");
  EXPECT_EQ(ident_role(ast, "sqrt", &out), 1);
  EXPECT_EQ(ident_role(ast, "nothing", &out), 0);
  EXPECT_EQ(out, nullptr);

  // A function whose parameter is named like the global.
  ast_node_t* fn = ast_node_t_new(nullptr, AST_NODE_FUNCTION, "f");
  function_t* f = node_function(fn);
  ast_node_t* param = ast_node_t_new(nullptr, AST_NODE_VARIABLE, "g");
  f->params = param;
  ast_node_append(&ast->functions, fn);
  f->body = scope_t_new();
  f->body->parent = ast->root_scope;
  f->body->function = f;
  ast->current_scope = f->body;
  // A parameter named like the global is found before the global. Lookup returns the parameter
  // with bits 2 and 4 set.
  EXPECT_EQ(ident_role(ast, "g", &out), 2 | 4);
  EXPECT_EQ(out, param);

  // In a block of the body, the parameter is still "local"; a body variable
  // is "parent's".
  ast_node_t* local = add_var(f->body, "l");
  enter();
  // From a nested block, the parameter still has bit 4. A variable declared in the function body
  // is reported as 8, local variable in parent's scope.
  EXPECT_EQ(ident_role(ast, "g", &out) & 4, 4);
  EXPECT_EQ(ident_role(ast, "l", &out), 8);
  EXPECT_EQ(out, local);
  // Leaves the current scope at the root, where the fixture found it.
  ast->current_scope = ast->root_scope;
}

TEST_F(IdentRoleTest, InnermostEnclosingDeclarationWins) {
  enter();
  add_var(ast->current_scope, "x");
  enter();
  ast_node_t* x_mid = add_var(ast->current_scope, "x");
  enter();
  ast_node_t* out = nullptr;
  // With no x in the innermost scope, the nearest enclosing x wins: it is the middle one, not the
  // outermost one.
  EXPECT_EQ(ident_role(ast, "x", &out), 8);
  EXPECT_EQ(out, x_mid);
  ast_node_t* x_inner = add_var(ast->current_scope, "x");
  // Once the innermost scope declares x, that x is returned, and bit 4 is added to 8.
  EXPECT_EQ(ident_role(ast, "x", &out), 8 | 4);
  EXPECT_EQ(out, x_inner);
  ast->current_scope = ast->root_scope;
}

TEST_F(IdentRoleTest, FindSkipsUnnamedNodesAndLengthCountsChains) {
  scope_t* s = ast->root_scope;
  // The statement and scope items have no names, so find passes over them. length counts every
  // node in the chain, named or not, which gives 3.
  ast_node_append(&s->items, ast_node_t_new(nullptr, AST_NODE_STATEMENT, STMT_RETURN));
  ast_node_append(&s->items, ast_node_t_new(nullptr, AST_NODE_SCOPE, s));
  ast_node_t* v = add_var(s, "late");
  EXPECT_EQ(ast_node_find(s->items, "late"), v);
  EXPECT_EQ(ast_node_find(s->items, "Late"), nullptr);
  EXPECT_EQ(length(s->items), 3);
  EXPECT_EQ(length(nullptr), 0);
  EXPECT_STREQ(role_name(0), "??? (this should not happen)");
  EXPECT_STREQ(role_name(9), "function");
  EXPECT_STREQ(role_name(4), "local variable");
  EXPECT_STREQ(role_name(8), "local variable in parent's scope");
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

std::string normalised(const char* base, const char* text) {
  // The base is optional; when it is given, the text is resolved against it, and both paths are
  // deleted after rendering.
  path_t* b = base ? path_t_new(nullptr, base) : nullptr;
  path_t* p = path_t_new(b, text);
  char* s = path_string(p);
  std::string r = s;
  free(s);
  path_t_delete(p);
  path_t_delete(b);
  return r;
}

TEST(PathTest, Normalisation) {
  struct Case {
    const char* base;
    const char* text;
    const char* expected;
  };
  // A ".." removes the name before it only within the text itself: "a/../../x" loses a and keeps
  // one "..". A leading ".." of the text stays after the base, as "lib/../c" shows, while "."
  // parts are dropped.
  const Case cases[] = {
      {nullptr, "./x/../prog", "prog"},
      {nullptr, "/home/u/p", "/home/u/p"},
      {nullptr, "a//b/", "a//b/"},
      {nullptr, "../../x", "../../x"},  // a ".." after a remaining ".." remains
      {nullptr, "a/../../x", "../x"},
      {nullptr, "", ""},
      {nullptr, "lib/a", "lib/a"},
      {"lib", "b", "lib/b"},
      {"lib", "../c", "lib/../c"},
      {"x/y", "./z/./w", "x/y/z/w"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalised(c.base, c.text), c.expected) << c.text;
}

TEST(PathTest, ItemsUnlinkAndClone) {
  path_t* p = path_t_new(nullptr, "a/b/c");
  // b is the middle item of the three.
  path_item_t* b = p->first->next;
  // The clone is unlinked: it keeps the name but has no neighbours.
  path_item_t* copy = path_item_t_clone(b);
  EXPECT_STREQ(copy->name, "b");
  EXPECT_EQ(copy->prev, nullptr);
  // Deleting an item unlinks it, so a and c become neighbours.
  path_item_t_delete(b);
  EXPECT_EQ(p->first->next, p->last);
  EXPECT_EQ(p->last->prev, p->first);
  path_item_t_delete(copy);
  path_t_delete(p);
}

}  // namespace
}  // namespace kx
