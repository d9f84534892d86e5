// The base protocol: messages framed by a Content-Length header, read from a byte stream in
// pieces of any size and written whole.
#pragma once
#include <cstddef>
#include <string>

namespace kx::lsp {

// The largest message body read; a longer one is skipped and answered as unparseable.
constexpr size_t MAX_MESSAGE_BYTES = size_t(256) << 20;

// Splits a byte stream into message bodies.
class frame_reader_t {
 public:
  void feed(const char* bytes, size_t n) { buffer_.append(bytes, n); }
  // The next complete body. Returns 1 with *body set, 0 when more bytes are needed, or -1
  // when a header block could not be used (no or a wrong Content-Length, a body too large):
  // that block is dropped (and a too large body skipped) so reading goes on after it.
  int next(std::string* body);

 private:
  std::string buffer_;
  size_t skip_ = 0;  // bytes of a refused body still to drop
};

// A body with its header.
std::string frame(const std::string& body);

}  // namespace kx::lsp
