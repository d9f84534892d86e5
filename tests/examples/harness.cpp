/*
 * Compiles each repository source with kxc at most once per process, caching the binary's path and
 * the compiler's messages by source and options, and runs binaries through kxrun with this
 * process's scratch directory passed to every run. The scratch directory is made on first use and
 * removed at process exit. run_example splits kxrun's output at its W/T line, and the last helpers
 * format values as program input text.
 */
#include "tests/examples/harness.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

namespace kx_examples {

namespace fs = std::filesystem;

namespace {

// A directory of this process for inputs, outputs and binaries, removed at its exit.
struct work_dir_t {
  fs::path path;
  // The process id in the name keeps test processes that run at the same time apart.
  work_dir_t() : path(fs::temp_directory_path() / ("kx_examples_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~work_dir_t() {
    // The error_code form keeps the removal from throwing in a destructor that runs at exit.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path work_dir() {
  // A function-local static: made on the first call and destroyed at exit, which removes the
  // directory.
  static work_dir_t dir;
  return dir.path;
}

// Numbers the binaries so that each cache entry writes its own file.
int counter = 0;

}  // namespace

std::string read_text(const std::string& path) { return kx::test::read_whole_file(path); }

std::string source_path(const std::string& relative) {
  return !relative.empty() && relative[0] == '/' ? relative : std::string(KX_SOURCE_DIR) + "/" + relative;
}

std::string scratch_dir() { return work_dir().string(); }

run_result_t run_program(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd) {
  return kx::test::run_captured(argv[0], argv, input, cwd, work_dir().string());
}

std::string compiled(const std::string& source, std::string* messages, const std::vector<std::string>& kxc_options) {
  static std::map<std::string, std::pair<std::string, std::string>> cache;
  // Options join the key, e.g. "docs/points.kx -x", so each set of options gets its own binary.
  std::string key = source;
  for (const auto& o : kxc_options) key += " " + o;
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::string binary = (work_dir() / ("prog" + std::to_string(counter++) + ".kxb")).string();
    std::vector<std::string> argv = {KX_BINARY_DIR "/compiler/kxc"};
    argv.insert(argv.end(), kxc_options.begin(), kxc_options.end());
    argv.insert(argv.end(), {"-o", binary, source_path(source)});
    run_result_t r = run_program(argv, "");
    // A failed compilation is cached too, as an empty path with its messages, and is not retried.
    if (r.status != 0) binary.clear();
    it = cache.emplace(key, std::make_pair(binary, r.out + r.err)).first;
  }
  if (messages) *messages = it->second.second;
  return it->second.first;
}

example_run_t run_example(const std::string& source, const std::string& input) {
  example_run_t e;
  std::string messages;
  std::string binary = compiled(source, &messages);
  if (binary.empty()) {
    e.raw.err = "kxc failed on " + source + ":\n" + messages;
    return e;
  }
  e.raw = run_program({KX_BINARY_DIR "/runner/kxrun", binary}, input);
  const std::string& out = e.raw.out;
  size_t at = out.rfind("W/T: ");
  // The last "W/T: " counts only at the start of a line; otherwise all output is the program's and
  // has_wt stays false.
  if (at != std::string::npos && (at == 0 || out[at - 1] == '\n')) {
    e.output = out.substr(0, at);
    e.has_wt = std::sscanf(out.c_str() + at, "W/T: %ld %ld", &e.work, &e.time) == 2;
  } else {
    e.output = out;
  }
  return e;
}

std::string int_list(const std::vector<long>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

std::string int_matrix(const std::vector<std::vector<long>>& m) {
  std::string s = "[";
  for (size_t i = 0; i < m.size(); i++) {
    if (i) s += ' ';
    s += int_list(m[i]);
  }
  return s + "]";
}

std::string float_text(float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(f));
  return buf;
}

std::vector<long> random_ints(std::mt19937& rng, int n, long lo, long hi) {
  std::uniform_int_distribution<long> d(lo, hi);
  std::vector<long> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace kx_examples
