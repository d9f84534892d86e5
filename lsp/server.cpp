// kxls's server.
#include "lsp/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "analysis/profile.h"
#include "analysis/run.h"
#include "common/version.h"

namespace kx::lsp {

namespace {

// ---- reading parameters: every field checked before use ----

const json* field(const json& j, const char* key) {
  // Gives nullptr for a non-object or a missing key, so every reader below can probe nested params
  // without checking their shape first.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// On false, *out is left as it was.
bool string_field(const json& j, const char* key, std::string* out) {
  const json* f = field(j, key);
  if (!f || !f->is_string()) return false;
  *out = f->get<std::string>();
  return true;
}

// Only JSON integers are accepted, so 3.0 is refused. The value is clamped into 0..1000000000 so
// that later arithmetic on lines and columns cannot overflow int: -5 gives 0 and 5e12 gives
// 1000000000.
bool int_field(const json& j, const char* key, int* out) {
  const json* f = field(j, key);
  if (!f || !f->is_number_integer()) return false;
  int64_t v = f->get<int64_t>();
  *out = v < 0 ? 0 : v > 1000000000 ? 1000000000 : int(v);
  return true;
}

// Both line and character must be integers; dispatch relies on this check before calling the
// position-based handlers.
bool position_field(const json& params, int* line, int* character) {
  const json* p = field(params, "position");
  return p && int_field(*p, "line", line) && int_field(*p, "character", character);
}

// ---- the protocol's shapes ----

json position(const text_t& t, int line, int column) {
  // Compiler lines count from 1 and protocol lines from 0. Byte columns become UTF-16 columns
  // through to_utf16, and a line below 1 maps to the document's start.
  return {{"line", line > 0 ? line - 1 : 0}, {"character", line > 0 ? t.to_utf16(line, column) : 0}};
}

// The end is column + length on the same line, with length in bytes; both ends are converted to
// UTF-16.
json range(const text_t& t, int line, int column, int length) {
  return {{"start", position(t, line, column)}, {"end", position(t, line, column + length)}};
}

// The keyword list also feeds the completion items and the semantic token classification.
const char* const keywords[] = {"type", "input", "output", "if", "else", "for", "while",
                                "pardo", "do", "return", "sort"};
const char* const basic_types[] = {"int", "float", "char", "void"};

bool is_keyword(const std::string& w) {
  for (const char* k : keywords)
    if (w == k) return true;
  return false;
}

bool is_basic_type(const std::string& w) {
  for (const char* k : basic_types)
    if (w == k) return true;
  return false;
}

// Semantic token types and modifiers, in the legend's order.
constexpr int ST_KEYWORD = 0, ST_TYPE = 1, ST_STRUCT = 2, ST_FUNCTION = 3, ST_VARIABLE = 4, ST_PARAMETER = 5,
              ST_PROPERTY = 6, ST_NUMBER = 7, ST_STRING = 8, ST_COMMENT = 9, ST_MACRO = 10;
// Each name's index is the number sent in the semantic token data, so this order must match the
// ST_ constants above.
const char* const token_types[] = {"keyword",  "type",     "struct", "function", "variable", "parameter",
                                   "property", "number",   "string", "comment",  "macro"};
// The modifiers are bit flags: bit i stands for token_modifiers[i].
constexpr int SM_DECLARATION = 1, SM_DEFAULT_LIBRARY = 2;
const char* const token_modifiers[] = {"declaration", "defaultLibrary"};

// Every kind not listed, variables included, is shown as a variable.
int semantic_type(int kind) {
  switch (kind) {
    case SYM_PARAMETER: return ST_PARAMETER;
    case SYM_FUNCTION: return ST_FUNCTION;
    case SYM_TYPE: return ST_STRUCT;
    case SYM_MEMBER: return ST_PROPERTY;
    default: return ST_VARIABLE;
  }
}

// Gives "" for a symbol without dimensions; otherwise it joins the declared sizes, e.g. "[n, _]".
std::string dims_text(const symbol_t& s) {
  if (s.dims == 0) return "";
  std::string r = "[";
  for (size_t i = 0; i < s.dim_texts.size(); i++) r += (i ? ", " : "") + s.dim_texts[i];
  return r + "]";
}

// Builds the one-line declaration used by hover, completion details and document symbols.
// Examples: a function gives "int f(int a, float b[_, _])" and a record gives "type p { int x; int
// y; }". An array parameter shows every dimension as "_" whatever its dim_texts hold, and an input
// variable gives "input int A[_]".
std::string signature(const symbol_t& s) {
  switch (s.kind) {
    case SYM_FUNCTION: {
      std::string r = s.type + " " + s.name + "(";
      for (size_t i = 0; i < s.params.size(); i++) r += (i ? ", " : "") + s.params[i];
      return r + ")";
    }
    case SYM_TYPE: {
      std::string r = "type " + s.name + " {";
      for (const std::string& m : s.members) r += " " + m + ";";
      return r + " }";
    }
    case SYM_MEMBER: return s.type + " " + s.container + "." + s.name;
    default: {
      std::string r = s.io == 1 ? "input " : s.io == 2 ? "output " : "";
      if (s.kind == SYM_PARAMETER && s.dims > 0) {
        r += s.type + " " + s.name + "[_";
        for (int d = 1; d < s.dims; d++) r += ", _";
        return r + "]";
      }
      return r + s.type + " " + s.name + dims_text(s);
    }
  }
}

// This is the second line of a hover. Functions without a defining file are the built-in ones.
std::string what(const symbol_t& s) {
  switch (s.kind) {
    case SYM_FUNCTION: return s.file.empty() ? "built-in function" : "function";
    case SYM_TYPE: return "record type";
    case SYM_MEMBER: return "member of " + s.container;
    case SYM_PARAMETER: return "parameter of " + s.container;
    default: {
      std::string r = s.global ? "global variable" : s.container.empty() ? "local variable" : "local variable in " + s.container;
      if (s.dims > 0) r += ", array of " + std::to_string(s.dims) + (s.dims == 1 ? " dimension" : " dimensions");
      return r;
    }
  }
}

// For example, W 120, T 8 and 4 threads give "W 120 · T 8 · 4 threads".
std::string cost_text(const line_cost_t& c) {
  return "W " + std::to_string(c.W) + " · T " + std::to_string(c.T) + " · " + std::to_string(c.threads) +
         (c.threads == 1 ? " thread" : " threads");
}

// This is a strict order on (line, column), so a place is never before itself.
bool before(int l1, int c1, int l2, int c2) { return l1 < l2 || (l1 == l2 && c1 < c2); }

// Keeps the trailing slash and gives "" when there is no slash, so directory_of(p) + name joins
// directly.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// This is the reader used for files that are not open. It fails on a read error or once the text
// would exceed 64 MiB; *text may be partly filled when it fails.
bool read_disk_file(const std::string& name, std::string* text) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  text->clear();
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (text->size() + n > (size_t(64) << 20)) {
      ok = false;
      break;
    }
    text->append(buf, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// Returns the value of one hex digit of either case, or -1 for any other character.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The figures of a profiled run: the run's own and each line's.
struct profiled_run_t {
  run_result_t result;
  std::vector<profile_line_t> lines;
};

// Runs the binary in the server's own process under the step limit and collects the per-line
// profile, sorted by W.
profiled_run_t run_here(const std::vector<unsigned char>& binary, const std::string& input, int64_t steps) {
  run_limits_t limits;
  limits.max_steps = steps;
  profile_report_t report;
  profiled_run_t out;
  out.result = run_program_profiled(binary, input, limits, true, PROFILE_SORT_W, &report);
  out.lines = std::move(report.lines);
  return out;
}

// The run in a child process of its own, so that no program can take the server down with
// it: its memory is capped, and whatever happens to it, the server goes on.
profiled_run_t run_apart(const std::vector<unsigned char>& binary, const std::string& input, int64_t steps) {
  // The child reports through the pipe as JSON. The parent reads until end of file, reaps the
  // child, then decodes what it got.
  profiled_run_t out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.result.status = RUN_CRASHED;
    out.result.error = std::string("cannot start a process: ") + std::strerror(errno) + "\n";
    return out;
  }
  pid_t pid = ::fork();
  // The code in this branch runs only in the child and ends with _exit, so none of the server's
  // state is touched after the run.
  if (pid == 0) {
    ::close(fds[0]);
    // Points the child's descriptors 0 and 1 at /dev/null so nothing the child reads or writes
    // touches the protocol stream.
    int null = ::open("/dev/null", O_RDWR);  // the protocol's stream stays the server's
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer reserves more address space than this for its shadow memory.)
    rlimit memory{rlim_t(6) << 30, rlim_t(6) << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    // Each profile line is sent as a five-element array [file, line, W, T, max_active], the order
    // the parent reads back.
    profiled_run_t r = run_here(binary, input, steps);
    json lines = json::array();
    for (const profile_line_t& l : r.lines) lines.push_back({l.file, l.line, l.W, l.T, l.max_active});
    json m = {{"status", r.result.status}, {"W", r.result.W},          {"T", r.result.T},
              {"output", r.result.output}, {"error", r.result.error}, {"lines", lines}};
    // The replace handler lets bytes that are not UTF-8, as a program's output may hold, be
    // written without dump throwing.
    std::string bytes = m.dump(-1, ' ', false, json::error_handler_t::replace);
    // If the write fails, the loop stops and the parent sees truncated JSON, which it reports as a
    // crash.
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string bytes;
  // When fork failed there is nothing to read or wait for; both pipe ends are still closed.
  if (pid > 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, size_t(n));
    }
    int st = 0;
    // waitpid is retried after EINTR so the child is reaped. Its exit status is not looked at;
    // only the JSON it wrote counts.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  // Parsing without exceptions means empty or truncated output, as from a child killed on reaching
  // its memory limit, gives a non-object and is reported as RUN_CRASHED.
  json m = json::parse(bytes, nullptr, false);
  if (pid < 0 || !m.is_object()) {
    out.result.status = RUN_CRASHED;
    out.result.error = pid < 0 ? std::string("cannot start a process: ") + std::strerror(errno) + "\n"
                               : "the run ended without a result (out of memory?)\n";
    return out;
  }
  // Keys that are missing fall back to a crash status, zeros and empty text.
  out.result.status = m.value("status", int(RUN_CRASHED));
  out.result.W = m.value("W", int64_t(0));
  out.result.T = m.value("T", int64_t(0));
  out.result.output = m.value("output", std::string());
  out.result.error = m.value("error", std::string());
  for (const json& l : m.value("lines", json::array())) {
    // Entries that are not five-element arrays are skipped.
    if (!l.is_array() || l.size() != 5) continue;
    profile_line_t p;
    p.file = l[0].get<std::string>();
    p.line = l[1].get<uint32_t>();
    p.W = l[2].get<int64_t>();
    p.T = l[3].get<int64_t>();
    p.max_active = l[4].get<int64_t>();
    out.lines.push_back(p);
  }
  return out;
}

}  // namespace

std::string uri_to_path(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0) return uri;
  std::string s = uri.substr(7), out;
  size_t slash = s.find('/');  // file://host/path: the host is dropped
  s = slash == std::string::npos ? "/" : s.substr(slash);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      char c = char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      out += c == '\0' ? '_' : c;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string path_to_uri(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "file://";
  const char* digits = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The disk reader is the fallback; read_file checks open documents first.
server_t::server_t(std::function<void(const json&)> send) : send_(std::move(send)), files_(read_disk_file) {}

// Text that is not JSON gets a parse error with a null id. The elements of a batch are handled one
// by one and answered separately, and an empty batch gets a single error.
void server_t::receive(const std::string& body) {
  json m = json::parse(body, nullptr, false);
  if (m.is_discarded()) {
    reply_error(nullptr, PARSE_ERROR, "parse error: the message is not JSON");
    return;
  }
  if (m.is_array()) {  // a batch
    if (m.empty()) reply_error(nullptr, INVALID_REQUEST, "invalid request: empty batch");
    for (const json& one : m) handle(one);
    return;
  }
  handle(m);
}

// Called for a frame whose header could not be used; its body was dropped, so the reply has no id
// to echo.
void server_t::receive_unframed() { reply_error(nullptr, PARSE_ERROR, "parse error: no usable Content-Length header"); }

void server_t::reply_error(const json& id, int code, const std::string& message) {
  send_({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// The checks run in order: the message's shape, the id's type, the method, the params, then exit,
// then the initialize gate, then the shutdown gate. Only a message that passes all of them reaches
// dispatch.
void server_t::handle(const json& m) {
  if (!m.is_object()) {
    reply_error(nullptr, INVALID_REQUEST, "invalid request: a message is an object");
    return;
  }
  const json* idp = field(m, "id");
  json id = idp ? *idp : json();
  // An id of any other type, such as a float, bool or object, cannot be echoed back, so the error
  // carries a null id.
  if (idp && !(idp->is_number_integer() || idp->is_string() || idp->is_null())) {
    reply_error(nullptr, INVALID_REQUEST, "invalid request: an id is a number or a string");
    return;
  }
  const json* methodp = field(m, "method");
  if (!methodp) {
    // A message with an id and a result or error is a reply to one of the server's own requests,
    // such as the code lens refresh, and is ignored.
    if (idp && (field(m, "result") || field(m, "error"))) return;  // a response to a request of ours
    reply_error(id, INVALID_REQUEST, "invalid request: no method");
    return;
  }
  if (!methodp->is_string()) {
    reply_error(id, INVALID_REQUEST, "invalid request: the method is not a string");
    return;
  }
  std::string method = methodp->get<std::string>();
  const json* paramsp = field(m, "params");
  // Params of the wrong type get an error only in a request; a notification with them is dropped
  // silently.
  if (paramsp && !paramsp->is_object() && !paramsp->is_array() && !paramsp->is_null()) {
    if (idp) reply_error(id, INVALID_REQUEST, "invalid request: params are an object or an array");
    return;
  }
  json params = paramsp ? *paramsp : json::object();
  // exit is honoured even before initialize and after shutdown; the run loop then stops and asks
  // for exit_status.
  if (method == "exit") {
    exited_ = true;
    return;
  }
  // Before initialize, requests are refused and notifications are dropped.
  if (!initialized_ && method != "initialize") {
    if (idp) reply_error(id, SERVER_NOT_INITIALIZED, "the server is not initialized");
    return;
  }
  if (shutdown_) {
    if (idp) reply_error(id, INVALID_REQUEST, "the server is shut down");
    return;
  }
  bool failed = false;
  int code = 0;
  std::string why;
  json result;
  // Reading a field of an unexpected type can throw from the JSON library. The catch turns that
  // into an INVALID_PARAMS failure, so the process keeps running.
  try {
    result = dispatch(method, params, &failed, &code, &why);
  } catch (const std::exception& e) {  // a field of an unexpected type deep in a request
    failed = true;
    code = INVALID_PARAMS;
    why = std::string("invalid params: ") + e.what();
  }
  // An error in a notification, such as a didChange with a bad range, gets no reply and has no
  // effect.
  if (!idp) return;  // a notification gets no reply
  if (failed)
    reply_error(id, code, why);
  else
    send_({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// Returns the result. On failure it sets *failed, *code and *why and returns null, and handle
// decides whether a reply is sent.
json server_t::dispatch(const std::string& method, const json& params, bool* failed, int* code, std::string* why) {
  auto invalid = [&](const char* what) {
    *failed = true;
    *code = INVALID_PARAMS;
    *why = std::string("invalid params: ") + what;
    return json();
  };
  if (method == "initialize") {
    if (initialized_) {
      *failed = true;
      *code = INVALID_REQUEST;
      *why = "the server is already initialized";
      return json();
    }
    initialized_ = true;
    return initialize(params);
  }
  // The initialized notification and every "$/" method, such as cancellation, are accepted and do
  // nothing; as a request, they get a null result.
  if (method == "initialized" || method.rfind("$/", 0) == 0) return json();
  if (method == "shutdown") {
    shutdown_ = true;
    return json();
  }
  // didOpen replaces any document with the same uri. The new document holds no analysis yet, so
  // analysis() compiles it the first time one is needed.
  if (method == "textDocument/didOpen") {
    const json* td = field(params, "textDocument");
    std::string uri, text;
    if (!td || !string_field(*td, "uri", &uri) || !string_field(*td, "text", &text)) return invalid("textDocument");
    auto d = std::make_unique<document_t>();
    d->uri = uri;
    d->path = normalise_path(uri_to_path(uri));
    d->text.set(text);
    int_field(*td, "version", &d->version);
    documents_[uri] = std::move(d);
    return json();
  }
  // Changes to a document that is not open are accepted and ignored once their shape is checked.
  // Each change applies to the text left by the one before it; a change without a range replaces
  // the whole text. With "abc", the range (0,1)-(0,2) and the text "XY", the result is "aXYc".
  if (method == "textDocument/didChange") {
    const json* td = field(params, "textDocument");
    std::string uri;
    if (!td || !string_field(*td, "uri", &uri)) return invalid("textDocument");
    document_t* d = document(params);
    const json* changes = field(params, "contentChanges");
    if (!changes || !changes->is_array()) return invalid("contentChanges");
    if (!d) return json();
    std::string text = d->text.str();
    for (const json& c : *changes) {
      std::string piece;
      if (!string_field(c, "text", &piece)) return invalid("contentChanges");
      const json* r = field(c, "range");
      if (!r) {
        text = piece;
        continue;
      }
      int l1, c1, l2, c2;
      const json* s = field(*r, "start");
      const json* e = field(*r, "end");
      if (!s || !e || !int_field(*s, "line", &l1) || !int_field(*s, "character", &c1) || !int_field(*e, "line", &l2) ||
          !int_field(*e, "character", &c2))
        return invalid("range");
      // The text is rebuilt for each change because each change's UTF-16 positions refer to the
      // text as the previous change left it.
      text_t now(text);
      int a_line, a_col, b_line, b_col;
      now.to_compiler(l1, c1, &a_line, &a_col);
      now.to_compiler(l2, c2, &b_line, &b_col);
      // Positions go from protocol UTF-16 units to compiler places, then to byte offsets; a
      // reversed range is swapped into order.
      size_t from = now.offset(a_line, a_col), to = now.offset(b_line, b_col);
      if (to < from) std::swap(from, to);
      text = text.substr(0, from) + piece + text.substr(to);
    }
    d->text.set(text);
    int_field(*td, "version", &d->version);
    // The compile waits until flush runs after the debounce window, or until a request needs the
    // analysis. changed_file also marks every other open document whose compilation read this
    // file.
    d->dirty = true;
    changed_file(d->path);
    return json();
  }
  // Documents that included the closed one are marked dirty because their compilations will now
  // read it from disk. Empty diagnostics clear the closed document's list in the client, and an
  // unknown uri changes nothing.
  if (method == "textDocument/didClose") {
    const json* td = field(params, "textDocument");
    std::string uri;
    if (!td || !string_field(*td, "uri", &uri)) return invalid("textDocument");
    auto closing = documents_.find(uri);
    std::string path = closing != documents_.end() ? closing->second->path : "";
    if (documents_.erase(uri)) changed_file(path);
    if (!path.empty()) send_({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"},
                                      {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
    return json();
  }
  if (method == "textDocument/didSave") return json();
  // Presetting *code to REQUEST_FAILED gives that code to every failure inside the run; the
  // invalid params failures above set their own code.
  if (method == "workspace/executeCommand") {
    std::string command;
    if (!string_field(params, "command", &command)) return invalid("command");
    if (command != "kx.runWithProfile") return invalid("unknown command");
    const json* args = field(params, "arguments");
    *code = REQUEST_FAILED;
    return run_with_profile(args ? *args : json::array(), failed, why);
  }
  static const std::set<std::string> on_documents = {
      "textDocument/hover",          "textDocument/definition",     "textDocument/references",
      "textDocument/completion",     "textDocument/documentSymbol", "textDocument/semanticTokens/full",
      "textDocument/codeLens"};
  // Position-taking requests must carry a valid position even for a document that is not open. For
  // such a document the reply is an empty array for documentSymbol and codeLens, and null for the
  // rest.
  if (on_documents.count(method)) {
    const json* td = field(params, "textDocument");
    std::string uri;
    if (!td || !string_field(*td, "uri", &uri)) return invalid("textDocument");
    document_t* d = document(params);
    bool wants_position = method == "textDocument/hover" || method == "textDocument/definition" ||
                          method == "textDocument/references" || method == "textDocument/completion";
    int line, character;
    if (wants_position && !position_field(params, &line, &character)) return invalid("position");
    if (!d) return method == "textDocument/documentSymbol" || method == "textDocument/codeLens" ? json::array() : json();
    if (method == "textDocument/hover") return hover(d, params);
    if (method == "textDocument/definition") return definition(d, params);
    if (method == "textDocument/references") return references(d, params);
    if (method == "textDocument/completion") return completion(d, params);
    if (method == "textDocument/documentSymbol") return document_symbols(d);
    if (method == "textDocument/semanticTokens/full") return semantic_tokens(d);
    return code_lenses(d);
  }
  *failed = true;
  *code = METHOD_NOT_FOUND;
  *why = "method not found: " + method;
  return json();
}

// lens_refresh_ records whether the client accepts workspace/codeLens/refresh, which
// run_with_profile sends. Sync kind 1 asks for the full text on each change, although didChange
// also applies ranged changes. The legend's arrays come from the same tables that give the token
// numbers.
json server_t::initialize(const json& params) {
  const json* caps = field(params, "capabilities");
  const json* ws = caps ? field(*caps, "workspace") : nullptr;
  const json* lens = ws ? field(*ws, "codeLens") : nullptr;
  const json* refresh = lens ? field(*lens, "refreshSupport") : nullptr;
  lens_refresh_ = refresh && refresh->is_boolean() && refresh->get<bool>();
  json legend = {{"tokenTypes", json::array()}, {"tokenModifiers", json::array()}};
  for (const char* t : token_types) legend["tokenTypes"].push_back(t);
  for (const char* m : token_modifiers) legend["tokenModifiers"].push_back(m);
  return {{"capabilities",
           {{"textDocumentSync", {{"openClose", true}, {"change", 1}}},
            {"hoverProvider", true},
            {"definitionProvider", true},
            {"referencesProvider", true},
            {"completionProvider", {{"triggerCharacters", {"."}}}},
            {"documentSymbolProvider", true},
            {"semanticTokensProvider", {{"legend", legend}, {"full", true}}},
            {"codeLensProvider", {{"resolveProvider", false}}},
            {"executeCommandProvider", {{"commands", {"kx.runWithProfile"}}}}}},
          {"serverInfo", {{"name", "kxls"}, {"version", KX_VERSION}}}};
}

// Gives nullptr when params name no uri or the document is not open.
document_t* server_t::document(const json& params) {
  const json* td = field(params, "textDocument");
  std::string uri;
  if (!td || !string_field(*td, "uri", &uri)) return nullptr;
  auto it = documents_.find(uri);
  return it == documents_.end() ? nullptr : it->second.get();
}

// An open document's buffer shadows the disk file of the same normalised name, so unsaved edits to
// an included file reach every compilation that includes it.
bool server_t::read_file(const std::string& name, std::string* text) const {
  for (const auto& [uri, d] : documents_)
    if (d->path == name) {
      *text = d->text.str();
      return true;
    }
  return files_(name, text);
}

// For an open document, the client's own URI is returned so its locations match the client's
// spelling; otherwise a URI is built from the path.
std::string server_t::uri_of(const std::string& path) const {
  for (const auto& [uri, d] : documents_)
    if (d->path == path) return uri;
  return path_to_uri(path);
}

// Compiles on demand when the document is dirty or has never been compiled, and publishes the
// diagnostics each time. last_good keeps the latest error-free analysis so completion still works
// while the text does not compile. The reference stays valid until d is compiled again.
const analysis_t& server_t::analysis(document_t* d) {
  if (d->dirty || !d->analysis) {
    auto a = std::make_shared<analysis_t>(
        analyze(d->path, d->text.str(), [this](const std::string& name, std::string* text) { return read_file(name, text); }));
    d->analysis = a;
    if (a->ok) d->last_good = a;
    d->dirty = false;
    publish(d);
  }
  return *d->analysis;
}

// Marks each other document whose last compilation read path. The edited document itself is
// skipped, and documents never compiled have no file list to match.
void server_t::changed_file(const std::string& path) {
  for (auto& [uri, d] : documents_)
    if (d->path != path && d->analysis && d->analysis->files.count(path)) d->dirty = true;
}

// True while any document waits to be compiled; run's loop shortens its poll timeout while this
// holds.
bool server_t::pending() const {
  for (const auto& [uri, d] : documents_)
    if (d->dirty) return true;
  return false;
}

// Compiles each dirty document, and analysis() publishes its diagnostics.
void server_t::flush() {
  for (auto& [uri, d] : documents_)
    if (d->dirty) analysis(d.get());
}

// A message in the main file gets a range over the token at its byte place. A message in an
// included file is pinned to the #include that brings the file in, prefixed "in included file
// name:line:column:", with a relatedInformation link to its exact place. A message without a file
// goes at the document's start.
void server_t::publish(document_t* d) {
  const analysis_t& a = *d->analysis;
  const text_t& main = d->text;
  json diagnostics = json::array();
  // Where the messages of an included file are shown: the #include that brings it in.
  auto include_line = [&](const std::string& file, json* where) {
    const auto& toks = main.tokens();
    for (size_t i = 0; i + 1 < toks.size(); i++) {
      if (toks[i].kind != LEX_DIRECTIVE || main.token_text(toks[i]) != "#include") continue;
      size_t j = i + 1;
      if (toks[j].kind == LEX_WORD && main.token_text(toks[j]) == "once" && j + 1 < toks.size()) j++;
      if (toks[j].kind != LEX_STRING) continue;
      std::string name = main.token_text(toks[j]);
      name = name.size() >= 2 ? name.substr(1, name.size() - 2) : "";
      std::string resolved = normalise_path(!name.empty() && name[0] == '/' ? name : directory_of(a.main_file) + name);
      if (resolved == file || !where->is_object())
        *where = {{"start", position(main, toks[i].line, toks[i].column)},
                  {"end", position(main, toks[j].line, toks[j].column + toks[j].length)}};
      if (resolved == file) return;
    }
  };
  std::map<std::string, text_t> others;
  for (const message_t& m : a.messages) {
    json diag = {{"severity", m.severity}, {"source", "kxc"}, {"message", m.text}};
    if (m.file == a.main_file) {
      size_t at = main.offset(m.line, m.column);
      int length = token_length_at(main.str(), at);
      diag["range"] = range(main, m.line < 1 ? 1 : m.line, m.column < 1 ? 1 : m.column, length);
    } else if (!m.file.empty()) {
      json where;
      include_line(m.file, &where);
      // With no #include in the text, the range is zero-width at the document's start.
      if (!where.is_object()) where = range(main, 1, 1, 0);
      diag["range"] = where;
      size_t slash = m.file.rfind('/');
      diag["message"] = "in included file " + m.file.substr(slash == std::string::npos ? 0 : slash + 1) + ":" +
                        std::to_string(m.line) + ":" + std::to_string(m.column) + ": " + m.text;
      auto it = a.files.find(m.file);
      if (it != a.files.end()) {
        // others builds each included file's text_t once, however many messages that file has.
        auto t = others.try_emplace(m.file, it->second).first;
        size_t at = t->second.offset(m.line, m.column);
        diag["relatedInformation"] = {{{"location",
                                        {{"uri", uri_of(m.file)},
                                         {"range", range(t->second, m.line, m.column,
                                                         token_length_at(t->second.str(), at))}}},
                                       {"message", m.text}}};
      }
    } else {
      diag["range"] = range(main, 1, 1, 0);
    }
    diagnostics.push_back(diag);
  }
  send_({{"jsonrpc", "2.0"},
         {"method", "textDocument/publishDiagnostics"},
         {"params", {{"uri", d->uri}, {"version", d->version}, {"diagnostics", diagnostics}}}});
}

namespace {

// The occurrence of a symbol at (line, column) of file (the cursor inside the name or just
// after it), or none.
const occurrence_t* occurrence_at(const analysis_t& a, const std::string& file, int line, int column) {
  // Searches linearly in the sorted order, so the first matching name wins. The column may equal
  // o.column + length, so a name at column 5 of length 3 matches columns 5 through 8.
  for (const occurrence_t& o : a.occurrences)
    if (o.file == file && o.line == line && column >= o.column && column <= o.column + o.length) return &o;
  return nullptr;
}

// The symbols named at a place of the document that are visible there: globals of any file,
// and the document's own locals from their declaration to the end of their block. Of
// several of one name, the one declared last wins.
std::map<std::string, int> visible_symbols(const analysis_t& a, const text_t& text, int line, int column) {
  // Functions and types are visible anywhere, whatever their place. The main file's globals are
  // visible after their declaration, and its locals from their declaration to their scope's end.
  // Included files' globals are visible everywhere.
  std::map<std::string, int> out;
  std::map<std::string, std::pair<int, int>> declared_at;
  for (size_t i = 0; i < a.symbols.size(); i++) {
    const symbol_t& s = a.symbols[i];
    if (s.kind == SYM_MEMBER) continue;
    bool visible = false;
    if (s.kind == SYM_FUNCTION || s.kind == SYM_TYPE) {
      visible = true;
    } else if (s.file == a.main_file) {
      // The declaration must come strictly before the place, so a name is not visible at its own
      // declaration.
      if (!before(s.line, s.column, line, column)) continue;
      if (s.global) {
        visible = true;
      } else {
        int end_line, end_column;
        // The end of the local's scope is the place text_t's scope_end gives for the token at the
        // declaration; the local is visible up to and including it.
        text.scope_end(text.token_at(s.line, s.column), &end_line, &end_column);
        visible = !before(end_line, end_column, line, column);
      }
    } else {
      visible = s.global;
    }
    if (!visible) continue;
    auto it = declared_at.find(s.name);
    // Symbols of other files count as declared at (0, 0), so a main-file declaration of the same
    // name overrides them. On an equal place, the later symbol wins.
    std::pair<int, int> here = s.file == a.main_file ? std::make_pair(s.line, s.column) : std::make_pair(0, 0);
    if (it == declared_at.end() || here >= it->second) {
      declared_at[s.name] = here;
      out[s.name] = int(i);
    }
  }
  return out;
}

}  // namespace

// The lookups go in order: the occurrence under the cursor; otherwise the visible symbol named by
// the word there; otherwise the innermost typed expression covering the cursor. The profiled cost
// of the line, if any, is appended, and with nothing found the reply is null.
json server_t::hover(document_t* d, const json& params) {
  const analysis_t& a = analysis(d);
  int l, c, line, column;
  // dispatch has already checked the position. to_compiler turns protocol 0-based UTF-16 places
  // into the compiler's 1-based byte places.
  position_field(params, &l, &c);
  d->text.to_compiler(l, c, &line, &column);
  std::string body;
  json where;
  const occurrence_t* o = occurrence_at(a, a.main_file, line, column);
  const symbol_t* s = o ? &a.symbols[size_t(o->symbol)] : nullptr;
  if (o) where = range(d->text, o->line, o->column, o->length);
  int t = d->text.token_at(line, column);
  if (!s && t >= 0 && d->text.tokens()[size_t(t)].kind == LEX_WORD) {
    // A name the tree does not place (text that does not parse): the visible one of that name.
    const lex_token_t& k = d->text.tokens()[size_t(t)];
    auto visible = visible_symbols(a, d->text, k.line, k.column);
    auto it = visible.find(d->text.token_text(k));
    if (it != visible.end()) {
      s = &a.symbols[size_t(it->second)];
      where = range(d->text, k.line, k.column, k.length);
    }
  }
  if (s) {
    body = "```kx\n" + signature(*s) + "\n```\n" + what(*s);
  } else {
    // The innermost expression here: its type.
    const typed_range_t* best = nullptr;
    // Only ranges in the main file with a known type that contain the cursor are kept; last_column
    // is inclusive, which is why the end below adds 1.
    for (const typed_range_t& e : a.expressions) {
      if (e.file != a.main_file || e.type.empty() || before(line, column, e.first_line, e.first_column) ||
          before(e.last_line, e.last_column, line, column))
        continue;
      // A later range replaces the best one when it starts no earlier or ends sooner; among nested
      // ranges this leaves the innermost.
      if (!best || !before(e.first_line, e.first_column, best->first_line, best->first_column) ||
          before(e.last_line, e.last_column, best->last_line, best->last_column))
        best = &e;
    }
    if (best) {
      body = "```kx\n" + best->type + "\n```\nexpression";
      where = {{"start", position(d->text, best->first_line, best->first_column)},
               {"end", position(d->text, best->last_line, best->last_column + 1)}};
    }
  }
  // The costs are keyed by file and compiler line and filled by run_with_profile. They stay
  // through edits until the next run.
  auto cost = d->costs.find({a.main_file, line});
  if (cost != d->costs.end()) body += std::string(body.empty() ? "" : "\n\n") + "line " + std::to_string(line) + ": " + cost_text(cost->second);
  if (body.empty()) return json();
  json r = {{"contents", {{"kind", "markdown"}, {"value", body}}}};
  if (where.is_object()) r["range"] = where;
  return r;
}

// Uses the same fallback as hover when the cursor is on no placed occurrence. Built-in functions
// have no file and give null. The target range uses the text of the defining file as the analysis
// read it.
json server_t::definition(document_t* d, const json& params) {
  const analysis_t& a = analysis(d);
  int l, c, line, column;
  position_field(params, &l, &c);
  d->text.to_compiler(l, c, &line, &column);
  const occurrence_t* o = occurrence_at(a, a.main_file, line, column);
  const symbol_t* s = o ? &a.symbols[size_t(o->symbol)] : nullptr;
  if (!s) {
    int t = d->text.token_at(line, column);
    if (t >= 0 && d->text.tokens()[size_t(t)].kind == LEX_WORD) {
      const lex_token_t& k = d->text.tokens()[size_t(t)];
      auto visible = visible_symbols(a, d->text, k.line, k.column);
      auto it = visible.find(d->text.token_text(k));
      if (it != visible.end()) s = &a.symbols[size_t(it->second)];
    }
  }
  if (!s || s->file.empty()) return json();
  auto it = a.files.find(s->file);
  text_t t(it != a.files.end() ? it->second : "");
  return {{"uri", uri_of(s->file)}, {"range", range(t, s->line, s->column, int(s->name.size()))}};
}

// Works only from an occurrence under the cursor, with no by-name fallback, and includes the
// declaration unless the client says otherwise. In the own analysis, matches go by symbol index.
// In other open documents, where indices differ, they go by name, kind, file and place of
// definition.
json server_t::references(document_t* d, const json& params) {
  const analysis_t& a = analysis(d);
  int l, c, line, column;
  position_field(params, &l, &c);
  d->text.to_compiler(l, c, &line, &column);
  const occurrence_t* o = occurrence_at(a, a.main_file, line, column);
  if (!o) return json::array();
  const symbol_t& s = a.symbols[size_t(o->symbol)];
  bool declaration = true;
  const json* context = field(params, "context");
  const json* inc = context ? field(*context, "includeDeclaration") : nullptr;
  if (inc && inc->is_boolean()) declaration = inc->get<bool>();
  // The same symbol in every open document's compilation: one defined in an included file
  // is named from each file that includes it.
  std::set<std::tuple<std::string, int, int>> seen;
  json out = json::array();
  std::map<std::string, text_t> texts;
  auto add_from = [&](const analysis_t& b) {
    for (size_t i = 0; i < b.symbols.size(); i++) {
      const symbol_t& t = b.symbols[i];
      bool same = &b == &a ? int(i) == o->symbol
                           : !s.file.empty() && t.name == s.name && t.kind == s.kind && t.file == s.file &&
                                 t.line == s.line && t.column == s.column;
      if (!same) continue;
      for (const occurrence_t& p : b.occurrences) {
        if (p.symbol != int(i) || (p.definition && !declaration)) continue;
        // seen drops a place already reported, since the same occurrence appears in each
        // compilation that reads its file.
        if (!seen.insert({p.file, p.line, p.column}).second) continue;
        auto f = b.files.find(p.file);
        // texts builds each file's text_t once across all the compilations searched.
        auto t2 = texts.try_emplace(p.file, f != b.files.end() ? f->second : "").first;
        out.push_back({{"uri", uri_of(p.file)}, {"range", range(t2->second, p.line, p.column, p.length)}});
      }
    }
  };
  add_from(a);
  for (auto& [uri, other] : documents_)
    if (other.get() != d && (s.global || s.kind == SYM_MEMBER)) add_from(analysis(other.get()));
  return out;
}

// After a '.', offers the members of the record type reached through the names before it.
// Otherwise it offers the visible symbols, keywords, basic types and snippets.
json server_t::completion(document_t* d, const json& params) {
  const analysis_t& a = analysis(d);
  int l, c, line, column;
  position_field(params, &l, &c);
  d->text.to_compiler(l, c, &line, &column);
  json items = json::array();
  const auto& toks = d->text.tokens();
  // The token before the word being typed (if any).
  int t = d->text.token_at(line, column);
  // When the token under the cursor is punctuation, t moves past it, so prev names that
  // punctuation; otherwise prev is the token before the word being typed.
  if (t >= 0 && toks[size_t(t)].kind != LEX_WORD) t++;  // the cursor just after punctuation
  int prev = t - 1;
  auto punct = [&](int k, char ch) {
    return k >= 0 && size_t(k) < toks.size() && toks[size_t(k)].kind == LEX_PUNCT && toks[size_t(k)].length == 1 &&
           d->text.str()[toks[size_t(k)].offset] == ch;
  };
  // With no token under the cursor, prev is the last token before it; a comment there gives -1, so
  // no member list follows a comment.
  if (t < 0) {
    // Nothing under the cursor: the last token before it.
    for (int k = int(toks.size()) - 1; k >= 0; k--)
      if (before(toks[size_t(k)].line, toks[size_t(k)].column, line, column)) {
        prev = toks[size_t(k)].kind == LEX_COMMENT ? -1 : k;
        break;
      }
  }
  // For "a.b[i].c." the walk back from the last '.' takes "c", skips "[i]" by bracket depth, takes
  // "b" and then "a". Reversed, the chain is [a, b, c].
  if (punct(prev, '.')) {
    // Members: the names before the '.' (a.b[i].c) followed through the record types.
    std::vector<std::string> chain;
    int k = prev - 1;
    while (k >= 0) {
      // The walk goes back to the matching '[', counting nested brackets, and then to the token
      // before it.
      if (punct(k, ']')) {
        int depth = 0;
        for (; k >= 0; k--) {
          if (punct(k, ']')) depth++;
          if (punct(k, '[') && --depth == 0) break;
        }
        k--;
      }
      if (k < 0 || toks[size_t(k)].kind != LEX_WORD) break;
      chain.push_back(d->text.token_text(toks[size_t(k)]));
      if (!punct(k - 1, '.')) break;
      k -= 2;
    }
    if (chain.empty()) return items;
    std::reverse(chain.begin(), chain.end());
    const symbol_t* var = nullptr;
    // The first name is looked up in the current analysis and then in the last error-free one,
    // since text being typed often does not compile.
    for (const analysis_t* b : std::initializer_list<const analysis_t*>{&a, d->last_good.get()}) {
      if (!b || var) continue;
      auto visible = visible_symbols(*b, d->text, line, column);
      auto it = visible.find(chain[0]);
      if (it != visible.end()) var = &b->symbols[size_t(it->second)];
    }
    if (!var || var->kind == SYM_FUNCTION || var->kind == SYM_TYPE) return items;
    std::string type = var->type;
    const analysis_t* from = &a;
    // Each further name is looked up as a member of the previous type in the current analysis
    // only. An unknown name empties the type, so no members match.
    for (size_t i = 1; i < chain.size() && !type.empty(); i++) {
      std::string next;
      for (const symbol_t& s : a.symbols)
        if (s.kind == SYM_MEMBER && s.container == type && s.name == chain[i]) next = s.type;
      type = next;
    }
    bool any = false;
    // The members come from the current analysis, or from the last good one when the current has
    // none.
    for (const analysis_t* b : std::initializer_list<const analysis_t*>{&a, d->last_good.get()}) {
      if (!b || any) continue;
      for (const symbol_t& s : b->symbols)
        if (s.kind == SYM_MEMBER && s.container == type) {
          items.push_back({{"label", s.name}, {"kind", 5}, {"detail", s.type}});
          any = true;
        }
      from = b;
    }
    (void)from;
    // size and dim are offered only straight after an array variable's own name.
    if (chain.size() == 1 && var->dims > 0) {
      items.push_back({{"label", "size"}, {"kind", 5}, {"detail", "int: elements along the first dimension"}});
      items.push_back({{"label", "dim"}, {"kind", 5}, {"detail", "int: the number of dimensions"}});
    }
    return items;
  }
  for (auto& [name, i] : visible_symbols(a, d->text, line, column)) {
    const symbol_t& s = a.symbols[size_t(i)];
    // These are the protocol's completion kinds: 3 function, 22 struct, 6 variable; below them, 14
    // keyword, 15 snippet and 5 field.
    int kind = s.kind == SYM_FUNCTION ? 3 : s.kind == SYM_TYPE ? 22 : 6;
    items.push_back({{"label", name}, {"kind", kind}, {"detail", signature(s)}});
  }
  for (const char* k : keywords) items.push_back({{"label", k}, {"kind", 14}});
  for (const char* k : basic_types) items.push_back({{"label", k}, {"kind", 14}});
  struct snippet_t {
    const char* label;
    const char* text;
    const char* detail;
  };
  // The snippets use the protocol's snippet syntax ($1, ${1:default}, ${1|a,b|} for a choice, $0
  // for the final place), marked by insertTextFormat 2.
  static const snippet_t snippets[] = {
      {"pardo", "pardo (${1:i} : ${2:n}) {\n\t$0\n}", "pardo loop: one thread per index"},
      {"for", "for (int ${1:i} = 0; $1 < ${2:n}; $1++) {\n\t$0\n}", "for loop"},
      {"if", "if (${1:condition}) {\n\t$0\n}", "if statement"},
      {"while", "while (${1:condition}) {\n\t$0\n}", "while loop"},
      {"type", "type ${1:name} {\n\t${2:int} ${3:member};\n}", "record type"},
      {"#mode", "#mode ${1|EREW,CREW,cCRCW|}", "memory mode"},
      {"#include", "#include \"${1:file.kx}\"", "include a file"},
      {"input", "input ${1:int} ${2:A}[_];", "input array"},
  };
  for (const snippet_t& s : snippets)
    items.push_back({{"label", s.label}, {"kind", 15}, {"insertText", s.text}, {"insertTextFormat", 2}, {"detail", s.detail}});
  return items;
}

// Lists the main file's functions (12), record types (23) and global variables (13) at the top
// level. Members are nested under their type, and parameters and locals under their function,
// matched by container name. When two symbols share a name, the later one receives the children.
json server_t::document_symbols(document_t* d) {
  const analysis_t& a = analysis(d);
  json out = json::array();
  auto entry = [&](const symbol_t& s, int kind) {
    json r = range(d->text, s.line, s.column, int(s.name.size()));
    return json{{"name", s.name}, {"detail", signature(s)}, {"kind", kind}, {"range", r}, {"selectionRange", r},
                {"children", json::array()}};
  };
  std::map<std::string, size_t> functions, types;
  for (const symbol_t& s : a.symbols) {
    if (s.file != a.main_file) continue;
    if (s.kind == SYM_FUNCTION) {
      functions[s.name] = out.size();
      out.push_back(entry(s, 12));
    } else if (s.kind == SYM_TYPE) {
      types[s.name] = out.size();
      out.push_back(entry(s, 23));
    } else if ((s.kind == SYM_VARIABLE && s.global)) {
      out.push_back(entry(s, 13));
    }
  }
  for (const symbol_t& s : a.symbols) {
    if (s.file != a.main_file) continue;
    if (s.kind == SYM_MEMBER && types.count(s.container)) out[types[s.container]]["children"].push_back(entry(s, 8));
    if ((s.kind == SYM_PARAMETER || (s.kind == SYM_VARIABLE && !s.global)) && functions.count(s.container))
      out[functions[s.container]]["children"].push_back(entry(s, 13));
  }
  auto start = [](const json& e) {
    return std::make_pair(e["range"]["start"]["line"].get<int>(), e["range"]["start"]["character"].get<int>());
  };
  // The sort is stable, so entries with the same start keep their symbol order.
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return start(a) < start(b); });
  return out;
}

// Walks the lexer's tokens. A word takes its class from the occurrence at the same place if there
// is one, else from being a keyword, a basic type or a built-in's name. The data is five numbers
// per token in UTF-16 units: tokens at (0,4) and (0,10) give starts 4 and 6, and a next at (2,1)
// gives a line step of 2 and a start of 1.
json server_t::semantic_tokens(document_t* d) {
  const analysis_t& a = analysis(d);
  std::map<std::pair<int, int>, const occurrence_t*> at;
  for (const occurrence_t& o : a.occurrences)
    if (o.file == a.main_file) at[{o.line, o.column}] = &o;
  std::set<std::string> builtins;
  for (const symbol_t& s : a.symbols)
    if (s.kind == SYM_FUNCTION && s.file.empty()) builtins.insert(s.name);
  json data = json::array();
  int last_line = 0, last_start = 0;
  for (const lex_token_t& k : d->text.tokens()) {
    int type = -1, modifiers = 0;
    std::string word = d->text.token_text(k);
    switch (k.kind) {
      case LEX_WORD: {
        auto o = at.find({k.line, k.column});
        if (o != at.end()) {
          type = semantic_type(a.symbols[size_t(o->second->symbol)].kind);
          if (o->second->definition) modifiers |= SM_DECLARATION;
        } else if (is_keyword(word)) {
          type = ST_KEYWORD;
        } else if (is_basic_type(word)) {
          type = ST_TYPE;
        } else if (builtins.count(word)) {
          type = ST_FUNCTION;
          modifiers |= SM_DEFAULT_LIBRARY;
        }
        break;
      }
      case LEX_NUMBER: type = ST_NUMBER; break;
      case LEX_STRING: type = ST_STRING; break;
      case LEX_COMMENT: type = ST_COMMENT; break;
      // A directive starting with '.' is shown as a property; any other is shown as a macro.
      case LEX_DIRECTIVE: type = word[0] == '.' ? ST_PROPERTY : ST_MACRO; break;
      default: break;
    }
    if (type < 0) continue;
    int line = k.line - 1, start = d->text.to_utf16(k.line, k.column);
    int length = d->text.to_utf16(k.line, k.column + k.length) - start;
    data.push_back(line - last_line);
    data.push_back(line == last_line ? start - last_start : start);
    data.push_back(length);
    data.push_back(type);
    data.push_back(modifiers);
    last_line = line;
    last_start = start;
  }
  return {{"data", data}};
}

// Gives one lens per profiled line of this document, zero-width at the line's start. Its empty
// command makes it a display only.
json server_t::code_lenses(document_t* d) {
  json out = json::array();
  for (const auto& [where, cost] : d->costs) {
    if (where.first != d->path) continue;
    out.push_back({{"range", range(d->text, where.second, 1, 0)}, {"command", {{"title", cost_text(cost)}, {"command", ""}}}});
  }
  return out;
}

// The arguments are the document as a URI string or an {uri} object, then the input as text or a
// {file} object. The program is compiled again for its binary and run under run_steps_, in a child
// process when isolate_runs_ is set. Each line's profile entries are merged: W and T are summed
// and threads takes the maximum.
json server_t::run_with_profile(const json& arguments, bool* failed, std::string* why) {
  auto fail = [&](const std::string& message) {
    *failed = true;
    *why = message;
    return json();
  };
  std::string uri;
  const json* first = arguments.is_array() && !arguments.empty() ? &arguments[0] : nullptr;
  if (first && first->is_string()) uri = first->get<std::string>();
  if (first && first->is_object()) string_field(*first, "uri", &uri);
  auto it = documents_.find(uri);
  if (it == documents_.end()) return fail("kx.runWithProfile: the document " + uri + " is not open");
  document_t* d = it->second.get();
  // The input: the argument's text, the file it names, or the source's name with ".in".
  std::string input, input_file;
  const json* second = arguments.size() > 1 ? &arguments[1] : nullptr;
  if (second && second->is_string()) {
    input = second->get<std::string>();
  } else {
    if (second && second->is_object() && string_field(*second, "file", &input_file)) {
      if (input_file.empty() || input_file[0] != '/') input_file = directory_of(d->path) + input_file;
      // The input file is read with the disk reader, not from open documents, and a relative name
      // is taken from the document's directory.
      if (!files_(input_file, &input)) return fail("kx.runWithProfile: cannot read input file " + input_file);
    } else {
      size_t dot = d->path.rfind('.');
      size_t slash = d->path.rfind('/');
      // A dot counts only after the last slash: "/x/p.kx" gives "/x/p.in", and "/a.b/prog" gives
      // "/a.b/prog.in". When that file cannot be read, the input is empty and "input" in the reply
      // is "".
      std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? d->path.substr(0, dot) : d->path;
      if (files_(stem + ".in", &input)) input_file = stem + ".in";
    }
  }
  // Called so the published diagnostics match the text before the separate compile with binary
  // below.
  analysis(d);  // its diagnostics are up to date
  analysis_t a = analyze(d->path, d->text.str(),
                         [this](const std::string& name, std::string* text) { return read_file(name, text); }, true);
  if (!a.ok) return fail("kx.runWithProfile: the program has errors");
  if (run_steps_ <= 0) return fail("kx.runWithProfile: runs are turned off");
  profiled_run_t run = isolate_runs_ ? run_apart(a.binary, input, run_steps_) : run_here(a.binary, input, run_steps_);
  const run_result_t& r = run.result;
  // The old costs are cleared only once the program has compiled and runs are enabled; a failure
  // above leaves them in place.
  d->costs.clear();
  json lines = json::array();
  for (const profile_line_t& p : run.lines) {
    if (p.file.empty() || p.line == 0) continue;
    line_cost_t& c = d->costs[{p.file, int(p.line)}];
    c.W += p.W;
    c.T += p.T;
    c.threads = std::max(c.threads, p.max_active);
  }
  for (const auto& [where, c] : d->costs)
    lines.push_back({{"uri", uri_of(where.first)}, {"line", where.second - 1}, {"W", c.W}, {"T", c.T}, {"threads", c.threads}});
  // Each refresh request gets its own id, "kxls-0", "kxls-1" and so on. handle ignores the
  // replies.
  if (lens_refresh_) send_({{"jsonrpc", "2.0"}, {"id", "kxls-" + std::to_string(next_request_++)}, {"method", "workspace/codeLens/refresh"}});
  return {{"status", run_status_name(r.status)}, {"W", r.W}, {"T", r.T}, {"output", r.output}, {"error", r.error},
          {"input", input_file}, {"lines", lines}};
}

}  // namespace kx::lsp
