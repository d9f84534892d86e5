// What the language server's tests share: a server driven in process with every message it
// sends kept, and a folder of source files.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lsp/server.h"

namespace kx::lsp::test {

// A folder of files removed at the end.
struct folder_t {
  std::filesystem::path dir;
  folder_t() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kxls_test_XXXXXX").string();
    dir = mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::temp_directory_path();
  }
  ~folder_t() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  std::string uri(const std::string& name) const { return path_to_uri((dir / name).string()); }
};

// The server in process: requests answered at once, notifications kept in order.
struct session_t {
  std::vector<json> sent;
  server_t server{[this](const json& m) { sent.push_back(m); }};
  int next_id = 1;

  // The reply to a request (the whole message, with "result" or "error").
  json request(const std::string& method, const json& params) {
    int id = next_id++;
    server.handle({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (const json& m : sent)
      if (m.contains("id") && m["id"] == id && !m.contains("method")) return m;
    return json();
  }
  json result(const std::string& method, const json& params) { return request(method, params).value("result", json()); }
  void notify(const std::string& method, const json& params) {
    server.handle({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  void initialize() { request("initialize", {{"capabilities", json::object()}}); }
  void open(const std::string& uri, const std::string& text, int version = 1) {
    notify("textDocument/didOpen",
           {{"textDocument", {{"uri", uri}, {"languageId", "kx"}, {"version", version}, {"text", text}}}});
  }
  void change(const std::string& uri, const std::string& text, int version) {
    notify("textDocument/didChange",
           {{"textDocument", {{"uri", uri}, {"version", version}}}, {"contentChanges", {{{"text", text}}}}});
  }
  // The diagnostics last published for uri (null when none were).
  json diagnostics(const std::string& uri) const {
    json last;
    for (const json& m : sent)
      if (m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri) last = m["params"];
    return last;
  }
};

inline json at(const std::string& uri, int line, int character) {
  return {{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", character}}}};
}

inline json span(int line, int from, int to) {
  return {{"start", {{"line", line}, {"character", from}}}, {"end", {{"line", line}, {"character", to}}}};
}

}  // namespace kx::lsp::test
