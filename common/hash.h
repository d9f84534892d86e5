// Open-addressing hash table from 64-bit integer keys to value pointers.
#pragma once
#include <cstdint>

namespace kx {

using hash_deleter_t = void (*)(void*);

struct hash_entry_t {
  uint64_t key;
  void* value;
};

struct hash_table_t {
  hash_deleter_t deleter;
  hash_entry_t** slots;
  int size;   // number of slots, a power of two times 16
  int count;  // puts since creation, never decreased
};

hash_table_t* hash_table_t_new(int size, hash_deleter_t deleter);
void hash_table_t_delete(hash_table_t* table);
void hash_put(hash_table_t* table, uint64_t key, void* value);
void* hash_get(const hash_table_t* table, uint64_t key);
void hash_remove(hash_table_t* table, uint64_t key);
uint64_t hash_splitmix64(uint64_t key);

}  // namespace kx
