/*
 * Turns the machine's budget into the limits that execution checks and reports the faults when a
 * limit is passed. Storage accounting keeps its current use and limit in two shared values. Each
 * error helper prints a message, sets the fault kind and returns EXEC_LIMIT. parse_size reads a
 * byte count with an optional k, m or g suffix.
 */
#include "vm/limits.h"

#include <cerrno>
#include <cstdlib>

#include "vm/exec.h"
#include "vm/exec_internal.h"

namespace kx {

namespace storage_detail {
int64_t g_in_use = 0;
// INT64_MAX stands for no memory limit until storage_use_budget sets one.
int64_t g_limit = INT64_MAX;
}  // namespace storage_detail

void storage_use_budget(const virtual_machine_t* vm) {
  uint64_t m = vm->budget.max_memory;
  // A max_memory of 0, or one too big for int64_t, means unbounded.
  storage_detail::g_limit = m == 0 || m > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(m);
}

budget_check_t budget_check(const virtual_machine_t* vm) {
  budget_check_t b;
  // A step or work budget of zero or below means no limit.
  b.max_t = vm->budget.max_steps > 0 ? vm->budget.max_steps : INT64_MAX;
  b.max_w = vm->budget.max_work > 0 ? vm->budget.max_work : INT64_MAX;
  return b;
}

int memory_limit_error(virtual_machine_t* vm, uint64_t asked) {
  vm_error(vm, "memory limit reached: %llu > %llu bytes", (unsigned long long)(storage_in_use() + asked),
           (unsigned long long)vm->budget.max_memory);
  vm->fault.kind = FAULT_MEMORY_LIMIT;
  return EXEC_LIMIT;
}

int depth_limit_error(virtual_machine_t* vm, int32_t f) {
  const long long depth = (long long)vm->budget.max_depth;
  const function_entry_t& e = vm->fns[f];
  source_position_t at;
  // Without debug info, or when no source position is found, the message names the function's code
  // address.
  if (vm->debug && debug_function_position(vm->debug, uint32_t(f), &at))
    vm_error(vm, "recursion too deep: %lld nested calls of %s (%s:%u)", depth, debug_function_name(vm->debug, f), at.file,
             at.line);
  else
    vm_error(vm, "recursion too deep: %lld nested calls of the function at code address %d", depth, e.code_address);
  vm->fault.kind = FAULT_DEPTH_LIMIT;
  return EXEC_LIMIT;
}

int budget_stop(virtual_machine_t* vm) {
  const budget_check_t b = budget_check(vm);
  // Steps are checked before work; when neither is exceeded, the stop is reported as the memory
  // limit.
  if (vm->T > b.max_t) {
    vm_error(vm, "step limit reached: T = %lld > %lld", (long long)vm->T, (long long)b.max_t);
    vm->fault.kind = FAULT_STEP_LIMIT;
  } else if (vm->W > b.max_w) {
    vm_error(vm, "work limit reached: W = %lld > %lld", (long long)vm->W, (long long)b.max_w);
    vm->fault.kind = FAULT_WORK_LIMIT;
  } else {
    return memory_limit_error(vm);
  }
  return EXEC_LIMIT;
}

bool parse_size(const char* text, uint64_t* out) {
  // Requiring a leading digit refuses the whitespace and signs that strtoull would accept.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull sets errno (ERANGE) when the digits overflow.
  if (errno) return false;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; end++; break;
    case 'm': case 'M': shift = 20; end++; break;
    case 'g': case 'G': shift = 30; end++; break;
    default: return false;
  }
  if (*end != '\0') return false;
  // Refuses values whose high bits the shift would drop; for example "3k" gives 3 << 10 = 3072.
  if (shift && v > (~0ull >> shift)) return false;
  *out = uint64_t(v) << shift;
  return true;
}

}  // namespace kx
