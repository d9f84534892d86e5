// Program input: what each layout accepts, what it stores, and that every malformed text
// ends in "wrong input" or "wrong input size", from a string reader and from a stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "tests/support/assembler.h"
#include "vm/diagnose.h"
#include "vm/io.h"

namespace kx {
namespace {

using test::binary_file;
using test::io_var_spec;

constexpr unsigned char I = LAYOUT_INT, F = LAYOUT_FLOAT, C = LAYOUT_CHAR;

struct var_shape {
  std::vector<unsigned char> layout;
  int dims;
};

// A machine whose input variable i is also its output variable i, at address 64 * i.
virtual_machine_t* machine_for(const std::vector<var_shape>& vars) {
  binary_file f;
  f.data_size = int32_t(64 * vars.size());
  for (size_t i = 0; i < vars.size(); i++) {
    io_var_spec setup{int32_t(64 * i), vars[i].dims, vars[i].layout};
    f.inputs.push_back(setup);
    f.outputs.push_back(setup);
  }
  f.code = test::assemble("ENDVM");
  test::bytes_t bytes = f.bytes();
  virtual_machine_t* vm = nullptr;
  EXPECT_EQ(virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm), LOAD_OK);
  return vm;
}

// A stream over a file holding text, not read yet, and the buffer it reads through: size 0
// leaves the buffering to the C library, 1 makes the stream unbuffered, and any other size
// gives it a buffer of exactly that many bytes of its own (the C library would choose its
// own size for a buffer it allocates), so that reading beyond it is seen by the sanitizers.
struct text_stream {
  FILE* f;
  std::unique_ptr<char[]> buffer;

  text_stream(const std::string& text, size_t size) {
    FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    // A stream of its own over the file, so that its buffering is set before its first read.
    f = fdopen(dup(fileno(file)), "r");
    std::fclose(file);
    std::rewind(f);
    if (size == 1) {
      std::setvbuf(f, nullptr, _IONBF, 0);
    } else if (size > 1) {
      buffer.reset(new char[size]);
      std::setvbuf(f, buffer.get(), _IOFBF, size);
    }
  }
  text_stream(const text_stream&) = delete;
  text_stream& operator=(const text_stream&) = delete;
  ~text_stream() { std::fclose(f); }
};

// What a stream has left.
std::string rest_of(FILE* f) {
  std::string rest;
  for (int c = std::getc(f); c != EOF; c = std::getc(f)) rest += char(c);
  return rest;
}

// Reads the input text into a fresh machine and prints its variables back, one per line;
// after a failure the result is "!" and the last reported message.
std::string read_then_print(const std::vector<var_shape>& vars, const std::string& input, bool stream,
                            size_t buffer = 0) {
  virtual_machine_t* vm = machine_for(vars);
  clear_errors();
  std::string text = input;  // a string reader may write into its text
  std::unique_ptr<text_stream> source;
  FILE* f = nullptr;
  reader_t* r;
  if (stream) {
    source = std::make_unique<text_stream>(input, buffer);
    f = source->f;
    r = reader_t_new(READER_STREAM, f);
  } else {
    r = reader_t_new(READER_STRING, text.data());
  }
  int result = read_input(r, vm);
  if (!stream) {
    EXPECT_LE(r->pos, text.data() + text.size());
  }
  std::string out;
  if (result != 0) {
    EXPECT_EQ(result, -1);
    EXPECT_GE(errnum(), 1);
    out = std::string("!") + (errnum() ? get_error_msg(errnum() - 1) : "");
  } else {
    EXPECT_EQ(errnum(), 0);
    writer_t* w = writer_t_new(WRITER_BUFFER);
    for (uint32_t i = 0; i < vm->n_out; i++) EXPECT_EQ(write_output(w, vm, i), 0);
    out = std::string(w->buffer, size_t(w->length));
    writer_t_delete(w);
    // A stream reader counts the characters it took: the stream holds the rest.
    if (stream) {
      EXPECT_EQ(rest_of(f), input.substr(std::min(size_t(r->taken), input.size()))) << "input '" << input << "'";
    }
  }
  reader_t_delete(r);
  virtual_machine_t_delete(vm);
  clear_errors();
  return out;
}

struct Case {
  var_shape var;
  const char* input;
  const char* expected;  // printed value with its line end, or "!" and the message
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    for (bool stream : {false, true})
      EXPECT_EQ(read_then_print({c.var}, c.input, stream), c.expected)
          << (stream ? "stream" : "string") << " input '" << c.input << "'";
}

const std::string WRONG = "!wrong input";
const std::string WRONG_SIZE = "!wrong input size";

TEST(Input, AcceptedTextsPerLayout) {
  run_cases({
      {{{I}, 0}, "42", "42\n"},
      {{{I}, 0}, " \n\t-7 rest", "-7\n"},
      {{{I}, 0}, "+5x", "5\n"},
      {{{I}, 0}, "2147483647", "2147483647\n"},
      {{{I}, 0}, "-2147483648", "-2147483648\n"},
      {{{I}, 1}, "[-2147483648 2147483647]", "[-2147483648 2147483647]\n"},
      {{{F}, 0}, "2.5", "2.500000\n"},
      {{{F}, 0}, "1e39", "inf\n"},
      {{{F}, 0}, "-1e-50", "-0.000000\n"},
      {{{F}, 0}, "0x1p3", "8.000000\n"},
      {{{F}, 0}, "1ex", "1.000000\n"},
      {{{C}, 0}, "x", "x\n"},
      {{{C}, 0}, " x", " \n"},
      {{{C, I}, 0}, "{x 5}", "{ x 5 }\n"},
      {{{C, I}, 0}, "anything{x 5 and more}", "{ x 5 }\n"},
      {{{I, F, C}, 0}, "{7 2.5x}", "{ 7 2.500000 x }\n"},
      {{{I}, 1}, "[1 2 3]", "[1 2 3]\n"},
      {{{I}, 1}, "junk[ 1 2 ]", "[1 2]\n"},
      {{{I}, 1}, "[1\n2]", "[1 2]\n"},
      {{{I}, 1}, "[1\r\n2]", "[1 2]\n"},
      {{{I}, 1}, "[1\r2]", "[1 2]\n"},
      {{{I}, 1}, "[1\t 2 \n]", "[1 2]\n"},
      {{{F}, 1}, "[0.1234567 2]", "[0.123457 2.000000]\n"},
      {{{C}, 1}, "[abc]", "[a b c]\n"},
      {{{C}, 1}, "[a\r\nb]", "[a \r b]\n"},
      {{{C}, 1}, "[,]", "[,]\n"},
      {{{I, I}, 1}, "[{1 2},{3 4}]", "[{ 1 2 } { 3 4 }]\n"},
      {{{C, F}, 1}, "[{a 1.5} {b -2}]", "[{ a 1.500000 } { b -2.000000 }]\n"},
      {{{I}, 2}, "[[1 2 3] [4 5 6]]", "[[1 2 3] [4 5 6]]\n"},
      {{{I}, 2}, "[[1 2 3],[4 5 6]]", "[[1 2 3] [4 5 6]]\n"},
      {{{I}, 2}, "[\n [1 2 3]\n [4 5 6]\n]\n", "[[1 2 3] [4 5 6]]\n"},
      {{{I}, 3}, "[[[1 2] [3 4]] [[5 6] [7 8]]]", "[[[1 2] [3 4]] [[5 6] [7 8]]]\n"},
      {{{C}, 2}, "[[ab] [cd]]", "[[a b] [c d]]\n"},
  });
}

TEST(Input, MalformedTextsEndInWrongInput) {
  std::string garbage = "\x01\x02\xff\xfe\x80[\x7f";
  run_cases({
      // scalars
      {{{I}, 0}, "", WRONG.c_str()},
      {{{I}, 0}, "   \n", WRONG.c_str()},
      {{{I}, 0}, "x", WRONG.c_str()},
      {{{I}, 0}, "-", WRONG.c_str()},
      {{{I}, 0}, garbage.c_str(), WRONG.c_str()},
      {{{F}, 0}, "", WRONG.c_str()},
      {{{F}, 0}, ".", WRONG.c_str()},
      {{{F}, 0}, "e5", WRONG.c_str()},
      {{{F}, 0}, "0x", WRONG.c_str()},
      {{{F}, 0}, "infinit", WRONG.c_str()},
      {{{C}, 0}, "", WRONG.c_str()},
      {{{C, I}, 0}, "{ x 5}", WRONG.c_str()},
      {{{C, I}, 0}, "{x", WRONG.c_str()},
      {{{C, I}, 0}, "{x 5", WRONG.c_str()},
      {{{C, I}, 0}, "x 5}", WRONG.c_str()},
      {{{I, F, C}, 0}, "{7 x}", WRONG.c_str()},
      // one dimension
      {{{I}, 1}, "", WRONG.c_str()},
      {{{I}, 1}, "1 2 3", WRONG.c_str()},
      {{{I}, 1}, "[", WRONG.c_str()},
      {{{I}, 1}, "[]", WRONG.c_str()},
      {{{I}, 1}, "[1", WRONG.c_str()},
      {{{I}, 1}, "[1 2", WRONG.c_str()},
      {{{I}, 1}, "[1 2 ", WRONG.c_str()},
      {{{I}, 1}, "[1,2]", WRONG.c_str()},
      {{{I}, 1}, "[1 x]", WRONG.c_str()},
      {{{I}, 1}, "[[1]]", WRONG.c_str()},
      {{{I}, 1}, garbage.c_str(), WRONG.c_str()},
      {{{F}, 1}, "[1.5 .]", WRONG.c_str()},
      {{{C}, 1}, "[", WRONG.c_str()},
      {{{C}, 1}, "[]", WRONG.c_str()},
      {{{C}, 1}, "[ab", WRONG.c_str()},
      {{{I, I}, 1}, "[{1 2} {3", WRONG.c_str()},
      {{{I, I}, 1}, "[{1 2} {3 4]", WRONG.c_str()},
      {{{I, I}, 1}, "[{1 x}]", WRONG.c_str()},
      {{{I, I}, 1}, "[1 2]", WRONG.c_str()},
      // nested lists: truncated, too shallow, too deep, sizes that differ
      {{{I}, 2}, "[[1 2] [3 4]", WRONG.c_str()},
      {{{I}, 2}, "[[1 2] 3]", WRONG.c_str()},
      {{{I}, 2}, "[1 2]", WRONG.c_str()},
      {{{I}, 2}, "[[[1]]]", WRONG.c_str()},
      {{{I}, 2}, "[[]]", WRONG.c_str()},
      {{{I}, 2}, "[[1 2] [3]]", WRONG_SIZE.c_str()},
      {{{I}, 2}, "[[1] [2 3]]", WRONG_SIZE.c_str()},
      {{{I}, 2}, "[[1] [2] [3 4]]", WRONG_SIZE.c_str()},
      {{{I}, 3}, "[[[1 2] [3 4]] [[5 6]]]", WRONG_SIZE.c_str()},
      {{{I}, 3}, "[[[1 2] [3 4]] [[5 6] [7]]]", WRONG_SIZE.c_str()},
      {{{I}, 3}, "[[[1 2] [3 4]] [[5 6] [7 8]]", WRONG.c_str()},
      {{{C}, 2}, "[[ab] [c]]", WRONG_SIZE.c_str()},
      {{{C}, 2}, garbage.c_str(), WRONG.c_str()},
  });
}

// The context line after a failed read, as kxrun writes it after the message; a stream
// reader's stream buffered as text_stream says, and what it has left after the line is
// made in rest.
std::string context_after(const std::vector<var_shape>& vars, const std::string& input, bool stream,
                          size_t buffer = 0, std::string* rest = nullptr) {
  virtual_machine_t* vm = machine_for(vars);
  std::string text = input;
  std::unique_ptr<text_stream> source = stream ? std::make_unique<text_stream>(input, buffer) : nullptr;
  FILE* f = source ? source->f : nullptr;
  reader_t* r = stream ? reader_t_new(READER_STREAM, f) : reader_t_new(READER_STRING, text.data());
  EXPECT_EQ(read_input(r, vm), -1) << input;
  reader_t_delete(r);
  writer_t* w = writer_t_new(WRITER_BUFFER);
  describe_fault(w, vm);
  std::string out(w->buffer, size_t(w->length));
  if (f && rest) *rest = rest_of(f);
  writer_t_delete(w);
  virtual_machine_t_delete(vm);
  clear_errors();
  return out;
}

TEST(Input, ContextSaysWhereReadingStoppedAndWhy) {
  const struct {
    std::vector<var_shape> vars;
    const char* input;
    const char* context;
  } cases[] = {
      {{{{I}, 0}}, "", "input 1: line 1, column 1: expected a number, found end of input"},
      {{{{I}, 0}, {{F}, 0}}, "7\n\n  x1", "input 2: line 3, column 3: expected a number, found 'x1'"},
      {{{{I}, 1}}, "[1 2,3]", "input 1: line 1, column 5: expected a number or ']', found ',' (elements are separated by spaces)"},
      {{{{I}, 1}}, "[1\n 2.5]", "input 1: line 2, column 3: expected a number or ']', found '.5' (an int has no fraction)"},
      {{{{F}, 1}}, "[1 two]", "input 1: line 1, column 4: expected a number or ']', found 'two'"},
      {{{{I}, 1}}, "[]", "input 1: line 1, column 2: expected a number, found ']'"},
      {{{{I}, 1}}, "[1 2", "input 1: line 1, column 5: expected ']', found end of input"},
      // No list: at the text that stands where it should.
      {{{{I}, 1}}, "1 2 3", "input 1: line 1, column 1: expected '[', found '1'"},
      {{{{I}, 1}}, "\n\n   abc def", "input 1: line 3, column 4: expected '[', found 'abc'"},
      {{{{I}, 1}}, "", "input 1: line 1, column 1: expected '[', found end of input"},
      {{{{I}, 0}, {{I}, 1}}, "5 \n 7", "input 2: line 2, column 2: expected '[', found '7'"},
      {{{{I}, 2}}, "[[1 2] x", "input 1: line 1, column 8: expected '[', found 'x'"},
      {{{{I}, 1}}, "[1 \x01]", "input 1: line 1, column 4: expected a number or ']', found '\\x01'"},
      {{{{C, I}, 0}}, "{a 5", "input 1: line 1, column 5: expected '}', found end of input"},
      {{{{C, I}, 1}}, "[{a 1} {b x}]", "input 1: line 1, column 11: expected a number, found 'x'"},
      {{{{I}, 2}}, "[[1 2]\n [3]]", "input 1: line 2, column 4: this list has 1 element, the first list at its depth has 2"},
      {{{{I}, 3}}, "[[[1] [2]] [[3]]]", "input 1: line 1, column 16: this list has 1 element, the first list at its depth has 2"},
      // Numbers that do not fit an int, wherever they stand: at their first character.
      {{{{I}, 0}}, " 3000000000", "input 1: line 1, column 2: found '3000000000' (does not fit in an int: -2147483648..2147483647)"},
      {{{{I}, 0}}, "-2147483649", "input 1: line 1, column 1: found '-2147483649' (does not fit in an int: -2147483648..2147483647)"},
      {{{{I}, 1}}, "[1 2\n 4294967296 5]", "input 1: line 2, column 2: found '4294967296' (does not fit in an int: -2147483648..2147483647)"},
      {{{{I}, 2}}, "[[1] [+2147483648]]", "input 1: line 1, column 7: found '+2147483648' (does not fit in an int: -2147483648..2147483647)"},
      {{{{C, I}, 1}}, "[{a 1} {b 99999999999}]", "input 1: line 1, column 11: found '99999999999' (does not fit in an int: -2147483648..2147483647)"},
      {{{{I}, 0}}, "123456789012345678901234567890", "input 1: line 1, column 1: found '12345678901234567890123...' (does not fit in an int: -2147483648..2147483647)"},
  };
  for (const auto& c : cases)
    for (bool stream : {false, true})
      EXPECT_EQ(context_after(c.vars, c.input, stream), std::string("  reading ") + c.context + "\n")
          << (stream ? "stream" : "string") << " input '" << c.input << "'";
}

TEST(Input, StreamTextWithNulBytes) {
  // On a stream a NUL is an ordinary character: an element of a char array, garbage elsewhere.
  EXPECT_EQ(read_then_print({{{C}, 1}}, std::string("[a\0b]", 5), true), std::string("[a \0 b]\n", 8));
  EXPECT_EQ(read_then_print({{{I}, 1}}, std::string("[1 \0 2]", 7), true), WRONG);
}

TEST(Input, VariablesAreReadOneAfterAnother) {
  // The char after an int gets the blank that follows the number, not the letter.
  EXPECT_EQ(read_then_print({{{I}, 0}, {{C}, 0}}, "5 x", false), "5\n \n");
  EXPECT_EQ(read_then_print({{{I}, 1}, {{I}, 2}, {{F}, 0}}, "[1 2] [[3] [4]] 0.5", true), "[1 2]\n[[3] [4]]\n0.500000\n");
  // A failure in a later variable is still a failure.
  EXPECT_EQ(read_then_print({{{I}, 1}, {{I}, 0}}, "[1 2]", false), WRONG);
}

TEST(Input, NoInputVariablesReadNothing) {
  virtual_machine_t* vm = machine_for({});
  char empty[] = "";
  reader_t* r = reader_t_new(READER_STRING, empty);
  EXPECT_EQ(read_input(r, vm), 0);
  reader_t_delete(r);
  virtual_machine_t_delete(vm);
}

TEST(Input, StoredBytesOfScalarsArraysAndDescriptors) {
  virtual_machine_t* vm = machine_for({{{F}, 0}, {{C}, 1}, {{F}, 1}, {{C, I}, 0}});
  char text[] = "0.1234567 [abc] [0.1234567 1e-7] {z -3}";
  reader_t* r = reader_t_new(READER_STRING, text);
  ASSERT_EQ(read_input(r, vm), 0);
  EXPECT_STREQ(r->pos, "");
  reader_t_delete(r);
  const unsigned char* mem = vm->threads[0]->mem.data;
  // A scalar float keeps what the conversion read.
  EXPECT_EQ(read_f32(mem + 0), 0.1234567f);
  // The char array: descriptor (heap offset 0, 1 dimension, size 3) and three heap bytes.
  EXPECT_EQ(read_i32(mem + 64), 0);
  EXPECT_EQ(read_i32(mem + 68), 1);
  EXPECT_EQ(read_i32(mem + 72), 3);
  EXPECT_EQ(std::memcmp(vm->heap.data, "abc", 3), 0);
  // The float array follows on the heap; its elements keep their six-decimal value.
  EXPECT_EQ(read_i32(mem + 128), 3);
  EXPECT_EQ(read_i32(mem + 136), 2);
  EXPECT_EQ(read_f32(vm->heap.data + 3), 0.123457f);
  EXPECT_EQ(read_f32(vm->heap.data + 7), 0.0f);
  EXPECT_EQ(vm->heap.size, 11u);
  // A record: a char then an int, packed.
  EXPECT_EQ(mem[192], 'z');
  EXPECT_EQ(read_i32(mem + 193), -3);
  virtual_machine_t_delete(vm);
}

TEST(Input, DeepestNestingOf255Dimensions) {
  std::string text = std::string(255, '[') + "7" + std::string(255, ']');
  for (bool stream : {false, true}) EXPECT_EQ(read_then_print({{{I}, 255}}, text, stream), text + "\n");
  std::string cut = std::string(255, '[') + "7" + std::string(254, ']');
  EXPECT_EQ(read_then_print({{{I}, 255}}, cut, false), WRONG);
}

TEST(Input, LayoutOfUnknownCodesCannotLoopForever) {
  // An element that reads no text: a list of them closes at once or is refused.
  EXPECT_EQ(read_then_print({{{9}, 1}}, "[ ]", false), "[????]\n");
  EXPECT_EQ(read_then_print({{{9}, 1}}, "[ x]", false), WRONG);
  EXPECT_EQ(read_then_print({{{9}, 0}}, "", false), "????\n");
}

TEST(Input, RandomTextsEndInAValueOrAMessage) {
  // Texts built from the characters that matter to the formats, plus arbitrary bytes: each
  // read either succeeds and prints back, or fails with one of the two messages.
  static const char alphabet[] = "[[[]]]{{}} ,\n\t\r0123456789-+.exabc";
  const var_shape shapes[] = {{{I}, 0}, {{F}, 1}, {{C}, 1}, {{I}, 2}, {{C, I}, 1}, {{I, F, C}, 2}, {{C}, 3}};
  std::mt19937 gen(17);
  int accepted = 0;
  for (int round = 0; round < 3000; round++) {
    std::string text;
    for (int n = int(gen() % 40); n > 0; n--)
      text += gen() % 8 == 0 ? char(gen() % 256) : alphabet[gen() % (sizeof alphabet - 1)];
    const var_shape& shape = shapes[gen() % (sizeof shapes / sizeof shapes[0])];
    std::string out = read_then_print({shape}, text, round % 2 == 1);
    if (out[0] == '!')
      EXPECT_TRUE(out == WRONG || out == WRONG_SIZE) << out;
    else
      accepted++;
  }
  EXPECT_GT(accepted, 0);
}

// A stream reader takes lists of ints, chars and floats by paths of its own: on random texts
// it must read what a string reader reads, fail where it fails with the same context, and
// leave the text after the list to the next variable as it does. Some streams have a small
// buffer, so that lists cross its ends.
TEST(Input, StreamAndStringReadersAgreeOnLists) {
  static const char alphabet[] = "[[]] ] ,\n\t\r\v0123456789-+.x";
  const std::vector<var_shape> shapes[] = {{{{I}, 1}, {{I}, 0}}, {{{I}, 2}, {{C}, 0}}, {{{I}, 3}},
                                           {{{I}, 1}, {{I}, 1}}, {{{C}, 1}, {{I}, 0}}, {{{F}, 1}, {{C}, 0}}};
  std::mt19937 gen(23);
  int accepted = 0;
  for (int round = 0; round < 4000; round++) {
    const std::vector<var_shape>& vars = shapes[gen() % (sizeof shapes / sizeof shapes[0])];
    std::string text = gen() % 2 ? "[" : "";
    for (int n = int(gen() % 30); n > 0; n--) {
      const uint32_t pick = gen() % 10;
      text += pick < 4 ? std::to_string(int32_t(gen())).substr(0, gen() % 12 + 1)
                       : std::string(1, alphabet[gen() % (sizeof alphabet - 1)]);
    }
    const size_t buffer = round % 3 == 0 ? 24 : 0;
    const std::string stream = read_then_print(vars, text, true, buffer);
    ASSERT_EQ(stream, read_then_print(vars, text, false)) << "input '" << text << "'";
    if (stream[0] == '!')
      ASSERT_EQ(context_after(vars, text, true, buffer), context_after(vars, text, false)) << "input '" << text << "'";
    else
      accepted++;
  }
  EXPECT_GT(accepted, 50);
}

// A well-formed text of one input variable, with random separators and numbers of every
// kind the readers take: long digit strings, hex and exponent floats, inf and nan.
std::string valid_text(const var_shape& var, std::mt19937& gen) {
  static const char* const separators[] = {" ", " ", "  ", "\n", " \r\n", "\t", "\n\n"};
  auto separator = [&] { return std::string(separators[gen() % 7]); };
  auto element = [&] {
    std::string text = var.layout.size() > 1 ? "{" : "";
    for (size_t i = 0; i < var.layout.size(); i++) {
      if (i > 0) text += separator();
      static const char* const floats[] = {"2.5", "-0.125", "1e5", "-3E-2", "0x1p3", "inf", "-nan", "12345678.9", ".5", "7"};
      if (var.layout[i] == C)
        text += char(gen() % 2 ? 'a' + gen() % 26 : "[]{} ,\n-0"[gen() % 9]);
      else if (var.layout[i] == F)
        text += floats[gen() % 10];
      else if (gen() % 8 == 0)
        text += std::string(gen() % 2 ? "-" : "") + std::string(gen() % 25 + 1, char('1' + gen() % 9));
      else
        text += std::to_string(int32_t(gen()) >> (gen() % 32));
    }
    return text + (var.layout.size() > 1 ? "}" : "");
  };
  std::vector<size_t> sizes;
  for (int d = 0; d < var.dims; d++) sizes.push_back(d + 1 == var.dims ? gen() % 12 + 1 : gen() % 4 + 1);
  auto list = [&](auto& self, int depth) -> std::string {
    if (depth == var.dims) return element();
    std::string text = "[";
    for (size_t i = 0; i < sizes[size_t(depth)]; i++) text += (i ? separator() : "") + self(self, depth + 1);
    return text + "]";
  };
  return list(list, 0);
}

// A stream reader takes characters straight from the stream's buffer and calls the stream
// only when that is empty: how the stream is buffered (down to one character at a time, or
// a few numbers' worth, so that the quick paths meet the buffer's end) must change nothing
// of what is read, where it fails and why, and what the stream has left.
TEST(Input, StreamBufferingChangesNothing) {
  static const char noise[] = "[]{} ,\n\t\r0123456789-+.exn";
  const std::vector<var_shape> shapes[] = {
      {{{I}, 1}, {{I}, 0}},      {{{I}, 2}, {{C}, 0}}, {{{F}, 1}, {{C}, 0}},          {{{F}, 0}, {{I}, 0}, {{C}, 0}},
      {{{C}, 1}, {{I}, 1}},      {{{C, I}, 1}},        {{{I, F, C}, 2}, {{C}, 0}},
  };
  std::mt19937 gen(29);
  int accepted = 0, failed = 0;
  for (int round = 0; round < 1500; round++) {
    const std::vector<var_shape>& vars = shapes[gen() % (sizeof shapes / sizeof shapes[0])];
    std::string text;
    for (const var_shape& var : vars) text += valid_text(var, gen) + (gen() % 2 ? " " : "\n");
    // Half of the texts get up to three slips: a character changed, removed or added, or the end cut off.
    for (int slips = gen() % 2 ? int(gen() % 3) + 1 : 0; slips > 0 && !text.empty(); slips--) {
      const size_t at = gen() % text.size();
      const char ch = noise[gen() % (sizeof noise - 1)];
      switch (gen() % 4) {
        case 0: text[at] = ch; break;
        case 1: text.erase(at, 1); break;
        case 2: text.insert(at, 1, ch); break;
        default: text.resize(at); break;
      }
    }
    const std::string whole = read_then_print(vars, text, true);
    std::string context, rest;
    if (whole[0] == '!')
      context = context_after(vars, text, true, 0, &rest), failed++;
    else
      accepted++;
    for (size_t buffer : {1, 2, 7, 24, 64}) {
      ASSERT_EQ(read_then_print(vars, text, true, buffer), whole) << "buffer " << buffer << " input '" << text << "'";
      if (whole[0] != '!') continue;
      std::string rest_here;
      ASSERT_EQ(context_after(vars, text, true, buffer, &rest_here), context) << "buffer " << buffer << " input '" << text << "'";
      ASSERT_EQ(rest_here, rest) << "buffer " << buffer << " input '" << text << "'";
    }
  }
  EXPECT_GT(accepted, 300);
  EXPECT_GT(failed, 300);
}

TEST(Input, ManyElementsInOneArray) {
  std::string text = "[";
  std::string expected = "[";
  for (int i = 0; i < 100000; i++) {
    std::string n = std::to_string(i * 7 - 350000);
    text += n + (i % 10 == 9 ? "\n" : " ");
    expected += (i ? " " : "") + n;
  }
  text += "]";
  expected += "]\n";
  for (bool stream : {false, true}) EXPECT_EQ(read_then_print({{{I}, 1}}, text, stream), expected);
}

}  // namespace
}  // namespace kx
