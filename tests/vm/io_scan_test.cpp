// The formatted reads of program input against the C library's own "%d", "%f" and "%c":
// same result, same stored value, same characters consumed, from strings and from streams.
// Ints depart in one point: a number that does not fit an int is refused, where "%d" cuts it.
// Also the six-decimal rounding of array floats and the "%f" text of output floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/reader.h"
#include "common/writer.h"
#include "vm/io.h"

namespace kx {
namespace {

// Texts that walk every branch of the number syntax: signs, hexadecimal floats, exponents
// without digits, "nan"/"inf"/"infinity" and their prefixes, overflow, white space.
const char* const kTexts[] = {
    "", " ", "\t\n\v\f\r 7", "5 x", "12 34", "-", "+", "- 5", "-x", "+.5", ".", ".5", "5.", ".e5", "1e", "1ex",
    "1e+", "1e+x", "1e-3", "1E5", "1.5e3", "1.e5", "0e", "0.e", "1.2.3", "1e5.3", "e5", "0", "-0", "00012",
    "0x", "0X", "0xg", "0x.", "0x1p3", "0x1P-2", "0x1.8p", "0x1e", "0xp3", "-0x1p1", "0x1.fffffep127",
    "i", "in", "inf", "infx", "infi", "infinit", "infinitx", "infinity", "INFINITY", "-inf", "+Inf",
    "n", "na", "nan", "nAn", "-nan", "nan(12)", "nax", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "4294967297", "9223372036854775807", "9223372036854775808", "99999999999999999999",
    "-99999999999999999999", "1e39", "-1e39", "1e-50", "3.4028235e38", "0.1234567", "1,2", "[1 2]",
    "{x 5}", "\x80\xff", "5\x01", "--5", "+-5", "1_000", "0.000000000000000000000000000000000000000000001",
};

// Random texts over the characters the number syntax cares about.
std::vector<std::string> random_texts(unsigned seed, int count) {
  static const char alphabet[] = "0123456789+-.eExXpPaAfFnNiItTyY \t\n\r(),[]{}_";
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> len(0, 10), pick(0, int(sizeof alphabet) - 2);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    std::string s;
    for (int n = len(gen); n > 0; n--) s += alphabet[pick(gen)];
    out.push_back(s);
  }
  return out;
}

// Random decimals of up to 18 digits with a sign and a point somewhere: the texts that the
// conversion of plain decimals handles without strtof, and the ones just beyond it.
std::vector<std::string> random_decimals(unsigned seed, int count) {
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    std::string s = gen() % 3 == 0 ? "-" : gen() % 5 == 0 ? "+" : "";
    int digits = 1 + int(gen() % 18), point = int(gen() % uint32_t(digits + 2)) - 1;
    for (int d = 0; d < digits; d++) {
      if (d == point) s += '.';
      s += char('0' + (d == 0 && gen() % 2 ? 0 : gen() % 10));
    }
    if (point == digits) s += '.';
    out.push_back(s);
  }
  for (const char* s : {"16777216", "16777217", "0.16777217", "1.6777215", "0.0000000001", "0.00000000001",
                        "9999999.5", "-0.0", "00000000000001.5", "0.1", "3.4028235", "1e10", "1125899906842623",
                        "1125899906842624", "0.1125899906842623", "16777217.5", "33554433", "0.000000000050000000"})
    out.push_back(s);
  return out;
}

std::vector<std::string> all_texts() {
  std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
  for (const std::string& s : random_texts(7, 20000)) texts.push_back(s);
  for (const std::string& s : random_decimals(5, 200000)) texts.push_back(s);
  return texts;
}

// One conversion of the C library and of ours on a string: result, value bits, consumed.
struct outcome {
  int result;
  uint32_t bits;  // value bits on success
  long consumed;  // characters consumed on success
  bool operator==(const outcome&) const = default;
};

template <class T>
outcome libc_string(const std::string& s, const char* format) {
  T v{};
  int n = -1;
  int r = std::sscanf(s.c_str(), format, &v, &n);
  outcome o{r, 0, 0};
  if (r == 1) {
    std::memcpy(&o.bits, &v, sizeof v);
    o.consumed = n;
  }
  return o;
}

template <class T, class Scan>
outcome ours_string(const std::string& s, Scan scan) {
  std::string copy = s;
  reader_t* r = reader_t_new(READER_STRING, copy.data());
  T v{};
  int result = scan(r, &v);
  outcome o{result, 0, 0};
  if (result == 1) {
    std::memcpy(&o.bits, &v, sizeof v);
    o.consumed = r->pos - r->start;
  } else {
    EXPECT_EQ(r->pos, r->start) << "a failed read must not move a string reader: '" << s << "'";
  }
  reader_t_delete(r);
  return o;
}

void PrintTo(const outcome& o, std::ostream* os) {
  *os << "{result " << o.result << ", bits " << o.bits << ", consumed " << o.consumed << "}";
}

// "%ld" read as an int: a value outside the range of an int is refused, and a string reader
// is left where it was.
outcome libc_int_string(const std::string& s) {
  long v = 0;
  int n = -1;
  int r = std::sscanf(s.c_str(), "%ld%n", &v, &n);
  if (r != 1) return {r, 0, 0};
  if (v < INT32_MIN || v > INT32_MAX) return {SCAN_TOO_LARGE, 0, 0};
  return {1, uint32_t(int32_t(v)), n};
}

TEST(ScanString, IntMatchesPercentDWithinTheRangeOfAnInt) {
  for (const std::string& s : all_texts())
    ASSERT_EQ(ours_string<int32_t>(s, scan_int), libc_int_string(s)) << "text '" << s << "'";
  // Beyond 64 bits too, and however long.
  for (const std::string& s : {std::string(100000, '9'), "-" + std::string(30, '1'), std::string("+4294967296")})
    ASSERT_EQ(ours_string<int32_t>(s, scan_int), (outcome{SCAN_TOO_LARGE, 0, 0})) << "text '" << s << "'";
}

TEST(ScanString, FloatMatchesPercentF) {
  for (const std::string& s : all_texts())
    ASSERT_EQ(ours_string<float>(s, scan_float), libc_string<float>(s, "%f%n")) << "text '" << s << "'";
}

TEST(ScanString, CharMatchesPercentC) {
  for (const std::string& s : {std::string(""), std::string(" x"), std::string("\n"), std::string("\xff")})
    ASSERT_EQ(ours_string<unsigned char>(s, scan_char), libc_string<char>(s, "%c%n")) << "text '" << s << "'";
}

// On a stream: the conversion, then a "%c" read, then whatever is left. This pins what the
// conversion consumed, its push-back, and that an end of input stays an end.
struct stream_outcome {
  int result;
  uint32_t bits;
  int next_result;
  int next_char;
  std::string rest;
  bool operator==(const stream_outcome&) const = default;
};

FILE* stream_of(const std::string& s) {
  FILE* f = std::tmpfile();
  std::fwrite(s.data(), 1, s.size(), f);
  std::rewind(f);
  return f;
}

std::string rest_of(FILE* f) {
  std::string rest;
  int c;
  while ((c = std::fgetc(f)) != EOF) rest += char(c);
  return rest;
}

template <class T>
stream_outcome libc_stream(const std::string& s, const char* format) {
  FILE* f = stream_of(s);
  T v{};
  stream_outcome o{std::fscanf(f, format, &v), 0, 0, 0, {}};
  if (o.result == 1) std::memcpy(&o.bits, &v, sizeof v);
  char c = 0;
  o.next_result = std::fscanf(f, "%c", &c);
  if (o.next_result == 1) o.next_char = static_cast<unsigned char>(c);
  o.rest = rest_of(f);
  std::fclose(f);
  return o;
}

template <class T, class Scan>
stream_outcome ours_stream(const std::string& s, Scan scan) {
  FILE* f = stream_of(s);
  reader_t* r = reader_t_new(READER_STREAM, f);
  T v{};
  stream_outcome o{scan(r, &v), 0, 0, 0, {}};
  if (o.result == 1) std::memcpy(&o.bits, &v, sizeof v);
  unsigned char c = 0;
  o.next_result = scan_char(r, &c);
  if (o.next_result == 1) o.next_char = c;
  o.rest = rest_of(f);
  reader_t_delete(r);
  std::fclose(f);
  return o;
}

void PrintTo(const stream_outcome& o, std::ostream* os) {
  *os << "{result " << o.result << ", bits " << o.bits << ", next " << o.next_result << "/" << o.next_char
      << ", rest '" << o.rest << "'}";
}

TEST(ScanStream, IntAndFloatMatchTheLibraryOnStreams) {
  std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
  for (const std::string& s : random_texts(11, 1500)) texts.push_back(s);
  texts.push_back(std::string("5\0x", 3));  // a NUL byte is an ordinary character on a stream
  for (const std::string& s : texts) {
    // "%d" consumes what "%ld" consumes; a value that does not fit an int is refused.
    stream_outcome expected = libc_stream<int>(s, "%d");
    long v = 0;
    if (expected.result == 1 && std::sscanf(s.c_str(), "%ld", &v) == 1 && (v < INT32_MIN || v > INT32_MAX)) {
      expected.result = SCAN_TOO_LARGE;
      expected.bits = 0;
    }
    ASSERT_EQ(ours_stream<int32_t>(s, scan_int), expected) << "int, text '" << s << "'";
    ASSERT_EQ(ours_stream<float>(s, scan_float), libc_stream<float>(s, "%f")) << "float, text '" << s << "'";
  }
}

TEST(ScanString, SuccessiveReadsAdvanceTheStringReader) {
  char text[] = "12 34";
  reader_t* r = reader_t_new(READER_STRING, text);
  int32_t a = 0, b = 0;
  EXPECT_EQ(scan_int(r, &a), 1);
  EXPECT_EQ(scan_int(r, &b), 1);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(r->pos, text + 5);
  EXPECT_EQ(scan_int(r, &a), EOF);
  reader_t_delete(r);
}

// Floats with special meaning for six decimals: exact ties (k/128), values just around the
// rounding points, zero signs, subnormals, the whole-number range and non-finite values.
std::vector<float> float_cases(int random_count) {
  std::vector<float> v = {0.0f, -0.0f, 0.5f, 0.0078125f, -0.0078125f, 0.0234375f, 1.0f / 3, 0.1234567f,
                          0.1234565f, 2.5f, 1e-7f, -1e-7f, 4.9e-7f, 5e-7f, 5.1e-7f, 1e-45f, -1e-45f,
                          8388607.5f, 8388608.0f, 16777217.0f, 999999.9f, 1e9f, -1e9f, 3.4028235e38f,
                          INFINITY, -INFINITY, NAN, -NAN, 123456.789f, -0.0000005f};
  std::mt19937 gen(3);
  for (int i = 0; i < random_count; i++) {
    uint32_t bits = gen();
    float f;
    std::memcpy(&f, &bits, 4);
    v.push_back(f);
    // Also values of ordinary size, where the six decimals matter.
    v.push_back(float(int32_t(gen() % 2000000) - 1000000) / float(1 + gen() % 100000));
  }
  return v;
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// six_decimal_float(f) is the float read back from f printed with "%f".
void expect_text_round_trip(float f) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", double(f));
  ASSERT_EQ(bits_of(six_decimal_float(f)), bits_of(std::strtof(text, nullptr))) << text;
}

// [1, 2) holds many rounding decisions: every unit of it, or every stride-th one.
void check_one_to_two(int stride) {
  float f = 1.0f;
  while (f < 2.0f) {
    ASSERT_NO_FATAL_FAILURE(expect_text_round_trip(f));
    for (int i = 0; i < stride && f < 2.0f; i++) f = std::nextafter(f, 2.0f);
  }
}

TEST(SixDecimals, MatchesTheTextRoundTrip) {
  for (float f : float_cases(20000)) ASSERT_NO_FATAL_FAILURE(expect_text_round_trip(f));
  check_one_to_two(97);  // a prime stride, so the sample meets every last-digit pattern
}

TEST(SixDecimalsExhaustive, MatchesTheTextRoundTrip) {
  for (float f : float_cases(500000)) ASSERT_NO_FATAL_FAILURE(expect_text_round_trip(f));
  check_one_to_two(1);
}

TEST(SixDecimals, PrintedFloatsMatchPercentF) {
  std::vector<float> cases = float_cases(200000);
  std::vector<unsigned char> heap(cases.size() * 4);
  for (size_t i = 0; i < cases.size(); i++) write_f32(heap.data() + 4 * i, cases[i]);
  // Printed through print_var one by one into one buffer writer.
  writer_t* w = writer_t_new(WRITER_BUFFER);
  uint8_t code = LAYOUT_FLOAT;
  io_variable_t var{0, 0, 1, &code};
  for (size_t i = 0; i < cases.size(); i++) {
    print_var(w, heap.data() + 4 * i, &var);
    out_text(w, "\n");
  }
  const char* line = w->buffer;
  for (float f : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%f", double(f));
    const char* end = std::strchr(line, '\n');
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(std::string(line, size_t(end - line)), expected);
    line = end + 1;
  }
  EXPECT_EQ(*line, '\0');
  writer_t_delete(w);
}

}  // namespace
}  // namespace kx
