// Helpers for the code-generation tests: compile a source text into a binary file in
// memory, split the file into its sections, decode the debug section with the reader the
// machine uses, and list code with the one disassembler.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/debug.h"
#include "common/errors.h"
#include "common/opcodes.h"
#include "common/writer.h"
#include "compiler/code_generation.h"
#include "compiler/driver.h"

namespace kx::test {

struct io_entry {
  int32_t address;
  int32_t dims;
  std::vector<int> layout;
};

struct function_entry {
  int32_t code_address;
  int32_t stack_delta;
};

// A binary file taken apart section by section (in the order the compiler writes them).
struct compiled_file {
  bool ok = false;  // the file could be split as expected
  int version = 0;
  int32_t data_size = 0;
  int mode = 0;
  std::vector<io_entry> inputs, outputs;
  std::vector<function_entry> functions;
  bool has_debug = false;
  debug_info_t* debug = nullptr;
  std::vector<unsigned char> code;
};

inline std::string disassemble(const std::vector<unsigned char>& code, int from, int to_inclusive) {
  std::string out;
  int pc = from;
  while (pc <= to_inclusive && pc < int(code.size())) {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    pc = disassemble_instr(w, code.data(), int(code.size()), pc);
    if (!out.empty()) out += "; ";
    out += std::string(w->buffer, size_t(w->length));
    writer_t_delete(w);
  }
  return out;
}

inline std::vector<io_entry> read_io_section(const std::vector<unsigned char>& b, size_t& p) {
  std::vector<io_entry> v;
  int32_t n = read_i32(&b[p]);
  p += 4;
  for (int i = 0; i < n; i++) {
    io_entry e;
    e.address = read_i32(&b[p]);
    e.dims = read_i32(&b[p + 4]);
    int len = b[p + 8];
    p += 9;
    for (int k = 0; k < len; k++) e.layout.push_back(b[p++]);
    v.push_back(e);
  }
  return v;
}

inline compiled_file split_file(const std::vector<unsigned char>& b) {
  compiled_file f;
  if (b.size() < 7 || b[0] != 0x77) return f;
  f.version = b[1];
  f.data_size = read_i32(&b[2]);
  f.mode = b[6];
  size_t p = 7;
  if (b[p++] != 0x88) return f;
  f.inputs = read_io_section(b, p);
  if (b[p++] != 0x99) return f;
  f.outputs = read_io_section(b, p);
  if (b[p++] != 0xAA) return f;
  int32_t n = read_i32(&b[p]);
  p += 4;
  for (int i = 0; i < n; i++, p += 8) f.functions.push_back({read_i32(&b[p]), read_i32(&b[p + 4])});
  if (b[p] == 0xCC) {
    uint32_t pos = uint32_t(p + 1);
    f.debug = debug_info_t_new(b.data(), &pos, uint32_t(b.size()));
    if (!f.debug) return f;
    f.has_debug = true;
    p = pos;
  }
  if (b[p++] != 0xBB) return f;
  f.code.assign(b.begin() + long(p), b.end());
  f.ok = true;
  return f;
}

// One compilation per test, from a preloaded source text "main.kx".
class CodegenTest : public ::testing::Test {
 protected:
  ast_t* ast = nullptr;
  int status = -1;
  std::vector<unsigned char> bytes;
  compiled_file file;

  void SetUp() override {
    register_error_handler(nullptr);
    clear_errors();
    driver_init();
  }
  void TearDown() override {
    debug_info_t_delete(file.debug);
    driver_destroy();
    ast_t_delete(ast);
    clear_errors();
  }

  // Parses and compiles; the parse must succeed. Returns emit_code's result.
  int compile(const std::string& source, int no_debug = 0) {
    driver_set_file("main.kx", source.c_str());
    ast = driver_parse("main.kx");
    EXPECT_TRUE(ast && !ast->error) << "parse failed: " << errors();
    if (!ast || ast->error) return -1;
    writer_t* w = writer_t_new(WRITER_BUFFER);
    status = emit_code(ast, w, no_debug);
    bytes.assign(w->buffer, w->buffer + w->length);
    writer_t_delete(w);
    if (status == 0) {
      file = split_file(bytes);
      EXPECT_TRUE(file.ok) << "the binary file does not split into its sections";
    }
    return status;
  }

  std::string errors() {
    std::string s;
    for (int i = 0; i < errnum(); i++) s += std::string(get_error_msg(i)) + "\n";
    return s;
  }

  std::string all_code() { return disassemble(file.code, 0, int(file.code.size()) - 1); }

  // The code of the k-th item of the root scope (from its code range).
  std::string item_code(int k) {
    ast_node_t* n = ast->root_scope->items;
    while (n && k-- > 0) n = n->next;
    if (!n) return "<no such item>";
    return disassemble(file.code, n->code_from, n->code_to);
  }

  // The code of the function with the given name (from its table entry to its RETURN).
  std::string function_code(const char* name) {
    for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
      function_t* f = node_function(fn);
      if (std::strcmp(f->name, name) == 0 && f->body) return disassemble(file.code, fn->code_from, fn->code_to - 1);
    }
    return "<no such function>";
  }

  // The variable of that name (the first one found, depth first) in the compiled tree.
  variable_t* variable(const char* name) { return find_variable(ast->root_scope->items, name, true); }

  static variable_t* find_variable(ast_node_t* chain, const char* name, bool functions_too = false) {
    for (ast_node_t* n = chain; n; n = n->next) {
      if (variable_t* v = node_variable(n); v && std::strcmp(v->name, name) == 0) return v;
      if (scope_t* s = node_scope(n))
        if (variable_t* v = find_variable(s->items, name)) return v;
      if (statement_t* st = node_statement(n)) {
        for (ast_node_t* part : st->par)
          if (variable_t* v = find_variable(part, name)) return v;
      }
    }
    (void)functions_too;
    return nullptr;
  }

  variable_t* function_variable(const char* function, const char* name) {
    for (ast_node_t* fn = ast->functions; fn; fn = fn->next) {
      function_t* f = node_function(fn);
      if (std::strcmp(f->name, function) != 0) continue;
      if (variable_t* v = find_variable(f->params, name)) return v;
      if (f->body) return find_variable(f->body->items, name);
    }
    return nullptr;
  }
};

}  // namespace kx::test
