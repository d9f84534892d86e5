// kxls itself, driven through pipes as an editor drives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "lsp/jsonrpc.h"
#include "tests/lsp/support.h"

namespace kx::lsp::test {
namespace {

const std::string kxls = std::string(KX_BINARY_DIR) + "/lsp/kxls";

// A kxls process with pipes to its standard input and output.
class process_t {
 public:
  // If a pipe cannot be made, pid_ and both descriptors stay -1, so the destructor neither closes
  // nor kills anything and every later call works on -1.
  explicit process_t(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    // In the child, the pipe ends are moved onto descriptors 0 and 1 before execv. Closing in[1]
    // here matters: while the child held that write end, its own input would never reach end of
    // file when the test calls close_input.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // argv is the binary's path followed by the arguments, ended by a null pointer as execv
      // requires; a.data() gives a writable char* because args is the constructor's own copy.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kxls.c_str()));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kxls.c_str(), argv.data());
      // Reached only when execv fails; _exit leaves without running the copied process's atexit
      // handlers or flushing its stdio buffers.
      _exit(127);
    }
    // The parent drops the child's ends, so a read of from_ returns 0 once kxls exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // With SIGPIPE ignored, a write to a server that has gone makes ::write fail, and write_raw's
    // assertion reports it; the signal would otherwise end the test binary.
    signal(SIGPIPE, SIG_IGN);
  }
  // A process not yet reaped by status() is killed and waited for, so none outlives its test.
  ~process_t() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A short write fails the assertion just as an error does.
  void write_raw(const std::string& bytes) { ASSERT_EQ(::write(to_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void send(const json& m) { write_raw(frame(m.dump())); }
  // The next message (null after 60 seconds or at the end of the output).
  json next() {
    // Whole messages already buffered in reader_ are handed out before any more is read; next
    // returning 0 means more bytes are needed, and a negative value means a refused header block,
    // which ends the call with null.
    std::string body;
    while (true) {
      int got = reader_.next(&body);
      // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
      // throwing.
      if (got > 0) return json::parse(body, nullptr, false);
      if (got < 0) return json();
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return json();
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return json();
      reader_.feed(buf, size_t(n));
    }
  }
  // The next message that answers id, or the next notification of method.
  json wait_for(const json& id, const std::string& method = "") {
    for (json m = next(); !m.is_null(); m = next()) {
      if (!method.empty() && m.value("method", "") == method) return m;
      // A response carries an id and no method, so a request from the server that reuses the same
      // id is not taken for the answer.
      if (method.empty() && m.contains("id") && m["id"] == id && !m.contains("method")) return m;
    }
    return json();
  }
  void close_input() {
    // Setting to_ to -1 keeps the destructor from closing the descriptor a second time.
    close(to_);
    to_ = -1;
  }
  int status() {
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    // A death by signal is reported as 128 plus the signal's number, so SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool waited_ = false;
  frame_reader_t reader_;
};

json request(int id, const std::string& method, const json& params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST(Process, ASessionThroughPipes) {
  folder_t files;
  files.write("lib.kx", "int twice(int v) { return 2 * v; }\n");
  std::string uri = files.uri("main.kx");
  // The short debounce makes diagnostics arrive soon after each change.
  process_t p({"--stdio", "--debounce=20"});
  p.send(request(1, "initialize", {{"processId", nullptr}, {"capabilities", json::object()}}));
  EXPECT_EQ(p.wait_for(1)["result"]["serverInfo"]["name"], "kxls");
  p.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
  p.send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didOpen"},
          {"params", {{"textDocument", {{"uri", uri}, {"languageId", "kx"}, {"version", 1},
                                        {"text", "#include \"lib.kx\"\nint x = twice(;\n"}}}}}});
  // With a method given, wait_for matches by method alone and ignores the id.
  json d = p.wait_for(nullptr, "textDocument/publishDiagnostics");
  ASSERT_EQ(d["params"]["diagnostics"].size(), 1u) << d.dump();
  EXPECT_EQ(d["params"]["diagnostics"][0]["range"], span(1, 14, 15));
  // A message split over two writes, and garbage between messages.
  std::string framed = frame(request(2, "textDocument/hover", at(uri, 1, 9)).dump());
  // The first 10 bytes end inside the Content-Length header, so the reader must join the two
  // writes.
  p.write_raw(framed.substr(0, 10));
  p.write_raw(framed.substr(10));
  json h = p.wait_for(2);
  EXPECT_EQ(h["result"]["contents"]["value"], "```kx\nint twice(int v)\n```\nfunction");
  // A well-framed 5-byte body that is not JSON is answered with a parse error. next is used
  // because that reply has no id to wait for.
  p.write_raw("Content-Length: 5\r\n\r\n{oops");
  json e = p.next();
  EXPECT_EQ(e["error"]["code"], PARSE_ERROR);
  p.send(request(3, "shutdown", nullptr));
  EXPECT_TRUE(p.wait_for(3).contains("result"));
  p.send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  EXPECT_EQ(p.status(), 0);
}

// Without a shutdown, the process ends with status 1, whether it gets exit or its input simply
// ends.
TEST(Process, EndsWithStatusOneWithoutShutdown) {
  {
    process_t p({});
    p.send(request(1, "initialize", {{"capabilities", json::object()}}));
    p.wait_for(1);
    p.send({{"jsonrpc", "2.0"}, {"method", "exit"}});
    EXPECT_EQ(p.status(), 1);
  }
  {
    process_t p({});
    p.close_input();  // the editor went away
    EXPECT_EQ(p.status(), 1);
  }
}

TEST(Process, CommandLine) {
  struct Case {
    std::string args;
    int status;
    const char* first_line;
  } cases[] = {
      {"--version", 0, "kxls (kx) "},
      {"--help", 0, "usage: "},
      {"--debounce=x", 1, "./kxls: --debounce takes milliseconds from 0 to 60000, not x"},
      {"--bogus", 1, "./kxls: unknown option --bogus"},
      {"prog.kx", 1, "./kxls: kxls takes no file names: the client sends the documents"},
  };
  for (const Case& c : cases) {
    // Running from the binary's own directory makes argv[0] "./kxls", which the messages begin
    // with; stderr joins stdout, and /dev/null gives an input that ends at once.
    std::string cmd = "cd " + std::string(KX_BINARY_DIR) + "/lsp && ./kxls " + c.args + " 2>&1 </dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096] = "";
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
    // The rest of the output is read to the end, so kxls can finish writing before pclose waits
    // for it.
    while (std::fgetc(f) != EOF) {
    }
    int st = pclose(f);
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.args;
    // rfind at position 0 returns 0 only when the line begins with first_line.
    EXPECT_EQ(std::string(line).rfind(c.first_line, 0), 0u) << c.args << ": " << line;
  }
}

}  // namespace
}  // namespace kx::lsp::test
