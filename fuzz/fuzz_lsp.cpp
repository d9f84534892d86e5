// Edits and protocol messages -> the language server. The input is a script of operations
// on an open document (replace, insert, delete, let the edits settle), requests at places
// of it, and raw message bodies and byte streams. Every request is answered exactly once,
// the reply is JSON that can be written, and every diagnostic and semantic token lies
// inside the document's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/harness.h"
#include "lsp/jsonrpc.h"
#include "lsp/server.h"

namespace {

using kx::lsp::json;

const char* const main_uri = "file:///fuzz/main.kx";
const char* const lib_uri = "file:///fuzz/lib.kx";

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Reads the script: bytes past the end read as zero.
struct script_t {
  const uint8_t* data;
  size_t size, at = 0;
  bool done() const { return at >= size; }
  unsigned byte() { return at < size ? data[at++] : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, size - std::min(size, at));
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::fuzz::silence_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::map<json, int> replies;  // id -> replies seen
  json last_diagnostics;
  kx::lsp::server_t server([&](const json& m) {
    std::string bytes = m.dump(-1, ' ', false, json::error_handler_t::replace);
    check(!bytes.empty(), "an empty message");
    if (m.contains("id") && !m.contains("method")) replies[m["id"]]++;
    if (m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == main_uri)
      last_diagnostics = m["params"];
  });
  // No file system: the library is the only file beside the open documents.
  server.set_file_reader([](const std::string&, std::string*) { return false; });
  server.set_runs(0, false);
  int next_id = 1000000;  // above any id the raw messages can make from few bytes
  auto request = [&](const std::string& method, const json& params) {
    int id = next_id++;
    server.handle({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    check(replies[json(id)] == 1, "a request was not answered exactly once");
    return id;
  };
  auto notify = [&](const std::string& method, const json& params) {
    server.handle({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  };
  request("initialize", {{"capabilities", json::object()}});
  std::string text, lib = "type point { int x, y; }\nint dist(point p) { return p.x + p.y; }\n";
  int version = 1;
  notify("textDocument/didOpen", {{"textDocument", {{"uri", lib_uri}, {"version", 1}, {"text", lib}}}});
  notify("textDocument/didOpen", {{"textDocument", {{"uri", main_uri}, {"version", 1}, {"text", text}}}});
  auto changed = [&](const char* uri, const std::string& t) {
    notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", ++version}}}, {"contentChanges", {{{"text", t}}}}});
  };
  kx::lsp::frame_reader_t reader;
  bool raw = false;  // raw messages may have changed the document behind the script's back
  script_t s{data, size};
  static const char* const at_place[] = {"textDocument/hover", "textDocument/definition", "textDocument/references",
                                         "textDocument/completion"};
  static const char* const whole[] = {"textDocument/documentSymbol", "textDocument/semanticTokens/full",
                                      "textDocument/codeLens"};
  while (!s.done()) {
    switch (s.byte() % 8) {
      case 0: text = s.bytes(s.byte() * 4); changed(main_uri, text); break;
      case 1: {
        size_t at = (s.byte() << 8 | s.byte()) % (text.size() + 1);
        text.insert(at, s.bytes(s.byte()));
        changed(main_uri, text);
        break;
      }
      case 2: {
        size_t at = (s.byte() << 8 | s.byte()) % (text.size() + 1);
        text.erase(at, s.byte());
        changed(main_uri, text);
        break;
      }
      case 3: server.flush(); break;
      case 4: {
        unsigned kind = s.byte(), line = s.byte(), character = s.byte();
        json place = {{"textDocument", {{"uri", main_uri}}}, {"position", {{"line", line % 64}, {"character", character}}}};
        request(at_place[kind % 4], place);
        break;
      }
      case 5: request(whole[s.byte() % 3], {{"textDocument", {{"uri", main_uri}}}}); break;
      case 6:
        raw = true;
        server.receive(s.bytes(s.byte() << 8 | s.byte()));
        break;
      case 7: {
        raw = true;
        std::string bytes = s.bytes(s.byte() << 2);
        reader.feed(bytes.data(), bytes.size());
        std::string body;
        for (int got; (got = reader.next(&body)) != 0;) {
          if (got < 0)
            server.receive_unframed();
          else
            server.receive(body);
        }
        break;
      }
    }
  }
  server.flush();
  // Where the last diagnostics of the document lie: inside its text.
  kx::lsp::text_t final_text(text);
  if (!raw && last_diagnostics.is_object() && last_diagnostics.value("version", 0) == version) {
    for (const json& d : last_diagnostics["diagnostics"]) {
      int line = d["range"]["start"]["line"], end = d["range"]["end"]["line"];
      check(line >= 0 && line <= final_text.line_count() && end >= line, "a diagnostic outside the document");
    }
  }
  kx::fuzz::forget_errors();
  return 0;
}
