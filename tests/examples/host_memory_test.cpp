// Runs that the host cannot hold: under an address-space limit (as `ulimit -v 1000000` sets)
// kxrun ends with "out of memory" or the machine's memory-limit message and status 252,
// never with a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct limited_result {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// Runs kxrun on binary with RLIMIT_AS set to kib KiB in the child only; its standard error
// goes to a file beside the binary. The depth limit is lifted, so that a recursion without
// end meets the host's limit.
limited_result run_limited(const fs::path& binary, rlim_t kib, const char* memory = "--max-memory=4G") {
  const fs::path err_path = fs::path(binary).replace_extension(".err");
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{kib * 1024, kib * 1024};
    setrlimit(RLIMIT_AS, &limit);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(200);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    const std::string kxrun = KX_BINARY_DIR "/runner/kxrun";
    execl(kxrun.c_str(), "kxrun", "--max-depth=0", memory, binary.c_str(), static_cast<char*>(nullptr));
    _exit(201);
  }
  limited_result r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = kx::test::read_whole_file(err_path.string());
  return r;
}

// Compiles source and runs it under a limit of 1000000 KiB of address space.
void expect_clean_end(const char* name, const char* source_text) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
  const fs::path work = fs::path(KX_BINARY_DIR) / "tests" / "host_memory";
  fs::create_directories(work);
  const fs::path source = work / (std::string(name) + ".kx"), binary = work / (std::string(name) + ".kxb");
  std::ofstream(source) << source_text;
  kx::test::process_result compiled = kx::test::run_captured(
      KX_BINARY_DIR "/compiler/kxc", {"kxc", "-o", binary.string(), source.string()}, "", "", work.string());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  limited_result r = run_limited(binary, 1000000);
  EXPECT_EQ(r.status, 252) << r.err;
  const bool host = r.err == "out of memory\n";
  const bool machine = r.err.rfind("memory limit reached: ", 0) == 0;
  EXPECT_TRUE(host || machine) << r.err;
}

TEST(HostMemory, RecursionWithoutEnd) {
  expect_clean_end("recursion", "int f(int n) { return f(n + 1) + 1; }\noutput int s;\ns = f(0);\n");
}

TEST(HostMemory, RecursionWithoutEndInAPardo) {
  expect_clean_end("recursion_in_pardo",
                   "int f(int n) { return f(n + 1) + 1; }\noutput int A[2];\npardo (i : 2) A[i] = f(i);\n");
}

// The machine's limit bounds threads before they are made: 60 million threads under a limit
// of 64M stop at that limit, in an address space of 320 MiB (the limit, the program's own
// needs and room to spare), and so do nested pardos under 256M in 576 MiB.
TEST(HostMemory, ThreadsStayWithinTheMachinesLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
  const fs::path work = fs::path(KX_BINARY_DIR) / "tests" / "host_memory";
  fs::create_directories(work);
  struct Case {
    const char* name;
    const char* source;
    const char* limit;
    rlim_t kib;
  } cases[] = {
      {"one_fork", "output int s;\npardo (i : 60000000) s = 1;\n", "--max-memory=64M", 320 * 1024},
      {"nested_forks", "output int s;\npardo (i : 1000) pardo (j : 1000) pardo (k : 1000) s = 1;\n",
       "--max-memory=256M", 576 * 1024},
  };
  for (const Case& c : cases) {
    const fs::path source = work / (std::string(c.name) + ".kx"), binary = work / (std::string(c.name) + ".kxb");
    std::ofstream(source) << c.source;
    kx::test::process_result compiled = kx::test::run_captured(
        KX_BINARY_DIR "/compiler/kxc", {"kxc", "-o", binary.string(), source.string()}, "", "", work.string());
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    limited_result r = run_limited(binary, c.kib, c.limit);
    EXPECT_EQ(r.status, 252) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("memory limit reached: ", 0), 0u) << c.name << ": " << r.err;
  }
}

TEST(HostMemory, TwentyMillionThreads) {
  expect_clean_end("many_threads", "output int s;\npardo (i : 20000000) { int x = i; }\ns = 1;\n");
}

}  // namespace
