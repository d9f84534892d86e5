/*
 * Backs the fuzz targets. compile_text drives the compiler on in-memory text through an include
 * hook that serves one small library. load_within_budget walks a binary's sections ahead of the
 * loader and refuses only clear over-budget memory requests, leaving malformed files to the
 * loader. run_within_budget and output_within_budget cap a run's steps, work and memory, and the
 * size of what printing the outputs would produce. silence_errors mutes the error log, and
 * forget_errors empties it after each input.
 */
#include "fuzz/harness.h"

#include <cstring>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/debug.h"
#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_generation.h"
#include "compiler/driver.h"
#include "vm/exec.h"
#include "vm/exec_internal.h"
#include "vm/fault.h"

namespace kx::fuzz {

namespace {

// A function's stack delta pads every calling thread's operand stack on RETURN.
constexpr int32_t STACK_DELTA_BUDGET = 1 << 16;
// Lists and elements that printing all output variables may produce.
constexpr uint64_t OUTPUT_BUDGET = uint64_t(1) << 20;

const char* const library_text =
    "int twice(int x) { return 2 * x; }\n"
    "type pair { int a; float b; char c; }\n";

bool sandboxed_file(const char* name, std::string* text) {
  // Every name but "lib.kx" fails, so any other include cannot be opened.
  if (std::strcmp(name, "lib.kx") != 0) return false;
  *text = library_text;
  return true;
}

// Output variables are peeked in thread 0 of group 0.
thread_t* root_of(const virtual_machine_t* vm) { return group_thread(group_at(vm, 0), 0); }

// The cell at a as t sees it, without growing any memory: 0 where memory was never used.
int32_t peek_cell(const thread_t* t, uint32_t a) {
  const thread_t* owner = t;
  while (owner && owner->mem_base > a) owner = owner->parent;
  if (!owner) return 0;
  uint64_t at = uint64_t(a - owner->mem_base);
  // Cells past the used memory read 0: with mem_base 100, a 104 and mem.size 6, at is 4, and 4 + 4
  // > 6 gives 0.
  return at + 4 <= owner->mem.size ? read_i32(owner->mem.data + at) : 0;
}

}  // namespace

void silence_errors() { register_error_handler(nullptr); }

void forget_errors() { delete_errors(); }

bool compile_text(const std::string& source, bool no_debug, std::string* binary) {
  driver_init();
  driver_set_file_hook(sandboxed_file);
  ast_t* ast = driver_parse_text("main.kx", source.data(), source.size());
  bool ok = ast && !ast->error;
  if (ok) {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    ok = emit_code(ast, w, no_debug ? 1 : 0) == 0;
    // *binary is written only when emission returns 0, so it is left as it was on failure.
    if (ok) binary->assign(w->buffer, size_t(w->length));
    writer_t_delete(w);
  }
  driver_destroy();
  ast_t_delete(ast);
  return ok;
}

bool load_within_budget(const unsigned char* bytes, size_t length) {
  if (length > UINT32_MAX) return false;
  const uint32_t n = uint32_t(length);
  uint32_t p = 0;
  while (p < n) {
    switch (bytes[p]) {
      case TAG_HEADER: {
        // A truncated section returns true: refusing it is left to the loader.
        if (uint64_t(p) + 7 > n) return true;
        if (read_i32(bytes + p + 2) > int32_t(MEMORY_BUDGET)) return false;
        p += 7;
        break;
      }
      case TAG_INPUT:
      case TAG_OUTPUT: {
        p += 1;
        if (uint64_t(p) + 4 > n) return true;
        int32_t count = read_i32(bytes + p);
        p += 4;
        if (count <= 0) break;
        // Each entry takes at least 9 bytes, so a count that cannot fit in the rest of the file
        // returns early.
        if (uint64_t(count) * 9 > uint64_t(n - p)) return true;
        for (int32_t i = 0; i < count; i++) {
          if (uint64_t(p) + 9 > n) return true;
          // Worked example: address 1000 with 2 dimensions gives 1000 + 8 + 8 + 255 = 1271.
          uint64_t end = uint64_t(read_u32(bytes + p)) + 8 + 4 * uint64_t(bytes[p + 4]) + 255;
          if (end > MEMORY_BUDGET) return false;
          uint32_t layout_len = bytes[p + 8];
          p += 9;
          if (uint64_t(p) + layout_len > n) return true;
          p += layout_len;
        }
        break;
      }
      case TAG_FUNCTIONS: {
        if (uint64_t(p) + 5 > n) return true;
        int32_t count = read_i32(bytes + p + 1);
        p += 5;
        if (count <= 0) break;
        // Each function entry is 8 bytes, and its stack delta is the second int32.
        if (uint64_t(count) * 8 > uint64_t(n - p)) return true;
        for (int32_t i = 0; i < count; i++, p += 8)
          if (read_i32(bytes + p + 4) > STACK_DELTA_BUDGET) return false;
        break;
      }
      case TAG_DEBUG: {
        p += 1;
        debug_info_t* info = debug_info_t_new(bytes, &p, n);
        if (!info) return true;
        debug_info_t_delete(info);
        break;
      }
      // The code section runs to the end of the file, so nothing after it is checked.
      case TAG_CODE:
        return true;
      default:
        p += 1;
        break;
    }
  }
  return true;
}

int run_within_budget(virtual_machine_t* vm, int breakpoints) {
  vm->budget.max_steps = STEP_BUDGET;
  vm->budget.max_work = WORK_BUDGET;
  vm->budget.max_memory = MACHINE_MEMORY_BUDGET;
  int result = execute(vm, -1, 0, breakpoints);
  // Budget stops become 0 so that callers can tell them apart from the machine's own ends.
  return result == EXEC_LIMIT ? 0 : result;
}

bool output_within_budget(virtual_machine_t* vm, uint32_t i) {
  if (i >= vm->n_out) return true;
  const io_variable_t& var = vm->out_vars[i];
  // Scalars print a single value.
  if (var.dims == 0) return true;
  const thread_t* root = root_of(vm);
  // Every list and every element printed: 1 + d0 + d0 d1 + ... + d0 ... dn-1.
  uint64_t lists = 1, total = 1;
  for (uint32_t j = 0; j < var.dims; j++) {
    // For sizes 3 and 4, lists goes 3 then 12 and total goes 4 then 16. The cell of an unused size
    // reads 0, which makes lists 0.
    lists *= uint32_t(peek_cell(root, var.address + 8 + 4 * j));
    total += lists;
    // Checking after each factor keeps lists at or below 2^20 before it is multiplied by a value
    // below 2^32, so the product cannot overflow.
    if (lists > OUTPUT_BUDGET || total > OUTPUT_BUDGET) return false;
  }
  return true;
}

}  // namespace kx::fuzz
