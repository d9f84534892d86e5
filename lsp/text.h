// Document text for the language server: positions in the protocol's units (lines from 0,
// characters in UTF-16 code units) against the compiler's (lines and byte columns from 1),
// and a light lexical view of the text (words, literals, comments, braces) for what the
// syntax tree does not record: semantic tokens, the word under the cursor, where a block
// ends, and completion after a '.' in text that does not parse.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kx::lsp {

constexpr int LEX_WORD = 0;       // an identifier or keyword
constexpr int LEX_NUMBER = 1;
constexpr int LEX_STRING = 2;     // a string or character literal, or an include's name
constexpr int LEX_COMMENT = 3;
constexpr int LEX_DIRECTIVE = 4;  // #mode NAME, #include, .size, .dim, @n
constexpr int LEX_PUNCT = 5;      // one operator or punctuation character (or a two-character operator)

struct lex_token_t {
  int kind;
  int line;    // from 1
  int column;  // byte column from 1
  int length;  // bytes; a token never spans lines (a block comment is split per line)
  size_t offset;
};

class text_t {
 public:
  text_t() { set(""); }
  explicit text_t(std::string s) { set(std::move(s)); }
  void set(std::string s);
  const std::string& str() const { return text_; }
  int line_count() const { return int(starts_.size()); }
  // The line (from 1) without its line end; empty past the end.
  std::string line(int line) const;
  // Byte offset of (line from 1, byte column from 1), clamped into the text.
  size_t offset(int line, int column) const;
  // Protocol position (line from 0, UTF-16 character) to compiler line and byte column, and back.
  void to_compiler(int lsp_line, int lsp_character, int* line, int* column) const;
  int to_utf16(int line, int column) const;  // the character of a byte column of a line
  const std::vector<lex_token_t>& tokens() const { return tokens_; }
  // The token (not a comment) covering byte column column of line, or the one ending just
  // before it; none (-1) otherwise.
  int token_at(int line, int column) const;
  std::string token_text(const lex_token_t& t) const { return text_.substr(t.offset, size_t(t.length)); }
  // Where a name declared at token index i stops being visible: the end of its block or,
  // for a name declared inside parentheses (a parameter, a loop or pardo variable), the end
  // of the statement or block that follows them. Returns (line, column) of that end.
  void scope_end(int i, int* line, int* column) const;

 private:
  void lex();
  std::string text_;
  std::vector<size_t> starts_;  // byte offset of each line's start
  std::vector<lex_token_t> tokens_;
};

bool is_word_start(char c);
bool is_word_char(char c);
// The length in bytes of the token at offset at of s, as the diagnostics' ranges cover it:
// a word, a number, a quoted literal, a two-character operator, or one character (0 at a
// line end or the text's end).
int token_length_at(const std::string& s, size_t at);

}  // namespace kx::lsp
