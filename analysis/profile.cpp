// The W/T profile: per-step accounting beside the machine, and the views built from it.
#include "analysis/profile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "common/bytes.h"
#include "common/debug.h"
#include "common/opcodes.h"
#include "vm/exec.h"
#include "vm/limits.h"

namespace kx {

namespace {

// frames holds frame_t pointers in a byte buffer, so its size divided by the pointer size is the
// call depth.
uint32_t frame_depth(const virtual_machine_t* vm) { return vm->frames.size / sizeof(frame_t*); }

// Ends the activation on top of p's call stack at the figures W, T.
void close_call(profile_t* p, int64_t W, int64_t T) {
  // The entry is copied before pop_back, which would otherwise invalidate a reference to it.
  profile_open_t o = p->calls.back();
  p->calls.pop_back();
  profile_function_t& f = p->functions[size_t(o.key)];
  // open counts the activations of f in progress, and only the outermost one adds to the inclusive
  // figures. When f calls itself, the inner return finds open at 1 and adds nothing; the outer
  // return adds the whole span once.
  if (--f.open == 0) {
    f.W_inclusive += W - o.W;
    f.T_inclusive += T - o.T;
  }
}

// Ends the pardo body on top of p's stack at the figures W, T.
void close_pardo(profile_t* p, int64_t W, int64_t T) {
  profile_open_t o = p->pardos.back();
  p->pardos.pop_back();
  profile_cell_t& c = p->cells[size_t(o.key)];
  // The same outermost-only rule applies to nested runs of one pardo.
  if (--c.pardo_open == 0) {
    c.pardo_W += W - o.W;
    c.pardo_T += T - o.T;
  }
}

}  // namespace

void profile_init(profile_t* p, const virtual_machine_t* vm) {
  *p = profile_t{};
  // There is one cell per code address, and a negative code size gives no cells.
  p->cells.assign(size_t(vm->code_size > 0 ? vm->code_size : 0), profile_cell_t{});
  p->functions.assign(vm->n_fns, profile_function_t{});
}

void profile_before(profile_t* p, const virtual_machine_t* vm) {
  p->pc = vm->pc;
  // -1 marks a pc outside the code; profile_after then records nothing for the step.
  p->op = uint32_t(vm->pc) < p->cells.size() ? vm->code[vm->pc] : -1;
  p->W = vm->W;
  p->T = vm->T;
  // RETURN is executed by every thread of the call, also those that returned earlier.
  p->active = p->op == RETURN ? vm->n_thr : vm->a_thr;
  // The frame and group counts taken before the step let profile_after detect a call or fork by
  // their increase.
  p->frames = frame_depth(vm);
  p->groups = group_count(vm);
}

void profile_after(profile_t* p, const virtual_machine_t* vm) {
  if (p->op < 0) return;  // outside the code: the machine reported it, at no cost
  profile_cell_t& c = p->cells[size_t(p->pc)];
  c.W += vm->W - p->W;
  c.T += vm->T - p->T;
  // steps counts instructions that advanced T, not threads or units of time.
  if (vm->T > p->T) {  // a step of the machine (a sort's several units of time are one step)
    c.steps++;
    if (p->active > c.max_active) c.max_active = p->active;
  }
  const uint32_t frames = frame_depth(vm), groups = group_count(vm);
  // A CALL that pushed a frame opens an activation. Its int32 operand follows the opcode, and the
  // bound pc + 5 keeps bytes pc+1..pc+4 inside the code.
  if (p->op == CALL && frames > p->frames && uint32_t(p->pc) + 5 <= p->cells.size()) {
    int32_t f = read_i32(vm->code + p->pc + 1);
    if (uint32_t(f) < p->functions.size()) {
      p->functions[size_t(f)].calls++;
      p->functions[size_t(f)].open++;
      // The depth stored is the frame count after the call, and the activation ends once the depth
      // falls below it.
      p->calls.push_back({f, frames, vm->W, vm->T});
    }
  }
  while (!p->calls.empty() && p->calls.back().depth > frames) close_call(p, vm->W, vm->T);
  // A pardo body ends before the step that closes its group (the pardo's own end).
  while (!p->pardos.empty() && p->pardos.back().depth > groups) close_pardo(p, p->W, p->T);
  // Only a FORK that ran with active threads and added a group starts a pardo run. threads_started
  // adds the machine's thread count after the fork.
  if (p->op == FORK && p->active > 0 && groups > p->groups) {
    c.threads_started += vm->n_thr;
    c.pardo_runs++;
    c.pardo_open++;
    p->pardos.push_back({p->pc, groups, vm->W, vm->T});
  }
}

profile_t profile_snapshot(const profile_t& p, const virtual_machine_t* vm) {
  // A copy is used so that open activations can be closed at the current figures without
  // disturbing the live profile.
  profile_t s = p;
  while (!s.calls.empty()) close_call(&s, vm->W, vm->T);
  while (!s.pardos.empty()) close_pardo(&s, vm->W, vm->T);
  return s;
}

int profile_execute(virtual_machine_t* vm, profile_t* p, int step_limit, int trace, int breakpoints) {
  // As execute(): the budget is tested after each step; a group without active threads goes
  // straight to where it resumes when neither a step count nor the trace watches.
  storage_use_budget(vm);
  // The budget is read once before the loop, and budget_passed compares against it after each
  // step.
  const budget_check_t budget = budget_check(vm);
  const bool skip = step_limit <= 0 && !trace;
  profile_cell_t* const cells = p->cells.data();
  const uint32_t code_size = uint32_t(p->cells.size());
  for (;;) {
    if (step_limit > 0 && --step_limit == 0) return EXEC_CONTINUE;
    // Under skip, a group with no active thread and no virtual groups jumps straight to its resume
    // address.
    if (skip && vm->a_thr == 0 && vm->virtual_grps == 0) vm->pc = resume_without_threads(vm, vm->pc);
    if (trace) trace_instruction(vm);
    const int32_t pc = vm->pc;
    const int op = uint32_t(pc) < code_size ? vm->code[pc] : -1;
    int r;
    // Opcodes of kind KIND_C and SORT take the slower path below, which tracks calls and pardos.
    if (op >= 0 && op < N_OPCODES && instr_kind[op] != KIND_C && op != SORT) {
      // Executed by each active thread: no call, group or pardo begins or ends here, so the
      // step needs only its cell (the common case, kept short). Without a step count, trace
      // or breakpoints, a sequence the machine takes as one pass over the group is one call:
      // each of its instructions that ran took one step and the active threads as work.
      const int64_t W = vm->W, T = vm->T;
      const int32_t active = vm->a_thr;
      const bool sequence = skip && !breakpoints;
      r = sequence ? instruction_sequence(vm) : instruction(vm, breakpoints);
      // When a single instruction ran, or the sequence took at most one unit of time, the whole
      // change goes to pc's cell.
      if (!sequence || vm->T - T <= 1) {
        profile_cell_t& c = cells[pc];
        c.W += vm->W - W;
        if (vm->T != T) {
          c.T += vm->T - T;
          c.steps++;
          if (active > c.max_active) c.max_active = active;
        }
      } else {
        // Otherwise, T is spread over consecutive instructions from pc, each getting one step, one
        // unit of T and active as W. Widths 0 and 4 starting at address 10 give the addresses 10,
        // 11 and 16.
        uint32_t at = uint32_t(pc);
        for (int64_t k = vm->T - T; k > 0 && at < code_size; k--) {
          profile_cell_t& c = cells[at];
          c.W += active;
          c.T += 1;
          c.steps++;
          if (active > c.max_active) c.max_active = active;
          at += 1 + uint32_t(instr_width(vm->code[at]));
        }
      }
    } else {
      profile_before(p, vm);
      r = instruction(vm, breakpoints);
      profile_after(p, vm);
    }
    // A nonzero result ends the loop before the trace and the budget check.
    if (r != 0) return r;
    if (trace) trace_state(vm);
    if (budget_passed(vm, budget)) [[unlikely]]
      return budget_stop(vm);
  }
}

// ---- views ----

namespace {

// The function whose code holds an address: the one with the highest start at or below it
// (the lowest index among equal starts), as the machine's own function_at finds it.
class function_finder {
 public:
  explicit function_finder(const virtual_machine_t* vm) {
    for (uint32_t f = 0; f < vm->n_fns; f++)
      if (vm->fns[f].code_address >= 0) starts_.push_back({vm->fns[f].code_address, -int32_t(f)});
    std::sort(starts_.begin(), starts_.end());
  }
  int32_t operator()(int32_t pc) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), std::make_pair(pc, INT32_MAX));
    // Addresses below every start return -1, which stands for main.
    return it == starts_.begin() ? -1 : -std::prev(it)->second;
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> starts_;
};

std::string function_label(const virtual_machine_t* vm, int32_t f) {
  if (f < 0) return "main";
  const char* name = debug_function_name(vm->debug, f);
  // A name beginning with '?' counts as missing and falls back to "function N".
  if (vm->debug && name[0] != '?') return name;
  return "function " + std::to_string(f);
}

bool line_first(const profile_line_t& a, const profile_line_t& b, int sort) {
  // The chosen figure, then the other one, sort descending. File, line and address then sort
  // ascending, which makes the order deterministic.
  int64_t ka = sort == PROFILE_SORT_T ? a.T : a.W, kb = sort == PROFILE_SORT_T ? b.T : b.W;
  int64_t la = sort == PROFILE_SORT_T ? a.W : a.T, lb = sort == PROFILE_SORT_T ? b.W : b.T;
  if (ka != kb) return ka > kb;
  if (la != lb) return la > lb;
  if (a.file != b.file) return a.file < b.file;
  if (a.line != b.line) return a.line < b.line;
  return a.address < b.address;
}

void add_to(profile_line_t& row, const profile_cell_t& c) {
  row.W += c.W;
  row.T += c.T;
  row.steps += c.steps;
  // max_active is a peak per step, so rows take the maximum rather than a sum.
  row.max_active = std::max(row.max_active, c.max_active);
  row.threads_started += c.threads_started;
}

}  // namespace

profile_report_t profile_report(const profile_t& p, const virtual_machine_t* vm, int sort) {
  profile_report_t r;
  r.has_lines = vm->debug && vm->debug->item_map && vm->debug->item_map->count > 0;
  r.W = vm->W;
  r.T = vm->T;
  r.peak_threads = vm->peak_forked;
  const function_finder function_of(vm);
  if (vm->debug)
    for (uint32_t i = 0; i < vm->debug->n_files; i++)
      if (vm->debug->files[i]) r.files.push_back(vm->debug->files[i]);

  // fns[i] holds function i-1, so the -1 that function_of returns for main lands at index 0.
  std::vector<profile_function_row_t> fns(size_t(vm->n_fns) + 1);  // [0] is main
  for (size_t i = 0; i < fns.size(); i++) {
    profile_function_row_t& row = fns[i];
    row.index = int32_t(i) - 1;
    row.name = function_label(vm, row.index);
    source_position_t at;
    if (row.index >= 0 && debug_function_position(vm->debug, uint32_t(row.index), &at)) {
      row.file = at.file;
      row.line = at.line;
    }
    if (row.index >= 0 && size_t(row.index) < p.functions.size()) {
      row.calls = p.functions[size_t(row.index)].calls;
      row.W_inclusive = p.functions[size_t(row.index)].W_inclusive;
      row.T_inclusive = p.functions[size_t(row.index)].T_inclusive;
    }
  }
  // main counts as one call spanning the run's whole W and T.
  fns[0].calls = 1;
  fns[0].W_inclusive = r.W;
  fns[0].T_inclusive = r.T;

  std::map<std::pair<std::string, uint32_t>, profile_line_t> lines;
  for (size_t pc = 0; pc < p.cells.size(); pc++) {
    const profile_cell_t& c = p.cells[pc];
    // Addresses that never ran are skipped.
    if (c.W == 0 && c.T == 0 && c.steps == 0) continue;
    profile_line_t at_address;
    at_address.address = int32_t(pc);
    at_address.function = function_of(int32_t(pc));
    source_position_t pos;
    if (debug_position(vm->debug, uint32_t(pc), &pos)) {
      at_address.file = pos.file;
      at_address.line = pos.line;
    }
    add_to(at_address, c);
    r.steps += c.steps;
    r.addresses.push_back(at_address);
    // Exclusive figures charge each address to the function whose code holds it, by start address.
    profile_function_row_t& f = fns[size_t(at_address.function + 1)];
    f.W_exclusive += c.W;
    f.T_exclusive += c.T;
    if (c.pardo_runs > 0) {
      profile_pardo_t pardo;
      pardo.address = int32_t(pc);
      if (debug_position(vm->debug, uint32_t(pc), &pos)) {
        pardo.file = pos.file;
        pardo.line = pos.line;
        pardo.column = pos.column;
      }
      pardo.runs = c.pardo_runs;
      pardo.threads = c.threads_started;
      pardo.W = c.pardo_W;
      pardo.T = c.pardo_T;
      r.pardos.push_back(pardo);
    }
    if (r.has_lines) {
      // Rows are keyed by (file, line), so all addresses on one source line merge into one row.
      profile_line_t& row = lines[{at_address.file, at_address.line}];
      row.file = at_address.file;
      row.line = at_address.line;
      row.function = at_address.function;
      add_to(row, c);
    }
  }
  if (r.has_lines) {
    for (auto& [key, row] : lines) r.lines.push_back(row);
  } else {
    // Without line information, the rows are the per-address rows.
    r.lines = r.addresses;
  }
  std::sort(r.lines.begin(), r.lines.end(), [sort](const profile_line_t& a, const profile_line_t& b) {
    return line_first(a, b, sort);
  });
  for (profile_function_row_t& f : fns)
    if (f.index < 0 || f.calls > 0 || f.W_exclusive > 0 || f.T_exclusive > 0) r.functions.push_back(f);
  return r;
}

namespace {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char buffer[512];
  va_list args;
  va_start(args, f);
  int n = std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  // A formatting error gives an empty string.
  if (n < 0) return "";
  if (size_t(n) < sizeof buffer) return std::string(buffer, size_t(n));
  // Longer output is formatted again into a buffer of n+1 bytes for the terminator, using a
  // restarted va_list, and then trimmed to n.
  std::string big(size_t(n) + 1, '\0');
  va_start(args, f);
  std::vsnprintf(big.data(), big.size(), f, args);
  va_end(args);
  big.resize(size_t(n));
  return big;
}

// A whole of 0 gives 0, avoiding a division by zero.
double percent(int64_t part, int64_t whole) { return whole > 0 ? 100.0 * double(part) / double(whole) : 0.0; }

std::string where(const profile_line_t& row, bool has_lines) {
  if (has_lines) return row.file + ":" + std::to_string(row.line);
  return "address " + std::to_string(row.address) + " in " +
         (row.function < 0 ? std::string("main") : "function " + std::to_string(row.function));
}

std::string pardo_where(const profile_pardo_t& p) {
  if (p.file.empty()) return "address " + std::to_string(p.address);
  return p.file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

}  // namespace

std::string profile_text(const profile_report_t& r, int sort, size_t max_lines) {
  std::string s;
  s += format("profile: W %" PRId64 ", T %" PRId64 ", %" PRId64 " steps\n", r.W, r.T, r.steps);
  if (!r.has_lines)
    s += "note: the binary has no line information (no debug section): figures by code address and function\n";
  // max_lines 0 shows every row.
  size_t shown = max_lines == 0 ? r.lines.size() : std::min(max_lines, r.lines.size());
  s += format("\n%s by %s:\n", r.has_lines ? "lines" : "code addresses", sort == PROFILE_SORT_T ? "T" : "W");
  s += format("%12s %7s %10s %7s %10s %8s %8s  %s\n", "W", "W%", "T", "T%", "steps", "threads", "started",
              r.has_lines ? "line" : "address");
  for (size_t i = 0; i < shown; i++) {
    const profile_line_t& row = r.lines[i];
    std::string started = row.threads_started > 0 ? std::to_string(row.threads_started) : "";
    s += format("%12" PRId64 " %6.1f%% %10" PRId64 " %6.1f%% %10" PRId64 " %8" PRId64 " %8s  %s\n", row.W,
                percent(row.W, r.W), row.T, percent(row.T, r.T), row.steps, row.max_active, started.c_str(),
                where(row, r.has_lines).c_str());
  }
  if (shown < r.lines.size()) s += format("(%zu more rows)\n", r.lines.size() - shown);

  s += "\nfunctions:\n";
  s += format("%8s %12s %12s %10s %10s  %s\n", "calls", "W incl", "W excl", "T incl", "T excl", "function");
  for (const profile_function_row_t& f : r.functions) {
    std::string name = f.name;
    if (!f.file.empty()) name += " (" + f.file + ":" + std::to_string(f.line) + ")";
    s += format("%8" PRId64 " %12" PRId64 " %12" PRId64 " %10" PRId64 " %10" PRId64 "  %s\n", f.calls, f.W_inclusive,
                f.W_exclusive, f.T_inclusive, f.T_exclusive, name.c_str());
  }

  if (!r.pardos.empty()) {
    s += "\npardo statements:\n";
    s += format("%8s %10s %12s %10s %9s  %s\n", "runs", "threads", "W body", "T body", "W/T", "pardo");
    for (const profile_pardo_t& p : r.pardos)
      s += format("%8" PRId64 " %10" PRId64 " %12" PRId64 " %10" PRId64 " %9.2f  %s\n", p.runs, p.threads, p.W, p.T,
                  p.T > 0 ? double(p.W) / double(p.T) : 0.0, pardo_where(p).c_str());
  }
  return s;
}

std::string profile_annotate(const profile_report_t& r) {
  if (!r.has_lines)
    return "note: the binary has no line information (no debug section): no annotated listing\n";
  std::map<std::string, std::map<uint32_t, const profile_line_t*>> by_file;
  for (const profile_line_t& row : r.lines) by_file[row.file][row.line] = &row;
  std::string s;
  for (const std::string& name : r.files) {
    s += format("==> %s <==\n", name.c_str());
    s += format("%12s %10s  %5s\n", "W", "T", "line");
    std::ifstream in(name, std::ios::binary);
    // operator[] creates an empty map for a file without rows, so its lines print with blank
    // figures.
    const std::map<uint32_t, const profile_line_t*>& rows = by_file[name];
    if (!in) {
      s += "(the file cannot be read: its lines' figures are in the line table)\n";
      continue;
    }
    std::string text;
    uint32_t line = 0;
    while (std::getline(in, text)) {
      // Lines are counted from 1 to match the line numbers of the rows.
      line++;
      // The CR is stripped so that files with CRLF endings print the same as others.
      if (!text.empty() && text.back() == '\r') text.pop_back();
      auto it = rows.find(line);
      if (it != rows.end())
        s += format("%12" PRId64 " %10" PRId64 "  %5u  ", it->second->W, it->second->T, line);
      else
        s += format("%12s %10s  %5u  ", "", "", line);
      s += text;
      s += '\n';
    }
  }
  return s;
}

std::string profile_json(const profile_report_t& r, int sort, const std::string& program, const char* outcome) {
  using json = nlohmann::ordered_json;
  json doc;
  doc["format"] = "kx-profile";
  doc["version"] = 1;
  doc["program"] = program;
  doc["outcome"] = outcome;
  doc["W"] = r.W;
  doc["T"] = r.T;
  doc["steps"] = r.steps;
  doc["peak_threads"] = r.peak_threads;
  doc["line_information"] = r.has_lines;
  doc["sort"] = sort == PROFILE_SORT_T ? "T" : "W";
  auto row_json = [&](const profile_line_t& row, bool by_line) {
    json j;
    if (by_line) {
      j["file"] = row.file;
      j["line"] = row.line;
    } else {
      j["address"] = row.address;
      if (!row.file.empty()) {
        j["file"] = row.file;
        j["line"] = row.line;
      }
    }
    j["function"] = row.function;
    j["W"] = row.W;
    j["T"] = row.T;
    j["steps"] = row.steps;
    j["max_active"] = row.max_active;
    j["threads_started"] = row.threads_started;
    return j;
  };
  json lines = json::array();
  // Without line information the lines array stays empty; the addresses array always carries the
  // per-address rows.
  if (r.has_lines)
    for (const profile_line_t& row : r.lines) lines.push_back(row_json(row, true));
  doc["lines"] = lines;
  json functions = json::array();
  for (const profile_function_row_t& f : r.functions) {
    json j;
    j["index"] = f.index;
    j["name"] = f.name;
    if (!f.file.empty()) {
      j["file"] = f.file;
      j["line"] = f.line;
    }
    j["calls"] = f.calls;
    j["W_inclusive"] = f.W_inclusive;
    j["W_exclusive"] = f.W_exclusive;
    j["T_inclusive"] = f.T_inclusive;
    j["T_exclusive"] = f.T_exclusive;
    functions.push_back(j);
  }
  doc["functions"] = functions;
  json pardos = json::array();
  for (const profile_pardo_t& p : r.pardos) {
    json j;
    j["address"] = p.address;
    if (!p.file.empty()) {
      j["file"] = p.file;
      j["line"] = p.line;
      j["column"] = p.column;
    }
    j["runs"] = p.runs;
    j["threads"] = p.threads;
    j["W"] = p.W;
    j["T"] = p.T;
    j["parallelism"] = p.T > 0 ? double(p.W) / double(p.T) : 0.0;
    pardos.push_back(j);
  }
  doc["pardos"] = pardos;
  json addresses = json::array();
  for (const profile_line_t& row : r.addresses) addresses.push_back(row_json(row, false));
  doc["addresses"] = addresses;
  // Names come from the command line and the binary: bytes that are not UTF-8 are replaced.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kx
