// Storage of the machine's growable stacks and record blocks. Small storage comes from the
// allocator; large storage is mapped from the system directly: its pages are zero until first
// touched, so growth needs no zero-fill, capacity nobody has used yet costs nothing, and the
// system is asked to back it with huge pages (a deep recursion or millions of threads touch
// gigabytes, and on small pages the faults alone cost more than the simulation).
#pragma once
#include <cstdint>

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

}  // namespace kx
