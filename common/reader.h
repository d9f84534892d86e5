// Formatted input from a stream or from a NUL-terminated string with its own position.
#pragma once
#include <cstdio>
#include <cstring>

namespace kx {

constexpr int READER_STRING = 0;
constexpr int READER_STREAM = 1;

struct reader_t {
  int mode;  // nonzero stream, 0 string
  union {
    FILE* stream;
    char* start;
  };
  char* pos;  // string mode: next character to read
  // Where reading has got to, for the messages about wrong input. Stream mode counts the
  // characters taken by the character reads (and given back by in_ungetc): all of them, the
  // line ends among them, and where the current and the previous line begin. String mode
  // keeps the character after the last one a read looked at (pos moves only on success).
  unsigned long long taken, line_start, previous_line_start, lines;
  const char* reached;
};

// Line and column (from 1) of the character where reading has got to.
void reader_position(const reader_t* r, unsigned long long* line, unsigned long long* column);

reader_t* reader_t_new(int mode, FILE* stream);
reader_t* reader_t_new(int mode, char* string);
void reader_t_delete(reader_t* r);

// scanf-style read at the reader's position; does not move a string reader.
int _in_text_internal_(reader_t* r, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// scanf-style read that advances a string reader by the characters it consumed.
// The caller's format is limited to 99 characters.
template <class... Pointers>
int in_text(reader_t* r, const char* format, Pointers... pointers) {
  char scratch[102];
  scratch[0] = '\0';
  std::strncat(scratch, format, 99);
  std::strcat(scratch, "%n");
  int count = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int result = _in_text_internal_(r, scratch, pointers..., &count);
#pragma GCC diagnostic pop
  if (r->mode == READER_STRING) r->pos += count;
  return result;
}

void in_ungetc(reader_t* r, int ch);

}  // namespace kx
