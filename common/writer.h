// Text and raw-byte output to a stream or to a growing NUL-terminated buffer.
#pragma once
#include <cstdarg>
#include <cstdio>

namespace kx {

constexpr int WRITER_BUFFER = 0;
constexpr int WRITER_STREAM = 1;

struct writer_t {
  int mode;  // 1 stream, 0 buffer
  union {
    FILE* stream;
    char* buffer;
  };
  int capacity;  // buffer mode: bytes allocated
  int length;    // buffer mode: bytes of content, NUL not counted
};

writer_t* writer_t_new(int mode);
// Frees the writer; a stream writer closes its stream.
void writer_t_delete(writer_t* w);
// A writer onto a stream that stays its owner's (standard output, a stream the caller will
// close): a plain value with nothing to delete.
inline writer_t stream_writer(FILE* stream) {
  writer_t w{};
  w.mode = WRITER_STREAM;
  w.stream = stream;
  return w;
}
void out_text(writer_t* w, const char* format, ...) __attribute__((format(printf, 2, 3)));
void out_vtext(writer_t* w, int len, const char* format, va_list args);
void out_raw(writer_t* w, const void* data, int n);

}  // namespace kx
