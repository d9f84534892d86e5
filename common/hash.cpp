/*
 * Maps 64-bit keys to value pointers with linear probing over slots of separately allocated
 * entries, scattering keys through the splitmix64 mix. The table doubles before a put once count
 * reaches half the slots, which keeps empty slots that end every probe. Removal re-seats the rest
 * of the probe run so lookups never stop at a hole too early. The optional deleter runs on each
 * value that is replaced, removed or still present when the table is deleted.
 */
#include "common/hash.h"

#include <cstdlib>

namespace kx {

uint64_t hash_splitmix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// x modulo size; a mask when size is a power of two, as it is for every table grown from 16.
static inline uint32_t home_slot(uint64_t key, int size) {
  uint64_t x = hash_splitmix64(key);
  uint64_t n = uint64_t(size);
  // With 16 slots the slot is the mixed key & 15; a table created with, say, 20 slots uses the
  // remainder of division by 20.
  return uint32_t((n & (n - 1)) == 0 ? x & (n - 1) : x % n);
}

static inline uint32_t next_slot(uint32_t s, int size) { return s + 1 == uint32_t(size) ? 0 : s + 1; }

hash_table_t* hash_table_t_new(int size, hash_deleter_t deleter) {
  // Tables smaller than 16 slots are raised to 16.
  if (size < 16) size = 16;
  auto* t = static_cast<hash_table_t*>(std::malloc(sizeof(hash_table_t)));
  t->deleter = deleter;
  t->size = size;
  t->count = 0;
  t->slots = static_cast<hash_entry_t**>(std::calloc(size_t(size), sizeof(hash_entry_t*)));
  return t;
}

void hash_table_t_delete(hash_table_t* t) {
  if (!t) return;
  for (int i = 0; i < t->size; i++) {
    if (!t->slots[i]) continue;
    // Values still stored are handed to the deleter before their entries are freed.
    if (t->deleter) t->deleter(t->slots[i]->value);
    std::free(t->slots[i]);
  }
  std::free(t->slots);
  std::free(t);
}

static void grow(hash_table_t* t) {
  int new_size = t->size * 2;
  auto** slots = static_cast<hash_entry_t**>(std::calloc(size_t(new_size), sizeof(hash_entry_t*)));
  for (int i = 0; i < t->size; i++) {
    hash_entry_t* e = t->slots[i];
    if (!e) continue;
    uint32_t s = home_slot(e->key, new_size);
    while (slots[s]) s = next_slot(s, new_size);
    slots[s] = e;
  }
  std::free(t->slots);
  t->slots = slots;
  t->size = new_size;
}

void hash_put(hash_table_t* t, uint64_t key, void* value) {
  // With 16 slots, the put made when count is 8 first doubles the table to 32 and re-seats every
  // entry from its new home slot.
  if (t->count >= t->size / 2) grow(t);
  uint32_t s = home_slot(key, t->size);
  for (;;) {
    hash_entry_t* e = t->slots[s];
    if (!e) {
      e = static_cast<hash_entry_t*>(std::malloc(sizeof(hash_entry_t)));
      e->key = key;
      e->value = value;
      t->slots[s] = e;
      break;
    }
    // A key that is already present keeps its entry; the old value goes to the deleter and is
    // replaced.
    if (e->key == key) {
      if (t->deleter) t->deleter(e->value);
      e->value = value;
      break;
    }
    s = next_slot(s, t->size);
  }
  t->count++;
}

// Slot index holding the key, or -1.
static int find_slot(const hash_table_t* t, uint64_t key) {
  uint32_t s = home_slot(key, t->size);
  // The count bound ends a search that would otherwise circle a table with no empty slot.
  for (int n = 0; n < t->size; n++) {
    hash_entry_t* e = t->slots[s];
    if (!e) return -1;
    if (e->key == key) return int(s);
    s = next_slot(s, t->size);
  }
  return -1;
}

void* hash_get(const hash_table_t* t, uint64_t key) {
  int s = find_slot(t, key);
  return s < 0 ? nullptr : t->slots[s]->value;
}

void hash_remove(hash_table_t* t, uint64_t key) {
  int found = find_slot(t, key);
  if (found < 0) return;
  hash_entry_t* e = t->slots[found];
  if (t->deleter) t->deleter(e->value);
  std::free(e);
  t->slots[found] = nullptr;
  // Re-seat the rest of the probe run so that no key behind the hole is cut off.
  uint32_t s = next_slot(uint32_t(found), t->size);
  // Each entry up to the next empty slot is lifted out and put back at the first free slot from
  // its home. For example, a key homed at slot 3 that sat at slot 5 moves into the hole at 4 left
  // by removing slot 4's key.
  while (t->slots[s]) {
    hash_entry_t* moved = t->slots[s];
    t->slots[s] = nullptr;
    uint32_t h = home_slot(moved->key, t->size);
    while (t->slots[h]) h = next_slot(h, t->size);
    t->slots[h] = moved;
    s = next_slot(s, t->size);
  }
}

}  // namespace kx
