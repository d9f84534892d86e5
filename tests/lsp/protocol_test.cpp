// The base protocol: framing in pieces of any size, and the error replies to messages that
// are not well-formed requests.
#include <gtest/gtest.h>

#include "lsp/jsonrpc.h"
#include "tests/lsp/support.h"

namespace kx::lsp::test {
namespace {

// Every body read from the stream fed in pieces of n bytes; -1 marks a refused header block.
std::vector<std::string> bodies(const std::string& stream, size_t n) {
  // After each piece is fed, next is called until it returns 0, so several messages in one piece
  // all come out. A body split over pieces appears only after the piece that completes it:
  // frame("{}") fed one byte at a time yields nothing until its last byte.
  frame_reader_t r;
  std::vector<std::string> out;
  for (size_t at = 0; at < stream.size(); at += n) {
    r.feed(stream.data() + at, std::min(n, stream.size() - at));
    std::string body;
    for (int got; (got = r.next(&body)) != 0;) out.push_back(got > 0 ? body : "-1");
  }
  return out;
}

TEST(Framing, BodiesComeWholeWhateverTheChunks) {
  struct Case {
    std::string stream;
    std::vector<std::string> expected;
  } cases[] = {
      {frame("{}") + frame("[1,2]"), {"{}", "[1,2]"}},
      {"Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}", {"{}"}},
      {"content-length:3\r\n\r\nabc", {"abc"}},
      {"Content-Length: 0\r\n\r\n" + frame("{}"), {"", "{}"}},
      // Broken header blocks are dropped, and reading goes on after them.
      {"Content-Type: x\r\n\r\n" + frame("{}"), {"-1", "{}"}},
      {"Content-Length: 1x\r\n\r\n" + frame("{}"), {"-1", "{}"}},
      {"Content-Length: -5\r\n\r\n" + frame("{}"), {"-1", "{}"}},
      {"Content-Length: 99999999999999\r\n\r\n" + frame("{}"), {"-1", "{}"}},
      // Not all there yet: nothing.
      {"Content-Length: 10\r\n\r\n{}", {}},
  };
  // The pieces are 1, 3 and 7 bytes, and then the stream's size plus one, which delivers the whole
  // stream in a single feed.
  for (const Case& c : cases)
    for (size_t n : {size_t(1), size_t(3), size_t(7), c.stream.size() + 1})
      EXPECT_EQ(bodies(c.stream, n), c.expected) << c.stream << " in pieces of " << n;
}

// The oversized header is refused at once with -1, but its announced body is still consumed: 1 MiB
// pieces, with the last piece the remainder, return nothing. The frame that follows is then read
// whole, which shows the reader stays in step with the stream.
TEST(Framing, ATooLargeBodyIsSkippedWhole) {
  std::string big = "Content-Length: " + std::to_string(MAX_MESSAGE_BYTES + 10) + "\r\n\r\n";
  frame_reader_t r;
  r.feed(big.data(), big.size());
  std::string body;
  EXPECT_EQ(r.next(&body), -1);
  std::string filler(1 << 20, 'x');
  for (size_t done = 0; done < MAX_MESSAGE_BYTES + 10; done += filler.size()) {
    size_t n = std::min(filler.size(), MAX_MESSAGE_BYTES + 10 - done);
    r.feed(filler.data(), n);
    ASSERT_EQ(r.next(&body), 0);
  }
  std::string next = frame("{}");
  r.feed(next.data(), next.size());
  EXPECT_EQ(r.next(&body), 1);
  EXPECT_EQ(body, "{}");
}

// The reply to one message body sent to an initialized server.
json reply_to(session_t& s, const std::string& body) {
  // sent is cleared first, so its last entry is the reply to this body; null means nothing was
  // sent.
  s.sent.clear();
  s.server.receive(body);
  return s.sent.empty() ? json() : s.sent.back();
}

// The id is echoed when it can be read from the body; when the body does not parse, or its id is
// an object, the id is null.
TEST(Protocol, MalformedMessagesGetTheProtocolsErrors) {
  session_t s;
  s.initialize();
  struct Case {
    const char* body;
    int code;
    json id;
  } cases[] = {
      {"not json", PARSE_ERROR, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":", PARSE_ERROR, nullptr},
      {"\"\xff\xfe\"", PARSE_ERROR, nullptr},
      {"42", INVALID_REQUEST, nullptr},
      {"[]", INVALID_REQUEST, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", INVALID_REQUEST, 1},
      {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"shutdown\"}", INVALID_REQUEST, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":7}", INVALID_REQUEST, 2},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"textDocument/hover\",\"params\":5}", INVALID_REQUEST, 3},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"no/such\"}", METHOD_NOT_FOUND, "a"},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"textDocument/hover\",\"params\":{}}", INVALID_PARAMS, 4},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"textDocument/hover\",\"params\":"
       "{\"textDocument\":{\"uri\":\"file:///a.kx\"},\"position\":{\"line\":\"x\",\"character\":0}}}",
       INVALID_PARAMS, 5},
      {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"textDocument/didChange\",\"params\":"
       "{\"textDocument\":{\"uri\":1},\"contentChanges\":[]}}",
       INVALID_PARAMS, 6},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"workspace/executeCommand\",\"params\":{\"command\":\"kx.nothing\"}}",
       INVALID_PARAMS, 7},
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"initialize\",\"params\":{}}", INVALID_REQUEST, 8},
  };
  // Every reply must be an error object and must not also carry a result.
  for (const Case& c : cases) {
    json r = reply_to(s, c.body);
    ASSERT_TRUE(r.is_object()) << c.body;
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["id"], c.id) << c.body;
    EXPECT_EQ(r["error"]["code"], c.code) << c.body;
    EXPECT_FALSE(r.contains("result"));
  }
  // Notifications are never answered, not even unknown ones.
  EXPECT_TRUE(reply_to(s, "{\"jsonrpc\":\"2.0\",\"method\":\"no/such\"}").is_null());
  // $/cancelRequest for an id with no request running is also left unanswered.
  EXPECT_TRUE(reply_to(s, "{\"jsonrpc\":\"2.0\",\"method\":\"$/cancelRequest\",\"params\":{\"id\":1}}").is_null());
  // A response to a request of the server's is taken silently.
  EXPECT_TRUE(reply_to(s, "{\"jsonrpc\":\"2.0\",\"id\":\"kxls-1\",\"result\":null}").is_null());
  // A request for a document that is not open has an empty answer.
  json r = reply_to(s, "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"textDocument/hover\",\"params\":"
                       "{\"textDocument\":{\"uri\":\"file:///a.kx\"},\"position\":{\"line\":0,\"character\":0}}}");
  // The request itself is valid, so it gets a result rather than an error, and that result is
  // null.
  EXPECT_TRUE(r.contains("result") && r["result"].is_null());
}

// Before initialize, a request gets SERVER_NOT_INITIALIZED; after shutdown, it gets
// INVALID_REQUEST. Exit after shutdown sets status 0.
TEST(Protocol, LifecycleRules) {
  session_t s;
  EXPECT_EQ(s.request("textDocument/hover", at("file:///a.kx", 0, 0))["error"]["code"], SERVER_NOT_INITIALIZED);
  s.initialize();
  EXPECT_TRUE(s.request("shutdown", nullptr).contains("result"));
  EXPECT_EQ(s.request("textDocument/hover", at("file:///a.kx", 0, 0))["error"]["code"], INVALID_REQUEST);
  EXPECT_FALSE(s.server.exited());
  s.notify("exit", nullptr);
  EXPECT_TRUE(s.server.exited());
  EXPECT_EQ(s.server.exit_status(), 0);
  // A second session sends exit without a shutdown, which sets status 1.
  session_t abrupt;
  abrupt.initialize();
  abrupt.notify("exit", nullptr);
  EXPECT_EQ(abrupt.server.exit_status(), 1);
}

// file URIs are percent-decoded and a localhost authority is dropped; a URI of any other scheme is
// returned unchanged.
TEST(Protocol, UrisAndFileNames) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///home/a/prog.kx", "/home/a/prog.kx"},
      {"file:///home/a%20b/x%2By.kx", "/home/a b/x+y.kx"},
      {"file://localhost/tmp/p.kx", "/tmp/p.kx"},
      {"untitled:Untitled-1", "untitled:Untitled-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(uri_to_path(c.uri), c.path) << c.uri;
  // Both the space and the '+' are percent-escaped.
  EXPECT_EQ(path_to_uri("/home/a b/x+y.kx"), "file:///home/a%20b/x%2By.kx");
  // A non-ASCII letter, a space and a '#' all come back unchanged after converting to a URI and
  // back.
  EXPECT_EQ(uri_to_path(path_to_uri("/t/ü #1.kx")), "/t/ü #1.kx");
}

}  // namespace
}  // namespace kx::lsp::test
