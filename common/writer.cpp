/*
 * Sends formatted text and raw bytes either straight to a writer's FILE or into a heap buffer that
 * starts at 10 bytes and grows through reserve. out_text measures the formatted length on a copy
 * of its argument list, then hands the untouched list to out_vtext, which grows the buffer and
 * formats into it. A stream writer skips measuring and buffering entirely.
 */
#include "common/writer.h"

#include "common/oom.h"

#include <cstdlib>
#include <cstring>

namespace kx {

writer_t* writer_t_new(int mode) {
  auto* w = static_cast<writer_t*>(std::calloc(1, sizeof(writer_t)));
  w->mode = mode;
  if (mode == WRITER_BUFFER) {
    w->buffer = static_cast<char*>(std::malloc(10));
    w->buffer[0] = '\0';
    w->capacity = 10;
    w->length = 0;
  }
  return w;
}

void writer_t_delete(writer_t* w) {
  if (!w) return;
  if (w->mode == WRITER_STREAM) {
    if (w->stream) std::fclose(w->stream);
  } else {
    std::free(w->buffer);
  }
  std::free(w);
}

// Doubles the capacity until the append of len bytes leaves at least one byte free.
static void reserve(writer_t* w, int len) {
  uint64_t capacity = doubled_capacity(uint64_t(w->capacity), uint64_t(w->length), uint64_t(len), INT32_MAX);
  if (capacity == uint64_t(w->capacity)) return;
  w->buffer = static_cast<char*>(checked_realloc(w->buffer, size_t(capacity)));
  w->capacity = int(capacity);
}

void out_vtext(writer_t* w, int len, const char* format, va_list args) {
  if (w->mode == WRITER_STREAM) {
    std::vfprintf(w->stream, format, args);
    return;
  }
  if (len < 0) return;
  reserve(w, len);
  // vsnprintf also writes the terminating NUL into the byte reserve leaves free, so after a text
  // append the buffer stays a C string.
  int written = std::vsnprintf(w->buffer + w->length, size_t(w->capacity - w->length), format, args);
  if (written > 0) w->length += written < len ? written : len;
}

void out_text(writer_t* w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (w->mode == WRITER_STREAM) {
    std::vfprintf(w->stream, format, args);
    va_end(args);
    return;
  }
  va_list measure;
  va_copy(measure, args);
  // With a null buffer and size 0, vsnprintf only returns the length the text would take, or a
  // negative value on an encoding error, which out_vtext then ignores.
  int len = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  out_vtext(w, len, format, args);
  va_end(args);
}

void out_raw(writer_t* w, const void* data, int n) {
  if (n <= 0) return;
  if (w->mode == WRITER_STREAM) {
    std::fwrite(data, 1, size_t(n), w->stream);
    return;
  }
  reserve(w, n);
  std::memcpy(w->buffer + w->length, data, size_t(n));
  w->length += n;
}

}  // namespace kx
