// The debugger's state, start-up, command loop, loading, running and continuing.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/binary.h"
#include "common/errors.h"
#include "common/reader.h"
#include "common/writer.h"
#include "debugger/debugger.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

namespace {

debugger_t g_debugger;

void error_handler(error_t* e) {
  std::fprintf(g_debugger.err, "%s%s%s\n", COLOR_ERROR, e->writer->buffer, COLOR_RESET);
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

// Reads a whole file (through the file hook when one is set); false when it cannot be
// opened or read.
bool read_whole_file(const char* name, unsigned char** contents, long* length) {
  if (g_file_hook) {
    std::string bytes;
    if (!g_file_hook(name, &bytes)) return false;
    *contents = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(*contents, bytes.data(), bytes.size());
    *length = long(bytes.size());
    return true;
  }
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  size_t capacity = 4096, size = 0;
  auto* data = static_cast<unsigned char*>(std::malloc(capacity));
  for (;;) {
    if (size == capacity) {
      capacity *= 2;
      data = static_cast<unsigned char*>(std::realloc(data, capacity));
    }
    size_t n = std::fread(data + size, 1, capacity - size, f);
    size += n;
    if (n == 0) break;
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::free(data);
    return false;
  }
  *contents = data;
  *length = long(size);
  return true;
}

// "set input file": the file's whole text becomes the input string.
void set_input_file(const char* argument) {
  while (*argument == ' ' || *argument == '\t') argument++;
  std::string name(argument);
  while (!name.empty() && std::strchr(" \t\r\n", name.back())) name.pop_back();
  unsigned char* contents = nullptr;
  long length = 0;
  if (!read_whole_file(name.c_str(), &contents, &length)) {
    std::fprintf(g_debugger.out, "%scannot open %s%s\n", COLOR_ERROR, name.c_str(), COLOR_RESET);
    return;
  }
  std::string text(reinterpret_cast<char*>(contents), size_t(length));
  std::free(contents);
  set_input_string(text.c_str());
}

void show_input() {
  debugger_t& d = g_debugger;
  if (!d.input_string)
    std::fprintf(d.out, "no input\n");
  else
    std::fprintf(d.out, "input is %s<string>%s\n%s\n", COLOR_INFO, COLOR_RESET, d.input_string);
}

void show_commands() {
  FILE* out = g_debugger.out;
  std::fprintf(out, "available commands: %s", COLOR_BRIGHT);
  for (int c = 0; c < N_COMMANDS; c++) std::fprintf(out, "%s%s", c ? ", " : "", commands[c]);
  std::fprintf(out, "%s\n", COLOR_RESET);
}

void set_thread(const char* argument) {
  int id;
  if (std::sscanf(argument, "%d", &id) == 1) g_debugger.focused_thread = id;
}

// The first word of the argument of "print".
std::string first_word(const char* argument) {
  while (*argument == ' ' || *argument == '\t') argument++;
  size_t n = std::strcspn(argument, " \t");
  return std::string(argument, n);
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
    case CMD_CONTINUE: cont(); break;
    case CMD_HELP: show_commands(); break;
    case CMD_DESCRIBE: describe(); break;
    case CMD_THREAD_LIST: show_threads(); break;
    case CMD_VARIABLE_LIST: variable_list(); break;
    case CMD_SET_THREAD: set_thread(text.c_str() + std::strlen(commands[CMD_SET_THREAD])); break;
    case CMD_PRINT: print_variable_in_thread(first_word(argument).c_str()); break;
    default: std::fprintf(g_debugger.out, "unknown command\n"); break;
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
    if (!line) return;  // end of input or an interrupt
    line_edit_history_add(line);
    std::string text = command_text(line);
    std::free(line);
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
  d.focused_thread = -1;
}

void release_state() {
  debugger_t& d = g_debugger;
  discard_run();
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
  const char* name = d.binary_file_name.c_str();
  unsigned char* contents = nullptr;
  long length = 0;
  if (!read_whole_file(name, &contents, &length)) {
    std::fprintf(d.out, "%scannot open %s%s\n", COLOR_ERROR, name, COLOR_RESET);
    std::fprintf(d.out, "no file loaded\n");
    return;
  }
  if (length < 2 || contents[0] != TAG_HEADER || contents[1] != BINARY_VERSION || length > INT32_MAX) {
    std::free(contents);
    std::fprintf(d.out, "%s%s is not a valid binary file%s\n", COLOR_ERROR, name, COLOR_RESET);
    std::fprintf(d.out, "no file loaded\n");
    return;
  }
  d.binary_file = contents;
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
    std::fprintf(d.out, "%sno binary file loaded%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.input_needed && !d.input_string) {
    std::fprintf(d.out, "%sno input%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (d.env) {
    if (d.env->state != VM_LOADED) std::fprintf(d.out, "%srestarting program%s\n", COLOR_WARNING, COLOR_RESET);
    discard_run();
  }
  std::fflush(d.out);
  d.env = virtual_machine_t_new(d.binary_file, uint32_t(d.binary_length));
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
    std::fprintf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fflush(d.out);
  int result = execute(vm, -1, 0, 1);
  if (result == -1) {
    std::fprintf(d.out, "%sprogram finished%s\n", COLOR_INFO, COLOR_RESET);
    for (uint32_t i = 0; i < vm->n_out; i++) write_output(d.outw, vm, int(i));
    std::fprintf(d.out, "%swork: %" PRId64 "\ntime: %" PRId64 "%s\n", COLOR_INFO, int64_t(vm->W),
                 int64_t(vm->T), COLOR_RESET);
  } else if (result > 0) {
    int hits = 0;
    for (int i = 0; i < vm->n_thr; i++)
      if (!vm->threads[i]->inactive && vm->threads[i]->hit) hits++;
    std::fprintf(d.out, "%sbreakpoint @%d hit by %d thread(s)%s\n", COLOR_HIT, result, hits, COLOR_RESET);
    const debug_info_t* info = vm->debug;
    if (info && info->item_map) {
      int entry = code_map_find(info->item_map, uint32_t(vm->instr_pc));
      if (entry >= 0) {
        uint32_t item = info->item_map->values[entry];
        if (int32_t(item) >= 0 && item < info->n_items) {
          uint32_t file = info->items[item].file;
          const char* file_name = file < info->n_files ? info->files[file] : "?";
          std::fprintf(d.out, "%s%s: %d %s\n", COLOR_WARNING, file_name, int(info->items[item].first_line),
                       COLOR_RESET);
        }
      }
    }
  }
  std::fflush(d.out);
}

int debugger_main(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  reset_state(in, out, err);
  debugger_t& d = g_debugger;
  int command_line = parse_command_line(argc, argv, out, err, d.binary_file_name);
  if (command_line != START_SESSION) return command_line;
  d.outw = writer_t_new(WRITER_STREAM);
  d.outw->stream = out;
  load_file();
  register_error_handler(error_handler);
  line_edit_set_completion(completion);
  std::fprintf(out, "type %shelp%s for the list of commands\n", COLOR_BRIGHT, COLOR_RESET);
  command_loop();
  std::fflush(out);
  release_state();
  return 0;
}

}  // namespace kx
