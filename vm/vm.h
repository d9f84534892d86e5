// Machine state of the simulated PRAM: byte stacks, threads, frames, the machine record,
// the loader that builds a machine from a binary file, and a few integer helpers.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/debug.h"
#include "vm/fault.h"
#include "vm/storage.h"

namespace kx {

// A growable byte stack. Capacity starts at 16 and doubles while the free room is not
// larger than the bytes asked for; bytes obtained by enlargement are zeroed. A stack embedded
// in a record may start in storage that directly follows it in the record ("in place"); it
// moves out into storage of its own when it grows beyond that.
struct stack_t {
  unsigned char* data;
  uint32_t size;
  uint32_t capacity;
};

stack_t* stack_t_new();
void stack_t_delete(stack_t* s);
// In-place forms for stacks embedded in other records.
void stack_t_init(stack_t* s);
void stack_t_free(stack_t* s);
// Makes room for n more bytes by the enlargement rule (size unchanged).
void stack_t_reserve(stack_t* s, uint32_t n);
// Pushes n bytes; takes n bytes more (zero where the stack never held bytes before).
inline void stack_t_push(stack_t* s, const void* bytes, uint32_t n) {
  if (s->capacity - s->size <= n) [[unlikely]]
    stack_t_reserve(s, n);
  std::memcpy(s->data + s->size, bytes, n);
  s->size += n;
}
inline void stack_t_alloc(stack_t* s, uint32_t n) {
  if (s->capacity - s->size <= n) [[unlikely]]
    stack_t_reserve(s, n);
  s->size += n;
}
void stack_t_pop(stack_t* s, void* destination, uint32_t n);
// Whether s keeps its bytes in place, in the record just after it.
inline bool stack_in_place(const stack_t* s) { return s->data == reinterpret_cast<const unsigned char*>(s + 1); }

struct io_variable_t {
  uint32_t address;
  uint8_t dims;
  uint32_t layout_len;
  uint8_t* layout;  // layout codes: 0 int, 1 float, 2 char
};

struct function_entry_t {
  int32_t code_address;
  int32_t stack_delta;
};

// Bytes a thread's stacks hold in the thread's record, by the enlargement rule: three cells of
// the operand stack, a pardo's index in own memory, and the one cell an array access keeps
// on the auxiliary stack.
constexpr uint32_t THREAD_STACK_IN_PLACE = 16;
constexpr uint32_t THREAD_MEM_IN_PLACE = 8;
constexpr uint32_t THREAD_ASTACK_IN_PLACE = 8;

// A thread: its three stacks, each followed by its bytes in place, and who it is. Laid out
// so that no byte is wasted: millions of threads may be alive at once.
struct thread_t {
  stack_t stack;  // operand stack of 4-byte cells
  unsigned char stack_in_place[THREAD_STACK_IN_PLACE];
  stack_t mem;  // own memory: mem_base ... mem_base + mem.size - 1
  unsigned char mem_in_place[THREAD_MEM_IN_PLACE];
  stack_t astack;  // auxiliary stack of 4-byte cells
  unsigned char astack_in_place[THREAD_ASTACK_IN_PLACE];
  uint32_t mem_base;
  int32_t refs;  // thread groups holding the thread
  thread_t* parent;
  uint64_t id : 62;
  uint64_t inactive : 1;  // set by SETR, cleared by RETURN
  uint64_t hit : 1;       // condition true at a BREAK with breakpoints on
};

// Thread pointers a group holds in its own record; a larger group keeps them in an array of
// their own.
constexpr uint32_t GROUP_IN_PLACE = 4;

// A thread group: the threads of one pardo, branch or call, in the order they run. Groups are
// kept by the machine and reused, with their arrays, once they end.
struct thread_group_t {
  stack_t threads;  // thread pointers (in in_place while they fit there)
  stack_t active;   // the active ones in order, filled only while some thread is inactive
  int32_t a_thr;    // active threads, as counted in epoch
  uint64_t epoch;   // the machine's epoch when a_thr was counted; another epoch counts again
  thread_group_t* next_free;
  thread_t* in_place[GROUP_IN_PLACE];
};

struct mem_table_t;

// A memory mark: the heap's size and the current group's own-memory size when it was set.
struct mem_mark_t {
  uint32_t heap_size;
  uint32_t mem_size;
};

struct frame_t {
  int32_t fbase;
  int32_t ret_pc;
  int32_t ret_height;
  uint32_t group_depth;  // groups on the stack while this frame's call runs (0: the root frame)
  uint32_t marks_base;   // the machine's marks below this frame's own (the last is its caller's)
  uint64_t call_epoch;   // the machine's epoch when the call began
  frame_t* next_free;
};

#ifdef KX_PASS_COUNTERS
// Room for the counts of every kind of group pass (more than there are kinds).
constexpr int PASS_KIND_SLOTS = 128;
#endif

struct virtual_machine_t {
  io_variable_t* in_vars;
  io_variable_t* out_vars;
  uint32_t n_in, n_out;
  int32_t data_size;
  uint32_t n_fns;
  function_entry_t* fns;
  unsigned char* code;
  int32_t code_size;
  stack_t heap;
  stack_t groups;  // stack of thread groups (each a thread_group_t*)
  stack_t frames;  // stack of frame_t*
  stack_t marks;   // memory marks (mem_mark_t) of every frame, each frame's above its caller's
  int64_t W, T;    // work and time; 64-bit so that they never wrap
  int32_t pc;
  int32_t instr_pc;
  int32_t virtual_grps;
  int32_t n_thr;
  int32_t main_pc;
  int32_t a_thr;
  int32_t dims[257];
  int32_t idx[257];
  thread_t** threads;  // the current group's array of thread pointers
  thread_t** active;   // the current group's a_thr active threads (threads itself when all are)
  frame_t* frame;      // the current frame
  int32_t mode;
  debug_info_t* debug;
  int32_t state;  // VM_LOADED, VM_RUNNING, VM_FINISHED, VM_ERROR
  // Kept by execution; zero at load.
  int32_t hits_pending;  // a BREAK set hit flags that the next instruction clears
  int64_t live_forked;   // threads made by FORK that are still alive
  int64_t peak_forked;   // the most threads made by FORK alive at once
  // Bumped by every SETR: a group's count of active threads made in another epoch is
  // counted again when the group becomes current. (A RETURN restores the epoch of its call:
  // every thread it reactivates was active then.)
  uint64_t epoch;
  thread_t* free_threads;         // ended threads kept for reuse, linked through parent
  uint64_t free_count;            // the records on free_threads
  thread_t* kept_threads;         // the same whose records kept small storage of their own
  stack_pool_t pool;              // small storage of the threads' stacks (vm/storage.h)
  bool big_stacks;                // some thread stack has had more capacity than STACK_LIMIT
  thread_group_t* free_groups;    // ended groups kept for reuse
  frame_t* free_frames;           // ended frames kept for reuse
  struct record_block_t* blocks;  // storage of the machine's group, frame and thread records
  uint64_t records_made[3];       // group, frame and thread records in those blocks
  mem_table_t* mem_table;         // accesses of the current parallel step
  int32_t* resume;                // per code address: see exec.h, resume_without_threads
  unsigned char* one_thread_ops;  // per code address: see exec.h, one_thread_ops_new
  unsigned char* fused_ops;       // per code address: see exec.h, fused_ops_new
  virtual_machine_t* next_live;   // the machines alive in this process, for get_thread
  // Run-time error context and run limits (vm/limits.cpp, vm/diagnose.cpp).
  vm_fault_t fault;
  run_budget_t budget;
  // Set before a run, to check the fast paths against the meaning of each instruction: every
  // instruction then takes the general step, one at a time, as under a step count or the trace.
  bool general_step_only;
  // Steps begun by groups without active threads since T last grew, and that T (see exec.h,
  // idle_step_limit). Such steps cost nothing, so no step or work limit can end them.
  uint64_t idle_steps;
  int64_t idle_from_t;
#ifdef KX_PASS_COUNTERS
  // Built with KX_PASS_COUNTERS only: group passes completed, per kind (exec.h, pass_kind).
  uint64_t passes[PASS_KIND_SLOTS];
#endif
  uint64_t output_bytes;  // bytes write_output has printed, counted while max_output limits them
};

constexpr int VM_LOADED = 0;
constexpr int VM_RUNNING = 1;
constexpr int VM_FINISHED = 2;
constexpr int VM_ERROR = 3;

// A thread's own memory may not grow beyond this many bytes.
constexpr uint64_t THREAD_MEM_LIMIT = uint64_t(1) << 30;

thread_t* thread_t_new();
thread_t* clone_thread(thread_t* parent);
// Growth of a thread's stack (its operand stack, own memory or auxiliary stack): as
// stack_t_reserve and stack_t_alloc, with small storage from the pool of vm, the machine
// that holds the thread. vm is none for a thread made by thread_t_new, whose stacks take
// ordinary storage, as stack_t_reserve's. A machine's threads grow their stacks only so.
void thread_stack_reserve(virtual_machine_t* vm, stack_t* s, uint32_t n);
inline void thread_stack_alloc(virtual_machine_t* vm, stack_t* s, uint32_t n) {
  if (s->capacity - s->size <= n) [[unlikely]]
    thread_stack_reserve(vm, s, n);
  s->size += n;
}
void thread_t_delete(thread_t* t);
// Id the next thread will get (the process-wide counter, never reset).
uint64_t next_thread_id();
// Sets that counter back to an id it had (the debugger replays a run from its start, with
// the same thread ids, once the machine that had them is gone).
void rewind_thread_ids(uint64_t id);

// A thread of the machine's groups by its id; none when no group holds it.
thread_t* find_thread(const virtual_machine_t* vm, uint64_t id);
// The same over every machine alive in the process.
thread_t* get_thread(uint64_t id);

// Threads and groups of a running machine, taken from its free lists when it has some.
// A thread comes with empty stacks and zeroed own memory, refs 1, a new id; a group empty.
thread_t* machine_thread_new(virtual_machine_t* vm, thread_t* parent);
// Drops one reference; the last one hands the thread back to the machine.
void machine_thread_release(virtual_machine_t* vm, thread_t* t);
// Bytes of machine storage a thread holds: its record and the storage of its stacks.
uint64_t thread_bytes(const thread_t* t);
// The threads the machine holds (those of its groups), and in bytes the storage they hold.
uint64_t live_threads(const virtual_machine_t* vm, uint64_t* bytes);
thread_group_t* machine_group_new(virtual_machine_t* vm);
// Releases the group's threads and hands the group back; returns how many threads ended.
uint32_t machine_group_release(virtual_machine_t* vm, thread_group_t* g);
// FORK's children: n new threads of parent at the end of g, child k with k stored at
// machine address a as it sees memory; each counts in live_forked. False after reporting an
// error (the memory limit), with the children made so far in g.
bool fork_children(virtual_machine_t* vm, thread_group_t* g, thread_t* parent, int32_t n, uint32_t a);

frame_t* frame_t_new(int32_t fbase);
void frame_t_delete(frame_t* f);
// Frames of a running machine, taken from its free list when it has some.
frame_t* machine_frame_new(virtual_machine_t* vm, int32_t fbase);
void machine_frame_release(virtual_machine_t* vm, frame_t* f);
// Makes room in g for n more thread pointers.
void group_reserve(thread_group_t* g, uint32_t n);
// Memory marks of the current frame: how many, and the top one.
inline uint32_t frame_marks(const virtual_machine_t* vm) {
  return vm->marks.size / uint32_t(sizeof(mem_mark_t)) - vm->frame->marks_base;
}

// Storage of the n bytes at machine address a as thread t of machine vm (none: t was made by
// thread_t_new) sees them, growing t's own memory when the access reaches above its end.
// None when the growth would pass THREAD_MEM_LIMIT.
unsigned char* get_addr(virtual_machine_t* vm, thread_t* t, uint32_t a, uint32_t n);

// The heap bytes that may be read or written: its whole storage, also above a size that a
// MEM_FREE or RETURN lowered (a finished program's output arrays lie there; bytes never used
// are zero). The machine, the output of program variables and the debugger share this bound.
inline uint64_t heap_bound(const virtual_machine_t* vm) { return vm->heap.capacity; }

// The group stack: group i counts from the bottom (the root group is 0).
inline uint32_t group_count(const virtual_machine_t* vm) { return vm->groups.size / sizeof(thread_group_t*); }
inline thread_group_t* group_at(const virtual_machine_t* vm, uint32_t i) {
  thread_group_t* g;
  std::memcpy(&g, vm->groups.data + i * sizeof g, sizeof g);
  return g;
}
inline thread_group_t* top_group(const virtual_machine_t* vm) { return group_at(vm, group_count(vm) - 1); }
inline uint32_t group_size(const thread_group_t* g) { return g->threads.size / sizeof(thread_t*); }
inline thread_t* group_thread(const thread_group_t* g, uint32_t i) {
  thread_t* t;
  std::memcpy(&t, g->threads.data + i * sizeof t, sizeof t);
  return t;
}

// The current group's stack of thread pointers.
inline stack_t* current_group(const virtual_machine_t* vm) { return &top_group(vm)->threads; }

constexpr int LOAD_OK = 0;
constexpr int LOAD_TRUNCATED = 1;  // a section runs past the end of the bytes
constexpr int LOAD_BAD_DEBUG = 2;  // the debug section did not decode (already reported)
constexpr int LOAD_TOO_LARGE = 3;  // a data segment or stack delta no compiled program asks for

// The largest data segment a file may ask for. The segment holds the global scalars, records
// and array descriptors (array elements live on the heap): 64 MiB of them takes millions of
// declarations, while a damaged header could otherwise make a tiny file take gigabytes.
constexpr uint32_t DATA_SEGMENT_LIMIT = uint32_t(1) << 26;

// Builds a machine from a binary file's bytes. On LOAD_OK *out holds the machine, otherwise none.
int virtual_machine_load(const unsigned char* bytes, uint32_t length, virtual_machine_t** out);
// As virtual_machine_load, but a truncated file (or one asking for absurd sizes) ends the
// process with status 1 and no message; a damaged debug section gives none. The programs use
// virtual_machine_load, which returns every outcome.
virtual_machine_t* virtual_machine_t_new(const unsigned char* bytes, uint32_t length);
void virtual_machine_t_delete(virtual_machine_t* vm);

int32_t ipow(int32_t base, int32_t exp);
int32_t ilog2(int32_t x);
uint64_t isqrt(uint64_t x);

}  // namespace kx
