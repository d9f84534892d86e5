// The source-file driver: creates the unit, opens the main file, runs the
// parser and keeps the stack of included files. Also the front end's two error
// reporters: yyerror for located source messages and the driver's own.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include <string>

#include "compiler/ast.h"
#include "compiler/diagnostics.h"

namespace kx {

// One source file the driver has seen.
struct include_file_t {
  char* name;        // normalised name, owned; the file's identity
  char* text;        // preloaded text replacing the file's contents, or none
  size_t text_length;  // bytes of text (it may hold NUL bytes)
  FILE* file;        // open while the file is being read
  void* buffer;      // the scanner's input buffer while on the include stack
  int line;          // saved scanner line
  int column;        // saved scanner column
  int included;      // 1 once entered in the current compilation
  include_file_t* next;    // list of all files
  include_file_t* parent;  // the including file while on the include stack
  location_t included_from;  // the #include that entered it first in this compilation
                             // (no file: the main file, or not entered)
};

void driver_init();
// Runs one compilation of the named main file and returns the unit (the
// caller owns it and deletes it with ast_t_delete after driver_destroy).
ast_t* driver_parse(const char* main_name);
// Enters a file; from is where the #include that asks for it stands (none for the main
// file): the file's errors are located there.
void driver_push_file(const char* name, bool once, const location_t* from = nullptr);
bool driver_pop_file();
void driver_destroy();
void include_file_t_delete(include_file_t* f);
const char* driver_current_file();
// Where the file of that name was first included in the running compilation: false for
// the main file and for files not entered.
bool driver_include_point(const char* name, location_t* from);
int driver_current_line();
int driver_current_column();
void driver_set_current_pos(int line, int column);
// Preloads a file's text under its exact (normalised) name.
void driver_set_file(const char* name, const char* text);
// Preloads length bytes (NUL bytes included) as a file's text under its exact name.
void driver_set_file_bytes(const char* name, const char* bytes, size_t length);
// Runs one compilation, as driver_parse, of length bytes in memory (NUL bytes included)
// standing for the main file of the given name.
ast_t* driver_parse_text(const char* main_name, const char* bytes, size_t length);
// Where the texts of files that were not preloaded come from. With a hook set, the hook is
// asked for a file's whole text (false: the file cannot be opened; errno, when the hook sets
// it, is the reason given after the message) and the file system is not used; none (the
// default) reads files.
// Reads text as one expression against a unit prepared beforehand (its types, and the
// variables in its root scope): the same scanner, grammar and checks as a compilation. The
// messages go to the error log, located in a file of the given name; the expression (none
// after an error) is left in ast->expression.
void driver_parse_expression(ast_t* ast, const char* name, const char* text);
using driver_file_hook_t = bool (*)(const char* name, std::string* text);
void driver_set_file_hook(driver_file_hook_t hook);

// The text of a line (from 1) of a file the driver has read, without its line end; false
// when there is no such line.
bool driver_source_line(const char* name, int line, std::string* out);
// Reports a message located in the source ("%s:%d:%d: " prefix) and marks the
// unit as erroneous.
void yyerror(const location_t* loc, ast_t* ast, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reports a syntax message of the parser, taken as text.
void report_syntax_error(const location_t* loc, ast_t* ast, const char* msg);
// Reports a file problem ("driver error: " prefix).
void driver_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports a problem with a file: at from (the #include that asked for it), or as a driver
// error when from is none.
void file_error(const location_t* from, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reports that the current file could not be read to its end and marks the
// unit as erroneous (the scanner then treats the file as ended).
void driver_read_error();

// The parser entry point: 0 accepted, 1 abandoned after a syntax error, 2 stack
// limit reached.
int yyparse(ast_t* ast);

// Scanner interface used by the driver (implemented in scanner.l).
void scanner_set_position(int line, int column);
// The buffer functions return none (false) when the scanner fails (out of memory); the
// failure has been reported then.
void* scanner_buffer_for_file(FILE* f);
void* scanner_buffer_for_text(const char* text);  // copies the text
void* scanner_buffer_for_bytes(const char* bytes, size_t length);  // copies the bytes
bool scanner_switch_to(void* buffer);
void scanner_delete_buffer(void* buffer);
// Brings the scanner back to its initial state (no buffer, normal state).
void scanner_reset();

}  // namespace kx
