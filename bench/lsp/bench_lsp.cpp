// kxls: the time from an edit of a 5,000-line file to its published diagnostics (the whole
// compilation, the index of names, and the reply), with the file correct and with one
// syntax error in its middle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "lsp/server.h"

namespace kx::lsp {
namespace {

// 5,000 lines: 500 blocks of a function, an output variable and a pardo that calls it.
std::string big_program(bool error) {
  std::string s = "#mode cCRCW\ntype pair { int a, b; }\npair q;\n";
  for (int k = 0; k < 500; k++) {
    std::string n = std::to_string(k);
    s += "int f" + n + "(int a) {\n";
    s += "  int s = 0;\n";
    s += "  for (int j = 0; j < a; j++)\n";
    s += "    s = s + j * " + n + " + q.a;\n";
    s += "  return s;\n";
    s += "}\n";
    s += "output int r" + n + "[4];\n";
    s += "pardo (i : 4) {\n";
    s += (error && k == 250) ? "  r" + n + "[i] = f" + n + "(i;\n" : "  r" + n + "[i] = f" + n + "(i);\n";
    s += "}\n";
  }
  return s;
}

void diagnostics_after_edit(benchmark::State& state, bool error) {
  std::string text = big_program(error);
  size_t published = 0;
  server_t server([&](const json& m) {
    if (m.value("method", "") == "textDocument/publishDiagnostics") published++;
  });
  server.set_file_reader([](const std::string&, std::string*) { return false; });
  const std::string uri = "file:///bench/big.kx";
  server.handle({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", json::object()}}}});
  server.handle({{"jsonrpc", "2.0"},
                 {"method", "textDocument/didOpen"},
                 {"params", {{"textDocument", {{"uri", uri}, {"version", 1}, {"text", text}}}}}});
  server.flush();
  int version = 1;
  size_t at = text.find("j * 100 ");
  for (auto _ : state) {
    text[at + 4] = text[at + 4] == '1' ? '2' : '1';  // one character of line ~1,000 changes
    server.handle({{"jsonrpc", "2.0"},
                   {"method", "textDocument/didChange"},
                   {"params", {{"textDocument", {{"uri", uri}, {"version", ++version}}}, {"contentChanges", {{{"text", text}}}}}}});
    server.flush();
  }
  state.counters["lines"] = double(std::count(text.begin(), text.end(), '\n'));
  state.counters["published"] = double(published);
}

void BM_DiagnosticsAfterEdit(benchmark::State& state) { diagnostics_after_edit(state, false); }
void BM_DiagnosticsAfterEditWithError(benchmark::State& state) { diagnostics_after_edit(state, true); }
BENCHMARK(BM_DiagnosticsAfterEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnosticsAfterEditWithError)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::lsp
