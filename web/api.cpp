// The playground's module: the compiler and the machine behind a small C interface for
// JavaScript (web/kx-api.js wraps it). A compilation takes source files held in memory and
// gives a binary file; a run takes a binary file, the input text and limits, and gives what
// kxrun would print, with its exit status. A recorded run also keeps, step by step, how many
// threads were active and at which source line, in bins for the chart.
//
// Results stay in this module until the next call of the same kind; the getters hand out
// pointers into them.
#include <cerrno>
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/binary.h"
#include "common/errors.h"
#include "common/reader.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/code_generation.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "vm/diagnose.h"
#include "vm/exec.h"
#include "vm/io.h"
#include "vm/limits.h"
#include "vm/vm.h"
#include "web/chart.h"

namespace kx {
namespace {

std::map<std::string, std::string> g_files;  // the sources a compilation may read
std::string g_messages;                      // messages of the last compilation or run
std::string g_binary;                        // the last compilation's binary file
std::string g_output;                        // the last run's output, as kxrun prints it
std::string g_chart;                         // the last recorded run's chart, as JSON
int64_t g_W = 0, g_T = 0;

// Every message of the libraries reaches the error log; kxc and kxrun print each one as a
// line on standard error, here they are collected.
void collect_message(error_t* e) {
  g_messages += e->writer->buffer;
  g_messages += '\n';
}

bool served_file(const char* name, std::string* text) {
  auto it = g_files.find(name);
  if (it == g_files.end()) {
    errno = ENOENT;  // the driver then gives the reason kxc gives
    return false;
  }
  *text = it->second;
  return true;
}

// Takes the text a buffer writer holds, and deletes the writer.
std::string take_text(writer_t* w) {
  std::string text(w->buffer, size_t(w->length));
  writer_t_delete(w);
  return text;
}

// The steps of a run, one instruction at a time, with the chart's record of each. The run
// budget is tested after each step, as the machine's own loop does.
int run_recorded(virtual_machine_t* vm, chart_t& chart) {
  storage_use_budget(vm);
  const budget_check_t budget = budget_check(vm);
  for (;;) {
    const int32_t pc = vm->pc;
    const int64_t w = vm->W, t = vm->T;
    int r = instruction(vm, 0);
    // A step that fails counts as far as it went, as in W and T.
    if (vm->T != t) chart_add(chart, vm, pc, vm->T - t, vm->W - w);
    if (r != 0) return r;
    if (budget_passed(vm, budget)) return budget_stop(vm);
  }
}

// One run, as kxrun runs it: the exit status kxrun would end with.
int run(const unsigned char* bytes, uint32_t length, const char* input, const run_budget_t& budget, int bins) {
  if (length < 2 || bytes[0] != TAG_HEADER || bytes[1] != BINARY_VERSION) {
    g_output = "invalid input file\n";
    return 1;
  }
  virtual_machine_t* vm = nullptr;
  int loaded = virtual_machine_load(bytes, length, &vm);
  if (loaded == LOAD_TOO_LARGE) report_error("the file asks for more memory than a program can use");
  if (!vm) return 1;
  vm->budget = budget;

  std::string text = input;  // the reader walks a string of its own
  reader_t* in = reader_t_new(READER_STRING, text.data());
  int status = read_input(in, vm);
  reader_t_delete(in);
  if (status != 0) {
    writer_t* context = writer_t_new(WRITER_BUFFER);  // where the reading stopped
    describe_fault(context, vm);
    g_messages += take_text(context);
    virtual_machine_t_delete(vm);
    return 255;
  }

  chart_t chart;
  chart_init(chart, vm, bins > 0 ? size_t(bins) : 1);
  int result = bins > 0 ? run_recorded(vm, chart) : execute(vm, -1, 0, 0);
  std::fflush(stdout);  // a memory conflict prints its values there
  g_W = vm->W;
  g_T = vm->T;
  if (bins > 0) g_chart = chart_json(chart).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (result != EXEC_END) {
    writer_t* context = writer_t_new(WRITER_BUFFER);
    describe_fault(context, vm);
    g_messages += take_text(context);
    virtual_machine_t_delete(vm);
    return result + 256;
  }
  writer_t* out = writer_t_new(WRITER_BUFFER);
  status = 0;
  for (uint32_t i = 0; i < vm->n_out && status == 0; i++) status = write_output(out, vm, i);
  if (status == 0) out_text(out, "W/T: %lld %lld\n", (long long)vm->W, (long long)vm->T);
  g_output = take_text(out);
  virtual_machine_t_delete(vm);
  return status == 0 ? 0 : status + 256;
}

}  // namespace
}  // namespace kx

extern "C" {

// Forgets every source file.
EMSCRIPTEN_KEEPALIVE void kx_clear_files() { kx::g_files.clear(); }

// Adds (or replaces) a source file a compilation may read, under its normalised name.
EMSCRIPTEN_KEEPALIVE void kx_add_file(const char* name, const char* text) { kx::g_files[name] = text; }

// Compiles the file main_name (with debug information): kxc's exit status, 0 or 1.
EMSCRIPTEN_KEEPALIVE int kx_compile(const char* main_name) {
  using namespace kx;
  g_messages.clear();
  g_binary.clear();
  register_error_handler(collect_message);
  diagnostics_configure(diagnostic_options_t{});
  driver_init();
  driver_set_file_hook(served_file);
  ast_t* ast = driver_parse(main_name);
  int status = 0;
  if (!ast || ast->error) {
    report_error("there were errors");
    status = 1;
  } else {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    if (emit_code(ast, w, 0) != 0) {
      report_error("there were errors");
      status = 1;
    } else {
      g_binary.assign(w->buffer, size_t(w->length));
    }
    writer_t_delete(w);
  }
  driver_destroy();
  ast_t_delete(ast);
  driver_set_file_hook(nullptr);
  delete_errors();
  return status;
}

EMSCRIPTEN_KEEPALIVE const char* kx_binary() { return kx::g_binary.data(); }
EMSCRIPTEN_KEEPALIVE int kx_binary_size() { return int(kx::g_binary.size()); }

// Runs a binary file on the input text within the limits (0: none; memory 0: kxrun's
// default) and returns kxrun's exit status. With bins > 0 the run is recorded for the chart
// in at most that many bins.
EMSCRIPTEN_KEEPALIVE int kx_run(const unsigned char* bytes, int length, const char* input, double max_steps,
                                double max_work, double max_memory, int bins) {
  using namespace kx;
  g_messages.clear();
  g_output.clear();
  g_chart.clear();
  g_W = g_T = 0;
  register_error_handler(collect_message);
  run_budget_t budget{int64_t(max_steps), int64_t(max_work),
                      max_memory > 0 ? uint64_t(max_memory) : DEFAULT_MEMORY_LIMIT};
  int status = length < 0 ? 1 : run(bytes, uint32_t(length), input, budget, bins);
  delete_errors();
  return status;
}

EMSCRIPTEN_KEEPALIVE const char* kx_output() { return kx::g_output.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* kx_messages() { return kx::g_messages.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* kx_chart() { return kx::g_chart.c_str(); }
// W and T of the last run (as far as it went); doubles hold them exactly up to 2^53.
EMSCRIPTEN_KEEPALIVE double kx_work() { return double(kx::g_W); }
EMSCRIPTEN_KEEPALIVE double kx_time() { return double(kx::g_T); }

}  // extern "C"
