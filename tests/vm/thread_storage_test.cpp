// Storage of the stacks of a machine's threads: a stack that leaves its place in the thread
// record takes small storage from the machine's pool, grows by the doubling rule, keeps its
// bytes through every move, and is charged to the storage account as allocator storage of
// its capacity.
#include <array>
#include <map>
#include <set>

#include "tests/vm/vm_fixture.h"
#include "vm/limits.h"

namespace kx::test {
namespace {

// What the account charges for a stack's storage of its own of capacity bytes (a multiple of
// 16): the allocator's chunk, 16 bytes more.
int64_t charged(uint32_t capacity) { return int64_t(capacity) + 16; }

// Capacity of a stack holding size bytes that started with start bytes (those in place in the
// record, or the storage the record kept): it doubles until it is larger than the size.
uint32_t grown_capacity(uint32_t start, uint32_t size) {
  uint32_t c = start;
  while (c <= size) c *= 2;
  return c;
}

stack_t* stack_of_thread(thread_t* t, int k) { return k == 0 ? &t->stack : k == 1 ? &t->mem : &t->astack; }
const uint32_t in_place_bytes[3] = {THREAD_STACK_IN_PLACE, THREAD_MEM_IN_PLACE, THREAD_ASTACK_IN_PLACE};

int32_t cell_value(int round, int thread, int k, uint32_t j) {
  return int32_t(uint32_t(round) << 20 | uint32_t(thread) << 12 | uint32_t(k) << 8 | j);
}

// Rounds of threads whose three stacks grow cell by cell, the threads taking turns, to depths
// that differ by thread and round (up to 384 bytes, past the largest piece of the pool): pieces
// move between stacks all the time. While all of a round's threads are alive, every stack
// holds exactly its own cells (own memory: every other cell written, the others zero, as is
// everything above its size), has the capacity that the doubling rule gives from what its
// record kept (small storage stays, larger goes), and the account charges exactly those
// capacities. Once the machine is gone, the account is back where it was.
TEST(ThreadStorage, StacksKeepTheirBytesCapacitiesAndChargesRoundAfterRound) {
  const int64_t before_machine = storage_in_use();
  vm_ptr vm = load_program("ENDVM\n");
  thread_t* root = vm->threads[0];
  constexpr int THREADS = 48, ROUNDS = 12;
  constexpr uint32_t KEPT_BYTES = 256;  // storage a record keeps for its next thread

  // The records the rounds use, taken once, so that the account holds their blocks from here on.
  std::vector<thread_t*> threads;
  for (int i = 0; i < THREADS; i++) threads.push_back(machine_thread_new(vm.get(), root));
  for (thread_t* t : threads) machine_thread_release(vm.get(), t);
  const int64_t held = storage_in_use();

  std::map<const thread_t*, std::array<uint32_t, 3>> start;  // capacity each record's stacks start with
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE(round);
    uint32_t cells[THREADS][3];
    uint32_t most = 0;
    for (int i = 0; i < THREADS; i++) {
      threads[i] = machine_thread_new(vm.get(), root);
      if (!start.count(threads[i])) start[threads[i]] = {in_place_bytes[0], in_place_bytes[1], in_place_bytes[2]};
      for (int k = 0; k < 3; k++) {
        cells[i][k] = 1 + uint32_t(i * 37 + round * 11 + k * 5) % 96;
        most = std::max(most, cells[i][k]);
      }
    }
    for (uint32_t j = 0; j < most; j++)
      for (int i = 0; i < THREADS; i++)
        for (int k = 0; k < 3; k++) {
          if (j >= cells[i][k]) continue;
          stack_t* s = stack_of_thread(threads[i], k);
          thread_stack_alloc(vm.get(), s, 4);
          if (k != 1 || j % 2 == 0) write_i32(s->data + s->size - 4, cell_value(round, i, k, j));
        }

    int64_t expected_charge = 0;
    for (int i = 0; i < THREADS; i++) {
      SCOPED_TRACE(i);
      for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        const stack_t* s = stack_of_thread(threads[i], k);
        const uint32_t size = 4 * cells[i][k];
        const uint32_t capacity = grown_capacity(start[threads[i]][k], size);
        ASSERT_EQ(s->size, size);
        ASSERT_EQ(s->capacity, capacity);
        ASSERT_EQ(stack_in_place(s), capacity == in_place_bytes[k]);
        if (!stack_in_place(s)) expected_charge += charged(capacity);
        for (uint32_t j = 0; j < cells[i][k]; j++)
          ASSERT_EQ(read_i32(s->data + 4 * j), k == 1 && j % 2 ? 0 : cell_value(round, i, k, j)) << j;
        if (k == 1) {
          for (uint32_t b = size; b < capacity; b++) ASSERT_EQ(s->data[b], 0) << b;
        }
        start[threads[i]][k] = capacity > KEPT_BYTES ? in_place_bytes[k] : capacity;
      }
    }
    EXPECT_EQ(storage_in_use() - held, expected_charge);
    for (thread_t* t : threads) machine_thread_release(vm.get(), t);
  }
  vm.reset();
  EXPECT_EQ(storage_in_use(), before_machine);
}

// Runs a program whose rounds of `round` steps end with JOIN; JMP to the start, up to just
// before round r's JOIN (a limit of k runs k - 1 steps; round 0 has no JOIN and JMP before it).
void run_to_join(virtual_machine_t* vm, int r, int round) {
  ASSERT_EQ(run(vm, (r == 0 ? 0 : 2) + round - 2 + 1).result, EXEC_CONTINUE);
}

// The same through the machine's own instructions: round after round, 40 children each push 70
// cells of their own (index * 1000 + j), growing their operand stacks through every piece of
// the pool into ordinary storage, copy the top cell five times to their auxiliary stacks and
// store a cell 100 bytes into their own memory (small storage that the records keep for later
// children). Just before each JOIN every child holds its own cells, and the account holds the
// same figure at that point of every round after the first.
TEST(ThreadStorage, ForkedChildrenGrowTheirStacksRoundAfterRound) {
  constexpr int CHILDREN = 40, CELLS = 70, ROUNDS = 30;
  std::string code = "L:\n" + std::string("PUSHC ") + std::to_string(CHILDREN) + "\nPUSHC 8\nFORK\n";
  for (int j = 0; j < CELLS; j++)
    code += "PUSHC 8\nLDC\nPUSHC 1000\nMULT_INT\nPUSHC " + std::to_string(j) + "\nADD_INT\n";
  code += "S2A\nS2A\nS2A\nS2A\nS2A\nPUSHC 77\nPUSHC 108\nSTC\nJOIN\nJMP @L\n";
  const int round = 3 + 6 * CELLS + 5 + 3 + 2;  // steps
  vm_ptr vm = load_program(code, with_data(8));
  int64_t charged_before_join = 0;
  for (int r = 0; r < ROUNDS; r++) {
    SCOPED_TRACE(r);
    ASSERT_NO_FATAL_FAILURE(run_to_join(vm.get(), r, round));
    ASSERT_EQ(vm->n_thr, CHILDREN);
    for (int i = 0; i < CHILDREN; i++) {
      SCOPED_TRACE(i);
      const thread_t* child = vm->threads[i];
      ASSERT_EQ(mem_cell(child, 0), i);
      ASSERT_EQ(child->mem.size, 104u);
      ASSERT_EQ(child->mem.capacity, 128u);
      ASSERT_EQ(mem_cell(child, 100), 77);
      for (uint32_t b = 4; b < 100; b++) ASSERT_EQ(child->mem.data[b], 0) << b;
      ASSERT_EQ(child->stack.capacity, 512u);
      std::vector<int32_t> expected;
      for (int j = 0; j < CELLS; j++) expected.push_back(i * 1000 + j);
      ASSERT_EQ(cells(child->stack), expected);
      ASSERT_EQ(child->astack.capacity, 32u);
      ASSERT_EQ(cells(child->astack), std::vector<int32_t>(5, i * 1000 + CELLS - 1));
    }
    if (r == 1) charged_before_join = storage_in_use();
    if (r > 1) {
      EXPECT_EQ(storage_in_use(), charged_before_join);
    }
  }
}

// Children whose own memory grows into the pool's smallest piece (16 bytes) end, and their
// records start the next round's children: what those read of their memory before writing it
// is zero, round after round.
TEST(ThreadStorage, ReusedOwnMemoryReadsZero) {
  constexpr int CHILDREN = 6, ROUNDS = 5;
  // i at 8; reads 12 and 16 (zero), then writes 5 and 6 there.
  const std::string code = "L:\nPUSHC " + std::to_string(CHILDREN) +
                           "\nPUSHC 8\nFORK\nPUSHC 12\nLDC\nPUSHC 16\nLDC\nADD_INT\n"
                           "PUSHC 5\nPUSHC 12\nSTC\nPUSHC 6\nPUSHC 16\nSTC\nJOIN\nJMP @L\n";
  const int round = 16;  // steps
  vm_ptr vm = load_program(code, with_data(8));
  for (int r = 0; r < ROUNDS; r++) {
    SCOPED_TRACE(r);
    ASSERT_NO_FATAL_FAILURE(run_to_join(vm.get(), r, round));
    ASSERT_EQ(vm->n_thr, CHILDREN);
    for (int i = 0; i < CHILDREN; i++) {
      SCOPED_TRACE(i);
      const thread_t* child = vm->threads[i];
      EXPECT_EQ(child->mem.capacity, 16u);
      EXPECT_EQ(cells(child->stack), std::vector<int32_t>{0});
      EXPECT_EQ(mem_cell(child, 8), 6);
    }
  }
}

// Records that kept storage serve the next FORK first, and no record serves twice: six
// children end with own memory of their own, then two children each start two of theirs
// while they live (taking four of the six records, the last two from their parents' FORKs).
TEST(ThreadStorage, RecordsThatKeptStorageServeOnce) {
  const std::string code =
      "PUSHC 6\nPUSHC 8\nFORK\nPUSHC 5\nPUSHC 12\nSTC\nJOIN\n"
      "PUSHC 2\nPUSHC 8\nFORK\nPUSHC 7\nPUSHC 12\nSTC\nPUSHC 2\nPUSHC 16\nFORK\n"
      "PUSHC 12\nLDC\nPUSHC 8\nLDC\nPUSHC 16\nLDC\nPUSHC 12\nLDC\nENDVM\n";  // 7, i, j, 7
  vm_ptr vm = load_program(code, with_data(8));
  ASSERT_EQ(run(vm.get()).result, EXEC_END);
  ASSERT_EQ(vm->n_thr, 4);
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(stack_of(vm.get(), k), (std::vector<int32_t>{7, k / 2, k % 2, 7}));
  }
  std::set<const thread_t*> records;
  for (uint32_t g = 0; g < group_count(vm.get()); g++)
    for (uint32_t k = 0; k < group_size(group_at(vm.get(), g)); k++) records.insert(group_thread(group_at(vm.get(), g), k));
  EXPECT_EQ(records.size(), 7u);  // the main thread, two children, four of theirs
}

}  // namespace
}  // namespace kx::test
