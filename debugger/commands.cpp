// Command words, the parsing of a command line, and completion.
#include <cstring>

#include "debugger/debugger.h"

namespace kx {

const char* const keywords[N_KEYWORDS] = {
    "quit", "set",  "input",    "output",   "string", "file",   "reload",   "print",
    "run",  "continue", "help", "describe", "list",   "thread", "variable", "????",
};

#define KXDB_COMMAND_WORDS(constant, words) words,
const char* const commands[N_COMMANDS] = {KXDB_COMMANDS(KXDB_COMMAND_WORDS)};
#undef KXDB_COMMAND_WORDS

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int keyword_number(const char* word, size_t length) {
  for (int k = 0; k < KEYWORD_NONE; k++)
    if (std::strlen(keywords[k]) == length && std::strncmp(keywords[k], word, length) == 0) return k;
  return -1;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int parse(const char* line, int kw[4]) {
  for (int i = 0; i < 4; i++) kw[i] = KEYWORD_NONE;
  int stored = 0;
  size_t at = 0;
  while (stored < 4) {
    while (line[at] && is_blank(line[at])) at++;
    if (!line[at]) return -1;
    size_t end = at;
    while (line[end] && !is_blank(line[end])) end++;
    int k = keyword_number(line + at, end - at);
    if (k < 0) return int(at);
    kw[stored++] = k;
    at = end;
  }
  return -1;
}

std::string command_text(const char* line) {
  int kw[4];
  int rest = parse(line, kw);
  std::string text;
  for (int i = 0; i < 4 && kw[i] != KEYWORD_NONE; i++) {
    text += keywords[kw[i]];
    text += ' ';
  }
  if (rest >= 0) text += line + rest;
  return text;
}

void completion(const char* line, line_completions_t* completions) {
  int kw[4];
  int rest = parse(line, kw);
  std::string prefix;
  for (int i = 0; i < 4 && kw[i] != KEYWORD_NONE; i++) {
    prefix += keywords[kw[i]];
    prefix += ' ';
  }
  const char* partial = rest >= 0 ? line + rest : "";
  size_t partial_length = std::strlen(partial);
  for (int k = 0; k < N_KEYWORDS; k++) {
    if (std::strncmp(keywords[k], partial, partial_length) != 0) continue;
    std::string candidate = prefix + keywords[k];
    for (int c = 0; c < N_COMMANDS; c++) {
      if (starts_with(commands[c], candidate.c_str())) {
        line_edit_add_completion(completions, candidate.c_str());
        break;
      }
    }
  }
}

}  // namespace kx
