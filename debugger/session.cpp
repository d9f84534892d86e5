// The debugger's state, start-up, command loop, loading, running and continuing.
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/binary.h"
#include "vm/diagnose.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/oom.h"
#include "common/reader.h"
#include "common/writer.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

// Each color is an empty string until set_colors turns colors on. Messages are printed as color,
// text, COLOR_RESET, so with colors off the same format strings print plain text.
const char* COLOR_INFO = "";
const char* COLOR_ERROR = "";
const char* COLOR_WARNING = "";
const char* COLOR_HIT = "";
const char* COLOR_BRIGHT = "";
const char* COLOR_PRIVATE = "";
const char* COLOR_RESET = "";

// All seven are set together from one flag, either to ANSI terminal escape sequences or to empty
// strings. debugger_main sets them from the color option at the start of a session and turns them
// off at the end, so a later session starts plain again.
void set_colors(bool on) {
  COLOR_INFO = on ? "\033[36;1m" : "";
  COLOR_ERROR = on ? "\033[31;1m" : "";
  COLOR_WARNING = on ? "\033[93;1m" : "";
  COLOR_HIT = on ? "\033[32;1m" : "";
  COLOR_BRIGHT = on ? "\033[37;1m" : "";
  COLOR_PRIVATE = on ? "\033[37;0m" : "";
  COLOR_RESET = on ? "\033[0m" : "";
}

namespace {

// The single debugger state that every command reads and changes; other files reach it through
// debugger(). reset_state fills it at the start of debugger_main.
debugger_t g_debugger;
// Raised by error_printf and by perform_extra for an unknown or ambiguous command. In batch mode a
// nonzero count gives exit status 1.
int g_failures = 0;  // failure messages printed

}  // namespace

// Registered by debugger_main. It writes the error log's message in the error color and flushes at
// once, so the message comes before the fault context that report_result then writes to the same
// stream.
void debugger_error_handler(error_t* e) {
  error_printf(g_debugger.err, "%s%s%s\n", COLOR_ERROR, e->writer->buffer, COLOR_RESET);
  std::fflush(g_debugger.err);
}

// Every failure message goes through here so that it is counted. Callers pass the color and reset
// strings themselves in the format.
void error_printf(FILE* out, const char* format, ...) {
  g_failures++;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

namespace {

// watch_run_ends is called only while a run exists, before its machine is deleted. Afterwards env
// is null, which the commands read as no program running.
void discard_run() {
  if (g_debugger.env) watch_run_ends();
  virtual_machine_t_delete(g_debugger.env);
  g_debugger.env = nullptr;
}

// The old string is freed and replaced by a copy. A run that already exists is discarded, because
// its input was read when it was loaded; the next run reads the new string.
void set_input_string(const char* text) {
  debugger_t& d = g_debugger;
  std::free(d.input_string);
  d.input_string = strdup(text);
  if (d.env) {
    std::fprintf(d.out, "%sstopping active program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
}

// When set, every file this file reads goes through it instead of the file system: the binary, set
// input file and run < FILE.
debugger_file_hook_t g_file_hook = nullptr;

bool g_start_only = false;  // starti: run() stops before the first instruction

// The last command that an empty line at a terminal repeats; none when the last one was other.
std::string g_last_repeatable;

// Reads a whole file (through the file hook when one is set); false when it cannot be
// opened or read.
bool read_file_text(const char* name, std::string* contents) {
  // The hook's answer is returned as is; the file system is not tried after a failing hook.
  if (g_file_hook) return g_file_hook(name, contents);
  return read_whole_file(name, *contents) == FILE_OK;
}

}  // namespace

// The same read, for code outside this file.
bool read_text_file(const char* name, std::string* contents) { return read_file_text(name, contents); }

namespace {

// "set input file": the file's whole text becomes the input string.
void set_input_file(const char* argument) {
  while (*argument == ' ' || *argument == '\t') argument++;
  // Leading blanks were skipped above and trailing blanks and line ends are cut below, so "set
  // input file  data.txt \n" reads "data.txt".
  std::string name(argument);
  while (!name.empty() && std::strchr(" \t\r\n", name.back())) name.pop_back();
  std::string text;
  // When the file cannot be read, the current input string and any run stay as they were.
  if (!read_file_text(name.c_str(), &text)) {
    error_printf(g_debugger.out, "%scannot open %s%s\n", COLOR_ERROR, name.c_str(), COLOR_RESET);
    return;
  }
  set_input_string(text.c_str());
}

// The whole input string is printed on the lines after the header.
void show_input() {
  debugger_t& d = g_debugger;
  if (!d.input_string)
    std::fprintf(d.out, "no input\n");
  else
    std::fprintf(d.out, "input is %s<string>%s\n%s\n", COLOR_INFO, COLOR_RESET, d.input_string);
}

// The first word of an argument (of "print", "help").
std::string first_word_of(const char* argument) {
  while (*argument == ' ' || *argument == '\t') argument++;
  // Stops at the first blank or tab, so "  locals extra" gives "locals" and an empty argument
  // gives "".
  size_t n = std::strcspn(argument, " \t");
  return std::string(argument, n);
}

// A letter or underscore, then letters, digits or underscores: "x_1" is a name, while "1x" and
// "a[2]" are not.
bool is_identifier(const std::string& text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// "print NAME" prints a variable whole; anything else is read as an expression.
void print_command(const char* argument) {
  std::string text(argument);
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  // With nothing but blanks the text becomes empty; "  count \n" becomes "count".
  text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  // An empty text goes to the whole-variable print with an empty name.
  if (text.empty() || is_identifier(text))
    print_variable_in_thread(text.c_str());
  else
    print_expression(text.c_str());
}

// Trims the text the same way print_command does. With no text it lists the displays; otherwise it
// adds one.
void display_command(const char* argument) {
  debugger_t& d = g_debugger;
  std::string text = argument;
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  if (text.empty()) {
    show_displays();
    return;
  }
  display_t shown;
  // Numbers only grow until reset_state, so after displays 1 and 2 and undisplay 2 the next
  // display is 3.
  shown.number = ++d.last_display_number;
  shown.text = text;
  d.displays.push_back(shown);
  // It is shown at once only while a run is stopped in the middle, with state VM_RUNNING.
  if (d.env && d.env->state == VM_RUNNING) {
    std::fprintf(d.out, "%d: ", shown.number);
    print_command(text.c_str());
  }
}

// With no argument every display goes. Otherwise the argument must be one decimal number,
// optionally followed by blanks.
void undisplay_command(const char* argument) {
  debugger_t& d = g_debugger;
  while (*argument == ' ' || *argument == '\t') argument++;
  if (!*argument) {
    d.displays.clear();
    return;
  }
  char* end = nullptr;
  long number = std::strtol(argument, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
  // end equal to argument means no digits were read; a character left after the number means text
  // such as "2x". Both are refused.
  if (end == argument || (end && *end)) {
    error_printf(d.out, "%sgive a display number%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  size_t before = d.displays.size();
  std::erase_if(d.displays, [number](const display_t& x) { return x.number == number; });
  // A number that matches no display counts as a failure.
  if (d.displays.size() == before) error_printf(d.out, "%sno display %ld%s\n", COLOR_ERROR, number, COLOR_RESET);
}

// Silent unless a run exists with state VM_RUNNING. It is called after stops, after reverse
// commands and for info display.
void show_displays() {
  debugger_t& d = g_debugger;
  if (!d.env || d.env->state != VM_RUNNING) return;
  for (const display_t& x : d.displays) {
    std::fprintf(d.out, "%d: ", x.number);
    print_command(x.text.c_str());
  }
}

namespace {


// "set thread N" and "thread N" (named: a missing id is reported). While a run is stopped
// the thread must exist in it.
bool set_thread(const char* argument, bool named) {
  // sscanf reads a leading integer, so "3 more" gives 3. For set thread (named false) a text with
  // no number fails without a message.
  debugger_t& d = g_debugger;
  int id;
  if (std::sscanf(argument, "%d", &id) != 1) {
    if (named) error_printf(d.out, "%sgive a thread id%s\n", COLOR_ERROR, COLOR_RESET);
    return false;
  }
  // For thread N a run in any state past loading counts, so a finished or failed run's threads can
  // still be chosen. For set thread only VM_RUNNING does.
  bool stopped = d.env && (d.env->state == VM_RUNNING || (named && d.env->state != VM_LOADED));
  // thread N needs a run; set thread without one stores any id. For example, set thread -1 stores
  // -1, which show_focus reads as no thread focused.
  if ((stopped && (id < 0 || !find_thread(d.env, uint64_t(id)))) || (named && !stopped)) {
    error_printf(d.out, "%sno thread %d%s\n", COLOR_ERROR, id, COLOR_RESET);
    return false;
  }
  d.focused_thread = id;
  return true;
}

// Short forms of commands.
const char* const aliases[][2] = {
    {"b", "break"}, {"c", "continue"}, {"s", "step"}, {"n", "next"}, {"p", "print"},
    {"q", "quit"},  {"r", "run"},      {"bt", "backtrace"}, {"l", "list"}, {"si", "stepi"},
    {"u", "until"}, {"i", "info"},     {"where", "backtrace"}, {"rsi", "reverse-stepi"},
    {"rs", "reverse-step"}, {"rn", "reverse-next"}, {"rc", "reverse-continue"},
};

// The command that a first word names: itself, a short form, or the one command it begins
// (the loop's first commands win over the others); empty when none or several.
std::string resolve_word(const std::string& word, bool* ambiguous) {
  *ambiguous = false;
  // Short forms are checked first, then exact further command words, then beginnings.
  for (const auto& a : aliases)
    if (word == a[0]) return a[1];
  std::vector<std::string> words = further_command_words();
  for (const std::string& w : words)
    if (word == w) return word;
  // first takes the one-word entries of commands[] that the word begins; other takes the further
  // command words it begins.
  std::vector<std::string> first, other;
  for (int c = 0; c < N_COMMANDS; c++)
    if (!std::strchr(commands[c], ' ') && std::strncmp(commands[c], word.c_str(), word.size()) == 0)
      first.emplace_back(commands[c]);
  for (const std::string& w : words)
    if (w.compare(0, word.size(), word) == 0) other.push_back(w);
  // A single match among the first commands wins even when further words also begin with the word.
  // A further word wins only when no first command matches. Two or more matches in all make the
  // word ambiguous.
  if (first.size() == 1) return first[0];
  if (first.empty() && other.size() == 1) return other[0];
  *ambiguous = first.size() + other.size() > 1;
  return "";
}

// The text with its words separated by single blanks.
std::string single_blanks(const std::string& text) {
  // "  set   input\tfile " becomes "set input file"; a text of blanks only becomes "".
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (!out.empty()) out += ' ';
    out += text.substr(start, end - start);
    at = end;
  }
  return out;
}

// The usage is padded to 26 columns so the summaries line up.
void print_table_line(FILE* out, const command_entry_t& c) { std::fprintf(out, "  %-26s %s\n", c.usage, c.summary); }

// help: the specified first line with the loop's first commands, then every further command
// on a line of its own, by group.
void show_commands() {
  // The first line names commands[] in order. Each group then gets its heading only if it has an
  // entry that is not one of those first commands.
  FILE* out = g_debugger.out;
  std::fprintf(out, "available commands: %s", COLOR_BRIGHT);
  for (int c = 0; c < N_COMMANDS; c++) std::fprintf(out, "%s%s", c ? ", " : "", commands[c]);
  std::fprintf(out, "%s\n", COLOR_RESET);
  size_t n;
  const command_entry_t* table = command_table(&n);
  for (int g = 0; g < N_GROUPS; g++) {
    bool heading = false;
    for (size_t i = 0; i < n; i++) {
      if (table[i].group != g || is_first_command(table[i])) continue;
      if (!heading) std::fprintf(out, "%s:\n", command_group_name(g));
      heading = true;
      print_table_line(out, table[i]);
    }
  }
  std::fprintf(out, "help COMMAND explains a command; short forms: b c s n si p q r bt l u i rsi rs rn rc\n");
}

// The lookup goes in stages. First comes the longest table name that is the text or begins it.
// Next, the first word is resolved as a short form or beginning and matched with the rest. Next
// come the lines of the entries that the resolved word begins. Last come the lines of the entries
// that the whole text begins.
void help_command(const char* argument) {
  debugger_t& d = g_debugger;
  std::string text = single_blanks(argument);
  if (text.empty()) {
    show_commands();
    return;
  }
  size_t n;
  const command_entry_t* table = command_table(&n);
  // The longest command whose words begin the text.
  const command_entry_t* found = nullptr;
  for (size_t i = 0; i < n; i++) {
    std::string name = table[i].name;
    // The blank after the name keeps "info" from matching a text such as "information", while
    // "info locals" still begins with "info".
    bool begins = text == name || text.compare(0, name.size() + 1, name + " ") == 0;
    if (begins && (!found || name.size() > std::strlen(found->name))) found = &table[i];
  }
  if (!found) {
    // A short form or a unique beginning of the first word.
    std::string word = text.substr(0, text.find(' '));
    bool ambiguous = false;
    std::string name = resolve_word(word, &ambiguous);
    if (ambiguous) {
      error_printf(d.out, "%sambiguous command %s%s\n", COLOR_ERROR, word.c_str(), COLOR_RESET);
      return;
    }
    if (!name.empty()) {
      // rest keeps its leading blank, so "b foo" with b resolved to break gives "break foo".
      std::string rest = text.size() > word.size() ? text.substr(word.size()) : "";
      std::string whole = name + rest;
      for (size_t i = 0; i < n && !found; i++)
        if (whole == table[i].name) found = &table[i];
      // Used when the whole text names no entry but the resolved word alone does.
      if (!found) found = find_command_entry(name);
      if (!found) {
        // The first word of several commands ("info"): their lines.
        bool any = false;
        for (size_t i = 0; i < n; i++) {
          if (std::strncmp(table[i].name, (name + " ").c_str(), name.size() + 1) != 0) continue;
          print_table_line(d.out, table[i]);
          any = true;
        }
        if (any) return;
      }
    }
  }
  if (!found) {
    // The first words of several commands ("set", "variable").
    bool any = false;
    for (size_t i = 0; i < n; i++) {
      // For example, "help set" lists every entry whose name begins with "set ".
      if (std::strncmp(table[i].name, (text + " ").c_str(), text.size() + 1) != 0) continue;
      print_table_line(d.out, table[i]);
      any = true;
    }
    if (any) return;
    error_printf(d.out, "%sno command %s; help lists the commands%s\n", COLOR_ERROR, text.c_str(), COLOR_RESET);
    return;
  }
  std::fprintf(d.out, "%s\n", found->help);
}

bool perform(const std::string& text);

// thread alone: the focused thread, or the one print looks through.
void show_focus() {
  // Three cases. The focused thread exists in the run, or a focus is set with no run: that id is
  // named. A run past loading has threads: the first one is named. Otherwise there is no focus. A
  // focus set to an id missing from the run falls to the second case.
  debugger_t& d = g_debugger;
  virtual_machine_t* vm = d.env;
  thread_t* t = vm && d.focused_thread >= 0 ? find_thread(vm, uint64_t(d.focused_thread)) : nullptr;
  if (t || (d.focused_thread >= 0 && !vm)) {
    std::fprintf(d.out, "focused thread %d\n", d.focused_thread);
  } else if (vm && vm->state != VM_LOADED && vm->n_thr > 0) {
    std::fprintf(d.out, "no thread focused; print looks through thread %" PRIu64 "\n", uint64_t(vm->threads[0]->id));
  } else {
    std::fprintf(d.out, "no thread focused\n");
  }
}

// The commands beside the loop's first ones, short forms and unique beginnings.
bool perform_extra(const std::string& text) {
  // The text is split into its first word, the rest with its leading blank (passed on to perform),
  // and the argument without leading blanks.
  debugger_t& d = g_debugger;
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) {
    // A line of blanks counts as a failure, like an unknown word.
    g_failures++;
    std::fprintf(d.out, "unknown command\n");
    return true;
  }
  size_t end = text.find_first_of(" \t", start);
  std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string rest = end == std::string::npos ? "" : text.substr(end);
  size_t skip = rest.find_first_not_of(" \t");
  std::string argument = skip == std::string::npos ? "" : rest.substr(skip);
  bool ambiguous = false;
  std::string name = resolve_word(word, &ambiguous);
  // Cleared for every command that reaches this point. It is set again at the end only for table
  // entries marked as repeating.
  g_last_repeatable.clear();
  if (name.empty()) {
    g_failures++;
    std::fprintf(d.out, ambiguous ? "ambiguous command\n" : "unknown command\n");
    return true;
  }
  for (int c = 0; c < N_COMMANDS; c++)
    if (name == commands[c]) return perform(command_text((name + rest).c_str()));
  if (name == "step") step_command(RUN_STEP);
  else if (name == "stepi") step_command(RUN_STEPI);
  else if (name == "next") step_command(RUN_NEXT);
  else if (name == "finish") step_command(RUN_FINISH);
  else if (name == "break") break_command(argument.c_str());
  else if (name == "delete") change_breakpoint(argument.c_str(), -1);
  else if (name == "disable") change_breakpoint(argument.c_str(), 0);
  else if (name == "enable") change_breakpoint(argument.c_str(), 1);
  else if (name == "list") list_command(argument.c_str());
  else if (name == "backtrace") backtrace();
  else if (name == "load") {
    if (argument.empty()) {
      error_printf(d.out, "%sgive a binary file%s\n", COLOR_ERROR, COLOR_RESET);
    } else {
      while (!argument.empty() && std::strchr(" \t\r", argument.back())) argument.pop_back();
      d.binary_file_name = argument;
      load_file();
    }
  }
  else if (name == "up") move_frame(argument.c_str(), 1);
  else if (name == "down") move_frame(argument.c_str(), -1);
  else if (name == "thread") {
    if (argument.empty())
      show_focus();
    else if (set_thread(argument.c_str(), true))
      std::fprintf(d.out, "focused thread %d\n", d.focused_thread);
  }
  else if (name == "tbreak") break_command(argument.c_str(), true);
  else if (name == "until" || name == "advance") {
    if (name == "advance" && argument.empty()) error_printf(d.out, "%susage: advance LINE%s\n", COLOR_ERROR, COLOR_RESET);
    else until_command(argument.c_str());
  }
  else if (name == "condition") condition_command(argument.c_str());
  else if (name == "ignore") ignore_command(argument.c_str());
  else if (name == "display") display_command(argument.c_str());
  else if (name == "starti") {
    // Set only around this call, so every other run goes straight on with cont.
    g_start_only = true;
    run();
    g_start_only = false;
  }
  else if (name == "reverse-stepi") reverse_command(REVERSE_STEPI);
  else if (name == "reverse-step") reverse_command(REVERSE_STEP);
  else if (name == "reverse-next") reverse_command(REVERSE_NEXT);
  else if (name == "reverse-continue") reverse_command(REVERSE_CONTINUE);
  else if (name == "watch") watch_command(argument.c_str(), WATCH_WRITE);
  else if (name == "rwatch") watch_command(argument.c_str(), WATCH_READ);
  else if (name == "awatch") watch_command(argument.c_str(), WATCH_ACCESS);
  else if (name == "undisplay") undisplay_command(argument.c_str());
  else if (name == "info") {
    std::string what = first_word_of(argument.c_str());
    // breakpoints and mode accept any beginning ("b", "br", "m"); the other words must be whole.
    // An empty word gets the usage message.
    if (!what.empty() && std::strncmp("breakpoints", what.c_str(), what.size()) == 0) info_breakpoints();
    else if (what == "wt") info_wt();
    else if (what == "profile") info_profile();
    else if (!what.empty() && std::strncmp("mode", what.c_str(), what.size()) == 0) info_mode();
    else if (what == "args") info_args();
    else if (what == "locals") info_locals();
    else if (what == "display") show_displays();
    else error_printf(d.out, "%sinfo wt, info profile, info mode, info breakpoints, info args, info locals or info display%s\n",
                      COLOR_ERROR, COLOR_RESET);
  }
  // The name is kept without its argument. An empty line later replays "until", for example, with
  // no argument.
  if (const command_entry_t* c = find_command_entry(name))
    if (c->repeats) g_last_repeatable = name;
  return true;
}

// Carries out one command text; false when the loop is to end.
bool perform(const std::string& text) {
  // The first entry of commands[] that the text begins with wins. An entry that begins another
  // entry therefore has to come after it in commands[], or it would take that entry's texts.
  int found = -1;
  for (int c = 0; c < N_COMMANDS && found < 0; c++)
    if (text.compare(0, std::strlen(commands[c]), commands[c]) == 0) found = c;
  // The argument is what follows the command's words and the blank after them.
  const char* argument = "";
  if (found >= 0) {
    size_t words = std::strlen(commands[found]);
    // The command's words and the one character after them are skipped: "print x" gives "x", and
    // "print" alone gives "".
    argument = text.c_str() + (text.size() > words ? words + 1 : words);
  }
  switch (found) {
    case CMD_QUIT: return false;
    case CMD_SET_INPUT_STRING: set_input_string(argument); break;
    case CMD_SET_INPUT_FILE: set_input_file(argument); break;
    case CMD_RELOAD: load_file(); break;
    case CMD_INPUT: show_input(); break;
    case CMD_RUN: {
      // run < FILE: the file's text becomes the input first.
      const char* at = argument;
      while (*at == ' ' || *at == '\t') at++;
      // The file's text replaces the input directly; run then discards any existing run itself.
      if (*at == '<') {
        std::string name = single_blanks(at + 1);
        if (name.empty()) {
          error_printf(g_debugger.out, "%susage: run < FILE%s\n", COLOR_ERROR, COLOR_RESET);
          break;
        }
        std::string contents;
        if (!read_file_text(name.c_str(), &contents)) {
          error_printf(g_debugger.out, "%scannot open %s%s\n", COLOR_ERROR, name.c_str(), COLOR_RESET);
          break;
        }
        std::free(g_debugger.input_string);
        g_debugger.input_string = strdup(contents.c_str());
      }
      run();
      break;
    }
    // Returns here so the repeat just set is not cleared. command_loop leaves it alone for a line
    // beginning with continue, so an empty line repeats continue.
    case CMD_CONTINUE:
      cont();
      g_last_repeatable = "continue";
      return true;
    case CMD_HELP:
      // A word that begins with help ("helpme") is help; what follows that word is its argument.
      if (text.size() > 4 && text[4] != ' ') {
        // Everything after the first blank is the argument; with no blank it is "".
        size_t blank = text.find(' ');
        argument = blank == std::string::npos ? "" : text.c_str() + blank + 1;
      }
      help_command(argument);
      break;
    case CMD_DESCRIBE: describe(); break;
    case CMD_THREAD_LIST: show_threads(); break;
    case CMD_VARIABLE_LIST: variable_list(); break;
    // Passes the whole text after the command's words, blank included; sscanf skips leading blanks
    // anyway.
    case CMD_SET_THREAD: set_thread(text.c_str() + std::strlen(commands[CMD_SET_THREAD]), false); break;
    case CMD_PRINT: print_command(argument); break;
    // Also taken when no first command matched (found is -1).
    default: return perform_extra(text);
  }
  return true;
}

void command_loop() {
  debugger_t& d = g_debugger;
  for (;;) {
    // The prompt and the typed line appear bright; the reset after the read returns later output
    // to normal.
    std::fprintf(d.out, "%s", COLOR_BRIGHT);
    std::fflush(d.out);
    char* line = line_edit_read(">> ", d.in, d.out);
    std::fprintf(d.out, "%s", COLOR_RESET);
    std::fflush(d.out);
    if (!line) {  // end of input: at a terminal the shell's prompt starts on a line of its own
      if (isatty(fileno(d.in))) std::fprintf(d.out, "\n");
      return;
    }
    if (line_edit_dropped()) {  // Control-C: the line is dropped, the prompt asks again
      std::free(line);
      std::fprintf(d.out, "\n");
      continue;
    }
    // History keeps the line as typed, while the command carried out is the command text derived
    // from it.
    std::string text = command_text(line);
    bool empty = text.find_first_not_of(" \t") == std::string::npos;
    if (!empty) line_edit_history_add(line);
    std::free(line);
    // An empty line at a terminal repeats the last step, next, stepi or continue.
    if (empty && !g_last_repeatable.empty() && isatty(fileno(d.in))) text = g_last_repeatable;
    // Any other non-empty line drops the repeat before it runs. perform_extra or the continue case
    // may then set it again.
    if (!empty && text.compare(0, 8, "continue") != 0) g_last_repeatable.clear();
    clear_interrupt();  // a Control-C typed before the command is not for it
    bool go_on = perform(text);
    std::fflush(d.out);
    if (!go_on) return;
  }
}

// Called at the start of debugger_main. It sets the fields without freeing what they held;
// release_state frees them at the session's end.
void reset_state(FILE* in, FILE* out, FILE* err) {
  debugger_t& d = g_debugger;
  d.in = in;
  d.out = out;
  d.err = err;
  d.outw = nullptr;
  d.binary_file_name.clear();
  d.binary_file = nullptr;
  d.binary_length = 0;
  d.input_string = nullptr;
  d.input_needed = false;
  d.env = nullptr;
  d.image = nullptr;
  d.focused_thread = -1;
  d.selected_frame = 0;
  d.breakpoints.clear();
  d.last_breakpoint_number = 0;
  d.displays.clear();
  d.last_display_number = 0;
  clear_watchpoints();
  g_last_repeatable.clear();
}

// Order matters here. Watchpoints are cleared before the run is discarded, and the writer is
// detached from out before it is deleted. The error handler is unregistered before the error log
// goes.
void release_state() {
  debugger_t& d = g_debugger;
  clear_watchpoints();  // ended with the session, not deleted one by one
  discard_run();
  virtual_machine_t_delete(d.image);
  d.image = nullptr;
  std::free(d.binary_file);
  d.binary_file = nullptr;
  std::free(d.input_string);
  d.input_string = nullptr;
  d.outw->stream = nullptr;  // the stream belongs to the caller
  writer_t_delete(d.outw);
  d.outw = nullptr;
  register_error_handler(nullptr);
  delete_errors();
}

}  // namespace

debugger_t& debugger() { return g_debugger; }

void debugger_set_file_hook(debugger_file_hook_t hook) { g_file_hook = hook; }

// The old binary and image go first, so a failed load leaves no file loaded and run then reports
// it. input_needed is reset with them.
void load_file() {
  debugger_t& d = g_debugger;
  d.input_needed = false;
  std::free(d.binary_file);
  d.binary_file = nullptr;
  d.binary_length = 0;
  virtual_machine_t_delete(d.image);
  d.image = nullptr;
  const char* name = d.binary_file_name.c_str();
  std::string bytes;
  if (!read_file_text(name, &bytes)) {
    error_printf(d.out, "%scannot open %s%s\n", COLOR_ERROR, name, COLOR_RESET);
    std::fprintf(d.out, "no file loaded\n");
    return;
  }
  size_t length = bytes.size();
  // The bytes need at least two, a header tag first and the binary version second, and must fit
  // the int kept in binary_length.
  if (length < 2 || bytes[0] != char(TAG_HEADER) || bytes[1] != char(BINARY_VERSION) || length > INT32_MAX) {
    error_printf(d.out, "%s%s is not a valid binary file%s\n", COLOR_ERROR, name, COLOR_RESET);
    std::fprintf(d.out, "no file loaded\n");
    return;
  }
  // The bytes are kept in a buffer of their own, which run and the reverse replays load from.
  d.binary_file = static_cast<unsigned char*>(checked_malloc(length));
  std::memcpy(d.binary_file, bytes.data(), length);
  d.binary_length = int(length);
  // A run in progress is discarded only once the new file has been accepted.
  if (d.env) {
    std::fprintf(d.out, "%sresetting active program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
  describe();
}

// Checks run in order: a file, then input when one is needed. Then any old run is discarded and a
// new one is built and read in.
void run() {
  debugger_t& d = g_debugger;
  if (!d.binary_file) {
    error_printf(d.out, "%sno binary file loaded%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.input_needed && !d.input_string) {
    error_printf(d.out, "%sno input%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.env) {
    if (d.env->state != VM_LOADED) std::fprintf(d.out, "%srestarting program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
  std::fflush(d.out);
  // Noted before loading, so reverse replays can count thread ids again from where this run began.
  note_run_start();
  int loaded = virtual_machine_load(d.binary_file, uint32_t(d.binary_length), &d.env);
  // Any other load result goes on. A null machine then gets cont's "no program running".
  if (loaded == LOAD_TRUNCATED || loaded == LOAD_TOO_LARGE) {
    std::fprintf(d.out, "%scorrupted file%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.env && d.input_needed) {
    reader_t* input = reader_t_new(READER_STRING, d.input_string);
    int result = read_input(input, d.env);
    reader_t_delete(input);
    // describe_fault writes where the reading stopped, and the half-built run is discarded.
    if (result != 0) {
      writer_t w = stream_writer(d.err);  // where the reading stopped, as kxrun says it
      describe_fault(&w, d.env);
      std::fflush(d.err);
      discard_run();
      return;
    }
  }
  if (g_start_only) {  // starti: before the first instruction
    // Step 0 makes the reverse commands answer "nothing to go back to" at this stop.
    set_run_steps(0);
    print_stop(d.env);
    return;
  }
  cont();
}

void cont() {
  debugger_t& d = g_debugger;
  virtual_machine_t* vm = d.env;
  // A run still in state VM_LOADED (after starti) is allowed and starts here.
  if (!vm || vm->state == VM_FINISHED || vm->state == VM_ERROR) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fflush(d.out);
  report_result(run_controlled(RUN_CONTINUE));
}

// The result selects the report. -1 means the program finished: outputs, then work and time. Below
// -1 with VM_ERROR is a runtime error. A positive value is a breakpoint of the program with that
// number. Anything else goes to report_stop.
void report_result(int result) {
  debugger_t& d = g_debugger;
  virtual_machine_t* vm = d.env;
  if (result == -1) {
    std::fprintf(d.out, "%sprogram finished%s\n", COLOR_INFO, COLOR_RESET);
    for (uint32_t i = 0; i < vm->n_out; i++) write_output(d.outw, vm, int(i));
    std::fprintf(d.out, "%swork: %" PRId64 "\ntime: %" PRId64 "%s\n", COLOR_INFO, int64_t(vm->W),
                 int64_t(vm->T), COLOR_RESET);
  } else if (result < -1 && vm && vm->state == VM_ERROR) {
    // The error's message has been written; its context follows it on the same stream, and
    // the stopped run stays for inspection.
    writer_t w = stream_writer(d.err);
    describe_fault(&w, vm);
    std::fflush(d.err);
    // The focus goes to the failing thread.
    if (vm->fault.thread) d.focused_thread = int(vm->fault.thread->id);
    report_stop(result);
  } else if (result > 0) {
    // A breakpoint of the program (@N): the stop format of every breakpoint, with its number
    // as the source gives it, then the line of the breakpoint and W/T.
    int hits = 0;
    // Only active threads whose hit flag is set are counted.
    for (int i = 0; i < vm->n_thr; i++)
      if (!vm->threads[i]->inactive && vm->threads[i]->hit) hits++;
    d.selected_frame = 0;
    std::fprintf(d.out, "%sbreakpoint @%d, ", COLOR_HIT, result);
    print_frame_description(vm, 0, true);
    std::fprintf(d.out, ", hit by %d thread(s)%s\n", hits, COLOR_RESET);
    // instr_pc is the instruction just run, matching the true passed to print_frame_description
    // above.
    print_position(vm, position_at(vm, uint32_t(vm->instr_pc)));
    print_work_time_line(vm);
    show_displays();
  } else {
    report_stop(result);
  }
  std::fflush(d.out);
}

// Command-line parsing can end the call at once with its own status. Colors are on when always is
// set, or when auto is set and out is a terminal.
int debugger_main(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  reset_state(in, out, err);
  debugger_t& d = g_debugger;
  kxdb_options_t options;
  int command_line = parse_command_line(argc, argv, out, err, options);
  if (command_line != START_SESSION) return command_line;
  int out_fd = fileno(out);
  set_colors(options.color == COLOR_MODE_ALWAYS ||
             (options.color == COLOR_MODE_AUTO && out_fd >= 0 && isatty(out_fd)));
  d.binary_file_name = options.file;
  g_failures = 0;
  d.outw = writer_t_new(WRITER_STREAM);
  d.outw->stream = out;
  load_file();
  register_error_handler(debugger_error_handler);
  catch_interrupts(true);
  // Taken before the command-line commands run, so a later successful load command does not clear
  // the failure from the exit status.
  bool load_failed = !d.binary_file;
  if (!options.input_file.empty()) set_input_file(options.input_file.c_str());
  int status = 0;
  bool go_on = true;
  // The commands run in order until one of them is quit; the command loop is then skipped as well.
  for (size_t i = 0; i < options.commands.size() && go_on; i++) {
    go_on = perform(command_text(options.commands[i].c_str()));
    std::fflush(out);
  }
  if (options.batch) {
    // No greeting and no command loop; status 1 when something failed.
    status = load_failed || g_failures > 0 ? 1 : 0;
  } else {
    line_edit_set_completion(completion);
    std::fprintf(out, "type %shelp%s for the list of commands\n", COLOR_BRIGHT, COLOR_RESET);
    if (go_on) command_loop();
    // The terminal goes back to the state it had before the first edited line.
    line_edit_end();
  }
  std::fflush(out);
  // Interrupts are handled by the debugger for exactly the span of the session.
  catch_interrupts(false);
  release_state();
  set_colors(false);
  return status;
}

}  // namespace kx
