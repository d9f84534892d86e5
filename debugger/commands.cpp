// Command words, the parsing of a command line, and completion.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "debugger/debugger.h"

namespace kx {

const char* const keywords[N_KEYWORDS] = {
    "quit", "set",  "input",    "output",   "string", "file",   "reload",   "print",
    "run",  "continue", "help", "describe", "list",   "thread", "variable", "????",
};

#define KXDB_COMMAND_WORDS(constant, words) words,
// The X-macro expands each command into its words string, so commands[CMD_PRINT] is "print" and
// the array follows the enum's order exactly.
const char* const commands[N_COMMANDS] = {KXDB_COMMANDS(KXDB_COMMAND_WORDS)};
#undef KXDB_COMMAND_WORDS

namespace {

// Only space and tab separate words; a carriage return or newline stays part of the word it ends.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lengths must be equal, so prefixes are not accepted: "in" is not "input", and "inputs" is
// not "input" either.
int keyword_number(const char* word, size_t length) {
  for (int k = 0; k < KEYWORD_NONE; k++)
    if (std::strlen(keywords[k]) == length && std::strncmp(keywords[k], word, length) == 0) return k;
  return -1;
}

bool starts_with(const std::string& text, const char* prefix) {
  // compare with a count longer than text compares the whole shorter text, which then differs, so
  // a text shorter than the prefix never starts with it.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// Example: "set  input file sort.in" fills kw with set, input, file and NONE, and returns the
// offset of "sort.in". "quit" alone returns -1. After four keywords the loop ends and returns -1,
// whatever text follows.
int parse(const char* line, int kw[4]) {
  for (int i = 0; i < 4; i++) kw[i] = KEYWORD_NONE;
  int stored = 0;
  size_t at = 0;
  while (stored < 4) {
    while (line[at] && is_blank(line[at])) at++;
    // The line ended with every word a keyword, so there is no rest.
    if (!line[at]) return -1;
    size_t end = at;
    while (line[end] && !is_blank(line[end])) end++;
    int k = keyword_number(line + at, end - at);
    // The offset is into the caller's line, which lets callers take the rest as it was typed,
    // blanks included.
    if (k < 0) return int(at);
    kw[stored++] = k;
    at = end;
  }
  return -1;
}

// Example: "set   input file  a b" gives "set input file a b". With no rest, a trailing blank
// remains, so "run" gives "run ". complete_file relies on this when it tests for "set input file
// ".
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

namespace {

// The cast to unsigned char keeps isalnum defined for bytes above 127.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// After print (p) or in a breakpoint's condition: the name being typed at the end of the
// line completes to the variables visible at the stop. True when the line is of that kind.
bool complete_variable(const std::string& line, line_completions_t* completions) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  size_t end = line.find_first_of(" \t", start);
  // Only the command word has been typed so far, so keyword completion handles the line.
  if (end == std::string::npos) return false;  // still the command word
  std::string word = line.substr(start, end - start);
  bool expression = word == "print" || word == "p";
  if (!expression && (word == "break" || word == "b")) {
    // The search starts at the blank after the command word, so "b if x" is found as well as
    // "break 9 if i".
    size_t at = line.find(" if ", end - 1);
    expression = at != std::string::npos;
  }
  if (!expression) return false;
  size_t name_start = line.size();
  while (name_start > end && is_name_char(line[name_start - 1])) name_start--;
  std::string partial = line.substr(name_start);
  // A number is being typed, so nothing is offered, but returning true still keeps keyword
  // completion away from the line.
  if (!partial.empty() && std::isdigit(static_cast<unsigned char>(partial[0]))) return true;
  std::vector<std::string> names = visible_variable_names();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (name.compare(0, partial.size(), partial) == 0)
      line_edit_add_completion(completions, (line.substr(0, name_start) + name).c_str());
  return true;
}

// After "set input file" or "load": the file name being typed completes to the entries of
// its directory (a directory with a "/" after it).
bool complete_file(const std::string& line, line_completions_t* completions) {
  // command_text normalises the keywords' blanks, so "set  input   file x" is still recognised.
  // "load" is not a keyword and is kept as typed.
  std::string text = command_text(line.c_str());
  std::string prefix;
  for (const char* command : {"set input file ", "load "})
    if (text.compare(0, std::strlen(command), command) == 0) prefix = command;
  if (prefix.empty()) return false;
  // The line as typed keeps its own blanks: the name is what follows the last blank.
  size_t blank = line.find_last_of(" \t");
  std::string head = line.substr(0, blank + 1);
  std::string name = line.substr(blank + 1);
  size_t slash = name.rfind('/');
  // Example: "load dir/so" gives directory "dir/" and partial "so"; with no slash, the current
  // directory "." is read.
  std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string partial = slash == std::string::npos ? name : name.substr(slash + 1);
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  // An unreadable directory offers nothing but still claims the line.
  if (!dir) return true;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    // Hidden entries are offered only when the typed partial itself begins with a dot.
    if (entry_name[0] == '.' && (partial.empty() || partial[0] != '.')) continue;
    if (entry_name.compare(0, partial.size(), partial) != 0) continue;
    struct stat st;
    std::string path = directory + entry_name;
    // The directory's path is given relative to the current directory, as typed. A directory gets
    // "/", so the next completion goes on inside it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) entry_name += "/";
    found.push_back(entry_name);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  for (const std::string& f : found) line_edit_add_completion(completions, (head + directory + f).c_str());
  return true;
}

}  // namespace

void completion(const char* line, line_completions_t* completions) {
  // Variable completion is tried first, then file names, and only then the loop's keywords.
  if (complete_variable(line, completions) || complete_file(line, completions)) return;
  int kw[4];
  int rest = parse(line, kw);
  std::string prefix;
  for (int i = 0; i < 4 && kw[i] != KEYWORD_NONE; i++) {
    prefix += keywords[kw[i]];
    prefix += ' ';
  }
  // The text after the keywords, or empty when every word so far was a keyword.
  const char* partial = rest >= 0 ? line + rest : "";
  size_t partial_length = std::strlen(partial);
  // The count before this call's keyword completions lets the further-word fallback below see
  // whether any were added.
  size_t offered = completions->lines.size();
  for (int k = 0; k < N_KEYWORDS; k++) {
    if (std::strncmp(keywords[k], partial, partial_length) != 0) continue;
    std::string candidate = prefix + keywords[k];
    for (int c = 0; c < N_COMMANDS; c++) {
      // A keyword is offered only if the line completed with it begins some command. After "set
      // i", "input" gives "set input", which begins "set input string"; break keeps it to a single
      // offer.
      if (starts_with(commands[c], candidate.c_str())) {
        line_edit_add_completion(completions, candidate.c_str());
        break;
      }
    }
  }
  // A first word that begins no command word of the loop completes to a further command.
  if (completions->lines.size() == offered && prefix.empty() && partial_length > 0 &&
      !std::strpbrk(partial, " \t")) {
    for (const std::string& word : further_command_words())
      if (word.compare(0, partial_length, partial) == 0) line_edit_add_completion(completions, word.c_str());
  }
}

}  // namespace kx
