// Host time of the machine's instruction loop per unit of work (W), for a few instruction
// mixes on 1, 1 000 and 1 000 000 simulated threads.
//
// Each run builds a program: the root thread allocates a heap array of one int per thread,
// forks the threads (none for 1 thread: the root runs the mix itself), then runs the mix
// straight-line, repeated so that one run does a few million units of work. Only the mix is
// timed; loading, forking the threads and freeing the machine are not. The counter
// "ns_per_W" is host CPU nanoseconds per unit of work of the timed part (CPU time, so that
// other processes on the machine disturb the figure less than wall time would).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "common/binary.h"
#include "common/errors.h"
#include "tests/support/assembler.h"
#include "vm/exec.h"
#include "vm/vm.h"

namespace {

using kx::test::assemble;
using kx::test::binary_file;
using kx::test::bytes_t;

// Address of the threads' index: the first cell of their own memory (the root's data segment
// holds 8 bytes). Its byte offset into the heap array is computed by `offset`.
const char* const offset = "PUSHC 8\nLDC\nPUSHC 4\nMULT_INT\n";

struct mix_t {
  const char* name;
  std::string unit;  // one repetition of the mix
  int mode;
  bool needs_children;  // the mix reads the index of a forked thread
};

const mix_t mixes[] = {
    {"int_arith", "PUSHC 3\nPUSHC 5\nADD_INT\nPUSHC 7\nMULT_INT\nPUSHC 2\nSUB_INT\nPUSHC 3\nDIV_INT\nPOP\n", kx::MODE_CREW,
     false},
    {"own_mem_crew", "PUSHC 1\nPUSHC 12\nSTC\nPUSHC 12\nLDC\nPOP\n", kx::MODE_CREW, false},
    {"own_mem_erew", "PUSHC 1\nPUSHC 12\nSTC\nPUSHC 12\nLDC\nPOP\n", kx::MODE_EREW, false},
    {"global_load_crew", "PUSHC 0\nLDC\nPOP\n", kx::MODE_CREW, false},
    {"heap_erew", std::string("PUSHC 1\n") + offset + "STCH\n" + offset + "LDCH\nPOP\n", kx::MODE_EREW, true},
    {"heap_crew", std::string("PUSHC 1\n") + offset + "STCH\n" + offset + "LDCH\nPOP\n", kx::MODE_CREW, true},
    {"heap_ccrcw", std::string("PUSHC 1\n") + offset + "STCH\n" + offset + "LDCH\nPOP\n", kx::MODE_CCRCW, true},
    // Every thread forks one child, which runs one instruction; the JOIN frees the children.
    {"fork_join", "PUSHC 1\nPUSHC 16\nFORK\nPUSHB 1\nJOIN\n", kx::MODE_CREW, false},
};

int64_t cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

void BM_mix(benchmark::State& state, const mix_t& mix) {
  const int64_t threads = state.range(0);
  // Repetitions so that one timed run holds about 4 million units of work.
  const int64_t per_rep = threads * count_lines(mix.unit);
  const int64_t reps = per_rep >= 4000000 ? 1 : 4000000 / per_rep;
  std::string prologue = "PUSHC " + std::to_string(threads * 4) + "\nALLOC\nPOP\n";
  if (threads > 1 || mix.needs_children) prologue += "PUSHC " + std::to_string(threads) + "\nPUSHC 8\nFORK\n";
  std::string body;
  for (int64_t i = 0; i < reps; i++) body += mix.unit;
  const int prologue_steps = count_lines(prologue);

  binary_file f;
  f.data_size = 8;
  f.mode = static_cast<unsigned char>(mix.mode);
  std::string error;
  f.code = assemble(prologue + body + "ENDVM\n", &error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  bytes_t bytes = f.bytes();

  int64_t work = 0, ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kx::virtual_machine_t* vm = nullptr;
    kx::virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &vm);
    kx::execute(vm, prologue_steps + 1, 0, 0);
    int64_t w0 = vm->W;
    state.ResumeTiming();
    int64_t start = cpu_ns();
    int r = kx::execute(vm, -1, 0, 0);
    ns += cpu_ns() - start;
    state.PauseTiming();
    if (r != kx::EXEC_END) state.SkipWithError(kx::get_error_msg(kx::errnum() - 1));
    work += vm->W - w0;
    kx::virtual_machine_t_delete(vm);
    state.ResumeTiming();
  }
  state.counters["W"] = benchmark::Counter(double(work), benchmark::Counter::kAvgIterations);
  state.counters["ns_per_W"] = work > 0 ? double(ns) / double(work) : 0.0;
}

int register_all() {
  for (const mix_t& mix : mixes) {
    auto* b = benchmark::RegisterBenchmark(mix.name, BM_mix, mix);
    b->Arg(1)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    b->Iterations(3);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
