// Program input and output: the text formats of input and output variables, the listings
// of a program's variables and record types, and diagnostic dumps of a loaded machine.
#pragma once
#include <cstdint>

#include "common/reader.h"
#include "common/writer.h"
#include "vm/vm.h"

namespace kx {

// ---- formatted reads ----
// Each reads one value exactly as the conversions "%d", "%f" and "%c" of the C library read
// it (same characters accepted, same value stored), and returns what scanf would return:
// 1 when the value was converted, 0 on a matching failure, EOF when the input ended first.
// A string reader advances by the characters consumed only on success; a stream reader
// loses what the conversion consumed, as with scanf. Linear in the text consumed.
// scan_int departs from "%d" in one point: digits whose value does not fit an int are
// refused (SCAN_TOO_LARGE, nothing stored) rather than cut to one.
constexpr int SCAN_TOO_LARGE = 2;
int scan_int(reader_t* r, int32_t* out);
int scan_float(reader_t* r, float* out);
int scan_char(reader_t* r, unsigned char* out);

// The value of a float's six-decimal "%f" text read back with "%f": what an element of an
// input float array keeps.
float six_decimal_float(float f);

// ---- program input ----
// Reads every input variable from r into the machine's memory; 0, or -1 after an error was
// reported ("wrong input", "wrong input size"), or EXEC_LIMIT after an input array passed
// what the machine's memory limit leaves room for ("memory limit reached"): it is refused as
// it is read, before its storage is taken.
int read_input(reader_t* r, virtual_machine_t* vm);
// Reads one element of var's layout into dest (count_size(var) bytes); 0 or -1.
int read_var(reader_t* r, unsigned char* dest, const io_variable_t* var);
// First pass over one nested list of an input array at the given depth (0 outermost): the
// accepted elements are appended to echo (a buffer-mode writer) as their bytes, floats with
// six decimals; sizes[depth] is set when first is 1 and checked otherwise. 0 or -1.
int scan_array(reader_t* r, writer_t* echo, const io_variable_t* var, int32_t* sizes, int depth, int first);

// ---- program output ----
// Prints output variable i and a line end. 0, or -2 after reporting an output array whose
// elements (or a variable whose address) lie outside the machine's storage, or EXEC_LIMIT
// after reporting that the outputs passed the budget's max_output bytes (the text up to
// the limit is printed, and printing stops there).
int write_output(writer_t* w, virtual_machine_t* vm, uint32_t i);
// Prints one element stored at src.
void print_var(writer_t* w, const unsigned char* src, const io_variable_t* var);
// 1 when every element of an array with these sizes at heap offset lies within the heap's
// storage (its capacity: arrays above its current size are still there).
int array_within_heap(const virtual_machine_t* vm, const io_variable_t* var, int ndims, const int32_t* sizes,
                      uint32_t offset);
// Prints the list at depth of an array whose elements start at heap offset; the caller
// has checked array_within_heap.
void print_array(writer_t* w, virtual_machine_t* vm, const io_variable_t* var, int ndims, const int32_t* sizes,
                 uint32_t offset, int depth, uint64_t flat_index);
// Bytes of one element: 4 per int or float, 1 per char.
int count_size(const io_variable_t* var);

// ---- listings ----
void print_types(writer_t* w, virtual_machine_t* vm);
void print_var_name(writer_t* w, virtual_machine_t* vm, uint32_t address);
void print_var_layout(writer_t* w, const io_variable_t* var);
void print_io_vars(writer_t* w, virtual_machine_t* vm, uint32_t count, const io_variable_t* table);
// Fills out (address, dimensions, a new layout the caller frees) for a debug variable; none
// when its type has no layout (see include_layout_type), the codes made so far kept in out.
io_variable_t* get_layout(io_variable_t* out, const debug_variable_t* var, virtual_machine_t* vm);
// Result of include_layout_type for a type without a layout; the programs that must end on it
// end with this status.
constexpr int LAYOUT_REFUSED = 123;
// Appends the layout codes of debug type `type` to out: 0, or LAYOUT_REFUSED for a basic type
// that is none of int, float and char (void) or a damaged type table.
int include_layout_type(io_variable_t* out, virtual_machine_t* vm, uint32_t type);
// "EREW", "CREW", "cCRCW", or none for any other byte.
const char* mode_name(int mode);

// ---- diagnostic dumps ----
void dump_header(writer_t* w, virtual_machine_t* vm);
void dump_debug_info(writer_t* w, virtual_machine_t* vm);
void print_code(writer_t* w, const unsigned char* code, int length);

}  // namespace kx
