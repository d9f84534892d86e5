// The process-wide error log with its one registered handler.
#pragma once
#include <cstdarg>

#include "common/writer.h"

namespace kx {

struct error_t {
  writer_t* writer;  // buffer-mode writer holding the message text
};

using error_handler_t = void (*)(error_t*);

error_t* error_t_new();
void error_t_delete(error_t* e);
void append_error_msg(error_t* e, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_error_vmsg(error_t* e, int len, const char* format, va_list args);
// Measures the formatted length on a copy of the argument list, then appends the text.
void append_error_va(error_t* e, const char* format, va_list args);
void register_error_handler(error_handler_t handler);
void emit_error(error_t* e);
int errnum();
error_t* get_error(int i);
const char* get_error_msg(int i);
void clear_errors();
void delete_errors();

// Convenience: builds, formats and emits one error.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_error_va(const char* format, va_list args);

// Capacity of the log array, for tests of its growth rule.
int error_log_capacity();

}  // namespace kx
