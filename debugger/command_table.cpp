// The table of every debugger command: its group, how it is written, what it does, and its
// help text. help, help CMD, the resolution of short forms and the tests of the manual page
// all read this one table.
#include <cstring>
#include <string>
#include <vector>

#include "debugger/debugger.h"

namespace kx {

namespace {

// Each entry holds a name, a group, a usage, a one-line summary, the help text and whether an
// empty line repeats it. The first thirteen entries have the same names, in the same order, as the
// commands array built from KXDB_COMMANDS. is_first_command matches them to it by exact name, so
// renaming one here alone moves it among the further commands. Names must stay distinct, because
// find_command_entry returns the first match and a later duplicate is never found. repeats is true
// for continue, step, next, stepi, reverse-stepi, reverse-step and reverse-next, and false for
// every other entry.
const command_entry_t g_table[] = {
    // The loop's first commands, in their order.
    {"quit", GROUP_FILES, "quit", "leave the debugger", "quit: leaves the debugger.\n  example: quit", false},
    {"set input string", GROUP_FILES, "set input string TEXT", "the program's input becomes TEXT",
     "set input string: the program's input becomes the rest of the line; a running program is stopped.\n"
     "  example: set input string 3 [1 2 3]",
     false},
    {"set input file", GROUP_FILES, "set input file NAME", "the program's input becomes the file's text",
     "set input file: the program's input becomes the whole text of the file; a running program is stopped.\n"
     "  example: set input file sort.in",
     false},
    {"reload", GROUP_FILES, "reload", "load the binary file again",
     "reload: loads the binary file again (after recompiling it); a running program is reset.\n  example: reload",
     false},
    {"input", GROUP_FILES, "input", "show the input string", "input: shows the input string.\n  example: input",
     false},
    {"run", GROUP_RUNNING, "run [< FILE]", "run from the start (with FILE as the input)",
     "run: runs the program from the start until it ends or stops; with < FILE the file's text becomes the input.\n"
     "  example: run   or   run < sort.in",
     false},
    {"continue", GROUP_RUNNING, "continue", "run on from the stop",
     "continue: runs on from the stop until the end, a breakpoint, a watchpoint or Control-C.\n  example: continue",
     true},
    {"help", GROUP_FILES, "help [COMMAND]", "list the commands, or explain one",
     "help: lists the commands; help COMMAND explains one.\n  example: help break", false},
    {"describe", GROUP_FILES, "describe", "describe the loaded file",
     "describe: shows the loaded file's source files, memory mode and input and output variables.\n"
     "  example: describe",
     false},
    {"thread list", GROUP_THREADS, "thread list", "list the threads of the current group",
     "thread list: lists the active threads of the current group; in a pardo with the parent and the index,\n"
     "  [hit] for those that held a breakpoint's condition, [focus] for the focused one.\n  example: thread list",
     false},
    {"variable list", GROUP_DATA, "variable list", "list the visible variables",
     "variable list: lists the variables visible at the stop, innermost first, with their types.\n"
     "  example: variable list",
     false},
    {"set thread", GROUP_THREADS, "set thread ID", "focus a thread",
     "set thread: focuses the thread through whose eyes print looks at memory.\n  example: set thread 3", false},
    {"print", GROUP_DATA, "print EXPR", "print a variable or an expression",
     "print: prints a variable, or evaluates an expression of the language, as the focused thread sees memory.\n"
     "  example: print A[i] + 1",
     false},
    // The further commands, by group.
    {"step", GROUP_RUNNING, "step", "run to the next source line, entering calls",
     "step: runs until the focused group reaches another source line, entering calls.\n  example: step", true},
    {"next", GROUP_RUNNING, "next", "run to the next source line, over calls",
     "next: as step, but runs calls through to their end.\n  example: next", true},
    {"stepi", GROUP_RUNNING, "stepi", "execute one machine step",
     "stepi: executes one machine step, one instruction of the current group (one unit of T).\n  example: stepi",
     true},
    {"finish", GROUP_RUNNING, "finish", "run until the function returns; show the value",
     "finish: runs until the current function returns and shows the returned value (of each thread).\n"
     "  example: finish",
     false},
    {"until", GROUP_RUNNING, "until LINE", "run until a line is reached",
     "until: runs until the current group reaches the line (or the current frame returns).\n  example: until 17",
     false},
    {"advance", GROUP_RUNNING, "advance LINE", "run until a line is reached",
     "advance: as until.\n  example: advance 17", false},
    {"starti", GROUP_RUNNING, "starti", "run from the start, stopping before the first instruction",
     "starti: starts the program from the beginning and stops before its first instruction.\n  example: starti",
     false},
    {"reverse-stepi", GROUP_RUNNING, "reverse-stepi", "go back one machine step",
     "reverse-stepi: goes back one machine step: the state, W and T are those a forward run had there.\n"
     "  example: reverse-stepi",
     true},
    {"reverse-step", GROUP_RUNNING, "reverse-step", "go back to the start of the previous line",
     "reverse-step: goes back to the first step of the line before the current one, into calls.\n"
     "  example: reverse-step",
     true},
    {"reverse-next", GROUP_RUNNING, "reverse-next", "go back a line, over calls",
     "reverse-next: as reverse-step, but a call is gone back over whole.\n  example: reverse-next", true},
    {"reverse-continue", GROUP_RUNNING, "reverse-continue", "go back to the previous stop",
     "reverse-continue: goes back to the last step where a breakpoint or watchpoint stopped (or would have\n"
     "  stopped) the run, or to its start.\n  example: reverse-continue",
     false},
    {"break", GROUP_BREAKPOINTS, "break LOCATION [if COND]", "stop at a line or a function",
     "break: sets a breakpoint at the first instruction of a source line, or at the first line of a\n"
     "  function's body; with if, it stops only when the condition holds in some active thread (those\n"
     "  threads are marked [hit]).\n"
     "  example: break first.kx:9   or   break 9 if i == n - 1   or   break scaled",
     false},
    {"tbreak", GROUP_BREAKPOINTS, "tbreak LOCATION [if COND]", "a breakpoint that stops once",
     "tbreak: as break, but the breakpoint is deleted when it stops the run.\n  example: tbreak 12", false},
    {"condition", GROUP_BREAKPOINTS, "condition N [COND]", "set or remove a breakpoint's condition",
     "condition: the breakpoint stops only where the condition holds; without one it always stops.\n"
     "  example: condition 2 i == 3",
     false},
    {"ignore", GROUP_BREAKPOINTS, "ignore N COUNT", "pass a breakpoint COUNT times",
     "ignore: the breakpoint's next COUNT stops are passed over.\n  example: ignore 2 5", false},
    {"delete", GROUP_BREAKPOINTS, "delete [N]", "remove a breakpoint (all without N)",
     "delete: removes a breakpoint or watchpoint; without a number, all of them.\n  example: delete 1", false},
    {"disable", GROUP_BREAKPOINTS, "disable N", "keep a breakpoint but do not stop there",
     "disable: keeps a breakpoint but no longer stops there.\n  example: disable 1", false},
    {"enable", GROUP_BREAKPOINTS, "enable N", "stop at a disabled breakpoint again",
     "enable: makes a disabled breakpoint stop again.\n  example: enable 1", false},
    {"watch", GROUP_BREAKPOINTS, "watch EXPR", "stop when a variable, element or array changes",
     "watch: stops at the step that changes the value of a variable, an array element, a member or any\n"
     "  element of an array, naming the threads that wrote it, the line, the old and new value and the step.\n"
     "  example: watch A[3]   or   watch s   or   watch A",
     false},
    {"rwatch", GROUP_BREAKPOINTS, "rwatch EXPR", "stop when it is read",
     "rwatch: stops at the step that reads the watched place, naming the threads that read it.\n"
     "  example: rwatch A[3]",
     false},
    {"awatch", GROUP_BREAKPOINTS, "awatch EXPR", "stop when it is read or written",
     "awatch: stops at the step that reads or writes the watched place.\n  example: awatch s", false},
    {"info breakpoints", GROUP_BREAKPOINTS, "info breakpoints", "list the breakpoints and watchpoints",
     "info breakpoints: lists the breakpoints and watchpoints with their hit counts and conditions.\n"
     "  example: info breakpoints",
     false},
    {"backtrace", GROUP_STACK, "backtrace", "the frames with their arguments",
     "backtrace: the function frames of the run, innermost first, with their arguments and positions.\n"
     "  example: backtrace",
     false},
    {"up", GROUP_STACK, "up [N]", "select the caller's frame",
     "up: selects the frame of the caller (or N frames out), which print and variable list then look from.\n"
     "  example: up   or   up 2",
     false},
    {"down", GROUP_STACK, "down [N]", "select the callee's frame",
     "down: selects the frame of the callee (or N frames in).\n  example: down", false},
    {"info args", GROUP_STACK, "info args", "the arguments of the selected frame",
     "info args: the arguments of the selected frame's function with their values.\n  example: info args", false},
    {"info locals", GROUP_STACK, "info locals", "the local variables of the selected frame",
     "info locals: the variables of the selected frame's function visible at the stop, with their values.\n"
     "  example: info locals",
     false},
    {"display", GROUP_DATA, "display [EXPR]", "print an expression at every stop",
     "display: prints the expression now and at every stop; without one, prints all of them.\n"
     "  example: display A[i]",
     false},
    {"undisplay", GROUP_DATA, "undisplay [N]", "stop displaying an expression (all without N)",
     "undisplay: removes a display by its number; without one, all of them.\n  example: undisplay 1", false},
    {"list", GROUP_DATA, "list [LINE]", "show the source around the stop or a line",
     "list: shows the source around the stop, or around a line.\n  example: list   or   list 12", false},
    {"info wt", GROUP_DATA, "info wt", "work, time, threads and groups so far",
     "info wt: work, time, active and live threads and thread groups so far.\n  example: info wt", false},
    {"info profile", GROUP_DATA, "info profile", "where W and T went so far",
     "info profile: the heaviest lines, functions and pardo statements of the run so far.\n"
     "  example: info profile",
     false},
    {"info mode", GROUP_DATA, "info mode", "the memory mode", "info mode: shows the memory mode.\n  example: info mode",
     false},
    {"thread", GROUP_THREADS, "thread [ID]", "focus a thread, or show the focused one",
     "thread: thread N focuses thread N (as set thread N); thread alone names the focused thread.\n"
     "  example: thread 3",
     false},
    {"load", GROUP_FILES, "load FILE", "load another binary file",
     "load: loads another binary file in place of the current one.\n  example: load sort.kxb", false},
};

// Indexed by the GROUP_ enum, so the names must follow its order: GROUP_RUNNING is 0 and names
// "running", and GROUP_FILES is 5 and names "files". The array has N_GROUPS slots. A group added
// to the enum without a name here leaves its slot a null pointer, and command_group_name would
// return that pointer.
const char* const g_group_names[N_GROUPS] = {"running", "breakpoints", "stack", "data", "threads", "files"};

}  // namespace

// Hands out the table itself, which has static storage, so the pointer stays valid for the whole
// process. count must point to writable storage. It receives the number of entries, worked out at
// compile time from the array's size, so an entry added to the table is counted with no other
// change.
const command_entry_t* command_table(size_t* count) {
  *count = sizeof g_table / sizeof g_table[0];
  return g_table;
}

// Checks the index before reading the array. Any group outside 0 to N_GROUPS - 1 gives "?": for
// example, both command_group_name(-1) and command_group_name(N_GROUPS) give "?".
const char* command_group_name(int group) { return group >= 0 && group < N_GROUPS ? g_group_names[group] : "?"; }

// A linear search over the whole table that compares full names, so a short form or a bare first
// word finds nothing. "info" returns none, while "info args" returns its entry. A name of several
// words must be written with exactly one blank between the words, as the table writes them.
const command_entry_t* find_command_entry(const std::string& name) {
  // The loop variable is a reference into the static array, so the address returned is that of the
  // table's own element.
  for (const command_entry_t& c : g_table)
    if (name == c.name) return &c;
  // No entry has exactly that name; callers get a null pointer and must check for it.
  return nullptr;
}

// Walks the table in order, skips the loop's first commands and keeps the text before the first
// blank of each remaining name. Each word is kept once, at the position where it first appears.
// For example, all six "info ..." entries yield a single "info", placed where "info breakpoints"
// stands, and "reverse-stepi" has no blank and is kept whole.
std::vector<std::string> further_command_words() {
  std::vector<std::string> words;
  for (const command_entry_t& c : g_table) {
    // Skipping by name keeps "set" out, since every entry that begins with it is a first command.
    // "thread" still appears, because the later one-word "thread" entry is not a first command
    // even though "thread list" is.
    if (is_first_command(c)) continue;
    std::string name = c.name;
    // find returns npos for a one-word name, and substr(0, npos) then takes the whole name.
    std::string word = name.substr(0, name.find(' '));
    bool seen = false;
    // A linear check against the words gathered so far; seen stays true once any of them equals
    // the new word.
    for (const std::string& w : words) seen = seen || w == word;
    if (!seen) words.push_back(word);
  }
  return words;
}

// Compares the entry's name with each of the N_COMMANDS strings of the commands array, by exact
// text. The name must not be null, since strcmp reads it. In this table, exactly the first
// thirteen entries match.
bool is_first_command(const command_entry_t& entry) {
  for (int c = 0; c < N_COMMANDS; c++)
    if (std::strcmp(commands[c], entry.name) == 0) return true;
  return false;
}

}  // namespace kx
