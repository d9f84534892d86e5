// Program input text -> read_input, once through the string reader and once through the
// stream reader: both must accept or refuse alike, with the same messages and, when they
// accept, the same bytes in the machine. The first byte chooses the program whose input
// variables are read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/reader.h"
#include "fuzz/harness.h"
#include "vm/diagnose.h"
#include "vm/exec_internal.h"
#include "vm/io.h"
#include "vm/vm.h"

namespace {

const char* const programs[] = {
    "input int x; input float f; input char c;\n",
    "input int A[_];\n",
    "input float M[_, _]; input int n;\n",
    "input char S[_]; input char t;\n",
    "type P { int k; float v; char c; }\ninput P R[_];\n",
    "input int T[_, _, _];\n",
    "type Q { char a; int b; }\ninput Q q; input float F[_];\n",
};
constexpr int N_PROGRAMS = sizeof programs / sizeof programs[0];
std::vector<std::string> binaries;

struct reading {
  int result;
  std::vector<std::string> messages;
  std::string heap, memory;
  std::string context;  // the line after the message: where reading stopped and why
};

reading read_with(const std::string& binary, kx::reader_t* r) {
  kx::fuzz::forget_errors();
  kx::virtual_machine_t* vm = nullptr;
  if (kx::virtual_machine_load(reinterpret_cast<const unsigned char*>(binary.data()), uint32_t(binary.size()), &vm) !=
      kx::LOAD_OK)
    std::abort();
  reading out;
  out.result = kx::read_input(r, vm);
  for (int i = 0; i < kx::errnum(); i++) out.messages.emplace_back(kx::get_error_msg(i));
  kx::writer_t* context = kx::writer_t_new(kx::WRITER_BUFFER);
  kx::describe_fault(context, vm);
  out.context.assign(context->buffer, size_t(context->length));
  kx::writer_t_delete(context);
  if (out.result == 0) {
    out.heap.assign(reinterpret_cast<const char*>(vm->heap.data), vm->heap.size);
    const kx::thread_t* root = kx::group_thread(kx::group_at(vm, 0), 0);
    out.memory.assign(reinterpret_cast<const char*>(root->mem.data), root->mem.size);
  }
  kx::virtual_machine_t_delete(vm);
  kx::fuzz::forget_errors();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  for (const char* source : programs) {
    std::string binary;
    if (!kx::fuzz::compile_text(source, true, &binary)) {
      std::fprintf(stderr, "the input program does not compile:\n%s", source);
      std::abort();
    }
    binaries.push_back(binary);
  }
  kx::fuzz::forget_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& binary = binaries[data[0] % N_PROGRAMS];
  // The string reader ends at a NUL byte; so does the text both readers get.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));

  std::string copy = text;
  kx::reader_t* from_string = kx::reader_t_new(kx::READER_STRING, copy.data());
  reading a = read_with(binary, from_string);
  kx::reader_t_delete(from_string);

  FILE* stream = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
  if (!stream) stream = std::fopen("/dev/null", "r");
  kx::reader_t* from_stream = kx::reader_t_new(kx::READER_STREAM, stream);
  reading b = read_with(binary, from_stream);
  kx::reader_t_delete(from_stream);
  std::fclose(stream);

  if (a.result != b.result || a.messages != b.messages || a.heap != b.heap || a.memory != b.memory ||
      a.context != b.context) {
    std::fprintf(stderr, "string and stream readers disagree: results %d and %d\n", a.result, b.result);
    std::fprintf(stderr, "string context: %sstream context: %s", a.context.c_str(), b.context.c_str());
    for (const auto& m : a.messages) std::fprintf(stderr, "string: %s\n", m.c_str());
    for (const auto& m : b.messages) std::fprintf(stderr, "stream: %s\n", m.c_str());
    std::abort();
  }
  return 0;
}
