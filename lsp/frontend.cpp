// The adapter between the language server and the compiler's front end.
#include "lsp/frontend.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_generation.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "compiler/path.h"
#include "lsp/text.h"

namespace kx::lsp {

namespace {

// The compilation under way: where the driver's hook reads files, and what it read.
const file_reader_t* g_reader = nullptr;
// Points at the analysis's file map while a compilation runs, so every file the driver reads is
// stored by the name it asked for.
std::map<std::string, std::string>* g_files = nullptr;
// Raw error texts are buffered here and parsed only after the compilation ends, when every file
// read is known.
std::vector<std::string>* g_raw_messages = nullptr;

// Included files are read at most this large.
constexpr size_t MAX_FILE_BYTES = size_t(64) << 20;

// A reader that is unset, empty, failing, or returning more than 64 MiB makes the driver's read
// fail, and such a text is never recorded in g_files.
bool read_through_reader(const char* name, std::string* text) {
  if (!g_reader || !*g_reader || !(*g_reader)(name, text) || text->size() > MAX_FILE_BYTES) return false;
  // A second read of the same name overwrites the first text.
  if (g_files) (*g_files)[name] = *text;
  return true;
}

void collect_message(error_t* e) {
  // Errors with no writer or no buffer are dropped.
  if (g_raw_messages && e && e->writer && e->writer->buffer) g_raw_messages->emplace_back(e->writer->buffer);
}

bool all_digits(const std::string& s, size_t from, size_t to) {
  // An empty range is rejected, so "f::3: x" has no place.
  if (from >= to) return false;
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "file:line:column: [warning: |note: ]text" with a file the compilation read; other
// messages (the driver's own, "too many errors") have no place.
message_t parse_message(const std::string& raw, const std::map<std::string, std::string>& files) {
  message_t m;
  // An unplaced message keeps its whole raw text and an empty file.
  m.text = raw;
  auto try_file = [&](const std::string& file) {
    // The file name must be followed directly by ':', so "a.kx" does not match a message about
    // "a.kx.inc".
    if (raw.compare(0, file.size(), file) != 0 || raw.size() <= file.size() || raw[file.size()] != ':') return false;
    size_t a = file.size() + 1, b = raw.find(':', a);
    if (b == std::string::npos || !all_digits(raw, a, b)) return false;
    size_t c = raw.find(':', b + 1);
    if (c == std::string::npos || !all_digits(raw, b + 1, c)) return false;
    m.file = file;
    // atoi stops at the next ':', since the digits between were verified.
    m.line = std::atoi(raw.c_str() + a);
    m.column = std::atoi(raw.c_str() + b + 1);
    size_t rest = c + 1;
    if (rest < raw.size() && raw[rest] == ' ') rest++;
    m.text = raw.substr(rest);
    return true;
  };
  bool placed = false;
  // Names are tried in reverse order until one matches.
  for (auto it = files.rbegin(); it != files.rend() && !placed; ++it) placed = try_file(it->first);
  if (!placed) try_file("<built-in>");
  if (m.file == "<built-in>") m.file.clear();
  // Only these two prefixes change the severity; any other text leaves it at message_t's default.
  if (m.text.rfind("warning: ", 0) == 0) {
    m.severity = SEVERITY_WARNING;
    m.text = m.text.substr(9);
  } else if (m.text.rfind("note: ", 0) == 0) {
    m.severity = SEVERITY_INFORMATION;
    m.text = m.text.substr(6);
  }
  return m;
}

std::string type_text(const inferred_type_t* t) {
  if (!t) return "";
  // Simple types use their name directly; compound types get a malloc'd name from
  // inferred_type_name, freed below.
  if (!t->compound) return t->type && t->type->name ? t->type->name : "";
  char* s = inferred_type_name(t);
  std::string r = s ? s : "";
  std::free(s);
  return r;
}

// Walks the tree of one compilation and fills the analysis.
class collector_t {
 public:
  collector_t(ast_t* ast, analysis_t* out) : ast_(ast), out_(out) {
    // Texts are taken from out->files when the collector is built, so it must be built after
    // parsing has read every file, as analyze does.
    for (auto& [name, text] : out->files) texts_.emplace(name, text_t(text));
  }

  void run() {
    // Types come first so members_ is filled before specifier expressions look members up, and
    // functions get their symbols from their declaring nodes before any call reaches them with no
    // node.
    for (ast_node_t* n = ast_->types; n; n = n->next) add_type(n);
    for (ast_node_t* n = ast_->functions; n; n = n->next) function_symbol(node_function(n), n);
    if (ast_->root_scope)
      for (ast_node_t* n = ast_->root_scope->items; n; n = n->next) visit(n, CHILD_ITEM, nullptr);
    for (ast_node_t* n = ast_->functions; n; n = n->next) visit(n, CHILD_ITEM, nullptr);
    type_references();
    // By file (their names compared once), line and column.
    std::map<std::string, int> rank;
    // A std::map is ordered by name, so files are ranked alphabetically: "a.kx" is 0 and "b.kx" is
    // 1.
    for (const occurrence_t& o : out_->occurrences) rank.emplace(o.file, 0);
    int r = 0;
    for (auto& [name, n] : rank) n = r++;
    // One number per place: 12 bits of file, 31 of line, 21 of column (larger ones clamped).
    std::vector<std::pair<uint64_t, size_t>> order;
    order.reserve(out_->occurrences.size());
    std::map<std::string, int>::iterator last = rank.end();
    for (size_t i = 0; i < out_->occurrences.size(); i++) {
      const occurrence_t& o = out_->occurrences[i];
      // The iterator is reused while consecutive occurrences share a file, saving a map lookup
      // each.
      if (last == rank.end() || last->first != o.file) last = rank.find(o.file);
      uint64_t f = uint64_t(std::min(last->second, 4095)), l = uint64_t(std::clamp(o.line, 0, 0x7fffffff)),
               c = uint64_t(std::clamp(o.column, 0, 0x1fffff));
      // Pairing with the index breaks ties by the order occurrences were added, so equal places
      // keep their original order.
      order.push_back({f << 52 | l << 21 | c, i});
    }
    std::sort(order.begin(), order.end());
    std::vector<occurrence_t> sorted;
    sorted.reserve(order.size());
    for (auto& [key, i] : order) sorted.push_back(std::move(out_->occurrences[i]));
    out_->occurrences = std::move(sorted);
    // One occurrence per place (a name seen twice in the tree, as a prototype's).
    auto same = [](const occurrence_t& a, const occurrence_t& b) {
      return a.file == b.file && a.line == b.line && a.column == b.column;
    };
    // std::unique keeps the first of each run of equal places, which the index tie-break makes the
    // earliest added.
    out_->occurrences.erase(std::unique(out_->occurrences.begin(), out_->occurrences.end(), same),
                            out_->occurrences.end());
  }

 private:
  // Only files this compilation read have texts; any other name gives nullptr.
  const text_t* text_of(const char* file) const {
    if (!file) return nullptr;
    auto it = texts_.find(file);
    return it == texts_.end() ? nullptr : &it->second;
  }

  // The word at (line, column) of file when it is name.
  bool word_at(const char* file, int line, int column, const char* name) const {
    const text_t* t = text_of(file);
    if (!t || !name || line < 1 || column < 1 || line > t->line_count()) return false;
    std::string s = t->line(line);
    size_t n = std::strlen(name), at = size_t(column - 1);
    if (at + n > s.size() || s.compare(at, n, name) != 0) return false;
    // The character after the name must not be a word character, so "ab" does not match at the
    // start of "abc".
    return at + n == s.size() || !is_word_char(s[at + n]);
  }

  // The first place the word name stands from loc's start up to its end (or a few lines on).
  bool find_word(const location_t& loc, const char* name, int* line, int* column) const {
    const text_t* t = text_of(loc.first_file);
    if (!t || !name) return false;
    // A location whose last line is before its first is searched on its first line only.
    int last = loc.last_line >= loc.first_line ? loc.last_line : loc.first_line;
    const std::vector<lex_token_t>& tokens = t->tokens();
    // Tokens are taken as sorted by line and column; the search starts at the first token at or
    // after the location's start.
    auto from = std::lower_bound(tokens.begin(), tokens.end(), loc, [](const lex_token_t& k, const location_t& l) {
      return k.line < l.first_line || (k.line == l.first_line && k.column < l.first_column);
    });
    for (auto it = from; it != tokens.end(); ++it) {
      const lex_token_t& k = *it;
      if (k.line > last) break;
      // Lengths are compared first, so most tokens are passed over without building their text.
      if (k.kind == LEX_WORD && size_t(k.length) == std::strlen(name) && t->token_text(k) == name) {
        *line = k.line;
        *column = k.column;
        return true;
      }
    }
    return false;
  }

  void occurrence(const char* file, int line, int column, int symbol, bool definition) {
    // A negative symbol, such as function_symbol's -1 for a null function, is dropped; the
    // occurrence's length is the symbol's name length.
    if (!file || symbol < 0) return;
    out_->occurrences.push_back(
        {file, line, column, int(out_->symbols[size_t(symbol)].name.size()), symbol, definition});
  }

  std::string source_text(const location_t& loc) const {
    const text_t* t = text_of(loc.first_file);
    // Only single-line locations give text, and the last column is inclusive: columns 3..4 of
    // "x[10]" give "10". Anything else gives "?".
    if (!t || loc.first_line != loc.last_line || loc.first_line < 1) return "?";
    std::string s = t->line(loc.first_line);
    size_t from = size_t(loc.first_column < 1 ? 0 : loc.first_column - 1), to = size_t(loc.last_column);
    if (from >= s.size() || to <= from) return "?";
    return s.substr(from, std::min(to, s.size()) - from);
  }

  void add_type(ast_node_t* n) {
    static_type_t* t = node_static_type(n);
    // Types with no name or no members get no symbol.
    if (!t || !t->members || !t->name) return;
    int index = int(out_->symbols.size());
    symbol_t s;
    s.kind = SYM_TYPE;
    s.name = t->name;
    s.global = true;
    for (static_type_member_t* m = t->members; m; m = m->next)
      s.members.push_back(std::string(m->type && m->type->name ? m->type->name : "?") + " " + (m->name ? m->name : "?"));
    int line = 0, column = 0;
    // The type's place is where its name first appears as a word inside its node's location; if it
    // is not found, the symbol has no place and no defining occurrence.
    if (n->loc.first_file && find_word(n->loc, t->name, &line, &column)) {
      s.file = n->loc.first_file;
      s.line = line;
      s.column = column;
    }
    out_->symbols.push_back(s);
    // A later type of the same name replaces the earlier one in types_.
    types_[t->name] = index;
    if (!s.file.empty()) occurrence(s.file.c_str(), line, column, index, true);
    for (static_type_member_t* m = t->members; m; m = m->next) {
      int mi = int(out_->symbols.size());
      symbol_t ms;
      ms.kind = SYM_MEMBER;
      ms.name = m->name ? m->name : "";
      ms.type = m->type && m->type->name ? m->type->name : "";
      ms.container = t->name;
      if (m->loc.first_file) {
        ms.file = m->loc.first_file;
        ms.line = m->loc.first_line;
        ms.column = m->loc.first_column;
      }
      out_->symbols.push_back(ms);
      members_[m] = mi;
      // A member's defining occurrence is recorded only if its name actually stands at the
      // member's location.
      if (m->loc.first_file && word_at(m->loc.first_file, m->loc.first_line, m->loc.first_column, m->name))
        occurrence(m->loc.first_file, m->loc.first_line, m->loc.first_column, mi, true);
    }
  }

  int function_symbol(function_t* f, ast_node_t* n) {
    if (!f) return -1;
    // Memoised per function, so the first call decides the place; a function first reached from a
    // call (n is nullptr) gets none.
    auto found = functions_.find(f);
    if (found != functions_.end()) return found->second;
    int index = int(out_->symbols.size());
    symbol_t s;
    s.kind = SYM_FUNCTION;
    s.name = f->name ? f->name : "";
    s.type = f->return_type && f->return_type->name ? f->return_type->name : "";
    s.global = true;
    s.has_body = f->body != nullptr;
    for (ast_node_t* p = f->params; p; p = p->next) {
      variable_t* v = node_variable(p);
      if (!v) continue;
      std::string text = std::string(v->type && v->type->name ? v->type->name : "?") + " " + (v->name ? v->name : "");
      // Array parameters show one "_" per dimension: an int a of two dimensions reads "int a[_,
      // _]".
      if (v->num_dim > 0) {
        text += "[_";
        for (int d = 1; d < v->num_dim; d++) text += ", _";
        text += "]";
      }
      s.params.push_back(text);
    }
    int line = 0, column = 0;
    if (n && n->loc.first_file && f->name && find_word(n->loc, f->name, &line, &column)) {
      s.file = n->loc.first_file;
      s.line = line;
      s.column = column;
    }
    out_->symbols.push_back(s);
    functions_[f] = index;
    if (!s.file.empty()) occurrence(s.file.c_str(), line, column, index, true);
    return index;
  }

  int variable_symbol(variable_t* v, ast_node_t* n, bool parameter, function_t* in) {
    // Memoised per variable, so the first call fixes kind, place and container; expressions pass
    // no node, no parameter flag and no function, so a variable first reached through a use is a
    // plain variable with no place.
    auto found = variables_.find(v);
    if (found != variables_.end()) return found->second;
    int index = int(out_->symbols.size());
    symbol_t s;
    s.kind = parameter ? SYM_PARAMETER : SYM_VARIABLE;
    s.name = v->name ? v->name : "";
    s.type = v->type && v->type->name ? v->type->name : "";
    s.dims = v->num_dim;
    s.io = v->io_flag;
    // A non-parameter declared outside any function counts as global when its scope is absent or
    // is the root scope.
    s.global = !parameter && !in && (!v->scope || v->scope == ast_->root_scope);
    if (in && in->name) s.container = in->name;
    for (ast_node_t* d = v->dims; d; d = d->next) s.dim_texts.push_back(source_text(d->loc));
    if (s.dim_texts.empty())
      for (int d = 0; d < v->num_dim; d++) s.dim_texts.push_back("_");
    if (n && n->loc.first_file) {
      s.file = n->loc.first_file;
      s.line = n->loc.first_line;
      s.column = n->loc.first_column;
    }
    out_->symbols.push_back(s);
    variables_[v] = index;
    // A node with no file makes word_at fail, since text_of gives nullptr.
    if (n && word_at(n->loc.first_file, n->loc.first_line, n->loc.first_column, v->name))
      occurrence(n->loc.first_file, n->loc.first_line, n->loc.first_column, index, true);
    return index;
  }

  void expression(ast_node_t* n, expression_t* e) {
    const location_t& loc = n->loc;
    // Every non-empty expression with a source place records its span and type text, whether or
    // not it names a symbol.
    if (loc.first_file && loc.first_line > 0 && e->expr_type != EXPR_EMPTY)
      out_->expressions.push_back(
          {loc.first_file, loc.first_line, loc.first_column, loc.last_line, loc.last_column, type_text(e->type)});
    switch (e->expr_type) {
      case EXPR_VAR_NAME:
      case EXPR_ARRAY_ELEMENT:
      case EXPR_SIZEOF:
        // Recorded only if the variable's name stands exactly where the expression starts.
        if (e->variable && word_at(loc.first_file, loc.first_line, loc.first_column, e->variable->name))
          occurrence(loc.first_file, loc.first_line, loc.first_column, variable_symbol(e->variable, nullptr, false, nullptr),
                     false);
        break;
      case EXPR_SORT: {
        int line, column;
        // A sort expression does not start with its array's name, so the name is searched for
        // within the span.
        if (e->variable && find_word(loc, e->variable->name, &line, &column))
          occurrence(loc.first_file, line, column, variable_symbol(e->variable, nullptr, false, nullptr), false);
        break;
      }
      case EXPR_CALL:
        if (e->function && word_at(loc.first_file, loc.first_line, loc.first_column, e->function->name))
          occurrence(loc.first_file, loc.first_line, loc.first_column, function_symbol(e->function, nullptr), false);
        break;
      case EXPR_SPECIFIER: {
        if (!e->member || !e->member->name) break;
        auto m = members_.find(e->member);
        // The member's name is taken to end the expression: "p.next" at columns 1..6 gives column
        // 6 - 4 + 1 = 3.
        int column = loc.last_column - int(std::strlen(e->member->name)) + 1;
        if (m != members_.end() && word_at(loc.last_file, loc.last_line, column, e->member->name))
          occurrence(loc.last_file, loc.last_line, column, m->second, false);
        break;
      }
      default: break;
    }
  }

  void visit(ast_node_t* n, int role, function_t* in) {
    // Functions are reached both from the root scope and from the function list; seen_ keeps each
    // node from being visited twice.
    if (!n || !seen_.insert(n).second) return;
    switch (n->node_type) {
      case AST_NODE_VARIABLE:
        if (variable_t* v = node_variable(n)) variable_symbol(v, n, role == CHILD_PARAM, in);
        break;
      case AST_NODE_FUNCTION:
        in = node_function(n);
        function_symbol(in, n);
        // Returning here skips the children of a function with no source file.
        if (!n->loc.first_file) return;  // a built-in: nothing of it is in the source
        break;
      case AST_NODE_EXPRESSION:
        if (expression_t* e = node_expression(n)) expression(n, e);
        break;
      default: break;
    }
    ast_for_each_child(n, [&](ast_node_t* child, int child_role, int) { visit(child, child_role, in); });
  }

  // Record types are global names: every word naming one refers to it.
  void type_references() {
    // Words are matched by name alone, ignoring scope, so any word naming a record type in any
    // file read is recorded as a use of it, except the word at its definition.
    if (types_.empty()) return;
    for (auto& [file, t] : texts_) {
      for (const lex_token_t& k : t.tokens()) {
        if (k.kind != LEX_WORD) continue;
        auto it = types_.find(t.token_text(k));
        if (it == types_.end()) continue;
        const symbol_t& s = out_->symbols[size_t(it->second)];
        bool definition = s.file == file && s.line == k.line && s.column == k.column;
        if (!definition) occurrence(file.c_str(), k.line, k.column, it->second, false);
      }
    }
  }

  ast_t* ast_;
  analysis_t* out_;
  std::map<std::string, text_t> texts_;
  std::unordered_set<ast_node_t*> seen_;
  std::map<std::string, int> types_;
  // Keyed by the member's address, which specifier expressions hand over as e->member.
  std::unordered_map<const void*, int> members_;
  std::unordered_map<const function_t*, int> functions_;
  std::unordered_map<const variable_t*, int> variables_;
};

}  // namespace

std::string normalise_path(const std::string& name) {
  // The compiler's own path type is used so names match the ones the driver passes to the file
  // hook; if path_string gives null, the name is returned as given.
  path_t* p = path_t_new(nullptr, name.c_str());
  char* s = path_string(p);
  path_t_delete(p);
  std::string r = s ? s : name;
  std::free(s);
  return r;
}

analysis_t analyze(const std::string& name, const std::string& text, const file_reader_t& read, bool binary) {
  analysis_t out;
  out.main_file = normalise_path(name);
  // The main text is stored under its normalised name, so the message parser can place messages
  // about it.
  out.files[out.main_file] = text;
  std::vector<std::string> raw;
  // These globals are shared by every analysis, so only one can run at a time; all of them are
  // cleared before returning.
  g_reader = &read;
  g_files = &out.files;
  g_raw_messages = &raw;
  // The handler is installed before the driver starts, so messages from parsing are collected too.
  register_error_handler(collect_message);
  diagnostics_configure(diagnostic_options_t{});
  driver_init();
  driver_set_file_hook(read_through_reader);
  ast_t* ast = driver_parse_text(name.c_str(), text.data(), text.size());
  if (ast) {
    collector_t(ast, &out).run();
    // Code is emitted only for a tree without errors, and ok is set only when emission succeeds;
    // the last argument is 0 for binary output and 1 otherwise.
    if (!ast->error) {
      writer_t* w = writer_t_new(WRITER_BUFFER);
      if (emit_code(ast, w, binary ? 0 : 1) == 0) {
        out.ok = true;
        if (binary)
          out.binary.assign(reinterpret_cast<unsigned char*>(w->buffer),
                          reinterpret_cast<unsigned char*>(w->buffer) + w->length);
      }
      writer_t_delete(w);
    }
  }
  // Teardown undoes setup: the driver and tree are freed, the hook and handler removed, the stored
  // errors deleted, and the globals cleared.
  driver_destroy();
  ast_t_delete(ast);
  driver_set_file_hook(nullptr);
  register_error_handler(nullptr);
  delete_errors();
  g_reader = nullptr;
  g_files = nullptr;
  g_raw_messages = nullptr;
  // Parsed only now, when out.files holds every file read, so any of them can be a message's
  // place.
  for (const std::string& r : raw) out.messages.push_back(parse_message(r, out.files));
  return out;
}

}  // namespace kx::lsp
