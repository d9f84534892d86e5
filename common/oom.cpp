/*
 * Ends the process on a failed host allocation and wraps malloc, calloc and realloc so that they
 * never return null. A size of zero is asked for as one byte, so a null result can only mean
 * failure.
 */
#include "common/oom.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace kx {

void out_of_memory() {
  static const char message[] = "out of memory\n";
  // Nothing may be allocated here: the text goes straight to the descriptor.
  ssize_t written = write(2, message, sizeof message - 1);
  (void)written;
  std::_Exit(STATUS_LIMIT);
}

// operator new calls this handler when it fails, so it ends the same way.
void install_out_of_memory_handler() { std::set_new_handler([] { out_of_memory(); }); }

void* checked_malloc(unsigned long bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) out_of_memory();
  return p;
}

void* checked_calloc(unsigned long count, unsigned long bytes) {
  void* p = std::calloc(count ? count : 1, bytes ? bytes : 1);
  if (!p) out_of_memory();
  return p;
}

void* checked_realloc(void* p, unsigned long bytes) {
  void* q = std::realloc(p, bytes ? bytes : 1);
  if (!q) out_of_memory();
  return q;
}

}  // namespace kx
