// The debugger's inspection commands: describe, thread list, variable list and print.
// Inspection never changes the run: memory is read without the growth that an access by
// the program itself would cause.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/writer.h"
#include "debugger/debugger.h"
#include "debugger/inspect.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace kx {

namespace {

bool is_scope(const debug_info_t* info, uint32_t scope) { return scope < info->n_scopes; }

}  // namespace

// Copies the n bytes at machine address a as thread t sees them. Bytes that lie beyond the
// end of the owning thread's memory have not come into being yet and read as 0.
void read_thread_memory(const thread_t* t, uint32_t a, void* destination, uint32_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  std::memset(out, 0, n);
  while (t && t->mem_base > a) t = t->parent;
  if (!t) return;
  uint64_t offset = uint64_t(a) - t->mem_base;
  for (uint32_t i = 0; i < n && offset + i < t->mem.size; i++) out[i] = t->mem.data[offset + i];
}

int32_t read_thread_cell(const thread_t* t, uint32_t a) {
  unsigned char cell[4];
  read_thread_memory(t, a, cell, 4);
  return read_i32(cell);
}

int current_scope(const virtual_machine_t* vm) { return scope_at(vm, selected_view(vm).pc); }

int scope_at(const virtual_machine_t* vm, uint32_t pc) {
  const debug_info_t* info = vm->debug;
  if (!info || !info->scope_map) return -1;
  int entry = code_map_find(info->scope_map, pc);
  if (entry < 0) return -1;
  uint32_t scope = info->scope_map->values[entry];
  return is_scope(info, scope) ? int(scope) : -1;
}

std::vector<uint32_t> scope_chain(const virtual_machine_t* vm, int scope) {
  std::vector<uint32_t> chain;
  const debug_info_t* info = vm->debug;
  uint32_t s = uint32_t(scope);
  while (is_scope(info, s) && chain.size() < info->n_scopes) {
    chain.push_back(s);
    s = info->scopes[s].parent;
  }
  return chain;
}

namespace {

bool is_root_scope(const debug_info_t* info, uint32_t scope) { return !is_scope(info, info->scopes[scope].parent); }

// More dimensions than any array of the machine can have: a damaged debug record.
constexpr uint32_t MAX_DIMENSIONS = 256;

void print_dimension_marks(FILE* out, uint32_t dims) {
  if (dims == 0) return;
  if (dims > MAX_DIMENSIONS) {
    std::fprintf(out, "[%s%u dimensions: damaged debug record%s]", COLOR_ERROR, unsigned(dims), COLOR_RESET);
    return;
  }
  std::fputc('[', out);
  for (uint32_t i = 0; i < dims; i++) std::fprintf(out, "%s_", i ? "," : "");
  std::fputc(']', out);
}

thread_t* first_thread(const virtual_machine_t* vm) { return vm->n_thr > 0 ? vm->threads[0] : nullptr; }

// Elements of an array printed in one go; a longer one is printed so that Control-C stops it.
constexpr uint64_t LONG_ARRAY = uint64_t(1) << 16;

// Lists printed for an array before its descriptor is taken as damaged.
constexpr uint64_t ARRAY_LIST_LIMIT = uint64_t(1) << 20;

// An array whose descriptor may not point into the heap (a stop before its declaration ran,
// or a damaged program): prints the elements that lie within the heap, in the nested form
// of print_array, and stops at the first one that does not.
struct bounded_array_t {
  writer_t* w;
  virtual_machine_t* vm;
  const io_variable_t* var;
  int ndims;
  const int32_t* sizes;
  int64_t offset;
  int64_t element_size;
  uint64_t lists = 0;
  bool stopped = false;

  int64_t stride(int depth) const {
    int64_t product = 1;
    for (int d = depth + 1; d < ndims; d++) {
      product *= sizes[d];
      if (product > (int64_t(1) << 40)) return int64_t(1) << 40;  // beyond any heap
    }
    return product;
  }

  // The blank between two items is written only once the next item is known to print.
  bool blank_due = false;

  void put(const char* text) {
    out_text(w, "%s%s", blank_due ? " " : "", text);
    blank_due = false;
  }

  bool interrupted_by_user = false;

  void list(int depth, int64_t flat) {
    if (++lists > ARRAY_LIST_LIMIT || sizes[depth] < 0) {
      stopped = true;
      return;
    }
    put("[");
    for (int32_t i = 0; i < sizes[depth]; i++) {
      blank_due = i > 0;
      if (depth == ndims - 1) {
        if ((i & 0xFFF) == 0xFFF && interrupted()) {  // Control-C: a long list stops
          interrupted_by_user = stopped = true;
          return;
        }
        int64_t at = offset + (flat + i) * element_size;
        if (at < 0 || at + element_size > int64_t(heap_bound(vm))) stopped = true;
        if (stopped) return;
        put("");
        print_var(w, vm->heap.data + at, var);
      } else {
        list(depth + 1, flat + i * stride(depth));
        if (stopped) return;
      }
    }
    blank_due = false;
    put("]");
  }
};

// True when every element of the array, and every list around them, can be printed.
bool array_in_heap(const virtual_machine_t* vm, int ndims, const int32_t* sizes, int32_t offset,
                   int64_t element_size) {
  if (offset < 0) return false;
  uint64_t lists = 0, count = 1;
  for (int d = 0; d < ndims; d++) {
    if (sizes[d] < 0) return false;
    lists += count;
    count *= uint64_t(sizes[d]);
    if (count > (uint64_t(1) << 32) || lists > ARRAY_LIST_LIMIT) return false;
  }
  return uint64_t(offset) + count * uint64_t(element_size) <= heap_bound(vm);
}

void print_array_value(debugger_t& d, const thread_t* t, uint32_t address, const io_variable_t* layout) {
  int ndims = layout->dims;
  std::vector<int32_t> sizes(size_t(ndims) + 1, 0);
  for (int i = 0; i < ndims; i++) sizes[size_t(i)] = read_thread_cell(t, address + 8 + 4 * uint32_t(i));
  int32_t offset = read_thread_cell(t, address);
  int64_t element_size = count_size(layout);
  uint64_t count = 1;
  for (int i = 0; i < ndims; i++) count *= uint64_t(sizes[size_t(i)] > 0 ? sizes[size_t(i)] : 0);
  bool whole = ndims > 0 && array_in_heap(d.env, ndims, sizes.data(), offset, element_size);
  if (whole && count <= LONG_ARRAY) {
    print_array(d.outw, d.env, layout, ndims, sizes.data(), uint32_t(offset), 0, 0);
    return;
  }
  // A long array is printed element by element, so that Control-C can stop it.
  bounded_array_t printer{d.outw, d.env, layout, ndims, sizes.data(), offset, element_size};
  if (ndims > 0) printer.list(0, 0);
  if (printer.interrupted_by_user)
    out_text(d.outw, " %s(interrupted)%s", COLOR_WARNING, COLOR_RESET);
  else if (!whole)
    out_text(d.outw, " %s(array elements outside the heap not shown)%s", COLOR_ERROR, COLOR_RESET);
}

}  // namespace

bool variable_visible(const virtual_machine_t* vm, uint32_t scope, uint32_t var) {
  const debug_info_t* info = vm->debug;
  uint32_t threshold = uint32_t(is_root_scope(info, scope) ? uint32_t(vm->main_pc) : selected_view(vm).pc);
  return info->scopes[scope].vars[var].visible_from < threshold;
}

uint32_t absolute_address(const virtual_machine_t* vm, uint32_t scope, const debug_variable_t& var) {
  if (is_root_scope(vm->debug, scope)) return var.addr;
  return var.addr + uint32_t(selected_view(vm).fbase);
}

void describe() {
  debugger_t& d = debugger();
  if (!d.binary_file) {
    error_printf(d.out, "%sno binary file loaded%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  std::fprintf(d.out, "loaded file:  %s%s%s\n", COLOR_INFO, d.binary_file_name.c_str(), COLOR_RESET);
  std::fflush(d.out);
  virtual_machine_t* vm = nullptr;
  virtual_machine_load(d.binary_file, uint32_t(d.binary_length), &vm);
  if (!vm) {
    error_printf(d.out, "%scorrupted file%s\n", COLOR_ERROR, COLOR_RESET);
    d.input_needed = false;
    return;
  }
  if (vm->debug) {
    std::fprintf(d.out, "source files: %s", COLOR_INFO);
    for (uint32_t i = 0; i < vm->debug->n_files; i++) std::fprintf(d.out, "%s ", vm->debug->files[i]);
    std::fprintf(d.out, "%s\n", COLOR_RESET);
  }
  const char* mode = mode_name(vm->mode);
  std::fprintf(d.out, "memory mode:  %s\n", mode ? mode : "(null)");
  std::fprintf(d.out, "%sinput variables%s\n", COLOR_INFO, COLOR_RESET);
  print_io_vars(d.outw, vm, vm->n_in, vm->in_vars);
  std::fprintf(d.out, "%soutput variables%s\n", COLOR_INFO, COLOR_RESET);
  print_io_vars(d.outw, vm, vm->n_out, vm->out_vars);
  d.input_needed = vm->n_in > 0;
  // Kept for what needs the file's debug section before a run (line breakpoints).
  virtual_machine_t_delete(d.image);
  d.image = vm;
}

namespace {

// The scopes of each frame of the stop, from the stop outwards, for naming a pardo's index:
// inside a function called from the pardo it lives in the caller's frame.
struct frame_scopes_t {
  int32_t fbase;
  std::vector<uint32_t> chain;
};

std::vector<frame_scopes_t> frames_of_stop(const virtual_machine_t* vm) {
  std::vector<frame_scopes_t> frames;
  for (uint32_t k = 0; k < frame_count(vm); k++) {
    frame_view_t view = frame_view(vm, k);
    int scope = scope_at(vm, view.pc);
    frames.push_back({view.fbase, scope >= 0 ? scope_chain(vm, scope) : std::vector<uint32_t>{}});
  }
  return frames;
}

// The variable at the start of the thread's own memory (a pardo's index), or "[index]".
const char* index_name(const virtual_machine_t* vm, const std::vector<frame_scopes_t>& frames, const thread_t* t) {
  const char* name = "[index]";
  if (!vm->debug) return name;
  for (size_t k = 0; k < frames.size() && name[0] == '['; k++) {
    const std::vector<uint32_t>& chain = frames[k].chain;
    int64_t relative = int64_t(t->mem_base) - int64_t(frames[k].fbase);
    for (size_t c = 0; c < chain.size() && relative >= 0 && name[0] == '['; c++) {
      const debug_scope_t& s = vm->debug->scopes[chain[c]];
      for (uint32_t v = 0; v < s.n_vars; v++) {
        if (s.vars[v].addr == uint64_t(relative)) {
          name = s.vars[v].name;
          break;
        }
      }
    }
  }
  return name;
}

}  // namespace

std::string thread_label(const virtual_machine_t* vm, const thread_t* t) {
  char text[64] = "";
  if (!t->parent) return text;
  unsigned char first[4] = {0, 0, 0, 0};
  std::memcpy(first, t->mem.data, t->mem.size < 4 ? t->mem.size : 4);
  std::snprintf(text, sizeof text, "%.40s=%d", index_name(vm, frames_of_stop(vm), t), int(read_i32(first)));
  return text;
}

void show_threads() {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || (vm->state != VM_RUNNING && vm->state != VM_FINISHED && vm->state != VM_ERROR)) {
    std::fprintf(d.out, "%sno program running%s\n", COLOR_WARNING, COLOR_RESET);
    return;
  }
  std::vector<frame_scopes_t> frames = frames_of_stop(vm);
  for (int i = 0; i < vm->n_thr; i++) {
    const thread_t* t = vm->threads[i];
    if (t->inactive) continue;
    std::fprintf(d.out, "id %3" PRIu64 " ", t->id);
    if (vm->n_thr >= 2) {
      const char* name = index_name(vm, frames, t);
      uint64_t parent = t->parent ? t->parent->id : uint64_t(-1);
      unsigned char first[4] = {0, 0, 0, 0};
      std::memcpy(first, t->mem.data, t->mem.size < 4 ? t->mem.size : 4);
      std::fprintf(d.out, "parent %3" PRIu64 " : %s=%d ", parent, name, int(read_i32(first)));
    }
    if (t->hit) std::fprintf(d.out, "%s[hit]%s", COLOR_HIT, COLOR_RESET);
    if (d.focused_thread >= 0 && t->id == uint64_t(d.focused_thread)) std::fprintf(d.out, "[focus]");
    std::fprintf(d.out, "\n");
  }
}

std::vector<std::string> visible_variable_names() {
  debugger_t& d = debugger();
  std::vector<std::string> names;
  virtual_machine_t* vm = d.env && d.env->state != VM_LOADED ? d.env : d.image;
  if (!vm || !vm->debug) return names;
  int scope = current_scope(vm);
  if (scope < 0) return names;
  for (uint32_t s : scope_chain(vm, scope)) {
    const debug_scope_t& sc = vm->debug->scopes[s];
    for (uint32_t v = 0; v < sc.n_vars; v++) {
      // Before a run everything the program declares at its top level is offered.
      if (vm != d.image && !variable_visible(vm, s, v)) continue;
      if (!sc.vars[v].name) continue;
      if (std::find(names.begin(), names.end(), sc.vars[v].name) == names.end()) names.emplace_back(sc.vars[v].name);
    }
  }
  return names;
}

void variable_list() {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || !vm->debug) return;
  int scope = current_scope(vm);
  if (scope < 0) return;
  struct listed_t {
    uint32_t scope;
    const debug_variable_t* var;
  };
  std::vector<listed_t> listed;
  for (uint32_t s : scope_chain(vm, scope)) {
    const debug_scope_t& sc = vm->debug->scopes[s];
    for (uint32_t v = 0; v < sc.n_vars; v++) {
      if (!variable_visible(vm, s, v)) continue;
      bool hidden = false;
      for (const listed_t& l : listed) hidden = hidden || std::strcmp(l.var->name, sc.vars[v].name) == 0;
      if (!hidden) listed.push_back({s, &sc.vars[v]});
    }
  }
  const thread_t* reference = first_thread(vm);
  for (const listed_t& l : listed) {
    bool shared = reference && absolute_address(vm, l.scope, *l.var) < reference->mem_base;
    std::fprintf(d.out, "%s%s %s", shared ? COLOR_BRIGHT : COLOR_PRIVATE, debug_type_name(vm->debug, l.var->type),
                 l.var->name);
    print_dimension_marks(d.out, l.var->dims);
    std::fprintf(d.out, "%s\n", COLOR_RESET);
  }
}

bool thread_sees(const virtual_machine_t* vm, const thread_t* t, uint32_t a) {
  const thread_t* owner = t;
  while (owner && owner->mem_base > a) owner = owner->parent;
  if (!owner || uint64_t(a) < uint64_t(owner->mem_base) + owner->mem.size) return true;
  // Beyond the owner's memory: a thread started below it may hold the address privately.
  for (int i = 0; i < vm->n_thr; i++) {
    const thread_t* u = vm->threads[i];
    if (u == owner || u->mem_base > a) continue;
    for (const thread_t* p = u->parent; p; p = p->parent)
      if (p == owner) return false;
  }
  return true;
}

thread_t* focused_thread_for_print(virtual_machine_t* vm) {
  debugger_t& d = debugger();
  thread_t* t = d.focused_thread >= 0 ? find_thread(vm, uint64_t(d.focused_thread)) : nullptr;
  if (t) return t;
  // Without a focus, the first active thread of the current group.
  for (int i = 0; i < vm->n_thr && !t; i++)
    if (!vm->threads[i]->inactive) t = vm->threads[i];
  if (!t) t = first_thread(vm);
  if (!t) return nullptr;
  if (d.focused_thread >= 0) {
    // The focused thread has gone: the focus moves by itself, and says so once.
    std::fprintf(d.out, "%sno thread %d; focus now on thread %" PRIu64 "%s\n", COLOR_WARNING, d.focused_thread,
                 uint64_t(t->id), COLOR_RESET);
    d.focused_thread = int(t->id);
  }
  return t;
}

void print_variable_value(const thread_t* t, uint32_t address, const debug_variable_t* var, const char* name) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  bool shared = address < t->mem_base;
  std::fprintf(d.out, "%s%s %s", shared ? COLOR_BRIGHT : COLOR_PRIVATE, debug_type_name(vm->debug, var->type), name);
  if (var->dims > MAX_DIMENSIONS) {
    print_dimension_marks(d.out, var->dims);
    std::fprintf(d.out, "%s\n", COLOR_RESET);
    return;
  }
  io_variable_t layout;
  if (!get_layout(&layout, var, vm)) {
    std::free(layout.layout);
    // A void variable has its type and no value.
    if (std::strcmp(debug_type_name(vm->debug, var->type), "void") == 0) {
      std::fprintf(d.out, "%s\n", COLOR_RESET);
      return;
    }
    std::fprintf(d.out, "\n%sa value of type %s cannot be printed%s\n", COLOR_ERROR, debug_type_name(vm->debug, var->type),
                 COLOR_RESET);
    return;
  }
  if (layout.dims > 0) {
    std::fprintf(d.out, "[");
    for (uint32_t i = 0; i < layout.dims; i++)
      std::fprintf(d.out, "%s%d", i ? "," : "", int(read_thread_cell(t, address + 8 + 4 * i)));
    std::fprintf(d.out, "]");
  }
  std::fprintf(d.out, " = ");
  std::fflush(d.out);
  if (layout.dims > 0) {
    print_array_value(d, t, address, &layout);
  } else {
    std::vector<unsigned char> bytes(size_t(count_size(&layout)) + 4, 0);
    read_thread_memory(t, address, bytes.data(), uint32_t(bytes.size()));
    print_var(d.outw, bytes.data(), &layout);
  }
  std::fprintf(d.out, "%s\n", COLOR_RESET);
  std::free(layout.layout);
}

void print_variable_in_thread(const char* name) {
  debugger_t& d = debugger();
  virtual_machine_t* vm = d.env;
  if (!vm || !vm->debug) return;
  thread_t* t = focused_thread_for_print(vm);
  if (!t) return;
  int scope = current_scope(vm);
  if (scope < 0) return;
  if (!name[0]) {
    error_printf(d.out, "%sno variable name given%s\n", COLOR_ERROR, COLOR_RESET);
    return;
  }
  uint32_t found_scope = 0;
  const debug_variable_t* var = nullptr;
  for (uint32_t s : scope_chain(vm, scope)) {
    const debug_scope_t& sc = vm->debug->scopes[s];
    for (uint32_t v = 0; v < sc.n_vars && !var; v++) {
      if (variable_visible(vm, s, v) && std::strcmp(sc.vars[v].name, name) == 0) {
        var = &sc.vars[v];
        found_scope = s;
      }
    }
    if (var) break;
  }
  if (!var) {
    error_printf(d.out, "%sno visible variable %s%s\n", COLOR_ERROR, name, COLOR_RESET);
    return;
  }
  uint32_t address = absolute_address(vm, found_scope, *var);
  if (!thread_sees(vm, t, address)) {
    error_printf(d.out, "%sno visible variable %s in thread %" PRIu64 "%s\n", COLOR_ERROR, name, t->id, COLOR_RESET);
    return;
  }
  print_variable_value(t, address, var, var->name);
}

}  // namespace kx
