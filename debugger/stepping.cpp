// Running under control: stepping by machine step and by source line, line breakpoints,
// interrupts, the stop line with work and time, source listing and the frame list.
// The machine itself knows nothing of this: the debugger runs it one instruction at a time
// (or in chunks when nothing but an interrupt can stop it) and looks between instructions.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis/profile.h"
#include "common/bytes.h"
#include "common/opcodes.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

struct sigaction g_saved_interrupt_action = {};
bool g_interrupt_handler_installed = false;

// The W/T profile of the run under way, kept at every step for info profile; it begins
// afresh with each run (a machine that has not run yet).
profile_t g_profile;
const virtual_machine_t* g_profiled = nullptr;

int64_t g_run_steps = 0;  // steps (instruction() calls) of the current run so far

profile_t* run_profile(const virtual_machine_t* vm) {
  if (g_profiled != vm || vm->state == VM_LOADED) {
    profile_init(&g_profile, vm);
    g_profiled = vm;
  }
  return &g_profile;
}

// Instructions run between two looks at the interrupt flag when nothing else can stop the run.
constexpr int RUN_CHUNK = 1 << 16;

uint32_t frame_depth(const virtual_machine_t* vm) { return vm->frames.size / uint32_t(sizeof(frame_t*)); }

frame_t* frame_at(const virtual_machine_t* vm, uint32_t i) {
  frame_t* f;
  std::memcpy(&f, vm->frames.data + i * sizeof f, sizeof f);
  return f;
}

// The source files as read for listing, by name; an empty list when unreadable.
std::map<std::string, std::vector<std::string>> g_sources;

const std::vector<std::string>& source_lines(const std::string& name) {
  auto found = g_sources.find(name);
  if (found != g_sources.end()) return found->second;
  std::vector<std::string>& lines = g_sources[name];
  std::string text;
  bool read = read_text_file(name.c_str(), &text);
  if (!read) {
    // Next to the binary file when not found from here.
    const std::string& binary = debugger().binary_file_name;
    size_t slash = binary.rfind('/');
    if (slash != std::string::npos && name[0] != '/') read = read_text_file((binary.substr(0, slash + 1) + name).c_str(), &text);
  }
  if (!read) return lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

const char* file_name(const debug_info_t* info, uint32_t file) {
  return file < info->n_files ? info->files[file] : nullptr;
}

bool running(const virtual_machine_t* vm) { return vm && (vm->state == VM_LOADED || vm->state == VM_RUNNING); }

// The enabled line breakpoints' addresses, one flag per code address.
std::vector<unsigned char> breakpoint_flags(const virtual_machine_t* vm) {
  std::vector<unsigned char> flags;
  for (const line_breakpoint_t& b : debugger().breakpoints) {
    if (!b.enabled) continue;
    if (flags.empty()) flags.assign(size_t(vm->code_size) + 1, 0);
    for (uint32_t a : b.addresses)
      if (a < uint32_t(vm->code_size)) flags[a] = 1;
  }
  return flags;
}

// Whether the line breakpoints at pc stop the run: an unconditional one does; a conditional
// one does when some active thread holds its condition, and those threads are marked as hit,
// as a compiled-in breakpoint marks them (the machine clears the marks at its next step).
// A condition that cannot be read stops the run with the reason. The breakpoint that
// stopped the run goes to *stopped.
bool breakpoint_stops(virtual_machine_t* vm, uint32_t pc, line_breakpoint_t** stopped, int* threads) {
  debugger_t& d = debugger();
  *threads = 0;
  for (line_breakpoint_t& b : d.breakpoints) {
    if (!b.enabled) continue;
    bool here = false;
    for (uint32_t a : b.addresses) here = here || a == pc;
    if (!here) continue;
    std::vector<thread_t*> holding;
    if (!b.condition.empty()) {
      std::string message;
      if (!threads_where(vm, b.condition.c_str(), &holding, &message)) {
        error_printf(d.out, "%scondition of breakpoint %d: %s%s\n", COLOR_ERROR, b.number, message.c_str(), COLOR_RESET);
        *stopped = &b;
        *threads = -1;
        return true;
      }
      if (holding.empty()) continue;
    }
    if (b.ignore > 0) {  // passed over, but counted
      b.ignore--;
      b.hits++;
      continue;
    }
    *stopped = &b;
    if (b.condition.empty()) return true;
    for (thread_t* t : holding) t->hit = 1;
    vm->hits_pending = 1;
    *threads = int(holding.size());
    return true;
  }
  return false;
}

// Where the body of the function entered at pc begins: after its prologue, which stores the
// arguments and ends with the frame's memory mark. pc itself when no prologue is found.
uint32_t body_start(const virtual_machine_t* vm, uint32_t pc) {
  uint32_t at = pc;
  for (int n = 0; n < 256 && at < uint32_t(vm->code_size); n++) {
    int op = vm->code[at];
    at += 1 + uint32_t(instr_width(op));
    if (op == MEM_MARK) return at;
    if (op == CALL || op == RETURN || op == JMP || op == FORK) break;
  }
  return pc;
}

// The code that leaves a function (its memory release and the return) belongs to the
// function's header line: a line step does not stop there.
bool in_epilogue(const virtual_machine_t* vm, uint32_t pc) {
  if (pc >= uint32_t(vm->code_size)) return false;
  int op = vm->code[pc];
  if (op == RETURN) return true;
  return op == MEM_FREE && pc + 1 < uint32_t(vm->code_size) && vm->code[pc + 1] == RETURN;
}

bool g_making_internal = false;  // break_command makes the unnumbered breakpoint of until

}  // namespace

// The next number of a breakpoint made here: one that no breakpoint of the program (@N, a
// BREAK instruction) has, so that one numbering names them all.
int next_breakpoint_number(const virtual_machine_t* vm) {
  debugger_t& d = debugger();
  std::vector<int32_t> compiled;
  for (uint32_t pc = 0; pc < uint32_t(vm->code_size);) {
    int op = vm->code[pc];
    if (op == BREAK && pc + 5 <= uint32_t(vm->code_size)) compiled.push_back(read_i32(vm->code + pc + 1));
    pc += 1 + uint32_t(instr_width(op));
  }
  int n = d.last_breakpoint_number + 1;
  while (std::find(compiled.begin(), compiled.end(), n) != compiled.end()) n++;
  d.last_breakpoint_number = n;
  return n;
}

namespace {

line_breakpoint_t* g_stopped_at = nullptr;  // the line breakpoint of the last STOP_BREAKPOINT
int g_stopped_threads = 0;                  // threads that held its condition

bool same_position(const line_position_t& a, const line_position_t& b) {
  return a.known == b.known && a.file == b.file && a.line == b.line;
}

}  // namespace

bool breakpoint_would_stop(virtual_machine_t* vm) {
  if (vm->a_thr <= 0) return false;
  uint32_t pc = uint32_t(vm->pc);
  for (const line_breakpoint_t& b : debugger().breakpoints) {
    if (!b.enabled || b.internal) continue;
    bool here = false;
    for (uint32_t a : b.addresses) here = here || a == pc;
    if (!here) continue;
    if (b.condition.empty()) return true;
    std::vector<thread_t*> holding;
    std::string message;
    if (!threads_where(vm, b.condition.c_str(), &holding, &message) || !holding.empty()) return true;
  }
  return false;
}

bool epilogue_at(const virtual_machine_t* vm, uint32_t pc) { return in_epilogue(vm, pc); }
uint32_t function_body_start(const virtual_machine_t* vm, uint32_t entry) { return body_start(vm, entry); }
uint32_t frames_of(const virtual_machine_t* vm) { return frame_depth(vm); }

int64_t run_steps() { return g_run_steps; }
void set_run_steps(int64_t steps) { g_run_steps = steps; }
profile_t* debugger_profile(const virtual_machine_t* vm) { return run_profile(vm); }
bool interrupted() { return g_interrupted != 0; }
void clear_interrupt() { g_interrupted = 0; }

void catch_interrupts(bool on) {
  if (on && !g_interrupt_handler_installed) {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    g_interrupt_handler_installed = sigaction(SIGINT, &action, &g_saved_interrupt_action) == 0;
  } else if (!on && g_interrupt_handler_installed) {
    sigaction(SIGINT, &g_saved_interrupt_action, nullptr);
    g_interrupt_handler_installed = false;
  }
  g_interrupted = 0;
}

uint32_t stop_pc(const virtual_machine_t* vm) {
  return uint32_t(vm->state == VM_ERROR ? vm->instr_pc : vm->pc);
}

line_position_t position_at(const virtual_machine_t* vm, uint32_t pc) {
  line_position_t p;
  const debug_info_t* info = vm ? vm->debug : nullptr;
  if (!info || !info->item_map) return p;
  int entry = code_map_find(info->item_map, pc);
  if (entry < 0) return p;
  uint32_t item = info->item_map->values[entry];
  if (item >= info->n_items) return p;
  p.file = info->items[item].file;
  p.line = info->items[item].first_line;
  p.known = p.file < info->n_files;
  return p;
}

void print_position(const virtual_machine_t* vm, const line_position_t& p) {
  debugger_t& d = debugger();
  if (!p.known) return;
  const char* name = file_name(vm->debug, p.file);
  const std::vector<std::string>& lines = source_lines(name);
  std::fprintf(d.out, "%s%s:%u:%s", COLOR_WARNING, name, unsigned(p.line), COLOR_RESET);
  if (p.line >= 1 && p.line <= lines.size()) std::fprintf(d.out, " %s", lines[p.line - 1].c_str());
  std::fprintf(d.out, "\n");
}

void print_work_time_line(const virtual_machine_t* vm) {
  std::fprintf(debugger().out, "%sactive threads: %d, W/T: %" PRId64 " %" PRId64 "%s\n", COLOR_INFO, int(vm->a_thr),
               int64_t(vm->W), int64_t(vm->T), COLOR_RESET);
}

void print_stop(const virtual_machine_t* vm) {
  print_position(vm, position_at(vm, stop_pc(vm)));
  print_work_time_line(vm);
}

int run_controlled(run_mode_t mode) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  g_interrupted = 0;  // a Control-C typed before the run began is not for it
  g_stopped_at = nullptr;
  d.selected_frame = 0;  // each stop looks from its own innermost frame
  std::vector<unsigned char> flags = breakpoint_flags(vm);
  profile_t* profile = run_profile(vm);
  const bool watching = watchpoints_set();
  if (vm->state == VM_LOADED) g_run_steps = 0;
  if (mode == RUN_CONTINUE && flags.empty() && !watching) {
    // Only an interrupt can stop the run between its own breakpoints: it is looked at once
    // every chunk of steps. The steps are counted, for going back.
    for (;;) {
      profile_before(profile, vm);
      int r = instruction(vm, 1);
      profile_after(profile, vm);
      g_run_steps++;
      if (r != 0) return r;
      if ((g_run_steps & (RUN_CHUNK - 1)) == 0 && g_interrupted) return STOP_INTERRUPT;
    }
  }
  const line_position_t start = position_at(vm, uint32_t(vm->pc));
  const uint32_t depth = frame_depth(vm);
  line_position_t last = start;
  // step into a call: the callee's first body instruction, once its prologue has run.
  int64_t callee_body = -1;
  for (;;) {
    const bool split = uint32_t(vm->pc) < uint32_t(vm->code_size) && vm->code[vm->pc] == SPLIT && vm->a_thr > 0;
    profile_before(profile, vm);
    if (watching) watch_before_step(vm);
    int r = instruction(vm, 1);
    profile_after(profile, vm);
    g_run_steps++;
    if (r != 0) return r;
    if (watching && watch_after_step(vm)) return STOP_WATCH;
    if (split && mode != RUN_CONTINUE && mode != RUN_FINISH) {
      // The threads with a false condition run first, in the group now on top.
      uint32_t first = vm->a_thr > 0 ? uint32_t(vm->a_thr) : 0;
      uint32_t n = group_count(vm);
      uint32_t second = n >= 2 ? group_size(group_at(vm, n - 2)) : 0;
      if (first > 0 && second > 0)
        std::fprintf(d.out, "%sgroup split: %u thread(s) take the false side first, %u the true side after%s\n",
                     COLOR_WARNING, unsigned(first), unsigned(second), COLOR_RESET);
    }
    if (g_interrupted) return STOP_INTERRUPT;
    if (mode == RUN_STEPI) return STOP_STEP;
    uint32_t pc = uint32_t(vm->pc);
    if (!flags.empty() && pc < flags.size() && flags[pc] && vm->a_thr > 0 &&
        breakpoint_stops(vm, pc, &g_stopped_at, &g_stopped_threads))
      return STOP_BREAKPOINT;
    if (mode == RUN_CONTINUE) continue;
    uint32_t now = frame_depth(vm);
    if (mode == RUN_FINISH || mode == RUN_UNTIL) {
      if (now < depth) return STOP_STEP;
      continue;
    }
    if (vm->a_thr == 0) continue;
    if (now > depth) {
      if (mode == RUN_NEXT) continue;
      // Entered a call: stop once, where its body begins, with its arguments in place.
      if (callee_body < 0 && now == depth + 1) callee_body = body_start(vm, pc);
      if (now == depth + 1 && int64_t(pc) == callee_body) return STOP_STEP;
      continue;
    }
    line_position_t here = position_at(vm, pc);
    if (!here.known || in_epilogue(vm, pc)) continue;
    if (!same_position(here, last) || now < depth) return STOP_STEP;
    last = here;
  }
}

void report_stop(int result) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (result == STOP_INTERRUPT) {
    std::fprintf(d.out, "%sinterrupted%s\n", COLOR_WARNING, COLOR_RESET);
    print_stop(vm);
    show_displays();
  } else if (result == STOP_BREAKPOINT) {
    line_breakpoint_t* b = g_stopped_at;
    if (b && !b->internal) {
      b->hits++;
      // "breakpoint 2, scaled (v=0, f=3) at fn.kx:5", then the line and W/T as at every stop.
      std::fprintf(d.out, "%s%sbreakpoint %d, ", COLOR_HIT, b->temporary ? "temporary " : "", b->number);
      print_frame_description(vm, 0);
      if (!b->condition.empty() && g_stopped_threads >= 0)
        std::fprintf(d.out, ", hit by %d thread(s)", g_stopped_threads);
      std::fprintf(d.out, "%s\n", COLOR_RESET);
      if (b->temporary) {
        int number = b->number;
        std::erase_if(d.breakpoints, [number](const line_breakpoint_t& x) { return x.number == number; });
        g_stopped_at = nullptr;
      }
    }
    print_stop(vm);
    show_displays();
  } else if (result == STOP_STEP) {
    print_stop(vm);
    show_displays();
  } else if (result == STOP_WATCH) {
    report_watch_hit();
    print_stop(vm);
    show_displays();
  } else if (result < -1 && vm && vm->state == VM_ERROR) {
    // The machine has reported the error; its state stays for inspection.
    std::fprintf(d.out, "%sstopped by the error above; thread list, print, backtrace and list show the state%s\n",
                 COLOR_WARNING, COLOR_RESET);
    print_stop(vm);
  }
}

namespace {

// After finish: the value each active thread of the caller holds on top of its operand
// stack, which the callee's return left there.
void print_returned(const virtual_machine_t* vm) {
  FILE* out = debugger().out;
  std::vector<const thread_t*> active;
  for (int i = 0; i < vm->n_thr; i++)
    if (!vm->threads[i]->inactive) active.push_back(vm->threads[i]);
  for (const thread_t* t : active) {
    if (t->stack.size < 4) continue;
    int32_t value = read_i32(t->stack.data + t->stack.size - 4);
    if (active.size() == 1)
      std::fprintf(out, "returned %d\n", int(value));
    else
      std::fprintf(out, "thread %" PRIu64 " returned %d\n", uint64_t(t->id), int(value));
  }
}

}  // namespace

void step_command(run_mode_t mode) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!running(vm)) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if (mode == RUN_FINISH && frame_depth(vm) <= 1) {
    error_printf(d.out, "%s\"finish\" not meaningful in the main program%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  if ((mode == RUN_STEP || mode == RUN_NEXT) && (!vm->debug || !vm->debug->item_map || vm->debug->n_items == 0)) {
    std::fprintf(d.out, "no line information: %s acts as stepi\n", mode == RUN_STEP ? "step" : "next");
    mode = RUN_STEPI;
  }
  std::fflush(d.out);
  int result = run_controlled(mode);
  report_result(result);
  if (mode == RUN_FINISH && result == STOP_STEP) print_returned(vm);
}

void break_command(const char* argument, bool temporary) {
  debugger_t& d = debugger();
  while (*argument == ' ' || *argument == '\t') argument++;
  if (!d.binary_file) {
    error_printf(d.out, "%sno binary file loaded%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  virtual_machine_t* vm = d.env ? d.env : d.image;
  const debug_info_t* info = vm ? vm->debug : nullptr;
  if (!info || !info->item_map || info->n_files == 0) {
    error_printf(d.out, "%sno debug information: line breakpoints need it%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  // FILE:LINE or LINE (the file of the current stop, else the main file), then optionally
  // "if CONDITION".
  std::string text(argument);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
  std::string condition;
  bool conditional = false;
  for (size_t at = 0; at + 2 <= text.size() && !conditional; at++) {
    bool word = text.compare(at, 2, "if") == 0 && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t') &&
                (at + 2 == text.size() || text[at + 2] == ' ' || text[at + 2] == '\t');
    if (!word) continue;
    conditional = true;
    condition = text.substr(at + 2);
    text.resize(at);
    while (!text.empty() && std::strchr(" \t", text.back())) text.pop_back();
    size_t start = condition.find_first_not_of(" \t");
    condition = start == std::string::npos ? "" : condition.substr(start);
  }
  if (conditional && condition.empty()) {
    error_printf(d.out, "%susage: break LINE if CONDITION%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  // A function: its body's first instruction.
  for (uint32_t f = 0; f < info->n_functions && f < vm->n_fns && !text.empty(); f++) {
    if (!info->function_names[f] || text != info->function_names[f]) continue;
    line_breakpoint_t b;
    uint32_t at = body_start(vm, uint32_t(vm->fns[f].code_address));
    line_position_t p = position_at(vm, at);
    b.addresses.push_back(at);
    b.file = p.known ? p.file : 0;
    b.line = p.known ? p.line : 0;
    b.file_name = p.known ? info->files[p.file] : "?";
    b.function = text;
    b.condition = condition;
    b.temporary = temporary;
    b.internal = g_making_internal;
    if (!b.internal) {
      b.number = next_breakpoint_number(vm);
      std::fprintf(d.out, "%sbreakpoint %d at %s:%u (%s)", temporary ? "temporary " : "", b.number,
                   b.file_name.c_str(), unsigned(b.line), text.c_str());
      if (!condition.empty()) std::fprintf(d.out, " if %s", condition.c_str());
      std::fprintf(d.out, "\n");
    }
    d.breakpoints.push_back(b);
    return;
  }
  std::string file;
  std::string number = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    file = text.substr(0, colon);
    number = text.substr(colon + 1);
  }
  char* end = nullptr;
  long line = number.empty() ? 0 : std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end || line <= 0 || line > INT32_MAX) {
    if (!text.empty() && colon == std::string::npos && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
      error_printf(d.out, "%sno function %s%s\n", COLOR_ERROR, text.c_str(), COLOR_RESET);
    else
      error_printf(d.out, "%susage: break FILE:LINE, break LINE or break FUNCTION%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  uint32_t file_index = DEBUG_NO_FILE;
  if (file.empty()) {
    line_position_t here = d.env ? position_at(d.env, uint32_t(d.env->pc)) : line_position_t{};
    file_index = here.known ? here.file : 0;
    // The main file is the one the first instruction comes from.
    if (!here.known) {
      line_position_t first = position_at(vm, 0);
      if (first.known) file_index = first.file;
    }
  } else {
    for (uint32_t f = 0; f < info->n_files; f++)
      if (file == info->files[f]) file_index = f;
    if (file_index == DEBUG_NO_FILE) {
      error_printf(d.out, "%sno source file %s%s\n", COLOR_ERROR, file.c_str(), COLOR_RESET);
      return;
    }
  }
  // The first instruction of the line's code.
  line_breakpoint_t b;
  b.file = file_index;
  b.line = uint32_t(line);
  const code_map_t* map = info->item_map;
  for (uint32_t e = 0; e < map->count && b.addresses.empty(); e++) {
    uint32_t item = map->values[e];
    if (item < info->n_items && info->items[item].file == file_index && info->items[item].first_line == b.line)
      b.addresses.push_back(map->addresses[e]);
  }
  if (b.addresses.empty()) {
    error_printf(d.out, "%sno code at %s:%ld%s\n", COLOR_ERROR, info->files[file_index], line, COLOR_RESET);
    return;
  }
  b.condition = condition;
  b.temporary = temporary;
  b.file_name = info->files[file_index];
  b.internal = g_making_internal;
  if (!b.internal) {
    b.number = next_breakpoint_number(vm);
    std::fprintf(d.out, "%sbreakpoint %d at %s:%u", temporary ? "temporary " : "", b.number, info->files[file_index],
                 unsigned(b.line));
    if (!condition.empty()) std::fprintf(d.out, " if %s", condition.c_str());
    std::fprintf(d.out, "\n");
  }
  d.breakpoints.push_back(b);
}

void until_command(const char* argument) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!running(vm)) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  while (*argument == ' ' || *argument == '\t') argument++;
  if (!*argument) {  // until alone: as next
    step_command(RUN_NEXT);
    return;
  }
  size_t before = d.breakpoints.size();
  g_making_internal = true;
  break_command(argument);
  g_making_internal = false;
  if (d.breakpoints.size() == before) return;  // the location was refused and said why
  std::fflush(d.out);
  int result = run_controlled(frame_depth(vm) > 1 ? RUN_UNTIL : RUN_CONTINUE);
  std::erase_if(d.breakpoints, [](const line_breakpoint_t& b) { return b.internal; });
  g_stopped_at = nullptr;
  report_result(result);
}

namespace {

line_breakpoint_t* numbered_breakpoint(const char* argument, const char** rest) {
  debugger_t& d = debugger();
  char* end = nullptr;
  long number = std::strtol(argument, &end, 10);
  if (end == argument) {
    error_printf(d.out, "%sgive a breakpoint number%s\n", COLOR_ERROR, COLOR_RESET);
    return nullptr;
  }
  *rest = end;
  for (line_breakpoint_t& b : d.breakpoints)
    if (!b.internal && b.number == number) return &b;
  error_printf(d.out, "%sno breakpoint %ld%s\n", COLOR_ERROR, number, COLOR_RESET);
  return nullptr;
}

}  // namespace

void condition_command(const char* argument) {
  const char* rest = nullptr;
  line_breakpoint_t* b = numbered_breakpoint(argument, &rest);
  if (!b) return;
  std::string text(rest);
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  b->condition = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  if (b->condition.empty())
    std::fprintf(debugger().out, "breakpoint %d now stops unconditionally\n", b->number);
  else
    std::fprintf(debugger().out, "breakpoint %d now stops where %s\n", b->number, b->condition.c_str());
}

void ignore_command(const char* argument) {
  debugger_t& d = debugger();
  const char* rest = nullptr;
  line_breakpoint_t* b = numbered_breakpoint(argument, &rest);
  if (!b) return;
  char* end = nullptr;
  long count = std::strtol(rest, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
  if (end == rest || (end && *end) || count < 0 || count > INT32_MAX) {
    error_printf(d.out, "%susage: ignore N COUNT%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  b->ignore = int(count);
  std::fprintf(d.out, "breakpoint %d: its next %d stop(s) are passed over\n", b->number, b->ignore);
}

void info_breakpoints() {
  debugger_t& d = debugger();
  bool lines = std::any_of(d.breakpoints.begin(), d.breakpoints.end(), [](const line_breakpoint_t& b) { return !b.internal; });
  if (!lines && !any_watchpoints()) {
    std::fprintf(d.out, "no breakpoints\n");
    return;
  }
  if (!lines) {
    info_watchpoints(true);
    return;
  }
  std::fprintf(d.out, "num  enabled  hits  where\n");
  for (const line_breakpoint_t& b : d.breakpoints)
  {
    if (b.internal) continue;
    std::fprintf(d.out, "%-4d %-8s %-5d %s:%u", b.number, b.enabled ? "yes" : "no", b.hits, b.file_name.c_str(),
                 unsigned(b.line));
    if (!b.function.empty()) std::fprintf(d.out, " in %s", b.function.c_str());
    if (!b.condition.empty()) std::fprintf(d.out, " if %s", b.condition.c_str());
    if (b.temporary) std::fprintf(d.out, " (temporary)");
    if (b.ignore > 0) std::fprintf(d.out, " (next %d passed over)", b.ignore);
    std::fprintf(d.out, "\n");
  }
  info_watchpoints(false);
}

void change_breakpoint(const char* argument, int action) {
  debugger_t& d = debugger();
  while (*argument == ' ' || *argument == '\t') argument++;
  if (action < 0 && !*argument) {  // delete: all of them
    d.breakpoints.clear();
    clear_watchpoints();
    return;
  }
  char* end = nullptr;
  long number = std::strtol(argument, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) end++;
  if (end == argument || (end && *end)) {
    error_printf(d.out, "%sgive a breakpoint number%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  for (size_t i = 0; i < d.breakpoints.size(); i++) {
    if (d.breakpoints[i].number != number) continue;
    if (action < 0)
      d.breakpoints.erase(d.breakpoints.begin() + long(i));
    else
      d.breakpoints[i].enabled = action > 0;
    return;
  }
  if (change_watchpoint(number, action)) return;
  error_printf(d.out, "%sno breakpoint %ld%s\n", COLOR_ERROR, number, COLOR_RESET);
}

void info_wt() {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || vm->state == VM_LOADED) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fprintf(d.out, "W: %" PRId64 "\nT: %" PRId64 "\nactive threads: %d\nlive threads: %" PRId64 "\ngroups: %u\n",
               int64_t(vm->W), int64_t(vm->T), int(vm->a_thr), int64_t(vm->live_forked) + 1, unsigned(group_count(vm)));
}

void info_profile() {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || vm->state == VM_LOADED || g_profiled != vm) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  profile_report_t report = profile_report(profile_snapshot(g_profile, vm), vm, PROFILE_SORT_W);
  std::string text = profile_text(report, PROFILE_SORT_W, 20);
  std::fwrite(text.data(), 1, text.size(), d.out);
}

void info_mode() {
  debugger_t& d = debugger();
  int mode = -1;
  if (d.env) {
    mode = d.env->mode;
  } else if (d.image) {
    mode = d.image->mode;
  }
  const char* name = mode >= 0 ? mode_name(mode) : nullptr;
  if (!name) {
    error_printf(d.out, "%sno binary file loaded%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fprintf(d.out, "memory mode: %s\n", name);
}

void list_command(const char* argument) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  line_position_t here = vm ? position_at(vm, stop_pc(vm)) : line_position_t{};
  const debug_info_t* info = vm ? vm->debug : nullptr;
  while (*argument == ' ' || *argument == '\t') argument++;
  long center = here.known ? long(here.line) : 0;
  if (*argument) {
    char* end = nullptr;
    center = std::strtol(argument, &end, 10);
    if (end == argument || center <= 0) {
      error_printf(d.out, "unknown command\n");  // "list thread" and the like
      return;
    }
  }
  if (!here.known || !info) {
    error_printf(d.out, "%sno source position: the program is not stopped in known code%s\n", COLOR_ERROR,
                 COLOR_RESET);
    return;
  }
  const std::vector<std::string>& lines = source_lines(file_name(info, here.file));
  if (lines.empty()) {
    error_printf(d.out, "%scannot read %s%s\n", COLOR_ERROR, file_name(info, here.file), COLOR_RESET);
    return;
  }
  long first = center - 5 < 1 ? 1 : center - 5;
  long last = center + 5 > long(lines.size()) ? long(lines.size()) : center + 5;
  for (long l = first; l <= last; l++)
    std::fprintf(d.out, "%s%4ld %s\n", l == long(here.line) && !*argument ? "=>" : "  ", l,
                 lines[size_t(l - 1)].c_str());
}

uint32_t frame_count(const virtual_machine_t* vm) { return frame_depth(vm); }

frame_view_t frame_view(const virtual_machine_t* vm, uint32_t k) {
  uint32_t depth = frame_depth(vm);
  if (depth == 0) return {uint32_t(vm->instr_pc), vm->frame ? vm->frame->fbase : 0};
  if (k >= depth) k = depth - 1;
  uint32_t i = depth - 1 - k;
  // The innermost frame looks from the last instruction run; a caller from its call, just
  // before the return address of the frame above it.
  uint32_t pc = k == 0 ? uint32_t(vm->instr_pc) : uint32_t(frame_at(vm, i + 1)->ret_pc) - 1;
  return {pc, frame_at(vm, i)->fbase};
}

frame_view_t selected_view(const virtual_machine_t* vm) { return frame_view(vm, debugger().selected_frame); }

namespace {

// The name of the function whose code starts closest below pc; "main program" for the
// outermost frame.
const char* function_name(const virtual_machine_t* vm, uint32_t pc, bool outermost, int32_t* index) {
  *index = -1;
  if (outermost) return "main program";
  for (uint32_t f = 0; f < vm->n_fns; f++)
    if (uint32_t(vm->fns[f].code_address) <= pc && (*index < 0 || vm->fns[f].code_address > vm->fns[*index].code_address))
      *index = int32_t(f);
  const debug_info_t* info = vm->debug;
  if (*index >= 0 && info && uint32_t(*index) < info->n_functions) return info->function_names[*index];
  return "?";
}

// "(a=1, b=2.000000)": the parameters of the function of frame k, read as a thread of the
// current group sees memory. The parameters are the variables of the function's
// outermost scope that are visible from its entry on.
void print_arguments(virtual_machine_t* vm, uint32_t k, int32_t function) {
  debugger_t& d = debugger();
  const debug_info_t* info = vm->debug;
  if (!info || function < 0) return;
  frame_view_t view = frame_view(vm, k);
  int scope = scope_at(vm, view.pc);
  if (scope < 0) return;
  std::vector<uint32_t> chain = scope_chain(vm, scope);
  if (chain.size() < 2) return;
  const debug_scope_t& body = info->scopes[chain[chain.size() - 2]];
  // The focused thread when the current group runs it, else the group's first active one.
  thread_t* t = nullptr;
  for (int i = 0; i < vm->n_thr; i++) {
    thread_t* u = vm->threads[i];
    if (u->inactive) continue;
    if (!t || (d.focused_thread >= 0 && u->id == uint64_t(d.focused_thread))) t = u;
  }
  // Without a focus, a thread that held the condition of the stop, when one did.
  bool focused = t && d.focused_thread >= 0 && t->id == uint64_t(d.focused_thread);
  for (int i = 0; i < vm->n_thr && !focused; i++) {
    thread_t* u = vm->threads[i];
    if (!u->inactive && u->hit) {
      t = u;
      break;
    }
  }
  if (!t) return;
  uint32_t entry = uint32_t(vm->fns[function].code_address);
  std::fprintf(d.out, " (");
  bool first = true;
  for (uint32_t v = 0; v < body.n_vars; v++) {
    const debug_variable_t& var = body.vars[v];
    if (var.visible_from > entry) continue;
    std::fprintf(d.out, "%s%s=", first ? "" : ", ", var.name);
    first = false;
    io_variable_t layout;
    if (var.dims > 0 || !get_layout(&layout, &var, vm)) {
      if (var.dims == 0) std::free(layout.layout);
      std::fprintf(d.out, "...");
      continue;
    }
    std::vector<unsigned char> bytes(size_t(count_size(&layout)) + 4, 0);
    read_thread_memory(t, var.addr + uint32_t(view.fbase), bytes.data(), uint32_t(bytes.size()));
    std::fflush(d.out);
    print_var(d.outw, bytes.data(), &layout);
    std::free(layout.layout);
  }
  std::fprintf(d.out, ")");
}

}  // namespace

// "NAME (ARGUMENTS) at FILE:LINE" of frame k.
void print_frame_description(virtual_machine_t* vm, uint32_t k, bool last_instruction) {
  debugger_t& d = debugger();
  uint32_t depth = frame_depth(vm);
  frame_view_t view = frame_view(vm, k);
  // The position: the next instruction for the stop itself (or the one just run), the call
  // for a caller.
  uint32_t at = k == 0 ? (last_instruction ? uint32_t(vm->instr_pc) : stop_pc(vm)) : view.pc;
  int32_t function = -1;
  const char* name = function_name(vm, at, k + 1 >= depth, &function);
  std::fprintf(d.out, "%s", name);
  print_arguments(vm, k, function);
  line_position_t p = position_at(vm, at);
  if (p.known) std::fprintf(d.out, " at %s:%u", file_name(vm->debug, p.file), unsigned(p.line));
}

namespace {

// "#K NAME (ARGUMENTS) at FILE:LINE".
void print_frame(virtual_machine_t* vm, uint32_t k) {
  std::fprintf(debugger().out, "#%u ", unsigned(k));
  print_frame_description(vm, k);
  std::fprintf(debugger().out, "\n");
}

bool stopped_run(virtual_machine_t* vm) {
  if (vm && vm->state != VM_LOADED && vm->state != VM_FINISHED) return true;
  error_printf(debugger().out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
  return false;
}

}  // namespace

namespace {

// The variables of the selected frame: its function's arguments (args) or the others of its
// scopes below the root (locals), each with its value as the focused thread sees it.
void frame_variables(bool args) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!stopped_run(vm)) return;
  const debug_info_t* info = vm->debug;
  frame_view_t view = selected_view(vm);
  int scope = info ? scope_at(vm, view.pc) : -1;
  if (scope < 0) {
    error_printf(d.out, "%sno debug information here%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  uint32_t depth = frame_depth(vm);
  int32_t function = -1;
  function_name(vm, view.pc, d.selected_frame + 1 >= depth, &function);
  uint32_t entry = function >= 0 ? uint32_t(vm->fns[function].code_address) : 0;
  std::vector<uint32_t> chain = scope_chain(vm, scope);
  thread_t* t = focused_thread_for_print(vm);
  int shown = 0;
  std::vector<std::string> seen;
  for (size_t c = 0; c + 1 < chain.size() && t; c++) {
    // The function's outermost scope is the one just below the root.
    bool body = c + 2 == chain.size() && function >= 0;
    const debug_scope_t& sc = info->scopes[chain[c]];
    for (uint32_t v = 0; v < sc.n_vars; v++) {
      const debug_variable_t& var = sc.vars[v];
      bool is_arg = body && var.visible_from <= entry;
      if (is_arg != args || !var.name || !variable_visible(vm, chain[c], v)) continue;
      if (std::find(seen.begin(), seen.end(), var.name) != seen.end()) continue;
      seen.emplace_back(var.name);
      uint32_t address = absolute_address(vm, chain[c], var);
      if (!thread_sees(vm, t, address)) continue;
      print_variable_value(t, address, &var, var.name);
      shown++;
    }
  }
  if (shown == 0) std::fprintf(d.out, "%s\n", args ? "no arguments" : "no locals");
}

}  // namespace

void info_args() { frame_variables(true); }
void info_locals() { frame_variables(false); }

void backtrace() {
  virtual_machine_t* vm = debugger().env;
  if (!stopped_run(vm)) return;
  uint32_t depth = frame_depth(vm);
  for (uint32_t k = 0; k < depth; k++) print_frame(vm, k);
}

void move_frame(const char* argument, int direction) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!stopped_run(vm)) return;
  long n = 1;
  if (*argument) {
    char* end = nullptr;
    n = std::strtol(argument, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) end++;
    if (end == argument || (end && *end) || n < 0) {
      error_printf(d.out, "%sgive a number of frames%s\n", COLOR_ERROR, COLOR_RESET);
      return;
    }
  }
  uint32_t depth = frame_depth(vm);
  int64_t to = int64_t(d.selected_frame) + direction * int64_t(n);
  if (to < 0 || to >= int64_t(depth)) {
    error_printf(d.out, "%s%s%s\n", COLOR_ERROR, direction > 0 ? "no frame further out" : "no frame further in",
                 COLOR_RESET);
    return;
  }
  d.selected_frame = uint32_t(to);
  print_frame(vm, d.selected_frame);
}

}  // namespace kx
