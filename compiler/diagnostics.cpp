// The compiler's messages and their two forms.
#include "compiler/diagnostics.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "compiler/driver.h"

namespace kx {

namespace {

constexpr int KIND_ERROR = 0;
constexpr int KIND_WARNING = 1;
constexpr int KIND_NOTE = 2;

const char* const warning_names[N_WARNINGS] = {"guarded-index",       "erew-shared-read",  "assign-condition",
                                               "unused-variable",     "pardo-index-assigned", "negative-exponent",
                                               "main-function",       "literal-range",     "split-hazard"};

diagnostic_options_t options;
int error_count = 0;
bool stopped = false;

// Messages held back to be given in the order of their places (diagnostics_hold): each
// with its key, the places of the #include lines that lead to its file from the main file
// followed by its own, so that an included file's messages come where it was included.
using place_key = std::vector<std::pair<int, int>>;
struct held_message_t {
  place_key key;
  error_t* e;
};
bool holding = false;
std::vector<held_message_t> held;

place_key key_of(const location_t* loc) {
  place_key key;
  if (!loc || !loc->first_file) return {{INT_MAX, INT_MAX}};
  key.push_back({loc->first_line, loc->first_column});
  location_t from;
  const char* file = loc->first_file;
  for (int depth = 0; depth < 10000 && driver_include_point(file, &from) && from.first_file; depth++) {
    key.push_back({from.first_line, from.first_column});
    file = from.first_file;
  }
  std::reverse(key.begin(), key.end());
  return key;
}

// Emits the message now, or holds it with its key (a note goes with the message before it).
void give(error_t* e, const location_t* loc, bool note) {
  if (!holding) {
    emit_error(e);
    return;
  }
  place_key key = note && !held.empty() ? held.back().key : key_of(loc);
  held.push_back(held_message_t{std::move(key), e});
}

// Colours of the terminal form.
const char* const BOLD = "\033[1m";
const char* const RED = "\033[1;31m";
const char* const MAGENTA = "\033[1;35m";
const char* const CYAN = "\033[1;36m";
const char* const GREEN = "\033[1;32m";
const char* const RESET = "\033[0m";

// The source line of loc and a caret under its first column, with '~' under the rest of
// the token when it lies on the same line. Tabs of the line are kept in the caret line so
// that the caret stands under its character.
void append_source_lines(error_t* e, const location_t* loc) {
  std::string text;
  if (!loc || !loc->first_file || !driver_source_line(loc->first_file, loc->first_line, &text)) return;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::string shown, caret;
  for (unsigned char c : text) {  // bytes that are not printable are shown escaped
    if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      shown += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  int column = loc->first_column < 1 ? 1 : loc->first_column;
  for (int i = 1; i < column && i <= int(text.size()); i++) {
    unsigned char c = static_cast<unsigned char>(text[size_t(i - 1)]);
    caret += c == '\t' ? "\t" : (c >= 0x20 && c < 0x7f) ? " " : "    ";
  }
  int extent = loc->last_line == loc->first_line && loc->last_column > column ? loc->last_column - column : 0;
  append_error_msg(e, "\n%s\n%s%s^%s%s", shown.c_str(), caret.c_str(), GREEN, std::string(size_t(extent), '~').c_str(),
                   RESET);
}

void report(int kind, const location_t* loc, const char* format, va_list args) {
  if (stopped) return;
  error_t* e = error_t_new();
  const char* file = loc && loc->first_file ? loc->first_file : "<built-in>";
  int line = loc ? loc->first_line : 0, column = loc ? loc->first_column : 0;
  if (options.color) {
    static const char* const words[] = {"error", "warning", "note"};
    static const char* const colours[] = {RED, MAGENTA, CYAN};
    append_error_msg(e, "%s%s:%d:%d:%s %s%s:%s ", BOLD, file, line, column, RESET, colours[kind], words[kind], RESET);
  } else {
    append_error_msg(e, "%s:%d:%d: ", file, line, column);
    if (kind == KIND_WARNING) append_error_msg(e, "warning: ");
    if (kind == KIND_NOTE) append_error_msg(e, "note: ");
  }
  append_error_va(e, format, args);
  if (options.color) append_source_lines(e, loc);
  give(e, loc, kind == KIND_NOTE);
  if (kind != KIND_ERROR) return;
  error_count++;
  if (options.max_errors > 0 && error_count >= options.max_errors) {
    error_t* last = error_t_new();
    append_error_msg(last, "too many errors, stopping");
    give(last, nullptr, false);
    stopped = true;
  }
}

}  // namespace

const char* warning_name(int warning) {
  return warning >= 0 && warning < N_WARNINGS ? warning_names[warning] : "?";
}

bool warning_on_by_default(int warning) { return warning != WARN_UNUSED_VARIABLE; }

int warning_by_name(const char* name) {
  for (int w = 0; w < N_WARNINGS; w++)
    if (std::strcmp(name, warning_names[w]) == 0) return w;
  return -1;
}

void diagnostics_configure(const diagnostic_options_t& o) { options = o; }

void diagnostics_reset() {
  error_count = 0;
  stopped = false;
}

int diagnostics_error_count() { return error_count; }

void diagnostics_hold() { holding = true; }

void diagnostics_release() {
  std::stable_sort(held.begin(), held.end(),
                   [](const held_message_t& a, const held_message_t& b) { return a.key < b.key; });
  std::vector<held_message_t> messages = std::move(held);
  held.clear();
  holding = false;
  for (held_message_t& m : messages) emit_error(m.e);
}
bool diagnostics_stopped() { return stopped; }

void report_located_va(const location_t* loc, const char* format, va_list args) {
  report(KIND_ERROR, loc, format, args);
}

void report_note(const location_t* loc, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(KIND_NOTE, loc, format, args);
  va_end(args);
}

bool warning_enabled(int warning) {
  if (!options.warnings || warning < 0 || warning >= N_WARNINGS || options.disabled[warning]) return false;
  return warning_on_by_default(warning) || options.all || options.enabled[warning];
}

bool report_warning(int warning, const location_t* loc, const char* format, ...) {
  if (!warning_enabled(warning)) return false;
  std::string text = format;
  text += " [-W";
  text += warning_names[warning];
  text += "]";
  va_list args;
  va_start(args, format);
  report(options.warnings_are_errors ? KIND_ERROR : KIND_WARNING, loc, text.c_str(), args);
  va_end(args);
  return options.warnings_are_errors;
}

}  // namespace kx
