// Runs one golden end-to-end case: compiles prog.kx with kxc inside the case folder, then
// runs kxrun on the result with input.txt, and compares standard output, standard error and
// the exit status with the expected files. Prints a unified account of every difference.

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p, bool* exists = nullptr) { return kx::test::read_whole_file(p, exists); }

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

using kx::test::process_result;

// Runs argv with stdin from the file `input` (none when empty), in directory `cwd`.
process_result run(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& input,
                   const fs::path& work) {
  std::string text = input.empty() ? "" : read_file(input);
  return kx::test::run_captured(argv[0], argv, text, cwd.string(), work.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " kxc kxrun case-dir work-dir\n";
    return 2;
  }
  std::string kxc = fs::absolute(argv[1]), kxrun = fs::absolute(argv[2]);
  fs::path dir = argv[3], work = argv[4];
  fs::create_directories(work);
  fs::path binary = fs::absolute(work / "prog.kxb");

  std::vector<std::string> compile = {kxc};
  for (auto& w : words_of(read_file(dir / "kxc_args"))) compile.push_back(w);
  compile.insert(compile.end(), {"-o", binary.string(), "prog.kx"});
  process_result r = run(compile, dir, {}, work);
  const char* stage = "kxc";
  if (r.status == 0) {
    std::vector<std::string> execute = {kxrun};
    for (auto& w : words_of(read_file(dir / "args"))) execute.push_back(w);
    execute.push_back(binary.string());
    bool has_input = false;
    read_file(dir / "input.txt", &has_input);
    std::string compile_out = r.out, compile_err = r.err;
    r = run(execute, dir, has_input ? dir / "input.txt" : fs::path{}, work);
    r.out = compile_out + r.out;
    r.err = compile_err + r.err;
    stage = "kxrun";
  }

  bool has_status = false;
  std::string status_text = read_file(dir / "expected.status", &has_status);
  int expected_status = has_status ? std::stoi(status_text) : 0;
  std::string expected_out = read_file(dir / "expected.out");
  std::string expected_err = read_file(dir / "expected.err");

  bool ok = true;
  if (r.status != expected_status) {
    std::cout << "exit status of " << stage << ": " << r.status << ", expected " << expected_status << "\n";
    ok = false;
  }
  if (r.out != expected_out) {
    std::cout << "standard output differs.\n--- expected\n" << expected_out << "--- actual\n" << r.out << "---\n";
    ok = false;
  }
  if (r.err != expected_err) {
    std::cout << "standard error differs.\n--- expected\n" << expected_err << "--- actual\n" << r.err << "---\n";
    ok = false;
  }
  return ok ? 0 : 1;
}
