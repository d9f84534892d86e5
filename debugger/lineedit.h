// The debugger's prompt: one edited line at a time with an in-memory history and whole-line
// tab completion, over libedit. When the input stream is not a terminal, lines are read
// plainly, without editing and without a prompt.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace kx {

// The whole-line candidates a completion callback offers for the current line.
struct line_completions_t {
  std::vector<std::string> lines;
};

// Called when the user presses Tab, with the whole current line.
using line_completion_fn = void (*)(const char* line, line_completions_t* completions);

// Reads one line from in (the prompt and the editing go to out); the line has no line end
// and is the caller's to free with free(). None at end of input. Control-C drops the line
// typed so far: the line is then empty and line_edit_dropped() true until the next read.
char* line_edit_read(const char* prompt, FILE* in, FILE* out);
bool line_edit_dropped();

// Gives the terminal back in the state it had before the first edited line.
void line_edit_end();

// Appends a line to the in-memory history that the up and down arrows walk.
void line_edit_history_add(const char* line);

// Sets the callback that Tab calls; several candidates are listed under the line (by their
// last word), and pressing Tab again cycles through them and then back to the line as typed.
void line_edit_set_completion(line_completion_fn fn);

// Offers one whole-line candidate; called from inside the callback.
void line_edit_add_completion(line_completions_t* completions, const char* line);

}  // namespace kx
