// The debugger kxdb: command words, command lines, the command loop, runs and inspection.
#pragma once
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "debugger/lineedit.h"

namespace kx {

struct virtual_machine_t;
struct writer_t;

// Colours of the debugger's output: the escape sequences when colour is on, empty texts
// when it is off (see set_colors).
extern const char* COLOR_INFO;
extern const char* COLOR_ERROR;
extern const char* COLOR_WARNING;
extern const char* COLOR_HIT;
extern const char* COLOR_BRIGHT;   // prompt, typed line, shared variables
extern const char* COLOR_PRIVATE;  // thread-private variables
extern const char* COLOR_RESET;

void set_colors(bool on);

// Prints a failure message (formatted as fprintf does) and counts it: a batch session ends
// with status 1 when a command failed.
void error_printf(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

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

// Every command of the debugger, as help shows it: the loop's first commands (above) and the
// further ones, each in one group.
enum { GROUP_RUNNING, GROUP_BREAKPOINTS, GROUP_STACK, GROUP_DATA, GROUP_THREADS, GROUP_FILES, N_GROUPS };
struct command_entry_t {
  const char* name;     // its words: "step", "info locals"
  int group;
  const char* usage;    // "break LOCATION [if COND]"
  const char* summary;  // one line of help's table
  const char* help;     // what help NAME prints
  bool repeats;         // an empty line at a terminal repeats it
};
const command_entry_t* command_table(size_t* count);
const char* command_group_name(int group);
// The entry of a command by its whole name; none when there is no such command.
const command_entry_t* find_command_entry(const std::string& name);
// The first words of the further commands: a one-word command, or the first word of several
// ("info"), in table order.
std::vector<std::string> further_command_words();
// Whether the entry is one of the loop's first commands (listed on help's first line).
bool is_first_command(const command_entry_t& entry);

// Splits a line into up to four keywords (their numbers go to kw, unused slots hold
// KEYWORD_NONE) and returns the offset of the first word that is no keyword, or -1.
int parse(const char* line, int kw[4]);

// The line with its keywords normalised to single blanks, followed by the rest as typed.
std::string command_text(const char* line);

// The names of the variables visible at the stop (or, before a run, the program's globals),
// each once.
std::vector<std::string> visible_variable_names();

// Whole-line completions of a partly typed command.
void completion(const char* line, line_completions_t* completions);

// Prints the command-line help.
void print_help(FILE* out, const char* program);

// What parse_command_line finds: a session to start, or an end with this exit status.
constexpr int START_SESSION = -1;

constexpr int COLOR_MODE_AUTO = 0;    // colour when standard output is a terminal
constexpr int COLOR_MODE_ALWAYS = 1;
constexpr int COLOR_MODE_NEVER = 2;

// What kxdb's command line asks for.
struct kxdb_options_t {
  std::string file;                   // the binary file
  std::string input_file;             // set as the input file at start, when given
  int color = COLOR_MODE_AUTO;
  bool batch = false;                 // run the commands below, then end
  std::vector<std::string> commands;  // from -ex and --command, in order
};

// Reads kxdb's command line: the options, the binary file's name and an optional input
// file. Help and the version go to out, a wrong command line's reason and the usage to err.
// Returns START_SESSION with the options filled in, or the exit status.
int parse_command_line(int argc, char** argv, FILE* out, FILE* err, kxdb_options_t& options);

// A breakpoint set on a source line: it stops the run before the first instruction of each
// stretch of code that belongs to the line, when some thread is active there.
struct line_breakpoint_t {
  int number = 0;
  uint32_t file = 0;
  std::string file_name;
  uint32_t line = 0;
  std::vector<uint32_t> addresses;
  bool enabled = true;
  int hits = 0;
  std::string condition;  // "break ... if CONDITION": stops only where some active thread holds it
  std::string function;   // "break FUNCTION": the function whose body it stops
  bool temporary = false; // tbreak: deleted when it stops the run
  int ignore = 0;         // stops still to pass over (ignore N COUNT)
  bool internal = false;  // until and advance: no number, removed after the run
};

// An expression printed at every stop (display).
struct display_t {
  int number = 0;
  std::string text;
};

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
  virtual_machine_t* image;      // the loaded file as describe read it, never run
  uint32_t selected_frame;       // frame chosen with up and down: 0 the innermost
  int focused_thread;            // thread id chosen with "set thread"
  std::vector<line_breakpoint_t> breakpoints;
  int last_breakpoint_number;
  std::vector<display_t> displays;
  int last_display_number;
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
// "print NAME" prints the variable whole, anything else is evaluated as an expression.
void print_command(const char* argument);
// "print EXPR": an expression of the language evaluated in the focused thread's view.
void print_expression(const char* text);

// Reads a whole file as the debugger reads files (through the file hook when one is set).
bool read_text_file(const char* name, std::string* contents);

// Reports how a run ended or stopped: a result of execute() or one of the stops below.
void report_result(int result);

// ---- running under control ----

struct line_position_t {
  uint32_t file = 0;
  uint32_t line = 0;
  bool known = false;
};

// Where the run stands: the next instruction, or the failing one after a run-time error.
uint32_t stop_pc(const virtual_machine_t* vm);

// The source line of the instruction at code address pc, when the debug section knows it.
line_position_t position_at(const virtual_machine_t* vm, uint32_t pc);
// "FILE:LINE: text of the line"; nothing when the position is unknown.
void print_position(const virtual_machine_t* vm, const line_position_t& p);
// The position of the next instruction, then the active threads and W/T so far.
void print_stop(const virtual_machine_t* vm);
void print_work_time_line(const virtual_machine_t* vm);

enum run_mode_t { RUN_CONTINUE, RUN_STEPI, RUN_STEP, RUN_NEXT, RUN_FINISH, RUN_UNTIL };

// Stops of a controlled run beside the results of execute().
constexpr int STOP_STEP = -100;
constexpr int STOP_BREAKPOINT = -101;
constexpr int STOP_INTERRUPT = -102;
constexpr int STOP_WATCH = -103;

// While on, Control-C (SIGINT) does not end the process but stops a controlled run at the
// next step boundary.
void catch_interrupts(bool on);

// Runs the current machine until the mode's stop, a breakpoint, an interrupt, the end or an
// error; returns execute()'s result or a stop.
int run_controlled(run_mode_t mode);
// Prints a stop of a controlled run (nothing for execute()'s own results).
void report_stop(int result);

void step_command(run_mode_t mode);

// Steps (instruction() calls) of the current run so far, counted by run_controlled.
int64_t run_steps();
void set_run_steps(int64_t steps);
// Whether Control-C was typed since the command began (clear_interrupt: it begins).
bool interrupted();
void clear_interrupt();
// Whether an enabled line breakpoint would stop the run where it stands (without counting
// it: for a replay).
bool breakpoint_would_stop(virtual_machine_t* vm);
bool epilogue_at(const virtual_machine_t* vm, uint32_t pc);
// Where the body of the function entered at entry begins, after its prologue.
uint32_t function_body_start(const virtual_machine_t* vm, uint32_t entry);
uint32_t frames_of(const virtual_machine_t* vm);

// Going back (reverse.cpp): the run is replayed from its start, which the machine makes
// exactly the same (with the same thread ids).
void note_run_start();
enum reverse_mode_t { REVERSE_STEPI, REVERSE_STEP, REVERSE_NEXT, REVERSE_CONTINUE };
void reverse_command(reverse_mode_t mode);
// break (temporary: tbreak) LOCATION [if CONDITION]; LOCATION is FILE:LINE, LINE or a function.
void break_command(const char* argument, bool temporary = false);
// until LINE and advance LINE.
void until_command(const char* argument);
// condition N [EXPR] and ignore N COUNT.
void condition_command(const char* argument);
void ignore_command(const char* argument);
// info args and info locals of the selected frame.
void info_args();
void info_locals();
// display [EXPR], undisplay [N], and the displays at a stop.
void display_command(const char* argument);
void undisplay_command(const char* argument);
void show_displays();

// Watchpoints (watch.cpp): watch, rwatch and awatch EXPR on a stopped run, numbered with the
// breakpoints.
constexpr int WATCH_WRITE = 0;
constexpr int WATCH_READ = 1;
constexpr int WATCH_ACCESS = 2;
void watch_command(const char* argument, int kind);
// Whether some watchpoint is enabled: the run then goes one step at a time.
bool watchpoints_set();
bool any_watchpoints();
// The run is discarded: its watchpoints are deleted (and said so).
void watch_run_ends();
// Around each step while watchpoints_set(): true after the step when one of them stops the
// run; report_watch_hit then prints why.
void watch_before_step(const virtual_machine_t* vm);
bool watch_after_step(const virtual_machine_t* vm, bool count_hits = true);
// After a replay: the watched places are found again in the rebuilt run (by thread id) and
// their bytes taken as they are now.
void watch_rebind(const virtual_machine_t* vm);
void report_watch_hit();
// The watchpoints' lines of info breakpoints (with the heading line first when asked).
void info_watchpoints(bool heading);
// delete (-1), disable (0) or enable (1) watchpoint number; false when there is none.
bool change_watchpoint(long number, int action);
void clear_watchpoints();
void info_breakpoints();
// delete (action -1), disable (0) or enable (1) the breakpoint numbered by the argument.
void change_breakpoint(const char* argument, int action);
// The number for a new breakpoint or watchpoint: the next one that no @N of the program has.
int next_breakpoint_number(const virtual_machine_t* vm);
void info_wt();
// The W/T profile of the run so far: its heaviest lines, functions and pardo statements.
void info_profile();
void info_mode();
void list_command(const char* argument);
void backtrace();
// up (by +n frames, outwards) and down (-n): selects the frame print looks from.
void move_frame(const char* argument, int direction);

}  // namespace kx
