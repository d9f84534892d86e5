#include "vm/io.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/oom.h"
#include "common/opcodes.h"
#include "vm/exec.h"
#include "vm/limits.h"

namespace kx {

namespace {

// An input array's accepted elements, and all input arrays together on the heap, stay
// below these sizes: the echo buffer's int capacity and the heap's 32-bit size must not wrap.
constexpr uint32_t ECHO_LIMIT = uint32_t(1) << 29;
// The bytes an input array may take while the machine being read has a memory limit: its
// text is collected in a buffer that doubles, then copied to the heap, so at most a third of
// the room the limit leaves (read_input sets it; ECHO_LIMIT without a limit).
uint64_t g_echo_limit = ECHO_LIMIT;
constexpr uint64_t INPUT_HEAP_LIMIT = uint64_t(1) << 30;
constexpr uint32_t LAYOUT_LIMIT = uint32_t(1) << 16;
// Lists and elements of one output array, empty lists included.
constexpr uint64_t OUTPUT_ITEM_LIMIT = uint64_t(1) << 31;

const char* const MSG_WRONG_INPUT = "wrong input";
const char* const MSG_WRONG_SIZE = "wrong input size";

int wrong_input() {
  report_error("%s", MSG_WRONG_INPUT);
  return -1;
}

int wrong_size() {
  report_error("%s", MSG_WRONG_SIZE);
  return -1;
}

// ---- character source with one character of push-back ----

// Reads a reader's text character by character. A string reader's position moves only when
// the caller commits, so a failed conversion leaves it where it was.
//
// A stream is read as getc_unlocked and ungetc read it. With the GNU C library a character
// is taken straight from the stream's read buffer, as getc_unlocked's inline body takes it,
// through pointers held here; the stream itself is called only where getc_unlocked would
// call it (its buffer is empty) and to give back a character the buffer cannot take back.
// Before each such call, and when the cursor ends, the stream's read position and the
// reader's counters are brought up to date. So nothing is read ahead of the characters
// taken (a terminal or a pipe is not asked for more than getc would ask), and whatever
// reads the stream next finds it exactly as getc and ungetc leave it.
struct cursor {
  reader_t* r;
  FILE* f;                       // the stream, or null for a string reader
  const unsigned char* p;                  // next character: in the string, or in the stream's buffer
  const unsigned char* end = nullptr;      // stream: end of the characters the stream holds buffered
  const unsigned char* counted = nullptr;  // stream: r->taken counts the characters before this one

  explicit cursor(reader_t* reader) : r(reader), f(reader->mode ? reader->stream : nullptr) {
    if (f)
      load();
    else
      p = reinterpret_cast<const unsigned char*>(reader->pos);
  }
  cursor(const cursor&) = delete;
  cursor& operator=(const cursor&) = delete;

  // A string reader remembers how far this read looked, for the messages about wrong input.
  ~cursor() {
    if (f)
      store();
    else
      r->reached = reinterpret_cast<const char*>(p);
  }

  int get() {
    if (f) {
      if (p >= end) return refill();
      int c = *p++;
      if (c == '\n') line_end();
      return c;
    }
    if (*p == 0) return EOF;
    return *p++;
  }
  void unget(int c) {
    if (c == EOF) return;
    if (!f) {
      p--;
      return;
    }
#ifdef __GLIBC__
    // ungetc's own quick case: the character just before the read position is this one.
    if (p > reinterpret_cast<const unsigned char*>(f->_IO_read_base) && p[-1] == c) {
      p--;
      f->_flags &= ~_IO_EOF_SEEN;
    } else
#endif
    {
      store();
      std::ungetc(c, f);
      load();
      r->taken--;
    }
    if (c == '\n') {
      r->lines--;
      r->line_start = r->previous_line_start;
    }
  }
  // Stream only: moves back over c, the character just taken, when it is still in the
  // buffer before p (as with ungetc's quick case, the stream's buffer is left as it is).
  // Not for a line end, which has been counted.
  bool back_over(int c) {
#ifdef __GLIBC__
    if (p > reinterpret_cast<const unsigned char*>(f->_IO_read_base) && p[-1] == c) {
      p--;
      return true;
    }
#endif
    (void)c;
    return false;
  }
  void commit() {
    if (!f) r->pos = const_cast<char*>(reinterpret_cast<const char*>(p));
  }
  // Stream only: counts a line end just taken from the buffer by moving p past it.
  void line_end() {
    r->taken += static_cast<unsigned long long>(p - counted);
    counted = p;
    r->lines++;
    r->previous_line_start = r->line_start;
    r->line_start = r->taken;
  }

 private:
  // The stream's buffer as it stands.
  void load() {
#ifdef __GLIBC__
    p = reinterpret_cast<const unsigned char*>(f->_IO_read_ptr);
    end = reinterpret_cast<const unsigned char*>(f->_IO_read_end);
#else
    p = end = nullptr;
#endif
    counted = p;
  }
  // Hands the read position back to the stream. (The difference is negative after a line
  // end was given back; the counter wraps back as it should.)
  void store() {
    r->taken += static_cast<unsigned long long>(p - counted);
    counted = p;
#ifdef __GLIBC__
    f->_IO_read_ptr = const_cast<char*>(reinterpret_cast<const char*>(p));
#endif
  }
  // The buffer is empty: the stream refills it, or has ended.
  int refill() {
    store();
    int c = getc_unlocked(f);
    load();
    if (c == EOF) return c;
    r->taken++;
    if (c == '\n') line_end();
    return c;
  }
};

// White space as the C locale's isspace sees it.
inline bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The floats next to a finite float c, below and above (the smallest subnormals next to a
// zero), as nextafter gives them.
float float_above(float c) {
  if (c == 0) return std::numeric_limits<float>::denorm_min();
  uint32_t bits;
  std::memcpy(&bits, &c, 4);
  bits = c > 0 ? bits + 1 : bits - 1;
  std::memcpy(&c, &bits, 4);
  return c;
}
float float_below(float c) { return -float_above(-c); }

// The float nearest to mantissa / 10^fraction_digits (ties to even), as strtof gives it, for
// a mantissa below 2^50 and at most 10 fraction digits; false when this cannot be decided
// here. The quotient is rounded to a double and then to a float; the float c is accepted
// when the exact quotient lies strictly between the midpoints of c and its neighbours.
// Those midpoints (26 bits) times 10^k (5^k has at most 24 bits) are exact in doubles, as
// is the mantissa, so the test is exact.
bool plain_decimal(uint64_t mantissa, int fraction_digits, float* out) {
  static const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  double p = powers[fraction_digits];
  double m = double(mantissa);
  float c = float(m / p);
  double lo = (double(c) + double(float_below(c))) / 2 * p;
  double hi = (double(c) + double(float_above(c))) / 2 * p;
  if (!(lo < m && m < hi)) return false;
  *out = c;
  return true;
}

// Skips white space; the first other character, or EOF.
int skip_space(cursor& in) {
  int c;
  do c = in.get();
  while (c != EOF && is_space(c));
  return c;
}

// An int's text that does not fit an int, for the message: its first characters and its
// length.
struct int_text {
  char head[24];
  int n = 0;              // characters kept in head
  uint64_t length = 0;    // characters of the whole text, its sign included
};

// Results of read_int_text.
constexpr int INT_NONE = 0;      // no digit
constexpr int INT_READ = 1;      // the value is in *out
constexpr int INT_TOO_LARGE = 2;  // digits whose value lies outside -2^31..2^31 - 1

// An int's sign and digits from c on. c ends as the first character after them. A value
// outside the range of an int is refused (INT_TOO_LARGE, with its text in *text when asked
// for), not cut to an int; a sign without digits gives INT_NONE (the sign is taken all the
// same).
int read_int_text(cursor& in, int& c, int32_t* out, int_text* text = nullptr) {
  bool negative = false;
  int_text seen;
  auto keep = [&](int ch) {
    if (seen.n < int(sizeof seen.head) - 1) seen.head[seen.n++] = char(ch);
    seen.length++;
  };
  if (c == '-' || c == '+') {
    negative = c == '-';
    keep(c);
    c = in.get();
  }
  const uint64_t limit = negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
  uint64_t magnitude = 0;
  int digits = 0;
  while (is_digit(c)) {
    // Past the limit the magnitude stays just above it.
    magnitude = magnitude > limit ? magnitude : magnitude * 10 + uint64_t(c - '0');
    digits++;
    keep(c);
    c = in.get();
  }
  if (digits == 0) return INT_NONE;
  if (magnitude > limit) {
    seen.head[seen.n] = '\0';
    if (text) *text = seen;
    return INT_TOO_LARGE;
  }
  *out = int32_t(uint32_t(negative ? 0 - magnitude : magnitude));
  return INT_READ;
}

// ---- output buffer ----

// Collects output text and hands it to the writer in large blocks.
struct out_buf {
  writer_t* w;
  size_t block;  // text collected before it is handed on
  std::vector<char> data;
  size_t len = 0;
  uint64_t* allowed = nullptr;  // bytes the writer may still take, when they are limited
  bool over = false;         // text beyond the room was dropped: the printing may stop

  explicit out_buf(writer_t* writer, size_t block_size = 1 << 16)
      : w(writer), block(block_size), data(block_size + 512) {}
  ~out_buf() { flush(); }

  void flush() {
    if (len == 0) return;
    if (allowed && len > *allowed) {
      len = size_t(*allowed);
      over = true;
    }
    if (allowed) *allowed -= len;
    if (len > 0) out_raw(w, data.data(), int(len));
    // A buffer writer keeps its text NUL-terminated; out_raw leaves a free byte for it.
    if (w->mode == WRITER_BUFFER) w->buffer[w->length] = '\0';
    len = 0;
  }
  // Room for n more characters (n at most 512 without a flush in between).
  char* room(size_t n) {
    if (len + n > data.size()) {
      flush();
      if (n > data.size()) data.resize(n);
    }
    return data.data() + len;
  }
  void put(char c) {
    if (len >= block) flush();
    data[len++] = c;
  }
  void put(const char* s, size_t n) {
    std::memcpy(room(n), s, n);
    len += n;
    if (len >= block) flush();
  }
  void put(const char* s) { put(s, std::strlen(s)); }
};

// The eight decimal digits of u < 10^8 (leading zeros included) as numbers 0 to 9 in the
// bytes of a word, the first digit in the lowest byte. Each step splits every lane of the
// word in two, the quotient staying in the lower half and the remainder going to the upper
// half: 4 + 4 digits in 32-bit lanes, then 2 + 2 in 16-bit lanes, then 1 + 1 in bytes.
// Lane by lane, x + (r << s) with r = v - q * d is (v << s) + q * (1 - (d << s)), one
// multiplication (the arithmetic wraps modulo 2^64, the result does not). The divisions by
// 100 and 10 are multiplications that are exact for the lanes' values (below 10^4 and
// 10^2), and no lane's product reaches the next lane.
inline uint64_t eight_digits(uint32_t u) {
  const uint64_t high = u / 10000;
  const uint64_t fours = (uint64_t(u) << 32) + high * (1 - (uint64_t(10000) << 32));
  const uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007Fu;
  const uint64_t twos = (fours << 16) + hundreds * (1 - (uint64_t(100) << 16));
  const uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000Fu;
  return (twos << 8) + tens * (1 - (uint64_t(10) << 8));
}

constexpr uint64_t ZEROS = 0x3030303030303030u;  // eight '0' characters

// Stores the eight characters of text at p, its lowest byte first.
inline void store_text(char* p, uint64_t text) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &text, 8);
  } else {
    for (int i = 0; i < 8; i++) p[i] = char(text >> (8 * i));
  }
}

// Writes "%d" of v at out, which holds at least 11 characters (the longest text; as many
// are stored whatever the text's length); returns the end of the text.
inline char* format_int(char* out, int32_t v) {
  uint32_t u = uint32_t(v);
  if (v < 0) {
    u = 0u - u;
    *out++ = '-';
  }
  if (u < 100000000) {
    const uint64_t digits = eight_digits(u);
    // The leading zeros are the low bytes that are 0; the last digit always stays.
    const int zeros = std::countr_zero(digits | (uint64_t(1) << 56)) & ~7;
    store_text(out, (digits | ZEROS) >> zeros);
    return out + 8 - zeros / 8;
  }
  // Nine or ten digits: the first one or two, then eight.
  const uint32_t high = u / 100000000;
  if (high >= 10) *out++ = char('0' + high / 10);
  *out++ = char('0' + high % 10);
  store_text(out, eight_digits(u - high * 100000000) | ZEROS);
  return out + 8;
}

// Writes "%f" of f (as a double) at out, which holds at least 64 characters; returns the length.
int format_float(char* out, float f) {
  double d = f;
  // Below 1e9 the float times 1e6 is exact in a double (24 + 14 significant bits), so the
  // six decimals are that product rounded to an integer, ties to even as printf rounds.
  if (std::fabs(d) < 1e9) {
    double n = std::nearbyint(std::fabs(d) * 1e6);
    uint64_t u = uint64_t(n);
    int len = 0;
    if (std::signbit(d)) out[len++] = '-';
    uint64_t whole = u / 1000000, frac = u % 1000000;
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = char('0' + whole % 10);
      whole /= 10;
    } while (whole);
    while (k) out[len++] = tmp[--k];
    out[len++] = '.';
    for (int i = 5; i >= 0; i--) {
      out[len + i] = char('0' + frac % 10);
      frac /= 10;
    }
    return len + 6;
  }
  return std::snprintf(out, 64, "%f", d);
}

// Capacity of one formatted float text: "%f" of the largest float has 39 digits.
constexpr size_t FLOAT_TEXT = 64;

const unsigned char* emit_element(out_buf& ob, const unsigned char* src, const io_variable_t* var) {
  bool record = var->layout_len >= 2;
  if (record) ob.put("{ ", 2);
  for (uint32_t i = 0; i < var->layout_len; i++) {
    if (record && i > 0) ob.put(' ');
    switch (var->layout[i]) {
      case LAYOUT_INT: {
        char* p = ob.room(12);
        ob.len = size_t(format_int(p, read_i32(src)) - ob.data.data());
        src += 4;
        break;
      }
      case LAYOUT_FLOAT: {
        char* p = ob.room(FLOAT_TEXT);
        ob.len += size_t(format_float(p, read_f32(src)));
        src += 4;
        break;
      }
      case LAYOUT_CHAR:
        ob.put(char(*src));
        src += 1;
        break;
      default:
        ob.put("????", 4);
        break;
    }
  }
  if (record) ob.put(" }", 2);
  return src;
}

// The n ints at src separated by blanks, the way emit_element and put(' ') print them (the
// text is handed on at the same places), with one check of the buffer's room per int: below
// the block, out_buf keeps room for a blank and an int (12 characters).
void emit_ints(out_buf& ob, const unsigned char* src, int32_t n) {
  if (n <= 0) return;
  char* p = ob.room(12);
  char* const base = ob.data.data();
  char* const limit = base + ob.block;
  p = format_int(p, read_i32(src));
  for (int32_t i = 1; i < n; i++) {
    if (p >= limit) {
      ob.len = size_t(p - base);
      ob.flush();
      p = base;
      if (ob.over) return;
    }
    *p++ = ' ';
    p = format_int(p, read_i32(src + 4 * uint64_t(i)));
  }
  ob.len = size_t(p - base);
}

void emit_array(out_buf& ob, const unsigned char* heap, const io_variable_t* var, int ndims, const int32_t* sizes,
                uint64_t offset, int depth, uint64_t flat, uint64_t esize) {
  ob.put('[');
  int32_t n = sizes[depth];
  if (depth >= ndims - 1) {
    if (var->layout_len == 1 && var->layout[0] == LAYOUT_INT) {
      emit_ints(ob, heap + offset + flat * esize, n);
    } else {
      for (int32_t i = 0; i < n && !ob.over; i++) {
        if (i) ob.put(' ');
        emit_element(ob, heap + offset + (flat + uint64_t(i)) * esize, var);
      }
    }
  } else {
    uint64_t stride = 1;
    for (int j = depth + 1; j < ndims; j++) stride *= uint64_t(sizes[j]);
    for (int32_t i = 0; i < n && !ob.over; i++) {
      if (i) ob.put(' ');
      emit_array(ob, heap, var, ndims, sizes, offset, depth + 1, flat + uint64_t(i) * stride, esize);
    }
  }
  ob.put(']');
}

// The thread that owns the data segment: the first thread of the bottom group.
thread_t* root_thread(virtual_machine_t* vm) { return group_thread(group_at(vm, 0), 0); }

bool include_layout_type_at(io_variable_t* out, const debug_info_t* d, uint32_t type, uint32_t depth) {
  // The reader refuses record types that contain themselves; the guards keep a damaged
  // table from recursing or growing without end all the same.
  if (type >= d->n_types || depth > d->n_types || out->layout_len >= LAYOUT_LIMIT) return false;
  const type_info_t& t = d->types[type];
  if (t.n_members > 0) {
    for (uint32_t m = 0; m < t.n_members; m++)
      if (!include_layout_type_at(out, d, t.member_types[m], depth + 1)) return false;
    return true;
  }
  uint8_t code;
  if (std::strcmp(t.name, "int") == 0)
    code = LAYOUT_INT;
  else if (std::strcmp(t.name, "float") == 0)
    code = LAYOUT_FLOAT;
  else if (std::strcmp(t.name, "char") == 0)
    code = LAYOUT_CHAR;
  else
    return false;
  out->layout = static_cast<uint8_t*>(checked_realloc(out->layout, out->layout_len + 1));
  out->layout[out->layout_len++] = code;
  return true;
}

}  // namespace

// ---- formatted reads ----

namespace {

int scan_int_text(reader_t* r, int32_t* out, int_text* text) {
  cursor in(r);
  int c = skip_space(in);
  if (c == EOF) return EOF;
  int32_t value;
  const int got = read_int_text(in, c, &value, text);
  in.unget(c);
  if (got == INT_NONE) return 0;
  if (got == INT_TOO_LARGE) return SCAN_TOO_LARGE;
  *out = value;
  in.commit();
  return 1;
}

}  // namespace

int scan_int(reader_t* r, int32_t* out) { return scan_int_text(r, out, nullptr); }

namespace {

// The characters of a float's text, for strtof: short texts stay here, longer ones move to
// an owned string.
class float_chars {
 public:
  float_chars& operator+=(char c) {
    if (n_ < sizeof small_ - 1) {
      small_[n_] = c;
    } else {
      if (n_ == sizeof small_ - 1) large_.assign(small_, n_);
      large_ += c;
    }
    n_++;
    return *this;
  }
  size_t size() const { return n_; }
  char back() const { return n_ < sizeof small_ ? small_[n_ - 1] : large_.back(); }
  char front() const { return n_ < sizeof small_ ? small_[0] : large_.front(); }
  const char* c_str() {
    if (n_ >= sizeof small_) return large_.c_str();
    small_[n_] = '\0';
    return small_;
  }

 private:
  char small_[48];
  size_t n_ = 0;
  std::string large_;
};

// scan_float on a cursor; the string reader's position moves only on success.
int float_text(cursor& in, float* out) {
  int c = skip_space(in);
  if (c == EOF) return EOF;
  float_chars text;
  size_t got_sign = 0;
  if (c == '-' || c == '+') {
    got_sign = 1;
    text += char(c);
    c = in.get();
    if (c == EOF) return 0;
  }
  // Each further character of "nan", "inf" or "infinity" must follow.
  auto expect = [&](const char* rest) {
    for (; *rest; rest++) {
      c = in.get();
      if (c == EOF || lower(c) != *rest) return false;
      text += char(c);
    }
    return true;
  };
  if (lower(c) == 'n') {
    text += char(c);
    if (!expect("an")) return 0;
  } else if (lower(c) == 'i') {
    text += char(c);
    if (!expect("nf")) return 0;
    c = in.get();
    if (c != EOF) {
      if (lower(c) == 'i') {
        text += char(c);
        if (!expect("nity")) return 0;
      } else {
        in.unget(c);
      }
    }
  } else {
    bool hex = false, got_digit = false, got_dot = false, got_e = false;
    char exp_char = 'e';
    // A plain decimal ("-12.375") of up to 15 digits, at most 10 of them after the point, is
    // converted here (see plain_decimal); anything else goes to strtof.
    bool plain = true;
    uint64_t mantissa = 0;
    int fraction_digits = 0;
    if (c == '0') {
      text += char(c);
      c = in.get();
      if (c != EOF && lower(c) == 'x') {
        text += char(c);
        hex = true;
        plain = false;
        exp_char = 'p';
        c = in.get();
      } else {
        got_digit = true;
      }
    }
    while (c != EOF) {
      if (is_digit(c) || (!got_e && hex && is_xdigit(c))) {
        text += char(c);
        got_digit = true;
        if (plain) {
          mantissa = mantissa * 10 + uint64_t(c - '0');
          fraction_digits += got_dot;
          plain = mantissa < (uint64_t(1) << 50) && fraction_digits <= 10;
        }
      } else if (got_e && text.back() == exp_char && (c == '-' || c == '+')) {
        text += char(c);
      } else if (got_digit && !got_e && lower(c) == exp_char) {
        text += exp_char;
        got_e = got_dot = true;
        plain = false;
      } else if (!got_dot && c == '.') {
        text += char(c);
        got_dot = true;
      } else {
        in.unget(c);
        break;
      }
      c = in.get();
    }
    if (text.size() == got_sign || (hex && text.size() == 2 + got_sign)) return 0;
    float value;
    if (plain && got_digit && plain_decimal(mantissa, fraction_digits, &value)) {
      *out = text.front() == '-' ? -value : value;
      in.commit();
      return 1;
    }
  }
  // The collected text is converted as a whole; a tail that strtof does not take (the "e"
  // of "1e") has been consumed all the same.
  char* end;
  const char* whole = text.c_str();
  float value = std::strtof(whole, &end);
  if (end == whole) return 0;
  *out = value;
  in.commit();
  return 1;
}

}  // namespace

int scan_float(reader_t* r, float* out) {
  cursor in(r);
  return float_text(in, out);
}

int scan_char(reader_t* r, unsigned char* out) {
  // One character from a stream needs no cursor: getc_unlocked takes it from the buffer.
  if (r->mode) {
    int c = getc_unlocked(r->stream);
    if (c == EOF) return EOF;
    r->taken++;
    if (c == '\n') {
      r->lines++;
      r->previous_line_start = r->line_start;
      r->line_start = r->taken;
    }
    *out = static_cast<unsigned char>(c);
    return 1;
  }
  cursor in(r);
  int c = in.get();
  if (c == EOF) return EOF;
  *out = static_cast<unsigned char>(c);
  in.commit();
  return 1;
}

float six_decimal_float(float f) {
  double d = f;
  if (std::isinf(d) || std::fabs(d) >= 8388608.0) return f;  // these floats are whole numbers
  if (!std::isnan(d)) {
    double scaled = d * 1e6;  // exact, see format_float
    double n = std::nearbyint(scaled);
    if (n == scaled) return f;
    float c = float(n / 1e6);
    // n / 1e6 was rounded twice (to double, then to float); accept c only when n lies
    // strictly between the midpoints of c and its neighbours, all exact in doubles.
    double lo = (double(c) + double(float_below(c))) / 2 * 1e6;
    double hi = (double(c) + double(float_above(c))) / 2 * 1e6;
    if (lo < n && n < hi) return c;
  }
  char text[FLOAT_TEXT];
  std::snprintf(text, sizeof text, "%f", d);
  return std::strtof(text, nullptr);
}

// ---- program input ----

int count_size(const io_variable_t* var) {
  int size = 0;
  for (uint32_t i = 0; i < var->layout_len; i++) {
    if (var->layout[i] == LAYOUT_INT || var->layout[i] == LAYOUT_FLOAT)
      size += 4;
    else if (var->layout[i] == LAYOUT_CHAR)
      size += 1;
  }
  return size;
}

namespace {

// Why reading an input variable stopped, for the context line of "wrong input".
struct input_failure {
  const char* expected = nullptr;  // what the text should have had where reading stopped
  bool whole_number = false;       // an int was expected
  int32_t count = -1, first_count = -1;  // a list whose length differs from the first of its depth
  bool too_large = false;                // an array beyond what the input may hold
  bool int_too_large = false;            // a number outside the range of an int, in number
  bool memory = false;                   // an array beyond what the memory limit leaves room for
  // Text skipped before a list: where its first word starts (column 0: none) and the word.
  unsigned long long skipped_line = 0, skipped_column = 0;
  std::string skipped;
  int_text number;
};

// An input array that passed the bytes it may take: past the memory limit's room (reported
// by read_input), or larger than any input array may be.
int array_too_large(input_failure* why) {
  if (g_echo_limit < ECHO_LIMIT) {
    why->memory = true;
    return -1;
  }
  why->too_large = true;
  return wrong_size();
}

int wrong_input(input_failure* why, const char* expected) {
  why->expected = expected;
  return wrong_input();
}

// One element of var's layout. An element after the first of its list may also be the end.
int read_element(reader_t* r, unsigned char* dest, const io_variable_t* var, bool may_end, input_failure* why) {
  bool record = var->layout_len >= 2;
  unsigned char c;
  if (record) {
    do
      if (scan_char(r, &c) != 1) return wrong_input(why, may_end ? "'{' or ']'" : "'{'");
    while (c != '{');
  }
  const char* number = record || !may_end ? "a number" : "a number or ']'";
  for (uint32_t i = 0; i < var->layout_len; i++) {
    switch (var->layout[i]) {
      case LAYOUT_CHAR:
        if (scan_char(r, dest) != 1) return wrong_input(why, "a character");
        dest += 1;
        break;
      case LAYOUT_FLOAT: {
        float f;
        if (scan_float(r, &f) != 1) return wrong_input(why, number);
        write_f32(dest, f);
        dest += 4;
        break;
      }
      case LAYOUT_INT: {
        int32_t v;
        const int got = scan_int_text(r, &v, &why->number);
        if (got == SCAN_TOO_LARGE) {
          why->int_too_large = true;
          return wrong_input();
        }
        if (got != 1) {
          why->whole_number = true;
          return wrong_input(why, number);
        }
        write_i32(dest, v);
        dest += 4;
        break;
      }
      default:
        break;
    }
  }
  if (record) {
    do
      if (scan_char(r, &c) != 1) return wrong_input(why, "'}'");
    while (c != '}');
  }
  return 0;
}

// Collects the elements of one innermost list before they go to the echo buffer, and
// counts them.
struct list_block {
  writer_t* echo;
  int32_t* count;
  int32_t n;  // the count so far
  int filled = 0;
  // Bytes data may hold before it is handed on, or before the echo buffer would pass its
  // limit.
  int room = 0;
  unsigned char data[4096];

  list_block(writer_t* writer, int32_t* counter) : echo(writer), count(counter), n(*counter) { set_room(); }
  list_block(const list_block&) = delete;
  list_block& operator=(const list_block&) = delete;

  void set_room() {
    room = int(std::min<uint64_t>(sizeof data, g_echo_limit > uint64_t(echo->length) ? g_echo_limit - uint64_t(echo->length) : 0));
  }
  void flush() {
    out_raw(echo, data, filled);
    filled = 0;
  }
  // Adds an element of size bytes; false when the echo buffer cannot take it.
  bool append(const unsigned char* bytes, int size) {
    if (filled + size > room) {
      flush();
      set_room();
      if (size > room) return false;
    }
    std::memcpy(data + filled, bytes, size_t(size));
    filled += size;
    n++;
    return true;
  }
  // Ends the list: its count, and the elements collected so far to the echo buffer.
  void finish() {
    flush();
    *count = n;
  }
  int too_large(input_failure* why) {
    finish();
    return array_too_large(why);
  }
};

// Longest text ints_in_buffer looks at for one number: a sign, 17 digits and the character
// after them; it takes at most that many characters for a number and its blank.
constexpr long INT_TEXT = 19;

// The digits from t on, up to stop (not included), added to m: their end, the value, and
// the character at the end less '0' (a digit when they reach stop). Kept apart, so that the
// code for short numbers stays small.
struct digits_t {
  const unsigned char* end;
  uint64_t m;
  unsigned d;
};
[[gnu::noinline]] digits_t more_digits(const unsigned char* t, const unsigned char* stop, uint64_t m) {
  unsigned d;
  while ((d = unsigned(*t) - '0') <= 9 && t != stop) {
    m = m * 10 + d;
    t++;
  }
  return {t, m, d};
}

// Takes one number of the usual text (see ints_in_buffer) at `at`, its digits starting at s:
// its value (negated for a '-') goes to out. True when a blank follows, with `at` moved past
// it; false with `at` after the number when something else follows, or with `at` unmoved
// when there are no digits or more than 17. Reads at most 18 characters from s.
template <bool negative>
[[gnu::always_inline]] inline bool take_number(const unsigned char*& at, const unsigned char* s,
                                               unsigned char*& out) {
  auto keep = [&](uint64_t m, const unsigned char* after, unsigned d) {
    // A number that does not fit an int is left to the general way, which refuses it.
    if (m > (negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1)) [[unlikely]]
      return false;
    write_i32(out, int32_t(uint32_t(negative ? 0 - m : m)));
    out += 4;
    // d is the character after the number, less '0'.
    if (d != unsigned(' ') - '0') {
      at = after;
      return false;
    }
    at = after + 1;
    return true;
  };
  uint64_t m = unsigned(s[0]) - '0';
  if (m > 9) return false;
  unsigned d = unsigned(s[1]) - '0';
  if (d > 9) return keep(m, s + 1, d);
  m = m * 10 + d;
  d = unsigned(s[2]) - '0';
  if (d > 9) return keep(m, s + 2, d);
  m = m * 10 + d;
  d = unsigned(s[3]) - '0';
  if (d > 9) return keep(m, s + 3, d);
  m = m * 10 + d;
  const digits_t rest = more_digits(s + 4, s + 17, m);
  if (rest.d <= 9) return false;
  return keep(rest.m, rest.end, rest.d);
}

// The usual text of a list of ints, taken straight from a stream's buffer from q on: numbers
// of at most 17 digits with an optional '-' (below 10^17 a number cannot saturate), each
// followed by one blank. Their values go to the list's block while it has room, and q moves
// past them. Reading stops at the first text of another kind (another separator, a longer
// number, anything else), left untaken, or where the buffer or the block could end before the
// next number does. Returns the number of ints taken; q then is after the last one's text,
// or after its blank when one followed.
int32_t ints_in_buffer(const unsigned char*& q, const unsigned char* end, list_block& list) {
  unsigned char* const first = list.data + list.filled;
  unsigned char* out = first;
  const unsigned char* at = q;
  for (;;) {
    // As many numbers as surely fit into the rest of the buffer and of the block: one check
    // for all of them.
    const long fit = std::min((end - at) / INT_TEXT, (list.data + list.room - out) / 4);
    if (fit <= 0) break;
    unsigned char* const stop = out + 4 * fit;
    // Four numbers a round, then the rest one by one.
    auto take = [&] { return *at != '-' ? take_number<false>(at, at, out) : take_number<true>(at, at + 1, out); };
    while (stop - out >= 16) {
      if (!take() || !take() || !take() || !take()) goto done;
    }
    while (out != stop) {
      if (!take()) goto done;
    }
  }
done:
  const int32_t taken = int32_t((out - first) / 4);
  list.n += taken;
  list.filled = int(out - list.data);
  q = at;
  return taken;
}

// The elements of an innermost list of ints read from a stream, after its '[' up to and
// including its ']'; count gets their number. It reads exactly what the general loop below
// reads with read_element, scan_int and scan_char, and leaves the stream and its counters as
// that loop does, also where it fails; but it collects the values before they go to the echo
// buffer, and takes the usual text by ints_in_buffer. Everything else (other separators,
// longer numbers, the ends of the buffer, wrong text) goes the general way, one character at
// a time.
int scan_int_list(reader_t* r, writer_t* echo, int32_t* count, input_failure* why) {
  // The echo buffer's limit ends a list long before its count could overflow.
  static_assert(ECHO_LIMIT / 4 < uint32_t(INT32_MAX));
  cursor in(r);
  list_block list(echo, count);
  int c = in.get();
  for (;;) {
    // A number starts here: the usual text from it on is taken from the buffer. What follows
    // the numbers taken is read as what follows a number.
    if ((c == '-' || is_digit(c)) && in.back_over(c)) {
      if (list.room - list.filled < 4) {
        list.flush();
        list.set_room();
      }
      const int32_t taken = ints_in_buffer(in.p, in.end, list);
      c = in.get();
      if (taken > 0) goto separators;
    }
    {
      while (is_space(c)) c = in.get();
      const char* number = list.n > 0 ? "a number or ']'" : "a number";
      if (c == EOF) {
        list.finish();
        why->whole_number = true;
        return wrong_input(why, number);
      }
      int32_t value;
      const int got = read_int_text(in, c, &value, &why->number);
      if (got != INT_READ) {
        in.unget(c);
        list.finish();
        if (got == INT_TOO_LARGE) {
          why->int_too_large = true;
          return wrong_input();
        }
        why->whole_number = true;
        return wrong_input(why, number);
      }
      unsigned char bytes[4];
      write_i32(bytes, value);
      if (!list.append(bytes, 4)) return list.too_large(why);
    }
  separators:
    while (c == ' ' || c == '\t' || c == '\n') c = in.get();
    if (c == EOF) {
      list.finish();
      return wrong_input(why, "']'");
    }
    if (c == ']') break;
  }
  list.finish();
  return 0;
}

// The elements of an innermost list of chars read from a stream, as scan_int_list reads
// ints: each element is the next character, after the first one blanks and line ends
// between them are skipped, and the first character the loop below would give back to the
// stream is kept here as the next element instead.
int scan_char_list(reader_t* r, writer_t* echo, int32_t* count, input_failure* why) {
  static_assert(ECHO_LIMIT < uint32_t(INT32_MAX));
  cursor in(r);
  list_block list(echo, count);
  int c = in.get();
  if (c == EOF) {
    list.finish();
    return wrong_input(why, "a character");
  }
  for (;;) {
    const unsigned char element = static_cast<unsigned char>(c);
    if (list.filled < list.room) {
      list.data[list.filled++] = element;
      list.n++;
    } else if (!list.append(&element, 1)) {
      return list.too_large(why);
    }
    do c = in.get();
    while (c == ' ' || c == '\t' || c == '\n');
    if (c == EOF) {
      list.finish();
      return wrong_input(why, "']'");
    }
    if (c == ']') break;
  }
  list.finish();
  return 0;
}

// float_text for the usual text of a stream's float, a plain decimal such as "-12.375"
// that plain_decimal converts, when the stream's buffer holds all of it: the value, and
// the cursor just after the text (where float_text leaves it). False, with nothing taken,
// for any other text.
bool plain_float_in_buffer(cursor& in, float* out) {
  const unsigned char* q = in.p;
  // The text is cut at 32 characters (leading zeros make it longer than its digits); the
  // character after it is looked at.
  if (!in.f || in.end - q < 34) return false;
  const unsigned char* const stop = q + 32;
  const bool negative = *q == '-';
  if (negative || *q == '+') q++;
  const unsigned char* const first = q;
  const unsigned char* dot = nullptr;
  uint64_t mantissa = 0;
  for (; q != stop; q++) {
    const unsigned d = unsigned(*q) - '0';
    if (d <= 9)
      mantissa = mantissa * 10 + d;
    else if (*q == '.' && !dot)
      dot = q;
    else
      break;
  }
  // An exponent or a hex prefix makes another text; so does a text without digits. The
  // mantissa and the fraction digits only grow: within plain_decimal's bounds at the end,
  // they were all along (18 digits cannot wrap the mantissa).
  const long digits = (q - first) - (dot != nullptr);
  const int fraction_digits = dot ? int(q - dot - 1) : 0;
  if (q == stop || digits == 0 || digits > 18 || lower(*q) == 'e' || lower(*q) == 'x') return false;
  if (mantissa >= (uint64_t(1) << 50) || fraction_digits > 10) return false;
  float value;
  if (!plain_decimal(mantissa, fraction_digits, &value)) return false;
  *out = negative ? -value : value;
  in.p = q;
  return true;
}

// The elements of an innermost list of floats read from a stream, as read_element and the
// loop below read them (a character after the separators is given back and read again as
// the next element), but on one cursor over the stream's buffer.
int scan_float_list(reader_t* r, writer_t* echo, int32_t* count, input_failure* why) {
  static_assert(ECHO_LIMIT / 4 < uint32_t(INT32_MAX));
  cursor in(r);
  list_block list(echo, count);
  for (;;) {
    float f;
    if (!plain_float_in_buffer(in, &f) && float_text(in, &f) != 1) {
      list.finish();
      return wrong_input(why, list.n > 0 ? "a number or ']'" : "a number");
    }
    // An array float keeps the value of its six-decimal text.
    unsigned char bytes[4];
    write_f32(bytes, six_decimal_float(f));
    if (!list.append(bytes, 4)) return list.too_large(why);
    int c;
    do c = in.get();
    while (c == ' ' || c == '\t' || c == '\n');
    if (c == EOF) {
      list.finish();
      return wrong_input(why, "']'");
    }
    if (c == ']') break;
    in.unget(c);
  }
  list.finish();
  return 0;
}

int scan_list(reader_t* r, writer_t* echo, const io_variable_t* var, int32_t* sizes, int depth, int first,
              input_failure* why) {
  unsigned char c;
  // Text before the list is skipped; when no list follows, the message points at its start.
  bool in_word = false;
  why->skipped_column = 0;
  why->skipped.clear();
  do {
    if (scan_char(r, &c) != 1) return wrong_input(why, "'['");
    if (c != '[' && !is_space(c) && (why->skipped_column == 0 || in_word)) {
      if (why->skipped_column == 0) {
        reader_position(r, &why->skipped_line, &why->skipped_column);
        why->skipped_column--;  // at the character just read
        in_word = true;
      }
      if (why->skipped.size() < 16) why->skipped += char(c);
    } else if (why->skipped_column > 0) {
      in_word = false;
    }
  } while (c != '[');

  bool innermost = depth >= int(var->dims) - 1;
  int esize = count_size(var);
  bool has_float = false, reads_text = var->layout_len >= 2;
  for (uint32_t i = 0; i < var->layout_len; i++) {
    has_float |= var->layout[i] == LAYOUT_FLOAT;
    reads_text |= var->layout[i] <= LAYOUT_CHAR;
  }
  unsigned char small[1024];
  std::vector<unsigned char> large;
  unsigned char* scratch = small;
  if (innermost && esize > int(sizeof small)) {
    large.resize(size_t(esize));
    scratch = large.data();
  }

  int32_t count = 0;
  if (innermost && r->mode && var->layout_len == 1 && var->layout[0] == LAYOUT_INT) {
    if (scan_int_list(r, echo, &count, why) != 0) return -1;
  } else if (innermost && r->mode && var->layout_len == 1 && var->layout[0] == LAYOUT_CHAR) {
    if (scan_char_list(r, echo, &count, why) != 0) return -1;
  } else if (innermost && r->mode && var->layout_len == 1 && var->layout[0] == LAYOUT_FLOAT) {
    if (scan_float_list(r, echo, &count, why) != 0) return -1;
  } else {
    for (;;) {
      if (!innermost) {
        if (scan_list(r, echo, var, sizes, depth + 1, first && count == 0, why) != 0) return -1;
      } else {
        if (read_element(r, scratch, var, count > 0, why) != 0) return -1;
        if (has_float) {
          // An array float keeps the value of its six-decimal text.
          unsigned char* p = scratch;
          for (uint32_t i = 0; i < var->layout_len; i++) {
            if (var->layout[i] == LAYOUT_FLOAT) write_f32(p, six_decimal_float(read_f32(p)));
            p += var->layout[i] == LAYOUT_CHAR ? 1 : var->layout[i] <= LAYOUT_FLOAT ? 4 : 0;
          }
        }
        if (uint64_t(echo->length) + uint64_t(esize) > g_echo_limit) return array_too_large(why);
        out_raw(echo, scratch, esize);
      }
      if (count == INT32_MAX) {
        why->too_large = true;
        return wrong_size();
      }
      count++;
      do
        if (scan_char(r, &c) != 1) return wrong_input(why, "']'");
      while (c == ' ' || c == '\t' || c == '\n');
      if (c == ']') break;
      // An element that reads no text (a layout of unknown codes) cannot make progress.
      if (innermost && !reads_text) return wrong_input(why, "']'");
      in_ungetc(r, c);
    }
  }
  if (first) {
    sizes[depth] = count;
  } else if (count != sizes[depth]) {
    why->count = count;
    why->first_count = sizes[depth];
    return wrong_size();
  }
  return 0;
}

// What the text holds where reading stopped, quoted: a bracket, brace or comma alone, or the
// word that starts there (cut at 16 characters); "end of input" when it holds nothing more.
// A stream reader loses these characters: reading has failed anyway.
std::string found_text(reader_t* r) {
  const unsigned char* p = r->mode ? nullptr : reinterpret_cast<const unsigned char*>(r->reached ? r->reached : r->pos);
  auto next = [&]() -> int {
    if (r->mode) return std::getc(r->stream);
    return *p ? *p++ : EOF;
  };
  int c = next();
  while (c != EOF && is_space(c)) c = next();
  if (c == EOF) return "end of input";
  std::string word;
  auto add = [&](int ch) {
    if (ch >= 0x20 && ch < 0x7f) {
      word += char(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(ch) & 0xff);
      word += hex;
    }
  };
  add(c);
  if (!std::strchr("[]{},", c))
    for (c = next(); c != EOF && !is_space(c) && !std::strchr("[]{},", c) && word.size() < 16; c = next()) add(c);
  return "'" + word + "'";
}

// Keeps where and why reading input variable v stopped, for the context line.
void note_input_failure(virtual_machine_t* vm, reader_t* r, uint32_t v, const input_failure& why) {
  vm_fault_t& f = vm->fault;
  f = vm_fault_t{};
  f.kind = FAULT_INPUT;
  f.input = v;
  reader_position(r, &f.line, &f.column);
  if (why.expected) {
    // The two slips seen most: commas between elements, and a fraction where an int goes.
    std::string found = found_text(r);
    if (why.skipped_column > 0 && std::strcmp(why.expected, "'['") == 0) {
      // No list after the skipped text: the text that stands where the list should.
      f.line = why.skipped_line;
      f.column = why.skipped_column;
      found = "'";
      for (char ch : why.skipped) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(ch) & 0xff);
        found += ch >= 0x20 && ch < 0x7f ? std::string(1, ch) : std::string(hex);
      }
      found += "'";
    }
    const char* hint = found == "','"                                  ? " (elements are separated by spaces)"
                       : why.whole_number && found.rfind("'.", 0) == 0 ? " (an int has no fraction)"
                                                                       : "";
    std::snprintf(f.detail, sizeof f.detail, "expected %s, found %s%s", why.expected, found.c_str(), hint);
  } else if (why.count >= 0) {
    if (f.column > 1) f.column--;  // at the list's closing bracket
    std::snprintf(f.detail, sizeof f.detail, "this list has %d element%s, the first list at its depth has %d",
                  why.count, why.count == 1 ? "" : "s", why.first_count);
  } else if (why.too_large) {
    std::snprintf(f.detail, sizeof f.detail, "the array is larger than an input array may be");
  } else if (why.memory) {
    std::snprintf(f.detail, sizeof f.detail, "the array does not fit in the memory limit");
  } else if (why.int_too_large) {
    // At the number's first character: it stands on one line, and reading stopped after it.
    if (f.column > why.number.length) f.column -= why.number.length;
    std::snprintf(f.detail, sizeof f.detail, "found '%s%s' (does not fit in an int: -2147483648..2147483647)",
                  why.number.head, uint64_t(why.number.n) < why.number.length ? "..." : "");
  }
}

}  // namespace

int read_var(reader_t* r, unsigned char* dest, const io_variable_t* var) {
  input_failure why;
  return read_element(r, dest, var, false, &why);
}

int scan_array(reader_t* r, writer_t* echo, const io_variable_t* var, int32_t* sizes, int depth, int first) {
  input_failure why;
  return scan_list(r, echo, var, sizes, depth, first, &why);
}

int read_input(reader_t* r, virtual_machine_t* vm) {
  if (vm->n_in == 0) return 0;
  thread_t* root = root_thread(vm);
  for (uint32_t v = 0; v < vm->n_in; v++) {
    const io_variable_t* var = &vm->in_vars[v];
    input_failure why;
    if (var->dims == 0) {
      unsigned char* dest = get_addr(vm, root, var->address, uint32_t(count_size(var)));
      if (!dest) {
        report_error("input variable at %u lies outside memory", var->address);
        return -1;
      }
      if (read_element(r, dest, var, false, &why) != 0) {
        note_input_failure(vm, r, v, why);
        return -1;
      }
      continue;
    }
    int32_t sizes[256] = {};
    writer_t* echo = writer_t_new(WRITER_BUFFER);
    const uint64_t limit = vm->budget.max_memory;
    const uint64_t held = uint64_t(storage_in_use());
    g_echo_limit = limit == 0 ? ECHO_LIMIT : std::min<uint64_t>(ECHO_LIMIT, limit > held ? (limit - held) / 3 : 0);
    const int scanned = scan_list(r, echo, var, sizes, 0, 1, &why);
    g_echo_limit = ECHO_LIMIT;
    if (scanned != 0) {
      const uint64_t taken = uint64_t(echo->length);
      writer_t_delete(echo);
      note_input_failure(vm, r, v, why);
      if (why.memory) {
        // What the array with its next element would take: its text and its copy on the heap.
        const uint64_t asked = 3 * (taken + uint64_t(count_size(var)));
        report_error("memory limit reached: %llu > %llu bytes", (unsigned long long)(held + asked),
                     (unsigned long long)limit);
        return EXEC_LIMIT;
      }
      return -1;
    }
    // The echo buffer holds exactly the product of the sizes times the element size.
    uint32_t bytes = uint32_t(echo->length);
    if (uint64_t(vm->heap.size) + bytes > INPUT_HEAP_LIMIT) {
      writer_t_delete(echo);
      why.too_large = true;
      note_input_failure(vm, r, v, why);
      return wrong_size();
    }
    uint32_t offset = vm->heap.size;
    stack_t_alloc(&vm->heap, bytes);
    if (bytes) std::memcpy(vm->heap.data + offset, echo->buffer, bytes);
    writer_t_delete(echo);
    unsigned char* desc = get_addr(vm, root, var->address, 8 + 4 * uint32_t(var->dims));
    if (!desc) {
      report_error("input variable at %u lies outside memory", var->address);
      return -1;
    }
    write_i32(desc, int32_t(offset));
    write_i32(desc + 4, var->dims);
    for (int j = 0; j < var->dims; j++) write_i32(desc + 8 + 4 * j, sizes[j]);
  }
  return 0;
}

// ---- program output ----

// Each element counts as at least one byte, so an array never claims more elements than the
// heap has bytes.
int array_within_heap(const virtual_machine_t* vm, const io_variable_t* var, int ndims, const int32_t* sizes,
                      uint32_t offset) {
  uint64_t capacity = heap_bound(vm);
  uint64_t total = 1;
  for (int j = 0; j < ndims; j++) {
    if (sizes[j] < 0) return 0;
    if (sizes[j] == 0) return 1;
  }
  for (int j = 0; j < ndims; j++) {
    total *= uint64_t(sizes[j]);
    if (total > capacity) return 0;
  }
  uint64_t esize = uint64_t(count_size(var));
  if (esize == 0) esize = 1;
  return uint64_t(offset) + total * esize <= capacity;
}


void print_var(writer_t* w, const unsigned char* src, const io_variable_t* var) {
  out_buf ob(w, 1024);
  emit_element(ob, src, var);
}

void print_array(writer_t* w, virtual_machine_t* vm, const io_variable_t* var, int ndims, const int32_t* sizes,
                 uint32_t offset, int depth, uint64_t flat_index) {
  out_buf ob(w);
  emit_array(ob, vm->heap.data, var, ndims, sizes, offset, depth, flat_index, uint64_t(count_size(var)));
}

namespace {

// Prints var at src, or the array var with its descriptor at desc, within the output limit.
// 0, or EXEC_LIMIT after reporting the limit.
template <class Emit>
int emit_limited(writer_t* w, virtual_machine_t* vm, size_t block, Emit emit) {
  const uint64_t limit = vm->budget.max_output;
  uint64_t room = limit > vm->output_bytes ? limit - vm->output_bytes : 0;
  bool over;
  {
    out_buf ob(w, block);
    if (limit > 0) ob.allowed = &room;
    emit(ob);
    ob.put('\n');
    ob.flush();
    over = ob.over;
  }
  vm->output_bytes = limit > 0 ? limit - room : 0;
  if (!over) return 0;
  if (w->mode == WRITER_STREAM) std::fflush(w->stream);
  report_error("output limit reached: more than %llu bytes", (unsigned long long)limit);
  return EXEC_LIMIT;
}

}  // namespace

int write_output(writer_t* w, virtual_machine_t* vm, uint32_t i) {
  if (i >= vm->n_out) return 0;
  if (vm->budget.max_output > 0 && vm->output_bytes >= vm->budget.max_output) {
    report_error("output limit reached: more than %llu bytes", (unsigned long long)vm->budget.max_output);
    return EXEC_LIMIT;
  }
  const io_variable_t* var = &vm->out_vars[i];
  thread_t* root = root_thread(vm);
  if (var->dims > 0) {
    const unsigned char* desc = get_addr(vm, root, var->address, 8 + 4 * uint32_t(var->dims));
    if (!desc) {
      report_error("output variable at %u lies outside memory", var->address);
      return -2;
    }
    uint32_t offset = read_u32(desc);
    int32_t sizes[256];
    for (int j = 0; j < var->dims; j++) sizes[j] = read_i32(desc + 8 + 4 * j);
    if (!array_within_heap(vm, var, var->dims, sizes, offset)) {
      report_error("output array at %u lies outside the heap", var->address);
      return -2;
    }
    // Lists and elements to print: an array whose text would be absurd (empty lists
    // nested inside billions of others) is refused before any of it is printed.
    uint64_t items = 1, lists = 1;
    for (int j = 0; j < var->dims && lists > 0 && items <= OUTPUT_ITEM_LIMIT; j++) {
      lists *= uint64_t(sizes[j]);
      items += lists;
    }
    if (items > OUTPUT_ITEM_LIMIT) {
      report_error("output array at %u is too large to print", var->address);
      return -2;
    }
    return emit_limited(w, vm, 1 << 16, [&](out_buf& ob) {
      emit_array(ob, vm->heap.data, var, var->dims, sizes, offset, 0, 0, uint64_t(count_size(var)));
    });
  }
  const unsigned char* src = get_addr(vm, root, var->address, uint32_t(count_size(var)));
  if (!src) {
    report_error("output variable at %u lies outside memory", var->address);
    return -2;
  }
  return emit_limited(w, vm, 1024, [&](out_buf& ob) { emit_element(ob, src, var); });
}

// ---- listings ----

const char* mode_name(int mode) {
  switch (mode) {
    case MODE_EREW:
      return "EREW";
    case MODE_CREW:
      return "CREW";
    case MODE_CCRCW:
      return "cCRCW";
    default:
      return nullptr;
  }
}

void print_types(writer_t* w, virtual_machine_t* vm) {
  const debug_info_t* d = vm->debug;
  if (!d || d->n_types < 5) return;
  out_text(w, "types:\n");
  for (uint32_t t = 0; t < d->n_types; t++) {
    const type_info_t& type = d->types[t];
    if (type.n_members == 0) continue;
    out_text(w, "  %s ", type.name);
    out_text(w, " : {");
    for (uint32_t m = 0; m < type.n_members; m++)
      out_text(w, "%c %s %s", m == 0 ? ' ' : ',', debug_type_name(d, type.member_types[m]), type.member_names[m]);
    out_text(w, " }");
    out_text(w, "\n");
  }
}

void print_var_name(writer_t* w, virtual_machine_t* vm, uint32_t address) {
  const debug_info_t* d = vm->debug;
  if (!d || d->n_scopes == 0) return;
  const debug_scope_t& root = d->scopes[0];
  for (uint32_t v = 0; v < root.n_vars; v++) {
    const debug_variable_t& var = root.vars[v];
    if (var.addr != address) continue;
    out_text(w, "  %s %s", debug_type_name(d, var.type), var.name);
    if (var.dims > 0) {
      uint32_t dims = var.dims < 255 ? var.dims : 255;  // an array has at most 255
      out_text(w, "[");
      for (uint32_t k = 0; k < dims; k++) out_text(w, k ? ",_" : "_");
      out_text(w, "]");
    }
    return;
  }
}

void print_var_layout(writer_t* w, const io_variable_t* var) {
  for (uint32_t i = 0; i < var->layout_len; i++) {
    switch (var->layout[i]) {
      case LAYOUT_INT:
        out_text(w, "int ");
        break;
      case LAYOUT_FLOAT:
        out_text(w, "float ");
        break;
      case LAYOUT_CHAR:
        out_text(w, "char ");
        break;
      default:
        break;
    }
  }
}

void print_io_vars(writer_t* w, virtual_machine_t* vm, uint32_t count, const io_variable_t* table) {
  for (uint32_t i = 0; i < count; i++) {
    const io_variable_t* var = &table[i];
    out_text(w, "%010u (%08x) ", var->address, var->address);
    if (vm->debug)
      print_var_name(w, vm, var->address);
    else if (var->dims > 0)
      out_text(w, "(%d)", var->dims);
    else
      out_text(w, "   ");
    out_text(w, " : ");
    print_var_layout(w, var);
    out_text(w, "\n");
  }
}

io_variable_t* get_layout(io_variable_t* out, const debug_variable_t* var, virtual_machine_t* vm) {
  out->address = var->addr;
  out->dims = uint8_t(var->dims);
  out->layout_len = 0;
  out->layout = nullptr;
  if (include_layout_type(out, vm, var->type) != 0) return nullptr;
  return out;
}

int include_layout_type(io_variable_t* out, virtual_machine_t* vm, uint32_t type) {
  if (!vm->debug) return 0;
  return include_layout_type_at(out, vm->debug, type, 0) ? 0 : LAYOUT_REFUSED;
}

// ---- diagnostic dumps ----

void dump_header(writer_t* w, virtual_machine_t* vm) {
  const char* mode = mode_name(vm->mode);
  out_text(w, "data segment:       %d B\n", vm->data_size);
  out_text(w, "memory mode:        %s\n", mode ? mode : "(null)");
  out_text(w, "input variables:\n");
  print_io_vars(w, vm, vm->n_in, vm->in_vars);
  out_text(w, "output variables:\n");
  print_io_vars(w, vm, vm->n_out, vm->out_vars);
  out_text(w, "function addresses:\n");
  const debug_info_t* d = vm->debug;
  for (uint32_t i = 0; i < vm->n_fns; i++) {
    uint32_t address = uint32_t(vm->fns[i].code_address);
    out_text(w, "%03d %010u (%08x)", int(i), address, address);
    if (d) {
      const char* name = i < d->n_functions ? d->function_names[i] : "?";
      source_position_t at{"?", 0, 0};
      debug_function_position(d, i, &at);
      out_text(w, " %s (%s:%d.%d)", name, at.file, int(at.line), int(at.column));
    }
    out_text(w, "\n");
  }
}

void dump_debug_info(writer_t* w, virtual_machine_t* vm) {
  const debug_info_t* d = vm->debug;
  if (!d) return;
  out_text(w, "source files:\n");
  for (uint32_t i = 0; i < d->n_files; i++) out_text(w, "  %s\n", d->files[i]);
  print_types(w, vm);
  out_text(w, "root variables:\n");
  if (d->n_scopes == 0) return;
  const debug_scope_t& root = d->scopes[0];
  for (uint32_t v = 0; v < root.n_vars; v++) {
    uint32_t address = root.vars[v].addr;
    char mark = ' ';
    for (uint32_t i = 0; i < vm->n_out && mark == ' '; i++)
      if (vm->out_vars[i].address == address) mark = 'o';
    for (uint32_t i = 0; i < vm->n_in && mark == ' '; i++)
      if (vm->in_vars[i].address == address) mark = 'i';
    out_text(w, " %010u (%08x) %c", address, address, mark);
    print_var_name(w, vm, address);
    out_text(w, "\n");
  }
}

void print_code(writer_t* w, const unsigned char* code, int length) {
  int offset = 0;
  while (offset < length) {
    int op = code[offset];
    if (op > N_OPCODES) {  // beyond "???", the last entry of the name table
      out_text(w, "???\n");
      offset++;
      continue;
    }
    out_text(w, "%010d (%08x) ", offset, unsigned(offset));
    offset = disassemble_instr(w, code, length, offset);
    out_text(w, "\n");
  }
}

}  // namespace kx
