// Program output, the listings of variables and types, and the diagnostic dumps.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "tests/support/assembler.h"
#include "tests/vm/io_debug_section.h"
#include "vm/exec.h"
#include "vm/io.h"

namespace kx {
namespace {

using test::binary_file;
using test::debug_global;
using test::debug_record;

constexpr unsigned char I = LAYOUT_INT, F = LAYOUT_FLOAT, C = LAYOUT_CHAR;

// A failed load is recorded as a non-fatal test failure, and vm is still returned, as nullptr, so
// callers go on and crash rather than stop cleanly.
virtual_machine_t* load(const binary_file& f) {
  test::bytes_t bytes = f.bytes();
  virtual_machine_t* vm = nullptr;
  EXPECT_EQ(virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm), LOAD_OK);
  return vm;
}

// A machine with one output variable at address 0.
virtual_machine_t* output_machine(std::vector<unsigned char> layout, int dims) {
  // 64 bytes of data hold the descriptor or scalar at address 0. The code is only ENDVM, so
  // nothing runs: each test writes memory directly and then prints.
  binary_file f;
  f.data_size = 64;
  f.outputs.push_back({0, dims, layout});
  f.code = test::assemble("ENDVM");
  return load(f);
}

// Writes an array descriptor at address 0 and appends the element bytes to the heap.
void put_array(virtual_machine_t* vm, const std::vector<int32_t>& sizes, const std::vector<unsigned char>& elements,
               int32_t offset = INT32_MIN) {
  // INT32_MIN is the sentinel for "no offset given", so the default points the descriptor at the
  // bytes about to be appended.
  if (offset == INT32_MIN) offset = int32_t(vm->heap.size);  // where the elements go
  // The old heap size is taken before stack_t_alloc grows it, because the elements are copied to
  // that position.
  uint32_t at = vm->heap.size;
  stack_t_alloc(&vm->heap, uint32_t(elements.size()));
  // An empty vector may have no data pointer, so the copy is skipped rather than called with it.
  if (!elements.empty()) std::memcpy(vm->heap.data + at, elements.data(), elements.size());
  // Descriptor layout: element offset, dimension count, then one size per dimension. For sizes
  // {2,2,2} that is 8 + 12 = 20 bytes at address 0.
  unsigned char* desc = get_addr(vm, vm->threads[0], 0, uint32_t(8 + 4 * sizes.size()));
  write_i32(desc, offset);
  write_i32(desc + 4, int32_t(sizes.size()));
  for (size_t j = 0; j < sizes.size(); j++) write_i32(desc + 8 + 4 * j, sizes[j]);
}

// Packs each value into 4 bytes with write_i32, in the order the machine reads ints back.
std::vector<unsigned char> ints(const std::vector<int32_t>& values) {
  std::vector<unsigned char> b(values.size() * 4);
  for (size_t i = 0; i < values.size(); i++) write_i32(b.data() + 4 * i, values[i]);
  return b;
}

// write_output into a buffer writer: the text, or "!" and the reported message.
std::string output_of(virtual_machine_t* vm) {
  // Errors are cleared first so that errnum afterwards reflects only this write_output call.
  clear_errors();
  writer_t* w = writer_t_new(WRITER_BUFFER);
  int result = write_output(w, vm, 0);
  std::string out(w->buffer, size_t(w->length));
  // Even after a refusal, the buffer writer must keep a terminator just past its length.
  EXPECT_EQ(w->buffer[w->length], '\0') << "the buffer must stay NUL-terminated";
  writer_t_delete(w);
  if (result != 0) {
    // -2 is the only refusal code these tests accept from write_output.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(out, "") << "nothing is printed for a refused variable";
    // The "!" prefix keeps a refusal apart from real output, and errnum() - 1 indexes the latest
    // reported message.
    out = std::string("!") + (errnum() ? get_error_msg(errnum() - 1) : "");
  }
  // Cleared again so a refusal's message does not leak into the next case.
  clear_errors();
  return out;
}

// A three-dimensional int array prints as nested brackets, with elements taken in row order: 1 2 |
// 3 4 | 5 6 | 7 8.
TEST(Output, ArraysAndRecords) {
  virtual_machine_t* vm = output_machine({I}, 3);
  put_array(vm, {2, 2, 2}, ints({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(output_of(vm), "[[[1 2] [3 4]] [[5 6] [7 8]]]\n");
  virtual_machine_t_delete(vm);

  // A record scalar of int, float and char spans 4 + 4 + 1 = 9 bytes, hence the 9-byte get_addr.
  // The float prints with six decimals.
  vm = output_machine({I, F, C}, 0);
  unsigned char* p = get_addr(vm, vm->threads[0], 0, 9);
  write_i32(p, 7);
  write_f32(p + 4, 2.5f);
  p[8] = 'x';
  EXPECT_EQ(output_of(vm), "{ 7 2.500000 x }\n");
  virtual_machine_t_delete(vm);

  vm = output_machine({I, F}, 1);
  // Two {int, float} records of 8 bytes each make the 16 heap bytes, and each prints as a braced
  // group inside the list.
  std::vector<unsigned char> records(16);
  write_i32(records.data(), 1);
  write_f32(records.data() + 4, 0.0f);
  write_i32(records.data() + 8, 2);
  write_f32(records.data() + 12, 1.0f);
  put_array(vm, {2}, records);
  EXPECT_EQ(output_of(vm), "[{ 1 0.000000 } { 2 1.000000 }]\n");
  virtual_machine_t_delete(vm);
}

TEST(Output, EmptyDimensionsUnknownCodesAndRawChars) {
  struct Case {
    std::vector<unsigned char> layout;
    std::vector<int32_t> sizes;
    std::vector<unsigned char> elements;
    std::string expected;
  };
  // {0, 5} prints "[]" because an empty outer dimension never reaches the inner one. Chars are
  // written raw, so the NUL needs the length-8 string constructor. In {I, 9, C}, 'q' sits at byte
  // 4, so the unknown code consumes no bytes. {9} x 2 reads nothing from an empty heap.
  const Case cases[] = {
      {{I}, {0}, {}, "[]\n"},
      {{I}, {2, 0}, {}, "[[] []]\n"},
      {{I}, {0, 5}, {}, "[]\n"},
      {{C}, {3}, {'a', 0, '\n'}, std::string("[a \0 \n]\n", 8)},
      {{I, 9, C}, {1}, {5, 0, 0, 0, 'q'}, "[{ 5 ???? q }]\n"},
      {{9}, {2}, {}, "[???? ????]\n"},
      {{I}, {3}, ints({-2147483647 - 1, 0, 2147483647}), "[-2147483648 0 2147483647]\n"},
  };
  for (const Case& c : cases) {
    virtual_machine_t* vm = output_machine(c.layout, int(c.sizes.size()));
    put_array(vm, c.sizes, c.elements);
    EXPECT_EQ(output_of(vm), c.expected);
    virtual_machine_t_delete(vm);
  }
}

TEST(Output, ArraysOutsideTheHeapAreRefused) {
  // The heap of these machines holds 8 bytes in a storage of 16.
  struct Case {
    std::vector<int32_t> sizes;
    int32_t offset;
    bool printed;
  };
  // Offsets and sizes are checked against the heap's storage (16 bytes), not its filled size (8).
  // A negative offset is read as unsigned, and size products must not wrap, even past 64 bits.
  const Case cases[] = {
      {{2}, 0, true},            // inside the heap's size
      {{4}, 0, true},            // above its size but within its storage: the last elements are zero
      {{3}, 4, true},            // ends exactly at the storage's end
      {{4}, 4, false},           // one element beyond it
      {{1}, 16, false},          // starts at its end
      {{1}, -4, false},          // offset near 2^32
      {{-1}, 0, false},          // a negative size
      {{2, -3}, 0, false},       // a negative inner size
      {{65536, 65536}, 0, false},  // a product far beyond the storage
      {{2147483647, 2147483647, 2147483647, 2147483647}, 0, false},  // a product beyond 64 bits
  };
  for (const Case& c : cases) {
    virtual_machine_t* vm = output_machine({I}, int(c.sizes.size()));
    put_array(vm, c.sizes, ints({11, 22}), c.offset);
    // The case table assumes exactly 16 bytes of storage; a different capacity would make its
    // boundaries meaningless.
    ASSERT_EQ(vm->heap.capacity, 16u);
    std::string out = output_of(vm);
    if (c.printed)
      EXPECT_EQ(out[0], '[') << out;
    else
      EXPECT_EQ(out, "!output array at 0 lies outside the heap") << c.sizes[0] << " at " << c.offset;
    virtual_machine_t_delete(vm);
  }
  // Spells out the {4} at 0 case in full: storage beyond the heap's filled size reads back as
  // zero.
  virtual_machine_t* vm = output_machine({I}, 1);
  put_array(vm, {4}, ints({11, 22}));
  EXPECT_EQ(output_of(vm), "[11 22 0 0]\n");
  virtual_machine_t_delete(vm);
}

TEST(Output, VariableBeyondTheMemoryLimitIsRefused) {
  binary_file f;
  // 0xFFFFFFF0 lies far beyond the data segment. The message prints the address unsigned, as
  // 4294967280.
  f.outputs.push_back({int32_t(0xFFFFFFF0u), 0, {I}});
  f.code = test::assemble("ENDVM");
  virtual_machine_t* vm = load(f);
  EXPECT_EQ(output_of(vm), "!output variable at 4294967280 lies outside memory");
  virtual_machine_t_delete(vm);
}

// What write_output writes of vm's outputs to a stream (a file, in blocks).
void write_to_stream(virtual_machine_t* vm, std::string* got) {
  // The ASSERTs here return from this void helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  writer_t* w = writer_t_new(WRITER_STREAM);
  w->stream = f;
  ASSERT_EQ(write_output(w, vm, 0), 0);
  // Flushed and rewound so the whole written text is in the file before it is read back from the
  // start.
  std::fflush(f);
  std::rewind(f);
  char block[4096];
  size_t k;
  while ((k = std::fread(block, 1, sizeof block, f)) > 0) got->append(block, k);
  writer_t_delete(w);  // closes f
}

TEST(Output, LongArrayToAStreamInBlocks) {
  // Large enough to cross the output buffer's block boundary many times.
  const int n = 300000;
  // Each element is a 5-byte {int, char} record. For i = 0 that is -300000 and 'a', printed "{
  // -300000 a }".
  virtual_machine_t* vm = output_machine({I, C}, 1);
  std::vector<unsigned char> elements;
  std::string expected = "[";
  for (int i = 0; i < n; i++) {
    unsigned char e[5];
    write_i32(e, i * 3 - n);
    e[4] = static_cast<unsigned char>('a' + i % 26);
    elements.insert(elements.end(), e, e + 5);
    expected += (i ? " { " : "{ ") + std::to_string(i * 3 - n) + " " + char('a' + i % 26) + " }";
  }
  expected += "]\n";
  put_array(vm, {n}, elements);
  std::string got;
  ASSERT_NO_FATAL_FAILURE(write_to_stream(vm, &got));
  // The size check gives a short message, and EXPECT_TRUE on == avoids printing megabytes of text
  // on a mismatch.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  virtual_machine_t_delete(vm);
}

// Under an output limit, the printed text is the unlimited text cut at the limit, for any
// limit: within the first block, at a line end, past block ends, in arrays of ints (whose
// printing takes its own path) and of records.
TEST(Output, LimitCutsTheTextWhereverItFalls) {
  const int n = 100000;
  // The same text is cut once in the plain int-array path and once in the record path. Int
  // elements are 4 bytes and records 5, so the 'x' byte is dropped for ints.
  for (bool records : {false, true}) {
    virtual_machine_t* vm = output_machine(records ? std::vector<unsigned char>{I, C} : std::vector<unsigned char>{I}, 1);
    std::vector<unsigned char> elements;
    for (int i = 0; i < n; i++) {
      unsigned char e[5];
      write_i32(e, i * 7);
      e[4] = 'x';
      elements.insert(elements.end(), e, e + (records ? 5 : 4));
    }
    put_array(vm, {n}, elements);
    // The unlimited text is computed first; each limited run must equal its prefix.
    const std::string whole = output_of(vm);
    // Limits straddle 2^16 and the exact total size. At limit == size nothing is exceeded and the
    // call succeeds, while size - 1 just fails.
    for (uint64_t limit : {uint64_t(1), uint64_t(1000), uint64_t(65536), uint64_t(65537), uint64_t(200000),
                           uint64_t(whole.size() - 1), uint64_t(whole.size()), uint64_t(whole.size() + 1)}) {
      // output_bytes accumulates across calls, so it is reset along with the limit before each
      // run.
      vm->budget.max_output = limit;
      vm->output_bytes = 0;
      clear_errors();
      writer_t* w = writer_t_new(WRITER_BUFFER);
      int result = write_output(w, vm, 0);
      const std::string got(w->buffer, size_t(w->length));
      writer_t_delete(w);
      // The limit is "passed" only when the full text would be longer than the limit.
      const bool passes = limit < whole.size();
      EXPECT_EQ(result, passes ? EXEC_LIMIT : 0) << limit;
      EXPECT_TRUE(got == whole.substr(0, size_t(limit))) << limit << ": " << got.size() << " bytes";
      if (passes)
        EXPECT_EQ(get_error_msg(errnum() - 1), "output limit reached: more than " + std::to_string(limit) + " bytes");
      else
        EXPECT_EQ(vm->output_bytes, whole.size());
      // What is printed counts for the next output: a limit already reached refuses it whole.
      if (passes) {
        // output_bytes already equals the limit, so a second write must refuse at once and add no
        // bytes.
        writer_t* again = writer_t_new(WRITER_BUFFER);
        EXPECT_EQ(write_output(again, vm, 0), EXEC_LIMIT);
        EXPECT_EQ(again->length, 0);
        writer_t_delete(again);
      }
    }
    clear_errors();
    virtual_machine_t_delete(vm);
  }
}

// "%d" of v by the C library.
std::string percent_d(int32_t v) {
  // 16 bytes hold the longest value, "-2147483648", plus its NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%d", v);
  return text;
}

// Where the digit count changes (10^k - 1, 10^k, 10^k + 1), both signs, and the ends of the range.
std::vector<int32_t> boundary_ints() {
  // With p from 1 to 10^9 there are 10 powers, and 6 values each plus 5 extremes give 65 values.
  // 10^9 + 1 still fits in int32.
  std::vector<int32_t> values = {0, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
  for (int64_t p = 1; p <= 1000000000; p *= 10)
    for (int64_t v : {p - 1, p, p + 1}) {
      values.push_back(int32_t(v));
      values.push_back(int32_t(-v));
    }
  return values;
}

TEST(Output, IntsAtDigitCountBoundariesMatchPercentD) {
  const std::vector<int32_t> values = boundary_ints();
  std::string list;
  for (size_t i = 0; i < values.size(); i++) list += (i ? " " : "") + percent_d(values[i]);

  // As scalars, and as the int of a record (the element-by-element path).
  for (int32_t v : values) {
    virtual_machine_t* vm = output_machine({I}, 0);
    write_i32(get_addr(vm, vm->threads[0], 0, 4), v);
    EXPECT_EQ(output_of(vm), percent_d(v) + "\n");
    virtual_machine_t_delete(vm);

    // The record's int starts at byte 1, so it is printed from an unaligned address through the
    // record path.
    vm = output_machine({C, I}, 0);
    unsigned char* p = get_addr(vm, vm->threads[0], 0, 5);
    p[0] = 'k';
    write_i32(p + 1, v);
    EXPECT_EQ(output_of(vm), "{ k " + percent_d(v) + " }\n");
    virtual_machine_t_delete(vm);
  }

  // In one list, and in two lists of a two-dimensional array.
  virtual_machine_t* vm = output_machine({I}, 1);
  put_array(vm, {int32_t(values.size())}, ints(values));
  EXPECT_EQ(output_of(vm), "[" + list + "]\n");
  virtual_machine_t_delete(vm);

  // The second row is the first reversed, so the two rows end on different lengths of int.
  std::vector<int32_t> twice = values;
  twice.insert(twice.end(), values.rbegin(), values.rend());
  std::string reversed;
  // i-- > 0 runs i from size - 1 down to 0, putting a space after every value but the last.
  for (size_t i = values.size(); i-- > 0;) reversed += percent_d(values[i]) + (i ? " " : "");
  vm = output_machine({I}, 2);
  put_array(vm, {2, int32_t(values.size())}, ints(twice));
  EXPECT_EQ(output_of(vm), "[[" + list + "] [" + reversed + "]]\n");
  virtual_machine_t_delete(vm);
}

TEST(Output, LongIntArrayToAStreamInBlocks) {
  // Ints of every length from 1 to 11 characters, in a list long enough to be handed on in
  // many blocks, each block ending after a different length of int.
  const int n = 200000;
  std::vector<int32_t> values;
  std::string expected = "[";
  uint32_t x = 12345;
  for (int i = 0; i < n; i++) {
    // A linear congruential step gives a fixed, repeatable sequence. Shifting right by x % 31 (0
    // to 30 bits) spreads the values over every digit count and both signs.
    x = x * 1103515245u + 12345u;
    const int32_t v = int32_t(x) >> (x % 31);
    values.push_back(v);
    expected += (i ? " " : "") + percent_d(v);
  }
  expected += "]\n";
  virtual_machine_t* vm = output_machine({I}, 1);
  put_array(vm, {n}, ints(values));
  std::string got;
  ASSERT_NO_FATAL_FAILURE(write_to_stream(vm, &got));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  virtual_machine_t_delete(vm);
}

// Every int, printed in lists of 2^16 through print_array, against std::to_chars.
TEST(OutputExhaustive, EveryIntMatchesToChars) {
  // 2^16 values per list; 2^16 lists cover all 2^32 ints.
  const uint32_t chunk = 1u << 16;
  virtual_machine_t* vm = output_machine({I}, 1);
  // Room for one list's 4 * 65536 bytes, at heap offset 0, where var points.
  stack_t_alloc(&vm->heap, 4 * chunk);
  uint8_t code = LAYOUT_INT;
  // Fields in the order used throughout: address, dims, layout length, layout codes.
  io_variable_t var{0, 1, 1, &code};
  const int32_t sizes[] = {int32_t(chunk)};
  std::string expected;
  for (uint64_t start = 0; start < (uint64_t(1) << 32); start += chunk) {
    expected = "[";
    char text[16];
    for (uint32_t i = 0; i < chunk; i++) {
      // start + i taken modulo 2^32 and reinterpreted, so from start = 2^31 the lists run through
      // the negative ints.
      const int32_t v = int32_t(uint32_t(start + i));
      write_i32(vm->heap.data + 4 * i, v);
      if (i) expected += ' ';
      // to_chars writes no terminator, so the text is appended up to the returned end pointer.
      expected.append(text, std::to_chars(text, text + sizeof text, v).ptr);
    }
    // print_array alone adds no newline, unlike write_output.
    expected += ']';
    writer_t* w = writer_t_new(WRITER_BUFFER);
    print_array(w, vm, &var, 1, sizes, 0, 0, 0);
    const bool same = expected == std::string(w->buffer, size_t(w->length));
    writer_t_delete(w);
    // ASSERT stops at the first differing list instead of reporting up to 65536 failures.
    ASSERT_TRUE(same) << "in the list from " << int32_t(uint32_t(start));
  }
  virtual_machine_t_delete(vm);
}

// ---- listings and dumps ----

const std::vector<debug_record> kRecords = {
    {"point", {{"x", 0}, {"y", 0}}},
    {"line", {{"a", 4}, {"b", 4}, {"tag", 3}}},
};

// A program with an input float f at 0, an output int array a[_,_] at 64, a point p at 128
// and a line l at 140; functions f1 at 5 and g at 12; mode EREW.
binary_file listing_program(bool with_debug) {
  // Type indices implied by the expected text: 0 int, 1 float, 2 void, 3 char, 4 point, 5 line. So
  // line is {point, point, char}.
  binary_file f;
  f.data_size = 160;
  // 117 is named EREW, as the ModeNames test checks.
  f.mode = 117;
  f.inputs.push_back({0, 0, {F}});
  f.outputs.push_back({64, 2, {I}});
  f.functions = {{5, 0}, {12, -4}};
  f.code = test::assemble("PUSHC -5\nPUSHB 200\nIDX 2\nADD_INT\nENDVM");
  if (with_debug) {
    f.has_debug = true;
    // Variables are {name, type, dims, address}. Functions are {name, line, column}: f1 becomes
    // "prog.kx:3.1".
    f.debug = test::debug_section({"prog.kx", "lib.kx"}, kRecords,
                                  {{"f", 1, 0, 0}, {"a", 0, 2, 64}, {"p", 4, 0, 128}, {"l", 5, 0, 140}},
                                  {{"f1", 3, 1}, {"g", 7, 2}});
  }
  return f;
}

template <class Fn>
std::string text_of(Fn fn) {
  // Runs fn against a fresh buffer writer and returns exactly what it wrote.
  writer_t* w = writer_t_new(WRITER_BUFFER);
  fn(w);
  std::string out(w->buffer, size_t(w->length));
  writer_t_delete(w);
  return out;
}

TEST(Listing, ModeNames) {
  EXPECT_STREQ(mode_name(117), "EREW");
  EXPECT_STREQ(mode_name(118), "CREW");
  EXPECT_STREQ(mode_name(119), "cCRCW");
  // Only 117 to 119 have names; other modes return nullptr.
  EXPECT_EQ(mode_name(120), nullptr);
  EXPECT_EQ(mode_name(0), nullptr);
}

TEST(Listing, TypesNamesAndLayouts) {
  virtual_machine_t* vm = load(listing_program(true));
  EXPECT_EQ(text_of([&](writer_t* w) { print_types(w, vm); }),
            "types:\n  point  : {  int x, int y }\n  line  : {  point a, point b, char tag }\n");
  EXPECT_EQ(text_of([&](writer_t* w) { print_var_name(w, vm, 64); }), "  int a[_,_]");
  EXPECT_EQ(text_of([&](writer_t* w) { print_var_name(w, vm, 0); }), "  float f");
  // No debug variable lies at address 4, so nothing is printed.
  EXPECT_EQ(text_of([&](writer_t* w) { print_var_name(w, vm, 4); }), "");
  uint8_t codes[] = {I, F, C, 9};
  io_variable_t var{0, 0, 4, codes};
  // Known codes print a name with a trailing space, and code 9 prints nothing.
  EXPECT_EQ(text_of([&](writer_t* w) { print_var_layout(w, &var); }), "int float char ");
  // Each row is the address in 10 decimal digits, the same in 8 hex digits, the name, then " : "
  // and the layout.
  EXPECT_EQ(text_of([&](writer_t* w) { print_io_vars(w, vm, vm->n_out, vm->out_vars); }),
            "0000000064 (00000040)   int a[_,_] : int \n");
  virtual_machine_t_delete(vm);

  vm = load(listing_program(false));
  EXPECT_EQ(text_of([&](writer_t* w) { print_types(w, vm); }), "");
  EXPECT_EQ(text_of([&](writer_t* w) { print_var_name(w, vm, 64); }), "");
  EXPECT_EQ(text_of([&](writer_t* w) {
              print_io_vars(w, vm, vm->n_in, vm->in_vars);
              print_io_vars(w, vm, vm->n_out, vm->out_vars);
            }),
            "0000000000 (00000000)     : float \n0000000064 (00000040) (2) : int \n");
  virtual_machine_t_delete(vm);

  // Only the four built-in types: no "types:" line.
  binary_file plain = listing_program(false);
  plain.has_debug = true;
  // No records are given, so only built-in types exist.
  plain.debug = test::debug_section({"prog.kx"}, {}, {{"f", 1, 0, 0}});
  vm = load(plain);
  EXPECT_EQ(text_of([&](writer_t* w) { print_types(w, vm); }), "");
  virtual_machine_t_delete(vm);
}

TEST(Listing, LayoutsOfDebugVariables) {
  virtual_machine_t* vm = load(listing_program(true));
  const debug_scope_t& root = vm->debug->scopes[0];
  struct Case {
    uint32_t var;
    std::vector<uint8_t> layout;
    uint8_t dims;
    uint32_t address;
  };
  const Case cases[] = {
      {0, {F}, 0, 0},
      {1, {I}, 2, 64},
      {2, {I, I}, 0, 128},
      {3, {I, I, I, I, C}, 0, 140},
  };
  for (const Case& c : cases) {
    io_variable_t out;
    // get_layout returns its out argument. Records are flattened: line gives point a (I, I), point
    // b (I, I), then char.
    EXPECT_EQ(get_layout(&out, &root.vars[c.var], vm), &out);
    EXPECT_EQ(std::vector<uint8_t>(out.layout, out.layout + out.layout_len), c.layout) << c.var;
    EXPECT_EQ(out.dims, c.dims);
    EXPECT_EQ(out.address, c.address);
    // The caller owns the layout and frees it with free.
    std::free(out.layout);
  }
  virtual_machine_t_delete(vm);
}

TEST(Listing, UnknownBasicTypeIsRefused) {
  virtual_machine_t* vm = load(listing_program(true));
  // The layout starts empty and null, so free is harmless if nothing was appended.
  io_variable_t out{0, 0, 0, nullptr};
  EXPECT_EQ(include_layout_type(&out, vm, 2), LAYOUT_REFUSED);  // void
  EXPECT_EQ(include_layout_type(&out, vm, 99), LAYOUT_REFUSED);  // no such type
  std::free(out.layout);
  virtual_machine_t_delete(vm);
}

TEST(Dump, HeaderWithAndWithoutDebugInformation) {
  virtual_machine_t* vm = load(listing_program(true));
  EXPECT_EQ(text_of([&](writer_t* w) { dump_header(w, vm); }),
            "data segment:       160 B\n"
            "memory mode:        EREW\n"
            "input variables:\n"
            "0000000000 (00000000)   float f : float \n"
            "output variables:\n"
            "0000000064 (00000040)   int a[_,_] : int \n"
            "function addresses:\n"
            "000 0000000005 (00000005) f1 (prog.kx:3.1)\n"
            "001 0000000012 (0000000c) g (prog.kx:7.2)\n");
  EXPECT_EQ(text_of([&](writer_t* w) { dump_debug_info(w, vm); }),
            "source files:\n"
            "  prog.kx\n"
            "  lib.kx\n"
            "types:\n"
            "  point  : {  int x, int y }\n"
            "  line  : {  point a, point b, char tag }\n"
            "root variables:\n"
            " 0000000000 (00000000) i  float f\n"
            " 0000000064 (00000040) o  int a[_,_]\n"
            " 0000000128 (00000080)    point p\n"
            " 0000000140 (0000008c)    line l\n");
  virtual_machine_t_delete(vm);

  binary_file plain = listing_program(false);
  plain.mode = 120;
  vm = load(plain);
  EXPECT_EQ(text_of([&](writer_t* w) { dump_header(w, vm); }),
            "data segment:       160 B\n"
            "memory mode:        (null)\n"
            "input variables:\n"
            "0000000000 (00000000)     : float \n"
            "output variables:\n"
            "0000000064 (00000040) (2) : int \n"
            "function addresses:\n"
            "000 0000000005 (00000005)\n"
            "001 0000000012 (0000000c)\n");
  // Without debug information the dump prints nothing, not even headings.
  EXPECT_EQ(text_of([&](writer_t* w) { dump_debug_info(w, vm); }), "");
  virtual_machine_t_delete(vm);
}

TEST(Dump, CodeListing) {
  test::bytes_t code = test::assemble("PUSHC -5\nPUSHB 200\nIDX 2\nADD_INT\nLDD\n.byte 70\n.byte 200\nENDVM\n.byte 48\n.byte 1");
  EXPECT_EQ(text_of([&](writer_t* w) { print_code(w, code.data(), int(code.size())); }),
            "0000000000 (00000000) PUSHC -5\n"
            "0000000005 (00000005) PUSHB 200\n"
            "0000000007 (00000007) IDX 2\n"
            "0000000009 (00000009) ADD_INT\n"
            "0000000010 (0000000a) LDD\n"
            "0000000011 (0000000b) ???\n"
            "???\n"
            "0000000013 (0000000d) ENDVM\n"
            "0000000014 (0000000e) JMP <cut>\n");
}

}  // namespace
}  // namespace kx
