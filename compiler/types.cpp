// Declared types, inferred types of expressions, layouts and the
// compatibility test with its conversion lists.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/ast.h"

namespace kx {

// Non-compound inferred types compare equal only when they point at the same static_type_t. These
// start null, and inferred_type_t_new stores __type__void as it stands at that moment.
static_type_t* __type__int = nullptr;
static_type_t* __type__float = nullptr;
static_type_t* __type__void = nullptr;
static_type_t* __type__char = nullptr;

// The name is copied, with an empty name for null; size and members start zeroed.
static_type_t* static_type_t_new(const char* name) {
  static_type_t* t = new static_type_t{};
  t->name = strdup(name ? name : "");
  return t;
}

// Frees the member entries and their names, but not the member types, which the entries only point
// at.
void static_type_t_delete(static_type_t* t) {
  if (!t) return;
  static_type_member_t_delete(t->members);
  free(t->name);
  delete t;
}

static_type_member_t* static_type_member_t_new(const char* name, static_type_t* type) {
  static_type_member_t* m = new static_type_member_t{};
  m->name = strdup(name ? name : "");
  m->type = type;
  return m;
}

void static_type_member_t_delete(static_type_member_t* m) {
  while (m) {
    static_type_member_t* next = m->next;
    free(m->name);
    delete m;
    m = next;
  }
}

// Linear search by exact name. A null name matches nothing, and with duplicate names the first one
// wins.
static_type_member_t* static_type_member_find(static_type_member_t* first, const char* name) {
  for (static_type_member_t* m = first; m; m = m->next)
    if (name && strcmp(m->name, name) == 0) return m;
  return nullptr;
}

inferred_type_t* inferred_type_t_new() {
  inferred_type_t* t = new inferred_type_t{};
  t->compound = 0;
  t->type = __type__void;
  return t;
}

// Items are freed only for a compound type; a non-compound one only points at its static type,
// which is not freed.
void inferred_type_t_delete(inferred_type_t* t) {
  if (!t) return;
  if (t->compound) inferred_type_item_t_delete(t->items);
  delete t;
}

inferred_type_item_t* inferred_type_item_t_new(inferred_type_t* type) {
  inferred_type_item_t* i = new inferred_type_item_t{};
  i->type = type;
  return i;
}

void inferred_type_item_t_delete(inferred_type_item_t* i) {
  while (i) {
    inferred_type_item_t* next = i->next;
    inferred_type_t_delete(i->type);
    delete i;
    i = next;
  }
}

// Prints a non-compound type as its static name and a compound one as braces holding its items,
// comma-separated and nested, e.g. {int,{float,char}}.
static void append_type_name(std::string& out, const inferred_type_t* t) {
  if (!t) return;
  if (!t->compound) {
    out += (t->type && t->type->name) ? t->type->name : "";
    return;
  }
  out += '{';
  for (inferred_type_item_t* i = t->items; i; i = i->next) {
    append_type_name(out, i->type);
    if (i->next) out += ',';
  }
  out += '}';
}

char* inferred_type_name(const inferred_type_t* t) {
  std::string s;
  append_type_name(s, t);
  return strdup(s.c_str());
}

// Deep copy: items and nested inferred types are new, while static types are shared.
inferred_type_t* inferred_type_copy(const inferred_type_t* t) {
  if (!t) return nullptr;
  inferred_type_t* c = new inferred_type_t{};
  c->compound = t->compound;
  if (!t->compound) {
    c->type = t->type;
    return c;
  }
  c->items = nullptr;
  inferred_type_item_t** tail = &c->items;
  for (inferred_type_item_t* i = t->items; i; i = i->next) {
    *tail = inferred_type_item_t_new(inferred_type_copy(i->type));
    tail = &(*tail)->next;
  }
  return c;
}

// Turns a non-compound type into a compound one holding its former type.
static void make_compound(inferred_type_t* t) {
  if (t->compound) return;
  inferred_type_t* inner = new inferred_type_t{};
  inner->compound = 0;
  inner->type = t->type;
  t->compound = 1;
  t->items = inferred_type_item_t_new(inner);
}

// Takes ownership of both arguments and returns a, made compound, with b's items moved to its end;
// b itself is freed. int then float gives {int,float}, and {int} then {char,float} gives
// {int,char,float}: a compound b is flattened one level, not nested. With a null argument the
// other is returned unchanged.
inferred_type_t* inferred_type_append(inferred_type_t* a, inferred_type_t* b) {
  if (!a) return b;
  if (!b) return a;
  make_compound(a);
  make_compound(b);
  inferred_type_item_t** tail = &a->items;
  while (*tail) tail = &(*tail)->next;
  *tail = b->items;
  b->items = nullptr;
  delete b;
  return a;
}

// Two nulls are equal. A compound type holding one item never equals the bare type, and compound
// types must have the same number of items.
int inferred_type_equal(const inferred_type_t* a, const inferred_type_t* b) {
  if (!a || !b) return a == b;
  if (!a->compound && !b->compound) return a->type == b->type;
  if (!a->compound || !b->compound) return 0;
  const inferred_type_item_t* i = a->items;
  const inferred_type_item_t* j = b->items;
  for (; i && j; i = i->next, j = j->next)
    if (!inferred_type_equal(i->type, j->type)) return 0;
  return !i && !j;
}

// Compares by name, so any type named "int" counts as BASIC_INT whichever instance it is.
int static_type_basic(const static_type_t* t) {
  if (!t || !t->name) return -1;
  if (strcmp(t->name, "int") == 0) return BASIC_INT;
  if (strcmp(t->name, "float") == 0) return BASIC_FLOAT;
  if (strcmp(t->name, "char") == 0) return BASIC_CHAR;
  return -1;  // void (and anything unknown) has no basic code
}

// Flattens a type into basic codes in member order, recursing into members; a memberless type of
// size 0 adds nothing. A type with members int and {float, char} gives INT, FLOAT, CHAR.
static void static_layout_into(const static_type_t* t, std::vector<int>& out) {
  if (!t) return;
  if (!t->members) {
    if (t->size == 0) return;  // void
    out.push_back(static_type_basic(t));
    return;
  }
  for (static_type_member_t* m = t->members; m; m = m->next) static_layout_into(m->type, out);
}

static void inferred_layout_into(const inferred_type_t* t, std::vector<int>& out) {
  if (!t) return;
  if (!t->compound) {
    static_layout_into(t->type, out);
    return;
  }
  for (inferred_type_item_t* i = t->items; i; i = i->next) inferred_layout_into(i->type, out);
}

// When out is given, it receives a malloc'ed copy that the caller frees, or null when empty. The
// count is returned either way, so passing null only counts.
static int export_list(const std::vector<int>& v, int** out) {
  if (out) {
    if (v.empty()) {
      *out = nullptr;
    } else {
      *out = static_cast<int*>(malloc(v.size() * sizeof(int)));
      memcpy(*out, v.data(), v.size() * sizeof(int));
    }
  }
  return static_cast<int>(v.size());
}

int static_type_layout(const static_type_t* t, int** out) {
  std::vector<int> v;
  static_layout_into(t, v);
  return export_list(v, out);
}

int inferred_type_layout(const inferred_type_t* t, int** out) {
  std::vector<int> v;
  inferred_layout_into(t, v);
  return export_list(v, out);
}

// The sum of the static sizes of the leaves, with nothing added between them.
int inferred_type_size(const inferred_type_t* t) {
  if (!t) return 0;
  if (!t->compound) return t->type ? t->type->size : 0;
  int size = 0;
  for (inferred_type_item_t* i = t->items; i; i = i->next) size += inferred_type_size(i->type);
  return size;
}

// Any source that is not float, char included, converts as int.
static int source_bits(int basic) { return basic == BASIC_FLOAT ? CONV_SRC_FLOAT : CONV_SRC_INT; }

static int target_bits(int basic) {
  if (basic == BASIC_FLOAT) return CONV_DST_FLOAT;
  if (basic == BASIC_CHAR) return CONV_DST_CHAR;
  return CONV_DST_INT;
}

// A structured target needs a source with exactly as many members, matched pairwise in order;
// names are not compared. Each basic leaf appends one conversion code, so the list follows the
// layout order. Float to char is refused.
static bool static_compatible_into(const static_type_t* target, const static_type_t* source,
                                   std::vector<int>& out) {
  if (!target || !source) return false;
  if (target->members) {
    const static_type_member_t* tm = target->members;
    const static_type_member_t* sm = source->members;
    if (!sm) return false;
    for (; tm && sm; tm = tm->next, sm = sm->next)
      if (!static_compatible_into(tm->type, sm->type, out)) return false;
    return !tm && !sm;
  }
  if (source->members) return false;
  // Both basic. void has no basic code and is compatible with nothing.
  int t = static_type_basic(target);
  int s = static_type_basic(source);
  if (t < 0 || s < 0) return false;
  if (s == BASIC_FLOAT && t == BASIC_CHAR) return false;
  out.push_back(source_bits(s) | target_bits(t));
  return true;
}

// A compound source matches a structured target item by item: {int,float} against a target whose
// members are float and float gives the codes int-to-float and float-to-float. A non-compound
// source falls back to the static test.
static bool inferred_compatible_into(const static_type_t* target, const inferred_type_t* source,
                                     std::vector<int>& out) {
  if (!target || !source) return false;
  if (!source->compound) return static_compatible_into(target, source->type, out);
  if (!target->members) return false;
  const static_type_member_t* m = target->members;
  const inferred_type_item_t* i = source->items;
  for (; m && i; m = m->next, i = i->next)
    if (!inferred_compatible_into(m->type, i->type, out)) return false;
  return !m && !i;
}

// Returns 1 and writes list and count only on success; on failure neither is written.
int static_type_compatible(const static_type_t* target, const static_type_t* source, int** list,
                           int* count) {
  std::vector<int> v;
  if (!static_compatible_into(target, source, v)) return 0;
  int n = export_list(v, list);
  if (count) *count = n;
  return 1;
}

int inferred_type_compatible(const static_type_t* target, const inferred_type_t* source, int** list,
                             int* count) {
  std::vector<int> v;
  if (!inferred_compatible_into(target, source, v)) return 0;
  int n = export_list(v, list);
  if (count) *count = n;
  return 1;
}

}  // namespace kx
