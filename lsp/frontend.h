// The language server's one view of the compiler: a compilation of a document (with its
// includes read through a callback) turned into plain records — the messages, the symbols
// with their definitions, every place a symbol is named, and the types of expressions —
// that hold no pointer into the compiler's tree. Everything the server knows of the
// compiler's front end comes through here.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kx::lsp {

// Severities as the protocol numbers them.
constexpr int SEVERITY_ERROR = 1;
constexpr int SEVERITY_WARNING = 2;
constexpr int SEVERITY_INFORMATION = 3;  // the compiler's notes

struct message_t {
  std::string file;  // normalised name; empty when the message names no place
  int line = 0;      // from 1
  int column = 0;    // byte column from 1
  int severity = SEVERITY_ERROR;
  std::string text;  // without the place and the "warning: " / "note: " word
};

constexpr int SYM_VARIABLE = 0;
constexpr int SYM_PARAMETER = 1;
constexpr int SYM_FUNCTION = 2;
constexpr int SYM_TYPE = 3;
constexpr int SYM_MEMBER = 4;

struct symbol_t {
  int kind = SYM_VARIABLE;
  std::string name;
  std::string file;  // where it is defined; empty for the built-in functions
  int line = 0, column = 0;
  std::string type;  // variable, parameter, member: its element type; function: its return type
  int dims = 0;                         // variable, parameter: array dimensions
  std::vector<std::string> dim_texts;   // the declared sizes as written ("_" for an input array)
  int io = 0;                           // 1 input, 2 output
  bool global = false;
  std::string container;                // member: its record type; local or parameter: its function
  std::vector<std::string> params;      // function: "int a", "float b[_, _]"
  bool has_body = false;                // function
  std::vector<std::string> members;     // record type: "int x", ...
};

struct occurrence_t {
  std::string file;
  int line = 0, column = 0, length = 0;  // the name as written
  int symbol = 0;                        // index into analysis_t::symbols
  bool definition = false;
};

// The type of an expression over its source range.
struct typed_range_t {
  std::string file;
  int first_line, first_column, last_line, last_column;
  std::string type;
};

struct analysis_t {
  std::string main_file;  // the normalised name of the document's file
  bool ok = false;        // compiled without errors
  std::vector<message_t> messages;
  std::vector<symbol_t> symbols;
  std::vector<occurrence_t> occurrences;  // sorted by file, line, column
  std::vector<typed_range_t> expressions;
  std::map<std::string, std::string> files;  // the text of every file read, main file included
  std::vector<unsigned char> binary;         // the binary file, when asked for and it compiled
};

// Reads a file the compilation includes (by its normalised name); false when it cannot.
using file_reader_t = std::function<bool(const std::string& name, std::string* text)>;

// The normalised name the compiler gives a file name.
std::string normalise_path(const std::string& name);

// Compiles text as the file name, its includes read through read, and collects what the
// server needs; with binary, also the binary file with its debug section. Never ends the
// process, whatever the text.
analysis_t analyze(const std::string& name, const std::string& text, const file_reader_t& read, bool binary = false);

}  // namespace kx::lsp
