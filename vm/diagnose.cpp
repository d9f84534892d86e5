#include "vm/diagnose.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "vm/exec.h"
#include "vm/exec_internal.h"
#include "vm/io.h"
#include "vm/limits.h"
#include "vm/memcheck.h"

namespace kx {

void note_conflict(virtual_machine_t* vm, int kind, uint64_t location, const thread_t* first,
                   const thread_t* second, int32_t first_value, int32_t value) {
  vm->fault.kind = kind;
  vm->fault.location = location;
  vm->fault.first = first;
  vm->fault.thread = second;
  vm->fault.first_value = first_value;
  vm->fault.value = value;
}

int32_t function_at(const virtual_machine_t* vm, uint32_t pc) {
  int32_t best = -1;
  for (uint32_t f = 0; f < vm->n_fns; f++) {
    int32_t start = vm->fns[f].code_address;
    if (start >= 0 && uint32_t(start) <= pc && (best < 0 || start > vm->fns[best].code_address)) best = int32_t(f);
  }
  return best;
}

bool write_position(writer_t* w, const virtual_machine_t* vm, uint32_t pc) {
  source_position_t at;
  if (!debug_position(vm->debug, pc, &at)) return false;
  out_text(w, "%s:%u:%u, in %s", at.file, at.line, at.column, debug_function_name(vm->debug, function_at(vm, pc)));
  return true;
}

namespace {

// Storage of machine address a as thread t sees it, without growing anything; none when the
// owning thread's memory does not reach that far.
const unsigned char* peek(const thread_t* t, uint32_t a, uint32_t n) {
  while (t && t->mem_base > a) t = t->parent;
  if (!t || uint64_t(a - t->mem_base) + n > t->mem.size) return nullptr;
  return t->mem.data + (a - t->mem_base);
}

bool peek_cell(const thread_t* t, uint32_t a, int32_t* out) {
  const unsigned char* p = peek(t, a, 4);
  if (!p) return false;
  *out = read_i32(p);
  return true;
}

frame_t* frame_at(const virtual_machine_t* vm, uint32_t k) {
  frame_t* f;
  std::memcpy(&f, vm->frames.data + k * sizeof(frame_t*), sizeof f);
  return f;
}

uint32_t frame_count(const virtual_machine_t* vm) { return vm->frames.size / sizeof(frame_t*); }

// A place of the run: a code address and the frame base its variables are relative to.
struct place_t {
  uint32_t pc;
  uint32_t fbase;
};

// The place of the frame that holds machine address a: the innermost frame whose base is not
// above a, at the instruction that frame is running (its call of the next frame).
place_t place_of(const virtual_machine_t* vm, uint32_t a) {
  uint32_t n = frame_count(vm);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; i++)
    if (uint32_t(frame_at(vm, i)->fbase) <= a) k = i;
  uint32_t pc = uint32_t(vm->fault.pc);
  if (k + 1 < n) pc = uint32_t(frame_at(vm, k + 1)->ret_pc) - 5;  // the CALL and its operand
  return {pc, uint32_t(frame_at(vm, k)->fbase)};
}

bool is_scope(const debug_info_t* d, uint32_t s) { return s < d->n_scopes; }

// The debug variable at absolute address a among the scopes around the place, innermost
// first; arrays only or scalars only as asked. None when no variable lies there.
const debug_variable_t* variable_at(const virtual_machine_t* vm, place_t at, uint32_t a, bool array) {
  const debug_info_t* d = vm->debug;
  if (!d || !d->scope_map) return nullptr;
  int entry = code_map_find(d->scope_map, at.pc);
  uint32_t s = entry < 0 ? 0 : d->scope_map->values[entry];
  for (uint32_t steps = 0; is_scope(d, s) && steps <= d->n_scopes; steps++, s = d->scopes[s].parent) {
    bool root = !is_scope(d, d->scopes[s].parent);
    for (uint32_t v = 0; v < d->scopes[s].n_vars; v++) {
      const debug_variable_t& var = d->scopes[s].vars[v];
      uint32_t abs = root ? var.addr : var.addr + at.fbase;
      if (abs == a && (var.dims > 0) == array) return &var;
    }
  }
  return nullptr;
}

// "i=0, j=3": the pardo indices of t and its ancestors, outermost first. A child's index is
// the first cell of its own memory.
std::string pardo_indices(const virtual_machine_t* vm, const thread_t* t) {
  std::vector<std::string> parts;
  for (; t && t->parent; t = t->parent) {
    int32_t index;
    if (!peek_cell(t, t->mem_base, &index)) continue;
    const debug_variable_t* var = variable_at(vm, place_of(vm, t->mem_base), t->mem_base, false);
    parts.push_back(std::string(var ? var->name : "?") + "=" + std::to_string(index));
  }
  std::string text;
  for (size_t i = parts.size(); i-- > 0;) text += parts[i] + (i ? ", " : "");
  return text;
}

void write_thread(writer_t* w, const virtual_machine_t* vm, const thread_t* t) {
  out_text(w, "thread %llu", (unsigned long long)t->id);
  if (t->parent) out_text(w, " (%s)", pardo_indices(vm, t).c_str());
}

// "A[1, 7]": the name of the array whose descriptor is at a, with the indices the failing
// thread used: those checked so far, the failing one, and the ones still on its stack.
void describe_range(writer_t* w, virtual_machine_t* vm) {
  const vm_fault_t& f = vm->fault;
  const thread_t* t = f.thread;
  const int j = f.dimension;
  if (!t || j < 0 || j > 255) return;
  const debug_variable_t* var = variable_at(vm, place_of(vm, f.descriptor), f.descriptor, true);
  int32_t dims = 0;
  peek_cell(t, f.descriptor + 4, &dims);
  out_text(w, "  ");
  if (var) {
    out_text(w, "%s[", var->name);
    for (int32_t k = 0; k < dims && k <= 255; k++) {
      if (k) out_text(w, ", ");
      if (k <= j) {
        out_text(w, "%d", vm->idx[k]);
      } else {
        uint32_t back = 4 * uint32_t(k - j);
        if (t->stack.size >= back)
          out_text(w, "%d", read_i32(t->stack.data + t->stack.size - back));
        else
          out_text(w, "?");
      }
    }
    out_text(w, "]: ");
  }
  out_text(w, "index %d outside 0..%d (dimension %d)\n", vm->idx[j], vm->dims[j] - 1, j);
}

// The variable (and element) of a conflicting cell: a scalar in some thread's memory, or an
// element of an array on the heap.
std::string cell_name(virtual_machine_t* vm, uint64_t location, const thread_t* t) {
  const bool heap = location >> 63;
  if (!heap) {
    auto* p = reinterpret_cast<const unsigned char*>(uintptr_t(location));
    for (const thread_t* u = t; u; u = u->parent) {
      if (p >= u->mem.data && p < u->mem.data + u->mem.size) {
        uint32_t a = u->mem_base + uint32_t(p - u->mem.data);
        const debug_variable_t* var = variable_at(vm, place_of(vm, a), a, false);
        if (var) return var->name;
        return "the cell at address " + std::to_string(a);
      }
    }
    return "";
  }
  uint32_t offset = uint32_t(location);
  const debug_info_t* d = vm->debug;
  // Arrays visible from the failing instruction, whose elements hold the heap offset.
  place_t here{uint32_t(vm->fault.pc), uint32_t(vm->frame->fbase)};
  int entry = d->scope_map ? code_map_find(d->scope_map, here.pc) : -1;
  uint32_t s = entry < 0 ? 0 : d->scope_map->values[entry];
  for (uint32_t steps = 0; is_scope(d, s) && steps <= d->n_scopes; steps++, s = d->scopes[s].parent) {
    bool root = !is_scope(d, d->scopes[s].parent);
    for (uint32_t v = 0; v < d->scopes[s].n_vars; v++) {
      const debug_variable_t& var = d->scopes[s].vars[v];
      if (var.dims == 0 || var.dims > 255) continue;
      uint32_t a = root ? var.addr : var.addr + here.fbase;
      int32_t base, dims;
      if (!peek_cell(t, a, &base) || !peek_cell(t, a + 4, &dims) || dims != int32_t(var.dims)) continue;
      int32_t sizes[256];
      uint64_t count = 1;
      bool ok = true;
      for (int32_t k = 0; k < dims && ok; k++) {
        ok = peek_cell(t, a + 8 + 4 * uint32_t(k), &sizes[k]) && sizes[k] >= 0;
        if (ok) count *= uint64_t(sizes[k]);
        if (count > (uint64_t(1) << 40)) ok = false;
      }
      io_variable_t layout{};
      uint64_t esize = get_layout(&layout, &var, vm) ? uint64_t(count_size(&layout)) : 0;
      std::free(layout.layout);
      if (!ok || esize == 0 || offset < uint32_t(base) || offset >= uint64_t(uint32_t(base)) + count * esize) continue;
      uint64_t element = (offset - uint32_t(base)) / esize;
      std::string text = std::string(var.name) + "[";
      std::vector<uint64_t> index(size_t(dims), 0);
      for (int32_t k = dims - 1; k >= 0; k--) {
        index[size_t(k)] = element % uint64_t(sizes[k]);
        element /= uint64_t(sizes[k]);
      }
      for (int32_t k = 0; k < dims; k++) text += (k ? ", " : "") + std::to_string(index[size_t(k)]);
      return text + "]";
    }
  }
  return "the heap cell at offset " + std::to_string(offset);
}

void describe_conflict(writer_t* w, virtual_machine_t* vm) {
  const vm_fault_t& f = vm->fault;
  const bool write = f.kind == FAULT_WRITE_CONFLICT;
  std::string cell = f.thread ? cell_name(vm, f.location, f.thread) : "";
  out_text(w, "  %s%s%s by ", cell.c_str(), cell.empty() ? "" : " ", write ? "written" : "read");
  const thread_t* both[2] = {f.first, f.thread};
  const int32_t values[2] = {f.first_value, f.value};
  for (int i = 0; i < 2; i++) {
    if (i) out_text(w, "  and by ");
    if (both[i])
      write_thread(w, vm, both[i]);
    else
      out_text(w, "a thread");
    out_text(w, " at ");
    if (!write_position(w, vm, uint32_t(f.pc))) out_text(w, "%d", f.pc);
    if (write) out_text(w, ", value %d", values[i]);
    out_text(w, "\n");
  }
}

void describe_storage(writer_t* w, const virtual_machine_t* vm) {
  uint64_t threads;
  const uint64_t count = live_threads(vm, &threads);
  // The heap with what its access checks hold (their stamps grow with it).
  const uint64_t heap = uint64_t(host_bytes(vm->heap.capacity)) + mem_table_bytes(vm->mem_table);
  const int64_t total = storage_in_use();
  const uint64_t other = uint64_t(total) > heap + threads ? uint64_t(total) - heap - threads : 0;
  const char* biggest = heap >= threads && heap >= other ? "the heap" : threads >= other ? "the threads" : "frames and groups";
  out_text(w, "  held: heap %llu bytes, %llu threads %llu bytes, frames and groups %llu bytes; most by %s\n",
           (unsigned long long)heap, (unsigned long long)count, (unsigned long long)threads, (unsigned long long)other, biggest);
}

// "A.size(3): A has 2 dimensions", "A: dimension 1 has size -5", "A: sizes 46340, 46340,
// 46340 of 4-byte elements, more than the heap's 2147483647 bytes": the array by its name
// where a visible variable holds it.
void describe_dimension(writer_t* w, virtual_machine_t* vm) {
  const vm_fault_t& f = vm->fault;
  const thread_t* t = f.thread;
  if (!t) return;
  const debug_variable_t* var = variable_at(vm, place_of(vm, f.descriptor), f.descriptor, true);
  const std::string name = var ? var->name : "the array";
  int32_t dims = 0;
  if (!peek_cell(t, f.descriptor + 4, &dims)) return;
  if (f.dimension_error == DIMENSION_NOT_THERE) {
    out_text(w, "  %s.size(%d): %s has %d dimension%s\n", var ? var->name : "A", f.dimension, name.c_str(), dims,
             dims == 1 ? "" : "s");
  } else if (f.dimension_error == DIMENSION_NEGATIVE) {
    out_text(w, "  %s: dimension %d has size %d\n", name.c_str(), f.dimension, f.size);
  } else {
    out_text(w, "  %s: size%s ", name.c_str(), dims == 1 ? "" : "s");
    for (int32_t j = 0; j < dims && j <= 255; j++) {
      int32_t size = 0;
      peek_cell(t, f.descriptor + 8 + 4 * uint32_t(j), &size);
      out_text(w, "%s%d", j ? ", " : "", size);
    }
    out_text(w, " of %d-byte elements, more than the heap's 2147483647 bytes\n", f.size);
  }
}

}  // namespace

int bad_dimension(virtual_machine_t* vm, const thread_t* t, uint32_t descriptor, int what, int32_t dimension,
                  int32_t size) {
  vm_error(vm, "bad array dimension");
  vm->fault.kind = FAULT_DIMENSION;
  vm->fault.thread = t;
  vm->fault.descriptor = descriptor;
  vm->fault.dimension_error = what;
  vm->fault.dimension = dimension;
  vm->fault.size = size;
  return EXEC_RANGE_ERROR;
}

namespace {

// "reading A: line 1, column 8: expected a number or ']', found 'x'": the input variable by
// its name (by its place among the inputs without a debug section) and the text's position.
void describe_input(writer_t* w, const virtual_machine_t* vm) {
  const vm_fault_t& f = vm->fault;
  const char* name = nullptr;
  const debug_info_t* d = vm->debug;
  if (d && d->n_scopes > 0 && f.input < vm->n_in)
    for (uint32_t v = 0; v < d->scopes[0].n_vars && !name; v++)
      if (d->scopes[0].vars[v].addr == vm->in_vars[f.input].address) name = d->scopes[0].vars[v].name;
  if (name)
    out_text(w, "  reading %s", name);
  else
    out_text(w, "  reading input %u", f.input + 1);
  out_text(w, ": line %llu, column %llu", f.line, f.column);
  if (f.detail[0]) out_text(w, ": %s", f.detail);
  out_text(w, "\n");
}

}  // namespace

void describe_fault(writer_t* w, virtual_machine_t* vm) {
  const vm_fault_t& f = vm->fault;
  if (f.kind == FAULT_INPUT) {
    describe_input(w, vm);
    return;
  }
  if (vm->state != VM_ERROR || f.kind == FAULT_NONE) return;
  if (!vm->debug) {
    // The limits' messages name no code address of their own: the place follows them.
    if (fault_is_limit(f.kind)) out_text(w, "  at code address %d\n", f.pc);
    return;
  }
  out_text(w, "  at ");
  if (!write_position(w, vm, uint32_t(f.pc))) out_text(w, "code address %d", f.pc);
  out_text(w, "\n");
  if (f.kind == FAULT_READ_CONFLICT || f.kind == FAULT_WRITE_CONFLICT) {
    describe_conflict(w, vm);
    return;
  }
  if (f.thread && f.thread->parent) {
    out_text(w, "  ");
    write_thread(w, vm, f.thread);
    out_text(w, "\n");
  }
  if (f.kind == FAULT_RANGE) describe_range(w, vm);
  if (f.kind == FAULT_DIMENSION) describe_dimension(w, vm);
  if (f.kind == FAULT_MEMORY_LIMIT) describe_storage(w, vm);
}

}  // namespace kx
