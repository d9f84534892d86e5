// Program input and output at scale: reading arrays of numbers and chars from a stream and from a
// string, and printing an output array to a stream. Both must be linear in the text size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "common/binary.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "tests/support/assembler.h"
#include "vm/io.h"

namespace kx {
namespace {

// A machine with one array variable of one dimension at address 0, input and output.
virtual_machine_t* array_machine(unsigned char layout) {
  test::binary_file f;
  f.data_size = 12;
  f.inputs.push_back({0, 1, {layout}});
  f.outputs.push_back({0, 1, {layout}});
  f.code = test::assemble("ENDVM");
  test::bytes_t bytes = f.bytes();
  virtual_machine_t* vm = nullptr;
  virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm);
  return vm;
}

std::string array_text(unsigned char layout, int64_t n) {
  std::mt19937 gen(1);
  std::string text = "[";
  char number[32];
  for (int64_t i = 0; i < n; i++) {
    if (layout == LAYOUT_INT)
      std::snprintf(number, sizeof number, "%d ", int32_t(gen()) >> 8);
    else if (layout == LAYOUT_CHAR)
      std::snprintf(number, sizeof number, "%c", char('a' + gen() % 26));
    else
      std::snprintf(number, sizeof number, "%.4f ", double(int32_t(gen()) >> 8) / 1000.0);
    text += number;
  }
  text += "]";
  return text;
}

// Reads an input array of state.range(0) elements; the second argument picks a stream reader
// (1, a file such as redirected standard input) or a string reader (0, the debugger's).
void BM_ReadInputArray(benchmark::State& state, unsigned char layout) {
  int64_t n = state.range(0);
  bool stream = state.range(1) != 0;
  std::string text = array_text(layout, n);
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  for (auto _ : state) {
    state.PauseTiming();
    virtual_machine_t* vm = array_machine(layout);
    std::string copy = text;
    std::rewind(f);
    reader_t* r = stream ? reader_t_new(READER_STREAM, f) : reader_t_new(READER_STRING, copy.data());
    state.ResumeTiming();
    if (read_input(r, vm) != 0) state.SkipWithError("read_input failed");
    state.PauseTiming();
    reader_t_delete(r);
    virtual_machine_t_delete(vm);
    state.ResumeTiming();
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

// Prints an output array of state.range(0) numbers to a stream.
void BM_WriteOutputArray(benchmark::State& state, unsigned char layout) {
  int64_t n = state.range(0);
  virtual_machine_t* vm = array_machine(layout);
  std::string text = array_text(layout, n);
  reader_t* r = reader_t_new(READER_STRING, text.data());
  if (read_input(r, vm) != 0) state.SkipWithError("read_input failed");
  reader_t_delete(r);
  writer_t* w = writer_t_new(WRITER_STREAM);
  w->stream = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    if (write_output(w, vm, 0) != 0) state.SkipWithError("write_output failed");
    std::fflush(w->stream);
  }
  writer_t_delete(w);
  virtual_machine_t_delete(vm);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK_CAPTURE(BM_ReadInputArray, int, LAYOUT_INT)
    ->ArgsProduct({{1 << 16, 10000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadInputArray, float, LAYOUT_FLOAT)
    ->ArgsProduct({{1 << 16, 10000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadInputArray, char, LAYOUT_CHAR)
    ->ArgsProduct({{1 << 16, 10000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteOutputArray, int, LAYOUT_INT)->Arg(1 << 16)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteOutputArray, float, LAYOUT_FLOAT)->Arg(1 << 16)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx
