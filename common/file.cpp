/*
 * Reads a whole file in 64 KiB blocks into a byte vector or a string through one template. On any
 * failure it leaves the buffer empty with its storage released. It also guesses from the first
 * 4096 bytes whether a buffer holds text.
 */
#include "common/file.h"

#include <cstdio>
#include <new>

namespace kx {

namespace {

template <typename Buffer>
int read_into(const char* name, Buffer& buffer) {
  buffer.clear();
  FILE* f = std::fopen(name, "rb");
  if (!f) return FILE_CANNOT_OPEN;
  int result = FILE_OK;
  char block[1 << 16];
  size_t n;
  try {
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) buffer.insert(buffer.end(), block, block + n);
    if (std::ferror(f)) result = FILE_CANNOT_READ;
  } catch (const std::bad_alloc&) {
    result = FILE_CANNOT_READ;
  }
  std::fclose(f);
  // Swapping with an empty buffer frees the storage, where clear alone would keep it.
  if (result != FILE_OK) Buffer().swap(buffer);
  return result;
}

}  // namespace

int read_whole_file(const char* name, std::vector<unsigned char>& bytes) { return read_into(name, bytes); }
int read_whole_file(const char* name, std::string& text) { return read_into(name, text); }

bool looks_like_text(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return false;
  const size_t n = bytes.size() < 4096 ? bytes.size() : 4096;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = bytes[i];
    // For example, a byte 0x1b in the sample marks the bytes as binary.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

}  // namespace kx
