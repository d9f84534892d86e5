// What the machine knows about the run-time error that stopped it, kept for the context
// lines that follow the error's message, and the run budget that execute() honours.
#pragma once
#include <cstdint>

namespace kx {

struct thread_t;

constexpr int FAULT_NONE = 0;
constexpr int FAULT_OTHER = 1;           // position and thread only
constexpr int FAULT_RANGE = 2;           // an index outside its dimension
constexpr int FAULT_READ_CONFLICT = 3;   // EREW: a shared cell read twice in one step
constexpr int FAULT_WRITE_CONFLICT = 4;  // a shared cell written twice in one step
constexpr int FAULT_STEP_LIMIT = 5;
constexpr int FAULT_WORK_LIMIT = 6;
constexpr int FAULT_MEMORY_LIMIT = 7;
constexpr int FAULT_INPUT = 8;  // the program's input did not read (see the fields at the end)
constexpr int FAULT_DEPTH_LIMIT = 9;  // a call would nest deeper than the depth limit
constexpr int FAULT_DIMENSION = 10;   // a bad array dimension (see the fields below)

// Whether a fault of this kind is a limit of the run (status 252).
inline bool fault_is_limit(int kind) {
  return (kind >= FAULT_STEP_LIMIT && kind <= FAULT_MEMORY_LIMIT) || kind == FAULT_DEPTH_LIMIT;
}

// What was wrong with a bad array dimension.
constexpr int DIMENSION_NOT_THERE = 0;  // A.size(d) of a dimension the array lacks
constexpr int DIMENSION_NEGATIVE = 1;   // an array declared with a negative size
constexpr int DIMENSION_TOO_LARGE = 2;  // an array declared with more bytes than the heap holds

struct vm_fault_t {
  int kind;
  int32_t pc;                    // code address of the failing instruction
  const thread_t* thread;        // the failing thread (the second access of a conflict)
  const thread_t* first;         // conflicts: the thread of the first access of the step
  uint64_t location;             // conflicts: the cell's key (see mem_key and heap_key)
  int32_t first_value, value;    // write conflicts: both values
  uint32_t descriptor;           // range and dimension errors: address of the array's descriptor
  int32_t dimension;             // range and dimension errors: the failing dimension (0 first)
  int32_t dimension_error;       // dimension errors: DIMENSION_NOT_THERE, _NEGATIVE, _TOO_LARGE
  int32_t size;                  // dimension errors: the size declared (the dimension's count of A.size)
  // Wrong input: the input variable being read (its index), where in the text reading
  // stopped (from 1), and what was wrong there ("expected a number, found 'x'").
  uint32_t input;
  unsigned long long line, column;
  char detail[112];
};

// Default memory limit of a run: 4 GiB.
constexpr uint64_t DEFAULT_MEMORY_LIMIT = uint64_t(4) << 30;
// Default depth limit of a run: calls nested this deep stop it.
constexpr int64_t DEFAULT_DEPTH_LIMIT = 100000;

// Limits of one run; 0 means none, for each of them. Steps are T, work is W, memory counts
// every byte of storage the simulated machine holds (heap, threads' memories and stacks,
// frames, groups), output the bytes printed, depth the calls nested in one another (the threads of a call run inside
// every call of the frames below it, so the depth is the same for each of them).
struct run_budget_t {
  int64_t max_steps = 0;
  int64_t max_work = 0;
  uint64_t max_memory = DEFAULT_MEMORY_LIMIT;
  int64_t max_depth = DEFAULT_DEPTH_LIMIT;
  uint64_t max_output = 0;  // bytes of the program's printed output variables
};

}  // namespace kx
