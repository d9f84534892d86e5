// Storage of the machine's growable stacks and record blocks. Small storage comes from the
// allocator; large storage is mapped from the system directly: its pages are zero until first
// touched, so growth needs no zero-fill, capacity nobody has used yet costs nothing, and the
// system is asked to back it with huge pages (a deep recursion or millions of threads touch
// gigabytes, and on small pages the faults alone cost more than the simulation).
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace kx {

// Storage of this many bytes and more is mapped.
constexpr uint64_t LARGE_STORAGE = uint64_t(1) << 20;
inline bool large_storage(uint64_t capacity) { return capacity >= LARGE_STORAGE; }

// The bytes that storage of at least bytes bytes takes from the system: large storage is
// mapped in whole huge pages (a part of one would be backed by small pages, each a fault of
// its own), so a block of records may as well fill them.
uint64_t storage_rounded(uint64_t bytes);
// capacity zeroed bytes. A failed allocation ends the process as out of memory.
void* storage_new(uint64_t capacity);
// Grows storage p of old_capacity bytes (none when old_capacity is 0) to capacity bytes,
// keeping its bytes; the bytes above old_capacity are zero.
void* storage_grow(void* p, uint64_t old_capacity, uint64_t capacity);
// Frees storage of capacity bytes made by storage_new or storage_grow.
void storage_delete(void* p, uint64_t capacity);

// ---- the pool of a machine's small thread stacks ----
// A pardo may start millions of threads at once, each growing a stack or two just out of its
// place in the thread record; later rounds reuse that storage with the record, so what costs
// is taking each piece from the allocator and freeing each one when the machine ends. A
// machine's pool hands out storage of the capacities that small stacks take (16 bytes
// doubled up to POOLED_BYTES), carved from large slabs that it owns; a piece given back waits
// on a free list of its capacity for the next stack of that capacity, and the slabs go all at
// once with the pool. A sanitizer build takes every piece from the allocator instead (with
// operator new, so that freeing one as ordinary storage is reported too), and the sanitizer
// sees each piece's bounds. The storage account charges a stack's capacity as ever: the pool
// itself is not counted.

constexpr uint32_t POOLED_BYTES = 256;
constexpr int POOL_CLASSES = 5;  // pieces of 16, 32, 64, 128 and 256 bytes
static_assert(POOLED_BYTES == 16u << (POOL_CLASSES - 1));

struct stack_pool_t {
  void* free[POOL_CLASSES];  // given-back pieces of each capacity, linked through their first bytes
  unsigned char* next;       // the newest slab's bytes not carved yet, up to end
  unsigned char* end;
  void* slabs;  // linked through their first bytes
};

// The class of a piece of capacity bytes (at most POOLED_BYTES): the least that holds them.
inline int pool_class(uint64_t capacity) {
  return capacity <= 16 ? 0 : int(std::bit_width(capacity - 1)) - 4;
}

#if defined(__SANITIZE_ADDRESS__)
#define KX_POOL_PIECES_ALLOCATED 1
#endif

#ifdef KX_POOL_PIECES_ALLOCATED

void* pool_take(stack_pool_t* pool, uint64_t capacity);
void pool_give(stack_pool_t* pool, void* p, uint64_t capacity);

#else

// A piece of bytes bytes from a new slab, when the newest one has no room left.
void* pool_carve(stack_pool_t* pool, uint64_t bytes);

// A piece of at least capacity bytes (at most POOLED_BYTES); its bytes are undefined.
inline void* pool_take(stack_pool_t* pool, uint64_t capacity) {
  const int c = pool_class(capacity);
  void* p = pool->free[c];
  if (p) {
    std::memcpy(&pool->free[c], p, sizeof(void*));
    return p;
  }
  const uint64_t bytes = uint64_t(16) << c;
  if (uint64_t(pool->end - pool->next) < bytes) [[unlikely]]
    return pool_carve(pool, bytes);
  p = pool->next;
  pool->next += bytes;
  return p;
}

// Gives back a piece that pool_take made for capacity bytes.
inline void pool_give(stack_pool_t* pool, void* p, uint64_t capacity) {
  const int c = pool_class(capacity);
  std::memcpy(p, &pool->free[c], sizeof(void*));
  pool->free[c] = p;
}

#endif

// A piece that is still taken as its pool ends: the slabs take it with them, so that only a
// piece of its own (a sanitizer build's) is freed.
inline void pool_drop([[maybe_unused]] stack_pool_t* pool, [[maybe_unused]] void* p,
                      [[maybe_unused]] uint64_t capacity) {
#ifdef KX_POOL_PIECES_ALLOCATED
  pool_give(pool, p, capacity);
#endif
}

// Frees the pool's slabs, and with them every piece made from them; the pool is empty after.
void pool_free(stack_pool_t* pool);

}  // namespace kx
