#include "debugger/lineedit.h"

#include <histedit.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kx {

namespace {

// The editor is made at the first read from a terminal and lives as long as the process.
EditLine* g_editor = nullptr;
History* g_history = nullptr;
FILE* g_editor_in = nullptr;
FILE* g_editor_out = nullptr;
const char* g_prompt = "";
line_completion_fn g_completion = nullptr;

// History lines kept before the first read has made the editor.
std::vector<std::string> g_pending_history;
constexpr int HISTORY_SIZE = 100;

// Tab cycles through the candidates of the line as typed, then back to that line.
struct completion_cycle_t {
  bool active = false;
  std::string typed;
  std::vector<std::string> candidates;
  size_t index = 0;
  std::string shown;
};
completion_cycle_t g_cycle;

char* prompt_text(EditLine*) { return const_cast<char*>(g_prompt); }

void replace_line(EditLine* el, const std::string& text) {
  const LineInfo* li = el_line(el);
  el_cursor(el, int(li->lastchar - li->cursor));
  li = el_line(el);
  el_deletestr(el, int(li->lastchar - li->buffer));
  if (!text.empty()) el_insertstr(el, text.c_str());
}

unsigned char complete_key(EditLine* el, int) {
  const LineInfo* li = el_line(el);
  std::string current(li->buffer, size_t(li->lastchar - li->buffer));
  if (g_cycle.active && current == g_cycle.shown) {
    g_cycle.index = (g_cycle.index + 1) % (g_cycle.candidates.size() + 1);
  } else {
    line_completions_t found;
    if (g_completion) g_completion(current.c_str(), &found);
    g_cycle.active = !found.lines.empty();
    if (!g_cycle.active) return CC_REFRESH_BEEP;
    g_cycle.typed = current;
    g_cycle.candidates = std::move(found.lines);
    g_cycle.index = 0;
    if (g_cycle.candidates.size() > 1) {
      // Several candidates: they are listed (by their last word) under the line, then the
      // first one is shown and Tab goes on through the others.
      std::string list = "\n";
      for (size_t i = 0; i < g_cycle.candidates.size(); i++) {
        const std::string& c = g_cycle.candidates[i];
        size_t cut = c.find_last_of(" \t/", c.size() > 1 ? c.size() - 2 : 0);
        list += (i ? "  " : "") + (cut == std::string::npos ? c : c.substr(cut + 1));
      }
      list += "\n";
      std::fputs(list.c_str(), g_editor_out);
      std::fflush(g_editor_out);
      g_cycle.shown = g_cycle.candidates[0];
      replace_line(el, g_cycle.shown);
      return CC_REDISPLAY;
    }
  }
  bool back_to_typed = g_cycle.index == g_cycle.candidates.size();
  g_cycle.shown = back_to_typed ? g_cycle.typed : g_cycle.candidates[g_cycle.index];
  replace_line(el, g_cycle.shown);
  return back_to_typed ? CC_REFRESH_BEEP : CC_REFRESH;
}

// An interrupt at the prompt drops the line typed so far and asks again, as shells do.
bool g_line_dropped = false;

unsigned char interrupt_key(EditLine*, int) {
  g_line_dropped = true;
  return CC_NEWLINE;
}

void history_enter(const char* line) {
  HistEvent event;
  history(g_history, &event, H_ENTER, line);
}

// The terminal as it was before the editor was made; given back by line_edit_end.
struct termios g_original_terminal;
bool g_have_original_terminal = false;

void make_editor(FILE* in, FILE* out) {
  g_have_original_terminal = tcgetattr(fileno(in), &g_original_terminal) == 0;
  g_editor = el_init("kxdb", in, out, stderr);
  g_editor_in = in;
  g_editor_out = out;
  g_history = history_init();
  HistEvent event;
  history(g_history, &event, H_SETSIZE, HISTORY_SIZE);
  history(g_history, &event, H_SETUNIQUE, 1);  // a line repeated at once is kept once
  el_set(g_editor, EL_EDITOR, "emacs");
  el_set(g_editor, EL_PROMPT, prompt_text);
  el_set(g_editor, EL_HIST, history, g_history);
  el_set(g_editor, EL_ADDFN, "kx-complete", "complete the line", complete_key);
  el_set(g_editor, EL_BIND, "^I", "kx-complete", nullptr);
  // Control-C reaches the editor as a key instead of a signal.
  el_set(g_editor, EL_SETTY, "-d", "-isig", nullptr);
  el_set(g_editor, EL_ADDFN, "kx-interrupt", "drop the line", interrupt_key);
  el_set(g_editor, EL_BIND, "^C", "kx-interrupt", nullptr);
  // Between two prompts (while a command runs) the terminal stays out of line mode and does
  // not echo, keeping only its signals for Control-C. In line mode a Control-D typed then
  // would be turned by the terminal into an end-of-line marker, which the editor reads as a
  // NUL character when it takes over at the next prompt; it then no longer ends the session.
  // Typed ahead out of line mode, it stays a Control-D.
  el_set(g_editor, EL_SETTY, "-x", "-icanon", "-echo", nullptr);
  for (const std::string& line : g_pending_history) history_enter(line.c_str());
  g_pending_history.clear();
}

char* read_plain_line(FILE* in) {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&line, &capacity, in);
  if (n < 0) {
    std::free(line);
    return nullptr;
  }
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  return line;
}

bool is_terminal(FILE* in) {
  int fd = fileno(in);
  return fd >= 0 && isatty(fd);
}

}  // namespace

char* line_edit_read(const char* prompt, FILE* in, FILE* out) {
  if (!is_terminal(in)) return read_plain_line(in);
  if (!g_editor) make_editor(in, out);
  if (in != g_editor_in) return read_plain_line(in);
  g_prompt = prompt;
  g_cycle.active = false;
  // The editor only takes the terminal over at the first key it reads, after the prompt is
  // shown. Keys typed in between must already arrive as plain keys: Control-C must not kill
  // the process, and Control-D must not become a line end that the editor then reads as a
  // character. So the terminal leaves line mode and signals before the prompt appears.
  int fd = fileno(in);
  struct termios saved;
  bool have_saved = tcgetattr(fd, &saved) == 0;
  if (have_saved) {
    struct termios keys = saved;
    keys.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &keys);
  }
  int count = 0;
  g_line_dropped = false;
  const char* line = el_gets(g_editor, &count);
  if (have_saved) tcsetattr(fd, TCSANOW, &saved);
  if (g_line_dropped) line = "";
  else if (!line || count <= 0) return nullptr;
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') n--;
  char* copy = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(copy, line, n);
  copy[n] = '\0';
  return copy;
}

bool line_edit_dropped() { return g_line_dropped; }

void line_edit_end() {
  if (g_editor && g_have_original_terminal) tcsetattr(fileno(g_editor_in), TCSADRAIN, &g_original_terminal);
}

void line_edit_history_add(const char* line) {
  if (g_history)
    history_enter(line);
  else
    g_pending_history.emplace_back(line);
  if (g_pending_history.size() > size_t(HISTORY_SIZE)) g_pending_history.erase(g_pending_history.begin());
}

void line_edit_set_completion(line_completion_fn fn) { g_completion = fn; }

void line_edit_add_completion(line_completions_t* completions, const char* line) {
  completions->lines.emplace_back(line);
}

}  // namespace kx
