// Document text: positions and the lexical view.
#include "lsp/text.h"

#include <cstring>

namespace kx::lsp {

// ASCII letters and '_' only. Each byte of a multibyte UTF-8 character is neither a word start nor
// a word character, so lex() makes it a one-byte LEX_PUNCT token.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Operators lexed as one two-byte token. Any other pair, such as "->", becomes two one-byte
// tokens.
const char* const two_char_operators[] = {"==", "!=", "<=", ">=", "&&", "||", "~|", "++", "--",
                                          "+=", "-=", "*=", "/=", "%="};

// Returns false when at is the last byte, so s[at + 1] is never read past the end.
bool two_char_operator(const std::string& s, size_t at) {
  if (at + 1 >= s.size()) return false;
  for (const char* op : two_char_operators)
    if (s[at] == op[0] && s[at + 1] == op[1]) return true;
  return false;
}

// Takes digits, then a fraction only if a digit follows the '.', then an exponent only if a digit
// follows 'e' and its optional sign. "1.5e+3x" from 0 returns 6. "2e" returns 1, so the 'e' lexes
// as a separate word. "1." returns 1, leaving the '.' on its own.
size_t number_end(const std::string& s, size_t i) {
  while (i < s.size() && is_digit(s[i])) i++;
  if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
    i++;
    while (i < s.size() && is_digit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
    if (j < s.size() && is_digit(s[j])) {
      i = j;
      while (i < s.size() && is_digit(s[i])) i++;
    }
  }
  return i;
}

}  // namespace

// Follows the same branch rules as lex(), so a diagnostic's range matches the token the editor
// highlights.
int token_length_at(const std::string& s, size_t at) {
  if (at >= s.size() || s[at] == '\n' || s[at] == '\r') return 0;
  char c = s[at];
  size_t end = at + 1;
  if (is_word_start(c)) {
    while (end < s.size() && is_word_char(s[end])) end++;
  } else if (is_digit(c) || (c == '.' && at + 1 < s.size() && is_digit(s[at + 1]))) {
    end = number_end(s, at);
    // Guarantees that a number is at least one byte long.
    if (end == at) end = at + 1;
  } else if (c == '"' || c == '\'') {
    while (end < s.size() && s[end] != c && s[end] != '\n') end++;
    if (end < s.size() && s[end] == c) end++;
  } else if (two_char_operator(s, at)) {
    end = at + 2;
  }
  return int(end - at);
}

void text_t::set(std::string s) {
  text_ = std::move(s);
  starts_.assign(1, 0);
  for (size_t i = 0; i < text_.size(); i++)
    if (text_[i] == '\n') starts_.push_back(i + 1);
  lex();
}

std::string text_t::line(int line) const {
  if (line < 1 || line > int(starts_.size())) return "";
  size_t from = starts_[size_t(line - 1)];
  size_t to = line < int(starts_.size()) ? starts_[size_t(line)] - 1 : text_.size();
  if (to > from && text_[to - 1] == '\r') to--;
  return text_.substr(from, to - from);
}

size_t text_t::offset(int line, int column) const {
  if (line < 1) return 0;
  if (line > int(starts_.size())) return text_.size();
  size_t from = starts_[size_t(line - 1)];
  size_t to = line < int(starts_.size()) ? starts_[size_t(line)] - 1 : text_.size();
  size_t at = from + size_t(column < 1 ? 0 : column - 1);
  return at > to ? to : at;
}

// Walks UTF-8 lead bytes and adds up UTF-16 units: a four-byte sequence counts as a surrogate pair
// (2 units), anything else as 1. A continuation or invalid byte counts as one byte and one unit.
// In "aé😀b", character 3 falls inside the pair, so the walk passes the emoji and gives column 8.
void text_t::to_compiler(int lsp_line, int lsp_character, int* line, int* column) const {
  *line = lsp_line < 0 ? 1 : lsp_line + 1;
  std::string s = this->line(*line);
  int units = 0;
  size_t i = 0;
  while (i < s.size() && units < lsp_character) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    units += n == 4 ? 2 : 1;
    i += size_t(n);
  }
  // A sequence cut short at the line end can carry i past the line's size.
  if (i > s.size()) i = s.size();
  *column = int(i) + 1;
}

// Counts units up to byte column - 1. Columns past the line end add one unit per byte, so the
// result keeps growing. For the line "é", column 5 gives 1 + 2 = 3.
int text_t::to_utf16(int line, int column) const {
  std::string s = this->line(line);
  size_t end = column < 1 ? 0 : size_t(column - 1);
  int units = 0;
  for (size_t i = 0; i < end;) {
    if (i >= s.size()) {  // past the line's end: one unit per byte
      units += int(end - i);
      break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    units += n == 4 ? 2 : 1;
    i += size_t(n);
  }
  return units;
}

// Makes a single pass. Line and column come from line_start, which is updated at each '\n' here or
// inside a block comment. add() drops empty ranges.
void text_t::lex() {
  tokens_.clear();
  const std::string& s = text_;
  int line = 1;
  size_t line_start = 0;
  size_t i = 0;
  auto add = [&](int kind, size_t from, size_t to) {
    if (to > from) tokens_.push_back({kind, line, int(from - line_start) + 1, int(to - from), from});
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      line++;
      line_start = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    // The comment stops before the '\n', so the top of the loop still counts that line.
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      size_t end = s.find('\n', i);
      if (end == std::string::npos) end = s.size();
      add(LEX_COMMENT, i, end);
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t from = i;
      i += 2;
      while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')) {
        if (s[i] == '\n') {
          add(LEX_COMMENT, from, i);
          line++;
          line_start = from = i + 1;
        }
        i++;
      }
      i = i < s.size() ? i + 2 : s.size();
      add(LEX_COMMENT, from, i);
      continue;
    }
    if (is_word_start(c)) {
      size_t end = i + 1;
      while (end < s.size() && is_word_char(s[end])) end++;
      add(LEX_WORD, i, end);
      i = end;
      continue;
    }
    if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      size_t end = number_end(s, i);
      add(LEX_NUMBER, i, end);
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < s.size() && s[end] != c && s[end] != '\n') end++;
      if (end < s.size() && s[end] == c) end++;
      add(LEX_STRING, i, end);
      i = end;
      continue;
    }
    // A lone "#" is a one-byte directive. For "#mode", the spaces or tabs and the following name
    // join the token.
    if (c == '#') {  // #mode NAME, #include
      size_t end = i + 1;
      while (end < s.size() && is_word_char(s[end])) end++;
      if (s.compare(i, end - i, "#mode") == 0) {
        while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) end++;
        while (end < s.size() && is_word_char(s[end])) end++;
      }
      add(LEX_DIRECTIVE, i, end);
      i = end;
      continue;
    }
    // An '@' with no digit after it falls through to punctuation.
    if (c == '@' && i + 1 < s.size() && is_digit(s[i + 1])) {
      size_t end = i + 1;
      while (end < s.size() && is_digit(s[end])) end++;
      add(LEX_DIRECTIVE, i, end);
      i = end;
      continue;
    }
    // Applies only when no word character follows, so ".sizes" lexes as '.' and "sizes". A compare
    // past the end matches a shorter substring and fails, so reading s[i + 1] afterwards stays in
    // range.
    if (c == '.' && (s.compare(i, 5, ".size") == 0 || s.compare(i, 4, ".dim") == 0)) {
      size_t end = i + (s[i + 1] == 's' ? 5 : 4);
      if (end >= s.size() || !is_word_char(s[end])) {
        add(LEX_DIRECTIVE, i, end);
        i = end;
        continue;
      }
    }
    size_t end = two_char_operator(s, i) ? i + 2 : i + 1;
    add(LEX_PUNCT, i, end);
    i = end;
  }
}

// The binary search leaves lo at the first token after the place, so lo - 1 is the candidate. For
// a token at column 5 of length 3, columns 5 to 8 match.
int text_t::token_at(int line, int column) const {
  // Tokens are in text order: find the last one starting at or before the place.
  size_t lo = 0, hi = tokens_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const lex_token_t& t = tokens_[mid];
    if (t.line < line || (t.line == line && t.column <= column))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return -1;
  const lex_token_t& t = tokens_[lo - 1];
  if (t.line != line || t.kind == LEX_COMMENT) return -1;
  if (column <= t.column + t.length) return int(lo - 1);  // inside, or just after it
  return -1;
}

// The end is reported one column after its closing '}' or ';'. An index out of range gives the
// text's end: the last line, one column past its last byte.
void text_t::scope_end(int i, int* line, int* column) const {
  auto is = [&](size_t k, char c) {
    return tokens_[k].kind == LEX_PUNCT && tokens_[k].length == 1 && text_[tokens_[k].offset] == c;
  };
  auto end_of_text = [&]() {
    *line = int(starts_.size());
    *column = int(text_.size() - starts_.back()) + 1;
  };
  auto end_at = [&](size_t k) {
    *line = tokens_[k].line;
    *column = tokens_[k].column + 1;
  };
  if (i < 0 || size_t(i) >= tokens_.size()) return end_of_text();
  // Inside parentheses? Walk back to an unmatched '(' before any unmatched '{' or ';'.
  bool in_parens = false;
  int depth = 0;
  // Skips balanced ")...(" groups by depth. At depth 0, an unmatched '(' means the name is inside
  // parentheses, while a brace or ';' ends the search first.
  for (int k = i - 1; k >= 0; k--) {
    if (tokens_[size_t(k)].kind != LEX_PUNCT) continue;
    if (is(size_t(k), ')')) depth++;
    if (is(size_t(k), '(')) {
      if (depth == 0) {
        in_parens = true;
        break;
      }
      depth--;
    }
    if (depth == 0 && (is(size_t(k), '{') || is(size_t(k), '}') || is(size_t(k), ';'))) break;
  }
  size_t k = size_t(i) + 1;
  if (in_parens) {
    // Past the closing ')', then one statement: a block or up to a ';' outside brackets.
    int parens = 1;
    // Leaves k just past the ')' that closes the parentheses.
    for (; k < tokens_.size() && parens > 0; k++) {
      if (is(k, '(')) parens++;
      if (is(k, ')')) parens--;
    }
    // The statement ends at a top-level ';', or at the '}' that brings the brace count back to 0.
    // "for (i; ..) x;" ends at the ';'; "for (..) { a; }" ends at the last '}'.
    int braces = 0;
    parens = 0;
    for (; k < tokens_.size(); k++) {
      if (is(k, '(')) parens++;
      if (is(k, ')')) parens--;
      if (is(k, '{')) braces++;
      if (is(k, '}')) {
        if (--braces <= 0) return end_at(k);
      }
      if (is(k, ';') && braces == 0 && parens == 0) return end_at(k);
    }
    return end_of_text();
  }
  // Nested blocks are skipped. The first '}' that takes the count below 0 closes the enclosing
  // block.
  int braces = 0;
  for (; k < tokens_.size(); k++) {
    if (is(k, '{')) braces++;
    if (is(k, '}') && --braces < 0) return end_at(k);
  }
  end_of_text();
}

}  // namespace kx::lsp
