// kxls's server: the protocol's requests and notifications on open documents, each
// document compiled by the front end (frontend.h) after its edits settle.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/frontend.h"
#include "lsp/text.h"

namespace kx::lsp {

using json = nlohmann::json;

// Error codes of the protocol.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int SERVER_NOT_INITIALIZED = -32002;
constexpr int REQUEST_FAILED = -32803;

// Per-line figures of a profiled run.
struct line_cost_t {
  int64_t W = 0, T = 0, threads = 0;
};

struct document_t {
  std::string uri;
  std::string path;  // the normalised file name the compiler sees
  text_t text;
  int version = 0;
  bool dirty = true;  // changed since its last compilation
  std::shared_ptr<analysis_t> analysis;
  std::shared_ptr<analysis_t> last_good;  // the last compilation without errors
  std::map<std::pair<std::string, int>, line_cost_t> costs;  // (file, line) after kx.runWithProfile
};

class server_t {
 public:
  // send gets every message the server writes (responses, notifications, requests).
  explicit server_t(std::function<void(const json&)> send);

  // One message body as it arrived (any bytes).
  void receive(const std::string& body);
  // A header block that could not be read: answered as a parse error.
  void receive_unframed();
  void handle(const json& message);

  // Documents changed and not yet compiled (their diagnostics wait for the edits to settle).
  bool pending() const;
  // Compiles every changed document and publishes its diagnostics.
  void flush();

  bool exited() const { return exited_; }
  // The status the process ends with after exit: 0 after a shutdown request, else 1.
  int exit_status() const { return shutdown_ ? 0 : 1; }
  // Where files that are not open come from (includes, run inputs); the file system by
  // default.
  void set_file_reader(file_reader_t reader) { files_ = std::move(reader); }
  // Runs of kx.runWithProfile: at most steps instructions (0: no runs at all), in a child
  // process of their own (isolate, the default) or in this one.
  void set_runs(int64_t steps, bool isolate) {
    run_steps_ = steps;
    isolate_runs_ = isolate;
  }
  // The number of open documents (for tests of memory use).
  size_t document_count() const { return documents_.size(); }

 private:
  json dispatch(const std::string& method, const json& params, bool* failed, int* code, std::string* why);
  void reply_error(const json& id, int code, const std::string& message);
  document_t* document(const json& params);
  const analysis_t& analysis(document_t* d);
  void publish(document_t* d);
  // The documents that include the file (their last compilation read it) are compiled again.
  void changed_file(const std::string& path);
  bool read_file(const std::string& name, std::string* text) const;
  std::string uri_of(const std::string& path) const;

  json initialize(const json& params);
  json hover(document_t* d, const json& params);
  json definition(document_t* d, const json& params);
  json references(document_t* d, const json& params);
  json completion(document_t* d, const json& params);
  json document_symbols(document_t* d);
  json semantic_tokens(document_t* d);
  json code_lenses(document_t* d);
  json run_with_profile(const json& arguments, bool* failed, std::string* why);

  std::function<void(const json&)> send_;
  std::map<std::string, std::unique_ptr<document_t>> documents_;  // by URI
  bool initialized_ = false, shutdown_ = false, exited_ = false;
  bool lens_refresh_ = false;  // the client takes workspace/codeLens/refresh
  int next_request_ = 1;
  file_reader_t files_;
  int64_t run_steps_ = 100000000;
  bool isolate_runs_ = true;
};

// file:// URIs and file names.
std::string uri_to_path(const std::string& uri);
std::string path_to_uri(const std::string& path);

}  // namespace kx::lsp
