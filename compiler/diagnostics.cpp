// The compiler's messages and their two forms.
#include "compiler/diagnostics.h"

#include <cstring>
#include <string>

#include "common/errors.h"
#include "compiler/driver.h"

namespace kx {

namespace {

constexpr int KIND_ERROR = 0;
constexpr int KIND_WARNING = 1;
constexpr int KIND_NOTE = 2;

const char* const warning_names[N_WARNINGS] = {"guarded-index", "erew-shared-read", "assign-condition"};

diagnostic_options_t options;
int error_count = 0;
bool stopped = false;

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
  append_error_msg(e, "\n%s\n%s^%s%s", shown.c_str(), GREEN, std::string(size_t(extent), '~').c_str(), RESET);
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
  emit_error(e);
  if (kind != KIND_ERROR) return;
  error_count++;
  if (options.max_errors > 0 && error_count >= options.max_errors) {
    report_error("too many errors, stopping");
    stopped = true;
  }
}

}  // namespace

const char* warning_name(int warning) {
  return warning >= 0 && warning < N_WARNINGS ? warning_names[warning] : "?";
}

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

bool report_warning(int warning, const location_t* loc, const char* format, ...) {
  if (!options.warnings || warning < 0 || warning >= N_WARNINGS || options.disabled[warning]) return false;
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
