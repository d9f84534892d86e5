// Watchpoints: watch (a change of the value), rwatch (a read) and awatch (either) of a
// variable, an array element, a record member or a whole array. The machine knows nothing of
// them: while one is set, the debugger runs the program one step at a time, looks at the
// loads and stores the step is about to make (each thread's address on top of its stack),
// and compares the watched bytes after it. With none set, nothing of this runs.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/opcodes.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/vm.h"

namespace kx {

namespace {

// One watchpoint: the place located from its text, the thread that owns that place when it lies
// outside the heap, and the bytes last read from it.
struct watchpoint_t {
  int number = 0;
  int kind = WATCH_WRITE;
  std::string text;
  bool enabled = true;
  int hits = 0;
  watched_place_t place;
  const thread_t* owner = nullptr;  // whose memory holds a place outside the heap
  // Kept beside owner so that watch_rebind can find the owner again by id, and so that
  // watch_after_step can tell when that thread has ended.
  uint64_t owner_id = 0;
  std::vector<unsigned char> old;  // the watched bytes after the last step
};

// In the order they were set; access_t::watch is an index into this vector.
std::vector<watchpoint_t> g_watchpoints;

// What a step is about to do to the watched places: by watchpoint, the threads that access
// them, which element, and whether they write.
struct access_t {
  // Index into g_watchpoints. It is filled by watch_before_step and used by the next
  // watch_after_step.
  size_t watch;
  const thread_t* thread;
  // Zero when the place's element size is zero or the address starts before the place.
  uint32_t element;
  bool write;
};
std::vector<access_t> g_accesses;
std::vector<std::string> g_report;  // the lines of the last hit

// The thread whose own memory holds address a as thread t sees it.
const thread_t* owner_of(const thread_t* t, uint32_t a) {
  while (t && t->mem_base > a) t = t->parent;
  return t;
}

void read_place(const virtual_machine_t* vm, const watchpoint_t& w, std::vector<unsigned char>* bytes) {
  // Zero-filled first, so a heap place past heap_bound, or a place with no owner, reads as zeros
  // of the right length.
  bytes->assign(w.place.length, 0);
  if (w.place.heap) {
    // The end is summed in 64 bits so that begin plus length cannot wrap past the bound check.
    uint64_t end = uint64_t(w.place.begin) + w.place.length;
    if (end <= heap_bound(vm)) std::memcpy(bytes->data(), vm->heap.data + w.place.begin, w.place.length);
  } else if (w.owner) {
    read_thread_memory(w.owner, w.place.begin, bytes->data(), w.place.length);
  }
}

// Chars print as their number and 4-byte elements as a float or an int; any other element size
// prints as "{...}".
std::string format_value(const watched_place_t& p, const unsigned char* bytes) {
  char text[64];
  if (p.is_char) {
    std::snprintf(text, sizeof text, "%d", int(bytes[0]));
  } else if (p.element == 4 && p.is_float) {
    std::snprintf(text, sizeof text, "%f", double(read_f32(bytes)));
  } else if (p.element == 4) {
    std::snprintf(text, sizeof text, "%d", int(read_i32(bytes)));
  } else {
    return "{...}";
  }
  return text;
}

// "A[1,2]" for element e of a whole array; the text as typed otherwise.
std::string element_name(const watchpoint_t& w, uint32_t e) {
  if (!w.place.whole_array) return w.text;
  std::vector<int32_t> index(w.place.sizes.size(), 0);
  // Splits the flat index with the last dimension varying fastest. With sizes {2,3} and e=5: 5%3
  // gives 2 and leaves 1, then 1%2 gives 1, so the result is "[1,2]". A size of zero or below is
  // treated as 1 so it never divides by zero.
  for (size_t d = index.size(); d-- > 0;) {
    int32_t size = w.place.sizes[d] > 0 ? w.place.sizes[d] : 1;
    index[d] = int32_t(e % uint32_t(size));
    e /= uint32_t(size);
  }
  std::string name = w.text + "[";
  for (size_t d = 0; d < index.size(); d++) name += (d ? "," : "") + std::to_string(index[d]);
  return name + "]";
}

// "thread 12 (i=5)" or "threads 3 (i=0), 4 (i=1)".
std::string threads_text(const virtual_machine_t* vm, const std::vector<const thread_t*>& threads) {
  std::string text = threads.size() == 1 ? "thread " : "threads ";
  for (size_t i = 0; i < threads.size(); i++) {
    if (i) text += ", ";
    // Nine threads are all listed. Ten or more list eight and then "and N more".
    if (i == 8 && threads.size() > 9) {
      text += "and " + std::to_string(threads.size() - 8) + " more";
      break;
    }
    text += std::to_string(uint64_t(threads[i]->id));
    std::string label = thread_label(vm, threads[i]);
    if (!label.empty()) text += " (" + label + ")";
  }
  return text;
}

std::string where_text(const virtual_machine_t* vm) {
  line_position_t p = position_at(vm, uint32_t(vm->instr_pc));
  std::string text;
  // The file and line are added only when the position is known and its file index lies inside the
  // debug table; the step count is always added.
  if (p.known && vm->debug && p.file < vm->debug->n_files)
    text = " at " + std::string(vm->debug->files[p.file]) + ":" + std::to_string(p.line);
  return text + " in step " + std::to_string(int64_t(vm->T));
}

const char* kind_name(int kind) {
  return kind == WATCH_READ ? "read watchpoint" : kind == WATCH_ACCESS ? "access watchpoint" : "watchpoint";
}

// Elements reported of one step before the rest is counted.
constexpr size_t ELEMENTS_SHOWN = 10;

}  // namespace

// Trims the argument, needs a running program and a focused thread, then locates the expression
// and snapshots its bytes. The first step is therefore compared with the value at the time the
// watchpoint was set.
void watch_command(const char* argument, int kind) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  std::string text = argument;
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  // For "\r\n", start is 0 and end is npos, so the length wraps to 0 and the text becomes empty,
  // which prints the usage line.
  text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  if (text.empty()) {
    error_printf(d.out, "%susage: %s EXPR%s\n", COLOR_ERROR,
                 kind == WATCH_READ ? "rwatch" : kind == WATCH_ACCESS ? "awatch" : "watch", COLOR_RESET);
    return;
  }
  if (!vm || vm->state != VM_RUNNING) {
    error_printf(d.out, "%sno program running: a watchpoint watches a stopped run%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  thread_t* t = focused_thread_for_print(vm);
  if (!t) return;
  watchpoint_t w;
  std::string message;
  if (!locate_expression(vm, t, text.c_str(), &w.place, &message)) {
    error_printf(d.out, "%s%s%s\n", COLOR_ERROR, message.c_str(), COLOR_RESET);
    return;
  }
  w.kind = kind;
  w.text = text;
  if (!w.place.heap) {
    // A stack or thread-memory address means different bytes in different threads, so the
    // watchpoint is bound to the thread that actually holds it.
    w.owner = owner_of(t, w.place.begin);
    w.owner_id = w.owner ? uint64_t(w.owner->id) : 0;
  }
  read_place(vm, w, &w.old);
  w.number = next_breakpoint_number(vm);
  std::fprintf(d.out, "%s %d: %s", kind_name(kind), w.number, text.c_str());
  // A whole array prints no value here.
  if (!w.place.whole_array) std::fprintf(d.out, " = %s", format_value(w.place, w.old.data()).c_str());
  std::fprintf(d.out, "\n");
  g_watchpoints.push_back(std::move(w));
}

// Disabled watchpoints do not count.
bool watchpoints_set() {
  for (const watchpoint_t& w : g_watchpoints)
    if (w.enabled) return true;
  return false;
}

// Deletes every watchpoint, disabled ones included, and prints one line for each.
void watch_run_ends() {
  debugger_t& d = debugger();
  for (const watchpoint_t& w : g_watchpoints)
    std::fprintf(d.out, "%s %d deleted: the run it watched has ended\n", kind_name(w.kind), w.number);
  g_watchpoints.clear();
}

void watch_before_step(const virtual_machine_t* vm) {
  g_accesses.clear();
  uint32_t pc = uint32_t(vm->pc);
  // A pc past the code means no access is recorded this step.
  if (pc >= uint32_t(vm->code_size)) return;
  const int op = vm->code[pc];
  bool heap = op == LDCH || op == LDBH || op == STCH || op == STBH;
  bool memory = op == LDC || op == LDB || op == STC || op == STB;
  if (!heap && !memory) return;
  bool write = op == STC || op == STB || op == STCH || op == STBH;
  // Byte forms touch 1 byte and the rest touch 4.
  uint32_t width = op == LDB || op == STB || op == LDBH || op == STBH ? 1 : 4;
  for (size_t k = 0; k < g_watchpoints.size(); k++) {
    const watchpoint_t& w = g_watchpoints[k];
    if (!w.enabled || w.place.heap != heap) continue;
    // A plain watch only cares about stores. Read and access watchpoints record both loads and
    // stores.
    if (!write && w.kind == WATCH_WRITE) continue;
    for (int i = 0; i < vm->n_thr; i++) {
      const thread_t* t = vm->threads[i];
      if (t->inactive || t->stack.size < 4) continue;
      // Each live thread's pending address is the top 4 bytes of its stack; a thread with fewer
      // than 4 bytes on its stack is skipped.
      uint32_t a = uint32_t(read_i32(t->stack.data + t->stack.size - 4));
      // Overlap test in 64 bits. With begin 100 and length 8, an address of 98 with width 4 ends
      // at 102, which is past 100, so it overlaps and maps to element 0.
      if (uint64_t(a) + width <= w.place.begin || a >= uint64_t(w.place.begin) + w.place.length) continue;
      // The same address in another thread's memory is a different place unless it resolves to the
      // same owner.
      if (!heap && owner_of(t, a) != w.owner) continue;
      uint32_t element = w.place.element > 0 ? (a >= w.place.begin ? (a - w.place.begin) / w.place.element : 0) : 0;
      g_accesses.push_back({k, t, element, write});
    }
  }
}

// Compares each enabled watchpoint's bytes with the last snapshot and joins the changes with the
// accesses recorded before the step. It builds the report lines and returns true when the run
// should stop.
bool watch_after_step(const virtual_machine_t* vm, bool count_hits) {
  g_report.clear();
  bool stop = false;
  std::vector<unsigned char> now;
  for (size_t k = 0; k < g_watchpoints.size(); k++) {
    watchpoint_t& w = g_watchpoints[k];
    if (!w.enabled) continue;
    // The root thread, which has no parent, is never checked here. Any other owner is gone when
    // its id no longer finds the same thread; the watchpoint is then disabled and the run stops.
    if (!w.place.heap && w.owner && w.owner->parent && find_thread(vm, w.owner_id) != w.owner) {
      // The thread whose memory held it has ended.
      g_report.push_back(std::string(kind_name(w.kind)) + " " + std::to_string(w.number) + " deleted: thread " +
                         std::to_string(w.owner_id) + " has ended");
      w.enabled = false;
      w.owner = nullptr;
      stop = true;
      continue;
    }
    read_place(vm, w, &now);
    // The elements that changed, and the threads that read or wrote each.
    size_t count = w.place.element > 0 ? w.place.length / w.place.element : 0;
    size_t shown = 0, more = 0;
    for (size_t e = 0; e < count; e++) {
      size_t at = e * w.place.element;
      bool changed = std::memcmp(now.data() + at, w.old.data() + at, w.place.element) != 0;
      std::vector<const thread_t*> writers, readers;
      for (const access_t& a : g_accesses) {
        if (a.watch != k || a.element != e) continue;
        (a.write ? writers : readers).push_back(a.thread);
      }
      // A watch hits only on a real change, so storing the same value is no hit. An rwatch hits on
      // any overlapping load. An awatch hits on a change or on any access.
      bool hit = w.kind == WATCH_WRITE    ? changed
                 : w.kind == WATCH_READ   ? !readers.empty()
                                          : changed || !readers.empty() || !writers.empty();
      if (!hit) continue;
      // After ELEMENTS_SHOWN lines, further hits of the same step are only counted.
      if (shown == ELEMENTS_SHOWN) {
        more++;
        continue;
      }
      shown++;
      std::string line = std::string(kind_name(w.kind)) + " " + std::to_string(w.number) + ": " + element_name(w, uint32_t(e));
      if (changed || !writers.empty()) {
        line += ": " + format_value(w.place, w.old.data() + at) + " \u2192 " + format_value(w.place, now.data() + at);
        if (!writers.empty()) line += ", written by " + threads_text(vm, writers);
      } else {
        line += " = " + format_value(w.place, now.data() + at) + ", read by " + threads_text(vm, readers);
      }
      g_report.push_back(line + where_text(vm));
    }
    if (more > 0) g_report.push_back("... and " + std::to_string(more) + " more element(s) of " + w.text);
    // Hits count once per step for each watchpoint, not once per element, and only when count_hits
    // is set.
    if (shown > 0) {
      if (count_hits) w.hits++;
      stop = true;
    }
    // The snapshot advances every step, hit or not, so each change is measured against the
    // previous step.
    w.old.swap(now);
  }
  g_accesses.clear();
  return stop;
}

void watch_rebind(const virtual_machine_t* vm) {
  for (watchpoint_t& w : g_watchpoints) {
    // An owner id of 0 leaves the place ownerless, so it then reads as zeros.
    if (!w.place.heap) w.owner = w.owner_id ? find_thread(vm, w.owner_id) : nullptr;
    // Re-reading here keeps the next step from reporting the difference as a change.
    read_place(vm, w, &w.old);
  }
  g_accesses.clear();
  g_report.clear();
}

void report_watch_hit() {
  FILE* out = debugger().out;
  for (const std::string& line : g_report) std::fprintf(out, "%s%s%s\n", COLOR_HIT, line.c_str(), COLOR_RESET);
  // Cleared after printing so each hit is shown once.
  g_report.clear();
}

void info_watchpoints(bool heading) {
  FILE* out = debugger().out;
  for (const watchpoint_t& w : g_watchpoints) {
    // The heading prints only before the first row, and not at all when there are no watchpoints.
    if (heading) std::fprintf(out, "num  enabled  hits  where\n");
    heading = false;
    std::fprintf(out, "%-4d %-8s %-5d %s %s\n", w.number, w.enabled ? "yes" : "no", w.hits, kind_name(w.kind),
                 w.text.c_str());
  }
}

bool any_watchpoints() { return !g_watchpoints.empty(); }

// A negative action deletes, zero disables and a positive action enables. Only the first
// watchpoint with that number is changed, and false means none matched.
bool change_watchpoint(long number, int action) {
  for (size_t i = 0; i < g_watchpoints.size(); i++) {
    if (g_watchpoints[i].number != number) continue;
    if (action < 0)
      g_watchpoints.erase(g_watchpoints.begin() + long(i));
    else
      g_watchpoints[i].enabled = action > 0;
    return true;
  }
  return false;
}

void clear_watchpoints() {
  g_watchpoints.clear();
  g_accesses.clear();
  g_report.clear();
}

}  // namespace kx
