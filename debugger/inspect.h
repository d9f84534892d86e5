// What the inspection commands share: the scopes of a stop, where variables live, and memory
// as a thread sees it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vm/vm.h"

namespace kx {

struct error_t;

// Where a frame of the stopped run looks from: the code address its scopes are found by and
// its frame base. Frame 0 is the innermost (the stop itself), the last one the main program.
struct frame_view_t {
  uint32_t pc;
  int32_t fbase;
};
uint32_t frame_count(const virtual_machine_t* vm);
frame_view_t frame_view(const virtual_machine_t* vm, uint32_t k);
// The frame print and variable list look from: the one chosen with up and down.
frame_view_t selected_view(const virtual_machine_t* vm);

// The scope the run stopped in, or -1 when the scope map has none for that address.
int current_scope(const virtual_machine_t* vm);
// The scope of code address pc, or -1.
int scope_at(const virtual_machine_t* vm, uint32_t pc);
// The scopes from scope out to the root, each once.
std::vector<uint32_t> scope_chain(const virtual_machine_t* vm, int scope);
// Seen from the selected frame.
bool variable_visible(const virtual_machine_t* vm, uint32_t scope, uint32_t var);
uint32_t absolute_address(const virtual_machine_t* vm, uint32_t scope, const debug_variable_t& var);

// Copies n bytes at machine address a as thread t sees them (bytes not yet in being read 0).
void read_thread_memory(const thread_t* t, uint32_t a, void* destination, uint32_t n);
int32_t read_thread_cell(const thread_t* t, uint32_t a);
// False when address a lies in the private memory of a thread below t (a pardo's thread
// that t has started), which t cannot see.
bool thread_sees(const virtual_machine_t* vm, const thread_t* t, uint32_t a);

// The thread print reads through: the focused one, or the first one with a warning. The
// lines about it ("focused thread N") are printed; none when there is no thread.
thread_t* focused_thread_for_print(virtual_machine_t* vm);
// Prints "TYPE NAME[sizes] = value" of a debug variable at address, as print NAME does.
void print_variable_value(const thread_t* t, uint32_t address, const debug_variable_t* var, const char* name);

// Evaluates text as a condition, at the stop, in each active thread of the current group:
// the threads where it holds (a value other than 0) go to holding. False, with the reason,
// when the text is no expression there.
bool threads_where(virtual_machine_t* vm, const char* text, std::vector<thread_t*>* holding, std::string* message);

// "NAME (ARGUMENTS) at FILE:LINE" of frame k of the stopped run (0 the innermost); for frame
// 0 the position of the next instruction, or of the one just run.
void print_frame_description(virtual_machine_t* vm, uint32_t k, bool last_instruction = false);

// Where a watched expression lies: bytes of machine memory (as its thread sees them) or of
// the heap. A whole array is its elements on the heap, with the sizes of its dimensions.
struct watched_place_t {
  bool heap = false;
  uint32_t begin = 0;    // address, or heap offset
  uint32_t length = 0;   // bytes
  uint32_t element = 0;  // bytes of one element (of the value itself when not an array)
  bool whole_array = false;
  std::vector<int32_t> sizes;
  std::string type_name;
  bool is_float = false;
  bool is_char = false;
};
// Evaluates text at the stop in thread t's view and finds where its value lies. False, with
// the reason, for an expression that is no variable, element, member or array.
bool locate_expression(virtual_machine_t* vm, thread_t* t, const char* text, watched_place_t* out,
                       std::string* message);

// "i=5": a pardo thread's index as thread list names it; empty for the root thread.
std::string thread_label(const virtual_machine_t* vm, const thread_t* t);

// The debugger's handler of the error log.
void debugger_error_handler(error_t* e);

}  // namespace kx
