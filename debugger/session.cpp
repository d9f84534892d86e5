// The debugger's state, start-up, command loop, loading, running and continuing.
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
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

const char* COLOR_INFO = "";
const char* COLOR_ERROR = "";
const char* COLOR_WARNING = "";
const char* COLOR_HIT = "";
const char* COLOR_BRIGHT = "";
const char* COLOR_PRIVATE = "";
const char* COLOR_RESET = "";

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

debugger_t g_debugger;
int g_failures = 0;  // failure messages printed

}  // namespace

void error_printf(FILE* out, const char* format, ...) {
  g_failures++;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

namespace {

void error_handler(error_t* e) {
  error_printf(g_debugger.err, "%s%s%s\n", COLOR_ERROR, e->writer->buffer, COLOR_RESET);
  std::fflush(g_debugger.err);
}

void discard_run() {
  virtual_machine_t_delete(g_debugger.env);
  g_debugger.env = nullptr;
}

void set_input_string(const char* text) {
  debugger_t& d = g_debugger;
  std::free(d.input_string);
  d.input_string = strdup(text);
  if (d.env) {
    std::fprintf(d.out, "%sstopping active program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
}

debugger_file_hook_t g_file_hook = nullptr;

// The last command that an empty line at a terminal repeats; none when the last one was other.
std::string g_last_repeatable;

// Reads a whole file (through the file hook when one is set); false when it cannot be
// opened or read.
bool read_file_text(const char* name, std::string* contents) {
  if (g_file_hook) return g_file_hook(name, contents);
  return read_whole_file(name, *contents) == FILE_OK;
}

}  // namespace

bool read_text_file(const char* name, std::string* contents) { return read_file_text(name, contents); }

namespace {

// "set input file": the file's whole text becomes the input string.
void set_input_file(const char* argument) {
  while (*argument == ' ' || *argument == '\t') argument++;
  std::string name(argument);
  while (!name.empty() && std::strchr(" \t\r\n", name.back())) name.pop_back();
  std::string text;
  if (!read_file_text(name.c_str(), &text)) {
    error_printf(g_debugger.out, "%scannot open %s%s\n", COLOR_ERROR, name.c_str(), COLOR_RESET);
    return;
  }
  set_input_string(text.c_str());
}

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
  size_t n = std::strcspn(argument, " \t");
  return std::string(argument, n);
}

void show_commands() {
  FILE* out = g_debugger.out;
  std::fprintf(out, "available commands: %s", COLOR_BRIGHT);
  for (int c = 0; c < N_COMMANDS; c++) std::fprintf(out, "%s%s", c ? ", " : "", commands[c]);
  std::fprintf(out, "%s\n", COLOR_RESET);
}

// "set thread N" and "thread N" (named: a missing id is reported). While a run is stopped
// the thread must exist in it.
bool set_thread(const char* argument, bool named) {
  debugger_t& d = g_debugger;
  int id;
  if (std::sscanf(argument, "%d", &id) != 1) {
    if (named) error_printf(d.out, "%sgive a thread id%s\n", COLOR_ERROR, COLOR_RESET);
    return false;
  }
  if (d.env && d.env->state == VM_RUNNING && (id < 0 || !find_thread(d.env, uint64_t(id)))) {
    error_printf(d.out, "%sno thread %d%s\n", COLOR_ERROR, id, COLOR_RESET);
    return false;
  }
  d.focused_thread = id;
  return true;
}

// The commands beside the loop's first ones: name, what "help NAME" says, repeatable by an
// empty line at a terminal.
struct extra_command_t {
  const char* name;
  const char* help;
  bool repeats;
};

const extra_command_t extra_commands[] = {
    {"step", "step: runs until the focused group reaches another source line, entering calls.\n  example: step", true},
    {"stepi", "stepi: executes one machine step, one instruction of the current group (one unit of T).\n  example: stepi", true},
    {"next", "next: as step, but runs calls through to their end.\n  example: next", true},
    {"finish", "finish: runs until the current function returns.\n  example: finish", false},
    {"break", "break: sets a breakpoint at the first instruction of a source line.\n  example: break first.kx:9   or   break 9", false},
    {"delete", "delete: removes a line breakpoint.\n  example: delete 1", false},
    {"disable", "disable: keeps a line breakpoint but no longer stops there.\n  example: disable 1", false},
    {"enable", "enable: makes a disabled line breakpoint stop again.\n  example: enable 1", false},
    {"info", "info: info wt shows work, time, threads and groups so far; info mode the memory mode;\n"
             "  info breakpoints the line breakpoints.\n  example: info wt", false},
    {"list", "list: shows the source around the stop, or around a line.\n  example: list   or   list 12", false},
    {"backtrace", "backtrace: the function frames of the run, innermost first, with positions.\n  example: backtrace", false},
    {"thread", "thread: thread N focuses thread N (as set thread N); thread list lists the active threads.\n"
               "  example: thread 3", false},
};

// Short forms of commands.
const char* const aliases[][2] = {
    {"b", "break"}, {"c", "continue"}, {"s", "step"}, {"n", "next"}, {"p", "print"},
    {"q", "quit"},  {"r", "run"},      {"bt", "backtrace"}, {"l", "list"}, {"si", "stepi"},
};

// The command that a first word names: itself, a short form, or the one command it begins
// (the loop's first commands win over the others); empty when none or several.
std::string resolve_word(const std::string& word, bool* ambiguous) {
  *ambiguous = false;
  for (const auto& a : aliases)
    if (word == a[0]) return a[1];
  for (const extra_command_t& c : extra_commands)
    if (word == c.name) return word;
  std::vector<std::string> first, other;
  for (int c = 0; c < N_COMMANDS; c++)
    if (!std::strchr(commands[c], ' ') && std::strncmp(commands[c], word.c_str(), word.size()) == 0)
      first.emplace_back(commands[c]);
  for (const extra_command_t& c : extra_commands)
    if (std::strncmp(c.name, word.c_str(), word.size()) == 0) other.emplace_back(c.name);
  if (first.size() == 1) return first[0];
  if (first.empty() && other.size() == 1) return other[0];
  *ambiguous = first.size() + other.size() > 1;
  return "";
}

void help_command(const char* argument) {
  debugger_t& d = g_debugger;
  std::string word = first_word_of(argument);
  bool ambiguous = false;
  std::string name = word.empty() ? "" : resolve_word(word, &ambiguous);
  for (const extra_command_t& c : extra_commands) {
    if (name == c.name) {
      std::fprintf(d.out, "%s\n", c.help);
      return;
    }
  }
  show_commands();
}


bool perform(const std::string& text);

// The commands beside the loop's first ones, short forms and unique beginnings.
bool perform_extra(const std::string& text) {
  debugger_t& d = g_debugger;
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) {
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
  else if (name == "thread") {
    if (set_thread(argument.c_str(), true)) std::fprintf(d.out, "focused thread %d\n", d.focused_thread);
  }
  else if (name == "info") {
    std::string what = first_word_of(argument.c_str());
    if (!what.empty() && std::strncmp("breakpoints", what.c_str(), what.size()) == 0) info_breakpoints();
    else if (what == "wt") info_wt();
    else if (!what.empty() && std::strncmp("mode", what.c_str(), what.size()) == 0) info_mode();
    else error_printf(d.out, "%sinfo wt, info mode or info breakpoints%s\n", COLOR_ERROR, COLOR_RESET);
  }
  for (const extra_command_t& c : extra_commands)
    if (name == c.name && c.repeats) g_last_repeatable = name;
  return true;
}

// Carries out one command text; false when the loop is to end.
bool perform(const std::string& text) {
  int found = -1;
  for (int c = 0; c < N_COMMANDS && found < 0; c++)
    if (text.compare(0, std::strlen(commands[c]), commands[c]) == 0) found = c;
  // The argument is what follows the command's words and the blank after them.
  const char* argument = "";
  if (found >= 0) {
    size_t words = std::strlen(commands[found]);
    argument = text.c_str() + (text.size() > words ? words + 1 : words);
  }
  switch (found) {
    case CMD_QUIT: return false;
    case CMD_SET_INPUT_STRING: set_input_string(argument); break;
    case CMD_SET_INPUT_FILE: set_input_file(argument); break;
    case CMD_RELOAD: load_file(); break;
    case CMD_INPUT: show_input(); break;
    case CMD_RUN: run(); break;
    case CMD_CONTINUE:
      cont();
      g_last_repeatable = "continue";
      return true;
    case CMD_HELP: help_command(argument); break;
    case CMD_DESCRIBE: describe(); break;
    case CMD_THREAD_LIST: show_threads(); break;
    case CMD_VARIABLE_LIST: variable_list(); break;
    case CMD_SET_THREAD: set_thread(text.c_str() + std::strlen(commands[CMD_SET_THREAD]), false); break;
    case CMD_PRINT: print_variable_in_thread(first_word_of(argument).c_str()); break;
    default: return perform_extra(text);
  }
  return true;
}

void command_loop() {
  debugger_t& d = g_debugger;
  for (;;) {
    std::fprintf(d.out, "%s", COLOR_BRIGHT);
    std::fflush(d.out);
    char* line = line_edit_read(">> ", d.in, d.out);
    std::fprintf(d.out, "%s", COLOR_RESET);
    std::fflush(d.out);
    if (!line) return;  // end of input
    if (line_edit_dropped()) {  // Control-C: the line is dropped, the prompt asks again
      std::free(line);
      std::fprintf(d.out, "\n");
      continue;
    }
    std::string text = command_text(line);
    bool empty = text.find_first_not_of(" \t") == std::string::npos;
    if (!empty) line_edit_history_add(line);
    std::free(line);
    // An empty line at a terminal repeats the last step, next, stepi or continue.
    if (empty && !g_last_repeatable.empty() && isatty(fileno(d.in))) text = g_last_repeatable;
    if (!empty && text.compare(0, 8, "continue") != 0) g_last_repeatable.clear();
    bool go_on = perform(text);
    std::fflush(d.out);
    if (!go_on) return;
  }
}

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
  d.breakpoints.clear();
  d.last_breakpoint_number = 0;
  g_last_repeatable.clear();
}

void release_state() {
  debugger_t& d = g_debugger;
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
  if (length < 2 || bytes[0] != char(TAG_HEADER) || bytes[1] != char(BINARY_VERSION) || length > INT32_MAX) {
    error_printf(d.out, "%s%s is not a valid binary file%s\n", COLOR_ERROR, name, COLOR_RESET);
    std::fprintf(d.out, "no file loaded\n");
    return;
  }
  d.binary_file = static_cast<unsigned char*>(checked_malloc(length));
  std::memcpy(d.binary_file, bytes.data(), length);
  d.binary_length = int(length);
  if (d.env) {
    std::fprintf(d.out, "%sresetting active program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
  describe();
}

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
  int loaded = virtual_machine_load(d.binary_file, uint32_t(d.binary_length), &d.env);
  if (loaded == LOAD_TRUNCATED || loaded == LOAD_TOO_LARGE) {
    std::fprintf(d.out, "%scorrupted file%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.env && d.input_needed) {
    reader_t* input = reader_t_new(READER_STRING, d.input_string);
    int result = read_input(input, d.env);
    reader_t_delete(input);
    if (result != 0) {
      discard_run();
      return;
    }
  }
  cont();
}

void cont() {
  debugger_t& d = g_debugger;
  virtual_machine_t* vm = d.env;
  if (!vm || vm->state == VM_FINISHED || vm->state == VM_ERROR) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fflush(d.out);
  report_result(run_controlled(RUN_CONTINUE));
}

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
    report_stop(result);
  } else if (result > 0) {
    int hits = 0;
    for (int i = 0; i < vm->n_thr; i++)
      if (!vm->threads[i]->inactive && vm->threads[i]->hit) hits++;
    std::fprintf(d.out, "%sbreakpoint @%d hit by %d thread(s)%s\n", COLOR_HIT, result, hits, COLOR_RESET);
    source_position_t at;
    if (debug_position(vm->debug, uint32_t(vm->instr_pc), &at))
      std::fprintf(d.out, "%s%s: %d %s\n", COLOR_WARNING, at.file, int(at.line), COLOR_RESET);
  } else {
    report_stop(result);
  }
  std::fflush(d.out);
}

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
  register_error_handler(error_handler);
  catch_interrupts(true);
  bool load_failed = !d.binary_file;
  if (!options.input_file.empty()) set_input_file(options.input_file.c_str());
  int status = 0;
  bool go_on = true;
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
  }
  std::fflush(out);
  catch_interrupts(false);
  release_state();
  set_colors(false);
  return status;
}

}  // namespace kx
