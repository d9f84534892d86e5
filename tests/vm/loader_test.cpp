// Machine state: byte stacks, threads, address translation, the loader and integer helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "common/binary.h"
#include "common/errors.h"
#include "common/opcodes.h"
#include "tests/support/assembler.h"
#include "vm/limits.h"
#include "vm/storage.h"
#include "vm/vm.h"

namespace kx {
namespace {

using test::binary_file;
using test::bytes_t;

TEST(Stack, CapacityDoublesWhenTheFreeRoomIsNotLarger) {
  // A new stack starts at 16 bytes. A push doubles the capacity while the free room is not larger
  // than the bytes pushed: 15 into 16 free keeps 16, but 16 into 16 free makes it 32.
  stack_t* s = stack_t_new();
  EXPECT_EQ(s->capacity, 16u);
  unsigned char bytes[16] = {1, 2, 3};
  stack_t_push(s, bytes, 15);
  EXPECT_EQ(s->capacity, 16u);
  stack_t_delete(s);
  s = stack_t_new();
  stack_t_push(s, bytes, 16);
  EXPECT_EQ(s->capacity, 32u);
  EXPECT_EQ(s->size, 16u);
  // Bytes obtained by enlargement are zeroed.
  for (uint32_t i = 16; i < 32; i++) EXPECT_EQ(s->data[i], 0) << i;
  int32_t v = 0;
  // The pop takes the top 4 bytes, so the size drops from 16 to 12 and the capacity stays 32.
  stack_t_pop(s, &v, 4);
  EXPECT_EQ(s->size, 12u);
  // From size 12 at capacity 32, the free room of 20 is not above 100, so the capacity doubles to
  // 64 (free 52) and then to 128 (free 116), and the size becomes 112.
  stack_t_alloc(s, 100);
  EXPECT_EQ(s->size, 112u);
  EXPECT_EQ(s->capacity, 128u);
  stack_t_delete(s);
}

// A stack that grows past the size where its storage is mapped keeps its bytes, and every
// byte it gains reads as zero, at each growth: small to large and large to larger. (Every
// 4093rd byte is looked at: a stride that meets every page at another offset.)
TEST(Stack, GrowingIntoLargeStorageKeepsBytesAndZeroesTheRest) {
  constexpr uint32_t stride = 4093;
  stack_t* s = stack_t_new();
  // Each target is the total size for that round, so the alloc asks for the difference from the
  // current size. The three targets cross the large-storage size once and then grow again beyond
  // it.
  for (uint64_t target : {LARGE_STORAGE / 2, LARGE_STORAGE + 1, 4 * LARGE_STORAGE + 3}) {
    const uint32_t before = s->size, capacity = s->capacity;
    stack_t_alloc(s, uint32_t(target) - before);
    ASSERT_GT(s->capacity, capacity);
    // The pattern i % 251 + 1 is never zero, so a lost byte cannot pass as a kept one. The first
    // round has no earlier bytes and checks nothing here.
    for (uint32_t i = 0; i < before; i += stride) ASSERT_EQ(s->data[i], uint8_t(i % 251 + 1)) << i;
    // This starts at the first multiple of the stride at or above the old size. The bytes from
    // there were never written, so they must read as zero.
    for (uint32_t i = (before + stride - 1) / stride * stride; i < s->capacity; i += stride)
      ASSERT_EQ(s->data[i], 0) << i;
    // The stride can skip the end, so the last byte of the new capacity is checked on its own.
    ASSERT_EQ(s->data[s->capacity - 1], 0);
    // Only the bytes at the stride positions are written, and they are the ones the next round
    // checks.
    for (uint32_t i = 0; i < s->size; i += stride) s->data[i] = uint8_t(i % 251 + 1);
  }
  EXPECT_TRUE(large_storage(s->capacity));
  stack_t_delete(s);
}

TEST(Threads, ForkedMemorySitsAboveTheParent) {
  thread_t* parent = thread_t_new();
  stack_t_alloc(&parent->mem, 120);
  std::memset(parent->mem.data, 0, 120);
  parent->mem.data[16] = 42;
  // The child's addresses start where the parent's memory ends, at 120.
  thread_t* child = clone_thread(parent);
  EXPECT_EQ(child->mem_base, 120u);
  EXPECT_EQ(child->parent, parent);
  EXPECT_EQ(child->id, parent->id + 1);
  // Address 124 is offset 4 in the child's own memory. Reading 4 bytes there grows that memory to
  // 8 bytes.
  unsigned char* own = get_addr(nullptr, child, 124, 4);
  EXPECT_EQ(child->mem.size, 8u);
  EXPECT_EQ(own, child->mem.data + 4);
  // An address below the child's base resolves into the parent's memory, so the byte set on the
  // parent is seen through the child.
  unsigned char* shared = get_addr(nullptr, child, 16, 1);
  EXPECT_EQ(shared, parent->mem.data + 16);
  EXPECT_EQ(*shared, 42);
  EXPECT_EQ(get_addr(nullptr, child, 0xFFFFFFF0u, 4), nullptr);  // beyond the memory limit
  thread_t_delete(child);
  thread_t_delete(parent);
}

// A thread's stacks take no storage while they leave room in the bytes they have in its
// record; a push that would fill them moves a stack out, into storage that grows from 16
// bytes as every stack's does, with its bytes kept and the rest zeroed.
TEST(Threads, StacksMoveOutOfTheirRecordByTheEnlargementRule) {
  struct place_case {
    const char* name;
    stack_t* (*of)(thread_t*);
    uint32_t in_place;
    uint32_t moved_capacity;  // after the push that fills the place
  };
  const place_case cases[] = {
      {"operand stack", [](thread_t* t) { return &t->stack; }, THREAD_STACK_IN_PLACE, 32},
      {"own memory", [](thread_t* t) { return &t->mem; }, THREAD_MEM_IN_PLACE, 16},
      {"auxiliary stack", [](thread_t* t) { return &t->astack; }, THREAD_ASTACK_IN_PLACE, 16},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_t* t = thread_t_new();
    stack_t* s = c.of(t);
    // The count is taken after the thread record exists. The later checks then measure only what
    // the stack itself takes.
    const int64_t held = storage_in_use();
    for (uint32_t i = 0; i + 1 < c.in_place; i++) {
      // The bytes are numbered from 1, so none is zero and a kept byte cannot look like a zeroed
      // one.
      const unsigned char byte = uint8_t(i + 1);
      stack_t_push(s, &byte, 1);
    }
    EXPECT_TRUE(stack_in_place(s));
    EXPECT_EQ(storage_in_use(), held);
    const unsigned char last = 0xEE;
    // This push fills the last byte of the place in the record, and it moves the stack into
    // storage.
    stack_t_push(s, &last, 1);
    EXPECT_FALSE(stack_in_place(s));
    EXPECT_EQ(s->capacity, c.moved_capacity);
    // The storage count rises by the host size of the new capacity.
    EXPECT_EQ(storage_in_use(), held + host_bytes(c.moved_capacity));
    for (uint32_t i = 0; i + 1 < c.in_place; i++) EXPECT_EQ(s->data[i], i + 1) << i;
    EXPECT_EQ(s->data[c.in_place - 1], 0xEE);
    for (uint32_t i = c.in_place; i < s->capacity; i++) EXPECT_EQ(s->data[i], 0) << i;
    thread_t_delete(t);
    // Deleting the thread frees the moved stack's storage and also the record counted before the
    // baseline, so the total ends one record below it.
    EXPECT_EQ(storage_in_use(), held - host_bytes(sizeof(thread_t)));
  }
}

TEST(Threads, IdsKeepGrowingAcrossMachines) {
  binary_file f;
  bytes_t b = f.bytes();
  virtual_machine_t* first = virtual_machine_t_new(b.data(), uint32_t(b.size()));
  uint64_t first_id = first->threads[0]->id;
  virtual_machine_t_delete(first);
  virtual_machine_t* second = virtual_machine_t_new(b.data(), uint32_t(b.size()));
  // Ids are not reused after a machine is deleted, and the old id no longer finds a thread.
  EXPECT_GT(second->threads[0]->id, first_id);
  EXPECT_EQ(get_thread(first_id), nullptr);
  EXPECT_EQ(get_thread(second->threads[0]->id), second->threads[0]);
  virtual_machine_t_delete(second);
}

TEST(Loader, HeaderOnlyFile) {
  // The header is seven bytes. The data size follows as a little-endian 32-bit value, here 100,
  // and the mode byte comes last.
  bytes_t b = {TAG_HEADER, 1, 100, 0, 0, 0, MODE_EREW};
  virtual_machine_t* vm = nullptr;
  ASSERT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_OK);
  EXPECT_EQ(vm->state, VM_LOADED);
  EXPECT_EQ(vm->mode, MODE_EREW);
  EXPECT_EQ(vm->data_size, 100);
  EXPECT_EQ(vm->n_in + vm->n_out + vm->n_fns, 0u);
  EXPECT_EQ(vm->code_size, 0);
  EXPECT_EQ(vm->debug, nullptr);
  EXPECT_EQ(vm->n_thr, 1);
  EXPECT_EQ(vm->a_thr, 1);
  thread_t* root = vm->threads[0];
  EXPECT_EQ(root->mem_base, 0u);
  EXPECT_EQ(root->mem.size, 100u);
  EXPECT_EQ(vm->frame->fbase, 0);
  // The size counts bytes, so one group pointer in the groups stack and one thread pointer in the
  // current group mean one root thread.
  EXPECT_EQ(vm->groups.size, sizeof(thread_group_t*));
  EXPECT_EQ(current_group(vm)->size, sizeof(thread_t*));
  virtual_machine_t_delete(vm);
}

TEST(Loader, SectionsInAnyOrderStrayBytesAndCodeToTheEnd) {
  binary_file f;
  f.data_size = 8;
  f.mode = MODE_CCRCW;
  f.inputs = {{0, 258, {0, 1, 2}}, {4, 0, {}}};
  f.outputs = {{4, 1, {1}}};
  f.functions = {{10, -4}, {20, 4}};
  // The code holds the header and debug tag values as operand bytes. The code section runs to the
  // end of the file, so they are never read as tags.
  f.code = {PUSHC, TAG_HEADER, TAG_DEBUG, 0, 0, static_cast<unsigned char>(ENDVM)};
  bytes_t b = f.bytes();
  // This byte goes right after the seven-byte header, before the first section's tag.
  b.insert(b.begin() + 7, 0x00);  // a stray byte between sections is skipped
  virtual_machine_t* vm = nullptr;
  ASSERT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_OK);
  EXPECT_EQ(vm->mode, MODE_CCRCW);
  ASSERT_EQ(vm->n_in, 2u);
  // The dims field is stored as 258, but only its low byte, 2, is kept.
  EXPECT_EQ(vm->in_vars[0].dims, 2);  // low byte of 258
  ASSERT_EQ(vm->in_vars[0].layout_len, 3u);
  EXPECT_EQ(vm->in_vars[0].layout[2], 2);
  EXPECT_EQ(vm->in_vars[1].address, 4u);
  EXPECT_EQ(vm->in_vars[1].layout_len, 0u);
  ASSERT_EQ(vm->n_out, 1u);
  EXPECT_EQ(vm->out_vars[0].dims, 1);
  ASSERT_EQ(vm->n_fns, 2u);
  EXPECT_EQ(vm->fns[0].code_address, 10);
  EXPECT_EQ(vm->fns[0].stack_delta, -4);
  EXPECT_EQ(vm->fns[1].stack_delta, 4);
  ASSERT_EQ(vm->code_size, 6);
  EXPECT_EQ(std::memcmp(vm->code, f.code.data(), 6), 0);
  virtual_machine_t_delete(vm);
}

TEST(Loader, NoHeaderMeansCrewAndEmptyDataSegment) {
  bytes_t b = {TAG_CODE, static_cast<unsigned char>(ENDVM)};
  virtual_machine_t* vm = nullptr;
  ASSERT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_OK);
  EXPECT_EQ(vm->mode, MODE_CREW);
  EXPECT_EQ(vm->threads[0]->mem.size, 0u);
  EXPECT_EQ(vm->code_size, 1);
  virtual_machine_t_delete(vm);
}

TEST(Loader, ALaterSectionReplacesAnEarlierOne) {
  binary_file f;
  f.inputs = {{0, 0, {0}}};
  f.functions = {{1, 2}};
  bytes_t b = f.bytes();
  // The last byte of the built file is the empty code section's tag. Dropping it lets the
  // replacement sections follow.
  b.pop_back();  // drop the empty code section's tag
  // The input entry is count 1, address 8, dims 0, layout length 1 and layout {1}. The functions
  // section has a count of 0, and the header sets the data size to 4 in EREW mode.
  bytes_t again = {TAG_INPUT, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 1, TAG_FUNCTIONS, 0, 0, 0, 0,
                   TAG_HEADER, 1, 4, 0, 0, 0, MODE_EREW};
  b.insert(b.end(), again.begin(), again.end());
  virtual_machine_t* vm = nullptr;
  ASSERT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_OK);
  ASSERT_EQ(vm->n_in, 1u);
  EXPECT_EQ(vm->in_vars[0].address, 8u);
  EXPECT_EQ(vm->in_vars[0].layout[0], 1);
  EXPECT_EQ(vm->n_fns, 0u);
  // A functions section with zero entries leaves the table null, not the one from the earlier
  // section.
  EXPECT_EQ(vm->fns, nullptr);
  EXPECT_EQ(vm->mode, MODE_EREW);
  EXPECT_EQ(vm->threads[0]->mem.size, 4u);
  virtual_machine_t_delete(vm);
}

// Every cut of a small file inside a section is reported as truncated; a cut exactly at a
// section boundary loads what came before.
TEST(Loader, TruncationAtEveryFieldBoundary) {
  binary_file f;
  f.data_size = 12;
  f.inputs = {{0, 1, {0, 1}}};
  f.outputs = {{4, 0, {2}}};
  f.functions = {{3, 0}};
  f.code = {static_cast<unsigned char>(ENDVM)};
  // The length checked here confirms the offsets in the comment above.
  bytes_t b = f.bytes();
  // Offsets: header 0..6, inputs 7..(7+5+9+2=23), outputs 23..(23+5+9+1=38), functions 38..(38+5+8=51),
  // code tag 51, code 52.
  ASSERT_EQ(b.size(), 53u);
  struct Case {
    uint32_t length;
    int result;
  } cases[] = {
      {1, LOAD_TRUNCATED},  {2, LOAD_TRUNCATED},  {6, LOAD_TRUNCATED},  {7, LOAD_OK},
      {8, LOAD_TRUNCATED},  {11, LOAD_TRUNCATED}, {12, LOAD_TRUNCATED}, {15, LOAD_TRUNCATED},
      {20, LOAD_TRUNCATED}, {21, LOAD_TRUNCATED}, {22, LOAD_TRUNCATED}, {23, LOAD_OK},
      {27, LOAD_TRUNCATED}, {37, LOAD_TRUNCATED}, {38, LOAD_OK},        {42, LOAD_TRUNCATED},
      {43, LOAD_TRUNCATED},  // a count of 1 with its entry cut off
      {47, LOAD_TRUNCATED}, {50, LOAD_TRUNCATED}, {51, LOAD_OK},        {52, LOAD_OK},
      {53, LOAD_OK},
  };
  for (const Case& c : cases) {
    // Copy into an exactly sized buffer so the sanitizer sees any read past the end.
    std::vector<unsigned char> cut(b.begin(), b.begin() + c.length);
    virtual_machine_t* vm = nullptr;
    int expected = c.result;
    EXPECT_EQ(virtual_machine_load(cut.data(), c.length, &vm), expected) << "length " << c.length;
    // The machine pointer is set only when the load succeeds.
    EXPECT_EQ(vm != nullptr, expected == LOAD_OK);
    // On a failed load the pointer is still null, and the delete is called with it all the same.
    virtual_machine_t_delete(vm);
  }
}

TEST(Loader, HugeCountsDoNotSizeAllocations) {
  // A count of 0x7FFFFFFF with four bytes after it is reported as truncated.
  bytes_t b = {TAG_INPUT, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
  virtual_machine_t* vm = nullptr;
  EXPECT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_TRUNCATED);
  bytes_t fns = {TAG_FUNCTIONS, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  EXPECT_EQ(virtual_machine_load(fns.data(), uint32_t(fns.size()), &vm), LOAD_TRUNCATED);
  // A count of 0xFFFFFFFF loads as no input entries, and the code tag after it is still read.
  bytes_t negative = {TAG_INPUT, 0xFF, 0xFF, 0xFF, 0xFF, TAG_CODE};
  ASSERT_EQ(virtual_machine_load(negative.data(), uint32_t(negative.size()), &vm), LOAD_OK);
  EXPECT_EQ(vm->n_in, 0u);
  virtual_machine_t_delete(vm);
}

TEST(Loader, DamagedDebugSectionGivesNone) {
  binary_file f;
  f.has_debug = true;
  test::put_u32(f.debug, 5);  // five file names, none of them there
  bytes_t b = f.bytes();
  // The error list is cleared first, so the count afterwards holds only this load's error.
  delete_errors();
  virtual_machine_t* vm = nullptr;
  EXPECT_EQ(virtual_machine_load(b.data(), uint32_t(b.size()), &vm), LOAD_BAD_DEBUG);
  EXPECT_EQ(vm, nullptr);
  ASSERT_EQ(errnum(), 1);
  // The message is matched in full, trailing space included.
  EXPECT_STREQ(get_error_msg(0), "corrupted debug section (cannot read files) ");
  delete_errors();
}

TEST(LoaderDeathTest, TruncatedFileEndsTheProcessWithStatus1) {
  // The header is cut after four of its seven bytes.
  bytes_t b = {TAG_HEADER, 1, 0, 0};
  // The "^$" pattern requires the process to write nothing to standard error.
  EXPECT_EXIT(virtual_machine_t_new(b.data(), uint32_t(b.size())), testing::ExitedWithCode(1), "^$");
}

TEST(IntegerHelpers, PowLogSqrt) {
  struct Pow {
    int32_t base, exp, result;
  } pows[] = {{2, 10, 1024}, {2, 0, 1}, {3, -2, 9}, {5, -1, 5}, {-3, 3, -27}, {2, 31, INT32_MIN}, {2, 32, 0}};
  for (const Pow& p : pows) EXPECT_EQ(ipow(p.base, p.exp), p.result) << p.base << "^" << p.exp;
  struct Log {
    int32_t x, result;
  } logs[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {8, 3}, {9, 4}, {1024, 10}, {1025, 11}, {-1, 32}, {INT32_MIN, 31}};
  for (const Log& l : logs) EXPECT_EQ(ilog2(l.x), l.result) << l.x;
  struct Sqrt {
    uint64_t x, result;
  } sqrts[] = {{0, 0},          {15, 3},         {16, 4},
               {0xFFFFFFFFull, 65535}, {1ull << 32, 65536}, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull}};
  for (const Sqrt& s : sqrts) EXPECT_EQ(isqrt(s.x), s.result) << s.x;
}

}  // namespace
}  // namespace kx
