/*
 * Reads formatted input with the scanf family from either a stdio stream or a writable string.
 * Both modes can push a character back and report a line and column. Stream mode uses counters
 * kept in the reader. String mode recounts newlines from the start of the string up to the
 * farthest point reached.
 */
#include "common/reader.h"

#include <cstdarg>
#include <cstdlib>

namespace kx {

reader_t* reader_t_new(int mode, FILE* stream) {
  auto* r = static_cast<reader_t*>(std::calloc(1, sizeof(reader_t)));
  // Any nonzero mode selects stream reading.
  r->mode = mode ? READER_STREAM : READER_STRING;
  r->stream = stream;
  return r;
}

reader_t* reader_t_new(int mode, char* string) {
  auto* r = static_cast<reader_t*>(std::calloc(1, sizeof(reader_t)));
  r->mode = mode ? READER_STREAM : READER_STRING;
  r->start = string;
  r->pos = string;
  return r;
}

void reader_t_delete(reader_t* r) { std::free(r); }

int _in_text_internal_(reader_t* r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Returns what scanf returns: the number of items assigned, or EOF.
  int result = r->mode ? std::vfscanf(r->stream, format, args) : std::vsscanf(r->pos, format, args);
  va_end(args);
  return result;
}

void in_ungetc(reader_t* r, int ch) {
  if (r->mode) {
    // The double cast maps a char value of either signedness into 0 to 255, so both 200 and -56
    // push back byte 200.
    std::ungetc(static_cast<unsigned char>(static_cast<signed char>(ch)), r->stream);
    if (r->taken > 0) r->taken--;
    // Only one earlier line start is kept, so pushing back two newlines restores the column base
    // of just one line.
    if (ch == '\n' && r->lines > 0) {
      r->lines--;
      r->line_start = r->previous_line_start;
    }
    return;
  }
  // The character is written into the string just before pos, so the string must be writable. At
  // its start nothing is pushed back.
  if (r->pos > r->start) {
    r->pos--;
    *r->pos = static_cast<char>(ch);
    r->reached = r->pos;
  }
}

void reader_position(const reader_t* r, unsigned long long* line, unsigned long long* column) {
  if (r->mode) {
    *line = r->lines + 1;
    *column = r->taken - r->line_start + 1;
    return;
  }
  const char* end = r->reached && r->reached > r->pos ? r->reached : r->pos;
  unsigned long long lines = 0;
  const char* line_begin = r->start;
  for (const char* p = r->start; p < end; p++)
    if (*p == '\n') {
      lines++;
      line_begin = p + 1;
    }
  *line = lines + 1;
  *column = static_cast<unsigned long long>(end - line_begin) + 1;
}

}  // namespace kx
