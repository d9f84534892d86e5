// A binary run both ways: with the machine's fast paths (group passes, the one-thread loop,
// groups without active threads sent ahead) and with every instruction taken by the general
// step. The two must end alike: result, messages, what the run printed, outputs, W and T,
// positions, the current group's stacks and own memories, the groups, frames and marks, the
// heap and the storage account. Used by the test matrix (tests/vm/paths/) and by the fuzz
// target fuzz_paths; neither needs GoogleTest here.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/reader.h"
#include "common/writer.h"
#include "vm/exec.h"
#include "vm/fault.h"
#include "vm/io.h"
#include "vm/limits.h"
#include "vm/vm.h"

namespace kx::paths {

// The run budget of both ways.
struct way_limits {
  int64_t steps = 0, work = 0;
  uint64_t memory = DEFAULT_MEMORY_LIMIT;
};

struct end_state {
  bool loaded = false;
  int result = 0;
  std::vector<std::string> errors;  // messages reported during the run
  std::string printed;              // what the run wrote on standard output
  std::string outputs;              // the output variables, printed, after a run that ended
  int64_t W = 0, T = 0;
  int32_t pc = 0, instr_pc = 0, main_pc = 0, n_thr = 0, a_thr = 0, virtual_grps = 0, fault = 0, state = 0;
  int32_t fault_thread = -1;  // index in the current group of the thread that failed; -1: none
  std::vector<std::vector<unsigned char>> stacks, astacks, memories;  // of the current group's threads
  std::vector<uint32_t> groups;  // the group stack: each group's size, bottom first
  uint32_t frames = 0, marks = 0;
  int32_t fbase = 0;
  int64_t storage = 0;  // the storage account at the end
  std::vector<unsigned char> heap;
#ifdef KX_PASS_COUNTERS
  std::vector<uint64_t> passes;  // group passes completed, per kind
#endif
};

// Standard output sent to a temporary file for as long as the value lives, so that what a run
// prints (the values of a write conflict) can be read back and compared.
class captured_stdout {
 public:
  captured_stdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    if (file_ && saved_ >= 0) dup2(fileno(file_), 1);
  }
  ~captured_stdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
    if (file_) std::fclose(file_);
  }
  captured_stdout(const captured_stdout&) = delete;
  captured_stdout& operator=(const captured_stdout&) = delete;
  // What was printed since the last call.
  std::string take() {
    std::fflush(stdout);
    std::string text;
    if (!file_) return text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, read_);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
      read_ += n;
    }
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  off_t read_ = 0;
};

inline std::vector<unsigned char> bytes_of(const stack_t& s) { return {s.data, s.data + s.size}; }

// Loads the binary, reads the input (when it has input variables), runs it one way and takes
// its end state. may_print, where given, tells which output variables may be printed.
inline end_state run_one_way(const unsigned char* bytes, uint32_t length, const std::string& input, bool general,
                             const way_limits& limits, captured_stdout* out,
                             bool (*may_print)(virtual_machine_t*, uint32_t) = nullptr) {
  end_state e;
  const int errors_before = errnum();
  virtual_machine_t* vm = nullptr;
  if (virtual_machine_load(bytes, length, &vm) != LOAD_OK) {
    clear_errors();
    return e;
  }
  e.loaded = true;
  vm->budget.max_steps = limits.steps;
  vm->budget.max_work = limits.work;
  vm->budget.max_memory = limits.memory;
  vm->general_step_only = general;
  int r = 0;
  if (vm->n_in > 0) {
    std::string text = input;  // the reader takes a string it may keep its place in
    reader_t* reader = reader_t_new(READER_STRING, text.data());
    r = read_input(reader, vm);
    reader_t_delete(reader);
  }
  e.result = r == 0 ? execute(vm, -1, 0, 0) : 1000 + r;
  if (e.result == EXEC_END) {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    for (uint32_t i = 0; i < vm->n_out; i++)
      if (!may_print || may_print(vm, i)) write_output(w, vm, i);
    if (w->length > 0) e.outputs.assign(w->buffer, size_t(w->length));
    writer_t_delete(w);
  }
  if (out) e.printed = out->take();
  for (int i = errors_before; i < errnum(); i++) e.errors.push_back(get_error_msg(i));
  clear_errors();
  e.W = vm->W;
  e.T = vm->T;
  e.pc = vm->pc;
  e.instr_pc = vm->instr_pc;
  e.main_pc = vm->main_pc;
  e.n_thr = vm->n_thr;
  e.a_thr = vm->a_thr;
  e.virtual_grps = vm->virtual_grps;
  e.fault = vm->fault.kind;
  e.state = vm->state;
  for (int32_t i = 0; i < vm->n_thr; i++) {
    const thread_t* t = vm->threads[i];
    e.stacks.push_back(bytes_of(t->stack));
    e.astacks.push_back(bytes_of(t->astack));
    e.memories.push_back(bytes_of(t->mem));
    if (t == vm->fault.thread) e.fault_thread = i;
  }
  for (uint32_t i = 0; i < group_count(vm); i++) e.groups.push_back(group_size(group_at(vm, i)));
  e.frames = vm->frames.size;
  e.marks = vm->marks.size;
  e.fbase = vm->frame ? vm->frame->fbase : 0;
  e.storage = storage_in_use();
  e.heap.assign(vm->heap.data, vm->heap.data + vm->heap.size);
#ifdef KX_PASS_COUNTERS
  e.passes.assign(vm->passes, vm->passes + PASS_KIND_SLOTS);
#endif
  virtual_machine_t_delete(vm);
  return e;
}

// The threads whose stacks and own memories may differ between the ways: those before the
// thread that failed (a pass finished its sequence in them, the general step its first
// instructions), or all of them when the memory limit stopped the run inside a pass.
inline int32_t threads_ahead(const end_state& e) {
  if (e.fault == FAULT_MEMORY_LIMIT) return int32_t(e.stacks.size());
  return e.fault_thread > 0 ? e.fault_thread : 0;
}

// The first difference between the end of the fast way and that of the general step, as a
// line of text; empty when they end alike.
inline std::string first_difference(const end_state& fast, const end_state& general) {
  std::ostringstream d;
  auto differ = [&](const char* what, const auto& a, const auto& b) {
    if (a == b) return false;
    d << what << " differs: fast " << a << ", general " << b;
    return true;
  };
  auto differ_list = [&](const char* what, const auto& a, const auto& b) {
    if (a == b) return false;
    d << what << " differ (fast " << a.size() << " entries, general " << b.size() << ")";
    return true;
  };
  if (differ("loading", fast.loaded, general.loaded)) return d.str();
  if (!fast.loaded) return "";
  if (differ("result", fast.result, general.result) || differ("T", fast.T, general.T) ||
      differ("W", fast.W, general.W))
    return d.str();
  if (fast.errors != general.errors) {
    d << "messages differ: fast";
    for (const std::string& m : fast.errors) d << " [" << m << "]";
    d << ", general";
    for (const std::string& m : general.errors) d << " [" << m << "]";
    return d.str();
  }
  if (differ("printed text", fast.printed, general.printed) || differ("outputs", fast.outputs, general.outputs) ||
      differ("pc", fast.pc, general.pc) || differ("instr_pc", fast.instr_pc, general.instr_pc) ||
      differ("main_pc", fast.main_pc, general.main_pc) || differ("n_thr", fast.n_thr, general.n_thr) ||
      differ("a_thr", fast.a_thr, general.a_thr) || differ("virtual_grps", fast.virtual_grps, general.virtual_grps) ||
      differ("fault kind", fast.fault, general.fault) || differ("state", fast.state, general.state) ||
      differ("failing thread", fast.fault_thread, general.fault_thread) ||
      differ_list("groups", fast.groups, general.groups) || differ("frames", fast.frames, general.frames) ||
      differ("marks", fast.marks, general.marks) || differ("fbase", fast.fbase, general.fbase) ||
      differ("storage", fast.storage, general.storage) || differ_list("heap bytes", fast.heap, general.heap))
    return d.str();
  if (fast.stacks.size() != general.stacks.size()) return "threads of the current group differ in number";
  for (size_t i = size_t(threads_ahead(fast)); i < fast.stacks.size(); i++) {
    if (fast.stacks[i] != general.stacks[i]) d << "operand stack of thread " << i << " differs";
    else if (fast.astacks[i] != general.astacks[i]) d << "auxiliary stack of thread " << i << " differs";
    else if (fast.memories[i] != general.memories[i]) d << "own memory of thread " << i << " differs";
    else continue;
    return d.str();
  }
  return "";
}

}  // namespace kx::paths
