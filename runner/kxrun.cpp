// kxrun: loads a binary file, reads the program's input variables from standard input,
// runs the program to its end, and prints its output variables and its work and time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/binary.h"
#include "common/errors.h"
#include "common/oom.h"
#include "common/reader.h"
#include "common/writer.h"
#include "vm/exec.h"
#include "vm/diagnose.h"
#include "vm/io.h"
#include "vm/limits.h"
#include "vm/vm.h"

namespace kx {
namespace {

// Settings from the command line.
const char* inf = nullptr;  // the binary file to run
int print_io = 0;           // -i: list the expected input and label the outputs
int trace_on = 0;           // -t: trace every instruction
int print_stats = 1;        // cleared by -x: no "W/T" line
run_budget_t budget = {0, 0, DEFAULT_MEMORY_LIMIT};  // --max-steps, --max-work, --max-memory

// The one machine of the run and the writer on standard output; both live until the run
// ends, whatever its outcome, and are released by main.
virtual_machine_t* machine = nullptr;
writer_t* out = nullptr;

[[noreturn]] void print_help(const char* self) {
  std::printf("usage: %s [-h?itx] file\n", self);
  std::printf("options:\n");
  std::printf("-h,-?     print this screen and exit\n");
  std::printf("-i        interactive mode (prints the expected input format) \n");
  std::printf("-x        don't print W/T stats \n");
  std::printf("-t        trace run (for debugging only)\n");
  std::exit(0);
}

[[noreturn]] void bad_option(const char* self, const char* option, const char* value) {
  std::fprintf(stderr, "%s: invalid value '%s' for %s\n", self, value ? value : "", option);
  std::exit(1);
}

// --max-steps N, --max-work N, --max-memory SIZE (also as --option=value, which takes no
// argument after it); true when the next argument was its value.
bool limit_option(const char* self, const char* arg, const char* next) {
  static const char* const names[] = {"--max-steps", "--max-work", "--max-memory"};
  for (int k = 0; k < 3; k++) {
    size_t n = std::strlen(names[k]);
    if (std::strncmp(arg, names[k], n) != 0 || (arg[n] != '\0' && arg[n] != '=')) continue;
    const char* value = arg[n] == '=' ? arg + n + 1 : next;
    uint64_t v;
    if (!value || !parse_size(value, &v) || (k < 2 && (v == 0 || v > uint64_t(INT64_MAX)))) bad_option(self, names[k], value);
    if (k == 0) budget.max_steps = int64_t(v);
    if (k == 1) budget.max_work = int64_t(v);
    if (k == 2) budget.max_memory = v;
    if (arg[n] == '=') return false;
    return true;
  }
  return false;
}

// Each option is an argument of its own; anything else names the file, the last one winning.
void parse_options(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "kxrun";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "-?") == 0)
      print_help(self);
    else if (std::strcmp(arg, "-i") == 0)
      print_io = 1;
    else if (std::strcmp(arg, "-t") == 0)
      trace_on = 1;
    else if (std::strcmp(arg, "-x") == 0)
      print_stats = 0;
    else if (limit_option(self, arg, i + 1 < argc ? argv[i + 1] : nullptr))
      i++;
    else
      inf = arg;
  }
  if (!inf) print_help(self);
}

void error_handler(error_t* e) { std::fprintf(stderr, "%s\n", e->writer->buffer); }

// Reads the whole file; false when it cannot be opened or read.
bool read_file(const char* name, std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  unsigned char block[1 << 16];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// How the -i listing and the labelled output name a variable: by its name from the debug
// section, or by its address, dimensions and layout.
void print_var_label(writer_t* w, virtual_machine_t* vm, const io_variable_t* var) {
  if (vm->debug) {
    print_var_name(w, vm, var->address);
    return;
  }
  out_text(w, "%010u (%08x) ", var->address, var->address);
  if (var->dims > 0)
    out_text(w, "(%d) ", var->dims);
  else
    out_text(w, "    ");
  print_var_layout(w, var);
}

int run(int argc, char** argv) {
  parse_options(argc, argv);
  register_error_handler(error_handler);

  std::vector<unsigned char> bytes;
  if (!read_file(inf, bytes)) {
    report_error("cannot open file %s", inf);
    return 1;
  }
  if (bytes.size() < 2 || bytes[0] != TAG_HEADER || bytes[1] != BINARY_VERSION || bytes.size() > UINT32_MAX) {
    std::printf("invalid input file\n");
    return 1;
  }
  int loaded = virtual_machine_load(bytes.data(), uint32_t(bytes.size()), &machine);
  virtual_machine_t* vm = machine;
  if (loaded == LOAD_TOO_LARGE) report_error("the file asks for more memory than a program can use");
  if (!vm) return 1;  // a damaged debug section has been reported
  vm->budget = budget;
  std::vector<unsigned char>().swap(bytes);

  // All further output goes through this writer; deleting it would close standard output.
  out = writer_t_new(WRITER_STREAM);
  out->stream = stdout;

  if (print_io) {
    print_types(out, vm);
    out_text(out, "input:\n");
    for (uint32_t i = 0; i < vm->n_in; i++) {
      print_var_label(out, vm, &vm->in_vars[i]);
      out_text(out, "\n");
    }
  }

  reader_t* in = reader_t_new(READER_STREAM, stdin);
  int input = read_input(in, vm);
  reader_t_delete(in);
  if (input != 0) return 255;

  int result = execute(vm, -1, trace_on, 0);
  if (result != EXEC_END) {
    std::fflush(stdout);
    writer_t err{};
    err.mode = WRITER_STREAM;
    err.stream = stderr;
    describe_fault(&err, vm);
    return result;
  }

  if (print_io) out_text(out, "output\n");
  for (uint32_t i = 0; i < vm->n_out; i++) {
    if (print_io) {
      print_var_label(out, vm, &vm->out_vars[i]);
      out_text(out, " = ");
    }
    int status = write_output(out, vm, i);
    if (status != 0) return status;
  }
  if (print_stats) out_text(out, "W/T: %lld %lld\n", (long long)vm->W, (long long)vm->T);
  return 0;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  kx::install_out_of_memory_handler();
  // Program input is read character by character: a larger buffer means fewer reads.
  std::setvbuf(stdin, nullptr, _IOFBF, 1 << 16);
  int status = kx::run(argc, argv);
  kx::virtual_machine_t_delete(kx::machine);
  std::fflush(stdout);
  std::free(kx::out);  // the writer record only: standard output stays open until exit
  kx::delete_errors();
  return status;
}
