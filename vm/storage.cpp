#include "vm/storage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/oom.h"

// Mapping needs the system's virtual memory calls; a sanitizer build keeps every byte in the
// allocator, where the sanitizer watches its bounds.
#if defined(__unix__) && !defined(__EMSCRIPTEN__) && !defined(__SANITIZE_ADDRESS__)
#define KX_MAPPED_STORAGE 1
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kx {

static constexpr uint64_t HUGE_PAGE = uint64_t(2) << 20;

// The same in every build, mapped or not, so that the storage account's figures are too.
uint64_t storage_rounded(uint64_t bytes) {
  return large_storage(bytes) ? (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE : bytes;
}

// Growth of storage the allocator holds: the bytes gained are zeroed here.
static void* grow_allocated(void* p, uint64_t old_capacity, uint64_t capacity) {
  auto* q = static_cast<unsigned char*>(checked_realloc(p, capacity));
  std::memset(q + old_capacity, 0, capacity - old_capacity);
  return q;
}

#ifdef KX_MAPPED_STORAGE

static void advise_huge_pages(void* p, uint64_t bytes) { madvise(p, bytes, MADV_HUGEPAGE); }

// A mapping of bytes zero bytes. One of a huge page or more starts at a huge-page boundary:
// a mapping a little larger is trimmed to it, so that all of it can be backed by huge pages.
static void* map_storage(uint64_t bytes) {
  static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const uint64_t length = (bytes + page - 1) / page * page;
  const uint64_t extra = length >= HUGE_PAGE ? HUGE_PAGE : 0;
  void* m = mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) out_of_memory();
  auto* p = static_cast<unsigned char*>(m);
  if (extra) {
    const uint64_t head = (HUGE_PAGE - reinterpret_cast<uintptr_t>(p) % HUGE_PAGE) % HUGE_PAGE;
    if (head) munmap(p, head);
    if (extra - head) munmap(p + head + length, extra - head);
    p += head;
  }
  advise_huge_pages(p, length);
  return p;
}

void* storage_new(uint64_t capacity) {
  if (large_storage(capacity)) return map_storage(capacity);
  return checked_calloc(1, capacity);
}

void* storage_grow(void* p, uint64_t old_capacity, uint64_t capacity) {
  if (!large_storage(capacity)) return grow_allocated(p, old_capacity, capacity);
  if (large_storage(old_capacity)) {
    // The system moves the pages; the new ones are zero.
    void* q = mremap(p, old_capacity, capacity, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) out_of_memory();
    advise_huge_pages(q, capacity);
    return q;
  }
  void* q = map_storage(capacity);
  if (old_capacity) std::memcpy(q, p, old_capacity);
  std::free(p);
  return q;
}

void storage_delete(void* p, uint64_t capacity) {
  if (!p) return;
  if (large_storage(capacity))
    munmap(p, capacity);
  else
    std::free(p);
}

#else

void* storage_new(uint64_t capacity) { return checked_calloc(1, capacity); }

void* storage_grow(void* p, uint64_t old_capacity, uint64_t capacity) {
  return grow_allocated(p, old_capacity, capacity);
}

void storage_delete(void* p, uint64_t) { std::free(p); }

#endif

// ---- the pool ----

#ifdef KX_POOL_PIECES_ALLOCATED

void* pool_take(stack_pool_t*, uint64_t capacity) {
  void* p = ::operator new(size_t(16) << pool_class(capacity), std::nothrow);
  if (!p) out_of_memory();
  return p;
}

void pool_give(stack_pool_t*, void* p, uint64_t) { ::operator delete(p); }

void pool_free(stack_pool_t* pool) { *pool = stack_pool_t{}; }

#else

// Bytes of a slab, the first 16 of which link it to the one made before it (so that pieces
// keep the allocator's 16-byte alignment).
static constexpr uint64_t SLAB_BYTES = uint64_t(64) << 10;
static constexpr uint64_t SLAB_HEADER = 16;

void* pool_carve(stack_pool_t* pool, uint64_t bytes) {
  // The rest of the newest slab, less than a piece, stays unused.
  auto* slab = static_cast<unsigned char*>(checked_malloc(SLAB_BYTES));
  std::memcpy(slab, &pool->slabs, sizeof(void*));
  pool->slabs = slab;
  pool->next = slab + SLAB_HEADER + bytes;
  pool->end = slab + SLAB_BYTES;
  return slab + SLAB_HEADER;
}

void pool_free(stack_pool_t* pool) {
  for (void* slab = pool->slabs; slab;) {
    void* next;
    std::memcpy(&next, slab, sizeof next);
    std::free(slab);
    slab = next;
  }
  *pool = stack_pool_t{};
}

#endif

}  // namespace kx
