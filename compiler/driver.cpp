// The source-file driver and the front end's error reporters.
#include "compiler/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "compiler/path.h"
#include "compiler/warnings.h"

// Generated parser entry point.
int kx_yyparse(kx::ast_t* ast);

namespace kx {

namespace {

include_file_t* files = nullptr;    // every file seen, newest first
include_file_t* current = nullptr;  // top of the include stack
ast_t* unit = nullptr;              // the unit of the running compilation
int entries = 0;                    // files entered in the running compilation
driver_file_hook_t file_hook = nullptr;  // source of files not preloaded; none: the file system

// Files that include each other several times can multiply the input without
// end (each level doubling it); a compilation enters at most this many files.
constexpr int MAX_FILE_ENTRIES = 100000;

include_file_t* find_file(const char* name) {
  for (include_file_t* f = files; f; f = f->next)
    if (strcmp(f->name, name) == 0) return f;
  return nullptr;
}

// Replaces f's preloaded text by a copy of the length bytes (none: no preloaded text).
void set_file_text(include_file_t* f, const char* bytes, size_t length) {
  free(f->text);
  f->text = nullptr;
  f->text_length = 0;
  if (!bytes) return;
  f->text = static_cast<char*>(malloc(length + 1));
  if (length) memcpy(f->text, bytes, length);
  f->text[length] = '\0';
  f->text_length = length;
}

include_file_t* new_file_record(const char* name, const char* text, size_t length) {
  include_file_t* f = new include_file_t{};
  f->name = strdup(name);
  set_file_text(f, text, length);
  f->line = 1;
  f->column = 1;
  f->next = files;
  files = f;
  return f;
}

// Marks the running compilation as failed: a lost file means no program.
void mark_unit_failed() {
  if (unit) unit->error = 1;
}

// Closes every file still open from an earlier compilation that was cut short.
void unwind_include_stack() {
  for (include_file_t* f = files; f; f = f->next) {
    if (f->buffer) scanner_delete_buffer(f->buffer);
    f->buffer = nullptr;
    if (f->file) fclose(f->file);
    f->file = nullptr;
    f->parent = nullptr;
  }
  current = nullptr;
}

}  // namespace

void driver_error(const char* format, ...) {
  error_t* e = error_t_new();
  append_error_msg(e, "driver error: ");
  va_list ap;
  va_start(ap, format);
  append_error_va(e, format, ap);
  va_end(ap);
  emit_error(e);
}

void yyerror(const location_t* loc, ast_t* ast, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  report_located_va(loc, format, ap);
  va_end(ap);
  if (ast) ast->error = 1;
}

// A problem with a file: located at the #include that asked for it, else the driver's own.
void file_error(const location_t* from, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (from) {
    report_located_va(from, format, ap);
  } else {
    error_t* e = error_t_new();
    append_error_msg(e, "driver error: ");
    append_error_va(e, format, ap);
    emit_error(e);
  }
  va_end(ap);
}

void report_syntax_error(const location_t* loc, ast_t* ast, const char* msg) { yyerror(loc, ast, "%s", msg); }

int yyparse(ast_t* ast) { return kx_yyparse(ast); }

void driver_init() {
  files = nullptr;
  current = nullptr;
  unit = nullptr;
}

ast_t* driver_parse(const char* main_name) {
  ast_t* ast = ast_t_new();
  ast->mode = TOK_MODE_CREW;
  unit = ast;
  // Nothing of an earlier compilation carries over.
  unwind_include_stack();
  scanner_reset();
  __type__int = __type__float = __type__void = __type__char = nullptr;
  for (include_file_t* f = files; f; f = f->next) f->included = 0;
  entries = 0;
  diagnostics_reset();
  checks_reset();
  warnings_reset();

  path_t* p = path_t_new(nullptr, main_name);
  char* name = path_string(p);
  path_t_delete(p);
  diagnostics_hold();
  driver_push_file(name, true);
  free(name);
  scanner_set_position(1, 1);
  if (current) yyparse(ast);
  if (warn_about_literals() > 0) ast->error = 1;
  if (!ast->error && warn_about_traps(ast) > 0) ast->error = 1;
  diagnostics_release();
  // A parse abandoned in an included file leaves files open.
  unwind_include_stack();
  unit = nullptr;
  return ast;
}

void driver_push_file(const char* name, bool once, const location_t* from) {
  // The base is the directory of the including file: the components of its
  // (already normalised) name without the last one. An absolute include name
  // is taken as it is.
  path_t* base = nullptr;
  if (current && name[0] != '/') {
    base = new path_t{};
    const char* start = current->name;
    for (const char* slash = strchr(start, '/'); slash; slash = strchr(start, '/')) {
      std::string component(start, slash - start);
      path_item_t* item = path_item_t_new(component.c_str());
      item->prev = base->last;
      if (base->last)
        base->last->next = item;
      else
        base->first = item;
      base->last = item;
      start = slash + 1;
    }
  }
  path_t* p = path_t_new(base, name);
  char* full = path_string(p);
  path_t_delete(p);
  path_t_delete(base);

  include_file_t* f = find_file(full);
  if (!f) f = new_file_record(full, nullptr, 0);
  free(full);
  if (once && f->included) return;
  if (!f->included) f->included_from = from ? *from : location_t{};
  if (entries >= MAX_FILE_ENTRIES) {
    if (entries++ == MAX_FILE_ENTRIES)
      file_error(from, "too many files included (more than %d), skipping %s and further includes", MAX_FILE_ENTRIES,
                 f->name);
    mark_unit_failed();
    return;
  }
  f->included = 1;
  if (f->buffer) {
    file_error(from, "circular includes not allowed (%s)", f->name);
    mark_unit_failed();
    return;
  }
  if (!f->text && file_hook) {
    std::string text;
    errno = 0;
    if (!file_hook(f->name, &text)) {
      // A hook that fails with errno set gives the system's reason, as a file opened here
      // does; one that leaves it 0 has said why itself.
      int reason = errno;
      if (reason) file_error(from, "cannot open file %s\n  %s", f->name, std::strerror(reason));
      else file_error(from, "cannot open file %s", f->name);
      mark_unit_failed();
      return;
    }
    set_file_text(f, text.data(), text.size());
  }
  if (f->text) {
    // Text in memory can only be as long as a scanner buffer allows.
    if (f->text_length > size_t(INT32_MAX) - 2) {
      driver_error("cannot read file %s", f->name);
      mark_unit_failed();
      return;
    }
    f->buffer = scanner_buffer_for_bytes(f->text, f->text_length);
  } else {
    FILE* in = fopen(f->name, "rb");
    int reason = in ? 0 : errno;
    struct stat st;
    if (in && fstat(fileno(in), &st) != 0) reason = errno;
    else if (in && S_ISDIR(st.st_mode)) reason = EISDIR;
    if (reason && in) {
      fclose(in);
      in = nullptr;
    }
    if (!in) {
      // The system's reason follows on a context line.
      file_error(from, "cannot open file %s\n  %s", f->name, std::strerror(reason));
      mark_unit_failed();
      return;
    }
    f->file = in;
    f->buffer = scanner_buffer_for_file(in);
  }
  if (!f->buffer || !scanner_switch_to(f->buffer)) {  // the scanner has reported why
    scanner_delete_buffer(f->buffer);
    f->buffer = nullptr;
    if (f->file) fclose(f->file);
    f->file = nullptr;
    mark_unit_failed();
    return;
  }
  entries++;
  f->line = 1;
  f->column = 1;
  f->parent = current;
  current = f;
}

bool driver_pop_file() {
  include_file_t* r = current;
  if (!r) return false;
  current = r->parent;
  r->parent = nullptr;
  if (r->file) fclose(r->file);
  r->file = nullptr;
  bool more = current != nullptr;
  if (more && !scanner_switch_to(current->buffer)) {  // the input ends here
    mark_unit_failed();
    more = false;
  }
  scanner_delete_buffer(r->buffer);
  r->buffer = nullptr;
  return more;
}

void include_file_t_delete(include_file_t* f) {
  while (f) {
    include_file_t* next = f->next;
    free(f->name);
    free(f->text);
    if (f->file) fclose(f->file);
    if (f->buffer) scanner_delete_buffer(f->buffer);
    delete f;
    f = next;
  }
}

void driver_destroy() {
  include_file_t_delete(files);
  files = nullptr;
  current = nullptr;
  unit = nullptr;
  scanner_reset();
}

const char* driver_current_file() { return current ? current->name : nullptr; }

bool driver_include_point(const char* name, location_t* from) {
  include_file_t* f = name ? find_file(name) : nullptr;
  if (!f || !f->included || !f->included_from.first_file) return false;
  *from = f->included_from;
  return true;
}
int driver_current_line() { return current ? current->line : -1; }
int driver_current_column() { return current ? current->column : -1; }

void driver_set_current_pos(int line, int column) {
  if (!current) return;
  current->line = line;
  current->column = column;
}

bool driver_source_line(const char* name, int line, std::string* out) {
  include_file_t* f = name ? find_file(name) : nullptr;
  if (!f || line < 1) return false;
  out->clear();
  int at = 1;
  if (f->text) {
    for (const char* p = f->text; *p; p++) {
      if (*p == '\n') {
        if (at++ == line) return true;
      } else if (at == line) {
        *out += *p;
      }
    }
    return at == line && !out->empty();
  }
  FILE* in = fopen(f->name, "rb");
  if (!in) return false;
  for (int c; (c = fgetc(in)) != EOF;) {
    if (c == '\n') {
      if (at++ == line) break;
    } else if (at == line) {
      *out += char(c);
    }
  }
  fclose(in);
  return at >= line && (at > line || !out->empty());
}

void driver_set_file(const char* name, const char* text) {
  driver_set_file_bytes(name, text, text ? strlen(text) : 0);
}

void driver_set_file_bytes(const char* name, const char* bytes, size_t length) {
  include_file_t* f = find_file(name);
  if (!f) {
    new_file_record(name, bytes, length);
    return;
  }
  if (f->file || f->buffer) {
    driver_error("declined to preload current file, skipping");
    return;
  }
  set_file_text(f, bytes, length);
}

ast_t* driver_parse_text(const char* main_name, const char* bytes, size_t length) {
  path_t* p = path_t_new(nullptr, main_name);
  char* name = path_string(p);
  path_t_delete(p);
  driver_set_file_bytes(name, bytes ? bytes : "", bytes ? length : 0);
  free(name);
  return driver_parse(main_name);
}

void driver_parse_expression(ast_t* ast, const char* name, const char* text) {
  ast_node_t_delete(ast->expression);
  ast->expression = nullptr;
  ast->error = 0;
  ast->expression_only = 1;
  unit = ast;
  unwind_include_stack();
  scanner_reset();
  for (include_file_t* f = files; f; f = f->next) f->included = 0;
  entries = 0;
  diagnostics_reset();
  checks_reset();
  warnings_reset();
  // A line end closes the text, as it closes a source file: tokens such as .size look at
  // the character after them.
  std::string line = std::string(text) + "\n";
  driver_set_file(name, line.c_str());
  driver_push_file(name, true);
  scanner_set_position(1, 1);
  if (current) yyparse(ast);
  unwind_include_stack();
  unit = nullptr;
  if (ast->error) {
    ast_node_t_delete(ast->expression);
    ast->expression = nullptr;
  }
}

void driver_set_file_hook(driver_file_hook_t hook) { file_hook = hook; }

// Read errors while scanning (rare: the file was opened fine) end the file.
void driver_read_error() {
  driver_error("cannot read file %s", current ? current->name : "");
  mark_unit_failed();
}

}  // namespace kx
