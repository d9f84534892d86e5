// Running under control: stepping by machine step and by source line, line breakpoints,
// interrupts, the stop line with work and time, source listing and the frame list.
// The machine itself knows nothing of this: the debugger runs it one instruction at a time
// (or in chunks when nothing but an interrupt can stop it) and looks between instructions.
#include <csignal>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis/profile.h"
#include "common/opcodes.h"
#include "debugger/debugger.h"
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

// The line breakpoint at code address pc (the lowest number), or none.
line_breakpoint_t* breakpoint_at(uint32_t pc) {
  for (line_breakpoint_t& b : debugger().breakpoints)
    if (b.enabled)
      for (uint32_t a : b.addresses)
        if (a == pc) return &b;
  return nullptr;
}

bool same_position(const line_position_t& a, const line_position_t& b) {
  return a.known == b.known && a.file == b.file && a.line == b.line;
}

}  // namespace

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
  std::vector<unsigned char> flags = breakpoint_flags(vm);
  profile_t* profile = run_profile(vm);
  if (mode == RUN_CONTINUE && flags.empty()) {
    // Only an interrupt can stop the run between its own breakpoints: chunks of steps.
    for (;;) {
      int r = profile_execute(vm, profile, RUN_CHUNK + 1, 0, 1);
      if (r != 0) return r;
      if (g_interrupted) return STOP_INTERRUPT;
    }
  }
  const line_position_t start = position_at(vm, uint32_t(vm->pc));
  const uint32_t depth = frame_depth(vm);
  line_position_t last = start;
  for (;;) {
    const bool split = uint32_t(vm->pc) < uint32_t(vm->code_size) && vm->code[vm->pc] == SPLIT && vm->a_thr > 0;
    profile_before(profile, vm);
    int r = instruction(vm, 1);
    profile_after(profile, vm);
    if (r != 0) return r;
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
    if (!flags.empty() && pc < flags.size() && flags[pc] && vm->a_thr > 0) return STOP_BREAKPOINT;
    if (mode == RUN_CONTINUE) continue;
    uint32_t now = frame_depth(vm);
    if (mode == RUN_FINISH) {
      if (now < depth) return STOP_STEP;
      continue;
    }
    line_position_t here = position_at(vm, pc);
    if (!here.known || vm->a_thr == 0) continue;
    if (mode == RUN_NEXT && now > depth) continue;
    if (!same_position(here, last)) return STOP_STEP;
    last = here;
  }
}

void report_stop(int result) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (result == STOP_INTERRUPT) {
    std::fprintf(d.out, "%sinterrupted%s\n", COLOR_WARNING, COLOR_RESET);
    print_stop(vm);
  } else if (result == STOP_BREAKPOINT) {
    line_breakpoint_t* b = breakpoint_at(uint32_t(vm->pc));
    if (b) {
      b->hits++;
      std::fprintf(d.out, "%sbreakpoint %d%s\n", COLOR_HIT, b->number, COLOR_RESET);
    }
    print_stop(vm);
  } else if (result == STOP_STEP) {
    print_stop(vm);
  } else if (result < -1 && vm && vm->state == VM_ERROR) {
    // The machine has reported the error; its state stays for inspection.
    std::fprintf(d.out, "%sstopped by the error above; thread list, print, backtrace and list show the state%s\n",
                 COLOR_WARNING, COLOR_RESET);
    print_stop(vm);
  }
}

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
  std::fflush(d.out);
  int result = run_controlled(mode);
  report_result(result);
}

void break_command(const char* argument) {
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
  // FILE:LINE or LINE (the file of the current stop, else the main file).
  std::string text(argument);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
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
    error_printf(d.out, "%susage: break FILE:LINE or break LINE%s\n", COLOR_ERROR, COLOR_RESET);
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
  b.number = ++d.last_breakpoint_number;
  std::fprintf(d.out, "breakpoint %d at %s:%u\n", b.number, info->files[file_index], unsigned(b.line));
  b.file_name = info->files[file_index];
  d.breakpoints.push_back(b);
}

void info_breakpoints() {
  debugger_t& d = debugger();
  if (d.breakpoints.empty()) {
    std::fprintf(d.out, "no breakpoints\n");
    return;
  }
  std::fprintf(d.out, "num  enabled  hits  where\n");
  for (const line_breakpoint_t& b : d.breakpoints)
    std::fprintf(d.out, "%-4d %-8s %-5d %s:%u\n", b.number, b.enabled ? "yes" : "no", b.hits, b.file_name.c_str(),
                 unsigned(b.line));
}

void change_breakpoint(const char* argument, int action) {
  debugger_t& d = debugger();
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

void backtrace() {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || vm->state == VM_LOADED || vm->state == VM_FINISHED) {
    error_printf(d.out, "%sno program running%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  uint32_t depth = frame_depth(vm);
  const debug_info_t* info = vm->debug;
  // Frame i runs from its function's entry; its position is the pc of the frame above's call
  // (the return address) or, for the innermost, the current pc.
  uint32_t pc = stop_pc(vm);
  for (uint32_t k = 0; k < depth; k++) {
    uint32_t i = depth - 1 - k;
    const char* name = "main program";
    if (i > 0) {
      // The function whose code starts closest below pc.
      int32_t best = -1;
      for (uint32_t f = 0; f < vm->n_fns; f++)
        if (uint32_t(vm->fns[f].code_address) <= pc && (best < 0 || vm->fns[f].code_address > vm->fns[best].code_address))
          best = int32_t(f);
      name = "?";
      if (best >= 0 && info && uint32_t(best) < info->n_functions) name = info->function_names[best];
    }
    std::fprintf(d.out, "#%u %s", unsigned(k), name);
    line_position_t p = position_at(vm, i + 1 == depth ? pc : pc - 1);
    if (p.known) std::fprintf(d.out, " at %s:%u", file_name(info, p.file), unsigned(p.line));
    std::fprintf(d.out, "\n");
    // The caller goes on at this frame's return address; the call is just before it.
    pc = uint32_t(frame_at(vm, i)->ret_pc);
  }
}

}  // namespace kx
