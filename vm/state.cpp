#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/oom.h"
#include "vm/exec.h"
#include "vm/exec_internal.h"
#include "vm/limits.h"
#include "vm/storage.h"
#include "vm/vm.h"

namespace kx {

namespace {
uint64_t g_tid = 1;                         // next thread id, never reset
virtual_machine_t* g_live_machines = nullptr;  // for get_thread, linked through next_live
}  // namespace

// ---- byte stacks ----

void stack_t_init(stack_t* s) {
  s->data = static_cast<unsigned char*>(checked_calloc(16, 1));
  s->size = 0;
  s->capacity = 16;
  storage_add(host_bytes(16));
}

void stack_t_free(stack_t* s) {
  if (stack_in_place(s)) {
    s->data = nullptr;
    s->size = s->capacity = 0;
    return;
  }
  if (s->data) storage_add(-host_bytes(s->capacity));
  storage_delete(s->data, s->capacity);
  s->data = nullptr;
  s->size = s->capacity = 0;
}

stack_t* stack_t_new() {
  auto* s = static_cast<stack_t*>(checked_malloc(sizeof(stack_t)));
  storage_add(host_bytes(sizeof(stack_t)));
  stack_t_init(s);
  return s;
}

void stack_t_delete(stack_t* s) {
  if (!s) return;
  stack_t_free(s);
  storage_add(-host_bytes(sizeof(stack_t)));
  std::free(s);
}

void stack_t_reserve(stack_t* s, uint32_t n) {
  // A stack without storage yet (capacity 0) starts at 16 bytes.
  uint64_t capacity = doubled_capacity(s->capacity ? s->capacity : 16, s->size, n, UINT32_MAX);
  if (capacity == s->capacity) return;
  if (stack_in_place(s)) {  // out of the record
    auto* data = static_cast<unsigned char*>(storage_new(capacity));
    std::memcpy(data, s->data, s->capacity);
    s->data = data;
    storage_add(host_bytes(capacity));
  } else {
    s->data = static_cast<unsigned char*>(storage_grow(s->data, s->capacity, capacity));
    storage_add(host_bytes(capacity) - (s->capacity ? host_bytes(s->capacity) : 0));
  }
  s->capacity = uint32_t(capacity);
}

void stack_t_pop(stack_t* s, void* destination, uint32_t n) {
  s->size -= n;
  std::memcpy(destination, s->data + s->size, n);
}

// ---- threads and frames ----

static_assert(offsetof(thread_t, stack_in_place) == offsetof(thread_t, stack) + sizeof(stack_t));
static_assert(offsetof(thread_t, mem_in_place) == offsetof(thread_t, mem) + sizeof(stack_t));
static_assert(offsetof(thread_t, astack_in_place) == offsetof(thread_t, astack) + sizeof(stack_t));
static_assert(sizeof(void*) != 8 || sizeof(thread_t) == 104, "a thread record takes 104 bytes on 64-bit hosts");

// A stack of a thread record back in its place, empty. (The bytes in place keep what they
// held: those of own memory are zeroed when the record next starts a thread.)
static void put_in_place(stack_t* s, uint32_t bytes) {
  s->data = reinterpret_cast<unsigned char*>(s + 1);
  s->size = 0;
  s->capacity = bytes;
}

// Puts the stacks of a zeroed record in place.
static void thread_init_stacks(thread_t* t) {
  put_in_place(&t->stack, THREAD_STACK_IN_PLACE);
  put_in_place(&t->mem, THREAD_MEM_IN_PLACE);
  put_in_place(&t->astack, THREAD_ASTACK_IN_PLACE);
}

// Whether every stack of the thread keeps its bytes in the record, as most threads' do.
static inline bool thread_in_place(const thread_t* t) {
  return stack_in_place(&t->stack) && stack_in_place(&t->mem) && stack_in_place(&t->astack);
}

// The same in fewer instructions, for a running machine's threads: a stack's storage of its
// own is 16 bytes at least, and more than its place in the record holds (a stack leaves its
// place for twice its bytes or more), so the three capacities add up to the bytes in place
// only while every stack is in place. (Stacks have no storage at all only once freed.)
static inline bool running_thread_in_place(const thread_t* t) {
  static_assert(THREAD_MEM_IN_PLACE < 16 && THREAD_ASTACK_IN_PLACE < 16 && THREAD_STACK_IN_PLACE <= 16);
  return t->stack.capacity + t->mem.capacity + t->astack.capacity ==
         THREAD_STACK_IN_PLACE + THREAD_MEM_IN_PLACE + THREAD_ASTACK_IN_PLACE;
}

// Whether a stack of a machine's thread holds a piece of the machine's pool.
static inline bool pooled(const stack_t* s) {
  return !stack_in_place(s) && s->data && s->capacity <= POOLED_BYTES;
}

void thread_stack_reserve(virtual_machine_t* vm, stack_t* s, uint32_t n) {
  if (!vm) {
    stack_t_reserve(s, n);
    return;
  }
  const uint64_t capacity = doubled_capacity(s->capacity ? s->capacity : 16, s->size, n, UINT32_MAX);
  const uint32_t old = s->capacity;
  if (capacity == old) return;
  const bool in_place = stack_in_place(s);
  const int64_t old_bytes = in_place || !old ? 0 : host_bytes(old);
  unsigned char* data;
  if (capacity <= POOLED_BYTES) {
    // Out of the record or a smaller piece (which goes back) into a piece of the pool.
    data = static_cast<unsigned char*>(pool_take(&vm->pool, capacity));
    if (old) std::memcpy(data, s->data, old);
    std::memset(data + old, 0, capacity - old);
    if (old_bytes) pool_give(&vm->pool, s->data, old);
  } else if (in_place || pooled(s)) {
    data = static_cast<unsigned char*>(storage_new(capacity));
    if (old) std::memcpy(data, s->data, old);
    if (old_bytes) pool_give(&vm->pool, s->data, old);
  } else {
    data = static_cast<unsigned char*>(storage_grow(s->data, old, capacity));
  }
  storage_add(host_bytes(capacity) - old_bytes);
  s->data = data;
  s->capacity = uint32_t(capacity);
  if (capacity > STACK_LIMIT) vm->big_stacks = true;
}

// Frees the storage a stack of a thread of vm (none: made by thread_t_new) holds outside its
// record; a piece of the pool goes back to it, or with it when the machine ends (ending).
static void thread_stack_free(virtual_machine_t* vm, stack_t* s, bool ending) {
  if (!vm || !pooled(s)) {
    stack_t_free(s);
    return;
  }
  storage_add(-host_bytes(s->capacity));
  if (ending)
    pool_drop(&vm->pool, s->data, s->capacity);
  else
    pool_give(&vm->pool, s->data, s->capacity);
  s->data = nullptr;
  s->size = s->capacity = 0;
}

// Frees the storage a thread's stacks hold outside its record, as the machine ends.
static void thread_free_stacks(virtual_machine_t* vm, thread_t* t) {
  thread_stack_free(vm, &t->stack, true);
  thread_stack_free(vm, &t->astack, true);
  thread_stack_free(vm, &t->mem, true);
}

thread_t* thread_t_new() {
  auto* t = static_cast<thread_t*>(checked_calloc(1, sizeof(thread_t)));
  storage_add(host_bytes(sizeof(thread_t)));
  thread_init_stacks(t);
  t->refs = 1;
  t->id = g_tid++;
  return t;
}

thread_t* clone_thread(thread_t* parent) {
  thread_t* t = thread_t_new();
  t->parent = parent;
  t->mem_base = parent->mem_base + parent->mem.size;
  return t;
}

uint64_t next_thread_id() { return g_tid; }

void rewind_thread_ids(uint64_t id) { g_tid = id; }

void thread_t_delete(thread_t* t) {
  if (!t) return;
  if (t->refs-- > 1) return;
  thread_free_stacks(nullptr, t);
  storage_add(-host_bytes(sizeof(thread_t)));
  std::free(t);
}

thread_t* find_thread(const virtual_machine_t* vm, uint64_t id) {
  for (uint32_t i = group_count(vm); i-- > 0;) {
    const thread_group_t* g = group_at(vm, i);
    for (uint32_t k = 0; k < group_size(g); k++)
      if (thread_t* t = group_thread(g, k); t->id == id) return t;
  }
  return nullptr;
}

thread_t* get_thread(uint64_t id) {
  for (const virtual_machine_t* vm = g_live_machines; vm; vm = vm->next_live)
    if (thread_t* t = find_thread(vm, id)) return t;
  return nullptr;
}

// ---- the machine's threads and groups ----

// ---- blocks of group and frame records ----

// A block of records of one kind, one allocation, freed with the machine. Records are handed
// out from the machine's free lists; a block is taken when a list runs empty. Each block
// holds as many records as all earlier blocks of its kind together (64 at first, at most
// MAX_BLOCK_RECORDS), so that a machine with millions of records has few, large blocks.
struct alignas(16) record_block_t {
  record_block_t* next;
  uint32_t bytes;        // of the whole block (a few MiB at most)
  uint32_t count : 31;   // records in it
  uint32_t threads : 1;  // thread records (otherwise groups or frames)
};
static_assert(sizeof(record_block_t) == 16);

static constexpr uint32_t FIRST_BLOCK_RECORDS = 64;
static constexpr uint32_t MAX_BLOCK_RECORDS = uint32_t(1) << 16;

// A new block of records; made counts the records of the kind so far and grows by the
// block's count, which is returned in count. Near the memory limit blocks stay small, so that
// the run stops at the limit, not a large block beyond it.
template <class Record>
static Record* new_record_block(virtual_machine_t* vm, uint64_t* made, uint32_t* count) {
  static_assert(sizeof(record_block_t) % alignof(Record) == 0);
  *count = uint32_t(*made < FIRST_BLOCK_RECORDS ? FIRST_BLOCK_RECORDS
                    : *made > MAX_BLOCK_RECORDS ? MAX_BLOCK_RECORDS
                                                : *made);
  if (storage_would_pass(host_bytes(sizeof(record_block_t) + uint64_t(*count) * sizeof(Record))))
    *count = FIRST_BLOCK_RECORDS;
  else  // as many as the storage it takes holds
    *count = uint32_t((storage_rounded(sizeof(record_block_t) + uint64_t(*count) * sizeof(Record)) -
                       sizeof(record_block_t)) / sizeof(Record));
  *made += *count;
  const uint64_t bytes = sizeof(record_block_t) + uint64_t(*count) * sizeof(Record);
  auto* block = static_cast<record_block_t*>(storage_new(bytes));
  storage_add(host_bytes(bytes));
  block->next = vm->blocks;
  block->bytes = uint32_t(bytes);
  block->count = *count;
  block->threads = std::is_same_v<Record, thread_t> ? 1 : 0;
  vm->blocks = block;
  return reinterpret_cast<Record*>(block + 1);
}

thread_group_t* machine_group_new(virtual_machine_t* vm) {
  if (!vm->free_groups) {
    uint32_t count;
    thread_group_t* records = new_record_block<thread_group_t>(vm, &vm->records_made[0], &count);
    for (uint32_t i = count; i-- > 0;) {
      thread_group_t* g = &records[i];
      g->threads.data = reinterpret_cast<unsigned char*>(g->in_place);
      g->threads.capacity = sizeof g->in_place;
      g->next_free = vm->free_groups;  // active: no storage until a SETR needs it
      vm->free_groups = g;
    }
  }
  thread_group_t* g = vm->free_groups;
  vm->free_groups = g->next_free;
  g->threads.size = 0;
  g->active.size = 0;
  g->a_thr = 0;
  g->next_free = nullptr;
  return g;
}

void group_reserve(thread_group_t* g, uint32_t n) {
  if (g->threads.data != reinterpret_cast<unsigned char*>(g->in_place)) {
    stack_t_reserve(&g->threads, n);
    return;
  }
  if (uint64_t(g->threads.size) + n <= sizeof g->in_place) return;
  // Out of the record into an array of its own, which then grows as a stack does.
  stack_t own{nullptr, 0, 0};
  stack_t_reserve(&own, g->threads.size + n);
  std::memcpy(own.data, g->in_place, g->threads.size);
  own.size = g->threads.size;
  g->threads = own;
}

// Frees a group's own arrays (its record lies in a block).
static void free_group(thread_group_t* g) {
  if (g->threads.data != reinterpret_cast<unsigned char*>(g->in_place)) stack_t_free(&g->threads);
  if (g->active.data) stack_t_free(&g->active);
}

frame_t* frame_t_new(int32_t fbase) {
  auto* f = static_cast<frame_t*>(checked_calloc(1, sizeof(frame_t)));
  storage_add(host_bytes(sizeof(frame_t)));
  f->fbase = fbase;
  return f;
}

void frame_t_delete(frame_t* f) {
  if (!f) return;
  storage_add(-host_bytes(sizeof(frame_t)));
  std::free(f);
}

frame_t* machine_frame_new(virtual_machine_t* vm, int32_t fbase) {
  if (!vm->free_frames) {
    uint32_t count;
    frame_t* records = new_record_block<frame_t>(vm, &vm->records_made[1], &count);
    for (uint32_t i = count; i-- > 0;) {
      records[i].next_free = vm->free_frames;
      vm->free_frames = &records[i];
    }
  }
  frame_t* f = vm->free_frames;
  vm->free_frames = f->next_free;
  *f = frame_t{};
  f->fbase = fbase;
  return f;
}

void machine_frame_release(virtual_machine_t* vm, frame_t* f) {
  f->next_free = vm->free_frames;
  vm->free_frames = f;
}

// ---- the machine's threads ----
// Thread records lie in blocks. Ended ones are kept for reuse on two lists linked through
// parent: those whose stacks are all in place, and those that kept small storage of their own.

// Storage a thread's stack took of its own stays with the record for its next owner when it
// is small (own memory is zeroed when the record starts a thread, as a new stack's would be);
// large storage goes back to the system.
static constexpr uint32_t KEPT_STACK_BYTES = 256;

// Fills the machine's list of free records with a new block (zeroed storage).
static void take_thread_block(virtual_machine_t* vm) {
  uint32_t count;
  thread_t* records = new_record_block<thread_t>(vm, &vm->records_made[2], &count);
  thread_t* free_list = vm->free_threads;
  for (uint32_t i = count; i-- > 0;) {
    thread_t* t = &records[i];
    thread_init_stacks(t);
    t->parent = free_list;
    free_list = t;
  }
  vm->free_threads = free_list;
  vm->free_count += count;
}

// Makes a free record a new thread, except for its own memory's bytes and size: empty
// stacks, refs 1, no flags.
static inline void start_thread(thread_t* t, thread_t* parent, uint32_t mem_base, uint64_t id) {
  t->stack.size = 0;
  t->astack.size = 0;
  t->mem_base = mem_base;
  t->refs = 1;
  t->parent = parent;
  t->id = id;
  t->inactive = 0;
  t->hit = 0;
}

// Zeroes t's own memory: in place or in the pool's smallest piece with stores in line.
static inline void zero_own_memory(thread_t* t) {
  if (t->mem.capacity == THREAD_MEM_IN_PLACE)
    std::memset(t->mem.data, 0, THREAD_MEM_IN_PLACE);
  else if (t->mem.capacity == 16)
    std::memset(t->mem.data, 0, 16);
  else
    std::memset(t->mem.data, 0, t->mem.capacity);
}

// A thread record off the free lists, ready to run: empty stacks, zeroed own memory. Records
// that kept storage go first, so that it serves again.
static thread_t* take_thread(virtual_machine_t* vm, thread_t* parent, uint32_t mem_base) {
  thread_t* t = vm->kept_threads;
  if (t) {
    vm->kept_threads = t->parent;
  } else {
    if (!vm->free_threads) [[unlikely]]
      take_thread_block(vm);
    t = vm->free_threads;
    vm->free_threads = t->parent;
    vm->free_count--;
  }
  start_thread(t, parent, mem_base, g_tid++);
  zero_own_memory(t);
  t->mem.size = 0;
  return t;
}

thread_t* machine_thread_new(virtual_machine_t* vm, thread_t* parent) {
  return take_thread(vm, parent, parent ? parent->mem_base + parent->mem.size : 0);
}

bool fork_children(virtual_machine_t* vm, thread_group_t* g, thread_t* parent, int32_t n, uint32_t a) {
  group_reserve(g, uint32_t(n) * sizeof(thread_t*));
  const uint32_t mem_base = parent->mem_base + parent->mem.size;
  auto* out = reinterpret_cast<thread_t**>(g->threads.data + g->threads.size);
  // Where the index lies in a child's own memory, when it fits in the bytes every record has
  // in place (without the growth that filling them up to their end would take).
  const uint64_t offset = uint64_t(a) - mem_base;
  if (a >= mem_base && offset + 4 < THREAD_MEM_IN_PLACE) {
    const uint32_t count = uint32_t(n);
    uint32_t k = 0;
    // First the records that kept storage (so that it serves again), as take_thread takes
    // them, with the list and the id counter in registers.
    thread_t* kept = vm->kept_threads;
    uint64_t kept_id = g_tid;
    for (; k < count && kept; k++) {
      thread_t* c = kept;
      kept = c->parent;
      start_thread(c, parent, mem_base, kept_id++);
      zero_own_memory(c);
      write_i32(c->mem.data + offset, int32_t(k));
      c->mem.size = uint32_t(offset) + 4;
      out[k] = c;
    }
    vm->kept_threads = kept;
    g_tid = kept_id;
    // The rest from records with every stack in place, as many as there are on the list once
    // it has enough; the list and the id counter stay in registers meanwhile.
    while (vm->free_count < count - k) take_thread_block(vm);
    vm->free_count -= count - k;
    thread_t* free_list = vm->free_threads;
    uint64_t id = g_tid;
    for (; k < count; k++) {
      thread_t* c = free_list;
      free_list = c->parent;
      start_thread(c, parent, mem_base, id++);
      std::memset(c->mem_in_place, 0, THREAD_MEM_IN_PLACE);
      write_i32(c->mem_in_place + offset, int32_t(k));
      c->mem.size = uint32_t(offset) + 4;
      out[k] = c;
    }
    vm->free_threads = free_list;
    g_tid = id;
    g->threads.size += uint32_t(n) * sizeof(thread_t*);
    vm->live_forked += n;
    return true;
  }
  for (int32_t k = 0; k < n; k++) {
    thread_t* c = take_thread(vm, parent, mem_base);
    std::memcpy(g->threads.data + g->threads.size, &c, sizeof c);
    g->threads.size += sizeof c;
    vm->live_forked++;
    bool shared;
    unsigned char* p = thread_mem(vm, c, a, 4, &shared);
    if (!p) return false;
    write_i32(p, k);
  }
  return true;
}

// A thread that ended with storage outside its record: large storage goes back to the system
// (the stack is back in its place); when small storage stays, the record goes to the list of
// those that kept some (true). Sizes are set when the record next starts a thread.
static inline void keep_stack(virtual_machine_t* vm, stack_t* s, uint32_t in_place_bytes, bool* kept) {
  if (stack_in_place(s)) return;
  if (s->capacity > KEPT_STACK_BYTES) {
    thread_stack_free(vm, s, false);
    put_in_place(s, in_place_bytes);
  } else {
    *kept = true;
  }
}

[[gnu::noinline]] static bool keep_some_storage(virtual_machine_t* vm, thread_t* t) {
  bool kept = false;
  keep_stack(vm, &t->stack, THREAD_STACK_IN_PLACE, &kept);
  keep_stack(vm, &t->mem, THREAD_MEM_IN_PLACE, &kept);
  keep_stack(vm, &t->astack, THREAD_ASTACK_IN_PLACE, &kept);
  if (!kept) return false;
  t->parent = vm->kept_threads;
  vm->kept_threads = t;
  return true;
}

// Most records that ended with storage outside keep all of it: none of their stacks holds
// more than KEPT_STACK_BYTES (those in place hold fewer).
static inline bool keeps_all_storage(const thread_t* t) {
  return t->stack.capacity <= KEPT_STACK_BYTES && t->mem.capacity <= KEPT_STACK_BYTES &&
         t->astack.capacity <= KEPT_STACK_BYTES;
}

static inline bool keep_storage(virtual_machine_t* vm, thread_t* t) {
  if (keeps_all_storage(t)) {
    t->parent = vm->kept_threads;
    vm->kept_threads = t;
    return true;
  }
  return keep_some_storage(vm, t);
}

// Hands a thread whose last group let it go back for reuse; its stacks are emptied when the
// record next starts a thread.
void machine_thread_release(virtual_machine_t* vm, thread_t* t) {
  if (--t->refs != 0) return;
  if (!thread_in_place(t) && keep_storage(vm, t)) return;
  t->parent = vm->free_threads;
  vm->free_threads = t;
  vm->free_count++;
}

uint32_t machine_group_release(virtual_machine_t* vm, thread_group_t* g) {
  thread_t* const* threads = reinterpret_cast<thread_t* const*>(g->threads.data);
  const uint32_t n = group_size(g);
  uint32_t held = 0;  // threads that another group still holds
  uint32_t kept = 0;  // ended threads whose records kept storage
  thread_t* free_list = vm->free_threads;
  thread_t* kept_list = vm->kept_threads;
  for (uint32_t i = 0; i < n; i++) {
    thread_t* t = threads[i];
    if (--t->refs != 0) [[unlikely]] {
      held++;
      continue;
    }
    // Most threads never left their record.
    if (!running_thread_in_place(t)) [[unlikely]] {
      // A compiler barrier: the capacities are read again below, so that the test above adds
      // them from memory instead of keeping each in a register.
      asm volatile("" ::: "memory");
      if (keeps_all_storage(t)) {
        t->parent = kept_list;
        kept_list = t;
        kept++;
        continue;
      }
      vm->kept_threads = kept_list;
      const bool some = keep_some_storage(vm, t);
      kept_list = vm->kept_threads;
      if (some) {
        kept++;
        continue;
      }
    }
    t->parent = free_list;
    free_list = t;
  }
  vm->kept_threads = kept_list;
  vm->free_threads = free_list;
  vm->free_count += n - held - kept;
  g->threads.size = 0;
  g->next_free = vm->free_groups;
  vm->free_groups = g;
  return n - held;
}

uint64_t live_threads(const virtual_machine_t* vm, uint64_t* bytes) {
  uint64_t count = 0;
  *bytes = 0;
  // A thread record is held while its count of groups is not zero: records on the free
  // list and records never handed out have none.
  for (const record_block_t* b = vm->blocks; b; b = b->next) {
    if (!b->threads) continue;
    const auto* t = reinterpret_cast<const thread_t*>(b + 1);
    for (uint32_t i = 0; i < b->count; i++)
      if (t[i].refs > 0) {
        count++;
        *bytes += thread_bytes(&t[i]);
      }
  }
  return count;
}

uint64_t thread_bytes(const thread_t* t) {
  uint64_t bytes = sizeof(thread_t);
  for (const stack_t* s : {&t->stack, &t->astack, &t->mem})
    if (s->data && !stack_in_place(s)) bytes += uint64_t(host_bytes(s->capacity));
  return bytes;
}

unsigned char* get_addr(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n) {
  uint64_t end = uint64_t(t->mem_base) + t->mem.size;
  uint64_t want = uint64_t(a) + n;
  if (want > end) {
    uint64_t grow = want - end;
    if (uint64_t(t->mem.size) + grow > THREAD_MEM_LIMIT) return nullptr;
    thread_stack_alloc(vm, &t->mem, uint32_t(grow));
  }
  while (t->mem_base > a) t = t->parent;
  return t->mem.data + (a - t->mem_base);
}

// ---- the machine ----

static void free_io_variables(io_variable_t* vars, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) std::free(vars[i].layout);
  std::free(vars);
}

// Reads one input or output table at p (just after its tag).
static bool load_io_table(const unsigned char* bytes, uint32_t length, uint32_t& p, io_variable_t*& vars,
                          uint32_t& n) {
  if (uint64_t(p) + 4 > length) return false;
  int32_t count = read_i32(bytes + p);
  p += 4;
  free_io_variables(vars, n);
  vars = nullptr;
  n = 0;
  if (count <= 0) return true;
  // Each entry takes at least 9 bytes: a count beyond the file cannot be real.
  if (uint64_t(count) * 9 > uint64_t(length - p)) return false;
  vars = static_cast<io_variable_t*>(std::calloc(size_t(count), sizeof(io_variable_t)));
  for (int32_t i = 0; i < count; i++) {
    if (uint64_t(p) + 9 > length) return false;
    io_variable_t& v = vars[i];
    v.address = read_u32(bytes + p);
    v.dims = bytes[p + 4];
    v.layout_len = bytes[p + 8];
    p += 9;
    n = uint32_t(i) + 1;
    if (uint64_t(p) + v.layout_len > length) return false;
    v.layout = static_cast<uint8_t*>(std::malloc(v.layout_len ? v.layout_len : 1));
    std::memcpy(v.layout, bytes + p, v.layout_len);
    p += v.layout_len;
  }
  return true;
}

int virtual_machine_load(const unsigned char* bytes, uint32_t length, virtual_machine_t** out) {
  *out = nullptr;
  auto* vm = static_cast<virtual_machine_t*>(std::calloc(1, sizeof(virtual_machine_t)));
  vm->state = VM_LOADED;
  vm->mode = MODE_CREW;
  vm->n_thr = 1;
  vm->a_thr = 1;
  vm->budget = run_budget_t{};
  stack_t_init(&vm->heap);
  stack_t_init(&vm->groups);
  stack_t_init(&vm->frames);
  stack_t_init(&vm->marks);
  vm->code = static_cast<unsigned char*>(std::malloc(1));

  frame_t* root_frame = machine_frame_new(vm, 0);
  stack_t_push(&vm->frames, &root_frame, sizeof root_frame);
  vm->frame = root_frame;

  thread_t* root = machine_thread_new(vm, nullptr);
  thread_group_t* group = machine_group_new(vm);
  group->in_place[0] = root;
  group->threads.size = sizeof root;
  group->a_thr = 1;
  stack_t_push(&vm->groups, &group, sizeof group);
  vm->threads = reinterpret_cast<thread_t**>(group->threads.data);
  vm->active = vm->threads;

  uint32_t p = 0;
  int result = LOAD_OK;
  while (p < length && result == LOAD_OK) {
    switch (bytes[p]) {
      case TAG_HEADER: {
        if (uint64_t(p) + 7 > length) {
          result = LOAD_TRUNCATED;
          break;
        }
        int32_t size = read_i32(bytes + p + 2);
        vm->mode = bytes[p + 6];
        p += 7;
        // A second header replaces the first: the data segment takes the new size.
        root->mem.size = 0;
        vm->data_size = size;
        if (size > 0) {
          if (uint64_t(size) > DATA_SEGMENT_LIMIT) {
            result = LOAD_TOO_LARGE;
            break;
          }
          thread_stack_alloc(vm, &root->mem, uint32_t(size));
        }
        break;
      }
      case TAG_INPUT:
      case TAG_OUTPUT: {
        bool input = bytes[p] == TAG_INPUT;
        p += 1;
        bool ok = input ? load_io_table(bytes, length, p, vm->in_vars, vm->n_in)
                        : load_io_table(bytes, length, p, vm->out_vars, vm->n_out);
        if (!ok) result = LOAD_TRUNCATED;
        break;
      }
      case TAG_FUNCTIONS: {
        if (uint64_t(p) + 5 > length) {
          result = LOAD_TRUNCATED;
          break;
        }
        int32_t count = read_i32(bytes + p + 1);
        p += 5;
        std::free(vm->fns);
        vm->fns = nullptr;
        vm->n_fns = 0;
        if (count <= 0) break;
        if (uint64_t(count) * 8 > uint64_t(length - p)) {
          result = LOAD_TRUNCATED;
          break;
        }
        vm->fns = static_cast<function_entry_t*>(std::malloc(sizeof(function_entry_t) * size_t(count)));
        for (int32_t i = 0; i < count; i++) {
          vm->fns[i].code_address = read_i32(bytes + p);
          vm->fns[i].stack_delta = read_i32(bytes + p + 4);
          p += 8;
        }
        vm->n_fns = uint32_t(count);
        break;
      }
      case TAG_DEBUG: {
        p += 1;
        debug_info_t_delete(vm->debug);
        vm->debug = debug_info_t_new(bytes, &p, length);
        if (!vm->debug) result = LOAD_BAD_DEBUG;
        break;
      }
      case TAG_CODE: {
        p += 1;
        vm->code_size = int32_t(length - p);
        std::free(vm->code);
        vm->code = static_cast<unsigned char*>(std::malloc(length - p + 1));
        std::memcpy(vm->code, bytes + p, length - p);
        p = length;
        break;
      }
      default:
        p += 1;
        break;
    }
  }
  vm->mem_table = mem_table_t_new();
  vm->resume = static_cast<int32_t*>(checked_calloc(size_t(vm->code_size) + 1, sizeof(int32_t)));
  vm->one_thread_ops = one_thread_ops_new(vm->code, vm->code_size);
  vm->fused_ops = fused_ops_new(vm->code, vm->code_size);
  vm->next_live = g_live_machines;
  g_live_machines = vm;
  // A function's stack delta counts the cells of its parameters, each stored by code of its
  // own: a delta beyond four bytes per byte of code (and a little room for hand-made code)
  // cannot come from a compiled program, while RETURN would pad every thread's stack to it.
  const int64_t delta_limit = 4 * (int64_t(vm->code_size) + 16);
  for (uint32_t i = 0; i < vm->n_fns && result == LOAD_OK; i++) {
    int64_t delta = vm->fns[i].stack_delta;
    if (delta > delta_limit || -delta > delta_limit) result = LOAD_TOO_LARGE;
  }
  if (result != LOAD_OK) {
    virtual_machine_t_delete(vm);
    return result;
  }
  *out = vm;
  return LOAD_OK;
}

virtual_machine_t* virtual_machine_t_new(const unsigned char* bytes, uint32_t length) {
  virtual_machine_t* vm = nullptr;
  int result = virtual_machine_load(bytes, length, &vm);
  if (result == LOAD_TRUNCATED || result == LOAD_TOO_LARGE) std::exit(1);
  return vm;
}

void virtual_machine_t_delete(virtual_machine_t* vm) {
  if (!vm) return;
  free_io_variables(vm->in_vars, vm->n_in);
  free_io_variables(vm->out_vars, vm->n_out);
  std::free(vm->code);
  for (virtual_machine_t** p = &g_live_machines; *p; p = &(*p)->next_live)
    if (*p == vm) {
      *p = vm->next_live;
      break;
    }
  for (uint32_t i = 0; i < group_count(vm); i++) {
    thread_group_t* g = group_at(vm, i);
    for (uint32_t k = 0; k < group_size(g); k++) {
      thread_t* t = group_thread(g, k);
      if (t->refs-- <= 1) thread_free_stacks(vm, t);
    }
    free_group(g);
  }
  while (thread_group_t* g = vm->free_groups) {
    vm->free_groups = g->next_free;
    free_group(g);
  }
  // Records on the plain free list hold no storage outside their blocks.
  while (thread_t* t = vm->kept_threads) {
    vm->kept_threads = t->parent;
    thread_free_stacks(vm, t);
  }
  mem_table_t_delete(vm->mem_table);
  std::free(vm->resume);
  std::free(vm->one_thread_ops);
  std::free(vm->fused_ops);
  stack_t_free(&vm->groups);
  stack_t_free(&vm->frames);
  stack_t_free(&vm->marks);
  while (record_block_t* b = vm->blocks) {
    vm->blocks = b->next;
    storage_add(-host_bytes(b->bytes));
    storage_delete(b, b->bytes);
  }
  pool_free(&vm->pool);
  stack_t_free(&vm->heap);
  std::free(vm->fns);
  debug_info_t_delete(vm->debug);
  std::free(vm);
}

// ---- integer helpers ----

int32_t ipow(int32_t base, int32_t exp) {
  if (exp == 0) return 1;
  uint32_t result = 1, b = uint32_t(base);
  for (;;) {
    if (exp & 1) result *= b;
    b *= b;
    if (exp == -1 || exp == 0 || exp == 1) break;
    exp /= 2;
  }
  return int32_t(result);
}

int32_t ilog2(int32_t x) {
  if (x == 0) return -1;
  uint32_t u = uint32_t(x);
  int digits = 0;
  for (uint32_t v = u; v; v >>= 1) digits++;
  return digits - 1 + ((u & (u - 1)) != 0 ? 1 : 0);
}

uint64_t isqrt(uint64_t x) {
  uint64_t bit = uint64_t(1) << 62;
  while (bit > x) bit >>= 2;
  uint64_t res = 0;
  while (bit != 0) {
    if (x >= res + bit) {
      x -= res + bit;
      res = (res >> 1) + bit;
    } else {
      res >>= 1;
    }
    bit >>= 2;
  }
  return res;
}

}  // namespace kx
