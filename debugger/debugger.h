// The debugger kxdb: command words, command lines, the command loop, runs and inspection.
#pragma once
#include <cstdio>
#include <string>

#include "debugger/lineedit.h"

namespace kx {

struct virtual_machine_t;
struct writer_t;

// Colours of the debugger's terminal output.
constexpr const char* COLOR_INFO = "\033[36;1m";
constexpr const char* COLOR_ERROR = "\033[31;1m";
constexpr const char* COLOR_WARNING = "\033[93;1m";
constexpr const char* COLOR_HIT = "\033[32;1m";
constexpr const char* COLOR_BRIGHT = "\033[37;1m";  // prompt, typed line, shared variables
constexpr const char* COLOR_PRIVATE = "\033[37;0m";  // thread-private variables
constexpr const char* COLOR_RESET = "\033[0m";

// The words a command line is made of; the last one marks an empty slot and never matches.
constexpr int N_KEYWORDS = 16;
constexpr int KEYWORD_NONE = 15;
extern const char* const keywords[N_KEYWORDS];

// The commands in the order a command line is tested against them: X(constant, words).
#define KXDB_COMMANDS(X)                    \
  X(CMD_QUIT, "quit")                       \
  X(CMD_SET_INPUT_STRING, "set input string") \
  X(CMD_SET_INPUT_FILE, "set input file")   \
  X(CMD_RELOAD, "reload")                   \
  X(CMD_INPUT, "input")                     \
  X(CMD_RUN, "run")                         \
  X(CMD_CONTINUE, "continue")               \
  X(CMD_HELP, "help")                       \
  X(CMD_DESCRIBE, "describe")               \
  X(CMD_THREAD_LIST, "thread list")         \
  X(CMD_VARIABLE_LIST, "variable list")     \
  X(CMD_SET_THREAD, "set thread")           \
  X(CMD_PRINT, "print")

#define KXDB_COMMAND_CONSTANT(constant, words) constant,
enum { KXDB_COMMANDS(KXDB_COMMAND_CONSTANT) N_COMMANDS };
#undef KXDB_COMMAND_CONSTANT
extern const char* const commands[N_COMMANDS];

// Splits a line into up to four keywords (their numbers go to kw, unused slots hold
// KEYWORD_NONE) and returns the offset of the first word that is no keyword, or -1.
int parse(const char* line, int kw[4]);

// The line with its keywords normalised to single blanks, followed by the rest as typed.
std::string command_text(const char* line);

// Whole-line completions of a partly typed command.
void completion(const char* line, line_completions_t* completions);

// Prints the command-line help.
void print_help(FILE* out, const char* program);

// What parse_command_line finds: a session to start, or an end with this exit status.
constexpr int START_SESSION = -1;

// Reads kxdb's command line: the options and the one binary file's name. Help and the
// version go to out, a wrong command line's reason and the usage to err. Returns
// START_SESSION with the name in file, or the exit status.
int parse_command_line(int argc, char** argv, FILE* out, FILE* err, std::string& file);

// The debugger's process-wide state.
struct debugger_t {
  FILE* in;
  FILE* out;
  FILE* err;
  writer_t* outw;                // stream writer over out: program output and values
  std::string binary_file_name;
  unsigned char* binary_file;    // contents as last loaded; none when no valid file is loaded
  int binary_length;
  char* input_string;            // none until set
  bool input_needed;             // the loaded program has input variables
  virtual_machine_t* env;        // the current run
  int focused_thread;            // thread id chosen with "set thread"
};

debugger_t& debugger();

// Runs kxdb: the command line, start-up and the command loop over the given streams.
// Returns the exit status.
int debugger_main(int argc, char** argv, FILE* in, FILE* out, FILE* err);

// Where the files the debugger reads come from (the binary file it loads and "set input
// file"). With a hook set, the hook is asked for a file's whole contents (false: the file
// cannot be opened) and the file system is not used; none (the default) reads files. So a
// binary held in memory can be loaded under any name.
using debugger_file_hook_t = bool (*)(const char* name, std::string* contents);
void debugger_set_file_hook(debugger_file_hook_t hook);

// Commands of the loop (they work on debugger()).
void load_file();
void run();
void cont();
void describe();
void show_threads();
void variable_list();
void print_variable_in_thread(const char* name);

}  // namespace kx
