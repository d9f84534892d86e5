// Going back: reverse-stepi, reverse-step, reverse-next and reverse-continue. The machine is
// deterministic: the run is built again from the same file and input, its thread ids
// counted from where they began, and replayed to the step wanted. Finding that step (the
// start of the previous line, the previous stop) takes one replay that notes every step,
// going there another.
#include <cstdio>
#include <string>
#include <vector>

#include "common/reader.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/vm.h"
#include "analysis/profile.h"

namespace kx {

profile_t* debugger_profile(const virtual_machine_t* vm);

namespace {

uint64_t g_first_thread_id = 0;  // the id of the current run's first thread

// What a replay notes of each state it passes: state k is the run after k steps.
struct mark_t {
  line_position_t at;
  uint32_t depth = 0;
  bool active = false;    // some thread of the current group is active
  bool epilogue = false;  // a function's prologue or return code: no line stop
  bool stop = false;      // a forward run would stop here (breakpoint or watchpoint)
};

// The functions' prologues, [entry, body start): the code that takes the arguments in, no
// line stop either.
std::vector<std::pair<uint32_t, uint32_t>> g_prologues;

void find_prologues(const virtual_machine_t* vm) {
  g_prologues.clear();
  for (uint32_t f = 0; f < vm->n_fns; f++) {
    if (vm->fns[f].code_address < 0) continue;
    uint32_t entry = uint32_t(vm->fns[f].code_address);
    g_prologues.emplace_back(entry, function_body_start(vm, entry));
  }
}

mark_t mark_of(virtual_machine_t* vm) {
  mark_t m;
  const uint32_t pc = uint32_t(vm->pc);
  m.at = position_at(vm, pc);
  m.depth = frames_of(vm);
  m.active = vm->a_thr > 0;
  m.epilogue = epilogue_at(vm, pc);
  for (const auto& p : g_prologues) m.epilogue = m.epilogue || (pc >= p.first && pc < p.second);
  return m;
}

// Builds the run again and replays steps steps of it; with marks, notes every state from
// the start on (marks[k] for the state after k steps). False when it could not (an
// interrupt, or a run that no longer builds), after saying so.
bool replay(int64_t steps, std::vector<mark_t>* marks) {
  debugger_t& d = debugger();
  virtual_machine_t_delete(d.env);
  d.env = nullptr;
  rewind_thread_ids(g_first_thread_id);
  virtual_machine_load(d.binary_file, uint32_t(d.binary_length), &d.env);
  virtual_machine_t* vm = d.env;
  if (!vm) {
    error_printf(d.out, "%sthe run cannot be built again%s\n", COLOR_ERROR, COLOR_RESET);
    return false;
  }
  if (d.input_needed) {
    char empty[1] = "";
    reader_t* input = reader_t_new(READER_STRING, d.input_string ? d.input_string : empty);
    int result = read_input(input, vm);
    reader_t_delete(input);
    if (result != 0) {
      error_printf(d.out, "%sthe run cannot be built again%s\n", COLOR_ERROR, COLOR_RESET);
      return false;
    }
  }
  profile_t* profile = debugger_profile(vm);
  const bool watching = marks && watchpoints_set();
  if (watching) watch_rebind(vm);
  if (marks) {
    marks->clear();
    marks->reserve(size_t(steps) + 1);
    marks->push_back(mark_of(vm));
  }
  for (int64_t k = 0; k < steps; k++) {
    if (watching) watch_before_step(vm);
    profile_before(profile, vm);
    int r = instruction(vm, 1);
    profile_after(profile, vm);
    if (r < 0 && r != -1) break;  // cannot happen before a step the forward run made
    if (marks) {
      mark_t m = mark_of(vm);
      bool watched = watching && watch_after_step(vm, false);
      m.stop = r > 0 || watched || breakpoint_would_stop(vm);
      marks->push_back(m);
    }
    if ((k & 0xFFFF) == 0xFFFF && interrupted()) {
      std::fprintf(d.out, "%sinterrupted: going back stopped at step %lld of the replay%s\n", COLOR_WARNING,
                   static_cast<long long>(k + 1), COLOR_RESET);
      set_run_steps(k + 1);
      watch_rebind(vm);
      return false;
    }
  }
  set_run_steps(steps);
  watch_rebind(vm);
  return true;
}

bool same_line(const mark_t& a, const mark_t& b) {
  return a.at.known == b.at.known && a.at.file == b.at.file && a.at.line == b.at.line && a.depth == b.depth;
}

// Where reverse-step (or reverse-next, which looks through deeper calls) goes from state
// now: the first state of the stretch of steps on the line before the current one.
int64_t previous_line_start(const std::vector<mark_t>& marks, const mark_t& now, bool over_calls) {
  auto eligible = [&](int64_t k) {
    const mark_t& m = marks[size_t(k)];
    return m.at.known && m.active && !m.epilogue && !(over_calls && m.depth > now.depth);
  };
  int64_t k = int64_t(marks.size()) - 1;
  // The stretch of the current line.
  while (k >= 0 && (!eligible(k) || same_line(marks[size_t(k)], now))) k--;
  if (k < 0) return 0;
  const mark_t line = marks[size_t(k)];
  int64_t first = k;
  for (k--; k >= 0; k--) {
    if (!eligible(k)) continue;
    if (!same_line(marks[size_t(k)], line)) break;
    first = k;
  }
  return first;
}

}  // namespace

void note_run_start() { g_first_thread_id = next_thread_id(); }

void reverse_command(reverse_mode_t mode) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || vm->state == VM_LOADED) {
    error_printf(d.out, "%s%s%s\n", COLOR_ERROR, vm ? "at the start of the run: nothing to go back to" : "no program running",
                 COLOR_RESET);
    return;
  }
  if ((mode == REVERSE_STEP || mode == REVERSE_NEXT) && (!vm->debug || !vm->debug->item_map)) {
    std::fprintf(d.out, "no line information: %s acts as reverse-stepi\n",
                 mode == REVERSE_STEP ? "reverse-step" : "reverse-next");
    mode = REVERSE_STEPI;
  }
  const int64_t now = run_steps();
  if (now <= 0) {
    error_printf(d.out, "%sat the start of the run: nothing to go back to%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fflush(d.out);
  d.selected_frame = 0;
  int64_t target = now - 1;
  if (mode != REVERSE_STEPI) {
    find_prologues(vm);
    const mark_t here = mark_of(vm);
    std::vector<mark_t> marks;
    if (!replay(now - 1, &marks)) return;
    if (mode == REVERSE_CONTINUE) {
      target = 0;
      for (int64_t k = int64_t(marks.size()) - 1; k > 0 && target == 0; k--)
        if (marks[size_t(k)].stop) target = k;
      if (target == 0) std::fprintf(d.out, "no earlier stop: back at the start of the run\n");
    } else {
      target = previous_line_start(marks, here, mode == REVERSE_NEXT);
    }
  }
  if (!replay(target, nullptr)) return;
  print_stop(d.env);
  show_displays();
}

}  // namespace kx
