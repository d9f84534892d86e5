// The base protocol's framing.
#include "lsp/jsonrpc.h"

#include <cctype>
#include <cstdint>

namespace kx::lsp {

namespace {

// Matches a header line against name with letter case ignored. On a match it sets *value to the
// text after the first colon, with spaces and tabs trimmed from both ends, so "content-length:  42
// " gives "42". A line with no colon never matches.
bool header_is(const std::string& line, const char* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string key = line.substr(0, colon);
  std::string want = name;
  // Comparing the lengths first keeps the loop below within both strings.
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); i++)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(want[i]))) return false;
  size_t from = colon + 1;
  while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) from++;
  size_t to = line.size();
  while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) to--;
  *value = line.substr(from, to - from);
  return true;
}

}  // namespace

int frame_reader_t::next(std::string* body) {
  // A refused body can arrive over many feeds. Its bytes are dropped as they come, and nothing
  // else is parsed until the last of them is gone.
  if (skip_ > 0) {
    size_t n = skip_ < buffer_.size() ? skip_ : buffer_.size();
    buffer_.erase(0, n);
    skip_ -= n;
    if (skip_ > 0) return 0;
  }
  size_t end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // A header block never ends without its blank line: keep what may still become one.
    if (buffer_.size() > 65536) {
      buffer_.clear();
      return -1;
    }
    return 0;
  }
  int64_t length = -1;
  bool bad = false;
  // Walks each line of the header block. Other headers are ignored, and when Content-Length
  // appears more than once, the last one sets the length.
  for (size_t at = 0; at < end;) {
    size_t eol = buffer_.find("\r\n", at);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = buffer_.substr(at, eol - at), value;
    if (header_is(line, "Content-Length", &value)) {
      length = 0;
      // Allowing at most 12 digits keeps the value below 10^12, so the accumulation below cannot
      // overflow int64.
      if (value.empty() || value.size() > 12) bad = true;
      for (char c : value) {
        if (c < '0' || c > '9') {
          bad = true;
          break;
        }
        length = length * 10 + (c - '0');
      }
    }
    at = eol + 2;
  }
  size_t start = end + 4;
  if (bad || length < 0) {
    buffer_.erase(0, start);
    return -1;
  }
  // The header block goes at once. skip_ keeps the count of body bytes that have not arrived yet,
  // so later calls drop them before looking for the next header.
  if (uint64_t(length) > MAX_MESSAGE_BYTES) {
    buffer_.erase(0, start);
    skip_ = size_t(length);
    size_t n = skip_ < buffer_.size() ? skip_ : buffer_.size();  // drop what has arrived of it
    buffer_.erase(0, n);
    skip_ -= n;
    return -1;
  }
  // When the body is still partial, the header stays in the buffer and is parsed again on the next
  // call once more bytes are fed.
  if (buffer_.size() - start < size_t(length)) return 0;
  *body = buffer_.substr(start, size_t(length));
  buffer_.erase(0, start + size_t(length));
  return 1;
}

// The length is body.size(), a byte count, which is what the header must carry.
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace kx::lsp
