/*
 * Compiles kx sources, either repository files or inline text, with the kxc binary into a
 * per-process scratch directory, and caches each resulting binary path by source name.
 * compiled_bytes reads that cached binary back into memory. kxrun runs the kxrun binary on a
 * binary and input, and splits its stdout from the trailing W/T line.
 */
#include "tests/analysis/programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "tests/support/process.h"

namespace kx::analysis_test {

namespace {

std::string scratch() {
  // The lambda runs once per process, and if mkdtemp fails the directory falls back to /tmp, so
  // every later file lands there.
  static std::string dir = [] {
    char templ[] = "/tmp/kx_analysis_test_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  return dir;
}

}  // namespace

std::string compiled_path(const std::string& source, const std::string& text) {
  // The cache is keyed by source alone, so a later call with the same source but different text
  // returns the first binary; a failed compilation is cached as an empty path and never retried.
  static std::map<std::string, std::string> done;
  auto it = done.find(source);
  if (it != done.end()) return it->second;
  std::string name = source;
  // Slashes become underscores, so "examples/sum_tree.kx" becomes one flat file
  // "examples_sum_tree.kx" in the scratch directory.
  for (char& c : name)
    if (c == '/') c = '_';
  std::string src = std::string(KX_SOURCE_DIR) + "/" + source;
  if (!text.empty()) {
    src = scratch() + "/" + name;
    std::ofstream(src) << text;
  }
  std::string out = scratch() + "/" + name + ".kxb";
  test::process_result r =
      test::run_captured(KX_BINARY_DIR "/compiler/kxc", {"kxc", "-o", out, src}, "", "", scratch());
  EXPECT_EQ(r.status, 0) << "kxc " << src << ": " << r.err;
  // An empty path marks the failure for callers; compiled_bytes then returns no bytes.
  if (r.status != 0) out.clear();
  done[source] = out;
  return out;
}

std::vector<unsigned char> compiled_bytes(const std::string& source, const std::string& text) {
  std::string path = compiled_path(source, text);
  std::vector<unsigned char> bytes;
  if (path.empty()) return bytes;
  std::string data = test::read_whole_file(path);
  return std::vector<unsigned char>(data.begin(), data.end());
}

kxrun_result kxrun(const std::string& path, const std::string& input) {
  test::process_result r = test::run_captured(KX_BINARY_DIR "/runner/kxrun", {"kxrun", path}, input, "", scratch());
  kxrun_result k;
  k.status = r.status;
  k.err = r.err;
  k.output = r.out;
  // rfind takes the last "W/T: ". Only when both numbers parse is output cut just before it;
  // otherwise output keeps all of stdout, and W and T stay -1.
  size_t at = r.out.rfind("W/T: ");
  if (at != std::string::npos && std::sscanf(r.out.c_str() + at, "W/T: %lld %lld", &k.W, &k.T) == 2)
    k.output = r.out.substr(0, at);
  return k;
}

}  // namespace kx::analysis_test
