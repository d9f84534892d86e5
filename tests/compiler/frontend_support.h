// Helpers for the front-end tests: compile a source text (or a file on disk)
// through the driver, collect the reported messages and dump the tree with
// node identities masked.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/writer.h"
#include "compiler/ast.h"
#include "compiler/ast_debug_print.h"
#include "compiler/driver.h"

namespace kx::test {

// Replaces every node or scope identity in a dump by a stable label (#1, #2,
// ... in order of first appearance; 0 stays 0), so that dumps compare across
// runs while links between nodes stay visible.
inline std::string mask_identities(const std::string& dump) {
  static const std::regex id_re("(this:|parent:|next:|scope end \\()([0-9a-f]+)");
  std::map<std::string, int> labels;
  std::string out;
  auto begin = std::sregex_iterator(dump.begin(), dump.end(), id_re);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out += dump.substr(last, m.position(0) - last);
    out += m.str(1);
    std::string id = m.str(2);
    if (id == "0") {
      out += "0";
    } else {
      auto found = labels.find(id);
      int label = found != labels.end() ? found->second : (labels[id] = static_cast<int>(labels.size()) + 1);
      out += "#" + std::to_string(label);
    }
    last = m.position(0) + m.length(0);
  }
  out += dump.substr(last);
  return out;
}

inline std::string dump_of(ast_t* ast) {
  writer_t* w = writer_t_new(0);
  ast_debug_print(ast, w);
  std::string text(w->buffer, w->length);
  writer_t_delete(w);
  return mask_identities(text);
}

// The part of the dump that shows the root scope.
inline std::string root_dump(ast_t* ast) {
  std::string d = dump_of(ast);
  size_t at = d.find("\nast->root_scope:\n");
  return at == std::string::npos ? d : d.substr(at + 18);
}

inline std::vector<std::string> logged_errors() {
  std::vector<std::string> v;
  for (int i = 0; i < errnum(); i++) v.emplace_back(get_error_msg(i));
  return v;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& line : v) s += line + "\n";
  return s;
}

// One compilation per test: the driver and the error log start empty, and
// the unit and driver are released at the end.
class FrontEndTest : public ::testing::Test {
 protected:
  ast_t* ast = nullptr;

  void SetUp() override {
    register_error_handler(nullptr);
    clear_errors();
    driver_init();
  }
  void TearDown() override {
    driver_destroy();
    ast_t_delete(ast);
    ast = nullptr;
    clear_errors();
  }
  // Compiles `source` as the main file "main.kx" (preloaded, no disk access).
  ast_t* parse(const char* source) {
    driver_set_file("main.kx", source);
    ast = driver_parse("main.kx");
    return ast;
  }
  std::string errors() { return joined(logged_errors()); }
};

}  // namespace kx::test
