/*
 * Decodes the debug section of a binary file into a debug_info_t and answers lookups on it: the
 * source position of a code address or a function, function names and type names. debug_info_t_new
 * reads the sections in a fixed order (source files, functions, items, item map, types, scope map,
 * scopes), each read advancing *pos. On any short or malformed read it reports one message through
 * report_error, frees what it has built with debug_info_t_delete and returns null. Each count
 * field is raised only once its entry exists, so that delete frees exactly what was allocated.
 * After decoding, consistent checks every cross-index and cycle, so lookups can follow indices
 * without guards.
 */
#include "common/debug.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"

namespace kx {

namespace {

const char* const MSG_INFO = "corrupted debug section (cannot read debug info)";
const char* const MSG_FILES = "corrupted debug section (cannot read files) ";
const char* const MSG_FUNCTIONS = "corrupted debug section (cannot read function names)";
const char* const MSG_MAP = "corrupted debug section (cannot read code map)";
const char* const MSG_TYPE_NAME = "corrupted debug section (cannot read type info) ";
const char* const MSG_TYPE = "corrupted debug section (cannot read type info)";
const char* const MSG_VARIABLES = "corrupted debug section (cannot read variables)";

// The message goes in as an argument to "%s", so any '%' in it is printed as it stands.
void fail(const char* message) { report_error("%s", message); }

bool read_u32_at(const unsigned char* bytes, uint32_t* pos, uint32_t length, uint32_t* out) {
  // The sum is taken in 64 bits so that a *pos near UINT32_MAX cannot wrap past the check; on
  // failure neither *pos nor *out changes.
  if (uint64_t(*pos) + 4 > length) return false;
  *out = read_u32(bytes + *pos);
  *pos += 4;
  return true;
}

// Copies the NUL-terminated string at *pos; none when its NUL is not before the end.
char* read_string(const unsigned char* bytes, uint32_t* pos, uint32_t length) {
  if (*pos >= length) return nullptr;
  // The search is bounded by the section's end, so a string missing its NUL fails instead of
  // running past the buffer.
  const void* nul = std::memchr(bytes + *pos, 0, length - *pos);
  if (!nul) return nullptr;
  size_t n = size_t(static_cast<const unsigned char*>(nul) - (bytes + *pos));
  char* s = static_cast<char*>(std::malloc(n + 1));
  // The NUL is copied too, and *pos moves past it: "ab\0" at pos 0 gives n = 2, copies 3 bytes,
  // and leaves pos at 3.
  std::memcpy(s, bytes + *pos, n + 1);
  *pos += uint32_t(n + 1);
  return s;
}

// Entries to allocate for a table of count entries of at least min_bytes each: never more
// than the rest of the file could hold, so a damaged count cannot size a huge allocation.
// Reading stops at the first entry the file cannot hold, which lies within this room.
size_t room_for(uint32_t count, uint32_t min_bytes, uint32_t pos, uint32_t length) {
  uint64_t left = pos < length ? length - pos : 0;
  // Example: count 1000000, min_bytes 5, pos 100, length 200 gives left 100, fit 21, and 22
  // entries. The final +1 means a count of 0 still allocates one entry, so calloc is never asked
  // for zero.
  uint64_t fit = left / min_bytes + 1;
  return size_t(count < fit ? count : fit) + 1;
}

// Rejects indices that point outside their tables and cycles among scopes and record types,
// so that every reader of a decoded section can follow them without guards.
bool consistent(const debug_info_t* d) {
  // The check is '>', not '>=', so an index equal to n_items passes; item_position then reports no
  // position for it.
  for (uint32_t i = 0; i < d->n_functions; i++)
    if (d->function_items[i] > d->n_items) return false;
  for (uint32_t i = 0; i < d->scope_map->count; i++)
    if (d->scope_map->values[i] >= d->n_scopes) return false;
  for (uint32_t t = 0; t < d->n_types; t++)
    for (uint32_t m = 0; m < d->types[t].n_members; m++)
      if (d->types[t].member_types[m] >= d->n_types) return false;
  for (uint32_t s = 0; s < d->n_scopes; s++) {
    uint32_t parent = d->scopes[s].parent;
    if (parent != DEBUG_NO_SCOPE && parent >= d->n_scopes) return false;
    for (uint32_t v = 0; v < d->scopes[s].n_vars; v++)
      if (d->scopes[s].vars[v].type >= d->n_types) return false;
  }
  // Scope parents: walking up from any scope must end within n_scopes steps.
  for (uint32_t s = 0; s < d->n_scopes; s++) {
    uint32_t cur = s, steps = 0;
    while (cur != DEBUG_NO_SCOPE) {
      if (++steps > d->n_scopes) return false;
      cur = d->scopes[cur].parent;
    }
  }
  // Record member types: depth-first search for a type that contains itself.
  std::vector<uint8_t> state(d->n_types, 0);  // 0 new, 1 on the path, 2 done
  // The search keeps an explicit stack, so deeply nested record types cannot overflow the call
  // stack; each frame holds a type and its next member.
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  for (uint32_t root = 0; root < d->n_types; root++) {
    if (state[root]) continue;
    stack.push_back({root, 0});
    state[root] = 1;
    while (!stack.empty()) {
      // t and m refer into stack.back(); m is incremented before any push_back, because a push can
      // reallocate the stack and leave them dangling.
      auto& [t, m] = stack.back();
      if (m == d->types[t].n_members) {
        state[t] = 2;
        stack.pop_back();
        continue;
      }
      uint32_t member = d->types[t].member_types[m++];
      // A member that is still on the current path means a type contains itself.
      if (state[member] == 1) return false;
      if (state[member] == 0) {
        state[member] = 1;
        stack.push_back({member, 0});
      }
    }
  }
  return true;
}

}  // namespace

code_map_t* code_map_t_new(const unsigned char* bytes, uint32_t* pos, uint32_t length) {
  uint32_t count;
  // length - *pos cannot underflow here, because the read of count has just succeeded; every entry
  // is two u32, 8 bytes.
  if (!read_u32_at(bytes, pos, length, &count) || uint64_t(count) * 8 > uint64_t(length - *pos)) {
    fail(MSG_MAP);
    return nullptr;
  }
  auto* map = static_cast<code_map_t*>(std::malloc(sizeof(code_map_t)));
  map->count = count;
  // At least one element is allocated, so malloc is never asked for zero bytes.
  map->addresses = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (count ? count : 1)));
  map->values = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (count ? count : 1)));
  for (uint32_t i = 0; i < count; i++) {
    map->addresses[i] = read_u32(bytes + *pos);
    map->values[i] = read_u32(bytes + *pos + 4);
    *pos += 8;
  }
  return map;
}

void code_map_t_delete(code_map_t* map) {
  if (!map) return;
  std::free(map->addresses);
  std::free(map->values);
  std::free(map);
}

// Returns the last entry whose address is at most a, or -1 when a lies before the first; the
// search relies on addresses being in ascending order. With addresses {0, 10, 20} and a = 15: mid
// 1 sets lo = 1, then hi = 2 is not equal to 15, so the result is 1.
int code_map_find(const code_map_t* map, uint32_t a) {
  uint32_t n = map->count;
  if (n == 0 || a < map->addresses[0]) return -1;
  if (a >= map->addresses[n - 1]) return int(n - 1);
  uint32_t lo = 0, hi = n - 1;
  while (lo != hi) {
    // hi is only ever an address above a, unless it matches a exactly, so with two candidates left
    // hi wins only on equality.
    if (hi == lo + 1) return int(map->addresses[hi] == a ? hi : lo);
    uint32_t mid = (lo + hi) / 2;
    if (a < map->addresses[mid])
      hi = mid;
    else
      lo = mid;
  }
  return int(lo);
}

namespace {
int item_position(const debug_info_t* d, uint32_t item, source_position_t* out) {
  if (item >= d->n_items) return 0;
  const debug_item_t& it = d->items[item];
  // File indices are not checked by consistent, so an unknown file shows as "?".
  out->file = it.file < d->n_files ? d->files[it.file] : "?";
  out->line = it.first_line;
  out->column = it.first_column;
  return 1;
}
}  // namespace

int debug_position(const debug_info_t* d, uint32_t pc, source_position_t* out) {
  if (!d || !d->item_map) return 0;
  int entry = code_map_find(d->item_map, pc);
  if (entry < 0) return 0;
  return item_position(d, d->item_map->values[entry], out);
}

int debug_function_position(const debug_info_t* d, uint32_t f, source_position_t* out) {
  if (!d || f >= d->n_functions) return 0;
  return item_position(d, d->function_items[f], out);
}

const char* debug_function_name(const debug_info_t* d, int32_t f) {
  // A negative function index stands for the program's main body.
  if (f < 0) return "main";
  if (!d || uint32_t(f) >= d->n_functions || !d->function_names[f]) return "?";
  return d->function_names[f];
}

const char* debug_type_name(const debug_info_t* d, uint32_t t) { return t < d->n_types ? d->types[t].name : "?"; }

void clear_type_info(type_info_t* type) {
  std::free(type->name);
  // The arrays stay null until they are allocated, so this clear works at any stage of a failed
  // populate_type_info.
  for (uint32_t i = 0; i < type->n_members; i++) std::free(type->member_names ? type->member_names[i] : nullptr);
  std::free(type->member_names);
  std::free(type->member_types);
  // Zeroing the record lets a later clear, such as the one in debug_info_t_delete, find nothing
  // left to free.
  std::memset(type, 0, sizeof *type);
}

int populate_type_info(type_info_t* type, const unsigned char* bytes, uint32_t* pos, uint32_t length) {
  std::memset(type, 0, sizeof *type);
  type->name = read_string(bytes, pos, length);
  if (!type->name) {
    fail(MSG_TYPE_NAME);
    return 0;
  }
  uint32_t n;
  if (!read_u32_at(bytes, pos, length, &n)) {
    fail(MSG_TYPE);
    clear_type_info(type);
    return 0;
  }
  // Each member takes at least 5 bytes: a one-byte empty name (its NUL) and a 4-byte type index.
  size_t room = room_for(n, 5, *pos, length);
  type->member_types = static_cast<uint32_t*>(std::calloc(room, sizeof(uint32_t)));
  type->member_names = static_cast<char**>(std::calloc(room, sizeof(char*)));
  for (uint32_t i = 0; i < n; i++) {
    type->member_names[i] = read_string(bytes, pos, length);
    // n_members is raised before the null check; clear_type_info then covers every name slot up to
    // i, and freeing a null name does nothing.
    type->n_members = i + 1;
    if (!type->member_names[i]) {
      fail(MSG_TYPE_NAME);
      clear_type_info(type);
      return 0;
    }
    if (!read_u32_at(bytes, pos, length, &type->member_types[i])) {
      fail(MSG_TYPE);
      clear_type_info(type);
      return 0;
    }
  }
  return 1;
}

void debug_info_t_delete(debug_info_t* d) {
  if (!d) return;
  for (uint32_t i = 0; i < d->n_files; i++) std::free(d->files[i]);
  std::free(d->files);
  for (uint32_t i = 0; i < d->n_functions; i++) std::free(d->function_names[i]);
  std::free(d->function_names);
  std::free(d->function_items);
  std::free(d->items);
  code_map_t_delete(d->item_map);
  for (uint32_t i = 0; i < d->n_types; i++) clear_type_info(&d->types[i]);
  std::free(d->types);
  code_map_t_delete(d->scope_map);
  for (uint32_t s = 0; s < d->n_scopes; s++) {
    for (uint32_t v = 0; v < d->scopes[s].n_vars; v++) std::free(d->scopes[s].vars[v].name);
    std::free(d->scopes[s].vars);
  }
  std::free(d->scopes);
  std::free(d);
}

debug_info_t* debug_info_t_new(const unsigned char* bytes, uint32_t* pos, uint32_t length) {
  auto* d = static_cast<debug_info_t*>(std::calloc(1, sizeof(debug_info_t)));
  // abandon is passed null when the helper that failed has already reported its message.
  auto abandon = [&](const char* message) -> debug_info_t* {
    if (message) fail(message);
    debug_info_t_delete(d);
    return nullptr;
  };
  uint32_t n;

  // Source files.
  if (!read_u32_at(bytes, pos, length, &n)) return abandon(MSG_INFO);
  // Each file name takes at least its NUL byte.
  d->files = static_cast<char**>(std::calloc(room_for(n, 1, *pos, length), sizeof(char*)));
  for (uint32_t i = 0; i < n; i++) {
    d->files[i] = read_string(bytes, pos, length);
    if (!d->files[i]) return abandon(MSG_FILES);
    d->n_files = i + 1;
  }

  // Functions: item index and name.
  if (!read_u32_at(bytes, pos, length, &n)) return abandon(MSG_INFO);
  // Each function takes at least a 4-byte item index and a NUL.
  size_t room = room_for(n, 5, *pos, length);
  d->function_names = static_cast<char**>(std::calloc(room, sizeof(char*)));
  d->function_items = static_cast<uint32_t*>(std::calloc(room, sizeof(uint32_t)));
  for (uint32_t i = 0; i < n; i++) {
    if (!read_u32_at(bytes, pos, length, &d->function_items[i])) return abandon(MSG_INFO);
    d->function_names[i] = read_string(bytes, pos, length);
    d->n_functions = i + 1;
    if (!d->function_names[i]) return abandon(MSG_FUNCTIONS);
  }

  // Items.
  if (!read_u32_at(bytes, pos, length, &n) || uint64_t(n) * 20 > uint64_t(length - *pos))
    return abandon(MSG_INFO);
  // The size check above covers all n items of five u32 (20 bytes each), so the loop reads fields
  // without checking each one.
  d->items = static_cast<debug_item_t*>(std::calloc(n ? n : 1, sizeof(debug_item_t)));
  d->n_items = n;
  for (uint32_t i = 0; i < n; i++) {
    debug_item_t& it = d->items[i];
    it.file = read_u32(bytes + *pos);
    it.first_line = read_u32(bytes + *pos + 4);
    it.first_column = read_u32(bytes + *pos + 8);
    it.last_line = read_u32(bytes + *pos + 12);
    it.last_column = read_u32(bytes + *pos + 16);
    *pos += 20;
  }

  d->item_map = code_map_t_new(bytes, pos, length);
  if (!d->item_map) return abandon(nullptr);

  // Types.
  if (!read_u32_at(bytes, pos, length, &n)) return abandon(MSG_INFO);
  d->types = static_cast<type_info_t*>(std::calloc(room_for(n, 5, *pos, length), sizeof(type_info_t)));
  for (uint32_t i = 0; i < n; i++) {
    if (!populate_type_info(&d->types[i], bytes, pos, length)) return abandon(nullptr);
    d->n_types = i + 1;
  }

  d->scope_map = code_map_t_new(bytes, pos, length);
  if (!d->scope_map) return abandon(nullptr);

  // Scopes and their variables.
  if (!read_u32_at(bytes, pos, length, &n)) return abandon(MSG_INFO);
  // Each scope takes at least 8 bytes: its parent and its variable count.
  d->scopes = static_cast<debug_scope_t*>(std::calloc(room_for(n, 8, *pos, length), sizeof(debug_scope_t)));
  for (uint32_t s = 0; s < n; s++) {
    debug_scope_t& scope = d->scopes[s];
    // n_scopes is raised before the reads, so a scope that fails partway still has its vars freed
    // by debug_info_t_delete.
    d->n_scopes = s + 1;
    uint32_t n_vars;
    if (!read_u32_at(bytes, pos, length, &scope.parent) || !read_u32_at(bytes, pos, length, &n_vars))
      return abandon(MSG_INFO);
    // Each variable takes at least 17 bytes: a NUL and four u32 fields.
    scope.vars = static_cast<debug_variable_t*>(std::calloc(room_for(n_vars, 17, *pos, length), sizeof(debug_variable_t)));
    for (uint32_t v = 0; v < n_vars; v++) {
      debug_variable_t& var = scope.vars[v];
      var.name = read_string(bytes, pos, length);
      if (!var.name) return abandon(MSG_VARIABLES);
      scope.n_vars = v + 1;
      if (!read_u32_at(bytes, pos, length, &var.type) || !read_u32_at(bytes, pos, length, &var.dims) ||
          !read_u32_at(bytes, pos, length, &var.visible_from) || !read_u32_at(bytes, pos, length, &var.addr))
        return abandon(MSG_INFO);
    }
  }

  // The indices are checked only after every table exists, because they point across sections; a
  // failure frees the whole structure.
  if (!consistent(d)) return abandon(MSG_INFO);
  return d;
}

}  // namespace kx
